#pragma once

// The user's harness preferences and their file `harness-prefs.json`: the families switched
// off (in the order they were switched off) and the harness and model used for chat titles.
// Written pretty-printed with two-space indentation and no trailing newline, through a
// temporary sibling; read tolerantly (an object, or an array of disabled, titles, enabled; the
// older "enabled" list is only read). Pure apart from the file functions, which block.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proto/harness_kind.h"

namespace rovedizi::harness {

struct HarnessPrefs {
  std::vector<proto::HarnessKind> disabled;
  std::optional<proto::HarnessKind> title_harness;
  std::optional<std::string> title_model;
  bool operator==(const HarnessPrefs&) const = default;
};

// What a preferences file holds: the current form, and the older "enabled" list when given.
struct HarnessPrefsFile {
  HarnessPrefs prefs;
  std::optional<std::vector<proto::HarnessKind>> enabled;
};

std::string write_prefs(const HarnessPrefs& prefs);
// None when the text is not JSON or not of the accepted forms.
std::optional<HarnessPrefsFile> read_prefs(std::string_view text);

// Loads the file; none when it is missing or unreadable. A file with "enabled" becomes the
// disabled list of every kind in `order` but the mock that is not enabled, and is rewritten at
// once in the current form.
std::optional<HarnessPrefs> load_prefs(const std::filesystem::path& path,
                                       const std::vector<proto::HarnessKind>& order);
// Saves through its "json.tmp" sibling, renamed over the file and flushed to disk; a failure is
// logged ("harness-prefs save failed") and returned.
std::expected<void, std::error_code> save_prefs(const std::filesystem::path& path,
                                                const HarnessPrefs& prefs);

}  // namespace rovedizi::harness
