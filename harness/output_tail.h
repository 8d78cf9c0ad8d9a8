#pragma once

// Two small helpers the agent normalizers share: the bounded end of a tool's captured output,
// and a ring of recently handled ids that keeps repeated completions from being handled twice.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace rovedizi::harness {

// The longest tool output kept.
inline constexpr std::size_t kOutputTailBytes = 16 * 1024;

// The longest ending of `text` that is at most 16 KiB and starts on a character boundary; the
// text itself when it is short enough. Cuts in place.
std::string output_tail(std::string text);

// The last 256 ids remembered, oldest first; no entry is empty or repeated. Owned by one task.
class RecentIds {
 public:
  static constexpr std::size_t kCapacity = 256;

  // True when `id` is new (an empty id is always new and never stored).
  bool remember(std::string id);
  bool contains(std::string_view id) const;

 private:
  std::deque<std::string> ids_;
};

}  // namespace rovedizi::harness
