/*
 * Translates between the registry room's JSON messages and typed frames. Outgoing frames are
 * written straight into a string. Incoming text is parsed, checked for repeats of keys that
 * matter, and then read into the variant its tag names; a frame in array form is first turned into
 * an object, so both forms share one reader. The body of the HTTP pull takes the same path as an
 * untagged "state". Each failure comes back as a structured error, which is put into words
 * separately.
 */
#include "sync/registry_room/frames.h"

#include <boost/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "util/json_error.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/overloaded.h"

namespace rovedizi::sync::registry_room {

namespace json = boost::json;

namespace {

// The frame's object counts as the first level: 127 levels in all decode.
constexpr std::size_t kMaxDepth = 127;

// Serializing the text as a JSON string adds the quotes and the escapes, so ids and names may hold
// any characters that need them.
void append_string(std::string& out, std::string_view text) {
  out += json::serialize(json::string_view(text.data(), text.size()));
}

using Fail = std::unexpected<RegistryFrameError>;
using Case = RegistryFrameError::Case;
using Want = RegistryFrameError::Want;

Fail fail(Case which, std::string key = {}) {
  // `Want::String` is a mere filler here, since `to_string` looks at `want` for WrongType alone.
  return Fail(RegistryFrameError{which, std::move(key), Want::String, {}});
}
Fail wrong_type(std::string_view key, Want want) {
  return Fail(RegistryFrameError{Case::WrongType, std::string(key), want, {}});
}

// The key order of each variant and of a row, for the array form.
const std::vector<std::string_view>& keys_of(std::string_view tag) {
  // These lists serve two purposes: their order gives the positions in the array form, and their
  // entries are the keys whose repeats are refused. Reordering one changes how array frames are
  // read. Being static, they can be returned by reference.
  static const std::vector<std::string_view> state{"seq", "full", "gcFloor", "rows", "presence"};
  static const std::vector<std::string_view> rows{"seq", "rows"};
  static const std::vector<std::string_view> ack{"batch", "seq", "applied"};
  static const std::vector<std::string_view> presence{"device", "at"};
  static const std::vector<std::string_view> probe_ok{"seq"};
  static const std::vector<std::string_view> error{"code", "message"};
  static const std::vector<std::string_view> none;
  if (tag == "state") return state;
  if (tag == "rows") return rows;
  if (tag == "ack") return ack;
  if (tag == "presence") return presence;
  if (tag == "probe-ok") return probe_ok;
  if (tag == "error") return error;
  // An unknown tag gets an empty list, so the frame goes on to `read_variant`, which reports the
  // tag.
  return none;
}

// The order is that of a row in array form, and the same list decides which repeated keys make a
// row invalid.
const std::vector<std::string_view> kRowKeys{"kind",   "id",     "seq",   "deleted",
                                             "delHlc", "fields", "clocks"};

// The array form as an object of the declared keys (elements past the keys are ignored).
json::object array_as_object(const json::array& values, std::size_t skip,
                             const std::vector<std::string_view>& keys) {
  json::object object;
  // With `skip` 1 and the keys of "rows", the frame ["rows",7,[]] becomes {"seq":7,"rows":[]}. A
  // short array leaves its last keys out, and they are then treated as missing.
  for (std::size_t i = skip; i < values.size() && i - skip < keys.size(); ++i) {
    object[keys[i - skip]] = values[i];
  }
  return object;
}

std::expected<std::uint64_t, RegistryFrameError> read_u64(const json::value& value,
                                                          std::string_view key) {
  // A JSON integer may be held as signed or unsigned, so both kinds are taken: 7 held as int64
  // gives 7. A value of -1 or 7.0 is a WrongType error, with no rounding or wrapping.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  return wrong_type(key, Want::U64);
}

std::expected<std::int64_t, RegistryFrameError> read_i64(const json::value& value,
                                                         std::string_view key) {
  // A number held as uint64, such as one above the int64 maximum, is refused rather than wrapped
  // to a negative one.
  if (value.is_int64()) return value.get_int64();
  return wrong_type(key, Want::I64);
}

std::expected<std::string, RegistryFrameError> read_string(const json::value& value,
                                                           std::string_view key) {
  if (value.is_string()) return std::string(value.get_string());
  return wrong_type(key, Want::String);
}

// The key's value; when it is missing, `error` becomes that key's (the last missing key's wins).
const json::value* required(const json::object& o, std::string_view key,
                            std::optional<RegistryFrameError>& error) {
  const json::value* value = o.if_contains(key);
  if (value == nullptr)
    error = RegistryFrameError{Case::MissingKey, std::string(key), Want::String, {}};
  return value;
}

std::expected<std::vector<reg::RegistryRow>, RegistryFrameError> read_rows(
    const json::value& value) {
  if (!value.is_array()) return wrong_type("rows", Want::Array);
  std::vector<reg::RegistryRow> rows;
  // The first row that cannot be read fails the whole list, so a frame is never delivered with
  // some of its rows left out.
  for (const json::value& item : value.get_array()) {
    // Rows may come in array form independently of the frame's own form. An object row is copied,
    // because the step below may remove a key from it.
    json::value object =
        item.is_array() ? json::value(array_as_object(item.get_array(), 0, kRowKeys)) : item;
    // A null "delHlc" is removed so that `read_row` sees the key as absent. The array form needs
    // this in particular, as it can't leave out a middle element.
    if (object.is_object() && object.as_object().contains("delHlc") &&
        object.as_object().at("delHlc").is_null()) {
      object.as_object().erase("delHlc");
    }
    auto row = reg::read_row(object);
    if (!row) return Fail(RegistryFrameError{Case::Row, {}, Want::String, std::move(row.error())});
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<RegistryServerFrame, RegistryFrameError> read_variant(std::string_view tag,
                                                                    const json::object& o) {
  // In each branch the required keys are looked up before any value is checked, so a missing key
  // is reported ahead of a wrong type. For {"t":"state"} all three are missing and the error names
  // "rows", the last one looked up.
  std::optional<RegistryFrameError> error;
  if (tag == "state") {
    State state;
    const auto* seq = required(o, "seq", error);
    const auto* full = required(o, "full", error);
    const auto* rows = required(o, "rows", error);
    if (!seq || !full || !rows) return Fail(*error);
    auto s = read_u64(*seq, "seq");
    if (!s) return Fail(s.error());
    state.seq = *s;
    if (!full->is_bool()) return wrong_type("full", Want::Boolean);
    state.full = full->get_bool();
    // "gcFloor" may be left out of a tagged or array frame, and `gc_floor` then keeps its default.
    // A null is not the same as absent: it fails as a WrongType error.
    if (const auto* floor = o.if_contains("gcFloor")) {
      auto f = read_u64(*floor, "gcFloor");
      if (!f) return Fail(f.error());
      state.gc_floor = *f;
    }
    auto r = read_rows(*rows);
    if (!r) return Fail(r.error());
    state.rows = std::move(*r);
    // "presence" is optional in the same way, but if it is there it must be an object, not null.
    if (const auto* presence = o.if_contains("presence")) {
      if (!presence->is_object()) return wrong_type("presence", Want::Object);
      for (const auto& [device, at] : presence->get_object()) {
        // A bad stamp is reported under "presence", not under the device's name.
        auto stamp = read_i64(at, "presence");
        if (!stamp) return Fail(stamp.error());
        state.presence.emplace_back(std::string(device), *stamp);
      }
    }
    return state;
  }
  if (tag == "rows") {
    const auto* seq = required(o, "seq", error);
    const auto* rows = required(o, "rows", error);
    if (!seq || !rows) return Fail(*error);
    auto s = read_u64(*seq, "seq");
    if (!s) return Fail(s.error());
    auto r = read_rows(*rows);
    if (!r) return Fail(r.error());
    return Rows{*s, std::move(*r)};
  }
  if (tag == "ack") {
    const auto* batch = required(o, "batch", error);
    const auto* seq = required(o, "seq", error);
    const auto* applied = required(o, "applied", error);
    if (!batch || !seq || !applied) return Fail(*error);
    auto b = read_string(*batch, "batch");
    auto s = read_u64(*seq, "seq");
    auto a = read_u64(*applied, "applied");
    // All three values have been read by now; the order of these checks decides which error is
    // reported when several are wrong.
    if (!b) return Fail(b.error());
    if (!s) return Fail(s.error());
    if (!a) return Fail(a.error());
    return Ack{std::move(*b), *s, *a};
  }
  if (tag == "presence") {
    const auto* device = required(o, "device", error);
    const auto* at = required(o, "at", error);
    if (!device || !at) return Fail(*error);
    auto d = read_string(*device, "device");
    auto a = read_i64(*at, "at");
    if (!d) return Fail(d.error());
    if (!a) return Fail(a.error());
    return Presence{std::move(*d), *a};
  }
  if (tag == "probe-ok") {
    const auto* seq = required(o, "seq", error);
    if (!seq) return Fail(*error);
    auto s = read_u64(*seq, "seq");
    if (!s) return Fail(s.error());
    return ProbeOk{*s};
  }
  if (tag == "error") {
    const auto* code = required(o, "code", error);
    const auto* message = required(o, "message", error);
    if (!code || !message) return Fail(*error);
    auto c = read_string(*code, "code");
    auto m = read_string(*message, "message");
    if (!c) return Fail(c.error());
    if (!m) return Fail(m.error());
    return Error{std::move(*c), std::move(*m)};
  }
  // An unknown tag is an error that carries the tag, so a caller can tell it from a malformed
  // frame.
  return fail(Case::UnknownTag, std::string(tag));
}

}  // namespace

// Appends to `out` without clearing it, so text already there stays in front of the frame.
void encode_client_frame(const RegistryClientFrame& frame, std::string& out) {
  // The visitor has no catch-all, so a new kind of client frame does not compile until it is given
  // its own encoding here.
  std::visit(util::Overloaded{
                 [&](const Hello& hello) {
                   out += R"({"t":"hello","cursor":)";
                   // The key is written even without a cursor: a hello from "d1" then reads
                   // {"t":"hello","cursor":null,"device":"d1"}.
                   out += hello.cursor ? std::to_string(*hello.cursor) : "null";
                   out += R"(,"device":)";
                   append_string(out, hello.device);
                   out += '}';
                 },
                 [&](const Push& push) {
                   out += R"({"t":"push","batch":)";
                   append_string(out, push.batch);
                   out += R"(,"ops":[)";
                   for (std::size_t i = 0; i < push.ops.size(); ++i) {
                     if (i > 0) out += ',';
                     reg::append_op_json(out, push.ops[i]);
                   }
                   out += "]}";
                 },
                 [&](const PresenceStamp& presence) {
                   out += R"({"t":"presence","at":)";
                   out += std::to_string(presence.at);
                   out += '}';
                 },
                 [&](const Probe&) { out += R"({"t":"probe"})"; },
             },
             frame);
}

std::string encode_client_frame(const RegistryClientFrame& frame) {
  std::string out;
  encode_client_frame(frame, out);
  return out;
}

namespace {

// One message's JSON value (127 levels at most, nothing after it; of a key given twice in one
// object the last value stays) and the keys it repeats.
struct Message {
  json::value value;
  // Empty when the strict parse succeeded; otherwise it holds the repeats at every level, whether
  // or not they matter to the decoder.
  std::vector<util::JsonRepeatedKey> repeats;
};

std::expected<Message, RegistryFrameError> parse_message(std::string_view text) {
  util::JsonReadOptions options;
  options.max_depth = kMaxDepth;
  options.reject_duplicate_keys = true;
  // Nearly every message repeats nothing and is read once.
  if (auto strict = util::json_parse(text, options)) return Message{std::move(*strict), {}};
  // The strict parse may have failed over a repeated key or over the syntax. Reading again with
  // repeats allowed separates the two: bad syntax fails once more, and that second error is the
  // one reported.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(text, options);
  if (!parsed)
    return Fail(RegistryFrameError{Case::Syntax, {}, Want::String, std::move(parsed.error())});
  // The repeats are collected from the text, because the parsed value has kept just one value per
  // key.
  return Message{std::move(*parsed), util::json_repeated_keys(text, kMaxDepth)};
}

// How a message holds its variant's keys: an object with "t", an array after the tag, or the
// untagged object of the HTTP pull.
enum class Form { Tagged, Array, Body };

// Where the variant's rows stand in its top value, if it has rows.
std::optional<util::JsonStep> rows_step(Form form, const std::vector<std::string_view>& keys) {
  // For "state" the key "rows" has index 3, so in an array frame the rows stand at element 4, one
  // further on because of the tag. Variants without rows give no step, which turns the row check
  // off.
  const auto at = std::ranges::find(keys, "rows");
  if (at == keys.end()) return std::nullopt;
  if (form != Form::Array) return util::JsonStep(std::string("rows"));
  return util::JsonStep(static_cast<std::size_t>(at - keys.begin()) + 1);  // after the tag
}

// A repeat of a key the decoder reads: "t" or one of the variant's `keys` in the top object, or
// a row's key in a row of "rows". Repeats anywhere else (unknown keys, "fields", "clocks",
// "presence") are skipped with the values they hold.
std::optional<RegistryFrameError> repeated_known_key(const Message& message, Form form,
                                                     const std::vector<std::string_view>& keys) {
  auto listed = [](const std::vector<std::string_view>& list, std::string_view key) {
    return std::ranges::find(list, key) != list.end();
  };
  const std::optional<util::JsonStep> rows_at = rows_step(form, keys);
  for (const util::JsonRepeatedKey& repeat : message.repeats) {
    // An array frame has no keys at its top. In the HTTP body "t" is not read, so a repeat of it
    // does not count there.
    const bool top_key = form != Form::Array &&
                         (listed(keys, repeat.key) || (form == Form::Tagged && repeat.key == "t"));
    if (repeat.path.empty() && top_key) {
      return RegistryFrameError{Case::RepeatedKey, repeat.key, Want::String, {}};
    }
    // A path of two steps, the rows and then an index, means the repeat is in the row object
    // itself. In {"t":"rows","seq":1,"rows":[{"id":"a","id":"b"}]} the path is "rows", 0 and the
    // key is "id", which is refused. A repeat inside the row's "fields" has a longer path and is
    // passed over.
    const bool in_row = rows_at && repeat.path.size() == 2 && repeat.path[0] == *rows_at &&
                        std::holds_alternative<std::size_t>(repeat.path[1]);
    if (in_row && listed(kRowKeys, repeat.key)) {
      return RegistryFrameError{Case::Row, {}, Want::String, util::duplicate_field(repeat.key)};
    }
  }
  return std::nullopt;
}

std::expected<RegistryServerFrame, RegistryFrameError> read_frame(std::string_view text) {
  auto parsed = parse_message(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->value.is_array()) {
    const json::array& values = parsed->value.get_array();
    // The emptiness test must come first, since the second one reads element 0.
    if (values.empty() || !values[0].is_string()) return fail(Case::ArrayWithoutTag);
    const std::string tag(values[0].get_string());
    const auto& keys = keys_of(tag);
    // Repeats are checked before the variant is read, so they are reported ahead of missing keys
    // and wrong types.
    if (auto repeated = repeated_known_key(*parsed, Form::Array, keys)) return Fail(*repeated);
    return read_variant(tag, array_as_object(values, 1, keys));
  }
  if (!parsed->value.is_object()) return fail(Case::NotObjectOrArray);
  const json::object& o = parsed->value.get_object();
  const json::value* tag = o.if_contains("t");
  if (tag == nullptr) return fail(Case::NoTag);
  if (!tag->is_string()) return wrong_type("t", Want::String);
  const std::string name(tag->get_string());
  // If "t" itself is repeated, `name` comes from its last value, but the frame is refused here
  // whatever that value is.
  if (auto repeated = repeated_known_key(*parsed, Form::Tagged, keys_of(name)))
    return Fail(*repeated);
  return read_variant(name, o);
}

std::expected<State, RegistryFrameError> read_state(std::string_view text) {
  auto parsed = parse_message(text);
  if (!parsed) return Fail(parsed.error());
  // Unlike a socket frame, the body has no array form.
  if (!parsed->value.is_object()) return fail(Case::BodyNotObject);
  const json::object& o = parsed->value.get_object();
  if (auto repeated = repeated_known_key(*parsed, Form::Body, keys_of("state")))
    return Fail(*repeated);
  // The shared reader takes "gcFloor" as optional, so the body's stricter rule has to be applied
  // here. It comes before the other keys: the body {} is reported as missing "gcFloor".
  if (!o.contains("gcFloor")) return fail(Case::MissingKey, "gcFloor");
  auto read = read_variant("state", o);
  if (!read) return Fail(read.error());
  // With the tag "state" a successful read always holds a State, so this `std::get` cannot throw.
  return std::get<State>(std::move(*read));
}

}  // namespace

std::string to_string(const RegistryFrameError& error) {
  auto want = [&error]() -> std::string_view {
    switch (error.want) {
      case Want::U64:
        return "an unsigned 64-bit integer";
      case Want::I64:
        return "a signed 64-bit integer";
      case Want::String:
        return "a string";
      case Want::Array:
        return "an array";
      case Want::Boolean:
        return "a boolean";
      case Want::Object:
        return "an object";
    }
    return {};
  };
  switch (error.which) {
    case Case::Syntax: {
      // The parser's own message is used as it is. If the cause holds something else, the text is
      // empty instead of the call throwing.
      const auto* json = std::get_if<util::JsonReadError>(&error.cause);
      return json ? json->message : std::string();
    }
    case Case::MissingKey:
      return "missing key \"" + error.key + "\"";
    case Case::WrongType:
      return "\"" + error.key + "\": expected " + std::string(want());
    case Case::Row: {
      // The row's cause is a different error type from that of a syntax error, and it covers both
      // unreadable rows and keys repeated in a row.
      const auto* row = std::get_if<util::JsonError>(&error.cause);
      return "row: " + (row ? row->message : std::string());
    }
    case Case::UnknownTag:
      return "unknown frame tag \"" + error.key + "\"";
    case Case::ArrayWithoutTag:
      return "array frame without a tag";
    case Case::NotObjectOrArray:
      return "frame is neither an object nor an array";
    case Case::NoTag:
      return "frame without \"t\"";
    case Case::BodyNotObject:
      return "body is not an object";
    case Case::RepeatedKey:
      return "duplicate key \"" + error.key + "\"";
  }
  return {};
}

std::expected<RegistryServerFrame, RegistryFrameError> read_server_frame(std::string_view text) {
  return read_frame(text);
}

std::expected<State, RegistryFrameError> read_state_body(std::string_view text) {
  return read_state(text);
}

}  // namespace rovedizi::sync::registry_room
