#pragma once

// Field wrappers that describe how a record field is read from params and written in results.
//
// Params (reading):
//   T              required: the key must be there (in the array form, the element).
//   Defaulted<T>   an absent key (or a missing trailing element) keeps the member's initial value;
//                  null is a type error.
//   Optional<T>    absent or null: not given; in the array form the element may be left off the
//   end. MaybeNull<T>   absent or null: not given; in the array form the element must be there.
//   Flattened<T>   the keys of record T stand at the top level of the enclosing object.
//
// Results (writing), the four absent-value styles:
//   Omitted<T>        the key is left out when there is no value.
//   OrNull<T>         the key is always written, null when there is no value.
//   OmittedIfEmpty<T> a list whose key is left out when it has no elements.
//   TrueOnly          a flag whose key is written only when it is true.
// A params wrapper that a result also writes (a record used both ways) writes Optional and
// MaybeNull as null when not given, and Defaulted as its value.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// Assigning a value sets the field (std::optional alone refuses `field = scalar` as ambiguous).
#define ROVEDIZI_ASSIGN_VALUE(Name)                                     \
  template <class U>                                                    \
  requires std::is_constructible_v<T, U&&> &&                           \
      (!std::is_base_of_v<std::optional<T>, std::remove_cvref_t<U>>)&&( \
          !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)Name& \
      operator=(U&& value) {                                            \
    this->emplace(std::forward<U>(value));                              \
    return *this;                                                       \
  }

namespace rovedizi::rpc_types {

template <class T>
struct Defaulted {
  T value{};

  Defaulted() = default;
  Defaulted(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, like the bare field
  const T& operator*() const { return value; }
  T& operator*() { return value; }
  const T* operator->() const { return &value; }
  T* operator->() { return &value; }
  bool operator==(const Defaulted&) const = default;
};

template <class T>
struct Optional : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  ROVEDIZI_ASSIGN_VALUE(Optional)
};

template <class T>
struct MaybeNull : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  ROVEDIZI_ASSIGN_VALUE(MaybeNull)
};

template <class T>
struct Flattened {
  T value{};
  const T& operator*() const { return value; }
  T& operator*() { return value; }
  const T* operator->() const { return &value; }
  T* operator->() { return &value; }
};

template <class T>
struct Omitted : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  ROVEDIZI_ASSIGN_VALUE(Omitted)
};

template <class T>
struct OrNull : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  ROVEDIZI_ASSIGN_VALUE(OrNull)
};

template <class T>
struct OmittedIfEmpty : T {
  using T::T;
  OmittedIfEmpty() = default;
  OmittedIfEmpty(T v) : T(std::move(v)) {}  // NOLINT: implicit on purpose
};

struct TrueOnly {
  bool value = false;
  TrueOnly() = default;
  TrueOnly(bool v) : value(v) {}  // NOLINT: implicit on purpose
  explicit operator bool() const { return value; }
  bool operator==(const TrueOnly&) const = default;
};

// An unsigned machine-word integer, named "usize" in reading errors (std::uint64_t is "u64").
struct Usize {
  std::size_t value = 0;
  Usize() = default;
  Usize(std::size_t v) : value(v) {}  // NOLINT: implicit on purpose
  operator std::size_t() const { return value; }
  auto operator<=>(const Usize&) const = default;
};

// Raw bytes, written as standard Base64 with padding.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Tags a record as one variant of a tagged union: `key` is written first with `word`.
// A variant record declares `static constexpr std::string_view tag_key` and `tag`.

}  // namespace rovedizi::rpc_types
