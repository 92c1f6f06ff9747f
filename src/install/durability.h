// The durability of a prepared installation: the syncs that put on disk everything its rows
// will name, started together and waited for before the commit.
#pragma once

#include <cstdint>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/syncs.h"
#include "src/install.h"
#include "src/install/checked.h"

namespace korvel {

struct Korvel;

namespace install {

/// The syncs that put on disk everything the rows of an installation name: the store
/// directory with all its files and its entry in the store root, the links file and the
/// configure scripts. After a power cut that follows the commit, no row may name a file whose
/// data was lost. All of it is written already, so every sync is started before any is waited
/// for, and the waiting can come later.
struct Durability {
    /// The payload size from which a package's sync of the whole file system starts as soon
    /// as it is in place.
    static constexpr std::uint64_t kSyncNowFrom = std::uint64_t{16} << 20;

    common::PendingSyncs payload;
    Result<void, common::IoError> payload_started;
    common::PendingSyncs kept;
    Result<void, common::IoError> kept_started;

    /// Starts the syncs of what `checked` put in place.
    void start(Korvel& korvel, const CheckedPackage& checked);

    /// Waits for them all: a failure of the payload's is `Copy` (naming the package's
    /// "bundle" and the store directory), of the kept files' `Database`.
    Result<void, InstallError> wait(Korvel& korvel, const Source& source,
                                    const CheckedPackage& checked);
};

}  // namespace install
}  // namespace korvel
