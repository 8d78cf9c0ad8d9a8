/*
 * Removes framed system messages from streamed text that may be cut at any byte. `push` sends text
 * and reasoning deltas through separate `SystemTextFilter`s, so a frame begun in one never
 * swallows the other. Each filter keeps its undecided tail in `pending_` and whether it is within
 * a frame in `inside_`. `finish` must be called when the stream ends, or text still held back is
 * lost.
 */
#include "harness/acp/system_message.h"

#include "util/overloaded.h"

namespace rovedizi::harness::acp {

namespace {

constexpr std::string_view kOpen = "<SYSTEM_MESSAGE>";
// An opening tag counts only with this label right behind it; without it, the tag is ordinary text
// and is shown.
constexpr std::string_view kLabel = "[Message]";
constexpr std::string_view kClose = "</SYSTEM_MESSAGE>";

// The length of the longest suffix of `text` that is a proper prefix of `tag`.
std::size_t partial_tag(std::string_view text, std::string_view tag) {
  // A whole tag is left to the caller's `find`, so the search starts one byte short of it. For "hi
  // <SYS" and the opening tag the result is 4.
  for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::string SystemTextFilter::step(std::string_view incoming) {
  pending_ += incoming;
  std::string out;
  for (;;) {
    if (inside_) {
      auto close = pending_.find(kClose);
      if (close != std::string::npos) {
        pending_.erase(0, close + kClose.size());
        inside_ = false;
        continue;
      }
      // Message text is dropped at once, except a tail such as "</SYS" that the next piece may
      // complete.
      auto keep = partial_tag(pending_, kClose);
      pending_.erase(0, pending_.size() - keep);
      return out;
    }
    auto open = pending_.find(kOpen);
    if (open == std::string::npos) {
      auto keep = partial_tag(pending_, kOpen);
      out += pending_.substr(0, pending_.size() - keep);
      pending_.erase(0, pending_.size() - keep);
      return out;
    }
    out += pending_.substr(0, open);
    pending_.erase(0, open);
    std::string_view after = std::string_view(pending_).substr(kOpen.size());
    if (after.size() >= kLabel.size() && after.starts_with(kLabel)) {
      pending_.erase(0, kOpen.size());
      inside_ = true;
      continue;
    }
    // With "<SYSTEM_MESSAGE>[Mes" the label may still come, so the tag and all behind it wait. An
    // empty `after` waits too.
    if (after.size() < kLabel.size() && kLabel.starts_with(after)) return out;
    // Putting out the tag moves the search past it; otherwise the loop would find the same tag
    // forever.
    out += kOpen;
    pending_.erase(0, kOpen.size());
  }
}

std::string SystemTextFilter::flush() {
  auto taken = std::move(pending_);
  pending_.clear();
  bool discard = inside_;
  inside_ = false;
  return discard ? std::string() : taken;
}

void SystemMessageFilter::flush_into(std::vector<AgentEvent>& out) {
  if (auto r = reasoning_.flush(); !r.empty()) out.push_back(AgentEvent{event::ReasoningDelta{r}});
  if (auto t = text_.flush(); !t.empty()) out.push_back(AgentEvent{event::TextDelta{t}});
}

std::vector<AgentEvent> SystemMessageFilter::push(AgentEvent e) {
  std::vector<AgentEvent> out;
  std::visit(util::Overloaded{
                 [&](event::TextDelta& d) {
                   if (auto t = text_.step(d.text); !t.empty())
                     out.push_back(AgentEvent{event::TextDelta{std::move(t)}});
                 },
                 [&](event::ReasoningDelta& d) {
                   if (auto t = reasoning_.step(d.text); !t.empty())
                     out.push_back(AgentEvent{event::ReasoningDelta{std::move(t)}});
                 },
                 [&](auto& other) {
                   using T = std::decay_t<decltype(other)>;
                   // Held-back text belongs before these events, so it is released first. Other
                   // events, such as tool calls, pass by and leave it waiting.
                   if constexpr (std::is_same_v<T, event::SessionStarted> ||
                                 std::is_same_v<T, event::AssistantMessageCompleted> ||
                                 std::is_same_v<T, event::Steered> ||
                                 std::is_same_v<T, event::Done> ||
                                 std::is_same_v<T, event::UserMessage>) {
                     flush_into(out);
                   }
                   out.push_back(std::move(e));
                 },
             },
             e.value);
  return out;
}

std::vector<AgentEvent> SystemMessageFilter::finish() {
  std::vector<AgentEvent> out;
  flush_into(out);
  return out;
}

}  // namespace rovedizi::harness::acp
