#include "util/json_repeated_keys.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "util/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace rovedizi::util {
namespace {

namespace json = boost::json;

// Follows the tokens with one entry per open container: an object's keys so far and the key
// of the member being read, an array's count of finished elements (the index of the one being
// read).
class RepeatHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::system::error_code;
  using string_view = json::string_view;

  std::vector<JsonRepeatedKey> repeats;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return finished(); }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    Open& object = open_.back();
    if (!object.seen.insert(key_).second) note_repeat();
    object.key = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return finished(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return finished(); }
  bool on_double(double, string_view, error_code&) { return finished(); }
  bool on_bool(bool, error_code&) { return finished(); }
  bool on_null(error_code&) { return finished(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Open {
    bool object = false;
    std::string key;           // object: the member being read
    std::size_t elements = 0;  // array: the elements finished
    std::set<std::string, std::less<>> seen;
  };

  bool open(bool object) {
    open_.push_back(Open{object, {}, 0, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return finished();
  }
  // A value ended: in an array, the next one has the next index.
  bool finished() {
    if (!open_.empty() && !open_.back().object) ++open_.back().elements;
    return true;
  }
  void note_repeat() {
    JsonRepeatedKey repeat;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Open& outer = open_[i];
      if (outer.object) {
        repeat.path.emplace_back(outer.key);
      } else {
        repeat.path.emplace_back(outer.elements);
      }
    }
    repeat.key = key_;
    if (std::ranges::find(repeats, repeat) == repeats.end()) repeats.push_back(std::move(repeat));
  }

  std::vector<Open> open_;
  std::string key_;
};

std::optional<std::vector<JsonRepeatedKey>> scan(std::string_view text, std::size_t max_depth) {
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<RepeatHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || consumed != text.size()) return std::nullopt;
  return std::move(parser.handler().repeats);
}

}  // namespace

std::vector<JsonRepeatedKey> json_repeated_keys(std::string_view text, std::size_t max_depth) {
  if (auto repeats = scan(text, max_depth)) return std::move(*repeats);
  // Boost refuses a lone surrogate escape, which json_parse reads as U+FFFD: read it so too.
  bool changed = false;
  const std::string repaired = repair_lone_surrogates(text, changed);
  if (!changed) return {};
  return scan(repaired, max_depth).value_or(std::vector<JsonRepeatedKey>{});
}

std::optional<std::string> json_repeated_member(std::string_view text, std::size_t max_depth,
                                                const std::vector<JsonStep>& path,
                                                std::initializer_list<std::string_view> keys) {
  for (auto& repeat : json_repeated_keys(text, max_depth)) {
    if (repeat.path != path) continue;
    for (auto key : keys)
      if (repeat.key == key) return std::move(repeat.key);
  }
  return std::nullopt;
}

std::expected<JsonWithRepeats, JsonReadError> json_parse_noting_repeats(std::string_view text,
                                                                        JsonReadOptions options) {
  options.reject_duplicate_keys = true;
  options.duplicate_key_levels = static_cast<std::size_t>(-1);
  if (auto checked = json_parse(text, options)) return JsonWithRepeats{std::move(*checked), {}};
  options.reject_duplicate_keys = false;
  auto lenient = json_parse(text, options);
  if (!lenient) return std::unexpected(std::move(lenient.error()));
  return JsonWithRepeats{std::move(*lenient), json_repeated_keys(text, options.max_depth)};
}

}  // namespace rovedizi::util
