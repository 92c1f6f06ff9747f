// Index rows: a database file of any bytes, opened as a repository's cached index, gives
// packages or faults row by row; every package read has a manifest that reads back from its
// compact text, and searches over the file end with candidates or nothing.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/repo/candidates.h"

namespace fs = std::filesystem;
using korvel::fuzz::require;

namespace {

// Bounds the work of one input however many rows the file holds.
constexpr std::size_t kRowsRead = 64;
constexpr std::size_t kSearches = 8;

void remove_index_files(const fs::path& index) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(index.string() + suffix, ignored);
    }
}

void check_package(const korvel::repo::RepoPackage& package) {
    const std::string compact = package.manifest.serialize();
    auto again = korvel::PkgManifest::deserialize(compact);
    require(again.ok() && *again == package.manifest,
            "a row's manifest does not read back from its compact text", compact);
    require(package.source().has_value(), "a row read through a named index has no source");
}

// Every row of "package" read by the row reader, up to the bound; the names met are kept for
// the searches.
std::vector<std::string> read_package_rows(korvel::repo::RepoDb& db) {
    std::vector<std::string> names;
    auto statement = db.conn.prepare_cached("SELECT * FROM \"package\"");
    if (!statement) return names;
    if (!statement->bind()) return names;
    for (std::size_t i = 0; i < kRowsRead; ++i) {
        auto row = statement->next();
        if (!row || !row->has_value()) break;
        auto package = korvel::repo::package_from_row(db.name, **row);
        if (!package) continue;
        check_package(*package);
        if (names.size() < kSearches) names.push_back(package->manifest.name);
    }
    return names;
}

std::vector<std::string> read_concepts(korvel::repo::RepoDb& db) {
    std::vector<std::string> concepts;
    auto statement = db.conn.prepare_cached("SELECT \"concept_ident\" FROM \"concept\"");
    if (!statement || !statement->bind()) return concepts;
    while (concepts.size() < kSearches) {
        auto row = statement->next();
        if (!row || !row->has_value()) break;
        if (auto text = (*row)->text(0)) concepts.push_back(std::move(*text));
    }
    return concepts;
}

void search(korvel::repo::RepoDbs& dbs, const std::vector<std::string>& names,
            const std::vector<std::string>& concepts) {
    korvel::repo::RepoDb& db = dbs.begin()->second;
    for (const std::string& name : names) {
        (void)korvel::repo::packages_by_name(db, name);
        auto spec = korvel::PkgSpec::from_str(name);
        if (!spec) continue;
        for (const korvel::repo::RepoPackage& found : korvel::repo::find_candidates(dbs, *spec)) {
            check_package(found);
        }
    }
    for (const std::string& text : concepts) {
        const korvel::Concept concept_value = korvel::Concept::from_str(text);
        (void)korvel::repo::concept_providers(db, concept_value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = korvel::fuzz::scratch_root();
    const fs::path index = dir / "repo.db";
    remove_index_files(index);
    korvel::fuzz::write_file(index, korvel::fuzz::as_text(data, size));
    {
        auto db = korvel::repo::open_cached_index(dir, "fuzz");
        if (db) {
            korvel::repo::RepoDbs dbs;
            auto& opened = dbs.emplace("fuzz", std::move(*db)).first->second;
            const auto names = read_package_rows(opened);
            const auto concepts = read_concepts(opened);
            search(dbs, names, concepts);
        }
    }
    remove_index_files(index);
    return 0;
}
