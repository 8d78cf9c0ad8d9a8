/*
 * Reads and writes file diffs and lists of per-file change counts as JSON. Each reader checks
 * members in a fixed order and returns the first error, so a caller gets a complete value or none.
 * For diffs, the text functions wrap the value functions, which keeps both forms alike.
 */
#include "chat_doc/tool_diff.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_fields.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc {

namespace jf = util::json_fields;

boost::json::value ToolDiff::serialize(const ToolDiff& diff) {
  boost::json::object o;
  o["path"] = diff.path;
  // An unset old text leaves the key out, whereas an empty one is written as "", so the two stay
  // distinct when read back.
  if (diff.old_text) o["oldText"] = *diff.old_text;
  o["newText"] = diff.new_text;
  return o;
}

void ToolDiff::write_json(const ToolDiff& diff, std::string& out) {
  util::json_append(out, serialize(diff));
}

std::expected<ToolDiff, util::JsonError> ToolDiff::deserialize(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct ToolDiff");
  if (!o) return std::unexpected(o.error());
  ToolDiff diff;
  auto path = jf::req_string(**o, "path");
  if (!path) return std::unexpected(path.error());
  diff.path = std::move(*path);
  auto old_text = jf::opt_string(**o, "oldText");
  if (!old_text) return std::unexpected(old_text.error());
  diff.old_text = std::move(*old_text);
  // Required, but an empty string is accepted.
  auto new_text = jf::req_string(**o, "newText");
  if (!new_text) return std::unexpected(new_text.error());
  diff.new_text = std::move(*new_text);
  return diff;
}

std::expected<ToolDiff, util::JsonError> ToolDiff::read_json(std::string_view text) {
  // Parsing is the step that rejects a repeated key, which deserialize could not see in a finished
  // object.
  auto v = jf::parse_text(text);
  if (!v) return std::unexpected(v.error());
  return deserialize(*v);
}

boost::json::value ToolDiffStat::serialize(std::span<const ToolDiffStat> stats) {
  boost::json::array a;
  for (const auto& s : stats) {
    boost::json::object o;
    o["path"] = s.path;
    o["additions"] = s.additions;
    o["deletions"] = s.deletions;
    a.push_back(std::move(o));
  }
  return a;
}

// One bad element discards the whole list, including the elements already read. An empty array
// gives an empty vector, not an error.
std::expected<std::vector<ToolDiffStat>, util::JsonError> ToolDiffStat::deserialize(
    const boost::json::value& v) {
  if (!v.is_array()) return std::unexpected(util::invalid_type(v, "a sequence"));
  std::vector<ToolDiffStat> out;
  for (const auto& e : v.get_array()) {
    auto o = jf::as_object(e, "struct ToolDiffStat");
    if (!o) return std::unexpected(o.error());
    ToolDiffStat stat;
    auto path = jf::req_string(**o, "path");
    if (!path) return std::unexpected(path.error());
    stat.path = std::move(*path);
    // A negative or fractional count is an error; it is not clamped or rounded.
    auto additions = jf::req_u64(**o, "additions");
    if (!additions) return std::unexpected(additions.error());
    auto deletions = jf::req_u64(**o, "deletions");
    if (!deletions) return std::unexpected(deletions.error());
    stat.additions = *additions;
    stat.deletions = *deletions;
    out.push_back(std::move(stat));
  }
  return out;
}

}  // namespace rovedizi::chat_doc
