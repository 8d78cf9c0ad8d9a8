#pragma once

// Private temporary folders of adapters and installs: unique names under the temporary folder,
// and `ScratchDir`, which owns one and removes it when dropped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace rovedizi::harness {

namespace scratch {

// Removes the folder and everything below it, retrying up to 10 times 50 ms apart; a folder
// that is already gone ends it at once. One warning when it cannot be removed. Blocking.
void remove_dir(const std::filesystem::path& path);

// The same with the removal and the pause given (for tests).
void remove_dir_with(const std::filesystem::path& path,
                     const std::function<std::error_code(const std::filesystem::path&)>& remove,
                     const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace scratch

namespace adapter_install {

// A new private folder (mode 0700) named "rovedizi-<label>-<pid>-<n>" in TMPDIR (else /tmp);
// every character of the label that is not an ASCII letter or digit becomes "-", and a
// name already taken moves on to the next n.
std::expected<std::filesystem::path, std::error_code> scratch_dir(std::string_view label);

// The folder name for `label` and a counter value.
std::string scratch_dir_name(std::string_view label, long pid, unsigned long counter);

}  // namespace adapter_install

// Owns one scratch folder. Dropping it removes the folder on the blocking pool, so the owner's
// thread never waits for the removal's retries.
class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now, on the calling thread (blocking), and lets go of it.
  void remove_now();

 private:
  std::filesystem::path path_;
};

}  // namespace rovedizi::harness
