/*
 * Creates uniquely named private folders and removes them with retries, on the calling thread or
 * on the blocking pool. Dropping a ScratchDir or assigning over it posts the removal to the pool,
 * while remove_now does it in place; both end in remove_dir, which runs the retry loop with the
 * real removal and sleep. An empty path means nothing is owned, so moved-from and already removed
 * objects do no second removal.
 */
#include "harness/scratch/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "process/env_value.h"
#include "util/blocking.h"
#include "util/env.h"

namespace rovedizi::harness {

namespace fs = std::filesystem;

namespace scratch {

void remove_dir_with(const fs::path& path,
                     const std::function<std::error_code(const fs::path&)>& remove,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec = remove(path);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    // The tenth failure returns before pausing, so a folder that never goes costs ten attempts and
    // nine pauses, 450 ms of sleep.
    if (attempt == 10) {
      spdlog::warn("harness: could not remove adapter scratch directory (path={}, error={})",
                   path.string(), ec.message());
      return;
    }
    pause(std::chrono::milliseconds(50));
  }
}

void remove_dir(const fs::path& path) {
  remove_dir_with(
      path,
      [](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        return ec;
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace scratch

namespace adapter_install {

std::string scratch_dir_name(std::string_view label, long pid, unsigned long counter) {
  std::string clean;
  for (std::size_t i = 0; i < label.size();) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    // The lead byte gives a UTF-8 character's length, so a multi-byte character yields one dash,
    // not one per byte.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    clean += (len == 1 && std::isalnum(c)) ? static_cast<char>(c) : '-';
    i += len;
  }
  return "rovedizi-" + clean + "-" + std::to_string(pid) + "-" + std::to_string(counter);
}

std::expected<fs::path, std::error_code> scratch_dir(std::string_view label) {
  static std::atomic<unsigned long> counter{0};
  auto tmp = process::env_nonempty(util::process_env(), "TMPDIR");
  fs::path base = tmp ? fs::path(*tmp) : fs::path("/tmp");
  while (true) {
    fs::path candidate = base / scratch_dir_name(label, static_cast<long>(::getpid()), counter++);
    // mkdir tests and claims the name in one step; only EEXIST tries the next counter value, and
    // other errors are returned.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

}  // namespace adapter_install

namespace {

void remove_in_background(fs::path path) {
  if (path.empty()) return;
  boost::asio::post(util::blocking_pool(), [path = std::move(path)] { scratch::remove_dir(path); });
}

}  // namespace

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`; the outer one installs its path and yields the old one
    // for removal.
    remove_in_background(std::exchange(path_, std::exchange(other.path_, {})));
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  remove_in_background(std::move(path_));
}

void ScratchDir::remove_now() {
  if (path_.empty()) return;
  scratch::remove_dir(std::exchange(path_, {}));
}

}  // namespace rovedizi::harness
