/*
 * Checks the URL parser against the web platform tests' URL cases, and against hand-written cases
 * for joining references to a base, percent-encoding archive names, file URLs, broken UTF-8 in
 * paths, international domain names and hiding passwords in display. The conformance test loads
 * the JSON file and turns lone surrogate escapes into U+FFFD so the JSON reader accepts it. For
 * each case it parses the input alone or joins it to a parsed base, then compares what describe
 * renders with what describe_expected renders from the case. The other tests go through resolve or
 * href_or_error, which fold success and error into one string, so a single equality checks either
 * outcome.
 */
#include "src/common/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace korvel::common {
namespace {

// The web platform tests' URL cases, kept verbatim beside their licence note.
const char* const kUrlTestData = KORVEL_SOURCE_DIR "/tests/unit/common/data/wpt/urltestdata.json";

// The file holds a few lone UTF-16 surrogate escapes (a browser reads them as U+FFFD); the
// JSON reader refuses them, so they are turned into U+FFFD escapes first.
std::string replace_lone_surrogates(const std::string& json) {
    auto surrogate_at = [&](std::size_t i, char low, char high) {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return false;
        char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(json[i + 2])));
        char range = static_cast<char>(std::toupper(static_cast<unsigned char>(json[i + 3])));
        return kind == 'D' && range >= low && range <= high;
    };
    std::string fixed;
    for (std::size_t i = 0; i < json.size();) {
        const bool high = surrogate_at(i, '8', 'B');
        // A high escape followed by a low one forms a proper pair, which the reader accepts, so
        // all twelve characters are copied unchanged.
        if (high && surrogate_at(i + 6, 'C', 'F')) {
            fixed.append(json, i, 12);
            i += 12;
        } else if (high || surrogate_at(i, 'C', 'F')) {
            fixed += "\\uFFFD";
            i += 6;
        } else {
            // An escaped backslash must not start an escape of its own.
            const std::size_t length = json[i] == '\\' ? 2 : 1;
            fixed.append(json, i, length);
            i += length;
        }
    }
    return fixed;
}

