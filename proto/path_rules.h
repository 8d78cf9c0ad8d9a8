#pragma once

// Path and name rules that several engine parts apply identically: a space's display name,
// home and scratch working folders, Windows folder roots chosen on another device, panel asset
// names, tool-blob references and the message for an oversized page.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::proto {

inline constexpr std::string_view kScratchRoot = "~/.rovedizi/scratch";

// The space's name when it holds a non-whitespace character (untrimmed); else the last
// component of its path; else the path as stored.
std::string display_name(const std::optional<std::string>& name, std::string_view path);

// After trimming: empty, "~" or "~/".
bool is_home_path(std::string_view path);

// "~/.rovedizi/scratch/<YYYY-MM-DD of now in UTC>[-<last 8 ASCII letters and digits of name,
// lower case>]".
std::string scratch_folder_path(std::string_view name, std::chrono::system_clock::time_point now);

// After trimming: "~/.rovedizi/scratch/" followed by one non-empty component.
bool is_scratch_path(std::string_view path);

struct WindowsPathRoot {
  std::string path;         // every "/" turned into "\"
  std::size_t root_length;  // bytes of the drive or UNC root
  friend bool operator==(const WindowsPathRoot&, const WindowsPathRoot&) = default;
};
// Verbatim UNC, verbatim drive, drive or UNC root of an absolute Windows path; none otherwise.
std::optional<WindowsPathRoot> windows_path_root(std::string_view path);

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_valid_asset_name(std::string_view name);

// "This page is <size> MiB with its assets inlined; the limit is 4 MiB. Use smaller images
// or fewer libraries.", the size rounded up to one decimal.
std::string page_too_large_message(std::uint64_t size_bytes);

// True when the tool-blob reference holds a byte other than ASCII letters, digits and
// ".", "_", ":", "#", "~", "-". Fetches of such a reference fail with "bad blob ref: ...".
bool blob_ref_has_bad_byte(std::string_view ref);

}  // namespace rovedizi::proto
