// What a readied package and a prepared installation hold: the package they are made from,
// owned by them, and what the checks found out.
#pragma once

#include <memory>

#include "src/common/result.h"
#include "src/install.h"
#include "src/install/checked.h"
#include "src/install/durability.h"

namespace korvel {

struct Korvel;

namespace install {

/// A package readied: the unpacked package, owned here (see `Source`), and what its checks of
/// the package alone found.
struct ReadyPackage::State {
    Source source;
    CheckedPackage checked;

    /// `source` checked as `ready_package` does.
    static Result<std::unique_ptr<State>, InstallError> ready(Korvel& korvel, Source source);
};

/// What a prepared installation holds: its files are removed again unless it was committed.
struct PreparedInstall::State {
    Korvel& korvel;
    std::unique_ptr<ReadyPackage::State> ready;
    InstallOptions options;
    Durability durability;
    bool committed = false;

    const Source& source() const { return ready->source; }
    const CheckedPackage& checked() const { return ready->checked; }

    ~State();
};

}  // namespace install
}  // namespace korvel
