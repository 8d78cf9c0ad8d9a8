#include "harness/claude/messages.h"

#include <spdlog/spdlog.h>

#include "harness/attachments.h"
#include "proto/invocation_text.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;

std::string lower_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return util::ascii_lower(name.substr(dot + 1));
}

}  // namespace

std::string prompt_text(std::optional<ReasoningEffort> level, std::string_view text) {
  if (level == ReasoningEffort::Ultrathink && !proto::invocation::parse_leading_command(text))
    return "Ultrathink:\n" + std::string(text);
  return std::string(text);
}

std::optional<std::string> image_media_type(std::string_view path, std::string_view bytes) {
  std::string ext = lower_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  auto sniffed = sniff_image_type(bytes);
  if (sniffed.empty()) return std::nullopt;
  return sniffed;
}

std::vector<InlineImage> inline_attachments(const std::vector<std::string>& paths) {
  std::vector<InlineImage> out;
  for (const auto& path : paths) {
    // One byte past the cap is enough to know a file is over it: a huge file (or a device
    // that never ends) is not read whole.
    auto bytes = util::read_file(path, kInlineImageCap + 1);
    if (!bytes) {
      spdlog::warn("claude: attachment unreadable; path ref only path={} error={}", path,
                   bytes.error().message());
      continue;
    }
    if (bytes->size() > kInlineImageCap) {
      spdlog::warn("claude: attachment over inline cap; path ref only path={}", path);
      continue;
    }
    auto type = image_media_type(path, *bytes);
    if (!type) {
      spdlog::info("claude: attachment not an inline-supported image; path ref only path={}", path);
      continue;
    }
    out.push_back(InlineImage{std::move(*type), util::base64_encode(*bytes)});
  }
  return out;
}

json::array user_message_content(std::string_view text, const std::vector<InlineImage>& images) {
  json::array blocks;
  for (const auto& image : images) {
    json::object source;
    source["type"] = "base64";
    source["media_type"] = image.media_type;
    source["data"] = image.data;
    json::object block;
    block["type"] = "image";
    block["source"] = std::move(source);
    blocks.push_back(std::move(block));
  }
  json::object block;
  block["type"] = "text";
  block["text"] = text;
  blocks.push_back(std::move(block));
  return blocks;
}

std::string user_frame(std::string_view uuid, std::optional<std::string_view> priority,
                       std::string_view text, const std::vector<InlineImage>& images) {
  json::object message;
  message["role"] = "user";
  if (images.empty())
    message["content"] = text;
  else
    message["content"] = user_message_content(text, images);
  json::object frame;
  frame["type"] = "user";
  frame["uuid"] = uuid;
  if (priority) frame["priority"] = *priority;
  frame["message"] = std::move(message);
  frame["parent_tool_use_id"] = nullptr;
  return util::json_compact(frame);
}

std::string control_request(std::string_view request_id, json::object request) {
  json::object frame;
  frame["type"] = "control_request";
  frame["request_id"] = request_id;
  frame["request"] = std::move(request);
  return util::json_compact(frame);
}

std::string control_response(std::string_view request_id, json::value body) {
  json::object response;
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(body);
  json::object frame;
  frame["type"] = "control_response";
  frame["response"] = std::move(response);
  return util::json_compact(frame);
}

std::string control_error_response(std::string_view request_id, std::string_view error) {
  json::object response;
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = error;
  json::object frame;
  frame["type"] = "control_response";
  frame["response"] = std::move(response);
  return util::json_compact(frame);
}

json::value permission_answer(json::value input) {
  json::object body;
  body["behavior"] = "allow";
  body["updatedInput"] = std::move(input);
  return body;
}

json::value permission_denial(std::string_view message) {
  json::object body;
  body["behavior"] = "deny";
  body["message"] = message;
  return body;
}

}  // namespace rovedizi::harness::claude
