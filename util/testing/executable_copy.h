// A copy of the executable this process runs, in a temporary folder of its own, for a test that
// runs itself again (inside a namespace, say). A relink during the run replaces the file that
// /proc/self/exe names, and a process in a new user namespace may not open /proc/<pid>/exe; the
// copy is the image that runs now. The folder is removed with the copy.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace rovedizi::util::testing {

class ExecutableCopy {
 public:
  ExecutableCopy() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rovedizi-self-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ / "self";
    std::filesystem::copy_file("/proc/self/exe", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ExecutableCopy(const ExecutableCopy&) = delete;
  ExecutableCopy& operator=(const ExecutableCopy&) = delete;
  ~ExecutableCopy() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace rovedizi::util::testing
