/*
 * Trims text at its front to a byte limit, and keeps a bounded first-in, first-out list of ids.
 */
#include "harness/output_tail.h"

#include <algorithm>

namespace rovedizi::harness {

std::string output_tail(std::string text) {
  if (text.size() <= kOutputTailBytes) return text;
  // For 20,000 bytes the cut starts at 3,616, then moves past UTF-8 continuation bytes (10xxxxxx).
  std::size_t cut = text.size() - kOutputTailBytes;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
  return text;
}

bool RecentIds::remember(std::string id) {
  if (id.empty()) return true;
  if (contains(id)) return false;
  // A repeated id returned earlier without moving, so eviction follows first insertion, not last
  // use.
  if (ids_.size() >= kCapacity) ids_.pop_front();
  ids_.push_back(std::move(id));
  return true;
}

bool RecentIds::contains(std::string_view id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

}  // namespace rovedizi::harness
