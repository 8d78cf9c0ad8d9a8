#pragma once

// The preference rows of the table "preferences" (limit resume, mesh, settle, snooze) and
// the pull-request links stored there. Readers never fail: rows that do not fit are left out
// and global settings fall back to their defaults. Every function runs under the registry's
// lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "proto/pull_request.h"
#include "registry/registry.h"

namespace rovedizi::registry {

struct SessionLimitResume {
  std::string session_id;
  bool on = true;
  bool operator==(const SessionLimitResume&) const = default;
};
struct LimitResumePreferences {
  bool on = true;
  std::vector<SessionLimitResume> sessions;
  bool operator==(const LimitResumePreferences&) const = default;
};

struct MeshSettings {
  bool agents = true;
  std::vector<std::string> refusing;
};

struct SessionSettle {
  std::string session_id;
  bool on_merge = true;
  bool operator==(const SessionSettle&) const = default;
};
struct SettlePreferences {
  bool on_merge = true;
  std::uint32_t idle_days = 3;
  std::vector<SessionSettle> sessions;
  bool operator==(const SettlePreferences&) const = default;
};

struct SidebarSnooze {
  std::string session_id;
  std::int64_t until_ms = 0;
  bool operator==(const SidebarSnooze&) const = default;
};

LimitResumePreferences read_limit_resume_prefs(const Registry& registry);
MeshSettings read_mesh_prefs(const Registry& registry);
SettlePreferences read_settle_prefs(const Registry& registry);
std::vector<SidebarSnooze> read_snooze_prefs(const Registry& registry);

// The rule of ids built from a chat, device or section id: at most 256 bytes, every byte an
// ASCII letter, digit or one of "_.:@/-".
bool is_valid_row_id(std::string_view id);

// Why a chat's preference row (a switch, a snooze, a pull-request link) is refused.
enum class PreferenceRefusal : std::uint8_t {
  InvalidSessionId,   // the chat id, or the row id made from it, breaks the row-id rule
  SessionGone,        // the chat is not there
  NotPullRequestUrl,  // a link's address is not a GitHub pull request's
};
// The refusal's sentence ("Invalid session ID", "Session no longer exists", "Not a GitHub pull
// request URL").
std::string_view sentence(PreferenceRefusal refusal);
// As the registry document's refusals read: "schema: " and the sentence.
std::string to_string(PreferenceRefusal refusal);

}  // namespace rovedizi::registry

namespace rovedizi::registry::pull_requests {

enum class PullRequestSource : std::uint8_t { Manual, Created, Agent, Dismissed };
std::string_view source_word(PullRequestSource source);

enum class ChangeRequestState : std::uint8_t { Open, Closed, Merged };

struct ChangeRequestSummary {
  std::string provider;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ChangeRequestState state = ChangeRequestState::Open;
  std::string base_ref;
  std::string head_ref;

  boost::json::object serialize() const;
  bool operator==(const ChangeRequestSummary&) const = default;
};
std::optional<ChangeRequestSummary> read_summary(const boost::json::value& value);

struct SessionPullRequest {
  std::string session_id;
  std::string url;
  PullRequestSource source = PullRequestSource::Manual;
  std::int64_t linked_at_ms = 0;
  std::optional<ChangeRequestSummary> summary;

  bool operator==(const SessionPullRequest&) const = default;
};

std::vector<SessionPullRequest> list_links(const Registry& registry);
std::optional<PullRequestSource> read_link_source(const Registry& registry,
                                                  std::string_view row_id);

}  // namespace rovedizi::registry::pull_requests

namespace rovedizi::registry {

// The link row id "pr:<chat>:<lower-cased slug>/<number>", or InvalidSessionId.
std::expected<std::string, PreferenceRefusal> validate_session_id(std::string_view chat_id,
                                                                  const proto::PullRequestRef& pr);

}  // namespace rovedizi::registry

namespace rovedizi::registry::session_pull_requests {

// Links a pull request to a chat; true when a link row was written. `source` is Manual,
// Created or Agent. Refused with NotPullRequestUrl, InvalidSessionId or SessionGone.
std::expected<bool, PreferenceRefusal> link_pull_request(Registry& registry,
                                                         std::string_view chat_id,
                                                         std::string_view address,
                                                         pull_requests::PullRequestSource source);

}  // namespace rovedizi::registry::session_pull_requests
