#include "engine/checkouts/spaces/space_service.h"

#include <set>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/spaces/folder_watch.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"
#include "util/channel_ops.h"
#include "util/wake_set.h"

namespace rovedizi::spaces {
namespace asio = boost::asio;

namespace {

// Pokes carry nothing and a burst of them causes one stamp, so one buffered poke is enough.
using PokeChannel = asio::experimental::channel<void(boost::system::error_code)>;

}  // namespace

// A stamper's handle: the folder it stamps (its row's path when it was made) and the sending
// side of its pokes. Dropping the handle closes the channel, which ends the stamper.
struct SpaceService::Stamper {
  Stamper(asio::any_io_executor executor, std::string folder)
      : path(std::move(folder)), pokes(std::make_shared<PokeChannel>(std::move(executor), 1)) {}
  ~Stamper() { pokes->close(); }
  void poke() { pokes->try_send(boost::system::error_code{}); }

  std::string path;
  std::shared_ptr<PokeChannel> pokes;
  // Pokes the stamper when the folder gains or loses its .git entry.
  std::shared_ptr<SpaceFolderWatch> git_watch;
};

namespace {

// One stamper: waits for a poke, waits until `debounce` passes without another, then stamps.
asio::awaitable<void> run_stamper(std::string space_id, std::weak_ptr<SpaceService> service,
                                  std::weak_ptr<const std::string> folder,
                                  std::shared_ptr<PokeChannel> pokes,
                                  registry::RegistryHandle registry, std::string device_id,
                                  std::shared_ptr<RootCommitCache> roots,
                                  std::chrono::milliseconds debounce) {
  for (;;) {
    auto [closed] = co_await pokes->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) co_return;
    for (;;) {
      auto again = co_await util::receive_for(*pokes, debounce);
      if (!again && again.error().timed_out()) break;
      if (!again) co_return;
    }
    auto path = folder.lock();
    if (service.expired() || !path) co_return;
    std::string stamped = *path;
    path.reset();
    co_await stamp_space_git(registry, device_id, roots, space_id, std::move(stamped));
  }
}

// Registers a stamper's git watch on the pool; holds the handle only weakly.
asio::awaitable<void> register_git_watch(std::weak_ptr<SpaceFolderWatch> handle) {
  auto job = [handle] { register_folder_watch(handle); };
  co_await util::run_blocking(job);
}

asio::awaitable<void> repos_prune(std::string repo, std::chrono::hours keep) {
  auto pruning = repos::prune_discarded_work(repo, std::chrono::system_clock::now(), keep);
  co_await std::move(pruning);
}

// The service's loop; see the header.
asio::awaitable<void> sweep_orphaned_chats(std::weak_ptr<SpaceService> service,
                                           util::WatchReceiver<std::vector<registry::Space>> spaces,
                                           std::chrono::milliseconds tick) {
  auto executor = co_await asio::this_coro::executor;
  if (auto self = service.lock()) {
    self->sync_stampers(spaces.borrow());
  } else {
    co_return;
  }
  auto next = asio::steady_timer::clock_type::now() + tick;
  for (;;) {
    auto waiting = util::first_change(next, spaces);
    const util::FirstChange first = co_await std::move(waiting);
    auto self = service.lock();
    if (!self) co_return;
    if (first.index == 0) {
      if (!first.open) co_return;  // the list's sender is gone
      self->sync_stampers(spaces.borrow());
      continue;
    }
    // Ticks missed while the engine was busy are not made up.
    next += tick;
    if (auto now = asio::steady_timer::clock_type::now(); next < now) next = now + tick;
    self->sync_stampers(spaces.borrow());
    self->poke_all();
    self->sweep_orphans();
    self->prune_discarded();
  }
}

}  // namespace

SpaceService::SpaceService(asio::any_io_executor executor, SpaceServiceConfig config)
    : executor_(executor), config_(std::move(config)), tasks_(executor) {}

SpaceService::~SpaceService() = default;

