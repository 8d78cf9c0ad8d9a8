/*
 * Turns a JSON value into a C++ value by picking a reading branch for the target type at compile
 * time. read_params starts from a blank T and calls read_value, which reads scalars directly and
 * sends described records through read_record to read_object or read_array. Those pass each member
 * to read_field, which comes back to read_value, so nested values are followed by recursion. An
 * empty Failure means success, and a filled one stops the read and travels up unchanged.
 * bring_to_object_form is a separate step on the raw JSON that applies the same array length rules
 * as read_array.
 */
#pragma once

// The generic params reader. Include only in the translation units that instantiate readers
// (one per record group) through ROVEDIZI_PARAMS_READER.
//
// A record is a struct described with BOOST_DESCRIBE_STRUCT whose members are read under their own
// names as keys. Its static traits:
//   record_name            (required) the name reading errors print after "struct ".
//   deny_unknown_fields    a key that matches no field fails with the unknown-field error.
//   null_reads_as_empty    null params read as the empty object.
//   object_only            the array form is refused (implied by a Flattened member).
//   aliases                std::array<Alias, N>: a second key that fills the same field.
// A type with `static std::expected<T, ParamsError> from_json(const boost::json::value&)` is read
// by that function instead (texts of its own, or a record read its own way).
//
// Object form: entries in order; a matching key is read at once (the first failure ends the read);
// a field met twice fails with the duplicate-field error; unmatched keys are skipped unread. Then
// the first required field not met fails with the missing-field error, and last a flattened record
// is read from the unmatched keys. Array form: field i from element i; a missing element is allowed
// only for Defaulted and Optional fields; a longer array fails after the fields.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_kind_field.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/record_traits.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "util/json_depth.h"

namespace rovedizi::rpc_types::detail {

namespace json = boost::json;
using Failure = std::optional<ParamsError>;

// These traits match the bare wrapper type only. Member types taken with decltype are references,
// so they go through remove_cvref_t before they are tested.
template <class T>
struct IsDefaulted : std::false_type {};
template <class T>
struct IsDefaulted<Defaulted<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<Optional<T>> : std::true_type {};
template <class T>
struct IsMaybeNull : std::false_type {};
template <class T>
struct IsMaybeNull<MaybeNull<T>> : std::true_type {};
template <class T>
struct IsFlattened : std::false_type {};
template <class T>
struct IsFlattened<Flattened<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// The return type must match exactly: a from_json that returns anything else does not satisfy
// this, and T falls through to the later branches of read_value.
template <class T>
concept CustomRead = requires(const json::value& v) {
  { T::from_json(v) } -> std::same_as<std::expected<T, ParamsError>>;
};

// A shared type read by its owner's reader; the owner's message is passed on unchanged.
template <class T>
concept OwnerRead = requires(const json::value& v) {
  { T::deserialize(v).has_value() } -> std::same_as<bool>;
  {std::string(T::deserialize(v).error().message)};
  {T(*T::deserialize(v))};
};

// Own public members in the order they are described; inherited ones are not listed. That order
// fixes the element index in the array form and which missing field is reported first, so
// reordering a record's description changes what it accepts.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
constexpr bool has_flattened() {
  bool found = false;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    if (IsFlattened<F>::value) found = true;
  });
  return found;
}

template <class T>
constexpr bool object_only() {
  if constexpr (requires { T::object_only; }) {
    return T::object_only || has_flattened<T>();
  } else {
    return has_flattened<T>();
  }
}

// Declared ahead because read_field and the record readers call it, while its definition further
// down calls them.
template <class T>
Failure read_value(const json::value& v, T& out);

// Boost.JSON holds integers as int64 or uint64, so both kinds are checked against the range of U.
// For a u8, 255 is read, 256 and -1 fail as invalid values, and 1.0 fails as an invalid type
// because it is stored as a double.
template <class U>
Failure read_unsigned(const json::value& v, U& out, std::string_view name) {
  constexpr auto max = std::numeric_limits<U>::max();
  if (v.is_int64()) {
    auto n = v.get_int64();
    // The sign is tested before the cast: -1 would become 2^64-1, which is not above the maximum
    // of a 64-bit U and would pass.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, name);
    out = static_cast<U>(n);
    return {};
  }
  if (v.is_uint64()) {
    auto n = v.get_uint64();
    if (n > max) return invalid_value(v, name);
    out = static_cast<U>(n);
    return {};
  }
  return invalid_type(v, name);
}

