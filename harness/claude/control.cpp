/*
 * Turns a control request into either a finished answer line or questions for the user, and later
 * turns the user's answers into that line. decide_control_request makes the choice; its caller
 * passes the same request and questions to question_answer_line or permission_answer_line
 * afterwards. Answers are paired with questions by id, and ids are made anew on each reading, so
 * the questions that were asked must be kept and not read again. The functions at the end
 * separately track the state of queued commands in a table owned by the caller.
 */
#include "harness/claude/control.h"

#include <spdlog/spdlog.h>

#include "harness/claude/messages.h"
#include "harness/claude/tool_mapping.h"
#include "proto/status.h"
#include "util/json_fields.h"
#include "util/uuid.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;

using util::json_fields::member;

// The type test is passed as a member function pointer. A member of the wrong type is passed over,
// so a null "header" still lets a string "title" be used.
const json::value* first_of(const json::value& v, std::string_view a, std::string_view b,
                            bool (json::value::*is)() const noexcept) {
  for (auto key : {a, b}) {
    const auto* m = member(v, key);
    if (m && (m->*is)()) return m;
  }
  return nullptr;
}

UserInputQuestion read_question(const json::value& q) {
  UserInputQuestion out;
  out.id = util::new_uuid();
  const auto* header = first_of(q, "header", "title", &json::value::is_string);
  // The default stands in for a missing header only; an empty string is kept as it is.
  out.header = header ? std::string(header->get_string()) : "Question";
  if (const auto* text = first_of(q, "question", "prompt", &json::value::is_string))
    out.question = text->get_string();
  if (const auto* multi = first_of(q, "multiSelect", "multi_select", &json::value::is_bool))
    out.multi_select = multi->get_bool();
  const auto* options = member(q, "options");
  if (options && options->is_array()) {
    const auto& array = options->get_array();
    for (const auto& option : array) {
      std::string label;
      if (option.is_string()) {
        label = option.get_string();
      } else if (const auto* l =
                     member(option, "label") ? member(option, "label") : member(option, "value");
                 l && l->is_string()) {
        label = l->get_string();
      }
      // An option without a readable label still adds an empty one, so the list keeps one entry
      // for each element of the input array.
      out.options.push_back(std::move(label));
    }
    out.option_details = proto::option_details_from_options<UserInputOptionDetail>(
        std::span<const json::value>(array.data(), array.size()));
  }
  return out;
}

const UserInputAnswer* answer_for(const std::vector<UserInputAnswer>& answers,
                                  const std::string& id) {
  for (const auto& a : answers) {
    if (a.question_id == id) return &a;
  }
  return nullptr;
}

// Picks one detail to show: the command for Bash, otherwise the file path, otherwise the URL. With
// the path "f", Edit gives "Allow Claude to use Edit: f?"; with no detail the colon is dropped
// too.
std::string summary_of(std::string_view tool_name, const json::value& input) {
  std::string detail;
  if (tool_name == "Bash") {
    detail = input_text(input, "command");
  } else if (auto path = string_if_present(input, "file_path")) {
    detail = *path;
  } else if (auto url = string_if_present(input, "url")) {
    detail = *url;
  }
  std::string text = "Allow Claude to use " + std::string(tool_name);
  if (!detail.empty()) text += ": " + detail;
  return text + "?";
}

}  // namespace

bool approves_automatically(const RunConfig& config) {
  return config.bypass_permissions || config.sandbox == SandboxMode::DangerFullAccess;
}

ControlDecision decide_control_request(const ControlRequestFrame& request, bool title_mode,
                                       bool auto_approve) {
  const auto& body = request.request;
  // The order of these checks is the policy. Other subtypes get an error so that the program isn't
  // left waiting, and title mode denies before anything can be asked. AskUserQuestion comes before
  // automatic approval, because approving it at once would return the input without the user's
  // choices.
  if (body.subtype != "can_use_tool") {
    spdlog::debug("claude: unhandled control_request subtype: {}", body.subtype);
    return AnswerNow{
        control_error_response(request.request_id, "unsupported control request: " + body.subtype)};
  }
  if (title_mode)
    return AnswerNow{control_response(request.request_id, permission_denial(kTitleDenial))};
  if (body.tool_name == "AskUserQuestion") return AskQuestions{read_questions(body.input)};
  if (auto_approve)
    return AnswerNow{control_response(request.request_id, permission_answer(body.input))};
  return AskPermission{permission_question(body.tool_name, body.input)};
}

