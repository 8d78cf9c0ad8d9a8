#pragma once

// The registry room's frames: four client frames the engine sends and six server frames it
// reads, each one JSON object in one WebSocket text message, tagged by "t". Pure; no Asio.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry/row.h"
#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::sync::registry_room {

namespace reg = rovedizi::registry;

// Client frames.
struct Hello {
  std::optional<std::uint64_t> cursor;  // null for an untouched replica
  std::string device;
};
struct Push {
  std::string batch;
  std::vector<reg::RowOp> ops;
};
struct PresenceStamp {
  std::int64_t at = 0;
};
struct Probe {};
using RegistryClientFrame = std::variant<Hello, Push, PresenceStamp, Probe>;

// Appends the frame's compact JSON text, "t" first.
void encode_client_frame(const RegistryClientFrame& frame, std::string& out);
std::string encode_client_frame(const RegistryClientFrame& frame);

// Server frames.
struct State {
  std::uint64_t seq = 0;
  bool full = false;
  std::uint64_t gc_floor = 0;
  std::vector<reg::RegistryRow> rows;
  std::vector<std::pair<std::string, std::int64_t>> presence;  // device id, stamp
};
struct Rows {
  std::uint64_t seq = 0;
  std::vector<reg::RegistryRow> rows;
};
struct Ack {
  std::string batch;
  std::uint64_t seq = 0;
  std::uint64_t applied = 0;
};
struct Presence {
  std::string device;
  std::int64_t at = 0;
};
struct ProbeOk {
  std::uint64_t seq = 0;
};
struct Error {
  std::string code;
  std::string message;
};
using RegistryServerFrame = std::variant<State, Rows, Ack, Presence, ProbeOk, Error>;

// Why a text is not a server frame, with the JSON reader's or the row reader's error kept whole.
// Texts are written by `to_string`.
struct RegistryFrameError {
  enum class Case {
    Syntax,            // the JSON reader's error
    MissingKey,        // "missing key \"<key>\""
    WrongType,         // "\"<key>\": expected <the type>"
    Row,               // "row: <the row reader's error>"
    UnknownTag,        // "unknown frame tag \"<key>\""
    ArrayWithoutTag,   // "array frame without a tag"
    NotObjectOrArray,  // "frame is neither an object nor an array"
    NoTag,             // "frame without \"t\""
    BodyNotObject,     // "body is not an object"
    RepeatedKey,       // "duplicate key \"<key>\"": a key the frame's variant reads, or "t"
  };
  // WrongType: what the key's value must be.
  enum class Want { U64, I64, String, Array, Boolean, Object };
  Case which = Case::Syntax;
  std::string key;  // MissingKey, WrongType, RepeatedKey; UnknownTag: the tag
  Want want = Want::String;
  std::variant<std::monostate, util::JsonReadError, util::JsonError> cause = {};
};

std::string to_string(const RegistryFrameError& error);

// Reads a JSON object text with the keys of a "state" frame and no "t" (the HTTP pull's reply):
// "seq", "full", "gcFloor" and "rows" required, "presence" optional. One of these keys or a
// row's key given twice, wrong types and trailing text fail with the frame error; other keys,
// repeated or not, are skipped.
std::expected<State, RegistryFrameError> read_state_body(std::string_view text);

// Decodes one incoming text (object form, "t" anywhere, or array form with the tag first).
// Keys the variant or a row does not read are skipped, also when repeated; of a key repeated
// inside "fields", "clocks" or "presence" the last value is kept.
std::expected<RegistryServerFrame, RegistryFrameError> read_server_frame(std::string_view text);

}  // namespace rovedizi::sync::registry_room
