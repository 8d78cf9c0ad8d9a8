#pragma once

// The HTML page tools: show_html publishes a page on a card in the agent's chat, html_preview
// renders one and returns its picture. Both send one self-contained page: taken from the
// arguments or from an .html file inside the working directory, with its image assets inlined
// as data: URLs, a doctype in front, nothing loaded from the network, at most 4 MiB.
// Same executor rule as EngineLink.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

struct PageSource {
  std::optional<std::string> html;
  std::optional<std::string> path;
  std::map<std::string, std::string> assets;  // name -> file path, in name order
};

// Why a page's or an asset's file does not read.
struct PageFileError {
  enum class Kind : std::uint8_t {
    Io,          // the file system's error, in `code`
    ReadFailed,  // the stream broke while reading
    NotAFile,
    Outside,   // outside the working directory (or a network share)
    TooLarge,  // `size` bytes, past the page limit
  };
  Kind kind;
  std::error_code code;
  std::uint64_t size = 0;
};

// Why a page is not sent, and what the agent is to change.
struct PageError {
  enum class Case : std::uint8_t {
    HtmlOrPath,       // neither or both of html and path
    Unreadable,       // the page's file `path` does not read: `file`
    NotHtmlFile,      // `path` has no .html or .htm extension
    NotUtf8,          // `path` is not UTF-8
    NotPageStart,     // `path` starts with something else than a tag
    Empty,            // nothing but white space
    TooManyAssets,    // more assets than a page takes
    BadAssetName,     // `asset` is no plain file name
    AssetUnreadable,  // the file `path` of `asset` does not read: `file`
    AssetNotImage,    // `asset` is no image of a known kind
    UnknownAsset,     // the page uses `asset`, which assets does not hold
    TooLarge,         // the page would be `size` bytes
    LoadsNetwork,     // the page loads `url`
    NoResult,         // the check's blocking job ended without a result
  };
  Case which;
  std::string path;
  std::string asset;
  std::optional<PageFileError> file;
  std::uint64_t size = 0;
  std::string url;
};

// The one-line message telling the agent what to change ("Pass html or path, not both.",
// "<path> is not an .html file.", "This page loads <url> and pages have no network. ...").
std::string to_string(const PageError& error);

// The page as it is sent, or why not. Reads files: run it on the pool.
std::expected<std::string, PageError> validate_html_page(const PageSource& page,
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
