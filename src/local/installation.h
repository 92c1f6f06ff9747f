// Installation records in the local database: the rows of "installation", "dependency" and
// "concept", every statement the library runs on them, the query that finds installed packages,
// and the paths of an installation's files in the state directory.
//
// Each statement commits on its own unless the caller has begun a transaction: the writes of
// one package's installation or removal do, so that its rows change together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/common/table_snapshot.h"
#include "src/manifest.h"
#include "src/pkgspec.h"

namespace korvel {

struct Korvel;

/// One row of "installation": an installed package and how it came to be installed.
struct Installation {
    /// The spec the package was installed by.
    PkgSpec install_pkgspec;
    /// The installed package's manifest; its name, version and arch are the identity.
    PkgManifest manifest;
    /// How the package came to be installed; the only flag written is "auto-install".
    std::vector<std::string> install_flags;
    /// Unix time in seconds when the row was written.
    std::int64_t install_date = 0;
    /// Unix time in seconds when the row was written; never changed later.
    std::int64_t update_date = 0;
    /// Size in bytes of the installed payload.
    std::int64_t installed_size = 0;

    /// The installation's identity, that of its manifest.
    PkgIdent ident() const { return manifest.ident(); }

    friend bool operator==(const Installation&, const Installation&) = default;
};

namespace local {

/// The flag of a package pulled in as a dependency or recommendation.
inline constexpr std::string_view kAutoInstallFlag = "auto-install";

/// The columns of "dependency" that a dependency query matches and selects; the statement is
/// assembled from these names only.
enum class DependencyColumn : std::uint8_t {
    /// "pkg_ident_a": the installed package that depends.
    PkgIdentA,
    /// "pkg_ident_b": the installed package depended on.
    PkgIdentB,
};

/// The column's name: "pkg_ident_a" or "pkg_ident_b".
std::string_view dependency_column_name(DependencyColumn column);

/// The flags text: each flag followed by one space ("auto-install " for that flag alone, the
/// empty text for none).
std::string format_install_flags(const std::vector<std::string>& flags);

/// Splits the flags text at every space, keeping every piece, empty ones too: the empty text
/// gives one empty flag, "auto-install " the flag and an empty one.
std::vector<std::string> parse_install_flags(std::string_view text);

/// Reads a row of `SELECT *` over "installation", the columns found by name: the manifest,
/// the install spec, the three integers, the flags. A column that is missing is the kind
/// unknown column name, a value of another storage class the kind wrong column type, a text
/// that does not read a conversion failure of type Text at index 0 with the reader's error.
Result<Installation, DatabaseError> installation_from_row(const common::Row& row);

/// Every installation, in ascending "id".
Result<std::vector<Installation>, DatabaseError> all_installations(common::Connection& db);

/// The installations whose "pkg_name" is `name` byte for byte, in ascending "id".
Result<std::vector<Installation>, DatabaseError> installations_by_name(common::Connection& db,
                                                                        std::string_view name);

/// The one installation of `ident`: no row is the kind no row, a second the kind more than one
/// row.
Result<Installation, DatabaseError> get_installation(common::Connection& db,
                                                     const PkgIdent& ident);

/// The rows of "concept" whose concept text is that of `concept_value` exactly, in ascending
/// "id", as (provider, concept) pairs.
Result<std::vector<std::pair<PkgIdent, Concept>>, DatabaseError> concept_providers(
    common::Connection& db, const Concept& concept_value);

/// The identities in column `select` of the "dependency" rows whose column `match` holds the
/// identity text of `ident`, in ascending "id". With match PkgIdentB and select PkgIdentA: the
/// packages that depend on `ident`.
Result<std::vector<PkgIdent>, DatabaseError> dependency_idents(common::Connection& db,
                                                               DependencyColumn match,
                                                               DependencyColumn select,
                                                               const PkgIdent& ident);

/// Writes one row of "installation".
Result<void, DatabaseError> insert_installation(common::Connection& db,
                                                const Installation& installation);

/// Records that `dependent` depends on `dependency`.
Result<void, DatabaseError> insert_dependency(common::Connection& db, const PkgIdent& dependent,
                                              const PkgIdent& dependency);

/// Records that `provider` provides `concept_value`.
Result<void, DatabaseError> insert_concept(common::Connection& db, const Concept& concept_value,
                                           const PkgIdent& provider);

/// Deletes the installation rows of `ident`; whether any was deleted.
Result<bool, DatabaseError> delete_installation(common::Connection& db, const PkgIdent& ident);

/// Deletes the dependency rows of the dependent `ident`; whether any was deleted.
Result<bool, DatabaseError> delete_dependencies(common::Connection& db, const PkgIdent& ident);

/// Deletes the concept rows that `ident` provides; whether any was deleted.
Result<bool, DatabaseError> delete_concepts(common::Connection& db, const PkgIdent& ident);

/// The installations that match `spec` on the handle's local database: those of its name
/// whose version satisfies the requirement and whose arch is the one asked for (if any), in
/// row order; when the requirement is "*", followed by the installations of the providers of
/// the concept (name, arch) in row order, each installation once. A concept row whose provider
/// has no installation row fails with the kind no row.
Result<std::vector<Installation>, DatabaseError> find_installed(Korvel& korvel,
                                                                const PkgSpec& spec);

/// The installed packages as one command sees them, for a command that makes many lookups
/// while it holds the lock (so that no row changes while this lives): the rows of
/// "installation" and "concept" read once each, at the first lookup that needs them, answering
/// the lookups below exactly as the functions of the same names do (the same records in the same
/// order, the same failures). A table that a plain read cannot stand in for, and a key that is
/// not UTF-8, are asked through those functions' statements.
class InstalledSnapshot {
public:
    explicit InstalledSnapshot(common::Connection& db) : db_(db) {}

