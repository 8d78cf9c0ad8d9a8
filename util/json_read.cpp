#include "util/json_read.h"

#include "util/hex.h"
#include "util/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>

namespace rovedizi::util {
namespace {

namespace json = boost::json;

// Faults the handler finds itself, reported with their own texts.
enum class HandlerFault { none, duplicate_key, number_out_of_range };

// How the handler treats a key repeated within one object.
enum class KeyCheck {
  last_wins,  // no check: the object keeps the last value
  count,      // counts the members read, for a check of the finished value (see json_parse)
  exact,      // stops at the repeated key, naming it
};

// The keys seen so far in one open object. Storage is reused from object to object, so a
// document of many small objects allocates little; small objects are scanned, large ones
// indexed. The deque keeps each key in place, so the index can point into it.
class KeySet {
 public:
  void clear() {
    used_ = 0;
    index_.clear();
  }

  // Adds `key`; false if it was already there.
  bool insert(const std::string& key) {
    if (used_ < kScanLimit) {
      for (std::size_t i = 0; i < used_; ++i) {
        if (keys_[i] == key) return false;
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < used_; ++i) index_.insert(keys_[i]);
      }
      if (index_.contains(key)) return false;
    }
    if (used_ == keys_.size()) keys_.emplace_back();
    keys_[used_].assign(key);
    if (!index_.empty()) index_.insert(keys_[used_]);
    ++used_;
    return true;
  }

 private:
  static constexpr std::size_t kScanLimit = 8;
  std::deque<std::string> keys_;
  std::size_t used_ = 0;
  std::unordered_set<std::string_view> index_;
};

// Builds the value like Boost's own parser does, and adds the checks Boost lacks: duplicate
// keys, and exact reading of doubles.
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Handler(KeyCheck keys) : keys_(keys) {}

  // Ready for a new text whose values go to `storage`, its objects checked down to `levels`.
  void start(json::storage_ptr storage, std::size_t levels) {
    stack.reset(std::move(storage));
    fault = HandlerFault::none;
    fault_key.clear();
    members_read = 0;
    check_levels_ = levels;
    depth_ = 0;
    open_objects_ = 0;
    key_.clear();
    number_.clear();
  }

  json::value_stack stack;
  HandlerFault fault = HandlerFault::none;
  std::string fault_key;
  // With KeyCheck::count: the members of every checked object read, repeated keys included.
  std::size_t members_read = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    --depth_;
    stack.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) {
    ++depth_;
    if (keys_ == KeyCheck::exact) {
      if (open_objects_ == levels_.size()) levels_.emplace_back();
      levels_[open_objects_].clear();
    }
    ++open_objects_;
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    if (depth_ <= check_levels_) members_read += n;
    --depth_;
    --open_objects_;
    stack.push_object(n);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (keys_ == KeyCheck::exact) key_.append(s.data(), s.size());
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (keys_ == KeyCheck::exact && depth_ <= check_levels_) {
      key_.append(s.data(), s.size());
      if (!levels_[open_objects_ - 1].insert(key_)) {
        fault = HandlerFault::duplicate_key;
        fault_key = std::move(key_);
        ec = json::error::syntax;
        return false;
      }
      key_.clear();
    }
    stack.push_key(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // Boost's own double reading may be off in the last place; read the text again exactly.
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [ptr, rc] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (rc == std::errc::result_out_of_range) {
      const bool underflow = std::isfinite(d) && std::fabs(d) < 1.0;
      if (!underflow) {
        fault = HandlerFault::number_out_of_range;
        ec = json::error::syntax;
        return false;
      }
      exact = number_.front() == '-' ? -0.0 : 0.0;
    } else if (rc != std::errc()) {
      exact = d;
    }
    number_.clear();
    stack.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  KeyCheck keys_;
  std::size_t check_levels_ = static_cast<std::size_t>(-1);
  std::size_t depth_ = 0;  // open arrays and objects
  std::size_t open_objects_ = 0;
  std::deque<KeySet> levels_;
  std::string key_;
  std::string number_;
};

std::string describe(const json::error_code& ec, std::string_view text, std::size_t offset,
                     std::size_t max_depth) {
  if (ec == json::error::incomplete || offset >= text.size()) return "unexpected end of input";
  if (ec == json::error::too_deep) {
    return "nesting deeper than " + std::to_string(max_depth) + " levels";
  }
  if (ec == json::error::exponent_overflow) return "number out of range";
  if (ec == json::error::illegal_leading_surrogate ||
      ec == json::error::illegal_trailing_surrogate || ec == json::error::expected_hex_digit ||
      ec == json::error::expected_utf16_escape) {
    return "invalid unicode escape";
  }
  // Boost reports every other fault as a syntax error; name the byte it stopped at.
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c < 0x20) return "unexpected control character";
  if (c < 0x7f) return std::string("unexpected character '") + static_cast<char>(c) + "'";
  return std::string("unexpected byte 0x") + kHex[c >> 4] + kHex[c & 0xf];
}

