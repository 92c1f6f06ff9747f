/*
 * These tests check that an operation record survives format_record then parse_record unchanged.
 * They check that progress marks appended after the steps count only when whole and only for steps
 * that exist, and that damaged text is refused with a fault naming where it fails. They also check
 * the record file on disk: Record::create writes it at a temporary name before it takes its place,
 * a live Record keeps it, and destroying that Record removes it unless leave was called.
 * Record::find refuses the file when it is a link, a fifo or larger than kMaxRecordSize.
 */
#include "src/operation/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/checksum.h"
#include "src/common/overloaded.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/remove.h"
#include "src/repo/repo.h"
#include "tests/unit/operation/steps.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/values.h"

namespace korvel::operation {
namespace {

using namespace testing_steps;

// ---- The text

TEST(OperationRecord, ReadsBackWhatItWrites) {
    // The first path holds a space, a literal %20 and a newline, and the second holds bytes that
    // are not valid UTF-8, so an equal read-back shows each one is escaped and unescaped without
    // loss.
    const Operation files{OperationKind::Install,
                          {given("/srv/a b%20c\n.pkg"), given("/srv/\xff\x01.pkg")}, 0};
    // upgrade_of_foo adds a remove line and two install-cached lines, one with the auto-install
    // flag set and one with it cleared.
    for (const Operation& operation : {upgrade_of_foo(), files}) {
        auto read = parse_record(format_record(operation));
        ASSERT_TRUE(read) << read.error().fmt();
        EXPECT_EQ(*read, operation);
    }
}

TEST(OperationRecord, WritesOneStepALineWithTheFieldsEscaped) {
    // The head line gives format version 1, the kind and the step count. The 1 or 0 after
    // install-cached is the auto-install flag, and the spec "bar (>=1.0)" has its space escaped to
    // %20, so no field can spill into the next.
    EXPECT_EQ(format_record(upgrade_of_foo()),
              "korvel-operation 1 upgrade 3\n"
              "remove foo=1.0@x\n"
              "install-cached 1 main bar=1.0@x bar%20(>=1.0)\n"
              "install-cached 0 main foo=2.0@x foo%20@x\n");
    // The space becomes %20, the percent sign becomes %25 so it is not read back as an escape, and
    // the newline becomes %0A so the step stays on one line.
    EXPECT_EQ(format_record(Operation{OperationKind::Install, {given("/a b%\n")}, 0}),
              "korvel-operation 1 install 1\ninstall-file /a%20b%25%0A\n");
}

// One case of progress marks: the text appended after the steps, the expected done count, and what
// step 1 should hold afterwards.
struct MarksCase {
    std::string name;
    std::string marks;
    std::size_t done;
    // The identity step 1 should end up with, compared in its formatted text.
    std::optional<std::string> identified;
    std::optional<FileIdentity> file = std::nullopt;
    // The links step 1 of the removal should list as unlinked.
    std::vector<std::string> unlinked = {};
};

class OperationMarks : public testing::TestWithParam<MarksCase> {};

TEST_P(OperationMarks, CountOnlyWholeMarksOfExistingSteps) {
    const Operation files{OperationKind::Install,
                          {given("/bar.pkg"), given("/foo.pkg"), given("/app.pkg")}, 0};
    // The install has three file steps, so only marks for steps 0 to 2 can apply.
    auto read = parse_record(format_record(files) + GetParam().marks);
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(read->done, GetParam().done);
    // Every case that adds an identity or a file marks step 1, so only that step is inspected.
    const auto& file = std::get<InstallStep>(read->steps[1]);
    EXPECT_EQ(file.ident ? std::optional(file.ident->fmt()) : std::nullopt, GetParam().identified);
    EXPECT_EQ(file.file, GetParam().file);

    // The same marks in a removal, where only the links it went to remove count.
    const Operation removal{OperationKind::Remove,
                            {RemoveStep{ident("bar=1.0@x")}, RemoveStep{ident("foo=1.0@x")}}, 0};
    // A removal also has two steps, so the same marks apply to index 1 here as well.
    auto removing = parse_record(format_record(removal) + GetParam().marks);
    ASSERT_TRUE(removing) << removing.error().fmt();
    EXPECT_EQ(std::get<RemoveStep>(removing->steps[1]).unlinked, GetParam().unlinked);
}

// These fields spell kFile. The cases below show that the third field is a size that may not be
// negative, the fifth must stay below 1000000000, and the fourth may be negative.
constexpr std::string_view kFileFields = " 2049 131 4096 -86400 999999999";

// Done marks count in order, so "done 1" alone means two steps are done. A mark without its final
// newline, or one run into other text, is not counted. A later ident line replaces the file fields
// an earlier file line gave. A line with too few or bad fields is dropped whole, identity
// included. Marks naming steps 3 or 5 are ignored rather than refused. In the unlink lines, the
// empty path, the mark for step 0 and the path with %00 are left out.
INSTANTIATE_TEST_SUITE_P(
    Every, OperationMarks,
    testing::Values(MarksCase{"none", "", 0, std::nullopt},
                    MarksCase{"in_order",
                              "done 0\nident 1 foo=1.0@x" + std::string(kFileFields) +
                                  "\ndone 1\n",
                              2, "foo=1.0@x", kFile},
                    MarksCase{"identity_alone_as_earlier_versions_wrote_it",
                              "ident 1 foo=1.0@x\n", 0, "foo=1.0@x"},
                    MarksCase{"file_read_before_its_identity",
                              "file 1" + std::string(kFileFields) + "\n", 0, std::nullopt, kFile},
                    MarksCase{"identity_after_the_file_read",
                              "file 1 1 1 1 1 1\nident 1 foo=1.0@x" + std::string(kFileFields) +
                                  "\n",
                              0, "foo=1.0@x", kFile},
                    MarksCase{"file_read_cut_short", "file 1 2049 131 4096\n", 0, std::nullopt},
                    MarksCase{"file_cut_short", "ident 1 foo=1.0@x 2049 131 4096\n", 0,
                              std::nullopt},
                    MarksCase{"file_with_a_nanosecond_too_many",
                              "ident 1 foo=1.0@x 2049 131 4096 0 1000000000\n", 0, std::nullopt},
                    MarksCase{"file_with_a_negative_size", "ident 1 foo=1.0@x 2049 131 -1 0 0\n",
                              0, std::nullopt},
                    MarksCase{"links_unlinked",
                              "unlink 1 /usr/bin/foo\nunlink 1 /srv/a%20b\nunlink 1 \nunlink 0 "
                              "/x\nunlink 1 /a%00b\n",
                              0, std::nullopt, std::nullopt, {"/usr/bin/foo", "/srv/a b"}},
                    MarksCase{"a_later_mark_counts_for_those_before", "done 1\n", 2, std::nullopt},
                    MarksCase{"cut_short", "done 0\ndone 1", 1, std::nullopt},
                    MarksCase{"run_into_the_next", "done 0\ndodone 1\n", 1, std::nullopt},
                    MarksCase{"no_such_step", "done 3\nident 5 foo=1.0@x\n", 0, std::nullopt},

                    MarksCase{"ident_that_names_no_file", "ident 1 foo=1.0@x/y\n", 0,
                              std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

struct DamageCase {
    std::string name;
    std::string text;
    std::string fault;
};

class DamagedRecord : public testing::TestWithParam<DamageCase> {};

// Unlike a stray mark, a fault in the head or the steps fails the whole parse, and the error must
// be the Damaged kind.
TEST_P(DamagedRecord, IsRefusedWithWhereItFails) {
    auto read = parse_record(GetParam().text);
    ASSERT_FALSE(read);
    const auto* damaged = std::get_if<OperationError::Damaged>(&read.error().kind());
    ASSERT_NE(damaged, nullptr) << read.error().fmt();
    // The fault text is compared exactly, so its wording and the line number it names are part of
    // what is checked.
    EXPECT_EQ(damaged->fault, GetParam().fault);
}

// The head must end in a newline and carry version 1, and its count must be bare digits. A last
// step without its newline counts as missing. A file must be absolute with no NUL, and a
// repository or archive name may hold no slash, even an escaped one, and may not be "..". The flag
// must be 0 or 1, and an identity must format back to the same text. The steps must fit the kind:
// an upgrade removes before it installs and never installs a file, and an install takes cached
// packages or files but not both.
INSTANTIATE_TEST_SUITE_P(
    Every, DamagedRecord,
    testing::Values(
        DamageCase{"empty", "", "no head line"},
        DamageCase{"head_cut_short", "korvel-operation 1 install 1", "no head line"},
        DamageCase{"foreign", "PK\x03\x04\n", "not a record of this program"},
        DamageCase{"later_format", "korvel-operation 2 install 0\n", "not a record of this program"},
        DamageCase{"unknown_kind", "korvel-operation 1 select 0\n", "line 1: unknown kind or count"},
        DamageCase{"signed_count", "korvel-operation 1 remove +1\nremove a=1@x\n",
                   "line 1: unknown kind or count"},
        DamageCase{"steps_missing", "korvel-operation 1 remove 2\nremove a=1@x\n",
                   "fewer step lines than the head counts"},
        DamageCase{"step_cut_short", "korvel-operation 1 remove 1\nremove a=1@x",
                   "fewer step lines than the head counts"},
        DamageCase{"unknown_step", "korvel-operation 1 remove 1\nerase a=1@x\n",
                   "line 2: not a step"},
        DamageCase{"relative_file", "korvel-operation 1 install 1\ninstall-file a.pkg\n",
                   "line 2: not a step"},
        DamageCase{"file_with_nul", "korvel-operation 1 install 1\ninstall-file /a%00b\n",
                   "line 2: not a step"},
        DamageCase{"repository_outside_the_cache",
                   "korvel-operation 1 install 1\ninstall-cached 0 .. a=1@x a\n",
                   "line 2: not a step"},
        DamageCase{"repository_with_a_slash",
                   "korvel-operation 1 install 1\ninstall-cached 0 a%2Fb a=1@x a\n",
                   "line 2: not a step"},
        DamageCase{"archive_name_with_a_slash",
                   "korvel-operation 1 install 1\ninstall-cached 0 main a=1@x%2F.. a\n",
                   "line 2: not a step"},
        DamageCase{"identity_that_does_not_read_back",
                   "korvel-operation 1 remove 1\nremove %20a=1@x\n", "line 2: not a step"},
        DamageCase{"flag_not_a_bit", "korvel-operation 1 install 1\ninstall-cached 2 main a=1@x a\n",
                   "line 2: not a step"},
        DamageCase{"install_in_a_removal",
                   "korvel-operation 1 remove 1\ninstall-file /a.pkg\n", "steps of another command"},
        DamageCase{"removal_in_an_install", "korvel-operation 1 install 1\nremove a=1@x\n",
                   "steps of another command"},
        DamageCase{"upgrade_installing_first",
                   "korvel-operation 1 upgrade 2\ninstall-cached 0 main a=2@x a\nremove a=1@x\n",
                   "steps of another command"},
        DamageCase{"install_of_planned_packages_and_files",
                   "korvel-operation 1 install 2\ninstall-cached 0 main a=1@x a\n"
                   "install-file /a.pkg\n",
                   "steps of another command"},
        DamageCase{"upgrade_of_a_file",
                   "korvel-operation 1 upgrade 1\ninstall-file /a.pkg\n",
                   "steps of another command"}),
    [](const auto& param_info) { return param_info.param.name; });

// ---- The file

class OperationFile : public testing::Test {
protected:
    // dir_ is declared before record_, so it is built first and record_ can take its path.
    test::ScratchDir dir_;
    const fs::path record_ = record_path(dir_.path());
};

TEST_F(OperationFile, IsKeptWhileTheOperationRunsAndGoesWithIt) {
    {
        // The record is already complete at its final name when create returns, and no temporary
        // is left behind.
        auto record = Record::create(dir_.path(), upgrade_of_foo());
        ASSERT_TRUE(record) << record.error().fmt();
        EXPECT_EQ(read_file(record_), format_record(upgrade_of_foo()));
        EXPECT_FALSE(fs::exists(dir_ / "operation.tmp"));
        // Each step_done appends one "done N" line to the file.
        record->step_done(0);
        record->step_done(1);
        EXPECT_EQ(read_file(record_), format_record(upgrade_of_foo()) + "done 0\ndone 1\n");

        // What a later command finds while this one is under way, as after a kill.
        auto found = Record::find(dir_.path());
        // The outer result is the error and the inner optional is empty when there is no record,
        // so both must hold.
        ASSERT_TRUE(found && *found);
        // The two done marks written above give a count of 2.
        EXPECT_EQ((*found)->operation().done, 2u);
        (*found)->step_done(2);
        std::optional<Record> taken_over = std::move(*found);
        EXPECT_TRUE(fs::exists(record_));  // the moved-from record removes nothing
    }
    // Leaving the scope destroys the live Records, and with them the file goes.
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OperationFile, ALeftRecordStaysForTheNextCommand) {
    {
        auto record = Record::create(dir_.path(), upgrade_of_foo());
        ASSERT_TRUE(record) << record.error().fmt();
        record->step_done(0);
        // After leave, destroying the Record keeps the file, so the next find sees the single mark
        // as done 1.
        record->leave();
    }
    auto found = Record::find(dir_.path());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->operation().done, 1u);
}

TEST_F(OperationFile, NoneFoundWhenThereIsNoRecord) {
    // A file only at the temporary name is not a record, so find reports none.
    write_file(dir_ / "operation.tmp", "korvel-operation 1 remove 0\n");
    auto found = Record::find(dir_.path());
    ASSERT_TRUE(found) << found.error().fmt();
    EXPECT_FALSE(*found);
    // A temporary that a kill left before its rename goes too.
    EXPECT_FALSE(fs::exists(dir_ / "operation.tmp"));
}

TEST_F(OperationFile, IsNeverWrittenThroughALinkAtItsTemporaryName) {
    write_file(dir_ / "victim", "kept");
    // A link placed at the temporary name points at a file that must survive create untouched.
    fs::create_symlink(dir_ / "victim", dir_ / "operation.tmp");
    ASSERT_TRUE(Record::create(dir_.path(), upgrade_of_foo()));
    EXPECT_EQ(read_file(dir_ / "victim"), "kept");
}

TEST_F(OperationFile, ALinkOrAFifoInItsPlaceIsNotRead) {
    write_file(dir_ / "elsewhere", format_record(upgrade_of_foo()));
    fs::create_symlink(dir_ / "elsewhere", record_);
    auto linked = Record::find(dir_.path());
    // A link at the record's name is refused as a read error rather than followed.
    ASSERT_FALSE(linked);
    EXPECT_TRUE(std::holds_alternative<OperationError::Read>(linked.error().kind()));
    // discard_record removes the link itself and leaves its target in place.
    discard_record(dir_.path());
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
    EXPECT_FALSE(fs::is_symlink(record_));

    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    auto fifo = Record::find(dir_.path());  // must not block
    ASSERT_FALSE(fifo);
    // A fifo is refused as damage, with the fault "not a regular file".
    EXPECT_EQ(fifo.error().fmt(),
              "damaged record of an interrupted operation: not a regular file");
}

TEST_F(OperationFile, ARecordTooLargeIsNotRead) {
    write_file(record_, format_record(upgrade_of_foo()));
    // Growing the file to one byte past kMaxRecordSize is enough for find to refuse it as damaged.
    fs::resize_file(record_, kMaxRecordSize + 1);
    auto found = Record::find(dir_.path());
    ASSERT_FALSE(found);
    EXPECT_TRUE(std::holds_alternative<OperationError::Damaged>(found.error().kind()));
}

TEST_F(OperationFile, AFailedWriteIsTheCommandsError) {
    // Here the directory does not exist, so writing fails, and the OS error text reaches the
    // command unchanged.
    auto record = Record::create(dir_ / "missing", upgrade_of_foo());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().fmt(),
              "failed to write the record of the operation: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvel::operation
