#pragma once

// A fresh folder under the system's temporary folder for one test (mode 0700, its name starting
// with `prefix`), removed with everything in it when the holder goes. The constructor throws
// when the folder cannot be made, so no test runs against an empty path. Not copyable: one
// holder, one removal.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace rovedizi::util::testing {

class TempDir {
 public:
  TempDir() : TempDir("rovedizi-test") {}
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes `body` to `name` inside the folder, making its parent folders, and returns its path.
  std::filesystem::path file(const std::string& name, const std::string& body) const {
    auto path = path_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path;
  }
  // The same, as an executable script (mode 0755).
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    auto path = file(name, body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace rovedizi::util::testing
