#include "src/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "messages/messages.h"
#include "src/common/database.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/tree.h"
#include "src/configure.h"
#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"

namespace korvel::remove {

namespace {

Fail<RemoveError> database_failure(DatabaseError error) {
    return Fail{RemoveError(RemoveError::Database{std::move(error)})};
}

// The identity of the one installed package that matches `spec`.
Result<PkgIdent, RemoveError> find_the_one(Korvel& korvel, const PkgSpec& spec) {
    auto found = local::find_installed(korvel, spec);
    if (!found) return database_failure(std::move(found).error());
    if (found->empty()) return Fail{RemoveError(RemoveError::NotFound{})};
    if (found->size() > 1) return Fail{RemoveError(RemoveError::NotUniquePkgSpec{})};
    return found->front().ident();
}

Result<void, RemoveError> refuse_with_dependents(Korvel& korvel, const PkgIdent& ident) {
    auto dependents = local::dependency_idents(korvel.local_db, local::DependencyColumn::PkgIdentB,
                                               local::DependencyColumn::PkgIdentA, ident);
    if (!dependents) return database_failure(std::move(dependents).error());
    if (!dependents->empty()) return Fail{RemoveError(RemoveError::HasDependents{})};
    return {};
}

// The scripts' outcome does not stop the removal: a package whose script fails must still be
// removable.
void run_removal_scripts(Korvel& korvel, const PkgIdent& ident) {
    configure::ConfigureOptions options;
    options.interactive = false;
    options.action = configure::ConfigureAction::Remove;
    static_cast<void>(configure::run_configure(korvel, ident, std::nullopt, std::move(options)));
}

// The failure of a step of the removal that its caller passes over unless the system failed
// it: then the removal is to be done again, as after a kill there.
Result<void, RemoveError> unless_the_system_failed(Result<void, common::IoError> done) {
    if (!done && done.error().is_system_failure()) {
        return Fail{RemoveError(RemoveError::RemoveFiles{std::move(done).error()})};
    }
    return {};
}

// Only links that still point at this package's existing targets go (`links::remove_link`);
// lines that do not read and links that fail to go are passed over, but for the system's
// failures, the first of which is returned once every link has been tried.
Result<void, RemoveError> remove_links(Korvel& korvel, const PkgIdent& ident,
                                       const BeforeUnlink& before_unlink) {
    auto reader = links::open_links_file(korvel.links_file_path(ident));
    if (!reader) return unless_the_system_failed(Fail{std::move(reader).error()});
    Result<void, RemoveError> first = {};
    while (auto item = reader->next()) {
        if (!item->ok()) continue;
        auto removed = unless_the_system_failed(
            links::remove_link(korvel, ident, item->value(), before_unlink));
        if (!removed && first) first = std::move(removed);
    }
    return first;
}

// In one transaction: a package is recorded with all its rows or with none, never with
// dependency rows that would keep its dependencies from ever being removed.
Result<void, RemoveError> delete_rows(common::Connection& db, const PkgIdent& ident) {
    auto transaction = common::Transaction::begin(db);
    if (!transaction) return database_failure(std::move(transaction).error());
    if (auto deleted = local::delete_installation(db, ident); !deleted) {
        return database_failure(std::move(deleted).error());
    }
    if (auto deleted = local::delete_concepts(db, ident); !deleted) {
        return database_failure(std::move(deleted).error());
    }
    if (auto deleted = local::delete_dependencies(db, ident); !deleted) {
        return database_failure(std::move(deleted).error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return database_failure(std::move(committed).error());
    }
    return {};
}

}  // namespace

std::string RemoveError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const NotFound&) { return messages::format_message("remove.RemoveError.NotFound"); },
            [](const NotUniquePkgSpec&) {
                return messages::format_message("remove.RemoveError.NotUniquePkgSpec");
            },
            [](const RemoveFiles& files) {
                return messages::format_message("remove.RemoveError.RemoveFiles",
                                                {{"error", files.error.fmt()}});
            },
            [](const HasDependents&) {
                return messages::format_message("remove.RemoveError.HasDependents");
            },
            [](const Database& database) {
                return messages::format_message("remove.RemoveError.Database",
                                                {{"error", database.error.fmt()}});
            },
        },
        kind_);
}

