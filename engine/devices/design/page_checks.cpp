/*
 * Guards the text that goes into and comes out of page previews: a page is refused when blank or
 * too large, and console output is cut down before it is sent on. trim_preview_console picks the
 * entries to keep and passes their texts through cut_text, which counts decoded characters so that
 * a cut never splits a UTF-8 sequence. No function here keeps state between calls.
 */
#include "engine/devices/design/page_checks.h"

#include <cmath>

#include <fmt/format.h>

#include "util/utf8.h"

namespace rovedizi::design {

std::string cut_text(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Tested only while text remains, so a text of exactly `chars` characters leaves the loop
    // first and comes back without "…".
    if (seen == chars) return std::string(text.substr(0, offset)) + "\u2026";
    offset += util::decode_at(text, offset).length;
    ++seen;
  }
  return std::string(text);
}

std::expected<void, engine::EngineError> check_page_html(std::string_view html) {
  using engine::EngineError;
  if (util::is_blank(html)) return std::unexpected(EngineError::bad_params("The page is empty."));
  if (html.size() > kPageLimit) {
    // Tenths of a MiB, rounded up.
    const auto tenths = (html.size() * 10 + 1'048'575) / 1'048'576;
    return std::unexpected(EngineError::bad_params(fmt::format(
        "This page is {}.{} MiB with its assets inlined; the limit is 4 MiB. Use smaller images "
        "or fewer libraries.",
        tenths / 10, tenths % 10)));
  }
  return {};
}

bool is_appearance(std::string_view text) {
  return text == "light" || text == "dark";
}

std::vector<rpc_types::PageConsoleEntry> trim_preview_console(
    std::vector<rpc_types::PageConsoleLine> console) {
  // The comparison keeps the unsigned subtraction from wrapping on a short console; 250 lines give
  // 50, so entries 50 to 249 stay.
  std::size_t first =
      console.size() > kPreviewConsoleEntries ? console.size() - kPreviewConsoleEntries : 0;
  std::vector<rpc_types::PageConsoleEntry> out;
  out.reserve(console.size() - first);
  for (std::size_t i = first; i < console.size(); ++i) {
    auto& line = console[i];
    rpc_types::PageConsoleEntry entry;
    // The console was taken by value, so its strings may be moved from.
    entry.level = std::move(line.level);
    entry.message = cut_text(line.message, kConsoleTextChars);
    if (line.source) entry.source = cut_text(*line.source, kConsoleTextChars);
    if (line.line) entry.line = *line.line;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rovedizi::design
