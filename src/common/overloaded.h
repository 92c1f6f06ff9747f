// Builds one visitor out of several lambdas, for `std::visit` over a `std::variant`.
#pragma once

namespace korvel::common {

/// A visitor whose call operators are those of all `Fs`.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace korvel::common
