#pragma once

// Where a JSON text gives a key more than once within one object. The tree `json_parse` builds
// keeps one member per key (the last, when repeats are allowed), so a reader that must refuse a
// repeat of only the keys it reads, and accept repeats elsewhere, asks here where they stand.
// Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json_read.h"

namespace rovedizi::util {

// One step from a container to a value inside it: a member's key or an element's index.
using JsonStep = std::variant<std::string, std::size_t>;

struct JsonRepeatedKey {
  std::vector<JsonStep> path;  // from the root value to the object that repeats the key
  std::string key;             // once per object, however often it is repeated there
  bool operator==(const JsonRepeatedKey&) const = default;
};

// The repeats of `text`, in the order their first repetition is read. Empty when the text is
// not one JSON value nested at most `max_depth` levels: the caller's reader reports that.
std::vector<JsonRepeatedKey> json_repeated_keys(std::string_view text, std::size_t max_depth);

// A value read keeping the last of each repeated key, and where the text repeated keys.
struct JsonWithRepeats {
  boost::json::value value;
  std::vector<JsonRepeatedKey> repeats;
};

// Reads `text` by `options`, except that a repeated key keeps its last value and is listed.
// Text without a repeat (nearly all) is read once; other text is read again and scanned.
std::expected<JsonWithRepeats, JsonReadError> json_parse_noting_repeats(std::string_view text,
                                                                        JsonReadOptions options);

// The first of `keys` that the object at `path` of `text` gives more than once, in the order the
// repeats are read; a repeat of any other key, or elsewhere, is none. For a record reader that
// skips unknown members whatever they hold but refuses a member of its own given twice.
std::optional<std::string> json_repeated_member(std::string_view text, std::size_t max_depth,
                                                const std::vector<JsonStep>& path,
                                                std::initializer_list<std::string_view> keys);

}  // namespace rovedizi::util
