#pragma once

// For tests of what happens when the process runs out of file descriptors: while a
// DescriptorLimit lives, the soft RLIMIT_NOFILE equals the lowest free descriptor number, so
// the next socket or file the process opens fails with EMFILE. The old limit comes back when
// it is destroyed. Only for the moment of one call: any thread opening a descriptor meanwhile
// fails too.

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace rovedizi::util::testing {

class DescriptorLimit {
 public:
  DescriptorLimit() {
    meet_error_categories();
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
  // The undefined-behaviour sanitizer checks an object's dynamic type through a pipe the first
  // time it meets the object's vtable, and with no descriptor left that check reports a type
  // mismatch that is not there. Error codes are what code out of descriptors inspects, so every
  // category it can meet is inspected here first, while descriptors remain.
  static void meet_error_categories() {
    const boost::system::error_category* categories[] = {
        &boost::system::system_category(),          &boost::system::generic_category(),
        &boost::asio::error::get_misc_category(),   &boost::asio::error::get_netdb_category(),
        &boost::asio::error::get_addrinfo_category()};
    for (const auto* category : categories) {
      const boost::system::error_code code(1, *category);
      static_cast<void>(code.failed());
      static_cast<void>(code == boost::system::errc::too_many_files_open);
      static_cast<void>(code.message());
    }
  }

  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace rovedizi::util::testing
