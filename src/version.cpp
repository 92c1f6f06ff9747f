/*
 * Parses version and requirement texts, writes them back in canonical form, and orders, matches
 * and hashes them. A version text is cut apart as views, in order: the namespace before the first
 * ":", the build after the first "+" that follows it, the prerelease after the first "-" before
 * that build, then the dotted numbers. Nothing is allocated until every part has passed its check.
 * Formatting first sizes the text with formatted_length, then writes it with append_to; both
 * decide the "0:" case through needs_explicit_namespace, so the size and the text always agree. A
 * requirement is a single prefixed form, or a comma list of trimmed parts; matching and hashing
 * visit its variant.
 */
#include "src/version.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "messages/messages.h"
#include "src/common/ascii.h"
#include "src/common/hash.h"
#include "src/common/overloaded.h"
#include "src/common/white_space.h"

namespace korvel {
namespace {

using common::Overloaded;

// parse_number checks the value against this bound after every digit, so the 64-bit accumulator
// never holds more than ten times the bound plus nine. For example, "4294967296" fails on its last
// digit.
constexpr std::uint32_t kMaxNumber = std::numeric_limits<std::uint32_t>::max();

// At most one leading "+", then one or more ASCII digits, with a value that fits 32 bits;
// leading zeros are fine.
std::optional<std::uint32_t> parse_number(std::string_view text) noexcept {
    // Only one "+" is stripped: "++1" leaves "+1", whose "+" is not a digit, and a lone "+" leaves
    // an empty text; both give nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!common::ascii::is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxNumber) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void append_number(std::string& out, std::uint32_t value) {
    // digits10 is 9 for 32 bits, so the buffer holds 10 characters, which is the length of the
    // largest value, 4294967295; to_chars therefore cannot run out of room.
    char digits[std::numeric_limits<std::uint32_t>::digits10 + 1];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// Counts the digits by repeated division: 0 gives 1 and 1000 gives 4. It must match what
// append_number writes, because formatted_length relies on it.
std::size_t decimal_length(std::uint32_t value) noexcept {
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

// A prerelease text split into its parts without copying anything.
struct PrereleaseParts {
    std::string_view tag;
    std::uint32_t number;
};

// Splits at the first "." and requires the rest to be one number. "rc.1" gives tag "rc" and number
// 1, and ".5" gives an empty tag. "rc.1.2" fails because "1.2" is not a number, and a text without
// a "." fails.
std::optional<PrereleaseParts> split_prerelease(std::string_view text) noexcept {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(text.substr(dot + 1));
    if (!number) return std::nullopt;
    return PrereleaseParts{text.substr(0, dot), *number};
}

// Calls `each` with every "."-separated piece, empty pieces included; stops at the first
// piece for which it returns false.
template <class Each>
bool for_each_number_piece(std::string_view text, Each each) {
    // An empty text still yields one empty piece, which parse_number rejects, so "" and "1..2"
    // both fail with ParseMain.
    for (;;) {
        const auto dot = text.find('.');
        if (!each(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

// A namespace of 0 is left out of the text, yet the reader takes the first ":" of the whole
// text as the namespace's end: a ":" in the tag or the build needs the "0:" written out.
bool needs_explicit_namespace(const Version& version) noexcept {
    // A nonzero namespace is always written, whatever the tag and build hold.
    if (version.namespace_ != 0) return true;
    const bool colon_in_tag =
        version.prerelease && version.prerelease->tag.find(':') != std::string::npos;
    const bool colon_in_build = version.build && version.build->find(':') != std::string::npos;
    return colon_in_tag || colon_in_build;
}

std::size_t formatted_length(const Version& version) noexcept {
    std::size_t length = 0;
    if (needs_explicit_namespace(version)) length += decimal_length(version.namespace_) + 1;
    for (std::uint32_t number : version.numbers) length += decimal_length(number) + 1;
    // n numbers need n-1 dots; the guard keeps an empty list from wrapping the count below zero.
    if (!version.numbers.empty()) length -= 1;
    if (version.prerelease) {
        // The 2 covers the "-" before the tag and the "." after it.
        length += 2 + version.prerelease->tag.size() + decimal_length(version.prerelease->number);
    }
    if (version.build) length += 1 + version.build->size();
    return length;
}

// Gives nullopt for a version without numbers, so a Compatible check between two such versions in
// the same namespace compares nullopt with nullopt and accepts.
std::optional<std::uint32_t> first_number(const Version& version) noexcept {
    if (version.numbers.empty()) return std::nullopt;
    return version.numbers.front();
}

// Parses the whole remainder as a Version and wraps it with `make`; a parse failure passes the
// Version's error through unchanged.
Result<VersionReq, VersionError> version_requirement(std::string_view text, auto make) {
    auto version = Version::from_str(text);
    if (!version) return Fail{version.error()};
    return VersionReq{make(std::move(*version))};
}

// One requirement without ",": nothing is trimmed.
Result<VersionReq, VersionError> parse_single_requirement(std::string_view text) {
    using Req = VersionReq;
    // "*" must match exactly; " *" falls through to the version parse and fails. The "=" test
    // cannot catch ">=" or "<=" because those start with another character.
    if (text == "*") return Req{Req::Any{}};
    if (text.starts_with('=')) {
        return version_requirement(text.substr(1),
                                   [](Version v) { return Req::Exact{std::move(v)}; });
    }
    if (text.starts_with(">=")) {
        return version_requirement(text.substr(2),
                                   [](Version v) { return Req::GreaterEq{std::move(v)}; });
    }
    if (text.starts_with("<=")) {
        return version_requirement(text.substr(2),
                                   [](Version v) { return Req::LessEq{std::move(v)}; });
    }
    // Taken before the bare-version case; otherwise "+x" would parse as an empty main part with a
    // build and fail with ParseMain.
    if (text.starts_with('+')) return Req{Req::Build{std::string(text.substr(1))}};
    if (text.starts_with('~')) text.remove_prefix(1);
    return version_requirement(text, [](Version v) { return Req::Compatible{std::move(v)}; });
}

}  // namespace

std::string_view VersionError::key() const noexcept {
    switch (kind) {
        case Kind::ParseNamespace:
            return "version.VersionError.ParseNamespace";
        case Kind::ParseMain:
            return "version.VersionError.ParseMain";
        case Kind::ParsePrerelease:
            return "version.VersionError.ParsePrerelease";
    }
    // Reached only for a kind value outside the three enumerators.
    return "version.VersionError.ParseMain";
}

std::string VersionError::fmt() const { return messages::format_message(key()); }

Result<Prerelease, VersionError> Prerelease::from_str(std::string_view text) {
    const auto parts = split_prerelease(text);
    if (!parts) return Fail{VersionError{VersionError::Kind::ParsePrerelease}};
    return Prerelease{std::string(parts->tag), parts->number};
}

std::string Prerelease::fmt() const {
    std::string out;
    out.reserve(tag.size() + 1 + decimal_length(number));
    out += tag;
    out += '.';
    append_number(out, number);
    return out;
}

Result<Version, VersionError> Version::from_str(std::string_view text) {
    // Every part is found and checked as a view first, so that a failing text allocates
    // nothing and a good one allocates only what the value holds.
    std::uint32_t namespace_value = 0;
    std::string_view rest = text;
    // The first ":" anywhere ends the namespace. For "1.0-a:b.1", "1.0-a" is read as the namespace
    // and the parse fails with ParseNamespace, which is why fmt writes "0:" in such cases.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const auto number = parse_number(text.substr(0, colon));
        if (!number) return Fail{VersionError{VersionError::Kind::ParseNamespace}};
        namespace_value = *number;
        rest = text.substr(colon + 1);
    }

    std::optional<std::string_view> build;
    // The build is everything after this "+", so it may itself hold "-", "+" or ".".
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }

    std::optional<PrereleaseParts> prerelease;
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        prerelease = split_prerelease(rest.substr(dash + 1));
        if (!prerelease) return Fail{VersionError{VersionError::Kind::ParsePrerelease}};
        rest = rest.substr(0, dash);
    }

    // The first pass checks and counts the pieces; the second pass below can then dereference
    // parse_number without a check and reserve the exact size.
    std::size_t count = 0;
    const bool numbers_valid = for_each_number_piece(rest, [&count](std::string_view piece) {
        ++count;
        return parse_number(piece).has_value();
    });
    if (!numbers_valid) return Fail{VersionError{VersionError::Kind::ParseMain}};

    Version version;
    version.namespace_ = namespace_value;
    version.numbers.reserve(count);
    (void)for_each_number_piece(rest, [&version](std::string_view piece) {
        version.numbers.push_back(*parse_number(piece));
        return true;
    });
    // The tag is copied only here, after every check has passed.
    if (prerelease) {
        version.prerelease = Prerelease{std::string(prerelease->tag), prerelease->number};
    }
    if (build) version.build.emplace(*build);
    return version;
}

std::string Version::fmt() const {
    std::string out;
    out.reserve(formatted_length(*this));
    append_to(out);
    return out;
}

void Version::append_to(std::string& out) const {
    if (needs_explicit_namespace(*this)) {
        append_number(out, namespace_);
        out += ':';
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i != 0) out += '.';
        append_number(out, numbers[i]);
    }
    if (prerelease) {
        out += '-';
        out += prerelease->tag;
        out += '.';
        append_number(out, prerelease->number);
    }
    if (build) {
        out += '+';
        out += *build;
    }
}

// Equality under this order also requires equal builds, so it agrees with the field-wise
// operator==.
std::strong_ordering Version::cmp(const Version& a, const Version& b) noexcept {
    if (const auto order = a.namespace_ <=> b.namespace_; order != 0) return order;
    // A prefix is less: 1.2 is before 1.2.0, which is before 1.3.
    if (const auto order = std::lexicographical_compare_three_way(
            a.numbers.begin(), a.numbers.end(), b.numbers.begin(), b.numbers.end());
        order != 0) {
        return order;
    }
    // For example, 1.0-rc.1 sorts before 1.0.
    if (a.prerelease.has_value() != b.prerelease.has_value()) {
        // Unlike an absent build, an absent prerelease sorts last.
        return a.prerelease ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (a.prerelease) {
        if (const auto order = *a.prerelease <=> *b.prerelease; order != 0) return order;
    }
    // An absent build sorts before any present one, including an empty build, which comes from a
    // text ending in "+".
    return a.build <=> b.build;
}

void Version::serialize(std::string& out) const { common::append_json_string(out, fmt()); }

Result<Version, common::JsonError> Version::deserialize(common::JsonReader& reader) {
    auto text = reader.read_string();
    // A non-string value keeps the reader's own error; only a text that fails to parse becomes a
    // version error.
    if (!text) return Fail{std::move(text).error()};
    auto version = from_str(*text);
    if (!version) return Fail{version::version_de_error(reader, version.error())};
    return std::move(*version);
}

namespace version {

common::JsonError version_de_error(const common::JsonReader& reader, const VersionError& error) {
    return reader.error_after_last(error.fmt());
}

}  // namespace version

bool operator==(const VersionReq::All& a, const VersionReq::All& b) { return a.parts == b.parts; }

Result<VersionReq, VersionError> VersionReq::from_str(std::string_view text) {
    // A text without a comma is never trimmed, so " >=1" fails, while the same part inside a list
    // is accepted.
    if (text.find(',') == std::string_view::npos) return parse_single_requirement(text);

    All all;
    // One part per comma plus one, so the vector is reserved exactly once.
    all.parts.reserve(1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')));
    for (;;) {
        const auto comma = text.find(',');
        // An empty piece, as in "1,,2", trims to "" and fails with ParseMain. A piece never holds
        // a ",", so an All never nests.
        auto part = parse_single_requirement(common::trim_white_space(text.substr(0, comma)));
        if (!part) return Fail{part.error()};
        all.parts.push_back(std::move(*part));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return VersionReq{std::move(all)};
}

std::string VersionReq::fmt() const {
    std::string out;
    append_to(out);
    return out;
}

void VersionReq::append_to(std::string& out) const {
    const auto with_prefix = [&out](std::string_view prefix, const Version& version) {
        out += prefix;
        version.append_to(out);
    };
    std::visit(Overloaded{
                   [&](const Any&) { out += '*'; },
                   [&](const All& all) {
                       for (std::size_t i = 0; i < all.parts.size(); ++i) {
                           // Joined with ", ": the space is trimmed on reading, so the text reads
                           // back to equal parts.
                           if (i != 0) out += ", ";
                           all.parts[i].append_to(out);
                       }
                   },
                   [&](const LessEq& r) { with_prefix("<=", r.version); },
                   [&](const GreaterEq& r) { with_prefix(">=", r.version); },
                   [&](const Exact& r) { with_prefix("=", r.version); },
                   [&](const Compatible& r) { with_prefix("~", r.version); },
                   [&](const Build& r) {
                       out += '+';
                       out += r.text;
                   },
               },
               value);
}

bool VersionReq::matches(const Version& version) const noexcept {
    const auto accepts = Overloaded{
        [](const Any&) { return true; },
        [&](const All& all) {
            return std::all_of(all.parts.begin(), all.parts.end(),
                               [&](const VersionReq& part) { return part.matches(version); });
        },
        [&](const LessEq& r) { return version <= r.version; },
        [&](const GreaterEq& r) { return version >= r.version; },
        [&](const Exact& r) { return version == r.version; },
        [&](const Compatible& r) {
            // Only the namespace and the first number count: "~1.4" accepts "1.0" and "1.9" but
            // rejects "2.0"; any prerelease or build is ignored.
            return version.namespace_ == r.version.namespace_ &&
                   first_number(version) == first_number(r.version);
        },
        [&](const Build& r) { return version.build && *version.build == r.text; },
    };
    return std::visit(accepts, value);
}

}  // namespace korvel

std::size_t std::hash<korvel::Version>::operator()(const korvel::Version& version) const noexcept {
    using korvel::common::hash_combine;
    // Mixes in the same fields that operator== compares. The presence flags of the two optionals
    // are fed in, so an absent build and an empty build give different inputs.
    std::size_t seed = version.numbers.size();
    hash_combine(seed, version.namespace_);
    for (std::uint32_t number : version.numbers) hash_combine(seed, number);
    hash_combine(seed, version.prerelease.has_value());
    if (version.prerelease) {
        hash_combine(seed, version.prerelease->tag);
        hash_combine(seed, version.prerelease->number);
    }
    hash_combine(seed, version.build.has_value());
    if (version.build) hash_combine(seed, *version.build);
    return seed;
}

std::size_t std::hash<korvel::VersionReq>::operator()(
    const korvel::VersionReq& requirement) const noexcept {
    using korvel::VersionReq;
    using korvel::common::hash_combine;
    // Seeding with the variant index keeps, for example, "<=1" and ">=1" from giving the same
    // inputs.
    std::size_t seed = requirement.value.index();
    const auto combine_version = [&seed](const korvel::Version& version) {
        hash_combine(seed, version);
    };
    std::visit(korvel::common::Overloaded{
                   [](const VersionReq::Any&) {},
                   [&](const VersionReq::All& all) {
                       for (const auto& part : all.parts) hash_combine(seed, part);
                   },
                   [&](const VersionReq::LessEq& r) { combine_version(r.version); },
                   [&](const VersionReq::GreaterEq& r) { combine_version(r.version); },
                   [&](const VersionReq::Exact& r) { combine_version(r.version); },
                   [&](const VersionReq::Compatible& r) { combine_version(r.version); },
                   [&](const VersionReq::Build& r) { hash_combine(seed, r.text); },
               },
               requirement.value);
    return seed;
}
