// Package versions, their total order, version requirements and their text forms.
//
// The text forms are canonical: equal versions always have the same text, and every text
// written here reads back to an equal value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/json.h"
#include "src/common/result.h"

namespace korvel {

/// The fault met while reading a version or a requirement; only the first fault is named.
struct VersionError {
    enum class Kind : std::uint8_t { ParseNamespace, ParseMain, ParsePrerelease };
    Kind kind;

    /// The catalogue key of the variant, e.g. "version.VersionError.ParseMain".
    std::string_view key() const noexcept;
    /// The catalogue text of the key in the current locale (the key itself when no locale
    /// holds it), looked up now.
    std::string fmt() const;

    friend bool operator==(const VersionError&, const VersionError&) = default;
};

/// The prerelease part of a version: a tag and a number.
struct Prerelease {
    /// The text before the first "."; may be empty. Read from a version text it never holds
    /// "." or "+".
    std::string tag;
    std::uint32_t number = 0;

    /// Reads "TAG.NUMBER": the tag up to the first ".", then a number; else ParsePrerelease.
    static Result<Prerelease, VersionError> from_str(std::string_view text);
    /// The tag, "." and the number in decimal.
    std::string fmt() const;

    /// Tags byte by byte (a prefix is less), then numbers.
    friend std::strong_ordering operator<=>(const Prerelease&, const Prerelease&) = default;
    friend bool operator==(const Prerelease&, const Prerelease&) = default;
};

/// One package version.
struct Version {
    /// Outranks every other field in the order; 0 when the text has none. (The word
    /// `namespace` itself is reserved in C++.)
    std::uint32_t namespace_ = 0;
    /// The dot-separated release numbers in text order; never empty when read from a text.
    std::vector<std::uint32_t> numbers;
    std::optional<Prerelease> prerelease;
    /// Everything after the first "+" that follows the namespace; present and empty when the
    /// text ends in that "+".
    std::optional<std::string> build;

    /// Reads a version text; nothing is trimmed. The error follows the order of the steps:
    /// namespace, then prerelease, then numbers.
    static Result<Version, VersionError> from_str(std::string_view text);

    /// The canonical text: "NS:" unless the namespace is 0, the numbers joined by ".",
    /// "-TAG.N" with a prerelease, "+BUILD" with a build. A namespace of 0 is written too
    /// ("0:") when the tag or the build holds ":", so that the text reads back.
    std::string fmt() const;
    /// Appends the canonical text to `out`.
    void append_to(std::string& out) const;

    /// The total order: namespace, numbers (a prefix is less), prerelease (a version with one
    /// is less than the same without), build (absent is less; then byte by byte).
    static std::strong_ordering cmp(const Version& a, const Version& b) noexcept;

    /// Appends the JSON form to `out`: a JSON string holding the canonical text.
    void serialize(std::string& out) const;
    /// Reads the JSON form, a string, as the reader's next value: a non-string is the
    /// reader's type fault, a text that does not read the VersionError's text.
    static Result<Version, common::JsonError> deserialize(common::JsonReader& reader);

    friend std::strong_ordering operator<=>(const Version& a, const Version& b) noexcept {
        return cmp(a, b);
    }
    /// Field-wise equality; agrees with cmp.
    friend bool operator==(const Version&, const Version&) = default;
};

namespace version {

/// The JSON reader's fault for a VersionError met in the value just read: the error's display
/// text in the locale current now, positioned after that value.
common::JsonError version_de_error(const common::JsonReader& reader, const VersionError& error);

}  // namespace version

/// A requirement that a version must satisfy.
struct VersionReq {
    /// "*": every version.
    struct Any {
        friend bool operator==(const Any&, const Any&) = default;
    };
    /// Comma-separated parts, all of which must accept; never holds an All itself.
    struct All {
        std::vector<VersionReq> parts;
        friend bool operator==(const All&, const All&);
    };
    /// "<=V"
    struct LessEq {
        Version version;
        friend bool operator==(const LessEq&, const LessEq&) = default;
    };
    /// ">=V"
    struct GreaterEq {
        Version version;
        friend bool operator==(const GreaterEq&, const GreaterEq&) = default;
    };
    /// "=V": equal in all four fields.
    struct Exact {
        Version version;
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    /// "~V" or a bare V: the same namespace and the same first number.
    struct Compatible {
        Version version;
        friend bool operator==(const Compatible&, const Compatible&) = default;
    };
    /// "+TEXT": a build equal to TEXT byte for byte.
    struct Build {
        std::string text;
        friend bool operator==(const Build&, const Build&) = default;
    };

    using Variant = std::variant<Any, All, LessEq, GreaterEq, Exact, Compatible, Build>;
    Variant value;

    /// Reads a requirement. A text with a "," is a list whose pieces are trimmed of
    /// White_Space; a single requirement is never trimmed.
    static Result<VersionReq, VersionError> from_str(std::string_view text);

    /// The text form: "*", parts joined by ", ", "<=V", ">=V", "=V", "~V", "+TEXT".
    std::string fmt() const;
    /// Appends the text form to `out`.
    void append_to(std::string& out) const;

    /// Whether the requirement accepts `version`.
    bool matches(const Version& version) const noexcept;

    /// Whether this is the requirement "*".
    bool is_any() const noexcept { return std::holds_alternative<Any>(value); }

    /// Same variant with equal contents (All: equal parts in the same order).
    friend bool operator==(const VersionReq&, const VersionReq&) = default;
};

}  // namespace korvel

/// Hashes consistent with equality.
template <>
struct std::hash<korvel::Version> {
    std::size_t operator()(const korvel::Version& version) const noexcept;
};
template <>
struct std::hash<korvel::VersionReq> {
    std::size_t operator()(const korvel::VersionReq& requirement) const noexcept;
};
