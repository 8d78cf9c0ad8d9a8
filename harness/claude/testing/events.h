#pragma once

// Picking events of one kind out of a run's events, for tests.

#include <string>
#include <vector>

#include "harness/agent_event.h"

namespace rovedizi::harness::claude::testing {

template <class T>
std::vector<T> of_type(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  }
  return out;
}

inline std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& t : of_type<event::TextDelta>(events)) out += t.text;
  return out;
}

}  // namespace rovedizi::harness::claude::testing
