// Combining hash values of a record's fields.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel::common {

/// Mixes the hash of `value` into `seed`; the order of the calls matters.
template <class T>
void hash_combine(std::size_t& seed, const T& value) noexcept {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace korvel::common
