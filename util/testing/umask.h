#pragma once

// For tests of file modes: while a UmaskFor lives, the process's umask is the given mask; the
// old one comes back when it is destroyed, so a failing assertion cannot leave the mask behind
// for the tests after it. Process-wide: files every thread creates meanwhile meet the mask.

#include <sys/stat.h>

namespace rovedizi::util::testing {

class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskFor() { ::umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

}  // namespace rovedizi::util::testing
