/*
 * Turns the kernel's inotify stream into change reports for any number of watchers that share one
 * process-wide inotify descriptor. Adding a path registers one kernel watch per folder; a detached
 * reader thread waits for events, translates each batch under the instance lock into a list of
 * deliveries, then runs the handlers with that lock released, so a handler may add or remove paths
 * itself. inotify watches single folders, so recursion is built here by walking trees, adopting
 * folders as they appear and rewriting stored paths when a folder is renamed. The two halves of a
 * rename arrive as separate events, and the first is held back briefly until its partner shows up
 * or the wait runs out.
 */
#include "platform/fs_events/fs_events.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

namespace rovedizi::fs_events {

namespace fs = std::filesystem;

namespace {

// Everything but reads: access, open and close-without-write stay out, so the engine's own reads
// wake nobody.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long a move's first half waits for its second before it counts as a move out.
constexpr int kPairWaitMs = 10;

// True when `path` is `base` or lies below it, compared component by component.
bool under(const fs::path& path, const fs::path& base) {
  // Comparing whole components keeps siblings with a common text prefix apart: /a/bc is not under
  // /a/b, while /a/b/c and /a/b itself are.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Needs `from` to be a leading part of `path`, which callers check with `under`; otherwise the
// skip below would run past the end. Example: /a/x/s with from /a/x and to /b/y skips three
// components (/, a, x) and appends s, giving /b/y/s.
fs::path replace_prefix(const fs::path& path, const fs::path& from, const fs::path& to) {
  fs::path out = to;
  auto p = path.begin();
  for (auto b = from.begin(); b != from.end(); ++b) ++p;
  for (; p != path.end(); ++p) out /= *p;
  return out;
}

Event make_event(EventKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::Any,
                 RenameMode rename = RenameMode::Any) {
  Event event;
  event.kind = kind;
  event.modify = modify;
  event.rename = rename;
  event.paths = std::move(paths);
  return event;
}

// One watcher's interest in one of its roots. Two overlapping roots of the same watcher are two
// separate entries, so removing one leaves the folders that the other still covers.
struct Sub {
  std::uint64_t watcher = 0;
  fs::path root;
  bool operator==(const Sub&) const = default;
};

// What one kernel watch descriptor stands for: the folder's current path, which is rewritten on
// renames, and who wants its events.
struct WdInfo {
  fs::path dir;
  std::vector<Sub> subs;
};

// A report queued while the instance lock is held and handed to its handler after release.
struct Delivery {
  std::uint64_t watcher = 0;
  Report report;
};

// The first half of a rename. It keeps the descriptor and name instead of a path, so the path is
// looked up when the move is settled; the cookie is what the kernel repeats in the second half.
struct PendingMove {
  int wd = -1;
  std::uint32_t cookie = 0;
  std::string name;
  bool is_dir = false;
};

}  // namespace

// The part of a watcher that the reader thread touches. It is held by shared pointer, so it stays
// valid through a handler call even if that call destroys the watcher.
struct Watcher::State {
  std::uint64_t id = 0;
  Handler handler;
  std::recursive_mutex call_mutex;
  bool closed = false;  // guarded by call_mutex
};

namespace {

// The registry behind all watchers. Methods ending in `_locked` expect the caller to hold
// `mutex_`, which is not recursive, so they must not call the public methods.
class Instance {
 public:
  static std::expected<Instance*, WatchError> get() {
    static std::mutex made_mutex;
    static Instance* made = nullptr;
    // A failed start is not remembered: `made` stays null and the next call tries again.
    std::lock_guard lock(made_mutex);
    if (made) return made;
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
      WatchError error;
      error.kind = errno == EMFILE ? WatchError::Kind::MaxFilesWatch : WatchError::Kind::Io;
      error.text = std::strerror(errno);
      return std::unexpected(error);
    }
    // Lives until the process ends: the kernel instance and its reader are never torn down.
    made = new Instance(fd);
    return made;
  }

  std::shared_ptr<Watcher::State> new_watcher(Handler handler) {
    auto state = std::make_shared<Watcher::State>();
    state->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    state->id = ++next_id_;
    watchers_[state->id] = state;
    return state;
  }

  // Once the id is gone from `watchers_`, deliveries already queued for it find no state and are
  // skipped.
  void drop_watcher(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto roots = roots_[id];
    for (const auto& [root, recursive] : roots) remove_sub_locked(Sub{id, root});
    roots_.erase(id);
    watchers_.erase(id);
  }

