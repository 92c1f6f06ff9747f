// Package removal: takes one installed package out of the system, its configure scripts run
// for removal first, then its configure directory, links and store directory go, and last its
// rows in the local database.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database_error.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/pkgspec.h"

namespace korvel {

struct Korvel;

namespace remove {

/// Why a package was not removed, or not wholly.
class RemoveError {
public:
    /// No installed package matches the spec.
    struct NotFound {};
    /// More than one installed package matches the spec.
    struct NotUniquePkgSpec {};
    /// The store directory could not be removed; the package's rows and links file remain.
    struct RemoveFiles {
        common::IoError error;
    };
    /// Another installed package depends on this one.
    struct HasDependents {};
    /// A query or a delete on the local database failed.
    struct Database {
        DatabaseError error;
    };
    using Kind = std::variant<NotFound, NotUniquePkgSpec, RemoveFiles, HasDependents, Database>;

    RemoveError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// The catalogue text of the variant's key `remove.RemoveError.<variant>` in the current
    /// locale, `%{error}` filled with the inner error's text.
    std::string fmt() const;

private:
    Kind kind_;
};

/// Called with the place of a link of the package that is about to be removed.
using BeforeUnlink = std::function<void(const std::string&)>;

/// Removes the one installed package that matches `spec`, in this order: its configure scripts
/// run with `ACTION`=remove (not interactive, no arguments; their outcome ignored) while the
/// payload and links are in place; its configure directory goes (failure ignored); each
/// description of its links file is removed with `links::remove_link` when the link is still
/// this package's (unreadable lines, a missing file and every failure passed over); its store
/// directory goes, read-only directories in it included, and one already gone counts as gone
/// (failure: `RemoveFiles`, and the package stays recorded), and the store root is synced so
/// that its going is on disk before the rows' (failure: `RemoveFiles`); its installation, concept and
/// dependency rows are deleted in that order in one transaction (a failure: `Database`, and
/// every row stays); last its links file goes (failure ignored). A removal cut off part-way
/// is finished by running it again.
///
/// Nothing is run or changed when the lookup fails (`Database`), finds nothing (`NotFound`),
/// finds more than one package (`NotUniquePkgSpec`), or when another installation recorded the
/// package as a dependency (`HasDependents`).
///
/// `before_unlink`, when given, is called with the place of each link just before it goes.
Result<void, RemoveError> remove_package(Korvel& korvel, const PkgSpec& spec,
                                         const BeforeUnlink& before_unlink = {});

/// The checks of `remove_package` alone, nothing run or changed: the identity of the one
/// installed package that matches `spec`, or the error `remove_package` gives before any
/// change (`Database`, `NotFound`, `NotUniquePkgSpec`, `HasDependents`).
Result<PkgIdent, RemoveError> check_removal(Korvel& korvel, const PkgSpec& spec);

/// The changes of `remove_package`, from its configure scripts on, for the package `ident`
/// whose checks passed. Any failure here (`RemoveFiles`, `Database`) comes after the package
/// began to go: its scripts have run and its links may be gone.
Result<void, RemoveError> remove_checked(Korvel& korvel, const PkgIdent& ident,
                                         const BeforeUnlink& before_unlink = {});

/// Where the removals of `idents`, done in that order, would first be refused for the
/// installations that depend on one of them: the index of the first package that another
/// installation still depends on once the ones before it are gone (`HasDependents`), or
/// that is not installed (`NotFound`); nothing when all of them would pass. Reads only.
Result<std::optional<std::pair<std::size_t, RemoveError>>, RemoveError> first_refused_removal(
    Korvel& korvel, const std::vector<PkgIdent>& idents);

/// What a removal leaves after the package's rows: its links file (a failure ignored, but for
/// the system's own: `RemoveFiles`).
Result<void, RemoveError> remove_leftovers(Korvel& korvel, const PkgIdent& ident);

/// Before an interrupted removal is done again: for each place of `unlinked` where nothing is
/// any more, the empty directories above it go, as they would have after that link's removal.
/// A kill between removing a link and removing its emptied directories leaves them otherwise,
/// since the removal passes over a link that is not there. Directories above a link the
/// removal never reached, one that was never made or was gone before it, stay.
void remove_directories_of_unlinked(const std::vector<std::string>& unlinked);

}  // namespace remove
}  // namespace korvel
