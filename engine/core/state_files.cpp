/*
 * Loads two JSON state files so that a bad file or entry never stops the start: whatever reads is
 * kept, the rest is logged and skipped. Both readers get their JSON through `read_value`, collect
 * a damaged flag along the way, and hand it with the path to a `StateFile` at the end. Reading
 * changes nothing on disk. Before the first save, the owner of the result calls `before_rewrite`,
 * which moves a damaged file away so that its content is not overwritten.
 */
#include "engine/core/state_files.h"

#include <spdlog/spdlog.h>

#include <array>

#include <boost/json/serialize.hpp>

#include "proto/usage.h"
#include "util/json_read.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The order is part of the meaning: a word's index is cast to `LimitResumeState`, so this list and
// that enum must change together.
constexpr std::array<std::string_view, 5> kLimitStates = {"waiting", "noResetTime", "gaveUp",
                                                          "overdue", "failed"};

// The file's value: none when it is missing; the reason when it cannot be read or parsed.
struct ReadValue {
  // Four outcomes: a value; `missing` alone; `failure` with `io_error` when the read failed;
  // `failure` alone when the text did not parse. Callers test `io_error` first, because `failure`
  // is set in both bad cases.
  std::optional<json::value> value;
  std::optional<std::string> failure;
  bool missing = false;
  std::optional<std::error_code> io_error;
};

ReadValue read_value(const fs::path& path) {
  ReadValue out;
  auto text = util::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      out.missing = true;
    } else {
      out.io_error = text.error();
      out.failure = text.error().message();
    }
    return out;
  }
  auto value = util::json_parse(*text);
  if (!value) {
    out.failure = value.error().message;
    return out;
  }
  out.value = std::move(*value);
  return out;
}

// A value that is not text and an unknown name both give nothing, so the caller has one error for
// the two.
std::optional<proto::HarnessKind> harness_word(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return proto::HarnessKind::from_wire_name(v.get_string());
}

// Takes the pointer `if_contains` returns, null included. These times are optional, so one of the
// wrong type reads as absent and does not reject the record.
std::optional<std::chrono::system_clock::time_point> optional_time(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return util::parse_rfc3339(v->get_string());
}

// One limit-resume record, or why it does not read.
std::expected<LimitResumeRecord, std::string> read_limit_record(const json::value& value) {
  if (!value.is_object()) return std::unexpected("not an object");
  const auto& o = value.get_object();
  LimitResumeRecord record;
  const auto* message = o.if_contains("messageId");
  if (!message) return std::unexpected("missing field `messageId`");
  if (!message->is_string()) return std::unexpected("messageId is not a string");
  record.message_id = std::string(message->get_string());
  const auto* harness = o.if_contains("harness");
  if (!harness) return std::unexpected("missing field `harness`");
  auto kind = harness_word(*harness);
  if (!kind) return std::unexpected("harness is not a harness name");
  record.harness = *kind;
  const auto* state = o.if_contains("state");
  if (!state) return std::unexpected("missing field `state`");
  std::size_t i = 0;
  // Stops at the matching word, or at 5 when there is none: "gaveUp" ends with i = 2. A value that
  // is not text never enters the loop and leaves i at 0, which would pass for "waiting"; hence the
  // second `is_string` test below.
  while (state->is_string() && i < kLimitStates.size() && kLimitStates[i] != state->get_string())
    ++i;
  if (!state->is_string() || i == kLimitStates.size()) return std::unexpected("unknown state");
  record.state = static_cast<LimitResumeState>(i);
  const auto* stopped = o.if_contains("stoppedAt");
  if (!stopped) return std::unexpected("missing field `stoppedAt`");
  // Taken as it stands, without a type check; only its presence is required.
  record.stopped_at = *stopped;
  record.resets_at = optional_time(o.if_contains("resetsAt"));
  record.resuming_since = optional_time(o.if_contains("resumingSince"));
  // Members this code does not know are kept in `rest`, so they are not lost with the parsed form.
  // A new known field has to be added to this list too, or it would also land there.
  for (const auto& member : o) {
    const std::string_view key = member.key();
    if (key == "messageId" || key == "harness" || key == "state" || key == "stoppedAt" ||
        key == "resetsAt" || key == "resumingSince") {
      continue;
    }
    record.rest[key] = member.value();
  }
  return record;
}

}  // namespace

