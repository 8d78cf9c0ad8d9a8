#pragma once

// Agent events for journal tests built in one call.

#include <string>
#include <utility>

#include "harness/agent_event.h"

namespace rovedizi::run_journal::testing {

// A text delta carrying `t`.
inline harness::AgentEvent text(std::string t) {
  return harness::AgentEvent{harness::event::TextDelta{std::move(t)}};
}

// The end of a turn.
inline harness::AgentEvent done() {
  return harness::AgentEvent{harness::event::Done{}};
}

}  // namespace rovedizi::run_journal::testing
