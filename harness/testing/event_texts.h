#pragma once

// Events as their JSON texts: two folds' event lists compared with a readable difference.

#include <string>
#include <vector>

#include "harness/agent_event.h"

namespace rovedizi::harness::testing {

inline std::vector<std::string> event_texts(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}

}  // namespace rovedizi::harness::testing