// Reads the whole file as bytes. EXPECT_TRUE is used because gtest's ASSERT macros only work in
// functions that return void. If the file does not open, text is empty and nlohmann::json::parse
// throws on it.
nlohmann::json load_cases() {
    std::ifstream file(kUrlTestData, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << kUrlTestData;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(replace_lone_surrogates(text));
}

std::string with_prefix(std::string_view prefix, const std::optional<std::string>& part) {
    // An absent part and an empty part both print as "", as the test data writes search and hash.
    // Example: query "a=1" gives "?a=1", and query "" gives "".
    return part && !part->empty() ? std::string(prefix) + *part : std::string();
}

// The components a browser's URL object shows, as the test data lists them.
std::string describe(const Url& url) {
    // A URL with no host shows an empty hostname. The port appears only when url.port() holds a
    // value, and host joins it to the hostname. Example: host h, port 8080 gives host=h:8080,
    // hostname=h, port=8080.
    std::string hostname = url.host().value_or("");
    std::string port = url.port() ? std::to_string(*url.port()) : "";
    std::ostringstream out;
    // The protocol field holds the scheme with its colon, so ":" is added to match.
    out << "href=" << url.href() << "\nprotocol=" << url.scheme() << ":"
        << "\nusername=" << url.username() << "\npassword=" << url.password()
        << "\nhost=" << hostname << (port.empty() ? "" : ":" + port) << "\nhostname=" << hostname
        << "\nport=" << port << "\npathname=" << url.pathname()
        << "\nsearch=" << with_prefix("?", url.query())
        << "\nhash=" << with_prefix("#", url.fragment());
    return out.str();
}

// Renders the expected fields in the same order and layout as describe, so the two strings compare
// line by line. It is only called for cases that do not expect failure, which are the ones that
// list these fields.
std::string describe_expected(const nlohmann::json& expected) {
    std::ostringstream out;
    out << "href=" << expected["href"].get<std::string>();
    for (const char* key : {"protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash"}) {
        out << "\n" << key << "=" << expected[key].get<std::string>();
    }
    return out.str();
}

TEST(UrlConformance, WebPlatformTestCases) {
    const nlohmann::json cases = load_cases();
    int tried = 0;
    int passed = 0;
    for (const auto& item : cases) {
        if (!item.is_object()) continue;  // a comment line
        const std::string input = item["input"].get<std::string>();
        // A "base" that is missing or null means the input is parsed on its own. A base that fails
        // to parse leaves result empty, so the case only passes if it expects failure.
        const bool has_base = item.contains("base") && !item["base"].is_null();
        const std::string base_text = has_base ? item["base"].get<std::string>() : "";

        std::optional<Url> result;
        if (!has_base) {
            if (auto parsed = Url::parse(input)) result = *parsed;
        } else if (auto base = Url::parse(base_text)) {
            if (auto joined = base->join(input)) result = *joined;
        }
        // value() reads "failure" as false when the case does not have that key.
        const bool expect_failure = item.value("failure", false);
        // A case that expects failure passes only when no URL came out. Any other case needs a URL
        // whose full description matches the expected one.
        const bool case_passed = expect_failure
                                     ? !result.has_value()
                                     : result && describe(*result) == describe_expected(item);
        ++tried;
        passed += case_passed ? 1 : 0;
        // The message shows both sides in full, so a failing case can be read off the test log
        // alone.
        EXPECT_TRUE(case_passed) << "input: " << input << "\nbase: " << base_text << "\ngot:\n"
                                 << (result ? describe(*result) : "failure") << "\nexpected:\n"
                                 << (expect_failure ? "failure" : describe_expected(item));
    }
    // Needing more than 600 tried cases means a truncated or nearly empty data file cannot pass by
    // having nothing to check. The printed count is a summary only, because each case that fails
    // already fails the test through its own EXPECT_TRUE.
    EXPECT_GT(tried, 600);
    std::cout << "URL conformance: " << passed << "/" << tried << "\n";
}

// One join case. expected holds the href that resolve returns, or the error text it returns.
struct Resolution {
    std::string_view base;
    std::string_view reference;
    std::string_view expected;
};

// An error from parsing the base gets the prefix "base: ", so it cannot be mistaken for an error
// from join. Join errors and hrefs come back without a prefix. Example: a mailto base with
// "repo.db" returns the join error's text.
std::string resolve(std::string_view base, std::string_view reference) {
    auto parsed = Url::parse(base);
    if (!parsed) return "base: " + parsed.error().fmt();
    auto joined = parsed->join(reference);
    return joined ? joined->href() : joined.error().fmt();
}

TEST(UrlResolution, RepositoryFilesBelowABaseUrl) {
    // A trailing slash decides which segment is replaced: under "/a/b/" the name is added, under
    // "/a/b" it replaces "b". Scheme and host are lowercased, the default port 80 is dropped, and
    // path case is kept. The base's query and fragment do not carry over, and a reference with its
    // own scheme replaces the base entirely.
    const Resolution cases[] = {
        {"http://h/a/b/", "repo.db", "http://h/a/b/repo.db"},
        {"http://h/a/b", "repo.db", "http://h/a/repo.db"},
        {"http://h", "repo.db", "http://h/repo.db"},
        {"HTTP://Mirror.Example:80/Pkgs/", "repo.db", "http://mirror.example/Pkgs/repo.db"},
        {"https://127.0.0.1:8443/r/?x=1#top", "repo.db", "https://127.0.0.1:8443/r/repo.db"},
        {"http://h/a/", "../repo.db", "http://h/repo.db"},
        {"http://h/a/", "https://other/x", "https://other/x"},
        {"mailto:someone@example.com", "repo.db", "relative URL with a cannot-be-a-base base"},
        {"mailto:someone@example.com", "#part", "mailto:someone@example.com#part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(UrlResolution, OpaquePathsCannotServeAsABase) {
    // Each of these has no slash after the scheme's colon, so its path is opaque.
    for (std::string_view text : {"mailto:someone@example.com", "data:text/plain,x", "urn:isbn:1"}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_TRUE(url->cannot_be_a_base()) << text;
    }
    // An unknown scheme with a host, or with a path that starts with a slash, can still serve as a
    // base.
    for (std::string_view text : {"http://h/", "sc://h", "sc:/p", "file:///tmp"}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_FALSE(url->cannot_be_a_base()) << text;
    }
    // Text without a scheme fails with kind RelativeWithoutBase. The second check shows that text
    // which looks like a domain is not taken as a host when there is no base.
    EXPECT_EQ(Url::parse("repo.db").error().kind, UrlError::Kind::RelativeWithoutBase);
    EXPECT_EQ(Url::parse("example.com/pkgs").error().fmt(), "relative URL without a base");
}

TEST(UrlResolution, ArchiveNamesAreOneEncodedSegment) {
    const Resolution cases[] = {
        {"http://h/r/", "plain=1.0@x86_64-tamrel-linux.pkg",
         "http://h/r/plain=1.0@x86_64-tamrel-linux.pkg"},
        {"http://h/r/", "ns=2:1.0@aarch64-tamrel-linux.pkg",
         "http://h/r/ns=2%3A1.0@aarch64-tamrel-linux.pkg"},
        {"http://h/r/", "tag=1.0+b#7@x.pkg", "http://h/r/tag=1.0+b%237@x.pkg"},
        {"http://h/r/", "pct=1.0+50%@x.pkg", "http://h/r/pct=1.0+50%25@x.pkg"},
        {"http://h/r/", "q=1.0+a?b/c\\d@x.pkg", "http://h/r/q=1.0+a%3Fb%2Fc%5Cd@x.pkg"},
        {"http://h/r/", "sp=1.0+\xC3\xA9 x@x.pkg", "http://h/r/sp=1.0+%C3%A9%20x@x.pkg"},
    };
    // Each name is encoded as one path segment before the join, so ':', '#', '%', '?', '/', '\\',
    // spaces and non-ASCII bytes become escapes, while '=', '@', '+' and '.' stay. Example: "50%"
    // becomes "50%25".
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.base, percent_encode_path_segment(c.reference)), c.expected)
            << c.reference;
    }
    // A raw "#" or "?" would have cut the name short.
    EXPECT_EQ(resolve("http://h/r/", "tag=1.0+b#7@x.pkg"), "http://h/r/tag=1.0+b#7@x.pkg");
}

