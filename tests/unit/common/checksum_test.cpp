/*
 * Tests the SHA-3 helpers built on OpenSSL: hex digests of strings, to_hex, digest_for,
 * file_checksum and verify_file. digest_for looks an algorithm up by exact name and returns an
 * object fed by update and closed by finish. file_checksum digests a descriptor from its current
 * offset into an "algorithm:hex" text, which verify_file compares with an expected text. Failures
 * come back as IoError values whose fmt text is either the OS message with its errno or OpenSSL's
 * own. WithoutSha3 swaps the thread's default OpenSSL library context for one with no algorithms,
 * so that every entry point can be made to fail.
 */
#include "src/common/checksum.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/unit/support/scratch_dir.h"

namespace korvel::common::checksum {
namespace {

TEST(Checksum, Sha3MatchesPublishedVectors) {
    EXPECT_EQ(sha3_224_hex("").value(), "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7");
    EXPECT_EQ(sha3_224_hex("abc").value(),
              "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf");
    EXPECT_EQ(sha3_512_hex("abc").value(),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
              "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

TEST(Checksum, HexIsLowerCaseHighNibbleFirst) {
    // Each byte gives two lowercase digits, high nibble first: 0x0f becomes "0f" and 0xa5 becomes
    // "a5". An empty span gives an empty string.
    const std::array<unsigned char, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(to_hex({}), "");
}

// Bytes of every value, in an order that no short cycle repeats.
std::string varied_bytes(std::size_t count) {
    std::string bytes;
    // i*7 walks through all 256 byte values because 7 is odd, and i/251 shifts that walk every 251
    // bytes. For example, at i = 251 the byte is (1757 + 1) % 256 = 222.
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

std::filesystem::path write_file(const test::ScratchDir& dir, const char* name,
                                 const std::string& contents) {
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the path is used.
    std::ofstream(dir / name, std::ios::binary) << contents;
    return dir / name;
}

TEST(DigestFor, KnowsExactlySha3_512) {
    auto digest = digest_for("sha3-512");
    ASSERT_TRUE(digest);
    const std::string abc = "abc";
    ASSERT_TRUE(digest->update(
        std::span(reinterpret_cast<const unsigned char*>(abc.data()), abc.size())));
    EXPECT_EQ(to_hex(digest->finish().value()), sha3_512_hex("abc").value());

    // Only the exact lower-case name is known. A change of case, another size, an underscore, a
    // trailing space and an empty name all give the same invalid-input error.
    for (const char* name : {"SHA3-512", "sha3-256", "sha3_512", "sha3-512 ", ""}) {
        auto unknown = digest_for(name);
        ASSERT_FALSE(unknown) << name;
        EXPECT_EQ(unknown.error().fmt(), "invalid input parameter") << name;
    }
}

TEST(FileChecksum, DigestsWhatIsLeftToRead) {
    const test::ScratchDir dir;
    // Several reads of many 1024-byte blocks, and a partial block at the end.
    const std::string contents = varied_bytes(3 * 65536 + 5000);
    // The file holds three 65536-byte spans and 5000 more bytes, opened read-only with the offset
    // at 0.
    const FileDescriptor file(::open(write_file(dir, "file", contents).c_str(), O_RDONLY));
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(file_checksum(file, "sha3-512").value(),
              "sha3-512:" + sha3_512_hex(contents).value());

    // After a seek to 1500, the digest covers only the bytes from there to the end.
    ASSERT_EQ(::lseek(file.get(), 1500, SEEK_SET), 1500);
    EXPECT_EQ(file_checksum(file, "sha3-512").value(),
              "sha3-512:" + sha3_512_hex(contents.substr(1500)).value());

    // An unknown algorithm fails before anything is read.
    ASSERT_EQ(::lseek(file.get(), 100, SEEK_SET), 100);
    EXPECT_EQ(file_checksum(file, "md5").error().fmt(), "invalid input parameter");
    // The offset is still 100, so the name was checked before any read.
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 100);

    const FileDescriptor directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    // A directory opens read-only, but reading it fails with EISDIR, reported as the OS text with
    // its errno.
    EXPECT_EQ(file_checksum(directory, "sha3-512").error().fmt(), "Is a directory (os error 21)");
}

TEST(VerifyFile, MatchesTheTextByteForByte) {
    const test::ScratchDir dir;
    const std::string contents = varied_bytes(3000);
    const auto file = write_file(dir, "file", contents);
    const auto empty = write_file(dir, "empty", "");
    const std::string digest = sha3_512_hex(contents).value();
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::filesystem::path path;
        std::string expected;
        std::optional<bool> matches;  // none: the check fails
        std::string error;
    };
    // Any text other than the exact lower-case digest of the same algorithm gives false. That
    // includes upper-case hex, a digest one character short, a trailing newline and the bare
    // algorithm name. Only an unknown or mis-cased algorithm, an empty text, or a file that cannot
    // be opened gives an error.
    const Case cases[] = {
        {file, "sha3-512:" + digest, true, ""},
        {empty, "sha3-512:" + sha3_512_hex("").value(), true, ""},
        {empty, "sha3-512:" + digest, false, ""},
        {file, "sha3-512:" + upper, false, ""},
        {file, "sha3-512:" + digest.substr(0, 127), false, ""},
        {file, "sha3-512:" + digest + "\n", false, ""},
        {file, "sha3-512", false, ""},
        {file, "SHA3-512:" + digest, std::nullopt, "invalid input parameter"},
        {file, "sha3-256:" + digest, std::nullopt, "invalid input parameter"},
        {file, "", std::nullopt, "invalid input parameter"},
        {dir / "missing", "sha3-512:" + digest, std::nullopt,
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto verified = verify_file(c.path, c.expected);
        if (c.matches) {
            ASSERT_TRUE(verified) << c.expected << ": " << verified.error().fmt();
            EXPECT_EQ(*verified, *c.matches) << c.expected;
        } else {
            ASSERT_FALSE(verified) << c.expected;
            EXPECT_EQ(verified.error().fmt(), c.error) << c.expected;
        }
    }
}

// OpenSSL's "null" provider, which offers no algorithm at all, alone in a library context made
// the calling thread's default while the guard lives: every digest of the module then fails
// as it would in a process whose configuration loads no provider with SHA-3.
class WithoutSha3 {
public:
    // Members are set up in declaration order: first the new context, then the null provider
    // loaded into it, then the swap that makes it the thread's default and returns the previous
    // default.
    WithoutSha3()
        : context_(OSSL_LIB_CTX_new()), null_(OSSL_PROVIDER_load(context_, "null")),
          previous_(OSSL_LIB_CTX_set0_default(context_)) {}
    ~WithoutSha3() {
        // The previous default is restored before the provider and its context are released, so
        // the thread never has a freed context as its default.
        OSSL_LIB_CTX_set0_default(previous_);
        OSSL_PROVIDER_unload(null_);
        OSSL_LIB_CTX_free(context_);
    }
    WithoutSha3(const WithoutSha3&) = delete;
    WithoutSha3& operator=(const WithoutSha3&) = delete;

private:
    OSSL_LIB_CTX* context_;
    OSSL_PROVIDER* null_;
    OSSL_LIB_CTX* previous_;
};

TEST(DigestFailure, IsAnErrorValueOfEveryEntryAndLeavesNoErrorQueued) {
    const test::ScratchDir dir;
    const auto file = write_file(dir, "file", "contents");
    const FileDescriptor open_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open_file.valid());
    struct Case {
        const char* name;
        std::function<std::optional<IoError>()> run;
    };
    auto failure = [](const auto& result) -> std::optional<IoError> {
        if (result) return std::nullopt;
        return result.error();
    };
    // verify_file gets a digest that could never match, so only a failed digest can turn its
    // result into an error instead of false.
    const Case cases[] = {
        {"sha3_224_hex", [&] { return failure(sha3_224_hex("abc")); }},
        {"sha3_512_hex", [&] { return failure(sha3_512_hex("abc")); }},
        {"digest_for", [&] { return failure(digest_for("sha3-512")); }},
        {"file_checksum", [&] { return failure(file_checksum(open_file, "sha3-512")); }},
        {"verify_file", [&] { return failure(verify_file(file, "sha3-512:00")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<IoError> error;
        {
            const WithoutSha3 without;
            error = c.run();
            // Each entry point must leave OpenSSL's error queue empty after failing.
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
        ASSERT_TRUE(error.has_value());
        // OpenSSL's own text of its first error, as the system's texts are shown.
        EXPECT_EQ(error->code, 0) << error->fmt();
        // Code 0 marks an error with no errno. The text must begin with OpenSSL's "error:" form
        // and mention unsupported.
        EXPECT_EQ(error->fmt().rfind("error:", 0), 0u) << error->fmt();
        EXPECT_NE(error->fmt().find("unsupported"), std::string::npos) << error->fmt();
        // The process's own context is untouched.
        EXPECT_TRUE(sha3_512_hex("abc"));
    }
}

// With the queue emptied first, digest_failure has no OpenSSL error to report and falls back to
// the text for ENOMEM.
TEST(DigestFailure, WithNothingRecordedIsTheErrorOfExhaustedMemory) {
    ERR_clear_error();
    EXPECT_EQ(digest_failure().fmt(), "Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace korvel::common::checksum
