#pragma once

// Antigravity writes its own system messages into the answer text, framed as
// "<SYSTEM_MESSAGE>[Message]…</SYSTEM_MESSAGE>". The filter takes them out of the text and
// reasoning deltas, holding back partial tags until the next piece shows what they are. It
// works on bytes and splits only at the ASCII markers, so valid UTF-8 stays valid.

#include <string>
#include <string_view>
#include <vector>

#include "harness/agent_event.h"

namespace rovedizi::harness::acp {

class SystemTextFilter {
 public:
  // The text that may be shown now.
  std::string step(std::string_view incoming);
  // What is held back (nothing of an unfinished system message); the filter starts over.
  std::string flush();

 private:
  std::string pending_;
  bool inside_ = false;
};

class SystemMessageFilter {
 public:
  // The events to pass on for one event of the run.
  std::vector<AgentEvent> push(AgentEvent event);
  // The held-back text at the end of the stream.
  std::vector<AgentEvent> finish();

 private:
  void flush_into(std::vector<AgentEvent>& out);
  SystemTextFilter text_;
  SystemTextFilter reasoning_;
};

}  // namespace rovedizi::harness::acp
