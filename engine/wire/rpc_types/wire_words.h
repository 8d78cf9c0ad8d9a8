#pragma once

// Enum words: every enum read or written on the wire declares its words, in variant order, with
// ROVEDIZI_WIRE_WORDS in the enum's own namespace (found by argument-dependent lookup). The enum's
// values must run from 0 in the same order.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#define ROVEDIZI_WIRE_WORDS(Type, ...)                     \
  [[maybe_unused]] constexpr auto wire_words(Type) {       \
    return std::to_array<std::string_view>({__VA_ARGS__}); \
  }

namespace rovedizi::rpc_types {

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  wire_words(e);
};

template <WireEnum E>
constexpr auto words_of() {
  return wire_words(E{});
}

template <WireEnum E>
constexpr std::string_view word_of(E value) {
  constexpr auto words = words_of<E>();
  auto index = static_cast<std::size_t>(value);
  return index < words.size() ? words[index] : std::string_view{};
}

template <WireEnum E>
constexpr std::optional<E> from_word(std::string_view word) {
  constexpr auto words = words_of<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace rovedizi::rpc_types
