// Installing one package from its checks to its configure run, from an unpacked package the
// caller keeps: the pieces under src/install/ in their order.
#include "src/install.h"

#include <utility>

#include "src/install/checked.h"
#include "src/install/prepared.h"

namespace korvel::install {

// The installation is made and ends within this call, so it cannot outlive the caller's
// package, which it names without taking over (`Source::borrowed`).
Result<void, InstallError> install_package(Korvel& korvel, const UnpackedPackage& package,
                                           const InstallOptions& options) {
    auto state = ReadyPackage::State::ready(korvel, Source::borrowed(package));
    if (!state) return Fail{std::move(state).error()};
    auto prepared = prepare_install(korvel, ReadyPackage(std::move(state).value()), options);
    if (!prepared) return Fail{std::move(prepared).error()};
    return std::move(*prepared).commit();
}

}  // namespace korvel::install
