// Package manifests (a package's description, always the same JSON document in archives and
// databases), unpacked package directories and the error of reading them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/json.h"
#include "src/common/result.h"
#include "src/common/tree.h"
#include "src/pkgspec.h"
#include "src/version.h"

namespace korvel {

/// A package's description. The field order is also the key order of its JSON object.
struct PkgManifest {
    /// One JSON key of the record, in field order.
    enum class Field : std::uint8_t {
        Name,
        Version,
        Arch,
        Description,
        Maintainers,
        Dependencies,
        Recommendations,
        Provides,
    };
    /// The eight keys, in field order.
    static constexpr std::string_view kKeys[] = {
        "name",         "version",         "arch",    "description", "maintainers",
        "dependencies", "recommendations", "provides",
    };
    /// The expectation text of the reader's type errors for the whole document.
    static constexpr std::string_view expecting = "struct PkgManifest";
    /// The expectation text of the reader's length error for the array form.
    static constexpr std::string_view expecting_elements = "struct PkgManifest with 8 elements";

    std::string name;
    Version version;
    std::string arch;
    std::string description;
    std::vector<std::string> maintainers;
    std::vector<PkgSpec> dependencies;
    std::vector<PkgSpec> recommendations;
    std::vector<Concept> provides;

    /// The package's identity: name, version and arch.
    PkgIdent ident() const;

    /// The field a key names, compared exactly; nothing for a key the record does not know.
    static std::optional<Field> visit_field(std::string_view key);

    /// The compact JSON text: one line, no white space between tokens, all eight keys in field
    /// order, texts with the standard escapes. It always reads back to an equal manifest when
    /// the identity is one the reader accepts.
    std::string serialize() const;

    /// Reads a manifest from one JSON document (a database column or the bytes of
    /// "PkgManifest.json"; strings must be UTF-8). An object is read key by key: unknown keys
    /// are skipped whole, a known key twice is refused, null is never taken for an absent key,
    /// and "name", "version", "arch" are required (checked in that order); an array gives the
    /// fields in order, at least three and at most eight. Nesting deeper than 128 levels is
    /// refused. A manifest whose identity is not safe as one file name, or whose identity or
    /// exact-spec text does not read back to the same value, is refused with a message
    /// beginning "invalid package identity". Every fault is positioned (`JsonError::fmt`).
    static Result<PkgManifest, common::JsonError> deserialize(std::string_view text);

    friend bool operator==(const PkgManifest&, const PkgManifest&) = default;
};

/// The fault of reading a package; each variant holds the system error.
struct ReadPackageError {
    enum class Kind : std::uint8_t {
        /// The archive could not be opened or unpacked (the front end's).
        Open,
        /// "PkgManifest.json" could not be read or is not a manifest.
        Manifest,
        /// The payload directory is not a directory of the package or could not be walked.
        Bundle,
        /// "_links" is there but is not a regular file of the package.
        Links,
        /// An entry of "configure" is not a regular file of the package.
        Configure,
    };
    Kind kind;
    common::IoError error;

    /// "failed to open package file: ", "failed to read package manifest: ", "failed to read
    /// package bundle: ", "invalid package links file: " or "invalid package configure script: ",
    /// then the system error's text; English in every locale.
    std::string fmt() const;
};

/// What installation and a served repository take from an unpacked package, checked.
struct PackageContents {
    /// The size in bytes of the tree "bundle".
    std::uint64_t bundle_size = 0;
    /// "_links" when the package has one.
    std::optional<std::filesystem::path> links_file;
    /// The file names in "configure", in listing order.
    std::vector<std::string> configure_entries;
};

/// How the tree "bundle" is measured: its size in bytes, or the first I/O error met.
using BundleMeasure =
    std::function<Result<std::uint64_t, common::IoError>(const std::filesystem::path& bundle)>;

/// One package archive unpacked into a directory that the front end creates and removes.
struct UnpackedPackage {
    /// The archive the package came from.
    std::filesystem::path file;
    /// The unpacked contents: "PkgManifest.json", "bundle", "_links", "configure".
    std::filesystem::path dir;
    /// Set when the package owns `dir`: dropping the package, or `close`, then removes the
    /// directory with everything in it. Unset, the directory is left to whoever made it.
    std::optional<common::TreeRemoval> dir_removal = std::nullopt;

    /// Removes an owned directory now; nothing else is done with it afterwards.
    void close() { dir_removal.reset(); }

    /// Reads "PkgManifest.json" whole and parses it; every failure (opening, reading, the
    /// document itself, as an error of its own text) is the kind Manifest.
    Result<PkgManifest, ReadPackageError> read_manifest() const;

    /// The size in bytes of the tree "bundle", which must be a directory of the package (a
    /// symbolic link there is not followed), as `measure` gives it (`common::tree_size` unless
    /// the caller walks the tree for more); a failure is the kind Bundle.
    Result<std::uint64_t, ReadPackageError> bundle_size(
        const BundleMeasure& measure = common::tree_size) const;

    /// The path of "_links" when its status can be had without following a symbolic link
    /// (a link there counts as present, whatever it points at), else nothing.
    std::optional<std::filesystem::path> links_file() const;

    /// The entries as installation takes them, none followed through a symbolic link: "bundle"
    /// is a directory that can be measured (kind Bundle); "_links", when present, is a regular
    /// file (kind Links); every entry of "configure", when that is a directory that can be
    /// listed, is a regular file (kind Configure). Each fault names the entry as the package
    /// holds it ("\"configure/x\" is a symbolic link, not a regular file"). "bundle" is
    /// measured with `measure`, as for `bundle_size`.
    Result<PackageContents, ReadPackageError> check_contents(
        const BundleMeasure& measure = common::tree_size) const;
};

}  // namespace korvel
