#include "rpc/frames.h"

#include <boost/json.hpp>

#include <limits>
#include <vector>

#include "util/ascii.h"
#include "util/hex.h"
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

// A key of the frame's own object given twice refuses the frame; an object inside its values
// keeps the last of a repeated key, as a parsed value holds each key once.
std::expected<json::object, FrameError> parse_frame_object(std::string_view line,
                                                           json::storage_ptr storage = {},
                                                           bool reject_duplicate_keys = true) {
  auto parsed =
      util::json_parse(line,
                       util::JsonReadOptions{.max_depth = kMaxFrameDepth,
                                             .reject_duplicate_keys = reject_duplicate_keys,
                                             .duplicate_key_levels = 1},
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

// Whether the characters of a string, one at a time, spell "id".
class IdMatch {
 public:
  void add(char32_t c) {
    if (same_ && matched_ < kId.size() && c == static_cast<char32_t>(kId[matched_])) {
      ++matched_;
    } else {
      same_ = false;
    }
  }
  bool matched() const { return same_ && matched_ == kId.size(); }

 private:
  static constexpr std::string_view kId = "id";
  std::size_t matched_ = 0;
  bool same_ = true;
};

// Walks one line as JSON without recursion, to find the "id" members at the top level of a
// frame the strict reader refused. Its nesting is bounded only by the line: each open array or
// object takes one bit. It reads what the frames' reader reads: RFC 8259 text, strings of
// well-formed UTF-8, a lone surrogate escape read as a character.
class TopLevelIdScan {
 public:
  explicit TopLevelIdScan(std::string_view line) : text_(line) {}

  // The id, when the line is one JSON object with exactly one top-level "id" that reads as an
  // unsigned 64-bit integer.
  std::optional<std::uint64_t> id() {
    skip_space();
    if (at_end() || text_[pos_] != '{') return std::nullopt;
    if (!walk()) return std::nullopt;
    skip_space();
    if (!at_end() || ids_ != 1) return std::nullopt;
    return id_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  enum class Step { Failed, Scalar, Opened };

  // Every value from the top-level object to its end, one open container per bit of `open_`
  // (true for an object).
  bool walk() {
    for (;;) {
      const Step step = value();
      if (step == Step::Failed) return false;
      if (step == Step::Opened && !closes_at_once()) {
        if (open_.back() && !key()) return false;
        continue;  // the container's first value
      }
      if (!after_value()) return false;
      if (open_.empty()) return true;
    }
  }

  // One value; a container is only opened, its members come in later turns of walk().
  Step value() {
    skip_space();
    if (at_end()) return Step::Failed;
    const bool id_value = id_next_;
    id_next_ = false;
    bool read = false;
    switch (peek()) {
      case '{':
      case '[':
        open_.push_back(peek() == '{');
        ++pos_;
        return Step::Opened;
      case '"':
        read = string(false);
        break;
      case 't':
        read = word("true");
        break;
      case 'f':
        read = word("false");
        break;
      case 'n':
        read = word("null");
        break;
      default:
        read = number(id_value);
        break;
    }
    return read ? Step::Scalar : Step::Failed;
  }

  // Whether the container just opened is empty: after_value then closes it.
  bool closes_at_once() {
    skip_space();
    return !at_end() && peek() == (open_.back() ? '}' : ']');
  }

  // What follows a value: the containers it closes, then a comma and the next member, or the
  // end of the top-level object.
  bool after_value() {
    for (;;) {
      skip_space();
      if (at_end()) return false;
      const char c = peek();
      const bool object = open_.back();
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open_.pop_back();
        if (open_.empty()) return true;
        continue;
      }
      if (c != ',') return false;
      ++pos_;
      return object ? key() : true;
    }
  }

  // A member's key and its colon; a top-level "id" marks the value that follows.
  bool key() {
    skip_space();
    if (at_end() || peek() != '"') return false;
    const bool top = open_.size() == 1;
    if (!string(top)) return false;
    if (top && key_is_id_) {
      ++ids_;
      id_next_ = true;
    }
    return take(':');
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // A string from its opening quote; `compare` tells whether to note if it reads as "id".
  bool string(bool compare) {
    ++pos_;
    IdMatch match;
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        key_is_id_ = compare && match.matched();
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(match)) return false;
        continue;
      }
      if (c < 0x80) {
        match.add(static_cast<char32_t>(c));
        ++pos_;
        continue;
      }
      const util::Decoded decoded = util::decode_at(text_, pos_);
      if (decoded.code_point == 0xFFFD && decoded.length == 1) return false;  // not UTF-8
      match.add(decoded.code_point);
      pos_ += decoded.length;
    }
    return false;
  }

  bool escape(IdMatch& match) {
    ++pos_;
    if (at_end()) return false;
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        match.add(static_cast<char32_t>(c));
        return true;
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        match.add(U'\b');  // a control character: never part of "id"
        return true;
      case 'u':
        return unicode_escape(match);
      default:
        return false;
    }
  }

  bool unicode_escape(IdMatch& match) {
    if (text_.size() - pos_ < 4) return false;
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = util::hex_digit_value(text_[pos_ + i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    pos_ += 4;
    match.add(unit);
    return true;
  }

  // A number by JSON's grammar. As the frames' reader does, an integer without fraction or
  // exponent is kept as one when it fits; of those, the top-level "id" takes a non-negative one
  // (minus zero included).
  bool number(bool id_value) {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !util::is_ascii_digit(peek())) return false;
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && util::is_ascii_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        magnitude = magnitude * 10 + digit;
        ++pos_;
      }
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
      integer = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
      integer = false;
    }
    if (id_value && integer && fits && (!negative || magnitude == 0)) id_ = magnitude;
    return true;
  }

  bool digits() {
    const std::size_t from = pos_;
    while (!at_end() && util::is_ascii_digit(peek())) ++pos_;
    return pos_ > from;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;
  bool id_next_ = false;    // the next value is a top-level "id"
  bool key_is_id_ = false;  // the key just read is "id"
  std::size_t ids_ = 0;
  std::optional<std::uint64_t> id_;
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
  return TopLevelIdScan(line).id();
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
