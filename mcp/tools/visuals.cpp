/*
 * Reads the image files a visual names, checks them and publishes them with the script to the
 * agent's chat. show_visual_tool validates its arguments and the chat first, then hands
 * read_visual_assets to the blocking pool, so file access does not hold up the coroutine's
 * executor. The result is all or nothing: the first asset that fails a check ends the call before
 * PublishVisual is sent.
 */
#include "mcp/tools/visuals.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "mcp/tools/args.h"
#include "mcp/tools/records.h"
#include "mcp/tools/tool_steps.h"
#include "proto/path_rules.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/errno_code.h"

namespace rovedizi::mcp::tools {
namespace fs = std::filesystem;
namespace json = boost::json;
using engine::ToolError;

namespace {

constexpr std::size_t kMostVisualAssets = 16;
constexpr std::uintmax_t kMostAssetBytes = 8 * 1024 * 1024;
// Counted on the raw file bytes. Base64 makes 4 characters of every 3 bytes, so the text sent can
// reach about a third more than this.
constexpr std::uintmax_t kMostTotalBytes = 10 * 1024 * 1024;

using util::ascii_lower;

}  // namespace

std::expected<json::object, ToolError> read_visual_assets(const json::object& assets) {
  if (assets.size() > kMostVisualAssets)
    return std::unexpected(
        ToolError("a visual takes at most " + std::to_string(kMostVisualAssets) + " assets"));
  // Ascending name order (byte order: upper-case letters first).
  std::map<std::string, std::string> by_name;
  // Types are checked for all members before any file is opened. The sorted map also fixes which
  // asset's error is reported when several are bad.
  for (const auto& member : assets) {
    if (!member.value().is_string())
      return std::unexpected(ToolError("invalid arguments: asset '" + std::string(member.key()) +
                                       "' must name a file path"));
    by_name.emplace(std::string(member.key()), std::string(member.value().as_string()));
  }
  std::set<std::string> seen;
  std::uintmax_t total = 0;
  json::object out;
  for (const auto& [name, path] : by_name) {
    if (!proto::is_valid_asset_name(name))
      return std::unexpected(ToolError(
          "asset name '" + name + "' must be a plain file name (letters, digits, '.', '-', '_')"));
    // "Logo.png" and "logo.png" are distinct keys in the map but the same name in lower case, so
    // the second one fails here.
    if (!seen.insert(ascii_lower(name)).second)
      return std::unexpected(
          ToolError("asset names must differ by more than case ('" + name + "')"));
    const std::string cant_read = "asset '" + name + "': can't read " + path;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return std::unexpected(ToolError(cant_read, ec));
    // Tested before opening, because a directory has no useful size and opening a named pipe could
    // block the pool thread. Links are followed, so a link to a regular file passes.
    if (!fs::is_regular_file(status))
      return std::unexpected(ToolError("asset '" + name + "': " + path + " is not a file"));
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ToolError(cant_read, ec));
    const std::string over = "asset '" + name + "' is over 8 MB";
    if (size > kMostAssetBytes) return std::unexpected(ToolError(over));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ToolError(cant_read, util::last_error()));
    // Read at most one byte past the limit: a file that grew since its size was taken fails.
    std::string bytes(kMostAssetBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case here.
    // Only badbit means a real read error, and gcount gives the bytes that arrived.
    if (in.bad()) return std::unexpected(ToolError(cant_read, "read failed"));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMostAssetBytes) return std::unexpected(ToolError(over));
    total += bytes.size();
    // Two files of 6 MB each pass the limit of 8 MB, but the second brings the total to 12 MB and
    // fails.
    if (total > kMostTotalBytes)
      return std::unexpected(ToolError("a visual's assets total at most 10 MB"));
    out[name] = util::base64_encode(bytes);
  }
  return out;
}

ToolReply show_visual_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kShowVisualArgs, arguments));
  Args args(*record);
  TRY_ARG(script, args.required_text("script"));
  TRY_ARG(title, args.required_text("title"));
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError("show_visual only works from an agent Rovedizi launched in a chat"));
  // at and as_object throw on a missing key or another type, so this relies on read_record having
  // left an object under "assets".
  const json::object assets = record->as_object().at("assets").as_object();
  // The lambda holds its own copy of the assets, so the pool thread does not depend on the
  // coroutine's locals.
  auto read = [assets] { return read_visual_assets(assets); };
  auto encoded = co_await util::run_blocking(read);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  json::object params;
  params["chatId"] = *context->chat_id;
  params["title"] = *title;
  params["script"] = *script;
  params["assets"] = std::move(*encoded);
  std::string method = "PublishVisual";
  json::value value = std::move(params);
  TRY_STEP(visual, context->link->call(method, value));
  json::object out;
  out["visual"] = std::move(*visual);
  out["message"] =
      "Shown to the reader above your reply. Don't mention or describe the visual; reply with "
      "only what it doesn't already say.";
  co_return out;
}

}  // namespace rovedizi::mcp::tools
