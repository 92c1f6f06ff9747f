// The candidate search: every package of the cached indexes that may satisfy a spec, asked
// through the statements or, for a plan's many searches, through each index's concept table
// read once.
#include "src/repo/candidates.h"

#include <unordered_set>

#include "src/local/concept_table.h"

namespace korvel::repo {
namespace {

// An aggregate that has given its row has not finished yet: its read stays open.
constexpr std::string_view kHoldRead = "SELECT count(*) FROM \"sqlite_schema\"";

void append_name_matches(RepoDb& db, const PkgSpec& spec, std::vector<RepoPackage>& out) {
    auto packages = packages_by_name(db, spec.name);
    if (!packages) return;
    for (auto& package : *packages) {
        const PkgManifest& manifest = package.manifest;
        if (spec.matches(manifest.name, manifest.version, manifest.arch)) {
            out.push_back(std::move(package));
        }
    }
}

// `providers`: the concept rows of (name, arch) of the spec.
void append_providers(RepoDb& db, const Result<std::vector<ConceptRow>, DatabaseError>& providers,
                      std::vector<RepoPackage>& out) {
    if (!providers) return;
    for (const auto& row : *providers) {
        auto package = get_package(db, row.provider);
        if (package) out.push_back(std::move(*package));
    }
}

// The candidate search with the concept rows of each index from `providers_of(name, db,
// concept)`.
template <class ProvidersOf>
std::vector<RepoPackage> search_candidates(RepoDbs& dbs, const PkgSpec& spec,
                                           ProvidersOf providers_of) {
    const Concept concept_value{spec.name, spec.arch};
    std::vector<RepoPackage> found;
    for (auto& [name, db] : dbs) {
        append_name_matches(db, spec, found);
        append_providers(db, providers_of(name, db, concept_value), found);
    }
    return dedup_candidates(std::move(found));
}

// One text per `source` key: the repository name and the identity text after a NUL, which
// neither holds; "" stands for an absent source.
std::string source_key(const RepoPackage& package) {
    auto source = package.source();
    if (!source) return {};
    std::string key = "@" + source->first;
    key += '\0';
    source->second.append_to(key);
    return key;
}

}  // namespace

std::vector<RepoPackage> find_candidates(RepoDbs& dbs, const PkgSpec& spec) {
    return search_candidates(dbs, spec,
                             [](const std::string&, RepoDb& db, const Concept& concept_value) {
                                 return concept_providers(db, concept_value);
                             });
}

CandidateSearch::CandidateSearch(RepoDbs dbs) : dbs_(std::move(dbs)) {
    for (auto& entry : dbs_) {
        auto hold = entry.second.conn.prepare_cached(kHoldRead);
        // Without the hold each statement takes the lock itself, as it always may.
        if (!hold || !hold->bind()) continue;
        auto row = hold->next();
        if (row && row->has_value()) read_holds_.push_back(std::move(hold).value());
    }
}

std::vector<RepoPackage> CandidateSearch::find_candidates(const PkgSpec& spec) {
    return search_candidates(
        dbs_, spec, [this](const std::string& name, RepoDb&, const Concept& concept_value) {
            return concept_providers(name, concept_value);
        });
}

Result<std::string, DatabaseError> CandidateSearch::ConceptRows::text(
    const Provider& provider) const {
    if (provider.failed) return Fail{failures[provider.at]};
    return texts.substr(provider.at, provider.size);
}

Result<std::vector<ConceptRow>, DatabaseError> CandidateSearch::concept_providers(
    const std::string& repo, const Concept& concept_value) {
    RepoDb& db = dbs_.at(repo);
    auto table = concepts_.find(repo);
    if (table == concepts_.end()) {
        ConceptRows read;
        // Found by name at the first row: every row of the statement has the same columns.
        std::optional<int> provider_column;
        auto keep_provider = [&](const common::Row& row) {
            using Provider = ConceptRows::Provider;
            if (!provider_column) {
                auto index = row.column_index("provider");
                if (!index) {
                    read.failures.push_back(std::move(index).error());
                    return Provider{read.failures.size() - 1, 0, true};
                }
                provider_column = *index;
            }
            auto text = row.text_view(*provider_column);
            if (!text) {
                read.failures.push_back(std::move(text).error());
                return Provider{read.failures.size() - 1, 0, true};
            }
            const Provider kept{read.texts.size(), text->size(), false};
            read.texts += *text;
            return kept;
        };
        auto rows = common::KeyedRows<ConceptRows::Provider>::read(db.conn, "concept", kSchema,
                                                                   "concept_ident", keep_provider);
        ConceptTable kept;
        if (rows) {
            read.rows = std::move(*rows);
            kept = std::move(read);
        }
        table = concepts_.emplace(repo, std::move(kept)).first;
    }
    const ConceptTable& rows = table->second;
    const Result<std::string, DatabaseError> concept_text = concept_value.fmt();
    // The provider texts are read into identities only when a lookup meets them.
    auto found = rows ? common::map_rows_of(rows->rows, *concept_text,
                                            [&](const ConceptRows::Provider& provider) {
                                                return local::concept_row_of(
                                                    rows->text(provider), concept_text);
                                            })
                      : std::nullopt;
    if (!found) return repo::concept_providers(db, concept_value);
    return std::move(*found);
}

std::vector<RepoPackage> dedup_candidates(std::vector<RepoPackage> packages) {
    std::unordered_set<std::string> seen;
    std::vector<RepoPackage> kept;
    for (auto& package : packages) {
        if (seen.insert(source_key(package)).second) kept.push_back(std::move(package));
    }
    return kept;
}

}  // namespace korvel::repo
