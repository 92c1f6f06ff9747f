// Package specs (what is asked for), package identities (one exact package) and concepts
// (names that packages provide), with their readers and text forms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/common/json.h"
#include "src/common/result.h"
#include "src/version.h"

namespace korvel {

/// The fault met while reading a spec or an identity; only the first fault is named.
struct PkgSpecError {
    /// The name holds a forbidden character.
    struct Pkgname {
        friend bool operator==(const Pkgname&, const Pkgname&) = default;
    };
    /// Pkgname, or the fault of the version or requirement part.
    std::variant<Pkgname, VersionError> cause;

    static PkgSpecError pkgname() { return PkgSpecError{Pkgname{}}; }
    static PkgSpecError version(VersionError error) { return PkgSpecError{error}; }

    bool is_pkgname() const noexcept { return std::holds_alternative<Pkgname>(cause); }
    /// The version fault, or null for Pkgname.
    const VersionError* version_error() const noexcept { return std::get_if<VersionError>(&cause); }

    /// "invalid package name" (English in every locale), or the VersionError's text.
    std::string fmt() const;

    friend bool operator==(const PkgSpecError&, const PkgSpecError&) = default;
};

namespace pkgspec {

/// Whether `c` is one of the 30 characters a package name must not hold: line feed, carriage
/// return, space and ! " # $ % & ' ( ) * , / : ; < = > ? @ [ \ ] ^ { | } ~.
bool is_forbidden_name_char(char c) noexcept;

/// Whether `name` holds no forbidden character.
bool is_valid_name(std::string_view name) noexcept;

/// The JSON reader's fault for a PkgSpecError met in the value just read: the error's display
/// text now, positioned after that value.
common::JsonError spec_de_error(const common::JsonReader& reader, const PkgSpecError& error);

}  // namespace pkgspec

struct PkgSpec;

/// One exact package.
struct PkgIdent {
    /// Read from a text it holds no forbidden character; may be empty.
    std::string name;
    Version version;
    /// May be empty.
    std::string arch;

    /// Reads an identity text in one pass: "=" switches to the version part, "@" to the
    /// architecture part, every other character joins the current part. The parts are then
    /// trimmed of White_Space; the name is checked first, then the version is read.
    static Result<PkgIdent, PkgSpecError> from_str(std::string_view text);

    /// The identity text: name, "=", the version's text, "@", architecture. It reads back to
    /// an equal identity when no part holds "=" or "@" or begins or ends with white space and
    /// the name holds no forbidden character.
    std::string fmt() const;
    /// Appends the identity text to `out`.
    void append_to(std::string& out) const;

    /// The store digest: SHA3-224 of the identity text, 56 lower-case hexadecimal digits.
    std::string digest() const;

    /// The spec that this identity alone matches: its name, exactly its version, its
    /// architecture.
    PkgSpec exact_spec() const;

    friend bool operator==(const PkgIdent&, const PkgIdent&) = default;
};

/// What a user or a manifest asks for.
struct PkgSpec {
    /// A package or concept name; read from a text it holds no forbidden character.
    std::string name;
    /// Any when the text gives no requirement.
    VersionReq version_req{VersionReq::Any{}};
    /// The architecture asked for; may be present and empty.
    std::optional<std::string> arch;

    /// Reads a spec. A text that reads as an identity is an exact requirement with that
    /// architecture; otherwise the trimmed text is NAME, then "(REQ)", then "@ARCH" (each
    /// optional), with whatever follows the requirement and no "@" ignored. A spec whose
    /// written text would not read back to an equal spec is refused ("virt=1.0+a,b@x",
    /// written "virt (=1.0+a,b) @x"): with the fault that reading the written text meets, or
    /// ParseMain when that text reads as another spec.
    static Result<PkgSpec, PkgSpecError> from_str(std::string_view text);

    /// Whether the package `name`, `version`, `arch` is what this spec asks for by its own
    /// identity: the same name, a version the requirement accepts, and the spec's architecture
    /// when it names one. (What a package provides is matched apart, without the requirement.)
    bool matches(std::string_view package_name, const Version& version,
                 std::string_view package_arch) const;

    /// The spec text: the name, " (REQ)" unless the requirement is "*", " @ARCH" with an
    /// architecture.
    std::string fmt() const;
    /// Appends the spec text to `out`.
    void append_to(std::string& out) const;

    /// Appends the JSON form to `out`: a JSON string holding the spec text.
    void serialize(std::string& out) const;
    /// Reads the JSON form, a string, as the reader's next value: a non-string is the
    /// reader's type fault, a text that does not read the PkgSpecError's text.
    static Result<PkgSpec, common::JsonError> deserialize(common::JsonReader& reader);

    friend bool operator==(const PkgSpec&, const PkgSpec&) = default;
};

/// A name, optionally with an architecture, that packages declare they provide.
struct Concept {
    /// Not checked.
    std::string name;
    /// May be present and empty.
    std::optional<std::string> arch;

    /// Splits at the first "@": the name before it, the architecture after it. Never fails;
    /// nothing is trimmed or checked.
    static Concept from_str(std::string_view text);

    /// The name, then "@" and the architecture when there is one.
    std::string fmt() const;

    /// Appends the JSON form to `out`: a JSON string holding the concept text.
    void serialize(std::string& out) const;
    /// Reads the JSON form, a string, as the reader's next value; only a non-string (the
    /// reader's type fault) or a fault of the JSON itself fails.
    static Result<Concept, common::JsonError> deserialize(common::JsonReader& reader);

    friend bool operator==(const Concept&, const Concept&) = default;
};

}  // namespace korvel

/// Hashes consistent with equality.
template <>
struct std::hash<korvel::PkgIdent> {
    std::size_t operator()(const korvel::PkgIdent& ident) const noexcept;
};
template <>
struct std::hash<korvel::PkgSpec> {
    std::size_t operator()(const korvel::PkgSpec& spec) const noexcept;
};
template <>
struct std::hash<korvel::Concept> {
    std::size_t operator()(const korvel::Concept& concept_value) const noexcept;
};
