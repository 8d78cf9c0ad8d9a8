// Small records that handlers answer with or read from elsewhere, and two list filters that
// handlers apply before their work. Writers put keys in the order the wire fixes; readers take
// an object in any key order, skip unknown keys and refuse a repeated key.
//
// Pure functions: no I/O, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/devices/simulators/hub/records.h"
#include "registry/chats.h"
#include "util/json_error.h"

namespace rovedizi::dispatch {

// The answers of the three edit methods of a queued message, tagged by "outcome".
namespace edit {
struct Acquired {
  std::string lease_id;
  std::string text;
  std::vector<std::string> attachments;  // in their stored order
  std::string base_text_hash;
  std::int64_t expires_at_ms = 0;
};
struct Locked {
  std::string owner_device_id;
  std::int64_t expires_at_ms = 0;
};
struct Renewed {
  std::int64_t expires_at_ms = 0;
};
struct Conflict {
  std::string current_text;
};
struct Missing {};
struct Lost {};
struct Committed {};
struct Cancelled {};
struct Discarded {};
struct Released {};
}  // namespace edit

using BeginEditOutcome = std::variant<edit::Acquired, edit::Locked, edit::Missing>;
using RenewEditOutcome = std::variant<edit::Renewed, edit::Lost, edit::Missing>;
using FinishEditOutcome = std::variant<edit::Committed, edit::Cancelled, edit::Discarded,
                                       edit::Released, edit::Conflict, edit::Lost, edit::Missing>;

boost::json::object write_begin_edit(const BeginEditOutcome& outcome);
boost::json::object write_renew_edit(const RenewEditOutcome& outcome);
boost::json::object write_finish_edit(const FinishEditOutcome& outcome);

// One entry of the ListGithubRepos answer.
struct GithubRepo {
  std::string full_name;
  std::string clone_url;
  std::string default_branch;
  bool is_private = false;
  std::optional<std::string> description;  // the key is left out without one
  std::int64_t pushed_at_ms = 0;           // 0 when unknown
};
// {"repos": [...]}.
boost::json::object write_github_repos(const std::vector<GithubRepo>& repos);

enum class FileStatus {
  Unchanged,
  Added,
  Modified,
  Deleted,
  Renamed,
  Copied,
  Unmerged,
  Untracked,
  TypeChanged
};
struct GitStatusFile {
  std::string path;
  std::optional<std::string> old_path;  // null when there is none
  FileStatus index = FileStatus::Unchanged;
  FileStatus worktree = FileStatus::Unchanged;
};
// Appends "files" to an item being written.
void append_status_files(boost::json::object& item, const std::vector<GitStatusFile>& files);

enum class ViewportPreset { Fit, Desktop, Tablet, Mobile };
// A preset word, a width, or none (null).
using Viewport = std::optional<std::variant<ViewportPreset, std::uint64_t>>;
// Appends "viewport" to an htmlPreview request being written.
void append_viewport(boost::json::object& request, const Viewport& viewport);

// The five keys of a console report; other keys are ignored by the reader that asks.
enum class ConsoleReportKey { Level, Message, Source, Line, Stack };
std::optional<ConsoleReportKey> match_console_report_key(std::string_view key);

// One entry of the device hub's "errors" list, as the simulators service reads it.
using simulators::HubError;
// The list as a JSON array of objects or of two-element arrays [message, error].
std::expected<std::vector<HubError>, util::JsonError> read_hub_errors(
    const boost::json::value& value);

// The working directories of the chats that have one, in list order.
std::vector<std::string> chat_working_dirs(const std::vector<registry::Chat>& chats);

struct GitAvatarAuthor {
  std::string sha;
  std::string email;
  bool operator==(const GitAvatarAuthor&) const = default;
};
// The first 200 authors, of those only the ones whose sha is at most 64 bytes and whose email is
// at most 512 bytes; the rest are dropped silently.
std::vector<GitAvatarAuthor> cap_avatar_authors(std::vector<GitAvatarAuthor> authors);

}  // namespace rovedizi::dispatch