Result<PkgIdent, RemoveError> check_removal(Korvel& korvel, const PkgSpec& spec) {
    auto found = find_the_one(korvel, spec);
    if (!found) return Fail{std::move(found).error()};
    if (auto refused = refuse_with_dependents(korvel, *found); !refused) {
        return Fail{std::move(refused).error()};
    }
    return std::move(found).value();
}

Result<void, RemoveError> remove_checked(Korvel& korvel, const PkgIdent& ident,
                                         const BeforeUnlink& before_unlink) {
    run_removal_scripts(korvel, ident);
    if (auto removed = unless_the_system_failed(
            common::remove_tree_if_present(local::configure_dir_path(korvel.state_dir, ident)));
        !removed) {
        return removed;
    }
    if (auto removed = remove_links(korvel, ident, before_unlink); !removed) return removed;
    // A store directory already gone (a removal killed before its rows went) counts as
    // removed, so that the removal can be finished.
    if (auto removed = common::remove_tree_if_present(korvel.store_dir(ident)); !removed) {
        return Fail{RemoveError(RemoveError::RemoveFiles{std::move(removed).error()})};
    }
    // Before the rows go: a store directory that a power cut brought back would be named by
    // no row, and no later removal would take it.
    if (auto synced = common::sync_directory(korvel.profile.pkg_dir); !synced) {
        return Fail{RemoveError(RemoveError::RemoveFiles{std::move(synced).error()})};
    }
    if (auto deleted = delete_rows(korvel.local_db, ident); !deleted) return deleted;
    return remove_leftovers(korvel, ident);
}

Result<void, RemoveError> remove_package(Korvel& korvel, const PkgSpec& spec,
                                         const BeforeUnlink& before_unlink) {
    auto checked = check_removal(korvel, spec);
    if (!checked) return Fail{std::move(checked).error()};
    return remove_checked(korvel, *checked, before_unlink);
}

Result<std::optional<std::pair<std::size_t, RemoveError>>, RemoveError> first_refused_removal(
    Korvel& korvel, const std::vector<PkgIdent>& idents) {
    std::unordered_set<PkgIdent> gone;
    for (std::size_t i = 0; i < idents.size(); ++i) {
        auto found = local::find_installed(korvel, idents[i].exact_spec());
        if (!found) return database_failure(std::move(found).error());
        if (found->empty()) {
            return std::optional{std::pair{i, RemoveError(RemoveError::NotFound{})}};
        }
        auto dependents =
            local::dependency_idents(korvel.local_db, local::DependencyColumn::PkgIdentB,
                                     local::DependencyColumn::PkgIdentA, idents[i]);
        if (!dependents) return database_failure(std::move(dependents).error());
        // The rows of a package removed before this one are gone by then.
        const bool kept = std::any_of(dependents->begin(), dependents->end(),
                                      [&](const PkgIdent& dependent) {
                                          return gone.count(dependent) == 0;
                                      });
        if (kept) return std::optional{std::pair{i, RemoveError(RemoveError::HasDependents{})}};
        gone.insert(idents[i]);
    }
    return std::optional<std::pair<std::size_t, RemoveError>>{};
}

Result<void, RemoveError> remove_leftovers(Korvel& korvel, const PkgIdent& ident) {
    if (::unlink(korvel.links_file_path(ident).c_str()) != 0) {
        return unless_the_system_failed(Fail{common::IoError::last()});
    }
    return {};
}

void remove_directories_of_unlinked(const std::vector<std::string>& unlinked) {
    for (const std::string& place : unlinked) {
        struct stat status {};
        if (place.find('\0') == std::string::npos && ::lstat(place.c_str(), &status) != 0 &&
            errno == ENOENT) {
            static_cast<void>(links::remove_empty_ancestors(place));
        }
    }
}

}  // namespace korvel::remove
