#pragma once

// Params of the upload, attachment, visual publishing, HTML page and design broker methods.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class ViewportPreset { fit, desktop, tablet, mobile };
ROVEDIZI_WIRE_WORDS(ViewportPreset, "fit", "desktop", "tablet", "mobile")

// The layout width of a design view: a preset word or a width of 240 to 3840 CSS pixels.
struct Viewport {
  static constexpr std::uint32_t kMinWidth = 240;
  static constexpr std::uint32_t kMaxWidth = 3840;

  bool is_width = false;
  ViewportPreset preset = ViewportPreset::fit;
  std::uint32_t width = 0;

  // A word (trimmed, any letter case), a number, or a number text with an optional "px"; any
  // width outside the range fails with the one viewport message.
  static std::expected<Viewport, ParamsError> from_json(const boost::json::value& value);
  // The word, or the width as a number, as requests to the application carry it.
  boost::json::value to_json() const;
  bool operator==(const Viewport&) const = default;
};

// A visual's assets: name and Base64 text, sorted by name in byte order whatever order the
// caller wrote them in. A JSON object holds each name once, so neither does this list.
struct VisualAssetTexts {
  std::vector<std::pair<std::string, std::string>> entries;

  static std::expected<VisualAssetTexts, ParamsError> from_json(const boost::json::value& value);
  bool operator==(const VisualAssetTexts&) const = default;
};

struct UploadChunkParams {
  static constexpr std::string_view record_name = "UploadChunkParams";
  std::string uploadId;
  std::string data;             // the chunk's Base64 text
  Optional<std::uint64_t> seq;  // not given: the next chunk
};

struct UploadCommitParams {
  static constexpr std::string_view record_name = "UploadCommitParams";
  std::string uploadId;
  std::string fileName;
};

struct ReadAttachmentChunkParams {
  static constexpr std::string_view record_name = "ReadAttachmentChunkParams";
  std::string path;
  Defaulted<std::uint64_t> offset;
};

struct PublishVisualParams {
  static constexpr std::string_view record_name = "PublishVisualParams";
  std::string chatId;
  std::string title;
  std::string script;
  Defaulted<VisualAssetTexts> assets;
};

struct PublishHtmlParams {
  static constexpr std::string_view record_name = "PublishHtmlParams";
  std::string chatId;
  std::string title;
  std::string html;
};

struct PreviewHtmlParams {
  static constexpr std::string_view record_name = "PreviewHtmlParams";
  std::string chatId;
  std::string html;
  Optional<std::uint32_t> width;
  Optional<std::string> appearance;
};

// DesignOpen. canvas not given counts as false.
struct OpenParams {
  static constexpr std::string_view record_name = "OpenParams";
  std::string chatId;
  Optional<std::string> path;
  Optional<bool> canvas;
  Optional<Viewport> viewport;
};

// DesignScreenshot. fullPage not given counts as false.
struct ScreenshotParams {
  static constexpr std::string_view record_name = "ScreenshotParams";
  std::string chatId;
  Optional<std::string> path;
  Optional<Viewport> viewport;
  Optional<bool> fullPage;
};

// DesignConsole. clear not given counts as false.
struct ConsoleParams {
  static constexpr std::string_view record_name = "ConsoleParams";
  std::string chatId;
  Optional<bool> clear;
};

struct AssetParams {
  static constexpr std::string_view record_name = "AssetParams";
  std::string chatId;
  std::string path;
};

struct ExportParams {
  static constexpr std::string_view record_name = "ExportParams";
  std::string chatId;
  std::string path;
  std::string base64;  // the file's bytes in standard Base64
};

struct CanvasParams {
  static constexpr std::string_view record_name = "CanvasParams";
  std::string chatId;
  std::string text;
  Optional<std::string> expectedHash;
};

// One console line of a rendered page, as the application reports it.
struct PageConsoleLine {
  static constexpr std::string_view record_name = "PageConsoleEntry";
  std::string level;
  std::string message;
  Optional<std::string> source;
  Optional<std::uint32_t> line;
};

// DesignRespond: the application's answer to a render request.
struct DesignResponse {
  static constexpr std::string_view record_name = "DesignResponse";
  std::string requestId;
  bool ok = false;
  Optional<std::string> mime;
  Optional<std::string> base64;
  Optional<std::uint32_t> width;
  Optional<std::uint32_t> height;
  Optional<std::string> error;
  Optional<float> contentHeight;
  Optional<std::vector<PageConsoleLine>> console;
};

// What a design page's console or error report carries besides chatId and kind.
struct ConsoleReport {
  static constexpr std::string_view record_name = "ConsoleReport";
  Optional<std::string> level;
  Defaulted<std::string> message;
  Optional<std::string> source;
  Optional<std::uint32_t> line;
  Optional<std::string> stack;
};

// DesignReport: chatId and kind, every other key kept in order as the report's body. Read from
// an object only.
struct DesignReport {
  std::string chatId;
  std::string kind;  // "loaded", "console", "error" or "selection", checked by the broker
  boost::json::object body;
  static std::expected<DesignReport, ParamsError> from_json(const boost::json::value& value);
};

BOOST_DESCRIBE_STRUCT(UploadChunkParams, (), (uploadId, data, seq))
BOOST_DESCRIBE_STRUCT(UploadCommitParams, (), (uploadId, fileName))
BOOST_DESCRIBE_STRUCT(ReadAttachmentChunkParams, (), (path, offset))
BOOST_DESCRIBE_STRUCT(PublishVisualParams, (), (chatId, title, script, assets))
BOOST_DESCRIBE_STRUCT(PublishHtmlParams, (), (chatId, title, html))
BOOST_DESCRIBE_STRUCT(PreviewHtmlParams, (), (chatId, html, width, appearance))
BOOST_DESCRIBE_STRUCT(OpenParams, (), (chatId, path, canvas, viewport))
BOOST_DESCRIBE_STRUCT(ScreenshotParams, (), (chatId, path, viewport, fullPage))
BOOST_DESCRIBE_STRUCT(ConsoleParams, (), (chatId, clear))
BOOST_DESCRIBE_STRUCT(AssetParams, (), (chatId, path))
BOOST_DESCRIBE_STRUCT(ExportParams, (), (chatId, path, base64))
BOOST_DESCRIBE_STRUCT(CanvasParams, (), (chatId, text, expectedHash))
BOOST_DESCRIBE_STRUCT(PageConsoleLine, (), (level, message, source, line))
BOOST_DESCRIBE_STRUCT(ConsoleReport, (), (level, message, source, line, stack))
BOOST_DESCRIBE_STRUCT(DesignResponse, (),
                      (requestId, ok, mime, base64, width, height, error, contentHeight, console))

}  // namespace rovedizi::rpc_types
