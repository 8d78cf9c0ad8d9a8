#include "util/json_pick.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>

namespace rovedizi::util {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxMembers = 32;
constexpr std::int32_t kOffPath = -1;

// Follows the tokens against the shape's tree of keys. Each open container remembers its node
// in the tree (or none) and where its keys start in `keys_`, which serves the repeated-key
// check for every object, on the paths or not. What is read goes to one slot per pick, or, for
// the cut tree, to one slot per node of the shape.
class PickHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  void start(std::string_view text, const JsonPickShape& shape, std::span<JsonPicked> out,
             bool by_node) {
    text_ = text;
    shape_ = &shape;
    out_ = out;
    by_node_ = by_node;
    for (auto& picked : out_) {
      picked.kind = JsonKind::absent;
      picked.text.clear();
    }
    frames_.clear();
    keys_used_ = 0;
    owned_used_ = 0;
    key_.clear();
    number_.clear();
    next_ = kOffPath;
  }

  // The required members all held their strings.
  bool requirements_met() const {
    const auto& nodes = shape_->nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].required) continue;
      const JsonPicked* picked = target(static_cast<std::int32_t>(i));
      if (picked && picked->kind != JsonKind::string) return false;
    }
    return true;
  }

  bool on_document_begin(json::error_code&) {
    next_ = 0;  // the root value is node 0
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    const std::int32_t node = take_next();
    if (!mark(node, JsonKind::object, ec)) return false;
    frames_.push_back(Frame{node, keys_used_, owned_used_});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    keys_used_ = frames_.back().key_start;
    owned_used_ = frames_.back().owned_start;
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    const std::int32_t node = take_next();
    if (!mark(node, JsonKind::other, ec)) return false;
    frames_.push_back(Frame{kOffPath, keys_used_, owned_used_});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    const std::string_view key = keep_key(std::string_view(s.data(), s.size()));
    const std::uint64_t print = json_key_print(key);
    const Frame& frame = frames_.back();
    if (keys_used_ - frame.key_start >= kMaxMembers) return give_up(ec);
    for (std::size_t i = frame.key_start; i < keys_used_; ++i) {
      if (keys_[i].print == print && keys_[i].text == key) return give_up(ec);
    }
    if (keys_used_ == keys_.size()) keys_.emplace_back();
    keys_[keys_used_++] = Key{print, key};
    next_ = kOffPath;
    if (frame.node != kOffPath) {
      const auto& nodes = shape_->nodes();
      for (std::uint32_t child : nodes[frame.node].children) {
        if (nodes[child].print == print && nodes[child].key == key) {
          next_ = static_cast<std::int32_t>(child);
          break;
        }
      }
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (JsonPicked* picked = target(next_)) picked->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    const std::int32_t node = take_next();
    JsonPicked* picked = target(node);
    if (!picked) return true;
    picked->kind = JsonKind::string;
    picked->text.append(s.data(), s.size());
    const auto& required = shape_->nodes()[node].required;
    if (required && picked->text != *required) return give_up(ec);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    return integer(JsonKind::int64, &JsonPicked::int64, i, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    return integer(JsonKind::uint64, &JsonPicked::uint64, u, ec);
  }
  // A fraction or exponent on a path is left to the full reader, which reads it exactly; off
  // the paths, when the shape reads past them, only its range matters, decided as the full
  // reader decides it (a number too large for a double is an error, one too small is zero).
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    if (take_next() != kOffPath || shape_->fractions() != JsonPickFractions::off_paths)
      return give_up(ec);
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [ptr, rc] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    number_.clear();
    if (rc == std::errc::result_out_of_range && !(std::isfinite(d) && std::fabs(d) < 1.0)) {
      return give_up(ec);
    }
    return true;
  }
  bool on_bool(bool, json::error_code& ec) { return mark(take_next(), JsonKind::other, ec); }
  bool on_null(json::error_code& ec) { return mark(take_next(), JsonKind::null, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    std::int32_t node;        // the container's node, or kOffPath
    std::size_t key_start;    // its keys are keys_[key_start, keys_used_)
    std::size_t owned_start;  // its copied keys are owned_[owned_start, owned_used_)
  };

  // The key just read, as a view that lasts until its object ends: into the text when the
  // tokenizer gave it whole from there (no escapes), else a copy kept in `owned_`.
  std::string_view keep_key(std::string_view last) {
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    if (key_.empty() && !last.empty() && std::less_equal<>()(begin, last.data()) &&
        std::less_equal<>()(last.data() + last.size(), end)) {
      return last;
    }
    key_.append(last);
    if (owned_used_ == owned_.size()) owned_.emplace_back();
    std::string& kept = owned_[owned_used_++];
    kept.swap(key_);
    key_.clear();
    return kept;
  }

  // The node of the value now starting; values inside arrays and off-path members have none.
  std::int32_t take_next() {
    const std::int32_t node = next_;
    next_ = kOffPath;
    return node;
  }
  JsonPicked* target(std::int32_t node) const {
    if (node == kOffPath) return nullptr;
    if (by_node_) return &out_[static_cast<std::size_t>(node)];
    if (shape_->nodes()[node].pick < 0) return nullptr;
    return &out_[shape_->nodes()[node].pick];
  }
  template <class T>
  bool integer(JsonKind kind, T JsonPicked::*field, T value, json::error_code& ec) {
    number_.clear();
    const std::int32_t node = take_next();
    if (!mark(node, kind, ec)) return false;
    if (JsonPicked* picked = target(node)) picked->*field = value;
    return true;
  }
  // Records a value that is not a string; a required member of another kind gives up.
  bool mark(std::int32_t node, JsonKind kind, json::error_code& ec) {
    if (node == kOffPath) return true;
    const auto& n = shape_->nodes()[node];
    if (n.required) return give_up(ec);
    if (JsonPicked* picked = target(node)) picked->kind = kind;
    return true;
  }
  static bool give_up(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  const JsonPickShape* shape_ = nullptr;
  std::span<JsonPicked> out_;
  bool by_node_ = false;
  std::string_view text_;
  std::vector<Frame> frames_;
  struct Key {
    std::uint64_t print;  // json_key_print(text)
    std::string_view text;
  };
  std::vector<Key> keys_;  // of the open objects; reused from text to text
  std::size_t keys_used_ = 0;
  std::deque<std::string> owned_;  // keys not held in the text (a deque: views stay valid)
  std::size_t owned_used_ = 0;
  std::string key_;
  std::string number_;  // the text of a number read in parts
  std::int32_t next_ = kOffPath;
};

using PickParser = json::basic_parser<PickHandler>;

}  // namespace

JsonPickShape::JsonPickShape(std::initializer_list<JsonPickPath> paths, std::size_t max_depth,
                             JsonPickFractions fractions)
    : JsonPickShape(std::span<const JsonPickPath>(paths.begin(), paths.size()), max_depth,
                    fractions) {}

JsonPickShape::JsonPickShape(std::span<const JsonPickPath> paths, std::size_t max_depth,
                             JsonPickFractions fractions)
    : max_depth_(max_depth), fractions_(fractions) {
  nodes_.emplace_back();
  for (const auto& path : paths) {
    std::uint32_t at = 0;
    for (const auto& key : path.keys) {
      std::uint32_t found = 0;
      for (std::uint32_t child : nodes_[at].children) {
        if (nodes_[child].key == key) found = child;
      }
      if (found == 0) {
        found = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{key, {}, -1, std::nullopt, json_key_print(key)});
        nodes_[at].children.push_back(found);
      }
      at = found;
    }
    nodes_[at].pick = static_cast<std::int32_t>(picks_++);
    nodes_[at].required = path.required;
  }
}

