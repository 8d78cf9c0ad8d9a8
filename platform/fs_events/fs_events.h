#pragma once

// File-system event watchers on inotify.
//
// One inotify instance serves the whole process (the kernel allows each user only 128); every
// `Watcher` object is a set of watched paths on it with one handler. A reader thread named
// "fs-events" reads the instance and calls the handlers of the watchers an event concerns.
//
// - A recursive watch of a folder watches it and every folder below it (links are not
//   followed); a folder that appears later is watched as it appears, and what it already holds
//   is reported as created. A single-folder watch reports the folder's direct children.
// - A move inside one watcher's paths is one event with both paths (rename mode Both); a move
//   out of them is a rename From, a move into them a rename To.
// - A lost queue (IN_Q_OVERFLOW) reaches every watcher as one rescan event.
// - Reads never wake a watcher: access, open and close-without-write are not watched.
//
// Thread-safety: every member may be called from any thread. Handlers run on the reader thread,
// one event at a time, and must not block; they may destroy their own watcher. Once the
// destructor has returned (on a thread other than the reader), no handler call of that watcher
// runs or will run.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rovedizi::fs_events {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };
enum class RenameMode { Any, To, From, Both, Other };

struct Event {
  EventKind kind = EventKind::Any;
  ModifyKind modify = ModifyKind::Any;  // for Modify
  RenameMode rename = RenameMode::Any;  // for Modify with Name
  std::vector<std::filesystem::path> paths;
  // The watcher lost events: whatever the subscriber shows must be read again.
  bool rescan = false;

  // Kind Other, no paths, rescan set.
  static Event rescan_event();
};

struct WatchError {
  enum class Kind { PathNotFound, WatchNotFound, MaxFilesWatch, Io };
  Kind kind = Kind::Io;
  std::string text;  // the system's text for Io
  std::vector<std::filesystem::path> paths;

  // "No path was found.", "No watch was found.", "OS file watch limit reached." or the text,
  // followed by " about " and the paths when there are any.
  std::string display() const;
};

using Report = std::variant<Event, WatchError>;
using Handler = std::function<void(const Report&)>;

class Watcher {
 public:
  // A watcher with no paths. Fails only when the process's inotify instance cannot be made.
  static std::expected<std::unique_ptr<Watcher>, WatchError> create(Handler handler);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching `path` (a folder, or a file for a single watch). Adding a path again
  // replaces its mode. PathNotFound when it does not exist; MaxFilesWatch when the kernel's
  // watch limit is reached (what was added of a recursive tree is taken back).
  std::expected<void, WatchError> add(const std::filesystem::path& path, bool recursive);
  // Stops watching `path`; WatchNotFound when it is not watched.
  std::expected<void, WatchError> remove(const std::filesystem::path& path);

  struct State;

 private:
  explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The number of inotify watches the process holds now (for tests and logs).
std::size_t active_watch_count();

}  // namespace rovedizi::fs_events
