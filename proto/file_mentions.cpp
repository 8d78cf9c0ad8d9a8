/*
 * Writes workspace paths as markdown links and finds such links again in a text. The search
 * decodes a link's destination, checks the path, rebuilds the link with file_link and keeps it
 * only if the source text matches the rebuilt form. Writer and reader therefore share one format,
 * and a change to file_link also changes which links are accepted.
 */
#include "proto/file_mentions.h"

#include <optional>

#include "proto/markdown_links.h"
#include "proto/mentions.h"
#include "proto/unicode.h"
#include "util/percent_encode.h"

namespace rovedizi::proto::file_mentions {
namespace {

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  auto out = util::percent_decode(text);
  if (!out || !unicode::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// Checks the decoded path and returns its last segment.
std::optional<std::string_view> last_segment(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      unicode::any_char(path, unicode::is_control)) {
    return std::nullopt;
  }
  std::string_view segment;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Rejects "a//b", "a/" and "a/../b", so an accepted path has no empty or dot segment.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) return segment;
    start = slash + 1;
  }
}

}  // namespace

std::string file_link(std::string_view name, std::string_view path, bool is_dir) {
  std::string out = "[";
  out += mentions::escape_link_label(name);
  out += "](";
  out += kScheme;
  out += mentions::percent_encode_path(path);
  if (is_dir) out += '/';
  out += ')';
  return out;
}

std::vector<FileMention> find_file_mentions(std::string_view markdown) {
  std::vector<FileMention> found;
  if (markdown.find(kScheme) == std::string_view::npos) return found;
  for (const auto& link : markdown::scan_links(markdown)) {
    if (!link.destination.starts_with(kScheme)) continue;
    auto decoded = percent_decode_utf8(link.destination.substr(kScheme.size()));
    if (!decoded || decoded->empty()) continue;
    bool is_dir = decoded->back() == '/';
    // The folder slash goes before the check, as last_segment refuses a path that ends in one:
    // "src/app/" becomes path "src/app" and name "app".
    if (is_dir) decoded->pop_back();
    auto name = last_segment(*decoded);
    if (!name) continue;
    auto canonical = file_link(*name, *decoded, is_dir);
    auto range = markdown::canonical_range_allowing_bare_backticks(markdown, link, canonical);
    if (!range) continue;
    // name is a view into decoded, so it is copied first; braced initialisers run left to right.
    found.push_back({std::string(*name), std::move(*decoded), *range, is_dir});
  }
  return found;
}

}  // namespace rovedizi::proto::file_mentions