std::shared_ptr<SpaceService> SpaceService::start_service(
    asio::any_io_executor executor, SpaceServiceConfig config,
    util::WatchReceiver<std::vector<registry::Space>> spaces) {
  std::shared_ptr<SpaceService> service(new SpaceService(executor, std::move(config)));
  service->tasks_.spawn(sweep_orphaned_chats(service, std::move(spaces), service->config_.tick),
                        "spaces loop");
  return service;
}

asio::awaitable<void> SpaceService::stop() {
  tasks_.close();
  tasks_.cancel();
  stampers_.clear();
  co_await tasks_.wait();
}

std::map<std::string, std::string> SpaceService::stampers() const {
  std::map<std::string, std::string> out;
  for (const auto& [id, stamper] : stampers_) out.emplace(id, stamper->path);
  return out;
}

void SpaceService::sync_stampers(const std::vector<registry::Space>& spaces) {
  spaces_ = spaces;
  std::set<std::string> own;
  for (const auto& space : spaces) {
    if (space.device_id == config_.device_id) own.insert(space.id);
  }
  std::erase_if(stampers_, [&own](const auto& entry) { return !own.contains(entry.first); });
  for (const auto& space : spaces) {
    if (space.device_id != config_.device_id || stampers_.contains(space.id)) continue;
    auto stamper = std::make_shared<Stamper>(executor_, space.path);
    // The stamper task sees the folder only while the handle lives.
    std::shared_ptr<const std::string> folder(stamper, &stamper->path);
    tasks_.spawn(run_stamper(space.id, weak_from_this(), folder, stamper->pokes, config_.registry,
                             config_.device_id, roots_, config_.debounce),
                 "space stamper " + space.id);
    stamper->poke();
    // The bridge's threads post the poke to the stamper's executor: the channel is not
    // thread-safe.
    stamper->git_watch = std::make_shared<SpaceFolderWatch>(
        space.path, [executor = executor_, pokes = std::weak_ptr<PokeChannel>(stamper->pokes)] {
          asio::post(executor, [pokes] {
            if (auto live = pokes.lock()) live->try_send(boost::system::error_code{});
          });
        });
    tasks_.spawn(register_git_watch(stamper->git_watch), "space git watch " + space.id);
    stampers_.emplace(space.id, std::move(stamper));
  }
}

bool SpaceService::git_watch_armed(const std::string& space_id) const {
  auto it = stampers_.find(space_id);
  if (it == stampers_.end() || !it->second->git_watch) return false;
  std::lock_guard lock(it->second->git_watch->mutex);
  return it->second->git_watch->registration.armed();
}

void SpaceService::poke_all() {
  for (auto& [id, stamper] : stampers_) stamper->poke();
}

void SpaceService::prune_discarded(bool now_due) {
  const auto now = std::chrono::steady_clock::now();
  if (!now_due && pruned_at_ && now - *pruned_at_ < std::chrono::hours(24)) return;
  pruned_at_ = now;
  for (const auto& space : spaces_) {
    if (space.device_id != config_.device_id || !space.git_detected) continue;
    tasks_.spawn(repos_prune(space.path, config_.discarded_kept), "discarded work prune");
  }
}

std::size_t SpaceService::sweep_orphans() {
  RegistrySyncState sync = config_.sync_state ? config_.sync_state() : RegistrySyncState{};
  if (sync.room_exists && !sync.synced_this_boot) {
    spdlog::debug("spaces: orphan sweep skipped (registry not yet synced this boot)");
    return 0;
  }
  std::set<std::string, std::less<>> space_ids;
  std::vector<std::pair<std::string, std::string>> orphans;
  {
    const auto& shared = config_.registry.shared;
    std::lock_guard lock(shared->mutex);
    // Every live row counts, also one that does not decode: a malformed space row must not make
    // its chats look orphaned.
    for (const auto& row : registry::list_rows(shared->replica, "spaces")) space_ids.insert(row.id);
    // Only the rows that name this device and a missing space are decoded, not every chat.
    orphans = registry::chats_outside_spaces(shared->replica, config_.device_id, space_ids);
  }
  for (const auto& [chat, space] : orphans) {
    spdlog::info("deleting orphaned chat (space gone) chat={} space={}", chat, space);
    registry::delete_chat_rows(config_.registry, chat);
  }
  return orphans.size();
}

}  // namespace rovedizi::spaces
