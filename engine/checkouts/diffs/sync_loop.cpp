#include "engine/checkouts/diffs/sync_loop.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "engine/checkouts/diffs/live_watch.h"
#include "engine/error/engine_error.h"
#include "registry/row.h"
#include "util/blocking.h"
#include "util/wake_set.h"

namespace rovedizi::diff_sync {

namespace asio = boost::asio;

namespace {

bool path_exists(const std::string& cwd) {
  struct stat st {};
  return ::stat(cwd.c_str(), &st) == 0;
}

// The folder a path names its last part in, when that part is a plain name ("a/b" is in "a",
// "/b" in "/"); nothing for a path without a parent, with a trailing "/", or ending in "." or
// "..".
std::optional<std::string_view> parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

void write_checkout_id(DiffSyncService& service, const std::string& chat_id,
                       const std::string& checkout_id) {
  auto& shared = service.config().registry;
  if (!shared) return;
  {
    std::lock_guard lock(shared->mutex);
    auto& replica = shared->replica;
    if (!registry::row_exists(replica, "chats", chat_id)) return;
    registry::FieldMap set;
    set["checkoutId"] = checkout_id;
    registry::write_field(replica, "chats", chat_id, registry::OpKind::Update, std::move(set));
  }
  if (service.config().registry_changed) service.config().registry_changed();
}

struct Group {
  CheckoutIdentity identity;
  std::vector<registry::Chat> chats;
};

// What a pass notes of each row of its list, for the next pass to trust while the same row
// object comes again.
enum RowNote : std::uint8_t {
  kNoted = 1,    // the row was in the pass's list
  kMissing = 2,  // its folder was not there
  kMine = 4,     // it is this device's chat
};

// What the last pass noted of the row object `row` (`RowNote` bits): 0 when that pass's list did
// not hold that very object.
std::uint8_t note_of(const DiffSyncService& service, const registry::Chat* row) {
  auto found = service.row_notes.find(row);
  return found == service.row_notes.end() ? 0 : found->second;
}

// Whether a pass follows the chat: this device's, with a folder, and not archived unless a
// viewer watches it.
bool followed_row(const registry::Chat& chat, bool mine, const std::set<std::string>& watched) {
  return mine && chat.cwd && (!chat.archived || watched.contains(chat.id));
}

// An ordinary pass that looks only at the rows that came, went or changed since the last pass's
// list, for when nothing else can change what that pass found: the same chats watched, no
// tracked checkout waiting out its unclaimed grace, and no such row one the last pass followed
// into a checkout, one with a turn record, or one this pass would follow into a folder that is
// there or already known. The rows left are new chats' rows (or chats of other devices, or
// followed rows whose folders are not there yet, as a new chat's folder is until its first
// turn): the pass notes them and keeps everything else, so it costs the changed rows and the
// chunks of the list, not a walk over every row. Gives false, having changed nothing, when the
// pass must walk every row.
asio::awaitable<bool> follow_changed_rows(DiffSyncServicePtr service, ChatsSnapshot snapshot,
                                          std::set<std::string> watched) {
  const auto& before = service->noted_in;
  if (!snapshot || !before || watched != service->last_watched) co_return false;
  for (const auto& [id, entry] : service->tracked) {
    if (entry->unclaimed_since) co_return false;
  }
  struct Arrival {
    const registry::Chat* row;
    std::uint8_t note;
  };
  std::vector<const registry::Chat*> gone;
  std::vector<Arrival> arrived;
  // The folders of the followed rows that came, as their runs name them.
  std::vector<std::string> to_look;
  bool walk_all = false;
  snapshot->differences(*before, [&](const registry::ChatList::Row* was,
                                     const registry::ChatList::Row* now) {
    if (walk_all) return;
    if (was) {
      const registry::Chat& row = **was;
      const std::uint8_t note = note_of(*service, &row);
      const bool grouped = followed_row(row, (note & kMine) != 0, watched) && !(note & kMissing);
      if (!(note & kNoted) || grouped || service->turns.contains(row.id)) {
        walk_all = true;
        return;
      }
      gone.push_back(&row);
    }
    if (now) {
      const registry::Chat& row = **now;
      const bool mine = row.device_id == service->device_id();
      const bool followed = followed_row(row, mine, watched);
      std::string folder = followed ? service->chat_folder(*row.cwd) : std::string();
      if (service->turns.contains(row.id) ||
          (followed && service->identity_memo.contains(folder))) {
        walk_all = true;
        return;
      }
      arrived.push_back({&row, static_cast<std::uint8_t>(kNoted | (mine ? kMine : 0) |
                                                         (followed ? kMissing : 0))});
      if (followed) to_look.push_back(std::move(folder));
    }
  });
  if (walk_all) co_return false;
  if (!to_look.empty()) {
    const std::vector<std::string_view> folders(to_look.begin(), to_look.end());
    auto look = [&folders] { return missing_folders(folders); };
    auto looking = util::run_blocking(look);
    const std::vector<bool> missing = co_await std::move(looking);
    if (std::find(missing.begin(), missing.end(), false) != missing.end()) co_return false;
  }
  for (const registry::Chat* row : gone) service->row_notes.erase(row);
  for (const Arrival& row : arrived) service->row_notes[row.row] = row.note;
  service->noted_in = std::move(snapshot);
  co_return true;
}

}  // namespace

std::vector<bool> missing_folders(const std::vector<std::string_view>& folders) {
  std::vector<bool> gone(folders.size(), false);
  for (std::size_t first = 0; first < folders.size();) {
    const auto parent = parent_of(folders[first]);
    std::size_t end = first + 1;
    if (parent) {
      while (end < folders.size() && parent_of(folders[end]) == parent) ++end;
    }
    bool parent_gone = false;
    if (end - first > 1) {
      struct stat st {};
      parent_gone =
          ::stat(std::string(*parent).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    for (std::size_t i = first; i < end; ++i)
      gone[i] = parent_gone || !path_exists(std::string(folders[i]));
    first = end;
  }
  return gone;
}

asio::awaitable<std::optional<CheckoutIdentity>> resolve_checkout_identity(
    DiffSyncServicePtr service, std::string cwd, bool force) {
  if (!force) {
    auto it = service->identity_memo.find(cwd);
    if (it != service->identity_memo.end()) co_return it->second;
  }
  auto resolving = repos::resolve_checkout(service->device_id(), cwd);
  auto resolved = co_await std::move(resolving);
  if (resolved) {
    service->identity_memo[cwd] = *resolved;
    co_return *resolved;
  }
  // The error is shown only in the log; the decision below reads the folder, not the error.
  const engine::EngineError& error = resolved.error();
  if (!path_exists(cwd)) {
    service->identity_memo.erase(cwd);
    spdlog::debug("diff-sync: checkout gone cwd={} error={}", cwd, engine::to_string(error));
    co_return std::nullopt;
  }
  auto it = service->identity_memo.find(cwd);
  if (it != service->identity_memo.end()) {
    spdlog::debug("diff-sync: identity resolve failed; keeping memoized identity cwd={} error={}",
                  cwd, engine::to_string(error));
    co_return it->second;
  }
  spdlog::debug("diff-sync: not a checkout cwd={} error={}", cwd, engine::to_string(error));
  co_return std::nullopt;
}

namespace {

// The chats a viewer watches, as of now: interest released longer ago than the grace goes.
std::set<std::string> watched_chats(DiffSyncService& service) {
  const auto grace = service.config().interest_grace;
  std::set<std::string> watched;
  const auto now = service.now();
  for (auto it = service.interest.begin(); it != service.interest.end();) {
    const auto& entry = it->second;
    if (entry.count == 0 && (!entry.released_at || now - *entry.released_at >= grace)) {
      it = service.interest.erase(it);
    } else {
      watched.insert(it->first);
      ++it;
    }
  }
  return watched;
}

// Every row of a pass's snapshot (which keeps them alive through the pass), with what the last
// pass noted of each, whether it is this device's, and the folder of each followed one.
struct PassRows {
  std::vector<const registry::Chat*> rows;
  std::vector<std::uint8_t> noted;
  std::vector<bool> mine;
  std::vector<std::string> folder;

  // Whether an ordinary pass takes the row's folder as still not there.
  bool missing_earlier(std::size_t i, bool force) const {
    return !force && (noted[i] & kMissing) != 0;
  }
};

PassRows read_rows(const DiffSyncService& service, const registry::ChatList& chats,
                   const std::set<std::string>& watched) {
  PassRows out;
  out.rows.reserve(chats.size());
  for (const auto& row : chats.rows()) out.rows.push_back(row.get());
  const std::size_t count = out.rows.size();
  out.noted.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.noted[i] = note_of(service, out.rows[i]);
  // Whether each chat is this device's, as noted of the same row object or read afresh.
  out.mine.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.mine[i] = (out.noted[i] & kNoted) ? (out.noted[i] & kMine) != 0
                                          : out.rows[i]->device_id == service.device_id();
  }
  // The folder each followed chat's runs work in ("~" and scratch paths read as they do).
  out.folder.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    if (followed_row(*out.rows[i], out.mine[i], watched))
      out.folder[i] = service.chat_folder(*out.rows[i]->cwd);
  return out;
}

// The folders a pass resolves afresh and which of them are not there. The views point into the
// pass's rows.
struct FolderLook {
  static constexpr std::size_t kNotLooked = static_cast<std::size_t>(-1);
  std::vector<std::string_view> to_look;
  // Per chat of the snapshot: the index of its folder in to_look, or kNotLooked.
  std::vector<std::size_t> looked_as;
  std::vector<bool> missing;
  std::unordered_set<std::string_view> found_here;
};

// The folders this pass resolves afresh, looked for together on the pool first. A folder that
// is not there is no checkout and git cannot even start in it; new chats' folders do not exist
// until their first turn, so such chats start no process, and the engine thread never waits on
// the disk. The views point into the snapshot, which outlives the job.
//
// Every change of the chat list runs a pass, so an ordinary pass does not look again for the
// folder of a row it saw without one: a chat's row changes when its first turn starts, after its
// folder is made, and the forced pass looks at every folder. Unless another chat of this pass
// has the folder: then it is there for both.
asio::awaitable<FolderLook> look_for_folders(const DiffSyncService& service, const PassRows& pass,
                                             const std::set<std::string>& watched, bool force) {
  FolderLook look;
  look.looked_as.assign(pass.rows.size(), FolderLook::kNotLooked);
  for (std::size_t i = 0; i < pass.rows.size(); ++i) {
    if (!pass.missing_earlier(i, force) && followed_row(*pass.rows[i], pass.mine[i], watched) &&
        (force || !service.identity_memo.contains(pass.folder[i]))) {
      look.looked_as[i] = look.to_look.size();
      look.to_look.push_back(pass.folder[i]);
    }
  }
  if (!look.to_look.empty()) {
    auto find = [&to_look = look.to_look] { return missing_folders(to_look); };
    look.missing = co_await util::run_blocking(find);
  }
  for (std::size_t k = 0; k < look.to_look.size(); ++k)
    if (!look.missing[k]) look.found_here.insert(look.to_look[k]);
  co_return look;
}

// The checkouts a pass finds its chats in, the archived chats it passed over, and (what the
// next ordinary pass trusts) the rows whose folder was not there.
struct PassGroups {
  std::map<std::string, Group> groups;
  std::set<std::string> skipped_archived;
  std::vector<bool> missing_now;
};

asio::awaitable<PassGroups> group_by_checkout(DiffSyncServicePtr service, const PassRows& pass,
                                              const FolderLook& look,
                                              const std::set<std::string>& watched, bool force) {
  PassGroups out;
  out.missing_now.assign(pass.rows.size(), false);
  // Keyed by the pass's own folder texts, which outlive it.
  std::unordered_map<std::string_view, std::optional<CheckoutIdentity>> resolved_here;
  for (std::size_t i = 0; i < pass.rows.size(); ++i) {
    const auto& chat = *pass.rows[i];
    if (!pass.mine[i]) continue;
    if (chat.archived && !watched.contains(chat.id)) {
      out.skipped_archived.insert(chat.id);
      continue;
    }
    if (!chat.cwd) continue;
    const std::string& cwd = pass.folder[i];
    // A folder that is not there has no identity, for every chat in it (the same folder gives
    // the same look).
    const bool still_missing = pass.missing_earlier(i, force) &&
                               (look.found_here.empty() || !look.found_here.contains(cwd)) &&
                               !service->identity_memo.contains(cwd);
    const bool looked_missing =
        look.looked_as[i] != FolderLook::kNotLooked && look.missing[look.looked_as[i]];
    if (still_missing || looked_missing) {
      if (looked_missing && service->identity_memo.erase(cwd) > 0)
        spdlog::debug("diff-sync: checkout gone cwd={} error=folder not found", cwd);
      out.missing_now[i] = true;
      continue;
    }
    std::optional<CheckoutIdentity> identity;
    auto cached = resolved_here.find(cwd);
    if (cached != resolved_here.end()) {
      identity = cached->second;
    } else {
      auto resolving = resolve_checkout_identity(service, cwd, force);
      identity = co_await std::move(resolving);
      resolved_here[cwd] = identity;
    }
    if (!identity) continue;
    if (chat.checkout_id != identity->checkout_id)
      write_checkout_id(*service, chat.id, identity->checkout_id);
    auto& group = out.groups[identity->checkout_id];
    group.identity = *identity;
    group.chats.push_back(chat);
  }
  co_return out;
}

// What the next pass trusts of this one's rows.
void note_rows(DiffSyncService& service, const PassRows& pass,
               const std::vector<bool>& missing_now) {
  service.row_notes.clear();
  service.row_notes.reserve(pass.rows.size());
  for (std::size_t i = 0; i < pass.rows.size(); ++i) {
    service.row_notes[pass.rows[i]] = static_cast<std::uint8_t>(
        kNoted | (missing_now[i] ? kMissing : 0) | (pass.mine[i] ? kMine : 0));
  }
}

// Turn records of chats that left diff sync go with them. The list is read afresh: a chat made
// while this pass ran may already hold its first turn's record.
void drop_left_turns(DiffSyncService& service, const ChatsSnapshot& snapshot,
                     const std::set<std::string>& watched) {
  if (service.turns.empty()) return;
  const ChatsSnapshot current = service.current_chat_list ? service.current_chat_list() : snapshot;
  std::unordered_set<std::string_view> kept;
  if (current) {
    for (const auto& chat : *current)
      if (!chat.archived || watched.contains(chat.id)) kept.insert(chat.id);
  }
  std::erase_if(service.turns, [&](const auto& turn) { return !kept.contains(turn.first); });
}

// Reconciles the followed checkouts with the pass's groups: one no chat claims goes once its
// chats are all archived or its unclaimed grace has passed, and the statuses published lose it.
void drop_unclaimed(DiffSyncService& service, const PassGroups& pass, Clock::time_point now) {
  std::vector<std::string> removed;
  for (auto& [id, entry] : service.tracked) {
    if (pass.groups.contains(id)) {
      const bool was_unclaimed = entry->unclaimed_since.has_value();
      entry->unclaimed_since.reset();
      if (was_unclaimed && std::exchange(entry->dirty, false)) entry->nudge->send(now);
      continue;
    }
    const bool all_archived =
        !entry->chats.empty() &&
        std::all_of(entry->chats.begin(), entry->chats.end(),
                    [&](const registry::Chat& c) { return pass.skipped_archived.contains(c.id); });
    if (all_archived) {
      removed.push_back(id);
    } else if (!entry->unclaimed_since) {
      entry->unclaimed_since = now;
    } else if (now - *entry->unclaimed_since >= service.config().unclaimed_grace) {
      removed.push_back(id);
    }
  }
  for (const auto& id : removed) service.tracked.erase(id);
  if (removed.empty()) return;
  update_diff_watch(service, std::nullopt);
  std::vector<CheckoutGitStatus> statuses;
  bool dropped = false;
  for (const auto& status : *service.status_list()) {
    if (service.tracked.contains(status.checkoutId)) {
      statuses.push_back(status);
    } else {
      dropped = true;
    }
  }
  if (dropped) service.publish_statuses(std::move(statuses));
}

// Hands each group's chats to its followed checkout (nudged when a chat joined it), or starts
// following the checkout: its publisher and its live watch.
void follow_groups(const DiffSyncServicePtr& service, std::map<std::string, Group>& groups,
                   Clock::time_point now) {
  for (auto& [id, group] : groups) {
    if (auto entry = service->checkout(id)) {
      bool added = false;
      for (const auto& chat : group.chats) {
        const bool known = std::any_of(entry->chats.begin(), entry->chats.end(),
                                       [&](const registry::Chat& c) { return c.id == chat.id; });
        if (!known) added = true;
      }
      entry->chats = std::move(group.chats);
      if (added) entry->nudge->send(now);
      continue;
    }
    auto entry = std::make_shared<WatchedCheckout>(group.identity, service->executor());
    entry->chats = std::move(group.chats);
    service->tracked[id] = entry;
    service->tasks.spawn(run_checkout_publisher(service, entry), "diff-sync publisher");
    entry->nudge->send(now);
    service->tasks.spawn(watch_tree_live(service, entry), "diff-sync live watch");
  }
}

}  // namespace

asio::awaitable<void> sync_pass(DiffSyncServicePtr service, ChatsSnapshot snapshot, bool force) {
  static const registry::ChatList kNoChats;
  const registry::ChatList& chats = snapshot ? *snapshot : kNoChats;
  auto pass = co_await service->pass_lock.lock();
  const std::set<std::string> watched = watched_chats(*service);
  if (!force) {
    auto following = follow_changed_rows(service, snapshot, watched);
    if (co_await std::move(following)) co_return;
  }
  const PassRows rows = read_rows(*service, chats, watched);
  auto looking = look_for_folders(*service, rows, watched, force);
  const FolderLook look = co_await std::move(looking);
  auto grouping = group_by_checkout(service, rows, look, watched, force);
  PassGroups found = co_await std::move(grouping);
  note_rows(*service, rows, found.missing_now);
  service->noted_in = snapshot;
  service->last_watched = watched;
  drop_left_turns(*service, snapshot, watched);
  const auto now = service->now();
  drop_unclaimed(*service, found, now);
  follow_groups(service, found.groups, now);
}

asio::awaitable<void> run_checkout_publisher(std::weak_ptr<DiffSyncService> weak_service,
                                             std::weak_ptr<WatchedCheckout> weak_entry) {
  std::uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Nudge> nudge;
    std::chrono::milliseconds debounce{};
    {
      auto entry = weak_entry.lock();
      auto service = weak_service.lock();
      if (!entry || !service) co_return;
      nudge = entry->nudge;
      debounce = service->config().debounce;
    }
    // Waits for a nudge, then for quiet through the debounce after the last one.
    while (nudge->count == seen && !nudge->closed) co_await nudge->notifier.wait();
    if (nudge->closed) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      seen = nudge->count;
      timer.expires_at(nudge->last + debounce);
      co_await timer.async_wait(asio::use_awaitable);
      if (nudge->closed) co_return;
      if (nudge->count == seen) break;
    }
    auto service = weak_service.lock();
    auto entry = weak_entry.lock();
    if (!service || !entry) co_return;
    if (entry->unclaimed_since) {
      entry->dirty = true;
      continue;
    }
    auto publishing = publish_capture(service, entry);
    co_await std::move(publishing);
  }
}