Failure read_time(const json::value& v, std::chrono::system_clock::time_point& out);

// A word may come as a plain string or as an object whose single key is the word and whose value
// is null.
template <WireEnum E>
Failure read_enum(const json::value& v, E& out) {
  static constexpr auto words = words_of<E>();
  if (v.is_string()) {
    std::string_view word = v.get_string();
    auto found = from_word<E>(word);
    if (!found) return unknown_variant(word, words);
    out = *found;
    return {};
  }
  if (const auto* object = v.if_object()) {
    // Checked before begin() is dereferenced, which an empty object would not allow. Two or more
    // keys fail here as well.
    if (object->size() != 1) return invalid_value_text("map", "map with a single key");
    const auto& entry = *object->begin();
    auto found = from_word<E>(entry.key());
    // An unknown key is reported ahead of a non-null value under it.
    if (!found) return unknown_variant(entry.key(), words);
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit variant");
    out = *found;
    return {};
  }
  return invalid_type(v, "string or map");
}

// The value an optional field reads into before it is set.
template <class T>
T blank_value() {
  if constexpr (std::same_as<T, proto::HarnessKind>) {
    return kUnreadHarness;
  } else {
    return T{};
  }
}

template <class F>
Failure read_field(const json::value& v, F& field) {
  if constexpr (IsOptional<F>::value || IsMaybeNull<F>::value) {
    // Null empties Optional and MaybeNull alike. They differ in the array form, where a missing
    // element is accepted for Optional but fails for MaybeNull.
    if (v.is_null()) {
      field.reset();
      return {};
    }
    // Read into a local first, so a failed read leaves the field as it was and the blank value
    // never reaches it.
    auto inner = blank_value<typename F::value_type>();
    if (auto failure = read_value(v, inner)) return failure;
    field.emplace(std::move(inner));
    return {};
  } else if constexpr (IsDefaulted<F>::value) {
    // Null gets no special treatment here: a Defaulted<bool> given null fails with the invalid
    // type error. The default survives only when the key or element is absent.
    return read_value(v, field.value);
  } else {
    return read_value(v, field);
  }
}

// Used for the object form, where a missing MaybeNull key is accepted. A Flattened member is
// exempt because it is filled later, from the keys left over.
template <class F>
constexpr bool is_required() {
  return !IsDefaulted<F>::value && !IsOptional<F>::value && !IsMaybeNull<F>::value &&
         !IsFlattened<F>::value;
}

template <class T>
constexpr auto field_names() {
  constexpr std::size_t n = boost::mp11::mp_size<Members<T>>::value;
  std::array<std::string_view, n> names{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) { names[i++] = d.name; });
  return names;
}

// An alias and the field's own name resolve to the same name, which is how read_object notices
// that both were given. A key without an alias comes back unchanged.
template <class T>
std::string_view resolve_alias(std::string_view key) {
  if constexpr (requires { T::aliases; }) {
    for (const auto& alias : T::aliases) {
      if (alias.alias == key) return alias.field;
    }
  }
  return key;
}

