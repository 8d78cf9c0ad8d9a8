#include "rpc/frames.h"

#include <boost/json.hpp>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::rpc {
namespace json = boost::json;

namespace {

void append_id(std::string& out, std::uint64_t id) {
  out += "{\"id\":";
  out += std::to_string(id);
}

// Server frames from this size up are read into one arena of their own: a large result (a
// whole transcript, a file) is read once and dropped, and freeing it node by node costs as much
// as reading it. The arena lives as long as any value taken from the frame.
constexpr std::size_t kArenaFrameBytes = 256 * 1024;

std::expected<json::object, std::string> parse_frame_object(std::string_view line,
                                                            json::storage_ptr storage = {},
                                                            bool reject_duplicate_keys = true) {
  auto parsed =
      util::json_parse(line,
                       util::JsonReadOptions{.max_depth = kMaxFrameDepth,
                                             .reject_duplicate_keys = reject_duplicate_keys},
                       std::move(storage));
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(parsed->as_object());
}

// The id must be an unsigned 64-bit integer written without fraction or exponent; the JSON
// reader keeps such numbers as integers, so any double (1.5, 1e3, 2^64) is refused here.
std::expected<std::uint64_t, std::string> read_id(const json::object& object) {
  const json::value* id = object.if_contains("id");
  if (id == nullptr) return std::unexpected(std::string("missing field `id`"));
  if (id->is_uint64()) return id->as_uint64();
  if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
  return std::unexpected(std::string("invalid `id`: expected an unsigned 64-bit integer"));
}

std::expected<bool, std::string> read_flag(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return false;
  if (!v->is_bool()) {
    return std::unexpected("invalid `" + std::string(key) + "`: expected a boolean");
  }
  return v->as_bool();
}

}  // namespace

std::string write_client_frame(const ClientFrame& frame) {
  std::string out;
  out.reserve(128);
  append_id(out, frame.id);
  if (frame.method && !frame.cancel) {
    out += ",\"method\":";
    util::json_append_string(out, *frame.method);
  }
  if (!frame.params.is_null()) {
    out += ",\"params\":";
    util::json_append(out, frame.params);
  }
  if (frame.cancel) out += ",\"cancel\":true";
  out += '}';
  return out;
}

std::string write_server_frame(const ServerFrame& frame) {
  std::string out;
  out.reserve(64);
  append_id(out, frame.id);
  switch (frame.kind) {
    case ServerFrame::Kind::Ok:
      out += ",\"ok\":";
      util::json_append(out, frame.value);
      break;
    case ServerFrame::Kind::Err:
      out += ",\"err\":";
      util::json_append_string(out, frame.error);
      break;
    case ServerFrame::Kind::Item:
      out += ",\"item\":";
      util::json_append(out, frame.value);
      break;
    case ServerFrame::Kind::Done:
      out += ",\"done\":true";
      break;
  }
  out += '}';
  return out;
}

WireText item_frame(std::uint64_t id, std::shared_ptr<const std::string> item_text) {
  std::string head;
  append_id(head, id);
  head += ",\"item\":";
  return WireText(std::move(head), std::move(item_text), "}");
}

std::expected<ClientFrame, std::string> read_client_frame(std::string_view line) {
  auto object = parse_frame_object(line);
  if (!object) return std::unexpected(object.error());
  auto id = read_id(*object);
  if (!id) return std::unexpected(id.error());

  ClientFrame frame;
  frame.id = *id;
  if (const json::value* method = object->if_contains("method"); method && !method->is_null()) {
    if (!method->is_string()) {
      return std::unexpected(std::string("invalid `method`: expected a string"));
    }
    frame.method = std::string(method->as_string());
  }
  if (json::value* params = object->if_contains("params")) frame.params = std::move(*params);
  auto cancel = read_flag(*object, "cancel");
  if (!cancel) return std::unexpected(cancel.error());
  frame.cancel = *cancel;
  return frame;
}

std::expected<ReadServerFrame, std::string> read_server_frame(std::string_view line,
                                                              ServerTrust trust) {
  json::storage_ptr storage;
  if (line.size() >= kArenaFrameBytes)
    storage = json::make_shared_resource<json::monotonic_resource>();
  auto object = parse_frame_object(line, std::move(storage), trust == ServerTrust::Outside);
  if (!object) return std::unexpected(object.error());
  auto id = read_id(*object);
  if (!id) return std::unexpected(id.error());

  const json::value* err = object->if_contains("err");
  if (err && !err->is_null() && !err->is_string()) {
    return std::unexpected(std::string("invalid `err`: expected a string"));
  }
  auto done = read_flag(*object, "done");
  if (!done) return std::unexpected(done.error());

  // The value is move-constructed, never move-assigned: assigning a value of another storage
  // would copy it out of the frame's arena node by node.
  auto with_value = [&](ServerFrame::Kind kind, json::value& value) {
    return ReadServerFrame{
        .id = *id, .kind = kind, .value = json::value(std::move(value)), .error = {}};
  };
  if (err && err->is_string()) {
    ReadServerFrame frame;
    frame.id = *id;
    frame.kind = ServerFrame::Kind::Err;
    frame.error = std::string(err->as_string());
    return frame;
  }
  if (json::value* ok = object->if_contains("ok")) return with_value(ServerFrame::Kind::Ok, *ok);
  if (json::value* item = object->if_contains("item"); item && !item->is_null())
    return with_value(ServerFrame::Kind::Item, *item);
  ReadServerFrame frame;
  frame.id = *id;
  if (*done) frame.kind = ServerFrame::Kind::Done;
  return frame;
}

std::vector<std::string_view> frame_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = util::trim_ascii(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace rovedizi::rpc