asio::awaitable<void> run_diff_sync_loop(std::weak_ptr<DiffSyncService> weak,
                                         util::WatchReceiver<ChatsSnapshot> chats) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds interval{};
  {
    auto service = weak.lock();
    if (!service) co_return;
    interval = service->config().repair_interval;
  }
  chats.mark_seen();
  auto next_tick = std::chrono::steady_clock::now() + interval;
  // Which of several ready triggers runs is drawn at random, so that none starves another: a
  // chat list that changes during every pass still lets the repair tick come.
  std::minstd_rand draw(std::random_device{}());
  bool chats_changed = false;
  for (;;) {
    enum class Trigger { Chats, Wake, Tick, ChatsClosed };
    Trigger trigger = Trigger::Tick;
    {
      auto service = weak.lock();
      if (!service) co_return;
      // A wake, a change of the chat list or the tick, whichever comes first.
      util::WakeSet wakes(executor);
      wakes.add(chats);
      wakes.add(service->wake_notifier);
      for (;;) {
        if (!chats_changed) {
          if (auto open = chats.poll()) {
            if (!*open) {
              trigger = Trigger::ChatsClosed;
              break;
            }
            chats_changed = true;
          }
        }
        Trigger ready[3];
        std::size_t count = 0;
        if (service->wake_pending) ready[count++] = Trigger::Wake;
        if (chats_changed) ready[count++] = Trigger::Chats;
        if (std::chrono::steady_clock::now() >= next_tick) ready[count++] = Trigger::Tick;
        if (count > 0) {
          trigger = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(draw)];
          break;
        }
        auto waiting = wakes.wait(next_tick);
        co_await std::move(waiting);
      }
    }
    if (trigger == Trigger::ChatsClosed) co_return;
    auto service = weak.lock();
    if (!service) co_return;
    if (trigger == Trigger::Wake) service->wake_pending = false;
    if (trigger == Trigger::Chats) chats_changed = false;
    const bool force = trigger == Trigger::Tick;
    if (force) {
      // A late tick is not made up in a burst: the next one is planned from it.
      next_tick = std::chrono::steady_clock::now() + interval;
    }
    auto passing = sync_pass(service, chats.borrow(), force);
    co_await std::move(passing);
    if (force) service->nudge_all();
  }
}

void start_diff_sync_loop(const DiffSyncServicePtr& service,
                          util::WatchReceiver<ChatsSnapshot> chats) {
  service->current_chats = [receiver = chats] {
    const auto& snapshot = receiver.borrow();
    return snapshot ? snapshot->to_vector() : std::vector<registry::Chat>{};
  };
  service->current_chat_list = [receiver = chats] { return receiver.borrow(); };
  service->tasks.spawn(run_diff_sync_loop(service, std::move(chats)), "diff-sync loop");
}

}  // namespace rovedizi::diff_sync
