#pragma once

// The mock's scripted turns as plain event lists: the demo list it is built with, the demo
// script with its optional sections, the error script and the choice between the scripts.
// Pure and thread-safe; the paced and task-driven playing is in mock_harness.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/agent_event.h"
#include "harness/mock/mock_settings.h"

namespace rovedizi::harness::mock {

// The demo list the engine builds the mock with: two text deltas, two shell tool calls
// ("mock-tool-1", "mock-tool-2") each followed by its result, a third text delta and a
// completed Done.
std::vector<AgentEvent> default_demo_events();

// Event builders shared by the scripts.
AgentEvent text_delta(std::string text);
AgentEvent exec_call(std::string id, std::string command);
// A subagent launch: an "unknown" tool named "Agent: <title>" with input
// {"description": title, "prompt": prompt}.
AgentEvent agent_tool_call(std::string id, std::string_view title, std::string_view prompt);
AgentEvent tool_result(std::string id, bool is_error = false);
AgentEvent subagent_event(std::string parent_tool_use_id, AgentEvent event);
AgentEvent done_event(DoneStatus status = DoneStatus::Completed);

// The demo script: the demo body (the events before the first Done) `repeat` times, then the
// sections the settings switch on, then the demo tail, split by `chars` when set above 0.
std::vector<AgentEvent> demo_script(const std::vector<AgentEvent>& demo,
                                    const MockSettings& settings);

// A script's events one at a time, each made when it is asked for, so that a long script is
// never held whole: the demo script, in demo_script's order, or a list as it is.
class ScriptEvents {
 public:
  static ScriptEvents demo(const std::vector<AgentEvent>& demo, const MockSettings& settings);
  explicit ScriptEvents(std::vector<AgentEvent> events);

  // The next event; nothing once the script is over.
  std::optional<AgentEvent> next();

 private:
  ScriptEvents() = default;
  // The next event before it is cut into pieces.
  std::optional<AgentEvent> next_whole();

  std::vector<AgentEvent> body_;  // played `repeat_` times first
  std::uint64_t repeat_ = 0;
  std::vector<AgentEvent> rest_;  // then these, once
  std::uint64_t round_ = 0;
  std::size_t at_ = 0;       // in body_ while round_ < repeat_, in rest_ after
  std::uint64_t chars_ = 0;  // top-level text is cut into pieces this long; 0 keeps it whole
  // The text being cut, whether it is reasoning, and where its next piece starts.
  std::string cutting_;
  bool cutting_reasoning_ = false;
  std::size_t cut_at_ = 0;
};

// Every top-level text and reasoning delta split into pieces of at most `chars` characters;
// empty ones dropped. Nested subagent events and other variants pass unchanged.
std::vector<AgentEvent> chunk_text(std::vector<AgentEvent> events, std::uint64_t chars);

// Which script a prompt selects (the question setting is checked before this).
struct DemoScript {};
struct ErrorScript {
  std::string message;
};
struct FanoutScript {
  std::uint64_t scouts = 40;
};
// "/settings": one line naming the run's sandbox and approval setting, so a test sees what
// rights a turn was started with.
struct SettingsScript {};
using ScriptChoice = std::variant<DemoScript, ErrorScript, FanoutScript, SettingsScript>;
ScriptChoice choose_script(std::string_view prompt);

// The two events of the error script.
std::vector<AgentEvent> error_script(std::string message);

}  // namespace rovedizi::harness::mock
