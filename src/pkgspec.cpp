#include "src/pkgspec.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "src/common/checksum.h"
#include "src/common/hash.h"
#include "src/common/white_space.h"

namespace korvel {
namespace {

constexpr std::string_view kForbiddenNameChars = "\n\r !\"#$%&'()*,/:;<=>?@[\\]^{|}~";
static_assert(kForbiddenNameChars.size() == 30);

constexpr std::array<bool, 256> make_forbidden_table() {
    std::array<bool, 256> table{};
    for (char c : kForbiddenNameChars) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kForbiddenTable = make_forbidden_table();

// The first position of `a` or `b`. (string_view::find_first_of searches the set once per
// byte of the text, which dominated reading a spec.)
std::size_t find_either(std::string_view text, char a, char b) noexcept {
    const auto found =
        std::find_if(text.begin(), text.end(), [a, b](char c) { return c == a || c == b; });
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

// The characters of one part of an identity text. Without repeated separators a part is a
// single piece of the text and stays a view; only a part that is made current again, with
// more characters, is copied together.
class IdentityPart {
public:
    void add(std::string_view piece) {
        if (piece.empty()) return;
        if (!joined_ && view_.empty()) {
            view_ = piece;
            return;
        }
        if (!joined_) joined_.emplace(view_);
        *joined_ += piece;
    }
    std::string_view text() const noexcept { return joined_ ? std::string_view(*joined_) : view_; }

private:
    std::string_view view_;
    std::optional<std::string> joined_;
};

// What a spec text holds besides its identity form, as views into the trimmed text.
struct SpecParts {
    std::string_view name;
    std::optional<std::string_view> requirement;
    std::optional<std::string_view> arch;
};

SpecParts split_spec(std::string_view text) {
    SpecParts parts;
    const auto stop = find_either(text, '(', '@');
    parts.name = common::trim_white_space_end(text.substr(0, stop));
    if (stop == std::string_view::npos) return parts;
    if (text[stop] == '@') {
        parts.arch = text.substr(stop + 1);
        return parts;
    }
    std::string_view rest = text.substr(stop + 1);
    const auto close = rest.find(')');
    parts.requirement = rest.substr(0, close);
    if (close == std::string_view::npos) return parts;
    rest.remove_prefix(close + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    // Anything but an "@" ends the reading; the rest is ignored.
    if (rest.starts_with('@')) parts.arch = rest.substr(1);
    return parts;
}

std::optional<std::string> to_optional_string(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

bool holds_any_of(std::string_view text, std::string_view characters) noexcept {
    return text.find_first_of(characters) != std::string_view::npos;
}

// Whether the written text of a spec just read might read as another spec or not at all. Only
// two kinds can: an exact version from the identity form whose tag or build holds "," (which
// splits a requirement into a list) or ")" (which ends the requirement early), and a spec
// without a requirement whose architecture holds "=" (its written text may read as an
// identity). Every other spec the reader gives reads back, so only these are read back.
bool may_not_read_back(const PkgSpec& spec) noexcept {
    if (spec.version_req.is_any()) return spec.arch && spec.arch->find('=') != std::string::npos;
    const auto* exact = std::get_if<VersionReq::Exact>(&spec.version_req.value);
    if (exact == nullptr) return false;
    const Version& version = exact->version;
    constexpr std::string_view kRequirementDelimiters = ",)";
    return (version.prerelease && holds_any_of(version.prerelease->tag, kRequirementDelimiters)) ||
           (version.build && holds_any_of(*version.build, kRequirementDelimiters));
}

Result<PkgSpec, PkgSpecError> read_spec(std::string_view text) {
    if (auto ident = PkgIdent::from_str(text)) {
        return PkgSpec{std::move(ident->name),
                       VersionReq{VersionReq::Exact{std::move(ident->version)}},
                       std::move(ident->arch)};
    }

    const SpecParts parts = split_spec(common::trim_white_space(text));
    // The name is checked before the requirement is read.
    if (!pkgspec::is_valid_name(parts.name)) return Fail{PkgSpecError::pkgname()};
    if (!parts.requirement) {
        return PkgSpec{std::string(parts.name), VersionReq{VersionReq::Any{}},
                       to_optional_string(parts.arch)};
    }
    auto requirement = VersionReq::from_str(*parts.requirement);
    if (!requirement) return Fail{PkgSpecError::version(requirement.error())};
    return PkgSpec{std::string(parts.name), std::move(*requirement),
                   to_optional_string(parts.arch)};
}

// A stored spec is read back from its written text (install specs, manifest dependencies), so
// a spec whose text would not give it again is refused: with the fault that reading the
// written text meets, or, when that text reads as another spec, as a version text that cannot
// be taken as written (ParseMain).
Result<PkgSpec, PkgSpecError> refuse_unless_read_back(PkgSpec spec) {
    auto read_back = read_spec(spec.fmt());
    if (!read_back) return Fail{std::move(read_back).error()};
    if (!(*read_back == spec)) {
        return Fail{PkgSpecError::version(VersionError{VersionError::Kind::ParseMain})};
    }
    return spec;
}

}  // namespace

std::string PkgSpecError::fmt() const {
    if (const VersionError* error = version_error()) return error->fmt();
    return "invalid package name";
}

namespace pkgspec {

bool is_forbidden_name_char(char c) noexcept {
    return kForbiddenTable[static_cast<unsigned char>(c)];
}

bool is_valid_name(std::string_view name) noexcept {
    return std::none_of(name.begin(), name.end(), is_forbidden_name_char);
}

common::JsonError spec_de_error(const common::JsonReader& reader, const PkgSpecError& error) {
    return reader.error_after_last(error.fmt());
}

}  // namespace pkgspec

Result<PkgIdent, PkgSpecError> PkgIdent::from_str(std::string_view text) {
    // The name part ends at the first separator and is never current again, so it is checked
    // there: a spec text that is no identity (its "(" makes the name bad) is refused before
    // the other parts are collected, which may copy.
    auto separator = find_either(text, '=', '@');
    const std::string_view name = common::trim_white_space(text.substr(0, separator));
    if (!pkgspec::is_valid_name(name)) return Fail{PkgSpecError::pkgname()};

    IdentityPart version_part;
    IdentityPart arch_part;
    while (separator != std::string_view::npos) {
        IdentityPart& current = text[separator] == '=' ? version_part : arch_part;
        text.remove_prefix(separator + 1);
        separator = find_either(text, '=', '@');
        current.add(text.substr(0, separator));
    }

    auto version = Version::from_str(common::trim_white_space(version_part.text()));
    if (!version) return Fail{PkgSpecError::version(version.error())};
    return PkgIdent{std::string(name), std::move(*version),
                    std::string(common::trim_white_space(arch_part.text()))};
}

std::string PkgIdent::fmt() const {
    std::string out;
    out.reserve(name.size() + arch.size() + 24);
    append_to(out);
    return out;
}

void PkgIdent::append_to(std::string& out) const {
    out += name;
    out += '=';
    version.append_to(out);
    out += '@';
    out += arch;
}

bool PkgSpec::matches(std::string_view package_name, const Version& version,
                      std::string_view package_arch) const {
    return package_name == name && version_req.matches(version) &&
           (!arch || *arch == package_arch);
}

PkgSpec PkgIdent::exact_spec() const {
    return PkgSpec{name, VersionReq{VersionReq::Exact{version}}, arch};
}

std::string PkgIdent::digest() const {
    // Digests are taken for many identities in a row; one reused buffer for the identity text
    // keeps each digest down to the allocation of its result.
    thread_local std::string identity_text;
    identity_text.clear();
    append_to(identity_text);
    auto digest = common::checksum::sha3_224_hex(identity_text);
    // Every path of the store is made from this digest and none of them can be given without
    // it, so a process whose OpenSSL has no SHA3-224 (or no memory left for it) cannot go on.
    if (!digest) std::abort();
    return std::move(digest).value();
}

Result<PkgSpec, PkgSpecError> PkgSpec::from_str(std::string_view text) {
    auto spec = read_spec(text);
    if (!spec || !may_not_read_back(*spec)) return spec;
    return refuse_unless_read_back(std::move(*spec));
}

std::string PkgSpec::fmt() const {
    std::string out;
    append_to(out);
    return out;
}

void PkgSpec::append_to(std::string& out) const {
    out += name;
    if (!version_req.is_any()) {
        out += " (";
        version_req.append_to(out);
        out += ')';
    }
    if (arch) {
        out += " @";
        out += *arch;
    }
}

void PkgSpec::serialize(std::string& out) const { common::append_json_string(out, fmt()); }

Result<PkgSpec, common::JsonError> PkgSpec::deserialize(common::JsonReader& reader) {
    auto text = reader.read_string();
    if (!text) return Fail{std::move(text).error()};
    auto spec = from_str(*text);
    if (!spec) return Fail{pkgspec::spec_de_error(reader, spec.error())};
    return std::move(*spec);
}

Concept Concept::from_str(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return Concept{std::string(text), std::nullopt};
    return Concept{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string Concept::fmt() const {
    if (!arch) return name;
    std::string out;
    out.reserve(name.size() + 1 + arch->size());
    out += name;
    out += '@';
    out += *arch;
    return out;
}

void Concept::serialize(std::string& out) const { common::append_json_string(out, fmt()); }

Result<Concept, common::JsonError> Concept::deserialize(common::JsonReader& reader) {
    auto text = reader.read_string();
    if (!text) return Fail{std::move(text).error()};
    return from_str(*text);
}

}  // namespace korvel

std::size_t std::hash<korvel::PkgIdent>::operator()(const korvel::PkgIdent& ident) const noexcept {
    std::size_t seed = 0;
    korvel::common::hash_combine(seed, ident.name);
    korvel::common::hash_combine(seed, ident.version);
    korvel::common::hash_combine(seed, ident.arch);
    return seed;
}

std::size_t std::hash<korvel::PkgSpec>::operator()(const korvel::PkgSpec& spec) const noexcept {
    std::size_t seed = 0;
    korvel::common::hash_combine(seed, spec.name);
    korvel::common::hash_combine(seed, spec.version_req);
    korvel::common::hash_combine(seed, spec.arch);
    return seed;
}

std::size_t std::hash<korvel::Concept>::operator()(
    const korvel::Concept& concept_value) const noexcept {
    std::size_t seed = 0;
    korvel::common::hash_combine(seed, concept_value.name);
    korvel::common::hash_combine(seed, concept_value.arch);
    return seed;
}
