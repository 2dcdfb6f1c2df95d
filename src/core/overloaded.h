// A visitor made of several lambdas, one per alternative of a std::variant.
#pragma once

namespace quorin_agent {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorin_agent
