#pragma once

// What the engine answers to Claude Code's control requests, and the bookkeeping of the user
// frames it has queued in the program. Pure and thread-safe; the session task does the
// asking and the writing.
//
// A "can_use_tool" request is allowed at once only when the run approves tools automatically
// (permission bypass, or a chat in full access); otherwise it becomes a question to the user,
// and a request the user never answers (the turn ends, the run stops) is denied.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/claude/frames.h"
#include "harness/run_config.h"
#include "harness/run_context.h"

namespace rovedizi::harness::claude {

inline constexpr std::string_view kTitleDenial = "Tools are disabled for title generation";
inline constexpr std::string_view kUserDenial = "The user denied this tool use.";
inline constexpr std::string_view kUnansweredDenial =
    "The request was not answered before the turn ended.";
inline constexpr std::string_view kAllowLabel = "Allow";
inline constexpr std::string_view kDenyLabel = "Deny";

// Answer now with this line.
struct AnswerNow {
  std::string line;
};
// Ask the user the "AskUserQuestion" questions.
struct AskQuestions {
  std::vector<UserInputQuestion> questions;
};
// Ask the user whether the tool may run.
struct AskPermission {
  UserInputQuestion question;
};
using ControlDecision = std::variant<AnswerNow, AskQuestions, AskPermission>;

// True when the run lets every tool run without asking.
bool approves_automatically(const RunConfig& config);

ControlDecision decide_control_request(const ControlRequestFrame& request, bool title_mode,
                                       bool auto_approve);

// The questions of an "AskUserQuestion" input, each with a fresh id.
std::vector<UserInputQuestion> read_questions(const boost::json::value& input);

// The permission question for one tool use.
UserInputQuestion permission_question(std::string_view tool_name, const boost::json::value& input);

// The control response for the user's answers (none: never answered).
std::string question_answer_line(const ControlRequestFrame& request,
                                 const std::vector<UserInputQuestion>& questions,
                                 const std::optional<std::vector<UserInputAnswer>>& answers);
std::string permission_answer_line(const ControlRequestFrame& request,
                                   const UserInputQuestion& question,
                                   const std::optional<std::vector<UserInputAnswer>>& answers);

// The tool input with "answers" set from the user's answers.
boost::json::value answered_input(const boost::json::value& input,
                                  const std::vector<UserInputQuestion>& questions,
                                  const std::vector<UserInputAnswer>& answers);

// Queued-message tracking.
bool is_terminal_command_state(std::string_view state);
// Updates the table; true when the command started now.
bool apply_command_lifecycle(QueuedCommands& table, const std::string& uuid,
                             std::string_view state);
std::optional<std::size_t> pending_message_position(const std::deque<std::string>& pending,
                                                    const std::optional<std::string>& uuid);

}  // namespace rovedizi::harness::claude
