#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::chat_doc {

// One part map of an entry's "parts" list as stored in the chat document. Only id and kind are
// required; text and reasoning are rich-text containers in the document; call, questions, diff
// and diffStats hold plain JSON values.
struct DocPartJson {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<boost::json::value> call;
  std::optional<bool> is_error;
  std::optional<boost::json::value> questions;
  std::optional<bool> resolved;
  std::optional<bool> approval;
  std::optional<std::string> message;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_title;
  std::optional<std::string> from_provider;
  std::optional<std::string> to_provider;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  std::optional<std::string> output;
  std::optional<boost::json::value> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<boost::json::value> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<std::string> subagent_status;
  std::optional<std::string> subagent_tail;

  bool operator==(const DocPartJson&) const = default;

  // Strict read of a part map's JSON value: any wrong type fails.
  static std::expected<DocPartJson, util::JsonError> deserialize(const boost::json::value& v);
};

}  // namespace rovedizi::chat_doc
