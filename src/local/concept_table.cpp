// The statements on "concept" and the reader of its rows, for local.db and repo.db alike.
#include "src/local/concept_table.h"

namespace korvel::local {
namespace {

// Selects every column so that `concept_row_from_row` can find "provider" and "concept_ident" by
// name; ?1 is compared with the stored concept text by plain equality, so the formatted concept
// must match byte for byte.
constexpr std::string_view kConceptProviders =
    "SELECT * FROM \"concept\" WHERE \"concept_ident\" = ?1";
constexpr std::string_view kInsertConcept =
    "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES(?1, ?2)";
// Removes every concept row whose provider text equals the formatted identity in ?1, however many
// concepts that provider recorded.
constexpr std::string_view kDeleteConcepts = "DELETE FROM \"concept\" WHERE \"provider\" = ?1";

}  // namespace

Result<ConceptRow, DatabaseError> concept_row_of(
    const Result<std::string, DatabaseError>& provider_text,
    const Result<std::string, DatabaseError>& concept_text) {
    // Both texts were read before this check, but the provider is judged first, so when both
    // columns fail the provider's error is the one returned; only after a valid identity does a
    // concept column error count.
    if (!provider_text) return Fail{provider_text.error()};
    auto provider = PkgIdent::from_str(*provider_text);
    if (!provider) return Fail{common::text_conversion_error(std::move(provider).error())};
    if (!concept_text) return Fail{concept_text.error()};
    return ConceptRow{Concept::from_str(*concept_text), std::move(*provider)};
}

Result<ConceptRow, DatabaseError> concept_row_from_row(const common::Row& row) {
    auto provider_text = row.text("provider");
    return concept_row_of(provider_text, row.text("concept_ident"));
}

Result<std::vector<ConceptRow>, DatabaseError> concept_rows(common::Connection& db,
                                                            const Concept& concept_value) {
    // The concept as formatted here is the exact text a row's "concept_ident" must hold to be
    // returned.
    const std::string concept_text = concept_value.fmt();
    return db.query_all(kConceptProviders, concept_row_from_row, concept_text);
}

Result<std::size_t, DatabaseError> insert_concept_row(common::Connection& db,
                                                      const Concept& concept_value,
                                                      const PkgIdent& provider) {
    return db.execute(kInsertConcept, concept_value.fmt(), provider.fmt());
}

Result<std::size_t, DatabaseError> delete_concept_rows(common::Connection& db,
                                                       const PkgIdent& provider) {
    return db.execute(kDeleteConcepts, provider.fmt());
}

}  // namespace korvel::local
