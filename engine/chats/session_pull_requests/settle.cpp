/*
 * A pass copies links and preferences out of the registry, groups the links of this device's
 * unarchived chats by URL and picks the URLs that are due. Up to four coroutines share that list,
 * and each answer is applied as it arrives: it renews the URL's poll state, rewrites summaries
 * that differ and may put chats in the waiting set. A second registry read, taken after the
 * refreshes, then decides which waiting chats are archived, kept waiting or dropped. The loop owns
 * the state handed from pass to pass, so a merge seen in one pass can archive a chat many passes
 * later.
 */
#include "engine/chats/session_pull_requests/settle.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/sessions/idle_settle.h"
#include "engine/checkouts/source_control/pr_view.h"
#include "engine/checkouts/source_control/rules.h"
#include "proto/pull_request.h"
#include "proto/status.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/sessions.h"
#include "registry/sidebar.h"
#include "registry/typed_fields.h"

namespace rovedizi::session_pull_requests {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using registry::pull_requests::ChangeRequestState;
using registry::pull_requests::PullRequestSource;
using source_control::GithubErrorKind;
using source_control::PullRequestSummary;
using source_control::ViewedPullRequest;

namespace {

// The branches in settle_merged_sessions spell out one to four workers. Raising this number alone
// starts no more than four.
constexpr std::size_t kConcurrentViews = 4;
constexpr auto kPassInterval = std::chrono::seconds(60);

using Group = std::vector<const SessionPullRequest*>;

// What a pass reads of the registry under one lock.
struct Snapshot {
  std::vector<SessionPullRequest> links;
  std::vector<std::string> pinned;
  std::vector<std::pair<std::string, std::int64_t>> snoozes;
  registry::SettlePreferences settle;
};

// Takes no lock itself: the caller must hold the registry's mutex for the whole call.
Snapshot snapshot_state(const registry::Registry& replica) {
  Snapshot out;
  out.links = registry::pull_requests::list_links(replica);
  for (auto& [id, key] : registry::sidebar_pins::read_pinned(replica)) out.pinned.push_back(id);
  for (const auto& s : registry::read_snooze_prefs(replica))
    out.snoozes.emplace_back(s.session_id, s.until_ms);
  out.settle = registry::read_settle_prefs(replica);
  return out;
}

// Stores `summary` in the link row of `link`; a row that is gone is skipped.
void save_summary(const registry::RegistryHandle& handle, const SessionPullRequest& link,
                  const PullRequestSummary& summary) {
  // The outcome is only noted under the lock. Logging and announcing follow once the mutex is
  // free.
  std::optional<std::string> failure;
  bool wrote = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    auto& replica = handle.shared->replica;
    auto pr = proto::parse_github_pr_url(link.url);
    if (!pr) {
      failure = std::string(registry::sentence(registry::PreferenceRefusal::NotPullRequestUrl));
    } else if (auto id = registry::validate_session_id(link.session_id, *pr); !id) {
      // The row is looked up again because the mutex was free while gh ran, and the link may have
      // been removed since the snapshot.
      failure = registry::to_string(id.error());
    } else if (registry::get_row(replica, "preferences", *id)) {
      registry::FieldMap set;
      set["summary"] = summary.serialize();
      registry::write_field(replica, "preferences", *id, registry::OpKind::Update, std::move(set));
      wrote = true;
    }
  }
  if (failure) {
    spdlog::warn("pull request save failed chat={} error={}", link.session_id, *failure);
    return;
  }
  if (wrote) handle.announce();
}

// Whether the task running this pass was cancelled (the engine is shutting down). Read from the
// coroutine's own state: awaiting anything else once cancelled throws.
bool abandoned(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// A pass's refresh work: the due URLs, handed out to the concurrent views one by one, and what
// each result does to the loop's state, applied as it arrives.
struct Refresh {
  // These references point into the pass's own frame and its caller's, so every worker must finish
  // before the pass returns.
  const SettleContext& context;
  SettleLoopState& state;
  const std::map<std::string, Group>& groups;
  std::vector<std::string> due;
  // One reading for the whole pass: it decides what is due and becomes the last check of every URL
  // refreshed.
  Clock::time_point now;
  // Shared by the workers without a lock, as they run on one thread and switch only at an await.
  std::size_t next = 0;

  void apply(const std::string& url,
             const std::expected<ViewedPullRequest, GithubErrorKind>& result) {
    auto known = state.polls.find(url);
    // Noted before the entry is overwritten, since the merge rule below asks whether this run had
    // polled the URL before.
    const bool had_state = known != state.polls.end();
    if (!result) {
      spdlog::debug("pull request read failed url={} error={}", url,
                    source_control::github_error_text(result.error()));
      // A failure still moves the last check forward, which starts the five-minute wait. The
      // stored summaries stay as they are.
      PullRequestPollState poll;
      poll.last_checked = now;
      if (had_state) poll.updated_at = known->second.updated_at;
      poll.failed = true;
      state.polls[url] = poll;
      return;
    }
    const auto& summary = result->summary;
    // The due URLs are taken from the keys of the groups, so the lookup cannot miss.
    const Group& group = groups.at(url);
    // Queues a chat only when the merge is news to it. Its snapshot summary must exist and not be
    // merged, and the URL must have been polled before in this run, unless this is the first pass,
    // which catches merges from while the engine was stopped. Stored open and now merged queues
    // the chat; no stored summary, as for a link made after the merge, does not.
    if (summary.state == ChangeRequestState::Merged && (!state.first_pass_done || had_state)) {
      for (const auto* link : group) {
        if (link->summary && link->summary->state != ChangeRequestState::Merged)
          state.waiting.insert(link->session_id);
      }
    }
    // Equal summaries are skipped, so an unchanged answer neither writes nor announces a registry
    // change.
    for (const auto* link : group) {
      if (!link->summary || *link->summary != summary)
        save_summary(context.registry, *link, summary);
    }
    state.polls[url] = PullRequestPollState{now, result->updated_at, false};
  }

  asio::awaitable<void> worker() {
    while (next < due.size()) {
      // The URL is copied and the index advanced before any await, so two workers never take the
      // same one.
      const std::string url = due[next++];
      std::expected<ViewedPullRequest, GithubErrorKind> result =
          std::unexpected(GithubErrorKind::RequestFailed);
      // An address that cannot be made canonical is applied as a failed read. It then waits five
      // minutes like other failures and is not tried again in each pass.
      auto canonical = source_control::canonical_pr_url(url);
      if (!canonical) {
        result = std::unexpected(canonical.error());
      } else {
        auto viewing = source_control::gh_pr_view(*canonical, std::nullopt, context.runner);
        result = co_await std::move(viewing);
        // A gh run always runs to its end: a pass abandoned meanwhile applies nothing of it.
        if (abandoned(co_await asio::this_coro::cancellation_state)) co_return;
      }
      apply(url, result);
    }
  }
};

// A chat's own setting wins over the general one: with the general setting on and an entry of
// false for this chat, the answer is false.
bool settles_on_merge(const registry::SettlePreferences& settle, const std::string& chat_id) {
  for (const auto& s : settle.sessions) {
    if (s.session_id == chat_id) return s.on_merge;
  }
  return settle.on_merge;
}

// Archives the waiting chats that may be archived now and drops those that never will.
void settle_waiting(const SettleContext& context, SettleLoopState& state) {
  // Read afresh because the pass's own snapshot predates the refreshes. Judged by that one, a
  // merge stored a moment ago would still look open.
  Snapshot snapshot;
  std::vector<registry::Chat> chats;
  std::vector<registry::Session> sessions;
  {
    std::lock_guard lock(context.registry.shared->mutex);
    const auto& replica = context.registry.shared->replica;
    snapshot = snapshot_state(replica);
    chats = registry::list_chats(replica);
    sessions = registry::list_sessions(replica);
  }
  const WallTime wall = context.wall_now();
  const std::int64_t now_ms = registry::millis_from_time(wall);
  for (auto it = state.waiting.begin(); it != state.waiting.end();) {
    // This refers to the string inside the set, so it must not be used after the erase. Each path
    // through the body either erases or advances, never both.
    const std::string& chat_id = *it;
    auto chat = std::find_if(chats.begin(), chats.end(),
                             [&](const registry::Chat& c) { return c.id == chat_id; });
    // These chats are dropped, not postponed: removing the pin or the snooze later does not by
    // itself queue them again.
    if (chat == chats.end() ||
        proto::is_listed_or_snoozed(snapshot.pinned, snapshot.snoozes, chat_id, now_ms) ||
        !settles_on_merge(snapshot.settle, chat_id)) {
      it = state.waiting.erase(it);
      continue;
    }
    bool merged = false;
    bool open = false;
    // A link without a summary counts as open, because its state is not known yet. A closed one
    // counts as neither: merged with closed may be archived, merged with open waits, closed alone
    // is dropped.
    for (const auto& link : snapshot.links) {
      if (link.session_id != chat_id || link.source == PullRequestSource::Dismissed) continue;
      if (!link.summary || link.summary->state == ChangeRequestState::Open) open = true;
      if (link.summary && link.summary->state == ChangeRequestState::Merged) merged = true;
    }
    if (!merged) {
      it = state.waiting.erase(it);
      continue;
    }
    if (open) {
      ++it;
      continue;
    }
    proto::ChatActivity view{chat->id, std::nullopt, chat->last_message_at, chat->last_seen_at};
    if (chat->parent_chat_id) view.parent_chat_id = *chat->parent_chat_id;
    // Stays empty for a chat without a session. If several sessions name the chat, the last one
    // listed counts.
    std::optional<proto::SessionActivity> activity;
    for (const auto& s : sessions) {
      if (s.chat_id == chat_id) activity = sessions::session_activity(s);
    }
    const auto status = proto::sidebar_status(view, activity, wall);
    // The chat stays in the set, and the next pass judges it again.
    if (status == proto::SidebarStatus::Working || status == proto::SidebarStatus::AwaitingInput ||
        status == proto::SidebarStatus::Errored) {
      ++it;
      continue;
    }
    // Called after the snapshot's lock has been released. The chat leaves the set whether or not
    // this succeeds, and a failure is logged.
    auto archived = sessions::set_chat_archived(context.registry, chat_id, true);
    if (!archived)
      spdlog::warn("settling a merged session failed chat={} error={}", chat_id,
                   archived.error().message());
    it = state.waiting.erase(it);
  }
}

}  // namespace

bool is_due(const std::vector<const SessionPullRequest*>& links,
            const std::optional<PullRequestPollState>& poll, Clock::time_point now,
            WallTime wall_now) {
  std::optional<PullRequestSummary> stored;
  // One link without a summary makes the whole group count as not stored. Otherwise the first link
  // speaks for all, since a refresh brings every link of the group to the same summary.
  const bool all_stored = !links.empty() && std::all_of(links.begin(), links.end(), [](auto* l) {
    return l->summary.has_value();
  });
  if (all_stored) stored = links.front()->summary;
  // Without a poll state, as after a start, only a group already stored as merged is left alone.
  if (!poll) return !(stored && stored->state == ChangeRequestState::Merged);
  std::chrono::seconds interval{300};
  if (!poll->failed) {
    // An update time that is unknown or in the future counts as active. Updated ten minutes ago
    // gives 60 seconds, an hour ago gives 300.
    const bool active = !poll->updated_at || *poll->updated_at > wall_now ||
                        wall_now - *poll->updated_at < std::chrono::seconds(1800);
    interval = std::chrono::seconds(active ? 60 : 300);
    // Nothing stored means due at once, but only after a successful poll: a failed one keeps its
    // 300 seconds.
    if (!stored) {
      interval = std::chrono::seconds(0);
    } else if (stored->state == ChangeRequestState::Closed) {
      interval = std::chrono::seconds(900);
    } else if (stored->state == ChangeRequestState::Merged) {
      return false;
    }
  }
  // A last check later than now counts as zero seconds ago, not as a negative time.
  const auto since =
      now > poll->last_checked
          ? std::chrono::duration_cast<std::chrono::seconds>(now - poll->last_checked)
          : std::chrono::seconds(0);
  // Five seconds of slack keep a 60-second refresh on the beat when the previous pass started
  // late: after 58 seconds, 58 + 5 reaches 60. Fractions are cut off, so 54.9 seconds count as 54
  // and are not enough.
  return since + std::chrono::seconds(5) >= interval;
}

asio::awaitable<void> settle_merged_sessions(const SettleContext& context, SettleLoopState& state) {
  if (!context.registry.shared) co_return;
  Snapshot snapshot;
  std::set<std::string> local;
  {
    std::lock_guard lock(context.registry.shared->mutex);
    const auto& replica = context.registry.shared->replica;
    snapshot = snapshot_state(replica);
    // Without links nothing more is read.
    if (!snapshot.links.empty()) {
      for (const auto& chat : registry::list_chats(replica)) {
        // Archived chats are left out, so their links are no longer polled.
        if (chat.device_id == context.device_id && !chat.archived) local.insert(chat.id);
      }
    }
  }
  if (snapshot.links.empty()) co_return;
  // The groups hold pointers into snapshot.links, which must therefore stay unchanged until the
  // refreshes are done.
  std::map<std::string, Group> groups;
  for (const auto& link : snapshot.links) {
    if (link.source == PullRequestSource::Dismissed || !local.contains(link.session_id)) continue;
    groups[link.url].push_back(&link);
  }
  // A URL that no local chat links any more is forgotten. If it is linked again later, it starts
  // as never polled.
  std::erase_if(state.polls, [&](const auto& entry) { return !groups.contains(entry.first); });

  Refresh refresh{context, state, groups, {}, context.now()};
  const WallTime wall = context.wall_now();
  for (const auto& [url, group] : groups) {
    auto poll = state.polls.find(url);
    std::optional<PullRequestPollState> known;
    if (poll != state.polls.end()) known = poll->second;
    if (is_due(group, known, refresh.now, wall)) refresh.due.push_back(url);
  }
  if (!refresh.due.empty()) {
    // The && of two awaitables runs them side by side and waits for both. The workers all draw on
    // the one list in refresh, so a slow view holds up only its own worker.
    const std::size_t workers = std::min(kConcurrentViews, refresh.due.size());
    auto w1 = refresh.worker();
    if (workers == 1) {
      co_await std::move(w1);
    } else if (workers == 2) {
      co_await (std::move(w1) && refresh.worker());
    } else if (workers == 3) {
      co_await (std::move(w1) && refresh.worker() && refresh.worker());
    } else {
      co_await (std::move(w1) && refresh.worker() && refresh.worker() && refresh.worker());
    }
    if (abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  }
  // Set after the refreshes, so that every answer of the first pass is still applied under the
  // first-pass rule. An abandoned pass has returned before this.
  state.first_pass_done = true;

  std::erase_if(state.waiting, [&](const std::string& chat) { return !local.contains(chat); });
  if (!state.waiting.empty()) settle_waiting(context, state);
}

// The context is taken by value because the passes keep references to it and to the state across
// their awaits.
asio::awaitable<void> run_settle_loop(SettleContext context, NextChange next_change) {
  SettleLoopState state;
  // The passes keep one 60-second beat from the start: a pass for a registry change does not
  // move the next beat, and beats missed during a long pass are skipped.
  auto beat = std::chrono::steady_clock::now();
  for (;;) {
    auto pass = settle_merged_sessions(context, state);
    co_await std::move(pass);
    if (abandoned(co_await asio::this_coro::cancellation_state)) co_return;
    // Starting at 0, a pass ending at 3 s sets the beat to 60 s. One for a change, ending at 21 s,
    // leaves it there, and one ending at 130 s moves it to 180 s.
    const auto now = std::chrono::steady_clock::now();
    while (beat <= now) beat += kPassInterval;
    auto waiting = next_change(beat);
    if (!co_await std::move(waiting)) co_return;
  }
}

}  // namespace rovedizi::session_pull_requests
