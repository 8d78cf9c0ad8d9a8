#pragma once

// The HTML page tools: show_html publishes a page on a card in the agent's chat, html_preview
// renders one and returns its picture. Both send one self-contained page: taken from the
// arguments or from an .html file inside the working directory, with its image assets inlined
// as data: URLs, a doctype in front, nothing loaded from the network, at most 4 MiB.
// Same executor rule as EngineLink.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

struct PageSource {
  std::optional<std::string> html;
  std::optional<std::string> path;
  std::map<std::string, std::string> assets;  // name -> file path, in name order
};

// The page as it is sent, or the one-line message telling the agent what to change. Reads
// files: run it on the pool.
std::expected<std::string, std::string> validate_html_page(const PageSource& page,
                                                           const std::filesystem::path& workdir);

// The image kind of a file's bytes ("image/png", …, "image/svg+xml"), or none.
std::optional<std::string> image_mime_type(std::string_view bytes);

// The first network URL a page loads (script, link, img, source, video, audio and iframe
// sources), or none.
std::optional<std::string> first_network_url(std::string_view page);

// show_html and html_preview.
ToolReply call_page_tool(std::shared_ptr<McpContext> context, std::string name,
                         boost::json::value arguments);

}  // namespace rovedizi::mcp::tools
