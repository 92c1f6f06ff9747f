// A visitor built from lambdas, so that each alternative's handling sits next to its type.
#pragma once

namespace korvel::common {

/// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, value)`.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace korvel::common
