#pragma once

// The frames the engine writes to Claude Code's stdin: user frames with their inline images,
// and control requests and responses. Each is one compact JSON line with its members in a
// fixed order. Pure and thread-safe except `inline_attachments`, which reads files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/run_settings.h"

namespace rovedizi::harness::claude {

// One attachment sent inline.
struct InlineImage {
  std::string media_type;
  std::string data;  // standard base64
  bool operator==(const InlineImage&) const = default;
};

inline constexpr std::size_t kInlineImageCap = 5'242'880;

// "Ultrathink:\n" before the text at level ultrathink unless it starts with a slash command.
std::string prompt_text(std::optional<ReasoningEffort> level, std::string_view text);

// The attachments that are images of at most 5 MiB, in order; the others are only logged.
// Blocking (reads the files): call it on the blocking pool.
std::vector<InlineImage> inline_attachments(const std::vector<std::string>& paths);

// The media type of a file by its extension, else by its first bytes.
std::optional<std::string> image_media_type(std::string_view path, std::string_view bytes);

// The content array: one image block per image, then the text block.
boost::json::array user_message_content(std::string_view text,
                                        const std::vector<InlineImage>& images);

// The user frame; `priority` is left out of the first turn's frame.
std::string user_frame(std::string_view uuid, std::optional<std::string_view> priority,
                       std::string_view text, const std::vector<InlineImage>& images);

// {"type":"control_request","request_id":id,"request":request}.
std::string control_request(std::string_view request_id, boost::json::object request);

// {"type":"control_response","response":{"subtype":"success","request_id":id,"response":body}}.
std::string control_response(std::string_view request_id, boost::json::value body);

// {"type":"control_response","response":{"subtype":"error","request_id":id,"error":text}}.
std::string control_error_response(std::string_view request_id, std::string_view error);

// {"behavior":"allow","updatedInput":input}.
boost::json::value permission_answer(boost::json::value input);

// {"behavior":"deny","message":message}.
boost::json::value permission_denial(std::string_view message);

}  // namespace rovedizi::harness::claude
