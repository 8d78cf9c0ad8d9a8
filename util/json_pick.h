#pragma once

// Reading a few members of a JSON object text without building its tree: for the hot lines of
// agent streams, where each line is one small object and the fold needs two or three strings
// of it.
//
// The text is read by the same Boost.JSON tokenizer and the same rules as `util::json_parse`
// (RFC 8259 only, valid UTF-8, the nesting limit, no repeated key in any object, nothing after
// the value), so a text is picked only when `json_parse` would accept it, and each member
// picked is what the tree would hold at that path. What the picker leaves to the full reader
// it gives up on (the call answers false): a fraction or exponent anywhere (the full reader
// rounds those exactly and rejects some; a shape may take those off its paths, checked for
// their range as the full reader checks them), an object of more than 32 members, a lone
// surrogate escape (which the full reader reads as U+FFFD), and a text whose required member is
// not the string asked for. A caller that gets false reads the text with
// `json_parse`. Thread-safe: each thread reads with its own tokenizer.
//
// `json_pick_tree` gives the picked members as a tree, for a reader written against the tree
// that reads only those members of these texts.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace rovedizi::util {

// What a picked path holds. An integer is int64 when it fits, else uint64, as in the tree.
enum class JsonKind : std::uint8_t { absent, null, string, object, int64, uint64, other };

struct JsonPicked {
  JsonKind kind = JsonKind::absent;
  std::string text;          // the string, unescaped, when `kind` is string
  std::int64_t int64 = 0;    // when `kind` is int64
  std::uint64_t uint64 = 0;  // when `kind` is uint64
};

struct JsonPickPath {
  std::vector<std::string> keys;  // from the root object down
  // When set, a text whose member here is anything but this string is given up on, as early
  // as the member is read (the other shapes of a stream go to the full reader unread twice).
  std::optional<std::string> required;
};

// What a shape does with a fraction or exponent off its paths: gives up on the text, or reads
// past it when the full reader would accept it.
enum class JsonPickFractions : std::uint8_t { give_up, off_paths };

// A fixed set of paths, built once per line shape. Immutable after construction.
class JsonPickShape {
 public:
  JsonPickShape(std::initializer_list<JsonPickPath> paths, std::size_t max_depth = 64,
                JsonPickFractions fractions = JsonPickFractions::give_up);
  JsonPickShape(std::span<const JsonPickPath> paths, std::size_t max_depth,
                JsonPickFractions fractions = JsonPickFractions::give_up);

  std::size_t size() const { return picks_; }
  std::size_t max_depth() const { return max_depth_; }
  JsonPickFractions fractions() const { return fractions_; }

  // The tree of keys: node 0 is the root object; each listed path ends at a node that picks.
  struct Node {
    std::string key;
    std::vector<std::uint32_t> children;
    std::int32_t pick = -1;  // index into the caller's results, or -1
    std::optional<std::string> required;
    std::uint64_t print = 0;  // `json_key_print` of the key
  };
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;
  std::size_t picks_ = 0;
  std::size_t max_depth_;
  JsonPickFractions fractions_;
};

// A key's length with its first and last bytes: two keys that differ here differ, so most
// unequal keys are told apart without comparing their texts.
inline std::uint64_t json_key_print(std::string_view key) {
  if (key.empty()) return 0;
  return (static_cast<std::uint64_t>(key.size()) << 16) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(key.front())) << 8) |
         static_cast<unsigned char>(key.back());
}

// Reads `text` and fills `out` (one entry per path of `shape`, in their order; paths not in the
// text stay absent). False when the text is given up on (see above); `out` is then unspecified.
bool json_pick(std::string_view text, const JsonPickShape& shape, std::span<JsonPicked> out);

// The tree `json_parse` would read from `text`, cut down to the shape's paths: each member on
// a path or on the way to one as the tree holds it, an object there holding only its members on
// the paths. None when `json_pick` gives up on the text, when the root is not an object, and
// when such a member is an array or a boolean (the cut tree does not show those). A reader that
// reads only these paths reads the same from either tree.
std::optional<boost::json::value> json_pick_tree(std::string_view text, const JsonPickShape& shape);

}  // namespace rovedizi::util
