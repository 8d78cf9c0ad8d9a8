/*
 * Builds the client's frames and decodes the server's in two stages. Bytes first become a
 * ChatFrame, whose kind is kept as received and not checked, and the caller then picks the typed
 * reader that suits it. Those readers share HeaderReader, which keeps the first fault and turns
 * later reads into no-ops, so the order of reads in a reader decides which fault is reported. Keys
 * given twice are noted while parsing but judged only when a typed reader asks for them. The error
 * header takes a lenient path of its own that cannot fail.
 */
#include "sync/chat_room/frames.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"

namespace rovedizi::sync::chat_room {

namespace json = boost::json;

namespace {

// The length field counts the header alone. The payload has no length of its own: it runs to the
// end of the frame, so whatever carries the frame must keep its bounds. Shifting the bytes out one
// by one gives the same order on any host: a header of 31 bytes is written as 1f 00 00 00.
std::string assemble(std::uint8_t kind, std::string_view header, std::string_view payload) {
  std::string frame;
  frame.reserve(5 + header.size() + payload.size());
  frame.push_back(static_cast<char>(kind));
  const auto h = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  frame.append(header);
  frame.append(payload);
  return frame;
}

// Needs at least four bytes; both callers check the size first. It folds from the last byte down,
// so 1f 00 00 00 gives 31.
std::uint32_t read_le32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    // Without the unsigned cast, a byte of 0x80 or more would sign-extend where char is signed and
    // overwrite the higher bits.
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

// The walk of a typed header: each named field is read once, checked for its type.
class HeaderReader {
 public:
  // Keeps a reference, so the frame must outlive the reader.
  explicit HeaderReader(const ChatFrame& frame) : frame_(frame) {}

  // When the key is absent and optional, or an earlier read failed, `out` keeps the default the
  // caller gave it. The same holds for the other two reads.
  void u64(std::string_view key, std::uint64_t& out, bool required = true) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (auto n = util::json_fields::as_u64(*v)) {
      out = *n;
    } else {
      fail(key, HeaderError::Kind::NotUnsigned);
    }
  }
  void text(std::string_view key, std::string& out, bool required = true) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (!v->is_string()) return fail(key, HeaderError::Kind::NotString);
    out = std::string(v->get_string());
  }
  void boolean(std::string_view key, bool& out, bool required = true) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (!v->is_bool()) return fail(key, HeaderError::Kind::NotBoolean);
    out = v->get_bool();
  }

  template <class T>
  std::expected<T, HeaderError> result(T value) const {
    // One check after all the reads is enough, because the first fault sticks. A partly filled
    // value is dropped with it.
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  const json::value* find(std::string_view key, bool required) {
    if (error_) return nullptr;
    // Tested before the lookup, since the object holds the last value of a repeated key and would
    // look well formed. It is reported only when the walk gets here: an ack header with "seq"
    // twice and no "batchId" is reported as missing "batchId".
    if (std::ranges::find(frame_.repeated_keys, key) != frame_.repeated_keys.end()) {
      error_ = HeaderError{HeaderError::Kind::RepeatedKey, {}};
      return nullptr;
    }
    const json::value* v = frame_.header.if_contains(key);
    if (!v && required) fail(key, HeaderError::Kind::Missing);
    return v;
  }
  void fail(std::string_view key, HeaderError::Kind kind) {
    if (!error_) error_ = HeaderError{kind, std::string(key)};
  }

  const ChatFrame& frame_;
  std::optional<HeaderError> error_;
};

// Repeated keys are not looked at, so the last value is the one returned.
std::string loose_text(const json::object& header, std::string_view key, std::string fallback) {
  const json::value* v = header.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return fallback;
}

}  // namespace

namespace chat_frames {

std::string encode_hello(std::uint64_t cursor, std::string_view device) {
  std::string header = "{\"cursor\":" + std::to_string(cursor) + ",\"device\":";
  // The device is free text and must be escaped: d"1 is written as d\"1. The cursor is only digits
  // and can be joined as it is.
  util::json_append_string(header, device);
  header += '}';
  return assemble(kHello, header, {});
}

std::string encode_subscribe(std::uint64_t after, bool exclude_own) {
  const std::string header = "{\"after\":" + std::to_string(after) +
                             ",\"excludeOwn\":" + (exclude_own ? "true" : "false") + "}";
  return assemble(kSubscribe, header, {});
}

// The update follows the header as raw bytes, so zero bytes in it survive, and an empty update
// gives a frame that ends with its header.
std::string encode_push(std::string_view batch_id, std::string_view update) {
  std::string header = "{\"batchId\":";
  util::json_append_string(header, batch_id);
  header += '}';
  return assemble(kPush, header, update);
}

std::string encode_probe() {
  return assemble(kProbe, "{}", {});
}

}  // namespace chat_frames