  std::expected<void, WatchError> add(std::uint64_t id, const fs::path& path, bool recursive) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      WatchError error;
      error.kind = WatchError::Kind::PathNotFound;
      error.paths = {path};
      return std::unexpected(error);
    }
    // Adding the same root again replaces it. Its old watches go first, so a change from recursive
    // to flat leaves no subfolder watched.
    if (roots_[id].contains(path)) remove_sub_locked(Sub{id, path});
    roots_[id][path] = recursive;
    Sub sub{id, path};
    auto added = add_watch_locked(path, sub, true);
    // The null list means that what already exists under the root is watched without being
    // reported as created.
    if (added && recursive && fs::is_directory(status)) {
      added = add_tree_locked(path, sub, nullptr);
    }
    // A tree may fail halfway, for instance at the watch limit. Undoing the whole root keeps
    // `roots_` and `wds_` in step, so a failed add leaves no partial watch.
    if (!added) {
      remove_sub_locked(sub);
      roots_[id].erase(path);
      return std::unexpected(added.error());
    }
    return {};
  }

  // Paths are compared as given, without normalising: a root added as /a/b is not found as /a/b/.
  std::expected<void, WatchError> remove(std::uint64_t id, const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto found = roots_.find(id);
    if (found == roots_.end() || !found->second.contains(path)) {
      WatchError error;
      error.kind = WatchError::Kind::WatchNotFound;
      error.paths = {path};
      return std::unexpected(error);
    }
    found->second.erase(path);
    remove_sub_locked(Sub{id, path});
    return {};
  }

  std::size_t watch_count() {
    std::lock_guard lock(mutex_);
    return wds_.size();
  }

 private:
  explicit Instance(int fd) : fd_(fd) {
    // The members have been initialised by the time the body runs, so the thread may use them at
    // once.
    std::thread reader([this] { read_loop(); });
    ::pthread_setname_np(reader.native_handle(), "fs-events");
    reader.detach();
  }