JsonReadError error_at(std::string_view text, std::size_t offset, const std::string& reason) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset - line_start + 1;
  return JsonReadError{"invalid json at line " + std::to_string(line) + ", column " +
                       std::to_string(column) + ": " + reason};
}

// The members of every object in `root` at most `levels` deep. Boost builds an object keeping
// one member per key, so a value read with fewer members than the parser reported had a key
// repeated.
std::size_t members_kept(const json::value& root, std::size_t levels) {
  std::size_t members = 0;
  std::vector<std::pair<const json::value*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [v, level] = pending.back();
    pending.pop_back();
    if (level > levels) continue;
    if (const auto* object = v->if_object()) {
      members += object->size();
      for (const auto& member : *object) {
        if (member.value().is_structured()) pending.emplace_back(&member.value(), level + 1);
      }
    } else if (const auto* array = v->if_array()) {
      for (const auto& element : *array) {
        if (element.is_structured()) pending.emplace_back(&element, level + 1);
      }
    }
  }
  return members;
}

struct Parsed {
  std::expected<json::value, JsonReadError> value;
  std::size_t members_read = 0;
};

Parsed read_with(json::basic_parser<Handler>& parser, std::string_view text,
                 const JsonReadOptions& options);

// A parser and its handler kept for the next text on the same thread: a new parser allocates
// its value stack, its key levels and its scratch texts, a cost each short line paid again
// (stdout lines of agent programs are parsed one by one). One slot per setting in use; a text
// longer than kReuseLimit drops its parser after the read, so a thread keeps no large buffer.
class ParserCache {
 public:
  using Parser = json::basic_parser<Handler>;

  // A parser ready for `storage`; give it back with `put` when done.
  std::unique_ptr<Parser> take(std::size_t max_depth, KeyCheck keys, std::size_t levels,
                               json::storage_ptr storage) {
    std::unique_ptr<Parser> parser;
    for (auto& slot : slots_) {
      if (slot.parser && slot.max_depth == max_depth && slot.keys == keys) {
        parser = std::move(slot.parser);
        parser->reset();
        break;
      }
    }
    if (!parser) {
      json::parse_options parse_options;
      parse_options.max_depth = max_depth;
      parser = std::make_unique<Parser>(parse_options, keys);
    }
    parser->handler().start(std::move(storage), levels);
    return parser;
  }

  // Keeps `parser` for the next read, unless it read a long text. Its value stack lets go of
  // the storage first, which may end with the caller's read.
  void put(std::unique_ptr<Parser> parser, std::size_t max_depth, KeyCheck keys,
           std::size_t text_size) {
    parser->handler().stack.reset();
    if (text_size > kReuseLimit) return;
    Slot* free = nullptr;
    for (auto& slot : slots_) {
      if (!slot.parser) free = &slot;
    }
    if (!free) free = &slots_[next_++ % slots_.size()];
    *free = Slot{max_depth, keys, std::move(parser)};
  }

 private:
  static constexpr std::size_t kReuseLimit = 256 * 1024;
  struct Slot {
    std::size_t max_depth = 0;
    KeyCheck keys = KeyCheck::last_wins;
    std::unique_ptr<Parser> parser;
  };
  std::array<Slot, 4> slots_;
  std::size_t next_ = 0;
};

