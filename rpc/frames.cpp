#include "rpc/frames.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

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

std::expected<json::object, FrameError> parse_frame_object(std::string_view line,
                                                           json::storage_ptr storage = {},
                                                           bool reject_duplicate_keys = true) {
  auto parsed =
      util::json_parse(line,
                       util::JsonReadOptions{.max_depth = kMaxFrameDepth,
                                             .reject_duplicate_keys = reject_duplicate_keys},
                       std::move(storage));
  if (!parsed) return std::unexpected(FrameError::of_json(std::move(parsed.error())));
  if (!parsed->is_object()) return std::unexpected(FrameError::of(FrameError::Case::NotAnObject));
  return std::move(parsed->as_object());
}

// The id must be an unsigned 64-bit integer written without fraction or exponent; the JSON
// reader keeps such numbers as integers, so any double (1.5, 1e3, 2^64) is refused here.
std::expected<std::uint64_t, FrameError> read_id(const json::object& object) {
  const json::value* id = object.if_contains("id");
  if (id == nullptr) return std::unexpected(FrameError::of(FrameError::Case::NoId));
  if (id->is_uint64()) return id->as_uint64();
  if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
  return std::unexpected(FrameError::of(FrameError::Case::InvalidId));
}

std::expected<bool, FrameError> read_flag(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return false;
  if (!v->is_bool())
    return std::unexpected(FrameError::of(FrameError::Case::NotABoolean, std::string(key)));
  return v->as_bool();
}

// Reads only what lies at the top level of a frame: whether it is an object and its "id"
// members; everything deeper is walked past without being kept.
class TopLevelId {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The id, when the frame is an object with exactly one top-level "id" that reads as one.
  std::optional<std::uint64_t> id() const { return object_ && ids_ == 1 ? id_ : std::nullopt; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) object_ = true;
    return open();
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    id_next_ = key_ == "id";
    if (id_next_) ++ids_;
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return value(); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t number, json::string_view, json::error_code&) {
    if (id_next_ && number >= 0) id_ = static_cast<std::uint64_t>(number);
    return value();
  }
  bool on_uint64(std::uint64_t number, json::string_view, json::error_code&) {
    if (id_next_) id_ = number;
    return value();
  }
  bool on_double(double, json::string_view, json::error_code&) { return value(); }
  bool on_bool(bool, json::error_code&) { return value(); }
  bool on_null(json::error_code&) { return value(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool value() {
    id_next_ = false;
    return true;
  }
  bool open() {
    id_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool object_ = false;
  bool id_next_ = false;  // the next value is a top-level "id"
  std::size_t ids_ = 0;
  std::optional<std::uint64_t> id_;
  std::string key_;
};

}  // namespace

std::string to_string(const FrameError& error) {
  using Case = FrameError::Case;
  switch (error.which) {
    case Case::Json:
      return error.json.message;
    case Case::NotAnObject:
      return "expected a JSON object";
    case Case::NoId:
      return "missing field `id`";
    case Case::InvalidId:
      return "invalid `id`: expected an unsigned 64-bit integer";
    case Case::NotAString:
      return "invalid `" + error.member + "`: expected a string";
    case Case::NotABoolean:
      return "invalid `" + error.member + "`: expected a boolean";
  }
  return "malformed frame";
}

std::optional<std::uint64_t> refused_frame_id(std::string_view line) {
  json::parse_options options;
  // The nesting is bounded by the line: the reader keeps one small entry per level.
  options.max_depth = line.size() + 1;
  json::basic_parser<TopLevelId> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec || used != line.size() || !parser.done()) return std::nullopt;
  return parser.handler().id();
}

std::string refused_frame_text(std::string_view reason) {
  return "malformed frame: " + std::string(reason);
}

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

std::expected<ClientFrame, FrameError> read_client_frame(std::string_view line,
                                                         json::storage_ptr storage) {
  auto object = parse_frame_object(line, std::move(storage));
  if (!object) return std::unexpected(std::move(object.error()));
  auto id = read_id(*object);
  if (!id) return std::unexpected(std::move(id.error()));

  std::optional<std::string> method;
  if (const json::value* named = object->if_contains("method"); named && !named->is_null()) {
    if (!named->is_string()) {
      return std::unexpected(FrameError::of(FrameError::Case::NotAString, "method"));
    }
    method = std::string(named->as_string());
  }
  auto cancel = read_flag(*object, "cancel");
  if (!cancel) return std::unexpected(std::move(cancel.error()));
  // The params are move-constructed, keeping the storage they were parsed into; assigning them
  // to a value of the default storage would copy them node by node.
  json::value* params = object->if_contains("params");
  return ClientFrame{*id, std::move(method), params ? json::value(std::move(*params)) : nullptr,
                     *cancel};
}

std::expected<ReadServerFrame, FrameError> read_server_frame(std::string_view line,
                                                             ServerTrust trust) {
  json::storage_ptr storage;
  if (line.size() >= kArenaFrameBytes)
    storage = json::make_shared_resource<json::monotonic_resource>();
  auto object = parse_frame_object(line, std::move(storage), trust == ServerTrust::Outside);
  if (!object) return std::unexpected(std::move(object.error()));
  auto id = read_id(*object);
  if (!id) return std::unexpected(std::move(id.error()));

  const json::value* err = object->if_contains("err");
  if (err && !err->is_null() && !err->is_string()) {
    return std::unexpected(FrameError::of(FrameError::Case::NotAString, "err"));
  }
  auto done = read_flag(*object, "done");
  if (!done) return std::unexpected(std::move(done.error()));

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
