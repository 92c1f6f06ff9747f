// What the tests of the repository module share: reading rows and files back, and a fixture
// with a served directory's index.
#pragma once


#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/lock.h"
#include "src/korvel.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/package_world.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::repo::repo_test {

namespace fs = std::filesystem;

using common::Row;
using test::LocaleGuard;
using test::must_ident;
using test::must_spec;
using test::PackageDef;
using test::PackageWorld;

using Texts = std::vector<std::string>;

// Keeps only the low twelve bits of st_mode (permissions plus setuid, setgid and sticky), so the
// result compares directly with literals such as 0640. A path that stat cannot read gives 0, so
// the comparison fails instead of throwing.
inline mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// "repo:identity" for each package, in order.
inline Texts sources_of(const std::vector<RepoPackage>& packages) {
    Texts texts;
    for (const auto& package : packages) {
        // A package whose repo is empty is shown as "-", for example "-:a=1.0@x".
        texts.push_back(package.repo.value_or("-") + ":" + package.ident().fmt());
    }
    return texts;
}

// Sorts a copy taken by value, so a listing in the filesystem's iteration order can be compared
// with a fixed list.
inline Texts sorted(Texts texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Every column of every row of `sql`, as "name=value" lines.
inline std::string dump(common::Connection& db, std::string_view sql) {
    // Integer columns are read through int64 and to_string. Every other column type is read with
    // text, so NULL and blob columns show whatever Row::text gives them. A two-column row becomes
    // two "name=value\n" lines in column order.
    auto rows = db.query_all(sql, [](const Row& row) -> Result<std::string, DatabaseError> {
        std::string out;
        for (int i = 0; i < row.column_count(); ++i) {
            auto type = row.column_type(i);
            // The first column that cannot be read ends this row's callback with its error.
            if (!type) return Fail{type.error()};
            auto text = *type == ColumnType::Integer
                            ? Result<std::string, DatabaseError>(std::to_string(*row.int64(i)))
                            : row.text(i);
            if (!text) return Fail{text.error()};
            out += std::string(row.column_name(i)) + "=" + *text + "\n";
        }
        return out;
    });
    // A failed query returns its error text in place of the rows, so the EXPECT_EQ comparing it
    // fails and shows the error.
    if (!rows) return rows.error().fmt();
    std::string all;
    for (const auto& row : *rows) all += row;
    return all;
}

// Each test gets a fresh scratch directory, opened as a served repository before the test body
// runs.
class ServedIndex : public ::testing::Test {
protected:
    ServedIndex() : served_(::korvel::test::must(ServedRepo::open(dir_.path()))) {}

    // Writes the package row, then one concept row per provided concept with the package's
    // identity as provider, then "<ident>.pkg". The ASSERTs return only from this helper, so the
    // test carries on after a failed insert.
    void publish(const PackageDef& def) {
        const RepoPackage package = ::korvel::test::repo_package_of(def);
        ASSERT_TRUE(insert_package(served_.db, package));
        for (const auto& provided : package.manifest.provides) {
            ASSERT_TRUE(insert_concept(served_.db, provided, package.ident()));
        }
        // The archive's bytes are "archive of <ident>". The removal tests check only whether this
        // file exists, never its bytes.
        std::ofstream(dir_ / (def.ident + ".pkg")) << "archive of " << def.ident;
    }

    // Runs SQL straight on the connection, bypassing the repository's own row functions.
    void raw(std::string_view sql) {
        auto done = served_.db.conn.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    ::korvel::test::ScratchDir dir_;
    // Must stay declared after dir_, because members are built in declaration order and the
    // constructor opens dir_.path().
    ServedRepo served_;
};

}  // namespace korvel::repo::repo_test
