#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::chat_doc {

// The old and new text of one file a tool changed.
struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;

  bool operator==(const ToolDiff&) const = default;

  static boost::json::value serialize(const ToolDiff& diff);
  static void write_json(const ToolDiff& diff, std::string& out);
  static std::expected<ToolDiff, util::JsonError> deserialize(const boost::json::value& v);
  static std::expected<ToolDiff, util::JsonError> read_json(std::string_view text);
};

// Added and deleted line counts of one file.
struct ToolDiffStat {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  bool operator==(const ToolDiffStat&) const = default;

  // A JSON array with one object per entry, in list order.
  static boost::json::value serialize(std::span<const ToolDiffStat> stats);
  // The value must be an array; one bad element fails the whole list.
  static std::expected<std::vector<ToolDiffStat>, util::JsonError> deserialize(
      const boost::json::value& v);
};

}  // namespace rovedizi::chat_doc
