#include "src/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>
#include <utility>

#include "src/common/file.h"
#include "src/common/tree.h"
#include "src/common/utf8.h"
#include "src/common/white_space.h"

namespace korvel {
namespace {

using common::JsonError;
using common::JsonReader;
using Field = PkgManifest::Field;

constexpr std::size_t kFieldCount = std::size(PkgManifest::kKeys);
constexpr std::size_t kRequiredFieldCount = 3;  // name, version, arch

std::string_view key_of(Field field) { return PkgManifest::kKeys[static_cast<std::size_t>(field)]; }

template <class T, class ReadElement>
Result<void, JsonError> read_list(JsonReader& reader, std::vector<T>& out, ReadElement read) {
    return reader.read_array("a sequence", [&](JsonReader& element_reader) -> Result<void, JsonError> {
        auto value = read(element_reader);
        if (!value) return Fail{std::move(value).error()};
        out.push_back(std::move(value).value());
        return {};
    });
}

Result<std::string, JsonError> read_text(JsonReader& reader) { return reader.read_string(); }

Result<void, JsonError> read_field(JsonReader& reader, Field field, PkgManifest& manifest) {
    switch (field) {
        case Field::Name: return reader.read_string_into(manifest.name);
        case Field::Arch: return reader.read_string_into(manifest.arch);
        case Field::Description: return reader.read_string_into(manifest.description);
        case Field::Version: {
            auto version = Version::deserialize(reader);
            if (!version) return Fail{std::move(version).error()};
            manifest.version = std::move(*version);
            return {};
        }
        case Field::Maintainers: return read_list(reader, manifest.maintainers, read_text);
        case Field::Dependencies:
            return read_list(reader, manifest.dependencies, PkgSpec::deserialize);
        case Field::Recommendations:
            return read_list(reader, manifest.recommendations, PkgSpec::deserialize);
        case Field::Provides: return read_list(reader, manifest.provides, Concept::deserialize);
    }
    return {};
}

// What makes a version text or an arch unsafe in an identity text: a separator of the
// identity text, a path separator, NUL, or white space that reading would trim away.
std::optional<std::string> identity_part_fault(std::string_view text) {
    for (const char separator : {'=', '@', '/'}) {
        if (text.find(separator) != std::string_view::npos) {
            return std::string("holds `") + separator + "`";
        }
    }
    if (text.find('\0') != std::string_view::npos) return "holds NUL";
    if (common::trim_white_space(text).size() != text.size()) {
        return "begins or ends with white space";
    }
    return std::nullopt;
}

// The identity text names the package's archive, links file and configure directory, and the
// databases store it and the exact spec text and read them back: refuse any identity for
// which that would go wrong.
std::optional<std::string> identity_fault(const PkgManifest& manifest) {
    if (!pkgspec::is_valid_name(manifest.name)) return "the name holds a forbidden character";
    if (manifest.name.find('\0') != std::string::npos) return "the name holds NUL";
    if (auto fault = identity_part_fault(manifest.version.fmt())) return "the version " + *fault;
    if (auto fault = identity_part_fault(manifest.arch)) return "the arch " + *fault;

    const PkgIdent ident = manifest.ident();
    const auto ident_read = PkgIdent::from_str(ident.fmt());
    if (!ident_read || !(*ident_read == ident)) return "the identity text does not read back";

    const PkgSpec exact = ident.exact_spec();
    const auto spec_read = PkgSpec::from_str(exact.fmt());
    if (!spec_read || !(*spec_read == exact)) return "the exact spec text does not read back";
    return std::nullopt;
}

// The checks at the end of the record, positioned as the record's own errors are.
Result<void, JsonError> check_identity(JsonReader& reader, const PkgManifest& manifest,
                                       char close) {
    if (auto fault = identity_fault(manifest)) {
        return Fail{reader.record_error("invalid package identity: " + *fault, close)};
    }
    return {};
}

constexpr common::JsonRecordShape kShape{
    .keys = PkgManifest::kKeys,
    .required = kRequiredFieldCount,
    .expecting = PkgManifest::expecting,
    .expecting_elements = PkgManifest::expecting_elements,
};

// A JSON array of the values, each written by `append(out, value)`.
template <class T, class Append>
void append_list(std::string& out, const std::vector<T>& values, Append append) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        append(out, values[i]);
    }
    out += ']';
}

void append_text(std::string& out, const std::string& text) { common::append_json_string(out, text); }
template <class T>
void append_serialized(std::string& out, const T& value) { value.serialize(out); }

void append_key(std::string& out, Field field) {
    if (field != Field::Name) out += ',';
    common::append_json_string(out, key_of(field));
    out += ':';
}

ReadPackageError manifest_error(common::IoError error) {
    return ReadPackageError{ReadPackageError::Kind::Manifest, std::move(error)};
}

// The fault of a package entry (`relative` as the package holds it) that is not of the kind
// it must be; a symbolic link is named as such, since none is followed there.
common::IoError wrong_kind(const std::filesystem::path& relative, mode_t mode,
                           std::string_view expected) {
    const std::string shown = "\"" + common::utf8::lossy(relative.native()) + "\"";
    const std::string kind(expected);
    if (S_ISLNK(mode)) return common::IoError::custom(shown + " is a symbolic link, not " + kind);
    return common::IoError::custom(shown + " is not " + kind);
}

