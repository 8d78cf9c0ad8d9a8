// A visitor built from lambdas, one per alternative of a std::variant.
#pragma once

namespace rovedizi::util {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace rovedizi::util
