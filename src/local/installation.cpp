// The rows of local.db and every statement on them, the search for installed packages, and
// the paths of an installation's files in the state directory.
#include "src/local/installation.h"

#include <system_error>
#include <unordered_set>

#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/local.h"
#include "src/local/concept_table.h"

namespace korvel::local {
namespace {

// Every statement below selects whole rows so that `installation_from_row` reads its columns by
// name.
constexpr std::string_view kAllInstallations = "SELECT * FROM \"installation\"";
constexpr std::string_view kInstallationsByName =
    "SELECT * FROM \"installation\" WHERE \"pkg_name\" = ?1";
// ?2 is the version's formatted text, so a match needs the stored "pkg_version" text to be
// identical, not merely an equal version.
constexpr std::string_view kGetInstallation =
    "SELECT * FROM \"installation\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";
// The nine parameters follow this column order, and `insert_installation` binds its values in the
// same order.
constexpr std::string_view kInsertInstallation =
    "INSERT INTO \"installation\"(\"pkg_name\", \"pkg_version\", \"pkg_arch\", "
    "\"pkg_manifest\", \"install_pkgspec\", \"install_date\", \"update_date\", "
    "\"installed_size\", \"install_flags\")VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertDependency =
    "INSERT INTO \"dependency\"(\"pkg_ident_a\", \"pkg_ident_b\") VALUES(?1, ?2)";
constexpr std::string_view kDeleteInstallation =
    "DELETE FROM \"installation\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";
// Matches only column a, where `insert_dependency` stores the dependent, so rows naming this
// package as someone's dependency stay.
constexpr std::string_view kDeleteDependencies =
    "DELETE FROM \"dependency\" WHERE \"pkg_ident_a\" = ?1";

// Reads the column's text and parses it as an identity; a text that does not parse fails as
// `parsed_text_column` reports it.
Result<PkgIdent, DatabaseError> ident_column(const common::Row& row, std::string_view column) {
    return common::parsed_text_column(row, column, PkgIdent::from_str);
}

// A row of "concept" as (provider, concept).
std::pair<PkgIdent, Concept> as_provider(ConceptRow row) {
    // Reorders a concept row into the (provider, concept) pair that both `concept_providers` paths
    // return.
    return {std::move(row.provider), std::move(row.concept_value)};
}

Result<std::pair<PkgIdent, Concept>, DatabaseError> provider_from_row(const common::Row& row) {
    // The snapshot's reader of "concept" rows: the same reading as the statement path, so both
    // paths fail on the same rows.
    auto read = concept_row_from_row(row);
    if (!read) return Fail{std::move(read).error()};
    return as_provider(std::move(*read));
}

// The lookups of `find_installed` on the statements themselves.
struct StatementLookups {
    // Borrowed, not owned: the lookups must not outlive the connection they query.
    common::Connection& db;