// Must succeed before the file is written. Does nothing for an undamaged file or after an earlier
// move, so a later save does not move the fresh file away.
std::expected<void, std::error_code> StateFile::before_rewrite() {
  if (!damaged_ || set_aside_) return {};
  std::error_code ec;
  // With the damaged file gone there is nothing left to preserve.
  if (!fs::exists(path_, ec)) {
    damaged_ = false;
    return {};
  }
  fs::path aside = path_;
  // `+=` extends the file name where `/` would add a folder level: "limit-resumes.json" becomes
  // "limit-resumes.json.damaged-" and the time in milliseconds. The copy stays in the same folder,
  // so a plain rename is enough and the bytes are unchanged.
  aside += ".damaged-" + std::to_string(util::now_unix_ms());
  fs::rename(path_, aside, ec);
  // Neither flag has changed at this point, so the next call tries the move again.
  if (ec) return std::unexpected(ec);
  spdlog::warn("state file set aside before its first rewrite path={} aside={}", path_.string(),
               aside.string());
  set_aside_ = std::move(aside);
  return {};
}

// HOME wins over USERPROFILE. A variable set to an empty text counts as unset, and an empty `env`
// function gives "/".
fs::path home_folder(const util::EnvLookup& env) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = env ? env(name) : std::nullopt; value && !value->empty()) return *value;
  }
  return "/";
}

LimitResumesFile read_limit_resumes(const fs::path& data_dir,
                                    std::chrono::system_clock::time_point now) {
  LimitResumesFile out;
  const fs::path path = data_dir / "limit-resumes.json";
  // A missing file matches none of the branches below: the result is empty and not damaged.
  auto read = read_value(path);
  bool damaged = false;
  if (read.io_error) {
    spdlog::warn("limit resumes unavailable: starting empty error={}", *read.failure);
    damaged = true;
  } else if (read.failure || (read.value && !read.value->is_object())) {
    spdlog::warn("unreadable limit resumes: starting empty error={}",
                 read.failure.value_or("the file does not hold an object"));
    damaged = true;
  } else if (read.value) {
    for (const auto& member : read.value->get_object()) {
      auto record = read_limit_record(member.value());
      if (!record) {
        // One bad entry costs only that entry.
        spdlog::warn("skipping unreadable limit resume chat={} error={}",
                     std::string_view(member.key()), record.error());
        damaged = true;
        continue;
      }
      // A resume that was under way when the file was written counts from this start, not from the
      // stored time.
      if (record->resuming_since) record->resuming_since = now;
      // Only a future time is tested for plausibility; one already past is kept. Dropping the time
      // turns Waiting into NoResetTime, as there is nothing left to wait for, while states such as
      // GaveUp stay as they are.
      if (record->resets_at && *record->resets_at > now &&
          !proto::is_plausible_reset_time(*record->resets_at, now)) {
        record->resets_at.reset();
        if (record->state == LimitResumeState::Waiting ||
            record->state == LimitResumeState::NoResetTime) {
          record->state = LimitResumeState::NoResetTime;
        }
      }
      out.records.emplace(std::string(member.key()), std::move(*record));
    }
  }
  // Built last, once each entry has had its chance to set the flag.
  out.file = StateFile(path, damaged);
  return out;
}

ProjectActionsFile read_project_actions(const fs::path& profile_folder) {
  ProjectActionsFile out;
  const fs::path path = profile_folder / "project-actions.json";
  auto read = read_value(path);
  bool damaged = false;
  if (read.io_error) {
    spdlog::warn("project Actions store unreadable; starting empty path={} error={}", path.string(),
                 *read.failure);
    damaged = true;
  } else if (read.failure || (read.value && !read.value->is_object())) {
    spdlog::warn("invalid project Actions store; starting empty error={}",
                 read.failure.value_or("the file does not hold an object"));
    damaged = true;
  } else if (read.value) {
    const auto& o = read.value->get_object();
    const auto* version = o.if_contains("version");
    if (!version || !version->is_number()) {
      spdlog::warn("invalid project Actions store; starting empty error={}",
                   "missing field `version`");
      damaged = true;
    } else if (!version->is_int64() || version->get_int64() != 1) {
      spdlog::warn("unsupported project Actions store version; starting empty version={}",
                   json::serialize(*version));
      damaged = true;
    } else if (const auto* projects = o.if_contains("projects"); projects && projects->is_array()) {
      for (const auto& entry : projects->get_array()) {
        const json::value* root =
            entry.is_object() ? entry.get_object().if_contains("projectRoot") : nullptr;
        // Without a root the actions belong to no project, so the entry is skipped. The flag keeps
        // the original file for the next rewrite.
        if (!root || !root->is_string()) {
          spdlog::warn("skipping unreadable project Actions entry path={}", path.string());
          damaged = true;
          continue;
        }
        // A missing `actions` becomes an empty array and is not damage; a present one is copied
        // without looking inside.
        const json::value* actions = entry.get_object().if_contains("actions");
        out.projects.push_back(
            {std::string(root->get_string()), actions ? *actions : json::value(json::array())});
      }
    } else if (projects && !projects->is_null()) {
      // `projects` is still in scope from the condition above. Absent or null means an empty
      // store; any other type that is not an array is damage.
      damaged = true;
    }
  }
  out.file = StateFile(path, damaged);
  return out;
}

}  // namespace rovedizi::engine
