// What the walk, the copy and the removal of a tree share inside the module: the flags a
// directory is opened with, their errors, a directory's listing read whole, and the
// depth-first pass that removal and the finishing of directories drive.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/tree/listing.h"
#include "src/common/tree/walk.h"

namespace korvel::common {

/// What is left of one directory's listing, read whole when the directory is entered.
struct WalkDir::Listing {
    /// What is left to give, the next entry last.
    std::vector<DirEntry> remaining;
    /// The error that broke the listing off after the entries read; 0 when it was read whole.
    int error = 0;
};

namespace tree_detail {

/// A directory of the tree is opened without following a link, never kept across an exec.
inline constexpr int kDirectoryFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError moved_away();
IoError out_of_memory();

/// The whole listing of the open directory `directory`, read through a descriptor of its own
/// so that no listing stays open once read; an error that breaks it off is kept with it.
std::unique_ptr<WalkDir::Listing> read_listing(int directory);

/// Goes depth first through the tree below the chain's current directory, its directories
/// entered and left through the chain, for `visitor`: `open(parent, name)` opens a
/// sub-directory to enter (or says why not), `other(parent, name)` meets an entry that is no
/// directory, `left(directory, parent, name)` comes once a sub-directory's contents are done,
/// before it is left, and `failed(error)` takes an error. Each says whether to go on; a level
/// above that cannot be reopened ends the walk. An entry whose type cannot be read counts as
/// no directory.
template <class Visitor>
void depth_first(DirectoryChain& chain, Visitor& visitor) {
    std::vector<std::unique_ptr<WalkDir::Listing>> listings;
    listings.push_back(read_listing(chain.current()));
    while (!listings.empty()) {
        WalkDir::Listing& top = *listings.back();
        if (top.remaining.empty()) {
            if (top.error != 0 && !visitor.failed(IoError::from_code(top.error))) return;
            listings.pop_back();
            if (listings.empty()) return;
            if (!visitor.left(chain.current(), chain.parent(), chain.name_at(chain.depth()))) {
                return;
            }
            if (auto left = chain.leave(); !left) {
                visitor.failed(std::move(left).error());
                return;
            }
            continue;
        }
        DirEntry entry = std::move(top.remaining.back());
        top.remaining.pop_back();
        const auto type = entry_file_type(chain.current(), entry.name, entry.type);
        if (!type || *type != S_IFDIR) {
            if (!visitor.other(chain.current(), entry.name)) return;
            continue;
        }
        auto directory = visitor.open(chain.current(), entry.name);
        if (!directory) {
            if (!visitor.failed(std::move(directory).error())) return;
            continue;
        }
        auto listing = read_listing(directory->get());
        listings.reserve(listings.size() + 1);
        if (auto entered = chain.enter(std::move(entry.name), std::move(*directory)); !entered) {
            if (!visitor.failed(std::move(entered).error())) return;
            continue;
        }
        listings.push_back(std::move(listing));
    }
}

}  // namespace tree_detail
}  // namespace korvel::common