std::vector<UserInputQuestion> read_questions(const json::value& input) {
  std::vector<UserInputQuestion> out;
  const auto* questions = member(input, "questions");
  if (!questions || !questions->is_array()) return out;
  for (const auto& q : questions->get_array()) out.push_back(read_question(q));
  return out;
}

UserInputQuestion permission_question(std::string_view tool_name, const json::value& input) {
  UserInputQuestion q;
  q.id = util::new_uuid();
  q.header = "Permission";
  q.question = summary_of(tool_name, input);
  q.options = {std::string(kAllowLabel), std::string(kDenyLabel)};
  return q;
}

json::value answered_input(const json::value& input,
                           const std::vector<UserInputQuestion>& questions,
                           const std::vector<UserInputAnswer>& answers) {
  // Works on a copy, so the other members of the input are passed on. An input that is not an
  // object starts as an empty one, which leaves room for the answers.
  json::object out = input.is_object() ? input.get_object() : json::object();
  json::object by_question;
  // Entries are keyed by question text, not by id, so a later question with the same text replaces
  // the earlier entry. Unanswered ones get an empty array for multiple choice and an empty string
  // otherwise.
  for (const auto& q : questions) {
    const auto* a = answer_for(answers, q.id);
    if (q.multi_select) {
      json::array labels;
      if (a) {
        for (const auto& l : a->labels) labels.emplace_back(l);
      }
      by_question[q.question] = std::move(labels);
    } else {
      by_question[q.question] = a && !a->labels.empty() ? a->labels.front() : std::string();
    }
  }
  out["answers"] = std::move(by_question);
  return out;
}

std::string question_answer_line(const ControlRequestFrame& request,
                                 const std::vector<UserInputQuestion>& questions,
                                 const std::optional<std::vector<UserInputAnswer>>& answers) {
  // Only a missing optional means unanswered. An empty list counts as a reply and goes on to
  // answered_input, which fills in blanks.
  if (!answers) return control_response(request.request_id, permission_denial(kUnansweredDenial));
  return control_response(request.request_id, permission_answer(answered_input(
                                                  request.request.input, questions, *answers)));
}

std::string permission_answer_line(const ControlRequestFrame& request,
                                   const UserInputQuestion& question,
                                   const std::optional<std::vector<UserInputAnswer>>& answers) {
  if (!answers) return control_response(request.request_id, permission_denial(kUnansweredDenial));
  const auto* a = answer_for(*answers, question.id);
  // Permission needs an exact match of the first label. No matching answer, no label or any other
  // text ends as a denial by the user.
  bool allowed = a && !a->labels.empty() && a->labels.front() == kAllowLabel;
  if (!allowed) return control_response(request.request_id, permission_denial(kUserDenial));
  return control_response(request.request_id, permission_answer(request.request.input));
}

bool is_terminal_command_state(std::string_view state) {
  // Both spellings of the cancelled state are accepted.
  return state == "failed" || state == "canceled" || state == "completed" || state == "cancelled";
}

bool apply_command_lifecycle(QueuedCommands& table, const std::string& uuid,
                             std::string_view state) {
  // Set on each call, even for an id the table doesn't hold.
  table.lifecycle_reported = true;
  auto it = table.entries.find(uuid);
  if (is_terminal_command_state(state)) {
    // The check is needed because erasing the end iterator is undefined.
    if (it != table.entries.end()) table.entries.erase(it);
    return false;
  }
  if (state == "started") {
    // An unknown id changes nothing here, yet the result is still true.
    if (it != table.entries.end()) it->second = QueuedCommandState::Started;
    return true;
  }
  if (state == "queued" && it != table.entries.end() && it->second != QueuedCommandState::Started)
    it->second = QueuedCommandState::Queued;
  return false;
}

std::optional<std::size_t> pending_message_position(const std::deque<std::string>& pending,
                                                    const std::optional<std::string>& uuid) {
  // No id and an id that isn't pending give the same empty result; otherwise the position of the
  // first match is returned.
  if (!uuid) return std::nullopt;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == *uuid) return i;
  }
  return std::nullopt;
}

}  // namespace rovedizi::harness::claude
