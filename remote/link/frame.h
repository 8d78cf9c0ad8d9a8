#pragma once

// What travels on a link after the prelude and the handshake: sealed fragments of at most
// 65,535 bytes (header byte, data, tag) that carry messages of up to 16 MiB, the prelude text
// and the control envelopes. No socket here: the socket halves live with their transports.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote/link/errors.h"
#include "remote/link/noise.h"
#include "util/json_read.h"

namespace rovedizi::remote_link {

inline constexpr std::size_t kMaxWireMessage = 65535;
inline constexpr std::size_t kMaxFragmentData = kMaxWireMessage - 17;  // 65,518
inline constexpr std::size_t kMaxPrelude = 128;

enum class LinkMode { resume, pair };
enum class PairVia { qr, code };

std::string_view via_word(PairVia via);

struct Prelude {
  std::uint32_t v = 1;
  LinkMode mode = LinkMode::resume;
  std::optional<PairVia> via;
};

namespace frame {

std::string write_prelude(const Prelude& prelude);

// Why a text is not a prelude.
struct PreludeError {
  enum class Kind {
    Syntax,        // the JSON reader's error
    BadLength,     // "invalid length"
    NotObject,     // "expected a prelude object"
    UnknownField,  // "unknown field `<word>`"
    Missing,       // "missing field `<word>`"
    BadV,          // "invalid value for v, expected a u32"
    ModeWord,      // "unknown variant `<word>`, expected `resume` or `pair`"
    ModeType,      // "invalid type for mode, expected a string"
    ViaWord,       // "unknown variant `<word>`, expected `qr` or `code`"
    ViaType,       // "invalid type for via, expected a string"
  };
  Kind kind = Kind::Syntax;
  std::string word;                 // UnknownField, Missing: the field; ModeWord, ViaWord: the word
  util::JsonReadError syntax = {};  // Syntax
};
std::string to_string(const PreludeError& error);

// Only v, mode and via, each once; or the same fields as an array.
std::expected<Prelude, PreludeError> read_prelude(std::string_view text);

// How many fragments `message` travels in (an empty message is one).
std::size_t fragment_count(std::string_view message);
// Seals fragment `index` of `message` into the transport's fragment buffer. The view is the
// wire message; it holds until the next fragment is sealed, so send it first. Fragments must
// be sealed in order, each once.
std::expected<std::string_view, LinkError> seal_fragment(noise::LinkTransport& transport,
                                                         std::string_view message,
                                                         std::size_t index);
// Every fragment of `message` at once, each its own copy.
std::expected<std::vector<std::string>, LinkError> seal_message(noise::LinkTransport& transport,
                                                                std::string_view message);

// Opens one received binary message: more to come, the complete message, or the error.
std::expected<std::optional<std::string>, LinkError> open_fragment(noise::LinkTransport& transport,
                                                                   std::string_view wire);

}  // namespace frame

enum class ControlKind { echo, revoked };

namespace link {
std::string encode_control(ControlKind kind);
// The control a message holds, or none (a message longer than 32 bytes never is one).
std::optional<ControlKind> read_control(std::string_view message);
}  // namespace link

}  // namespace rovedizi::remote_link