  // Adds one inotify watch for `path` on behalf of `sub`. A folder of a tree that vanished or
  // cannot be read is skipped; the root's own failures are errors.
  std::expected<void, WatchError> add_watch_locked(const fs::path& path, const Sub& sub,
                                                   bool is_root) {
    // The kernel answers with the existing descriptor when this folder is already watched through
    // this instance, which is how several subscribers come to share one entry.
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      // ENOSPC is the user's watch limit. It is an error for subfolders too, since skipping them
      // would leave a tree silently half watched.
      if (err == ENOSPC) {
        WatchError error;
        error.kind = WatchError::Kind::MaxFilesWatch;
        error.paths = {path};
        return std::unexpected(error);
      }
      if (!is_root) return {};
      WatchError error;
      error.kind = err == ENOENT ? WatchError::Kind::PathNotFound : WatchError::Kind::Io;
      error.text = std::strerror(err);
      error.paths = {path};
      return std::unexpected(error);
    }
    auto& info = wds_[wd];
    // An entry without subscribers has just been made here, because emptied ones are erased; a
    // shared entry keeps the path it has.
    if (info.subs.empty()) info.dir = path;
    if (std::find(info.subs.begin(), info.subs.end(), sub) == info.subs.end())
      info.subs.push_back(sub);
    return {};
  }

  // Watches every folder below `dir` (not `dir` itself) for `sub`; with `created`, also reports
  // every entry found there as created, folders before what they hold.
  std::expected<void, WatchError> add_tree_locked(const fs::path& dir, const Sub& sub,
                                                  std::vector<Delivery>* created) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // `is_directory` follows symlinks, so the second test is what keeps linked folders from
      // being watched.
      bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
      if (created) created->push_back({sub.watcher, make_event(EventKind::Create, {it->path()})});
      if (!is_dir) continue;
      auto added = add_watch_locked(it->path(), sub, false);
      if (!added) return added;
    }
    return {};
  }

  // Scans all the descriptors, since a recursive root is spread over many. The kernel watch goes
  // with its last subscriber.
  void remove_sub_locked(const Sub& sub) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      auto& subs = it->second.subs;
      std::erase(subs, sub);
      if (subs.empty()) {
        ::inotify_rm_watch(fd_, it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool recursive_locked(const Sub& sub) {
    auto w = roots_.find(sub.watcher);
    if (w == roots_.end()) return false;
    auto r = w->second.find(sub.root);
    return r != w->second.end() && r->second;
  }

  // Lists a watcher once even when several of its roots cover the folder, so one kernel event
  // gives it one report.
  std::vector<std::uint64_t> watchers_of_locked(int wd) {
    std::vector<std::uint64_t> out;
    auto it = wds_.find(wd);
    if (it == wds_.end()) return out;
    for (const auto& sub : it->second.subs) {
      if (std::find(out.begin(), out.end(), sub.watcher) == out.end()) out.push_back(sub.watcher);
    }
    return out;
  }

  // A folder appeared at `path` inside the folder watched by `wd`: recursive subscribers watch
  // it and hear of what it holds.
  void adopt_folder_locked(int wd, const fs::path& path, std::vector<Delivery>& out) {
    auto it = wds_.find(wd);
    if (it == wds_.end()) return;
    // A copy, because adding watches below changes `wds_` and its subscriber lists while the loop
    // runs.
    auto subs = it->second.subs;
    for (const auto& sub : subs) {
      if (!recursive_locked(sub)) continue;
      // Watching comes before listing: an entry created in between is then found by the listing,
      // by an event or by both. The other order could miss it; this one can report it twice.
      auto added = add_watch_locked(path, sub, false);
      if (added) added = add_tree_locked(path, sub, &out);
      if (!added) out.push_back({sub.watcher, added.error()});
    }
  }

  // The folders at or below `path` left every subscriber: their watches go.
  void forget_tree_locked(const fs::path& path) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (under(it->second.dir, path)) {
        ::inotify_rm_watch(fd_, it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // An empty name means the watched folder itself. An empty result means the descriptor is no
  // longer known.
  fs::path path_of_locked(int wd, const std::string& name) {
    auto it = wds_.find(wd);
    if (it == wds_.end()) return {};
    return name.empty() ? it->second.dir : it->second.dir / name;
  }

  // Settles a held first half as a move out of the watched folders. Nothing is reported if the
  // source folder's watch has gone meanwhile.
  void flush_pending_locked(std::vector<Delivery>& out) {
    if (!pending_) return;
    PendingMove move = std::move(*pending_);
    pending_.reset();
    fs::path from = path_of_locked(move.wd, move.name);
    if (from.empty()) return;
    for (auto watcher : watchers_of_locked(move.wd)) {
      out.push_back(
          {watcher, make_event(EventKind::Modify, {from}, ModifyKind::Name, RenameMode::From)});
    }
    // Kernel watches follow a folder to its new place, so without this its events would still come
    // in under the old path.
    if (move.is_dir) forget_tree_locked(from);
  }

  // Settles a rename whose halves both arrived. Example: /a/x becomes /b/y, with watcher 1 on /a,
  // 2 on /b and 3 on both. Watcher 1 hears From /a/x, 2 hears To /b/y, and 3 hears one Both with
  // the two paths.
  void pair_move_locked(const PendingMove& move, int to_wd, const std::string& to_name,
                        std::vector<Delivery>& out) {
    fs::path from = path_of_locked(move.wd, move.name);
    fs::path to = path_of_locked(to_wd, to_name);
    auto from_watchers = watchers_of_locked(move.wd);
    auto to_watchers = watchers_of_locked(to_wd);
    auto contains = [](const std::vector<std::uint64_t>& list, std::uint64_t id) {
      return std::find(list.begin(), list.end(), id) != list.end();
    };
    for (auto watcher : from_watchers) {
      if (contains(to_watchers, watcher)) {
        out.push_back({watcher, make_event(EventKind::Modify, {from, to}, ModifyKind::Name,
                                           RenameMode::Both)});
      } else {
        out.push_back(
            {watcher, make_event(EventKind::Modify, {from}, ModifyKind::Name, RenameMode::From)});
      }
    }
    for (auto watcher : to_watchers) {
      if (!contains(from_watchers, watcher))
        out.push_back(
            {watcher, make_event(EventKind::Modify, {to}, ModifyKind::Name, RenameMode::To)});
    }
    if (!move.is_dir) return;
    // The moved folder's watches follow it; subscribers whose paths no longer hold it let go.
    for (auto& [wd, info] : wds_) {
      if (!under(info.dir, from)) continue;
      info.dir = replace_prefix(info.dir, from, to);
      // A subscriber stays if its root still encloses the new path and it is recursive or the
      // folder is its root.
      std::erase_if(info.subs, [&](const Sub& sub) {
        return !under(info.dir, sub.root) || (!recursive_locked(sub) && info.dir != sub.root);
      });
    }
    // Emptied entries go in a second pass, since the range loop above cannot erase from the map it
    // walks.
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (it->second.subs.empty()) {
        ::inotify_rm_watch(fd_, it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
    // Subscribers that gain the folder watch it now.
    auto it = wds_.find(to_wd);
    if (it == wds_.end()) return;
    auto subs = it->second.subs;
    for (const auto& sub : subs) {
      // Watchers on the source side are passed over. For the others the folder is new, so its
      // contents are also reported as created.
      if (contains(from_watchers, sub.watcher) || !recursive_locked(sub)) continue;
      auto added = add_watch_locked(to, sub, false);
      if (added) added = add_tree_locked(to, sub, &out);
      if (!added) out.push_back({sub.watcher, added.error()});
    }
  }

  void handle_locked(const inotify_event& raw, std::vector<Delivery>& out) {
    // The kernel pads names with zero bytes and counts them in `len`; building from the pointer
    // stops at the first one.
    std::string name = raw.len ? std::string(raw.name) : std::string();
    // The kernel dropped events, so what was missed is unknown; each registered watcher is told to
    // rescan.
    if (raw.mask & IN_Q_OVERFLOW) {
      flush_pending_locked(out);
      for (const auto& [id, state] : watchers_) out.push_back({id, Event::rescan_event()});
      return;
    }
    // Any event other than the matching second half settles the held move first, which keeps
    // reports in order. Past this point, a move still pending is known to match this event's
    // cookie.
    if (pending_ && !((raw.mask & IN_MOVED_TO) && raw.cookie == pending_->cookie))
      flush_pending_locked(out);
    // The kernel sends this after a watch ends, also for those removed here; erasing a descriptor
    // that has already gone does nothing.
    if (raw.mask & IN_IGNORED) {
      wds_.erase(raw.wd);
      return;
    }
    if (raw.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{raw.wd, raw.cookie, name, (raw.mask & IN_ISDIR) != 0};
      return;
    }
    if (raw.mask & IN_MOVED_TO) {
      if (pending_) {
        PendingMove move = std::move(*pending_);
        pending_.reset();
        pair_move_locked(move, raw.wd, name, out);
        return;
      }
      // No first half is held: the entry came from an unwatched place, or its first half was
      // already settled as a move out.
      fs::path to = path_of_locked(raw.wd, name);
      for (auto watcher : watchers_of_locked(raw.wd))
        out.push_back(
            {watcher, make_event(EventKind::Modify, {to}, ModifyKind::Name, RenameMode::To)});
      if (raw.mask & IN_ISDIR) adopt_folder_locked(raw.wd, to, out);
      return;
    }
    // Events queued before a watch was removed can still arrive; they are dropped here.
    auto found = wds_.find(raw.wd);
    if (found == wds_.end()) return;
    fs::path path = path_of_locked(raw.wd, name);
    if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Only a watched root reports itself; a folder inside is reported by its parent.
      for (const auto& sub : found->second.subs) {
        if (sub.root != found->second.dir) continue;
        if (raw.mask & IN_DELETE_SELF)
          out.push_back({sub.watcher, make_event(EventKind::Remove, {path})});
        else
          out.push_back({sub.watcher, make_event(EventKind::Modify, {path}, ModifyKind::Name,
                                                 RenameMode::From)});
      }
      return;
    }
    Event event;
    if (raw.mask & IN_CREATE) {
      event = make_event(EventKind::Create, {path});
    } else if (raw.mask & IN_DELETE) {
      event = make_event(EventKind::Remove, {path});
    } else if (raw.mask & IN_ATTRIB) {
      event = make_event(EventKind::Modify, {path}, ModifyKind::Metadata);
    } else if (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      event = make_event(EventKind::Modify, {path}, ModifyKind::Data);
    } else {
      return;
    }
    // The folder's own creation is queued before `adopt_folder_locked` adds what it holds, so
    // parents are reported before children.
    for (auto watcher : watchers_of_locked(raw.wd)) out.push_back({watcher, event});
    if ((raw.mask & IN_CREATE) && (raw.mask & IN_ISDIR)) adopt_folder_locked(raw.wd, path, out);
  }

  // Must run without `mutex_`, which handlers take when they add or remove paths. The watcher is
  // looked up anew for each delivery, because an earlier handler in the batch may have dropped it.
  void deliver(std::vector<Delivery>& out) {
    for (auto& delivery : out) {
      std::shared_ptr<Watcher::State> state;
      {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(delivery.watcher);
        if (it != watchers_.end()) state = it->second.lock();
      }
      if (!state) continue;
      std::lock_guard call(state->call_mutex);
      if (!state->closed && state->handler) state->handler(delivery.report);
    }
    out.clear();
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<Delivery> out;
    for (;;) {
      bool waiting;
      {
        std::lock_guard lock(mutex_);
        // With a first half pending, poll waits 10 ms and then settles it as a move out; otherwise
        // it sleeps until something happens.
        waiting = pending_.has_value();
      }
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, waiting ? kPairWaitMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        spdlog::warn("fs-events: poll failed error={}", std::strerror(errno));
        return;
      }
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        flush_pending_locked(out);
      } else {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          spdlog::warn("fs-events: read failed error={}", std::strerror(errno));
          return;
        }
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
          handle_locked(*raw, out);
          // Records vary in length: the 16-byte header plus `len` bytes of padded name, so a
          // record with len 16 advances by 32.
          at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
        }
      }
      deliver(out);
    }
  }

  const int fd_;
  std::mutex mutex_;
  // Keyed by watch descriptor. Whenever the lock is free, each entry has at least one subscriber.
  std::unordered_map<int, WdInfo> wds_;                              // guarded by mutex_
  // Weak, so the registry does not keep a watcher's state alive.
  std::map<std::uint64_t, std::weak_ptr<Watcher::State>> watchers_;  // guarded by mutex_
  // Watcher id, then root path, then whether that root is recursive.
  std::map<std::uint64_t, std::map<fs::path, bool>> roots_;          // guarded by mutex_
  std::optional<PendingMove> pending_;                               // guarded by mutex_
  // Counts up from 1 without reuse, so a report queued for a dropped watcher cannot reach a newer
  // one.
  std::uint64_t next_id_ = 0;                                        // guarded by mutex_
};

}  // namespace

