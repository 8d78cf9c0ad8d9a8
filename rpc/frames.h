// The request and answer frames of engine RPC, the same on every transport: compact JSON
// objects, one per line of a text message.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/wire_text.h"
#include "util/json_read.h"

namespace rovedizi::rpc {

// A request from the client: a call names a method, a cancel withdraws the call with that id.
// A frame with neither is no request at all.
struct ClientFrame {
  std::uint64_t id = 0;
  std::optional<std::string> method;
  boost::json::value params;  // null when the frame had none
  bool cancel = false;

  bool is_cancel() const { return cancel; }
  bool is_call() const { return !cancel && method.has_value(); }
};

// An answer from the server: exactly one of a reply value, an error text, a stream item or
// the end of the stream.
struct ServerFrame {
  enum class Kind { Ok, Err, Item, Done };

  std::uint64_t id = 0;
  Kind kind = Kind::Done;
  boost::json::value value;  // Ok and Item
  std::string error;         // Err

  static ServerFrame ok(std::uint64_t id, boost::json::value value) {
    return {id, Kind::Ok, std::move(value), {}};
  }
  static ServerFrame err(std::uint64_t id, std::string text) {
    return {id, Kind::Err, nullptr, std::move(text)};
  }
  static ServerFrame item(std::uint64_t id, boost::json::value value) {
    return {id, Kind::Item, std::move(value), {}};
  }
  static ServerFrame done(std::uint64_t id) { return {id, Kind::Done, nullptr, {}}; }
};

// What the client reader takes from one line: the first member present in the order err,
// ok, item, done. A frame holding none of them (or only a null item) carries nothing.
struct ReadServerFrame {
  std::uint64_t id = 0;
  std::optional<ServerFrame::Kind> kind;
  boost::json::value value;
  std::string error;
};

// Largest nesting of arrays and objects on one line, the frame's own object included.
inline constexpr std::size_t kMaxFrameDepth = 127;

// Compact JSON, keys in declared order, members holding nothing left out.
std::string write_client_frame(const ClientFrame& frame);
std::string write_server_frame(const ServerFrame& frame);
// The item frame of an item already written as compact JSON text, sharing that text.
WireText item_frame(std::uint64_t id, std::shared_ptr<const std::string> item_text);

// Whom a client reads frames from. Frames of a peer outside the process's own machine and user
// are read with every check; the local engine writes its frames with its own writer, which
// never repeats a key within an object, so its frames are read without the check of the
// frame's own keys (a repeated key would keep its last value).
enum class ServerTrust { Outside, LocalEngine };

// Why a line is no frame. Each case has one fixed text (to_string); the member a case names
// and the JSON reader's error travel in fields.
struct FrameError {
  enum class Case {
    Json,         // not JSON by the frame's rules: the reader's message, whole
    NotAnObject,  // "expected a JSON object"
    NoId,         // "missing field `id`"
    InvalidId,    // "invalid `id`: expected an unsigned 64-bit integer"
    NotAString,   // "invalid `<member>`: expected a string"
    NotABoolean,  // "invalid `<member>`: expected a boolean"
  };

  Case which = Case::Json;
  std::string member;        // NotAString, NotABoolean: the member's key
  util::JsonReadError json;  // Json: the reader's error

  static FrameError of(Case which, std::string member = {}) {
    return {which, std::move(member), {}};
  }
  static FrameError of_json(util::JsonReadError json) { return {Case::Json, {}, std::move(json)}; }
};

std::string to_string(const FrameError& error);

// Strict readers of one line: a key of the frame's own object given twice refuses it, while the
// values inside (params, a reply, an item) keep the last of a repeated key. A client frame's
// params are made with `storage` (the default resource without one).
std::expected<ClientFrame, FrameError> read_client_frame(std::string_view line,
                                                         boost::json::storage_ptr storage = {});
std::expected<ReadServerFrame, FrameError> read_server_frame(
    std::string_view line, ServerTrust trust = ServerTrust::Outside);

// The id of a client frame the strict reader refused, when one can still be read: the line is
// one JSON object (at any nesting depth, with repeated keys inside) whose top level holds the
// key "id" once, with an unsigned 64-bit integer. Such a frame is answered rather than dropped.
std::optional<std::uint64_t> refused_frame_id(std::string_view line);
// The error answering a refused frame: "malformed frame: " and the reader's error's text.
std::string refused_frame_text(std::string_view reason);

// Splits a text message into the lines that hold frames: at line feeds, each trimmed of
// white space, empty lines left out.
std::vector<std::string_view> frame_lines(std::string_view text);

}  // namespace rovedizi::rpc
