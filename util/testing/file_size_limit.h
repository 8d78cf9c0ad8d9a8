#pragma once

// For tests of what happens when a file cannot grow: while a FileSizeLimit lives, the soft
// RLIMIT_FSIZE is the given size and SIGXFSZ is ignored, so a write past that offset stops
// part-way and the next one fails with EFBIG, as on a full disk. The old limit and handler
// come back when it is destroyed. Process-wide: every thread's writes meet the limit meanwhile.

#include <signal.h>
#include <sys/resource.h>

namespace rovedizi::util::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

}  // namespace rovedizi::util::testing