template <class T>
Failure read_object(const json::object& object, T& out) {
  using Ms = Members<T>;
  constexpr std::size_t n = boost::mp11::mp_size<Ms>::value;
  // Indexed by member position, so every loop over the members must advance `i` for each one,
  // flattened or not.
  std::array<bool, n> seen{};
  [[maybe_unused]] json::object set_aside;
  for (const auto& entry : object) {
    std::string_view key = entry.key();
    std::string_view field = resolve_alias<T>(key);
    Failure failure;
    bool matched = false;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ms>([&](auto d) {
      using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
      // A flattened member cannot be addressed by its own name; such a key counts as unmatched.
      if constexpr (!IsFlattened<F>::value) {
        // mp_for_each cannot be left early, so `matched` turns the remaining members into no-ops.
        if (!matched && field == d.name) {
          matched = true;
          if (seen[i]) {
            // A JSON object holds each key once, so a second hit on a field comes through an
            // alias.
            failure = duplicate_field(d.name);
          } else {
            seen[i] = true;
            failure = read_field(entry.value(), out.*d.pointer);
          }
        }
      }
      ++i;
    });
    if (failure) return failure;
    if (!matched) {
      if constexpr (requires { T::deny_unknown_fields; }) {
        // Fails at the first unmatched key, hence before missing fields are looked for.
        if (T::deny_unknown_fields) {
          static constexpr auto names = field_names<T>();
          return unknown_field(key, names);
        }
      }
      // Copied, since the source object is const, and only for records that have a flattened
      // member to read it.
      if constexpr (has_flattened<T>()) set_aside.emplace(entry.key(), entry.value());
    }
  }
  Failure failure;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
    // Runs after all entries because keys may come in any order. The `!failure` test keeps the
    // first missing field in member order.
    if (!failure && is_required<F>() && !seen[i]) failure = missing_field(d.name);
    ++i;
  });
  if (failure) return failure;
  if constexpr (has_flattened<T>()) {
    boost::mp11::mp_for_each<Ms>([&](auto d) {
      using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
      if constexpr (IsFlattened<F>::value) {
        // The inner record applies its own rules to the leftovers, including its required fields
        // and its refusal of unknown keys. Nothing is taken out of `set_aside`, so two flattened
        // members would both see all of it.
        if (!failure) failure = read_object(set_aside, (out.*d.pointer).value);
      }
    });
  }
  return failure;
}

template <class T>
Failure read_array(const json::array& array, T& out) {
  using Ms = Members<T>;
  constexpr std::size_t n = boost::mp11::mp_size<Ms>::value;
  Failure failure;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
    if (!failure) {
      if (i < array.size()) {
        failure = read_field(array[i], out.*d.pointer);
      } else if constexpr (!IsDefaulted<F>::value && !IsOptional<F>::value) {
        // The length reported is the index of the first missing field that cannot be left out, not
        // the array's size. One element for the fields required, Optional, required passes index 1
        // and fails at index 2, giving "invalid length 2".
        failure = invalid_length(i, struct_with_elements(T::record_name, n));
      }
    }
    ++i;
  });
  if (failure) return failure;
  // Checked last, so a bad element is reported before the excess. Five elements for four fields
  // give "invalid length 5, expected fewer elements in array".
  if (array.size() > n) return invalid_length(array.size(), "fewer elements in array");
  return {};
}

template <class T>
Failure read_record(const json::value& v, T& out) {
  if constexpr (requires { T::null_reads_as_empty; }) {
    // Required fields still apply: null for a record that has one fails with the missing-field
    // error.
    if (T::null_reads_as_empty && v.is_null()) return read_object(json::object{}, out);
  }
  if (const auto* object = v.if_object()) return read_object(*object, out);
  // For an object-only record an array falls through to the invalid type error below.
  if constexpr (!object_only<T>()) {
    if (const auto* array = v.if_array()) return read_array(*array, out);
  }
  return invalid_type(v, struct_expected(T::record_name));
}

// A free-form value, or one handed to its owner's reader, nests at most as deep as the stores
// keep.
inline Failure kept_depth(const json::value& v) {
  if (auto error = util::kept_depth_error(v)) return ParamsError{std::move(error->message)};
  return {};
}

