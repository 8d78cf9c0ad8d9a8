// A copy of the executable this process runs, in a temporary folder of its own, for a test that
// runs itself again (inside a namespace, say). A relink during the run replaces the file that
// /proc/self/exe names, and a process in a new user namespace may not open /proc/<pid>/exe; the
// copy is the image that runs now. The folder is removed with the copy.
#pragma once

#include <filesystem>

#include "util/testing/temp_dir.h"

namespace rovedizi::util::testing {

class ExecutableCopy {
 public:
  ExecutableCopy() : folder_("rovedizi-self"), path_(folder_ / "self") {
    std::filesystem::copy_file("/proc/self/exe", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir folder_;
  std::filesystem::path path_;
};

}  // namespace rovedizi::util::testing
