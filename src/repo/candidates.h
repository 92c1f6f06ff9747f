// The candidate search: every package of the configured repositories' cached indexes that may
// satisfy a spec, asked through each index's statements, or, for a plan's many searches, through
// each index's concept table read once.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/common/table_snapshot.h"
#include "src/pkgspec.h"
#include "src/repo/repo.h"

namespace korvel::repo {

/// Every package that may satisfy `spec`, repository by repository: the rows of the spec's
/// name that pass its requirement and architecture, then every provider of the concept (name,
/// arch) whatever its version; each (repository, identity) once, at its first position. Any
/// failure (a query, a row that does not read, a provider that does not parse or has no row)
/// only removes candidates.
std::vector<RepoPackage> find_candidates(RepoDbs& dbs, const PkgSpec& spec);

/// The cached indexes as one plan sees them, for a command that makes many candidate searches
/// while it holds the lock (so that update cannot replace an index while this lives): the
/// indexes opened once for all of them, and each index's "concept" table read once, at its
/// first concept lookup. The searches give exactly what `find_candidates` and
/// `concept_providers` give on the same indexes; a "concept" table that a plain read cannot
/// stand in for, and a concept text that is not UTF-8, are asked through the statement.
class CandidateSearch {
public:
    /// Holds a read open on each index while it lives (see `read_holds_`).
    explicit CandidateSearch(RepoDbs dbs);

    /// What `find_candidates` gives for `spec`.
    std::vector<RepoPackage> find_candidates(const PkgSpec& spec);

    /// What `concept_providers` gives for the index of the repository `repo`, which must be
    /// one of the opened indexes.
    Result<std::vector<ConceptRow>, DatabaseError> concept_providers(const std::string& repo,
                                                                     const Concept& concept_value);

private:
    // The "concept" rows of one index. Each row's "provider" is where its text lies in
    // `texts`, one text for all of them rather than an allocation per row, or the failure
    // that reading it gave.
    struct ConceptRows {
        struct Provider {
            // The offset in `texts`, or the index in `failures` when `failed`.
            std::size_t at = 0;
            std::size_t size = 0;
            bool failed = false;
        };

        // The provider text as `Row::text` gives it.
        Result<std::string, DatabaseError> text(const Provider& provider) const;

        common::KeyedRows<Provider> rows;
        std::string texts;
        std::vector<DatabaseError> failures;
    };
    // No value when the statement answers.
    using ConceptTable = std::optional<ConceptRows>;

    RepoDbs dbs_;
    // By repository name, read at the first lookup in that index.
    std::map<std::string, ConceptTable> concepts_;
    // One statement per index stopped at its row, so that the index's read lock stays held:
    // every search then reads inside that one read, instead of taking and dropping the file
    // lock (and checking the file anew) for each statement. Declared last, so they end before
    // their connections.
    std::vector<common::Statement> read_holds_;
};

/// Keeps the first package of each `RepoPackage::source` key, in order.
std::vector<RepoPackage> dedup_candidates(std::vector<RepoPackage> packages);

}  // namespace korvel::repo
