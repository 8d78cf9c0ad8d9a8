/*
 * Derives names and folder paths and checks path-like text, working on the characters alone
 * without touching the file system. The functions are independent of each other, except that
 * scratch_folder_path and is_scratch_path share kScratchRoot and must agree on the layout of one
 * component below it. windows_path_root uses unc_root_end for both the plain and the verbatim UNC
 * form.
 */
#include "proto/path_rules.h"

#include <ctime>

#include "proto/unicode.h"
#include "util/ascii.h"

namespace rovedizi::proto {
namespace {

// The end of "server\share" starting at `from`, or none when either is empty.
std::optional<std::size_t> unc_root_end(std::string_view path, std::size_t from) {
  auto server_end = path.find('\\', from);
  if (server_end == std::string_view::npos || server_end == from) return std::nullopt;
  auto share_end = path.find('\\', server_end + 1);
  // The share may be the last component, so a missing separator means that it runs to the end of
  // the path.
  if (share_end == std::string_view::npos) share_end = path.size();
  if (share_end == server_end + 1) return std::nullopt;
  return share_end;
}

}  // namespace

std::string display_name(const std::optional<std::string>& name, std::string_view path) {
  if (name && !unicode::trim(*name).empty()) return *name;
  auto trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  auto sep = trimmed.find_last_of("/\\");
  auto last = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
  // A path made only of separators, or an empty one, has no last component and is returned as
  // given.
  if (last.empty()) return std::string(path);
  return std::string(last);
}

bool is_home_path(std::string_view path) {
  auto t = unicode::trim(path);
  return t.empty() || t == "~" || t == "~/";
}

std::string scratch_folder_path(std::string_view name, std::chrono::system_clock::time_point now) {
  std::string kept;
  for (char c : name) {
    // Bytes that are not ASCII letters or digits are dropped before the cut, so
    // "chat_7f3A-91bc-DE42" ends up as "91bcde42".
    if (!util::is_ascii_alnum(c)) continue;
    kept += util::ascii_lower(c);
  }
  if (kept.size() > 8) kept.erase(0, kept.size() - 8);

  // Flooring to whole seconds first leaves to_time_t no fraction to round, so the date cannot slip
  // into the next day.
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);

  std::string out(kScratchRoot);
  out += '/';
  out += date;
  if (!kept.empty()) {
    out += '-';
    out += kept;
  }
  return out;
}

bool is_scratch_path(std::string_view path) {
  auto t = unicode::trim(path);
  // The length test must come before the index below it: it proves that t[kScratchRoot.size()]
  // exists and that something follows the slash.
  if (!t.starts_with(kScratchRoot) || t.size() <= kScratchRoot.size() + 1 ||
      t[kScratchRoot.size()] != '/') {
    return false;
  }
  // "." and ".." would name the scratch root itself or the data directory above it.
  const auto component = t.substr(kScratchRoot.size() + 1);
  if (component == "." || component == "..") return false;
  return component.find_first_of("/\\") == std::string_view::npos;
}

std::optional<WindowsPathRoot> windows_path_root(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string_view v = p;
  std::optional<std::size_t> root;
  // This branch must come before the plain UNC one, which would otherwise read "?" as a server
  // name.
  if (v.starts_with("\\\\?\\")) {
    if (v.size() >= 8 && util::ascii_iequals(v.substr(4, 4), "UNC\\")) {
      root = unc_root_end(v, 8);
    } else if (v.size() >= 7 && util::is_ascii_alpha(v[4]) && v[5] == ':' && v[6] == '\\') {
      root = 7;
    }
  } else if (v.size() >= 3 && util::is_ascii_alpha(v[0]) && v[1] == ':' && v[2] == '\\') {
    root = 3;
  } else if (v.starts_with("\\\\")) {
    root = unc_root_end(v, 2);
  }
  if (!root) return std::nullopt;
  // root is an offset rather than a view, so it stays valid when p is moved; v must not be used
  // after this.
  return WindowsPathRoot{std::move(p), *root};
}

bool is_valid_asset_name(std::string_view name) {
  // The empty test guards front(), and refusing a leading dot also rules out "." and "..".
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    if (!util::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::string page_too_large_message(std::uint64_t size_bytes) {
  // Tenths of a MiB, rounded up, in whole numbers so that exact sizes are not nudged up by
  // floating-point error.
  constexpr std::uint64_t kMiB = 1'048'576;
  // Dividing before multiplying keeps huge sizes from overflowing. For 5,000,000 bytes this is 40
  // + 8 = 48, shown as "4.8"; a remainder that rounds up to ten tenths carries into the next whole
  // MiB.
  std::uint64_t tenths = size_bytes / kMiB * 10 + (size_bytes % kMiB * 10 + kMiB - 1) / kMiB;
  std::string size = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  return "This page is " + size +
         " MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer "
         "libraries.";
}

bool blob_ref_has_bad_byte(std::string_view ref) {
  for (char c : ref) {
    bool ok = util::is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '#' || c == '~' ||
              c == '-';
    if (!ok) return true;
  }
  return false;
}

}  // namespace rovedizi::proto
