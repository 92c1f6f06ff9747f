// Ownership of C library handles: each module names its handle once as an `Owned` alias, so
// every way out of a scope releases it the same way.
#pragma once

#include <memory>

namespace korvel::common {

/// Calls `Release` on a non-null handle; a release function's result, if any, is not looked at.
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

/// A handle of type `T*` released by `Release`, e.g.
/// `using OwnedStatement = Owned<sqlite3_stmt, sqlite3_finalize>;`.
template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace korvel::common
