#pragma once

// The single-instance lock: an exclusive advisory lock on `engine.lock` in the data directory,
// held for as long as the engine runs, so that two engines never work on one data directory.
// The holder writes its process id into the file so that a refused engine can name it.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/error/engine_error.h"

namespace rovedizi::instance {

// The open `engine.lock` with the lock on it: whoever holds this holds the lock. Move-only;
// closing it (destructor or `release_engine_lock`) releases the lock.
class EngineLock {
 public:
  EngineLock() = default;  // holds nothing
  explicit EngineLock(int fd) : fd_(fd) {}
  EngineLock(EngineLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  EngineLock& operator=(EngineLock&& other) noexcept;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  ~EngineLock();

  int fd() const { return fd_; }

 private:
  friend void release_engine_lock(EngineLock lock);
  int fd_ = -1;
};

// Takes the lock (the data directory must exist). While another handle holds it, makes up to
// 40 more tries 25 ms apart, blocking the calling thread for about one second in all; then fails
// with an EngineLockHeld. Opening or locking failures are the Io case. The handle is close-on-exec,
// so no child process ever holds the lock. Once it is taken, the temporary files of an atomic
// write that a crashed holder left in the folder are removed.
std::expected<EngineLock, engine::EngineError> acquire_engine_lock(
    const std::filesystem::path& data_dir);

// Unlocks (repeating an interrupted unlock) and closes the handle.
void release_engine_lock(EngineLock lock);

// The lock on `data_dir` is held by another engine, `holder` (a process id or "unknown").
struct EngineLockHeld {
  std::filesystem::path data_dir;
  std::string holder;
};
// "another rovedizi engine is already running on <dir> (pid <holder>); stop it or use a
// different data dir (ROVEDIZI_DATA_DIR)".
std::string to_string(const EngineLockHeld& held);

}  // namespace rovedizi::instance
