#pragma once

// For tests of what happens when the process runs out of file descriptors: while a
// DescriptorLimit lives, the soft RLIMIT_NOFILE equals the lowest free descriptor number, so
// the next socket or file the process opens fails with EMFILE. The old limit comes back when
// it is destroyed. Only for the moment of one call: any thread opening a descriptor meanwhile
// fails too.

#include <sys/resource.h>
#include <unistd.h>

namespace rovedizi::util::testing {

class DescriptorLimit {
 public:
  DescriptorLimit() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    const int lowest = ::dup(0);  // the lowest free number
    if (lowest < 0) {
      ok_ = false;
      return;
    }
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // False when the limit could not be lowered.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace rovedizi::util::testing
