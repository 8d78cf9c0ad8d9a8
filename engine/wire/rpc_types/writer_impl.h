#pragma once

// The generic result writer. Include only in the translation units that instantiate writers (one
// per record group) through ROVEDIZI_RESULT_WRITER.
//
// A record is a struct described with BOOST_DESCRIBE_STRUCT, written as an object with its members
// in declaration order under their own names. A record that is one variant of a tagged union
// declares `static constexpr std::string_view tag_key` and `tag`; the tag is written first. A type
// with a member `void write_json(Writer&) const` is written by it.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_kind_field.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/json_write.h"

namespace rovedizi::rpc_types {

// The text being written and the first failure, if any.
struct Writer {
  std::string out;
  std::optional<SerializeError> error;

  void fail(std::string message) {
    if (!error) error = SerializeError{std::move(message)};
  }
};

}  // namespace rovedizi::rpc_types

namespace rovedizi::rpc_types::detail {

template <class T>
struct IsOmitted : std::false_type {};
template <class T>
struct IsOmitted<Omitted<T>> : std::true_type {};
template <class T>
struct IsOmittedIfEmpty : std::false_type {};
template <class T>
struct IsOmittedIfEmpty<OmittedIfEmpty<T>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsDefaultedW : std::false_type {};
template <class T>
struct IsDefaultedW<Defaulted<T>> : std::true_type {};

template <class T>
concept DescribedW = boost::describe::has_describe_members<T>::value;

template <class T>
concept CustomWrite = requires(const T& t, Writer& w) {
  t.write_json(w);
};

template <class T>
concept OptionalLike = requires(const T& t) {
  typename T::value_type;
  { t.has_value() } -> std::same_as<bool>;
  *t;
}
&&std::derived_from<T, std::optional<typename T::value_type>>;

template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
  t.end();
};

template <class T>
concept PairList = requires(const T& t) {
  typename T::value_type::first_type;
  typename T::value_type::second_type;
  t.begin();
};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

void write_base64(Writer& w, const Bytes& bytes);
// Replaces each byte of `text` that is not part of well-formed UTF-8 with U+FFFD, so that a
// result always fits a text frame. JSON's own syntax is ASCII, so such a byte can only stand
// inside a string (a key or a value), and replacing it in the whole text replaces it there.
void replace_malformed_utf8(std::string& text);
void write_time(Writer& w, std::chrono::system_clock::time_point time);

template <class T>
void write_value(Writer& w, const T& v);

template <class T>
void write_record(Writer& w, const T& v) {
  w.out.push_back('{');
  bool first = true;
  if constexpr (requires {
                  T::tag_key;
                  T::tag;
                }) {
    util::json_append_string(w.out, T::tag_key);
    w.out.push_back(':');
    util::json_append_string(w.out, T::tag);
    first = false;
  }
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        const auto& field = v.*d.pointer;
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (IsOmitted<F>::value) {
          if (!field.has_value()) return;
        } else if constexpr (IsOmittedIfEmpty<F>::value) {
          if (field.empty()) return;
        } else if constexpr (std::same_as<F, TrueOnly>) {
          if (!field.value) return;
        }
        if (!first) w.out.push_back(',');
        first = false;
        w.out.push_back('"');
        w.out.append(d.name);
        w.out.append("\":");
        if constexpr (IsOmitted<F>::value) {
          write_value(w, *field);
        } else if constexpr (std::same_as<F, TrueOnly>) {
          w.out.append("true");
        } else {
          write_value(w, field);
        }
      });
  w.out.push_back('}');
}

template <class Range>
void write_array(Writer& w, const Range& range) {
  w.out.push_back('[');
  bool first = true;
  for (const auto& element : range) {
    if (!first) w.out.push_back(',');
    first = false;
    write_value(w, element);
  }
  w.out.push_back(']');
}

template <class Range>
void write_map(Writer& w, const Range& range) {
  w.out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : range) {
    if constexpr (TextLike<std::remove_cvref_t<decltype(key)>>) {
      if (!first) w.out.push_back(',');
      first = false;
      util::json_append_string(w.out, std::string_view(key));
      w.out.push_back(':');
      write_value(w, value);
    } else {
      w.fail("key must be a string");
      return;
    }
  }
  w.out.push_back('}');
}

template <class T>
void write_value(Writer& w, const T& v) {
  if (w.error) return;
  if constexpr (CustomWrite<T>) {
    v.write_json(w);
  } else if constexpr (std::same_as<T, proto::HarnessKind>) {
    util::json_append_string(w.out, v.wire_name());
  } else if constexpr (TextLike<T>) {
    util::json_append_string(w.out, std::string_view(v));
  } else if constexpr (std::same_as<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (std::same_as<T, Usize>) {
    write_value(w, v.value);
  } else if constexpr (std::integral<T>) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    w.out.append(buffer, result.ptr);
  } else if constexpr (std::floating_point<T>) {
    util::json_append_double(w.out, static_cast<double>(v));
  } else if constexpr (std::same_as<T, boost::json::value>) {
    util::json_append(w.out, v);
  } else if constexpr (std::same_as<T, std::chrono::system_clock::time_point>) {
    write_time(w, v);
  } else if constexpr (std::same_as<T, Bytes>) {
    write_base64(w, v);
  } else if constexpr (WireEnum<T>) {
    util::json_append_string(w.out, word_of(v));
  } else if constexpr (IsDefaultedW<T>::value) {
    write_value(w, v.value);
  } else if constexpr (OptionalLike<T> || IsStdOptional<T>::value) {
    if (v.has_value()) {
      write_value(w, *v);
    } else {
      w.out.append("null");
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](const auto& alternative) { write_value(w, alternative); }, v);
  } else if constexpr (DescribedW<T>) {
    write_record(w, v);
  } else if constexpr (MapLike<T> || PairList<T>) {
    write_map(w, v);
  } else if constexpr (IsStdArray<T>::value || requires { v.begin(); }) {
    write_array(w, v);
  } else {
    static_assert(DescribedW<T>, "no result writer for this type");
  }
}

}  // namespace rovedizi::rpc_types::detail

namespace rovedizi::rpc_types {

template <class T>
std::expected<std::string, SerializeError> write_result(const T& result) {
  // One allocation of about the size this type wrote last time on this thread, so large results
  // (a whole chat list) are not copied and re-faulted at every doubling.
  static thread_local std::size_t size_hint = 256;
  Writer w;
  w.out.reserve(size_hint);
  detail::write_value(w, result);
  size_hint = std::max<std::size_t>(256, w.out.size() + w.out.size() / 8);
  if (w.error) return std::unexpected(std::move(*w.error));
  detail::replace_malformed_utf8(w.out);
  return std::move(w.out);
}

}  // namespace rovedizi::rpc_types

// Instantiates the writer of one result type in the including translation unit.
#define ROVEDIZI_RESULT_WRITER(T)                                            \
  template std::expected<std::string, ::rovedizi::rpc_types::SerializeError> \
  rovedizi::rpc_types::write_result<T>(const T&);