// The link descriptions and configure scripts are copied as files of the package itself:
// a link there would copy whatever it points at.
Result<void, ReadPackageError> require_regular_file(const UnpackedPackage& package,
                                                    const std::filesystem::path& relative,
                                                    ReadPackageError::Kind kind) {
    struct stat status {};
    if (::lstat((package.dir / relative).c_str(), &status) != 0) {
        return Fail{ReadPackageError{kind, common::IoError::last()}};
    }
    if (!S_ISREG(status.st_mode)) {
        return Fail{ReadPackageError{kind, wrong_kind(relative, status.st_mode, "a regular file")}};
    }
    return {};
}

}  // namespace

PkgIdent PkgManifest::ident() const { return PkgIdent{name, version, arch}; }

std::optional<PkgManifest::Field> PkgManifest::visit_field(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (kKeys[i] == key) return static_cast<Field>(i);
    }
    return std::nullopt;
}

std::string PkgManifest::serialize() const {
    std::string out = "{";
    append_key(out, Field::Name);
    common::append_json_string(out, name);
    append_key(out, Field::Version);
    version.serialize(out);
    append_key(out, Field::Arch);
    common::append_json_string(out, arch);
    append_key(out, Field::Description);
    common::append_json_string(out, description);
    append_key(out, Field::Maintainers);
    append_list(out, maintainers, append_text);
    append_key(out, Field::Dependencies);
    append_list(out, dependencies, append_serialized<PkgSpec>);
    append_key(out, Field::Recommendations);
    append_list(out, recommendations, append_serialized<PkgSpec>);
    append_key(out, Field::Provides);
    append_list(out, provides, append_serialized<Concept>);
    out += '}';
    return out;
}

Result<PkgManifest, JsonError> PkgManifest::deserialize(std::string_view text) {
    JsonReader reader(text);
    PkgManifest manifest;
    auto read = reader.read_record(
        kShape,
        [&](JsonReader& field_reader, std::size_t index) {
            return read_field(field_reader, static_cast<Field>(index), manifest);
        },
        [&](JsonReader& check_reader, char close) {
            return check_identity(check_reader, manifest, close);
        });
    if (!read) return Fail{std::move(read).error()};
    if (auto finished = reader.finish(); !finished) return Fail{std::move(finished).error()};
    return manifest;
}

std::string ReadPackageError::fmt() const {
    std::string_view prefix;
    switch (kind) {
        case Kind::Open: prefix = "failed to open package file: "; break;
        case Kind::Manifest: prefix = "failed to read package manifest: "; break;
        case Kind::Bundle: prefix = "failed to read package bundle: "; break;
        case Kind::Links: prefix = "invalid package links file: "; break;
        case Kind::Configure: prefix = "invalid package configure script: "; break;
    }
    return std::string(prefix) + error.fmt();
}

Result<PkgManifest, ReadPackageError> UnpackedPackage::read_manifest() const {
    // The archive made this file: a symbolic link in its place could make the reader take a
    // file of the system instead (/dev/zero reads without end), so it is not followed.
    auto bytes = common::read_whole_file(dir / "PkgManifest.json", O_NOFOLLOW);
    if (!bytes) return Fail{manifest_error(std::move(bytes).error())};
    auto manifest = PkgManifest::deserialize(*bytes);
    // The reader's message becomes an error of kind "invalid data" with that text.
    if (!manifest) return Fail{manifest_error(common::IoError::custom(manifest.error().fmt()))};
    return std::move(manifest).value();
}

Result<std::uint64_t, ReadPackageError> UnpackedPackage::bundle_size(
    const BundleMeasure& measure) const {
    const auto bundle_error = [](common::IoError error) {
        return Fail{ReadPackageError{ReadPackageError::Kind::Bundle, std::move(error)}};
    };
    // The payload must be a directory of the package itself: a link there would measure, and
    // copy, whatever it points at.
    struct stat status {};
    if (::lstat((dir / "bundle").c_str(), &status) != 0) {
        return bundle_error(common::IoError::last());
    }
    if (!S_ISDIR(status.st_mode)) {
        return bundle_error(wrong_kind("bundle", status.st_mode, "a directory"));
    }
    auto size = measure(dir / "bundle");
    if (!size) return bundle_error(std::move(size).error());
    return *size;
}

std::optional<std::filesystem::path> UnpackedPackage::links_file() const {
    std::filesystem::path path = dir / "_links";
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return path;
}

Result<PackageContents, ReadPackageError> UnpackedPackage::check_contents(
    const BundleMeasure& measure) const {
    PackageContents contents;
    auto size = bundle_size(measure);
    if (!size) return Fail{std::move(size).error()};
    contents.bundle_size = *size;

    contents.links_file = links_file();
    if (contents.links_file) {
        auto regular = require_regular_file(*this, "_links", ReadPackageError::Kind::Links);
        if (!regular) return Fail{std::move(regular).error()};
    }

    contents.configure_entries = common::entry_names(dir / "configure");
    for (const auto& name : contents.configure_entries) {
        auto regular = require_regular_file(*this, std::filesystem::path("configure") / name,
                                            ReadPackageError::Kind::Configure);
        if (!regular) return Fail{std::move(regular).error()};
    }
    return contents;
}

}  // namespace korvel