// The order of the branches matters: a type's own reader wins over the built-in rules, and a
// described record is the last resort. On failure `out` may be partly filled, so callers must
// discard it.
template <class T>
Failure read_value(const json::value& v, T& out) {
  if constexpr (CustomRead<T>) {
    if (auto failure = kept_depth(v)) return failure;
    auto read = T::from_json(v);
    if (!read) return std::move(read.error());
    out = std::move(*read);
    return {};
  } else if constexpr (OwnerRead<T> && !std::same_as<T, proto::HarnessKind>) {
    // Depth is checked before the owner's reader walks the value.
    if (auto failure = kept_depth(v)) return failure;
    auto read = T::deserialize(v);
    if (!read) return ParamsError{std::string(read.error().message)};
    out = std::move(*read);
    return {};
  } else if constexpr (std::same_as<T, proto::HarnessKind>) {
    // HarnessKind is kept out of the branch above, so it is read without the depth check.
    auto read = proto::HarnessKind::deserialize(v);
    if (!read) return ParamsError{std::move(read.error().message)};
    out = *read;
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return invalid_type(v, "a string");
    // Copied by pointer and size, so embedded zero bytes are kept.
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.get_bool();
    return {};
  } else if constexpr (std::same_as<T, Usize>) {
    // Usize is a type of its own, which lets the error say "usize" where the plain widths say "u8"
    // to "u64".
    return read_unsigned(v, out.value, "usize");
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    return read_unsigned(v, out, "u8");
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return read_unsigned(v, out, "u16");
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return read_unsigned(v, out, "u32");
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return read_unsigned(v, out, "u64");
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    // Integers are accepted too: 3 reads as 3.0. One too large for the mantissa, above 2^53 for a
    // double, may be rounded.
    constexpr std::string_view name = std::same_as<T, double> ? "f64" : "f32";
    if (v.is_double()) {
      out = static_cast<T>(v.get_double());
    } else if (v.is_int64()) {
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64()) {
      out = static_cast<T>(v.get_uint64());
    } else {
      return invalid_type(v, name);
    }
    return {};
  } else if constexpr (std::same_as<T, json::value>) {
    if (auto failure = kept_depth(v)) return failure;
    out = v;
    return {};
  } else if constexpr (std::same_as<T, std::chrono::system_clock::time_point>) {
    return read_time(v, out);
  } else if constexpr (WireEnum<T>) {
    return read_enum(v, out);
  } else if constexpr (IsVector<T>::value) {
    const auto* array = v.if_array();
    if (!array) return invalid_type(v, "a sequence");
    // Whatever the field held is replaced, not appended to.
    out.clear();
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto item = blank_value<typename T::value_type>();
      // The element's failure is passed on as it is, without its index.
      if (auto failure = read_value(element, item)) return failure;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    const auto* object = v.if_object();
    if (!object) return invalid_type(v, "a map");
    out.clear();
    for (const auto& entry : *object) {
      typename T::mapped_type item{};
      if (auto failure = read_value(entry.value(), item)) return failure;
      out.insert_or_assign(std::string(entry.key()), std::move(item));
    }
    return {};
  } else {
    // Turns an unsupported field type into a compile error with a readable text.
    static_assert(Described<T>, "no params reader for this type");
    return read_record(v, out);
  }
}

}  // namespace rovedizi::rpc_types::detail

namespace rovedizi::rpc_types {

template <class T>
std::expected<T, ParamsError> read_params(const boost::json::value& params) {
  // Members start from their own initializers, and those of absent non-required fields stay. On
  // failure this half-read record is dropped.
  T out{};
  if (auto failure = detail::read_value(params, out)) return std::unexpected(std::move(*failure));
  return out;
}

namespace detail {

// Must accept the same array lengths as read_array, so change the two together. Only the length is
// judged here: an element of the wrong type is moved over all the same. Fields past the end get no
// key: two elements for a, b and an Optional c become an object with a and b.
template <class T>
void array_to_object(json::value& params) {
  auto* array = params.if_array();
  if (!array) return;
  using Ms = Members<T>;
  constexpr std::size_t n = boost::mp11::mp_size<Ms>::value;
  if (array->size() > n) return;
  bool readable = true;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    if (i++ >= array->size() && !IsDefaulted<F>::value && !IsOptional<F>::value) readable = false;
  });
  // Returning before any element is moved leaves the params intact.
  if (!readable) return;
  json::object object;
  i = 0;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    // Elements are moved out, which is fine because the array is replaced just below.
    if (i < array->size()) object.emplace(d.name, std::move((*array)[i]));
    ++i;
  });
  params = std::move(object);
}

}  // namespace detail

template <class T>
void bring_to_object_form(boost::json::value& params) {
  // Types with a reader of their own are left alone, as their arrays need not follow the member
  // order.
  if constexpr (detail::Described<T> && !detail::CustomRead<T> && !detail::OwnerRead<T>) {
    if constexpr (!detail::object_only<T>()) detail::array_to_object<T>(params);
  }
}

}  // namespace rovedizi::rpc_types

// Instantiates the reader of one record in the including translation unit.
#define ROVEDIZI_PARAMS_READER(T)                                 \
  template std::expected<T, ::rovedizi::rpc_types::ParamsError>   \
  rovedizi::rpc_types::read_params<T>(const boost::json::value&); \
  template void rovedizi::rpc_types::bring_to_object_form<T>(boost::json::value&);
