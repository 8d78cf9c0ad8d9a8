#pragma once

// `KeptError`: a failure of another module, kept as that module's own error value until it is
// shown. A lower module whose interface an upper one implements carries the implementer's error
// in one, so the error reaches its reader whole. The value's text comes from its type
// (`to_string(error)`, found by argument-dependent lookup, or `error.display()`), so the one
// place that writes an error type's texts stays the one place, and a caller that must tell
// failures apart asks for the value (`get_if<E>()`) instead of reading its text.

#include <concepts>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace rovedizi::util {

template <class E>
concept ShownByToString = requires(const E& error) {
  { to_string(error) } -> std::convertible_to<std::string>;
};

template <class E>
concept ShownByDisplay = requires(const E& error) {
  { error.display() } -> std::convertible_to<std::string>;
};

template <class E>
concept ShownError = ShownByToString<E> || ShownByDisplay<E>;

class KeptError {
 public:
  template <ShownError E>
  explicit KeptError(E error) : held_(std::make_shared<const Held<E>>(std::move(error))) {}

  std::string display() const { return held_->display(); }
  // The held value's type, for the debug form.
  const std::type_info& type() const { return held_->type(); }

  // The held value, when it has type `E`; null otherwise.
  template <class E>
  const E* get_if() const {
    const auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held ? &held->error : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string display() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Held final : Base {
    explicit Held(E value) : error(std::move(value)) {}
    std::string display() const override {
      if constexpr (ShownByToString<E>)
        return std::string(to_string(error));
      else
        return std::string(error.display());
    }
    const std::type_info& type() const override { return typeid(E); }
    E error;
  };

  // Shared: an error is copied as it travels, and the held value never changes.
  std::shared_ptr<const Base> held_;
};

}  // namespace rovedizi::util