    // These three members mirror `InstalledSnapshot`'s, so `find_installed_through` runs unchanged
    // on either.
    auto installations_by_name(std::string_view name) {
        return local::installations_by_name(db, name);
    }
    auto concept_providers(const Concept& concept_value) {
        return local::concept_providers(db, concept_value);
    }
    auto get_installation(const PkgIdent& ident) { return local::get_installation(db, ident); }
};

// Finding installed packages, on the statements or on a snapshot of their tables.
template <class Lookups>
Result<std::vector<Installation>, DatabaseError> find_installed_through(Lookups& lookups,
                                                                        const PkgSpec& spec) {
    // A failure of the name lookup is returned as it is, before any filtering.
    auto by_name = lookups.installations_by_name(spec.name);
    if (!by_name) return by_name;

    std::vector<Installation> found;
    for (auto& installation : *by_name) {
        const PkgManifest& manifest = installation.manifest;
        // The name already matched in SQL; `matches` applies the spec's version requirement and
        // arch to each row.
        if (spec.matches(manifest.name, manifest.version, manifest.arch)) {
            found.push_back(std::move(installation));
        }
    }
    // With a version requirement, concepts are not searched: for example, a spec for name foo with
    // a version bound returns only installations actually named foo.
    if (!std::holds_alternative<VersionReq::Any>(spec.version_req.value)) return found;

    // Without a requirement the name may also be a concept; its text must match the stored
    // one exactly, arch included or left out alike.
    auto providers = lookups.concept_providers(Concept{spec.name, spec.arch});
    if (!providers) return Fail{std::move(providers).error()};
    for (const auto& provider : *providers) {
        // Each provider is fetched by its exact identity; any failure of that lookup, such as a
        // provider with no installation row, fails the whole search.
        auto installation = lookups.get_installation(provider.first);
        if (!installation) return Fail{std::move(installation).error()};
        found.push_back(std::move(*installation));
    }

    // Keeps the first occurrence of each identity, so a package named foo that also provides the
    // concept foo is listed once, at its place among the name matches.
    std::unordered_set<PkgIdent> seen;
    std::vector<Installation> unique;
    for (auto& installation : found) {
        if (seen.insert(installation.ident()).second) unique.push_back(std::move(installation));
    }
    return unique;
}

// Zero changed rows is not an error: it gives false, and one or more rows gives true.
Result<bool, DatabaseError> deleted_any(Result<std::size_t, DatabaseError> changed) {
    if (!changed) return Fail{std::move(changed).error()};
    return *changed > 0;
}

Result<void, DatabaseError> done(Result<std::size_t, DatabaseError> changed) {
    if (!changed) return Fail{std::move(changed).error()};
    return {};
}

// The directory and every missing parent, mode 0777 less the umask. A failure is left for
// the caller's next operation on the path to report.
void create_directories_quietly(const std::filesystem::path& dir) {
    // The error_code overload keeps a failure from throwing; the error itself is dropped.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
}

// `name` appended as a path below `dir`, also when it begins with "/" (where `/` would replace
// the directory).
std::filesystem::path below(const std::filesystem::path& dir, std::string_view name) {
    // Examples: dir "/s/links_files" and name "x" give "/s/links_files/x"; name "/x" gives
    // "/s/links_files//x", still below the directory; an empty dir gives "/x".
    std::string joined = dir.native();
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return std::filesystem::path(std::move(joined));
}

}  // namespace

std::string_view dependency_column_name(DependencyColumn column) {
    switch (column) {
        case DependencyColumn::PkgIdentA: return "pkg_ident_a";
        case DependencyColumn::PkgIdentB: return "pkg_ident_b";
    }
    // Reached only for a value outside the two enumerators, which then names column a.
    return "pkg_ident_a";
}

// Every flag is followed by one space, so {"a", "b"} gives "a b " and no flags give "".
std::string format_install_flags(const std::vector<std::string>& flags) {
    std::string text;
    for (const auto& flag : flags) {
        text += flag;
        text += ' ';
    }
    return text;
}

// Splits on each single space and keeps empty pieces: "a b " reads back as {"a", "b", ""}, and ""
// as {""}.
std::vector<std::string> parse_install_flags(std::string_view text) {
    std::vector<std::string> flags;
    for (;;) {
        const std::size_t space = text.find(' ');
        flags.emplace_back(text.substr(0, space));
        if (space == std::string_view::npos) return flags;
        text.remove_prefix(space + 1);
    }
}

// Columns are read in order (manifest, pkgspec, the three integers, flags), and the first failure
// is returned with the rest left unread.
Result<Installation, DatabaseError> installation_from_row(const common::Row& row) {
    Installation installation;

    auto manifest = common::parsed_text_column(row, "pkg_manifest", PkgManifest::deserialize);
    if (!manifest) return Fail{std::move(manifest).error()};
    installation.manifest = std::move(*manifest);

    auto spec = common::parsed_text_column(row, "install_pkgspec", PkgSpec::from_str);
    if (!spec) return Fail{std::move(spec).error()};
    installation.install_pkgspec = std::move(*spec);

    // Pairs each integer column with the field it fills, so one call reads all three and reports
    // the first failure.
    const std::pair<std::string_view, std::int64_t*> integers[] = {
        {"install_date", &installation.install_date},
        {"update_date", &installation.update_date},
        {"installed_size", &installation.installed_size},
    };
    if (auto read = common::read_int64_columns(row, integers); !read) return Fail{read.error()};

    auto flags_text = row.text("install_flags");
    if (!flags_text) return Fail{std::move(flags_text).error()};
    installation.install_flags = parse_install_flags(*flags_text);
    return installation;
}

Result<std::vector<Installation>, DatabaseError> all_installations(common::Connection& db) {
    // One row that fails to read fails the whole list.
    return db.query_all(kAllInstallations, installation_from_row);
}

Result<std::vector<Installation>, DatabaseError> installations_by_name(common::Connection& db,
                                                                        std::string_view name) {
    return db.query_all(kInstallationsByName, installation_from_row, name);
}

Result<Installation, DatabaseError> get_installation(common::Connection& db,
                                                     const PkgIdent& ident) {
    // Formatted once so that the bound ?2 is the same text `insert_installation` stored.
    const std::string version = ident.version.fmt();
    return db.query_single(kGetInstallation, installation_from_row, ident.name, version,
                           ident.arch);
}

Result<std::vector<std::pair<PkgIdent, Concept>>, DatabaseError> concept_providers(
    common::Connection& db, const Concept& concept_value) {
    auto rows = concept_rows(db, concept_value);
    if (!rows) return Fail{std::move(rows).error()};
    std::vector<std::pair<PkgIdent, Concept>> providers;
    providers.reserve(rows->size());
    for (auto& row : *rows) providers.push_back(as_provider(std::move(row)));
    return providers;
}

Result<std::vector<PkgIdent>, DatabaseError> dependency_idents(common::Connection& db,
                                                               DependencyColumn match,
                                                               DependencyColumn select,
                                                               const PkgIdent& ident) {
    // Only the two fixed column names from `dependency_column_name` enter the SQL text; the
    // identity is bound as ?1. With match PkgIdentB and select PkgIdentA the result is the
    // packages that depend on `ident`.
    const std::string_view select_column = dependency_column_name(select);
    std::string sql = "SELECT \"";
    sql += select_column;
    sql += "\" FROM \"dependency\" WHERE \"";
    sql += dependency_column_name(match);
    sql += "\" == ?1";
    const std::string ident_text = ident.fmt();
    // The captured view points at a string literal, so it stays valid for every row the query
    // maps.
    return db.query_all(
        sql, [select_column](const common::Row& row) { return ident_column(row, select_column); },
        ident_text);
}

Result<void, DatabaseError> insert_installation(common::Connection& db,
                                                const Installation& installation) {
    // Each text is formatted into a local first, and the locals are passed in the ?1 to ?9 order
    // of `kInsertInstallation`.
    const PkgManifest& manifest = installation.manifest;
    const std::string version = manifest.version.fmt();
    const std::string manifest_json = manifest.serialize();
    const std::string spec = installation.install_pkgspec.fmt();
    const std::string flags = format_install_flags(installation.install_flags);
    return done(db.execute(kInsertInstallation, manifest.name, version, manifest.arch,
                           manifest_json, spec, installation.install_date,
                           installation.update_date, installation.installed_size, flags));
}

Result<void, DatabaseError> insert_dependency(common::Connection& db, const PkgIdent& dependent,
                                              const PkgIdent& dependency) {
    return done(db.execute(kInsertDependency, dependent.fmt(), dependency.fmt()));
}

Result<void, DatabaseError> insert_concept(common::Connection& db, const Concept& concept_value,
                                           const PkgIdent& provider) {
    return done(insert_concept_row(db, concept_value, provider));
}

Result<bool, DatabaseError> delete_installation(common::Connection& db, const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    // False when no row had this name, version and arch; that case is not an error.
    return deleted_any(db.execute(kDeleteInstallation, ident.name, version, ident.arch));
}

Result<bool, DatabaseError> delete_dependencies(common::Connection& db, const PkgIdent& ident) {
    return deleted_any(db.execute(kDeleteDependencies, ident.fmt()));
}

Result<bool, DatabaseError> delete_concepts(common::Connection& db, const PkgIdent& ident) {
    return deleted_any(delete_concept_rows(db, ident));
}

Result<std::vector<Installation>, DatabaseError> find_installed(Korvel& korvel,
                                                                const PkgSpec& spec) {
    // Each lookup here runs a statement on the live database; `InstalledSnapshot::find_installed`
    // runs the same search on cached tables.
    StatementLookups statements{korvel.local_db};
    return find_installed_through(statements, spec);
}

const std::optional<common::KeyedRows<InstalledSnapshot::StoredInstallation>>&
InstalledSnapshot::installations() {
    using Rows = common::KeyedRows<StoredInstallation>;
    // The table is read once per snapshot and keyed by "pkg_name"; the outcome is kept even when
    // it is empty, so every accessor then falls back to the statements without reading again. Each
    // row keeps its version and arch texts beside its mapped record, which may be an error that is
    // reported only when that row is asked for.
    if (!installations_) {
        installations_ =
            Rows::read(db_, "installation", kSchema, "pkg_name", [](const common::Row& row) {
                return StoredInstallation{common::key_text(row, "pkg_version"),
                                          common::key_text(row, "pkg_arch"),
                                          installation_from_row(row)};
            });
    }
    return *installations_;
}

const std::optional<common::KeyedRows<InstalledSnapshot::StoredProvider>>&
InstalledSnapshot::providers() {
    using Rows = common::KeyedRows<StoredProvider>;
    if (!providers_) {
        // Read once per snapshot, keyed by the exact "concept_ident" text, with each row mapped by
        // `provider_from_row`.
        providers_ = Rows::read(db_, "concept", kSchema, "concept_ident",
                                [](const common::Row& row) { return provider_from_row(row); });
    }
    return *providers_;
}

Result<std::vector<Installation>, DatabaseError> InstalledSnapshot::all_installations() {
    const auto& table = installations();
    // Without a cached table the statement answers instead.
    if (!table) return local::all_installations(db_);
    std::vector<Installation> all;
    all.reserve(table->rows().size());
    for (const auto& row : table->rows()) {
        // As with `query_all`, one stored row that failed to map fails the whole list.
        if (!row.record) return Fail{row.record.error()};
        all.push_back(*row.record);
    }
    return all;
}

Result<std::vector<Installation>, DatabaseError> InstalledSnapshot::installations_by_name(
    std::string_view name) {
    const auto& table = installations();
    // Positions are missing when the table is absent or cannot answer for this name; the statement
    // answers then.
    const auto positions = table ? table->positions(name) : std::nullopt;
    if (!positions) return local::installations_by_name(db_, name);
    std::vector<Installation> found;
    for (const std::size_t position : *positions) {
        const auto& record = table->rows()[position].record;
        if (!record) return Fail{record.error()};
        found.push_back(*record);
    }
    return found;
}

Result<Installation, DatabaseError> InstalledSnapshot::get_installation(const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    const auto& table = installations();
    const auto positions = table ? table->positions(ident.name) : std::nullopt;
    // A version or arch that is not valid UTF-8 is also left to the query, which decides how it
    // compares.
    if (!positions || !common::utf8::is_valid(version) || !common::utf8::is_valid(ident.arch)) {
        return local::get_installation(db_, ident);
    }
    // As the one-row query reads: the first matching row is mapped at once, a second one is
    // then the kind more than one row.
    const Installation* first = nullptr;
    for (const std::size_t position : *positions) {
        const StoredInstallation& row = table->rows()[position];
        // Exact text comparison, like the `=` in `kGetInstallation`.
        if (row.version != version || row.arch != ident.arch) continue;
        // A second match fails as more than one row even when its record is fine; a failed first
        // match returns its own error before that.
        if (first != nullptr) return Fail{DatabaseError::more_than_one_row()};
        if (!row.record) return Fail{row.record.error()};
        first = &*row.record;
    }
    // No row matched: the same outcome as a one-row query that finds nothing.
    if (first == nullptr) return Fail{DatabaseError::no_row()};
    return *first;
}

Result<std::vector<std::pair<PkgIdent, Concept>>, DatabaseError>
InstalledSnapshot::concept_providers(const Concept& concept_value) {
    const std::string concept_text = concept_value.fmt();
    const auto& table = providers();
    // The identity mapping returns each cached pair as it is; nothing is found when the table
    // cannot answer, and the statement is used then.
    auto found = table ? common::map_rows_of(*table, concept_text,
                                             [](const StoredProvider& row) { return row; })
                       : std::nullopt;
    if (!found) return local::concept_providers(db_, concept_value);
    return std::move(*found);
}

Result<std::vector<Installation>, DatabaseError> InstalledSnapshot::find_installed(
    const PkgSpec& spec) {
    // The snapshot itself supplies the three lookups, so the search logic is shared with the live
    // path.
    return find_installed_through(*this, spec);
}

std::filesystem::path links_file_path(const std::filesystem::path& state_dir,
                                      const PkgIdent& ident) {
    // The "links_files" directory is created on every call, failure ignored; the file's name is
    // the identity's text, joined by `below`.
    const std::filesystem::path dir = state_dir / "links_files";
    create_directories_quietly(dir);
    return below(dir, ident.fmt());
}

std::filesystem::path configure_dir(const std::filesystem::path& state_dir,
                                    const PkgIdent& ident) {
    // Same path as `configure_dir_path`, but this one creates the directory too.
    std::filesystem::path dir = configure_dir_path(state_dir, ident);
    create_directories_quietly(dir);
    return dir;
}

std::filesystem::path configure_dir_path(const std::filesystem::path& state_dir,
                                         const PkgIdent& ident) {
    return below(state_dir / "configure", ident.fmt());
}

std::filesystem::path configure_file_path(const std::filesystem::path& state_dir,
                                          const PkgIdent& ident,
                                          std::string_view file_name) {
    // Creates the package's configure directory as a side effect before joining `file_name` below
    // it.
    return below(configure_dir(state_dir, ident), file_name);
}

}  // namespace korvel::local