    Result<std::vector<Installation>, DatabaseError> all_installations();
    Result<std::vector<Installation>, DatabaseError> installations_by_name(std::string_view name);
    Result<Installation, DatabaseError> get_installation(const PkgIdent& ident);
    Result<std::vector<std::pair<PkgIdent, Concept>>, DatabaseError> concept_providers(
        const Concept& concept_value);
    Result<std::vector<Installation>, DatabaseError> find_installed(const PkgSpec& spec);

private:
    // A row of "installation": the two other columns that identify it, as the statement of
    // `get_installation` compares them (none when not UTF-8 text), and its record.
    struct StoredInstallation {
        std::optional<std::string> version;
        std::optional<std::string> arch;
        Result<Installation, DatabaseError> record;
    };
    using StoredProvider = Result<std::pair<PkgIdent, Concept>, DatabaseError>;

    // Read at first use; no value inside when the statements answer.
    const std::optional<common::KeyedRows<StoredInstallation>>& installations();
    const std::optional<common::KeyedRows<StoredProvider>>& providers();

    common::Connection& db_;
    std::optional<std::optional<common::KeyedRows<StoredInstallation>>> installations_;
    std::optional<std::optional<common::KeyedRows<StoredProvider>>> providers_;
};

/// The installation's links file: "links_files" of the state directory (created when missing,
/// failure ignored) joined with the identity text.
std::filesystem::path links_file_path(const std::filesystem::path& state_dir,
                                      const PkgIdent& ident);

/// The installation's configure directory: "configure" of the state directory joined with the
/// identity text, created when missing (failure ignored).
std::filesystem::path configure_dir(const std::filesystem::path& state_dir,
                                    const PkgIdent& ident);

/// The path of `configure_dir`, nothing created: for clearing away what may lie there.
std::filesystem::path configure_dir_path(const std::filesystem::path& state_dir,
                                         const PkgIdent& ident);

/// `file_name` (one file name) inside the configure directory, which is created first. The
/// name is appended below the directory even when it begins with "/".
std::filesystem::path configure_file_path(const std::filesystem::path& state_dir,
                                          const PkgIdent& ident,
                                          std::string_view file_name);

}  // namespace local
}  // namespace korvel
