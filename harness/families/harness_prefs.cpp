/*
 * Converts harness preferences to and from JSON text and keeps them in a private file. Loading
 * goes from `load_prefs` through `read_prefs`, which accepts an object or a positional array and
 * rejects the whole text if a known member is malformed. A file that still carries the "enabled"
 * list is turned into a disabled list and saved back through `save_prefs`. Parsing and writing
 * text touch no files, so the two can be used on their own.
 */
#include "harness/families/harness_prefs.h"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/atomic_file.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::harness {
namespace {

namespace json = boost::json;
using proto::HarnessKind;

// A missing or null value gives an empty list, while a wrong type or an unknown kind gives none,
// which makes the caller reject the file. Repeats are dropped and the first position kept: kinds
// A, B, A become A, B.
std::optional<std::vector<HarnessKind>> read_kinds(const json::value* v) {
  std::vector<HarnessKind> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : v->get_array()) {
    auto kind = HarnessKind::deserialize(item);
    if (!kind) return std::nullopt;
    if (std::find(out.begin(), out.end(), *kind) == out.end()) out.push_back(*kind);
  }
  return out;
}

// Returns false to reject the file. `prefs` may already hold the harness when the model turns out
// to be malformed, so a caller must discard it on failure.
bool read_titles(const json::value* v, HarnessPrefs& prefs) {
  if (v == nullptr || v->is_null()) return true;
  const json::value* harness = nullptr;
  const json::value* model = nullptr;
  if (v->is_object()) {
    harness = v->get_object().if_contains("harness");
    model = v->get_object().if_contains("model");
  } else if (v->is_array() && v->get_array().size() <= 2) {
    // Positional form: harness, then model. A shorter array leaves the rest unset, and a third
    // element is rejected above.
    const auto& a = v->get_array();
    if (a.size() > 0) harness = &a[0];
    if (a.size() > 1) model = &a[1];
  } else {
    return false;
  }
  if (harness != nullptr && !harness->is_null()) {
    auto kind = HarnessKind::deserialize(*harness);
    if (!kind) return false;
    prefs.title_harness = *kind;
  }
  if (model != nullptr && !model->is_null()) {
    if (!model->is_string()) return false;
    prefs.title_model = std::string(model->get_string());
  }
  return true;
}

}  // namespace

std::string write_prefs(const HarnessPrefs& prefs) {
  json::object root;
  json::array disabled;
  for (auto kind : prefs.disabled) disabled.push_back(kind.to_value());
  root["disabled"] = std::move(disabled);
  json::object titles;
  // Unset choices are written as null, which `read_titles` takes as unset, so writing and reading
  // back gives the same preferences.
  titles["harness"] = prefs.title_harness ? prefs.title_harness->to_value() : json::value();
  titles["model"] = prefs.title_model ? json::value(*prefs.title_model) : json::value();
  root["titles"] = std::move(titles);
  return util::json_pretty(root);
}

std::optional<HarnessPrefsFile> read_prefs(std::string_view text) {
  util::JsonReadOptions options = util::kStoredJsonRead;
  // The parser must let repeated keys through here, because only repeats of the members named
  // below are grounds for rejection.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(text, options);
  if (!parsed) return std::nullopt;
  // A member of the file, or of its title choice, given twice spoils the file; any other key
  // is skipped, repeated or not.
  if (util::json_repeated_member(text, options.max_depth, {}, {"disabled", "titles", "enabled"}) ||
      util::json_repeated_member(text, options.max_depth, {std::string("titles")},
                                 {"harness", "model"}))
    return std::nullopt;
  const json::value* disabled = nullptr;
  const json::value* titles = nullptr;
  const json::value* enabled = nullptr;
  if (parsed->is_object()) {
    const auto& o = parsed->get_object();
    disabled = o.if_contains("disabled");
    titles = o.if_contains("titles");
    enabled = o.if_contains("enabled");
  } else if (parsed->is_array() && parsed->get_array().size() <= 3) {
    // Elements stand for disabled, titles and enabled in that order. An empty array is valid and
    // gives default preferences; a fourth element makes the text invalid.
    const auto& a = parsed->get_array();
    if (a.size() > 0) disabled = &a[0];
    if (a.size() > 1) titles = &a[1];
    if (a.size() > 2) enabled = &a[2];
  } else {
    return std::nullopt;
  }
  HarnessPrefsFile file;
  auto kinds = read_kinds(disabled);
  if (!kinds) return std::nullopt;
  file.prefs.disabled = std::move(*kinds);
  if (!read_titles(titles, file.prefs)) return std::nullopt;
  // Absent or null leaves `enabled` unset, but an empty list sets it, and `load_prefs` then
  // disables every kind in `order` except the mock.
  if (enabled != nullptr && !enabled->is_null()) {
    auto list = read_kinds(enabled);
    if (!list) return std::nullopt;
    file.enabled = std::move(*list);
  }
  return file;
}

std::optional<HarnessPrefs> load_prefs(const std::filesystem::path& path,
                                       const std::vector<proto::HarnessKind>& order) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto file = read_prefs(*text);
  if (!file) return std::nullopt;
  if (file->enabled) {
    // The "enabled" list wins over any "disabled" list in the same file. With A, B and C in
    // `order` and only B enabled, the result is A, C; an enabled kind that `order` lacks has no
    // effect.
    file->prefs.disabled.clear();
    for (auto kind : order) {
      if (kind == HarnessKind::Mock) continue;
      if (std::find(file->enabled->begin(), file->enabled->end(), kind) == file->enabled->end()) {
        file->prefs.disabled.push_back(kind);
      }
    }
    // The older form is read again next time when this write fails: nothing is lost.
    (void)save_prefs(path, file->prefs);
  }
  return file->prefs;
}

std::expected<void, std::error_code> save_prefs(const std::filesystem::path& path,
                                                const HarnessPrefs& prefs) {
  // Saves never overlap (the registry's save lock), so a "json.tmp" sibling found there is one a
  // killed save left behind: it is replaced.
  std::filesystem::path temporary = path;
  // Only the last extension is replaced, so "harness-prefs.json" gives "harness-prefs.json.tmp" in
  // the same folder, which keeps the rename within one file system.
  temporary.replace_extension("json.tmp");
  auto written =
      util::write_file_through(path, temporary, write_prefs(prefs), util::kPrivateFileMode);
  // Logged here, so `load_prefs` can ignore the result without the failure going unseen.
  if (!written) spdlog::warn("harness-prefs save failed (error={})", written.error().message());
  return written;
}

}  // namespace rovedizi::harness