Parsed parse_once(std::string_view text, const JsonReadOptions& options, KeyCheck keys,
                  json::storage_ptr storage) {
  thread_local ParserCache cache;
  // A parser taken from the cache is out of it while in use, so a nested read gets its own.
  auto parser =
      cache.take(options.max_depth, keys, options.duplicate_key_levels, std::move(storage));
  Parsed parsed = read_with(*parser, text, options);
  cache.put(std::move(parser), options.max_depth, keys, text.size());
  return parsed;
}

Parsed read_with(json::basic_parser<Handler>& parser, std::string_view text,
                 const JsonReadOptions& options) {
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  Handler& handler = parser.handler();
  if (handler.fault == HandlerFault::duplicate_key) {
    // The key is quoted the way it would be written, so odd characters stay readable.
    std::string reason = "duplicate key ";
    json_append_string(reason, handler.fault_key);
    return {std::unexpected(error_at(text, consumed, reason))};
  }
  if (handler.fault == HandlerFault::number_out_of_range) {
    return {std::unexpected(error_at(text, consumed, "number out of range"))};
  }
  if (ec)
    return {
        std::unexpected(error_at(text, consumed, describe(ec, text, consumed, options.max_depth)))};
  if (consumed != text.size()) {
    return {std::unexpected(error_at(text, consumed, "unexpected characters after the value"))};
  }
  return {handler.stack.release(), handler.members_read};
}

std::expected<json::value, JsonReadError> parse_checked(std::string_view text,
                                                        const JsonReadOptions& options,
                                                        json::storage_ptr storage) {
  if (!options.reject_duplicate_keys)
    return parse_once(text, options, KeyCheck::last_wins, std::move(storage)).value;
  // Checking each key as it is read costs about a fifth of the reading. Valid text (nearly all
  // of it) is read without that check, its members counted instead and compared with the
  // members kept. Text that fails either way is read again with the check, so the error is the
  // one the first fault gives.
  auto counted = parse_once(text, options, KeyCheck::count, storage);
  if (counted.value &&
      members_kept(*counted.value, options.duplicate_key_levels) == counted.members_read)
    return std::move(counted.value);
  return parse_once(text, options, KeyCheck::exact, std::move(storage)).value;
}

// The code unit of a \uXXXX escape at `at` (the backslash), or -1.
int escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  auto bytes = from_hex(text.substr(at + 2, 4));
  if (!bytes) return -1;
  return (static_cast<unsigned char>((*bytes)[0]) << 8) | static_cast<unsigned char>((*bytes)[1]);
}

}  // namespace

std::string repair_lone_surrogates(std::string_view text, bool& changed) {
  changed = false;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = escape_unit(text, i);
    if (unit < 0) {
      // Any other escape is copied whole, so an escaped backslash is never read as the start
      // of the next escape.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(text.substr(i, 6));
      i += 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    changed = true;
    i += 6;
  }
  return out;
}

boost::json::value boost_json_parse(std::string_view text, boost::system::error_code& ec,
                                    const boost::json::parse_options& options) {
  json::value value = json::parse(text, ec, {}, options);
  if (!ec) return value;
  bool changed = false;
  const std::string repaired = repair_lone_surrogates(text, changed);
  if (!changed) return value;
  ec.clear();
  return json::parse(repaired, ec, {}, options);
}

std::expected<boost::json::value, JsonReadError> json_parse(std::string_view text,
                                                            JsonReadOptions options) {
  return json_parse(text, options, {});
}

std::expected<boost::json::value, JsonReadError> json_parse(std::string_view text,
                                                            JsonReadOptions options,
                                                            json::storage_ptr storage) {
  auto value = parse_checked(text, options, storage);
  if (value) return value;
  // Boost refuses lone surrogate escapes; only text that fails is scanned for them, and the
  // repair keeps every position, so an error left in the repaired text names the same place.
  bool changed = false;
  const std::string repaired = repair_lone_surrogates(text, changed);
  if (!changed) return value;
  return parse_checked(repaired, options, std::move(storage));
}

}  // namespace rovedizi::util
