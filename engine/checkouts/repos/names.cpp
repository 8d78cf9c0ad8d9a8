#include "engine/checkouts/repos/names.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;

std::string title_branch_name(std::string_view title) {
  std::string_view trimmed = util::trim(title);
  std::string slug;
  for (std::size_t i = 0; i < trimmed.size();) {
    auto decoded = util::decode_at(trimmed, i);
    i += decoded.length;
    char32_t c = decoded.code_point;
    if (c == '"' || c == '\'' || c == '`') continue;
    if (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
      slug.push_back(util::ascii_lower(static_cast<char>(c)));
    } else if (!slug.empty() && !slug.ends_with('-')) {
      slug.push_back('-');
    }
  }
  if (slug.size() > 48) slug.resize(48);
  std::size_t first = slug.find_first_not_of('-');
  std::size_t last = slug.find_last_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, last - first + 1);
  if (slug.empty()) slug = "update";
  return "rovedizi/" + slug;
}

fs::path absolute_path(std::string_view path) {
  if (path.starts_with('/')) return fs::path(path);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return fs::path(path);
  return here / fs::path(path);
}

std::string lossy_path(const fs::path& path) {
  return util::utf8_lossy(path.string());
}

std::string last_component_or(const fs::path& path, std::string_view fallback) {
  // Components as the path rules count them: "." and empty components (from "//" or a
  // trailing "/") are skipped, and ".." is a component without a name.
  std::string last;
  bool named = false;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    named = text != "..";
    last = text;
  }
  if (!named) return std::string(fallback);
  return util::utf8_lossy(last);
}

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

}  // namespace

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto whole = components(path);
  auto head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

}  // namespace rovedizi::repos