std::optional<ChatFrame> parse_pulled_frame(std::string_view bytes) {
  if (bytes.size() < 5) return std::nullopt;
  const std::uint32_t h = read_le32(bytes.substr(1, 4));
  // Bounding the length here keeps both later substr calls in range. With 7 bytes and a declared
  // length of 3, 5 + 3 is above 7 and the frame is refused.
  if (h > kMaxHeaderLen || 5 + static_cast<std::size_t>(h) > bytes.size()) return std::nullopt;
  const std::string_view header_text = bytes.substr(5, h);
  ChatFrame frame;
  auto parsed = util::json_parse(header_text);
  if (!parsed) {
    // A repeated key leaves the frame readable; only the typed reads of that key fail.
    util::JsonReadOptions lenient;
    lenient.reject_duplicate_keys = false;
    parsed = util::json_parse(header_text, lenient);
    if (!parsed) return std::nullopt;
    for (auto& repeat : util::json_repeated_keys(header_text, lenient.max_depth)) {
      // An empty path means a key of the header itself. In {"x":{"seq":1,"seq":2}} the repeat lies
      // inside "x", so "seq" is not recorded and stays readable.
      if (repeat.path.empty()) frame.repeated_keys.push_back(std::move(repeat.key));
    }
  }
  if (!parsed->is_object()) return std::nullopt;
  frame.kind = static_cast<std::uint8_t>(bytes[0]);
  frame.header = std::move(parsed->get_object());
  frame.payload = std::string(bytes.substr(5 + h));
  return frame;
}

std::vector<ChatFrame> split_pulled_frames(std::string_view body) {
  std::vector<ChatFrame> frames;
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap. One to three bytes left over end
  // the loop.
  while (body.size() - at >= 4) {
    const std::uint32_t len = read_le32(body.substr(at, 4));
    at += 4;
    if (len > body.size() - at) break;
    // A record that does not parse is dropped but still stepped over, which keeps the later ones
    // aligned. The first frame returned is therefore the first that parsed, not always the first
    // record.
    if (auto frame = parse_pulled_frame(body.substr(at, len))) frames.push_back(std::move(*frame));
    at += len;
  }
  return frames;
}

std::string to_string(const HeaderError& error) {
  using Kind = HeaderError::Kind;
  const std::string key = "\"" + error.key + "\" ";
  switch (error.kind) {
    case Kind::RepeatedKey:
      return "repeated key in header";
    case Kind::Missing:
      return key + "is missing";
    case Kind::NotUnsigned:
      return key + "is not an unsigned integer";
    case Kind::NotString:
      return key + "is not a string";
    case Kind::NotBoolean:
      return key + "is not a boolean";
  }
  // Reached only for a value outside the enumerators.
  return key + "is missing";
}

std::expected<StateHeader, HeaderError> read_state_header(const ChatFrame& frame) {
  StateHeader s;
  HeaderReader r(frame);
  r.u64("headSeq", s.head_seq);
  r.u64("seqFloor", s.seq_floor);
  r.u64("checkpointSeq", s.checkpoint_seq);
  r.u64("checkpointSize", s.checkpoint_size);
  // The two row totals may be absent and then stay 0, but when present they must be unsigned and
  // not repeated.
  r.u64("rowCount", s.row_count, false);
  r.u64("rowBytes", s.row_bytes, false);
  return r.result(s);
}

std::expected<RowHeader, HeaderError> read_row_header(const ChatFrame& frame) {
  RowHeader row;
  HeaderReader r(frame);
  r.u64("seq", row.seq);
  r.text("device", row.device);
  r.text("batchId", row.batch_id);
  return r.result(std::move(row));
}

std::expected<RowsDoneHeader, HeaderError> read_rows_done(const ChatFrame& frame) {
  RowsDoneHeader done;
  HeaderReader r(frame);
  r.u64("headSeq", done.head_seq);
  return r.result(done);
}

std::expected<AckHeader, HeaderError> read_ack_header(const ChatFrame& frame) {
  AckHeader ack;
  HeaderReader r(frame);
  r.text("batchId", ack.batch_id);
  r.u64("seq", ack.seq);
  // An absent "dup" reads as false, while a present one must be a real boolean: 1 is a fault.
  r.boolean("dup", ack.dup, false);
  return r.result(std::move(ack));
}

std::expected<ProbeOkHeader, HeaderError> read_probe_ok(const ChatFrame& frame) {
  ProbeOkHeader ok;
  HeaderReader r(frame);
  r.u64("headSeq", ok.head_seq);
  return r.result(ok);
}

ErrorFields read_error_fields(const ChatFrame& frame) {
  using Refusal = ErrorFields::Refusal;
  ErrorFields fields{Refusal::Other, loose_text(frame.header, "code", "?"),
                     loose_text(frame.header, "message", ""),
                     loose_text(frame.header, "batchId", "")};
  static constexpr std::pair<std::string_view, Refusal> kCodes[] = {
      {"too_large", Refusal::TooLarge},
      {"bad_push", Refusal::BadPush},
      {"empty", Refusal::Empty},
      {"quota", Refusal::Quota},
  };
  for (const auto& [word, refusal] : kCodes) {
    // The match is exact and case-sensitive, so "Quota" stays Other. The code text is kept either
    // way for the caller to show.
    if (fields.code == word) fields.refusal = refusal;
  }
  return fields;
}

}  // namespace rovedizi::sync::chat_room