Event Event::rescan_event() {
  Event event;
  event.kind = EventKind::Other;
  event.rescan = true;
  return event;
}

// Example: PathNotFound with the path /tmp/x gives: No path was found. about ["/tmp/x"]. Only Io
// uses the stored text; `this->` is needed there because the local variable hides the member.
std::string WatchError::display() const {
  std::string text;
  switch (kind) {
    case Kind::PathNotFound:
      text = "No path was found.";
      break;
    case Kind::WatchNotFound:
      text = "No watch was found.";
      break;
    case Kind::MaxFilesWatch:
      text = "OS file watch limit reached.";
      break;
    case Kind::Io:
      text = this->text;
      break;
  }
  if (!paths.empty()) {
    text += " about [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) text += ", ";
      text += '"' + paths[i].string() + '"';
    }
    text += "]";
  }
  return text;
}

std::expected<std::unique_ptr<Watcher>, WatchError> Watcher::create(Handler handler) {
  auto instance = Instance::get();
  if (!instance) return std::unexpected(instance.error());
  return std::unique_ptr<Watcher>(new Watcher((*instance)->new_watcher(std::move(handler))));
}

Watcher::~Watcher() {
  auto instance = Instance::get();
  if (!instance) return;
  (*instance)->drop_watcher(state_->id);
  // Waits for a handler call in flight; on the reader thread (a handler dropping its own
  // watcher) the recursive lock is already held there.
  std::lock_guard call(state_->call_mutex);
  // The reader may have fetched the state before it was unregistered and be waiting for
  // `call_mutex`. The flag makes it skip the handler, so no call starts after destruction.
  state_->closed = true;
}

std::expected<void, WatchError> Watcher::add(const fs::path& path, bool recursive) {
  auto instance = Instance::get();
  if (!instance) return std::unexpected(instance.error());
  return (*instance)->add(state_->id, path, recursive);
}

std::expected<void, WatchError> Watcher::remove(const fs::path& path) {
  auto instance = Instance::get();
  if (!instance) return std::unexpected(instance.error());
  return (*instance)->remove(state_->id, path);
}

// Counts kernel watches, so a folder shared by several watchers counts once. It starts the
// instance if none exists yet and gives 0 when that fails.
std::size_t active_watch_count() {
  auto instance = Instance::get();
  return instance ? (*instance)->watch_count() : 0;
}

}  // namespace rovedizi::fs_events
