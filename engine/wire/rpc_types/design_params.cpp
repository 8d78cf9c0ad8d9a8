/*
 * Parses the design params whose JSON needs more than a plain field-by-field read: a viewport, a
 * map of asset texts and a page report. Each from_json returns either a finished value or a
 * ParamsError, and stops at the first failure. The list at the end names the record types that get
 * a params reader, among them OpenParams, ScreenshotParams and PublishVisualParams, which hold a
 * viewport or assets as fields.
 */
#include "engine/wire/rpc_types/design_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/wire/rpc_types/reader_impl.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::rpc_types {
namespace {

// The bounds come from the same constants as the range check, so the message and the check can't
// drift apart.
ParamsError viewport_error() {
  return {"viewport must be fit, desktop, tablet, mobile or a width from " +
          std::to_string(Viewport::kMinWidth) + " to " + std::to_string(Viewport::kMaxWidth) +
          " CSS px"};
}

}  // namespace

std::expected<Viewport, ParamsError> Viewport::from_json(const boost::json::value& value) {
  // Stays 0 for a value that is neither text nor number, such as true or []. As 0 is below
  // kMinWidth, the range check then refuses it with the usual viewport message.
  double number = 0;
  if (const auto* text = value.if_string()) {
    const std::string word = util::ascii_lower(util::trim(*text));
    if (auto preset = from_word<ViewportPreset>(word)) {
      Viewport viewport;
      viewport.preset = *preset;
      return viewport;
    }
    // A view into word, which therefore has to outlive the parsing below.
    std::string_view digits = word;
    if (digits.ends_with("px")) digits.remove_suffix(2);
    // A decimal number may carry its sign; from_chars takes only the minus sign.
    if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be consumed: "1e3" reads as 1000, but "1024 px" leaves a space behind
    // and fails, and a bare "px" leaves nothing to parse.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
      return std::unexpected(viewport_error());
    }
  } else if (value.is_double()) {
    number = value.get_double();
  } else if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  }
  // Written as a negated range so that NaN, which from_chars accepts as text, fails too. The check
  // comes before rounding: 239.6 is refused although it would round to 240.
  if (!(number >= kMinWidth && number <= kMaxWidth)) return std::unexpected(viewport_error());
  Viewport viewport;
  viewport.is_width = true;
  // Halves round away from zero, so 2500.5 becomes 2501; the range check has already made the cast
  // fit.
  viewport.width = static_cast<std::uint32_t>(std::round(number));
  return viewport;
}

std::expected<VisualAssetTexts, ParamsError> VisualAssetTexts::from_json(
    const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::unexpected(invalid_type(value, "a map"));
  VisualAssetTexts assets;
  assets.entries.reserve(object->size());
  for (const auto& entry : *object) {
    std::string text;
    // One value that isn't a string fails the whole map.
    if (auto failure = detail::read_value(entry.value(), text))
      return std::unexpected(std::move(*failure));
    assets.entries.emplace_back(std::string(entry.key()), std::move(text));
  }
  // Kept sorted by name in byte order: every later step (checks, files, the names list) sees
  // the assets in that one order, whatever order the caller wrote them in.
  std::ranges::sort(assets.entries, {}, &std::pair<std::string, std::string>::first);
  return assets;
}

boost::json::value Viewport::to_json() const {
  if (is_width) return width;
  return boost::json::string(word_of(preset));
}

std::expected<DesignReport, ParamsError> DesignReport::from_json(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::unexpected(invalid_type(value, struct_expected("Report")));
  DesignReport report;
  // Separate flags tell a missing key from one given as an empty string, which counts as present.
  bool has_chat = false;
  bool has_kind = false;
  for (const auto& entry : *object) {
    std::string_view key = entry.key();
    if (key == "chatId" || key == "kind") {
      bool& seen = key == "chatId" ? has_chat : has_kind;
      if (seen) return std::unexpected(duplicate_field(key));
      seen = true;
      std::string& field = key == "chatId" ? report.chatId : report.kind;
      if (auto failure = detail::read_value(entry.value(), field)) {
        return std::unexpected(std::move(*failure));
      }
    } else {
      // No key is refused as unknown, and values of any JSON kind are copied unchanged.
      report.body.emplace(key, entry.value());
    }
  }
  // Checked after the loop because the keys may come in any order; with both missing, chatId is
  // the one reported.
  if (!has_chat) return std::unexpected(missing_field("chatId"));
  if (!has_kind) return std::unexpected(missing_field("kind"));
  return report;
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
// PageConsoleLine has no line of its own here; it appears as the element type of DesignResponse's
// console.
ROVEDIZI_PARAMS_READER(UploadChunkParams)
ROVEDIZI_PARAMS_READER(UploadCommitParams)
ROVEDIZI_PARAMS_READER(ReadAttachmentChunkParams)
ROVEDIZI_PARAMS_READER(PublishVisualParams)
ROVEDIZI_PARAMS_READER(PublishHtmlParams)
ROVEDIZI_PARAMS_READER(PreviewHtmlParams)
ROVEDIZI_PARAMS_READER(OpenParams)
ROVEDIZI_PARAMS_READER(ScreenshotParams)
ROVEDIZI_PARAMS_READER(ConsoleParams)
ROVEDIZI_PARAMS_READER(AssetParams)
ROVEDIZI_PARAMS_READER(ExportParams)
ROVEDIZI_PARAMS_READER(CanvasParams)
ROVEDIZI_PARAMS_READER(DesignResponse)
ROVEDIZI_PARAMS_READER(DesignReport)
ROVEDIZI_PARAMS_READER(ConsoleReport)
