#pragma once

// A temporary folder for one test, removed with everything in it afterwards.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace rovedizi::harness::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harness-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes an executable script (mode 0755) and returns its path.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    auto p = path_ / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::filesystem::path file(const std::string& name, const std::string& body) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << body;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace rovedizi::harness::testing