namespace {

// Reads `text` into `out`: one slot per pick, or one per node of the shape when `by_node`.
bool read_picks(std::string_view text, const JsonPickShape& shape, std::span<JsonPicked> out,
                bool by_node) {
  // One tokenizer per thread and nesting limit: the shapes name only a few limits, and a thread
  // that reads lines of several adapters in turn keeps each one's.
  thread_local std::vector<std::pair<std::size_t, std::unique_ptr<PickParser>>> parsers;
  auto held = std::find_if(parsers.begin(), parsers.end(),
                           [&](const auto& p) { return p.first == shape.max_depth(); });
  if (held == parsers.end()) {
    json::parse_options options;
    options.max_depth = shape.max_depth();
    parsers.emplace_back(shape.max_depth(), std::make_unique<PickParser>(options));
    held = std::prev(parsers.end());
  } else {
    held->second->reset();
  }
  PickParser* parser = held->second.get();
  parser->handler().start(text, shape, out, by_node);
  json::error_code ec;
  const std::size_t consumed = parser->write_some(false, text.data(), text.size(), ec);
  if (ec || consumed != text.size()) return false;
  return parser->handler().requirements_met();
}

// The member read at `node` and the members under it on the paths; false for a kind the cut
// tree does not show.
bool cut_member(const JsonPickShape& shape, std::span<JsonPicked> read, std::uint32_t node,
                json::value& out) {
  JsonPicked& picked = read[node];
  switch (picked.kind) {
    case JsonKind::null:
      out = nullptr;
      return true;
    case JsonKind::string:
      out = json::string(picked.text);
      return true;
    case JsonKind::int64:
      out = picked.int64;
      return true;
    case JsonKind::uint64:
      out = picked.uint64;
      return true;
    case JsonKind::object: {
      // Sized once for its members (the shape's keys are distinct), so it never grows.
      const auto& children = shape.nodes()[node].children;
      std::size_t present = 0;
      for (std::uint32_t child : children) present += read[child].kind != JsonKind::absent;
      json::object& object = out.emplace_object();
      object.reserve(present);
      for (std::uint32_t child : children) {
        if (read[child].kind == JsonKind::absent) continue;
        auto member = object.emplace(shape.nodes()[child].key, nullptr).first;
        if (!cut_member(shape, read, child, member->value())) return false;
      }
      return true;
    }
    case JsonKind::absent:
    case JsonKind::other:
      break;
  }
  return false;
}

}  // namespace

bool json_pick(std::string_view text, const JsonPickShape& shape, std::span<JsonPicked> out) {
  if (out.size() != shape.size()) return false;
  return read_picks(text, shape, out, false);
}

std::optional<json::value> json_pick_tree(std::string_view text, const JsonPickShape& shape) {
  thread_local std::vector<JsonPicked> read;
  read.resize(shape.nodes().size());
  if (!read_picks(text, shape, read, true)) return std::nullopt;
  if (read[0].kind != JsonKind::object) return std::nullopt;
  json::value tree;
  if (!cut_member(shape, read, 0, tree)) return std::nullopt;
  return tree;
}

}  // namespace rovedizi::util