TEST(UrlResolution, FileUrls) {
    // In these cases localhost becomes an empty host, hosts are lowercased, and "%41" decodes to
    // "a". A drive written "C|" becomes "C:", backslashes count as slashes, and ".." does not
    // climb above a drive. A reference made only of spaces and tabs drops the base's fragment but
    // keeps its query. A space in a host fails.
    const Resolution cases[] = {
        {"file:///tmp/mock/path", "file:///tmp/x", "file:///tmp/x"},
        {"file:///tmp/mock/path", "file://localhost/tmp/x", "file:///tmp/x"},
        {"file:///tmp/mock/path", "file://LocalHost", "file:///"},
        {"file:///tmp/mock/path", "file://Server/share", "file://server/share"},
        {"file:///tmp/mock/path", "file://%41/x", "file://a/x"},
        {"file:///tmp/mock/path", "file://1.2.3.4/x", "file://1.2.3.4/x"},
        {"file:///tmp/mock/path", "file://[1::8]/C:/", "file://[1::8]/C:/"},
        {"file:///tmp/mock/path", "test", "file:///tmp/mock/test"},
        {"file:///tmp/mock/path", "file:test", "file:///tmp/mock/test"},
        {"file:///tmp/mock/path", "?x", "file:///tmp/mock/path?x"},
        {"file:///tmp/mock/path", "#x", "file:///tmp/mock/path#x"},
        {"file:///tmp/mock/path", "", "file:///tmp/mock/path"},
        {"file:///tmp/mock/path?q#f", " \t", "file:///tmp/mock/path?q"},
        {"file:///C:/dir/file", "", "file:///C:/dir/file"},
        {"file:///tmp/mock/path", "//", "file:///"},
        {"file:///tmp/mock/path", "///test", "file:///test"},
        {"file:///tmp/mock/path", "//server/file", "file://server/file"},
        {"file:///tmp/mock/path", "\\\\server\\file", "file://server/file"},
        {"file:///tmp/mock/path", "file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
        {"file:///tmp/mock/path", "  File:c|////foo\\bar.html", "file:///c:////foo/bar.html"},
        {"file:///tmp/mock/path", "C|/foo/bar", "file:///C:/foo/bar"},
        {"file:///tmp/mock/path", "/C|\\foo\\bar", "file:///C:/foo/bar"},
        {"file:///tmp/mock/path", "//C|/foo/bar", "file:///C:/foo/bar"},
        {"file:///tmp/mock/path", "file://C|/", "file:///C:/"},
        {"file:///C:/a/b", "/", "file:///C:/"},
        {"file:///C:/", "..", "file:///C:/"},
        {"file:///tmp/mock/path", "file:///C:/../..", "file:///C:/"},
        {"http://example.org/foo/bar", "file:/example.com/", "file:///example.com/"},
        {"http://example.org/foo/bar", "file:..", "file:///"},
        {"http://example.org/foo/bar", "file:", "file:///"},
        {"http://example.org/foo/bar", "file://a b/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(UrlParsing, BrokenUtf8BecomesOneReplacementPerMaximalPart) {
    const std::string r = "%EF%BF%BD";  // U+FFFD
    // Each broken case expects one escaped U+FFFD for each maximal subpart, so the count of r
    // shows how many parts the input splits into.
    const std::pair<std::string_view, std::string> cases[] = {
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // valid: kept
        {"\xFF", r},
        {"\xE2\x98x", r + "x"},              // cut short: the next byte is read again
        {"\xC0\xAF", r + r},                 // overlong lead
        {"\xE0\x80\x80", r + r + r},         // overlong
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
        {"\xF0\x9F\x98", r},                // truncated at the end
    };
    for (const auto& [bytes, encoded] : cases) {
        // The bytes go straight into the path, so the href shows how the parser encodes them: a
        // valid sequence keeps its own bytes as escapes, and each broken part becomes one
        // replacement.
        auto url = Url::parse("http://h/" + std::string(bytes));
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), "http://h/" + encoded);
    }
}

std::string href_or_error(std::string_view text) {
    auto url = Url::parse(text);
    // The "error: " prefix keeps an error's text distinct from any href in the comparisons below.
    return url ? url->href() : "error: " + url.error().fmt();
}

TEST(UrlParsing, DomainsGoThroughUts46WithoutHyphenAndLengthRules) {
    // Seventy copies of a two-byte character make a 140-byte label, more than the 63 bytes DNS
    // allows, and its punycode form is longer still. It passes because no length rule is applied.
    const std::string label_of_70 = [] {
        std::string text;
        for (int i = 0; i < 70; ++i) text += "\u00FC";
        return text;
    }();
    // The text every case refused by UTS #46 itself is expected to give.
    const std::string refused = "error: invalid international domain name";
    const std::pair<std::string, std::string> cases[] = {
        // Symbols are valid by UTS #46, though not by IDNA2008.
        {"https://\u2603/", "https://xn--n3h/"},
        {"https://%e2%98%83/", "https://xn--n3h/"},
        {"https://i\u2764.ws/", "https://xn--i-7iq.ws/"},
        {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
        {"http://XN--LS8H.LA/", "http://xn--ls8h.la/"},
        // Hyphens anywhere, empty labels and long labels are all taken.
        {"https://ab--c\u00FC.com/", "https://xn--ab--c-ova.com/"},
        {"http://-\u00FC-.example/", "http://xn-----xka.example/"},
        {"http://\u00FC..b/", "http://xn--tda..b/"},
        {"http://" + label_of_70 + ".b/", "http://xn--tda" + std::string(69, 'a') + ".b/"},
        // Nontransitional: "\u00DF" stays itself rather than becoming "ss".
        {"http://fa\u00DF.de/", "http://xn--fa-hia.de/"},
        {"http://Fa\u00DF.DE/", "http://xn--fa-hia.de/"},
        // Mapping, then the URL's own checks on the result.
        {"http://\uFF21\u3002b/", "http://a.b/"},
        {"http://a\uFF05b/", "error: invalid domain character"},
        {"http://\uFF11\uFF12\uFF17\u3002\uFF10\u3002\uFF10\u3002\uFF11/",
         "http://127.0.0.1/"},
        // Refused by UTS #46 itself.
        {"http://a\u200Db.com/", refused},  // a joiner out of context
        {"http://a\u05D0.com/", refused},   // mixed directions in a label
        {"http://xn--a.com/", refused},     // punycode of a disallowed code point
        {"http://xn--/", refused},          // an empty ACE label
        {"http://%ff.com/", refused},       // broken UTF-8, read as U+FFFD
        {"http://\u00AD/", refused},        // maps to nothing at all
    };
    // Each case compares the href, or the error text, for the whole input.
    for (const auto& [text, expected] : cases) EXPECT_EQ(href_or_error(text), expected) << text;
}

TEST(UrlDisplay, PasswordIsHidden) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"https://user:s3cret@h/r/", "https://user:***@h/r/"},
        {"https://:s3cret@h/r/", "https://:***@h/r/"},
        {"https://user@h/r/", "https://user@h/r/"},
        {"https://h/r/", "https://h/r/"},
    };
    // href_without_password replaces a non-empty password with "***" and keeps the colon even when
    // the username is empty. With no password, no colon is added. href() must still return the
    // input unchanged, so hiding affects display only; each input is already in normal form, so
    // href() returns it exactly.
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->href_without_password(), c.shown);
        EXPECT_EQ(url->href(), c.text);
    }
}

}  // namespace
}  // namespace korvel::common
