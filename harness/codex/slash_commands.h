#pragma once

// The two slash commands the Codex adapter maps onto app-server requests (/compact and
// /review), the refusal of Codex terminal commands it does not support, and everything else
// passed on as an ordinary turn. Synchronous, no I/O.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/agent_event.h"

namespace rovedizi::harness::codex {

inline constexpr const char* kSkillSelectionText =
    "Codex commands cannot include skill selections; send them in a separate prompt";

struct NotACommand {};
struct MappedRequest {
  std::string method;
  boost::json::object params;
};
struct Refusal {
  std::string text;
};
using SlashOutcome = std::variant<NotACommand, MappedRequest, Refusal>;

SlashOutcome run_slash_command(std::string_view prompt, std::string_view thread_id);

// True when the prompt maps to a request (so the turn it starts cannot be steered into).
bool is_mapped_command(std::string_view prompt);
// True when the prompt is a command at all, mapped or refused: it is never steered into a
// running turn, since a refused one must not reach the app server.
bool is_slash_command(std::string_view prompt);

// /compact and /review, as the composer lists them.
std::vector<SlashCommand> builtin_commands();

}  // namespace rovedizi::harness::codex
