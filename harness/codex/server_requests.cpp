/*
 * Turns JSON-RPC requests from Codex into questions for the user and sends the replies back under
 * the same ids. answer_server_request chooses the questions and a builder that shapes the answers
 * into a result; ask_user then registers the request in the shared open map and spawns
 * answer_task, which waits on the input bridge. An entry in that map means the request still
 * awaits its reply, so whoever removes the entry settles it, and an answer arriving later sends
 * nothing. remember_file_change must see an item before its approval request arrives, or the
 * question cannot borrow that item's paths.
 */
#include "harness/codex/server_requests.h"

#include <functional>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/codex/elicitation.h"
#include "harness/codex/read.h"
#include "proto/status.h"
#include "util/ascii.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace rovedizi::harness::codex {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Builder = std::function<json::value(const std::optional<std::vector<UserInputAnswer>>&)>;

// Holds one permit for as long as the answer task lives, however it ends.
struct Permit {
  std::shared_ptr<RequestPermits> permits;
  explicit Permit(std::shared_ptr<RequestPermits> p) : permits(std::move(p)) { ++permits->in_use; }
  // The source is left with a null pointer, so its destructor skips the decrement and each
  // increment is undone once.
  Permit(Permit&& other) noexcept : permits(std::move(other.permits)) {}
  Permit(const Permit&) = delete;
  ~Permit() {
    if (permits) --permits->in_use;
  }
};

// Parameters are taken by value because the coroutine outlives the call that starts it; references
// to the caller's locals would dangle after the co_await.
asio::awaitable<void> answer_task(jsonrpc::JsonRpcPeer peer, json::value id,
                                  std::shared_ptr<InputBridge> input,
                                  std::vector<UserInputQuestion> questions, Builder builder,
                                  std::shared_ptr<Permit> permit,
                                  std::shared_ptr<OpenRequests> open, InputKind kind) {
  (void)permit;  // held until the task ends, however it ends
  auto asked = input->ask_as(kind, std::move(questions));
  auto answers = co_await std::move(asked);
  auto key = util::json_compact(id);
  // Looked up only after the wait, since withdraw_request or decline_open_requests may have
  // removed the entry in the meantime.
  auto found = open->find(key);
  // A withdrawn request was answered (or resolved by the app server) already.
  if (found == open->end()) co_return;
  // Erased before replying, so a later withdrawal or decline of this id finds nothing left to
  // settle.
  open->erase(found);
  jsonrpc::build_response(peer, id, builder(answers));
}

// The builder runs with nullopt for the negative result and again with the user's answers, so it
// must not use up its captures. Without an input bridge the negative result is the immediate
// reply.
void ask_user(RequestContext& context, const json::value& id, const std::string& method,
              std::vector<UserInputQuestion> questions, Builder builder,
              InputKind kind = InputKind::Question) {
  if (!context.input) {
    jsonrpc::build_response(context.peer, id, builder(std::nullopt));
    return;
  }
  // Tested before the Permit below raises the count: with a limit of 2 and two in use, the next
  // request gets an error and is never registered.
  if (context.permits->in_use >= kMaxOpenRequests) {
    spdlog::warn("codex: too many pending server requests; refusing {}", method);
    jsonrpc::encode_response(context.peer, id, -32000,
                             "client overloaded: too many pending requests");
    return;
  }
  auto permit = std::make_shared<Permit>(context.permits);
  auto key = util::json_compact(id);
  // Registered before the task starts: an answer that is ready at once finds it.
  (*context.open)[key] = OpenRequest{0, id, builder(std::nullopt)};
  // The builder is moved into the task here, so the negative result above has to be built first.
  auto task =
      context.tasks->spawn(answer_task(context.peer, id, context.input, std::move(questions),
                                       std::move(builder), permit, context.open, kind),
                           "codex answer");
  // Looked up afresh because the task may already have run and erased its entry during the spawn.
  auto found = context.open->find(key);
  // A task id of 0 is treated as not started. No task would reply then, so the stored negative
  // result is sent from here.
  if (task == 0) {
    if (found != context.open->end()) {
      jsonrpc::build_response(context.peer, id, found->second.negative);
      context.open->erase(found);
    }
    return;
  }
  // The id lets withdraw_request and decline_open_requests cancel the task. No entry means the
  // request is already settled.
  if (found != context.open->end()) found->second.task = task;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Elements that are not strings are dropped silently: ["/a", 3] gives only "/a".
std::vector<std::string> strings_of(const json::value& value) {
  std::vector<std::string> out;
  for (const auto& v : array_of(value)) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// approves finds the answer by this fresh id and looks for the label "yes", so the "Yes" option
// and that test must change together.
UserInputQuestion yes_no(std::string header, std::string question) {
  UserInputQuestion q;
  q.id = util::new_uuid();
  q.header = std::move(header);
  q.question = std::move(question);
  q.options = {"Yes", "No"};
  return q;
}

json::value decision(bool approve) {
  return json::object{{"decision", approve ? "accept" : "decline"}};
}

}  // namespace

// Reduces a request to the parts approval_question_text can name, and granted_permissions builds
// on the same result, so question and grant stay in step. For example, network enabled false with
// write ["/a"] and read [] becomes {"fileSystem":{"write":["/a"]}}; a request with nothing to show
// becomes {}.
json::value shown_permissions(const json::value& permissions) {
  json::object shown;
  if (is_true(at_pointer(permissions, "/network/enabled"))) {
    shown["network"] = json::object{{"enabled", true}};
  }
  const auto& fs = object_of(field(object_of(permissions), "fileSystem"));
  json::object file_system;
  for (auto key : {"write", "read"}) {
    auto paths = strings_of(field(fs, key));
    if (paths.empty()) continue;
    json::array list;
    for (auto& p : paths) list.push_back(json::string(p));
    file_system[key] = std::move(list);
  }
  json::array entries;
  for (const auto& entry : array_of(field(fs, "entries"))) {
    const auto& access = field(object_of(entry), "access");
    const auto& path = at_pointer(entry, "/path/path");
    // Denials are left out because they give nothing to ask for. The path must be a string, as
    // approval_question_text reads it without checking again.
    if (access.is_string() && access.get_string() != "deny" && path.is_string()) {
      entries.push_back(entry);
    }
  }
  if (!entries.empty()) file_system["entries"] = std::move(entries);
  if (!file_system.empty()) shown["fileSystem"] = std::move(file_system);
  return shown;
}

// Adds the denials that shown_permissions left out, so approving does not lose them. They follow
// the allowed entries whatever their order in the request: [deny A, read B] is granted as [read B,
// deny A].
json::value granted_permissions(const json::value& permissions) {
  json::value granted = shown_permissions(permissions);
  const auto& fs = object_of(field(object_of(permissions), "fileSystem"));
  for (const auto& entry : array_of(field(fs, "entries"))) {
    const auto* access = field(object_of(entry), "access").if_string();
    if (!access || *access != "deny") continue;
    // Indexing inserts a null when the key is absent, so the checks below turn it into an object
    // or array. A request holding only denials starts from {} and still ends with
    // fileSystem.entries.
    auto& file_system = granted.as_object()["fileSystem"];
    if (!file_system.is_object()) file_system = json::object{};
    auto& entries = file_system.as_object()["entries"];
    if (!entries.is_array()) entries = json::array{};
    entries.as_array().push_back(entry);
  }
  return granted;
}

// A method other than the two named below is worded as a permissions request.
std::string approval_question_text(std::string_view method, const json::value& params) {
  const auto& p = object_of(params);
  if (method == "item/commandExecution/requestApproval") {
    const auto& command = field(p, "command");
    std::string text;
    if (command.is_string()) text = std::string(command.get_string());
    // The command may also come as an argument list: ["git", "status"] is shown as "git status",
    // joined for display without quoting.
    if (command.is_array()) text = join(strings_of(command), " ");
    if (text.empty()) return "Codex wants to run a command. Allow it?";
    return "Codex wants to run `" + text + "`. Allow it?";
  }
  if (method == "item/fileChange/requestApproval") {
    std::vector<std::string> paths;
    for (const auto& change : array_of(field(p, "changes"))) {
      if (const auto* path = field(object_of(change), "path").if_string())
        paths.emplace_back(*path);
    }
    if (paths.empty()) return "Codex wants to modify files. Allow it?";
    return "Codex wants to modify " + join(paths, ", ") + ". Allow it?";
  }
  // With network enabled, write ["/a", "/b"] and reason "build", the text is "Codex wants network
  // access; write access to /a, /b (build). Allow it?".
  auto shown = shown_permissions(field(p, "permissions"));
  std::vector<std::string> items;
  if (is_true(at_pointer(shown, "/network/enabled"))) items.push_back("network access");
  const auto& fs = object_of(field(object_of(shown), "fileSystem"));
  for (auto key : {"write", "read"}) {
    auto paths = strings_of(field(fs, key));
    if (!paths.empty()) items.push_back(std::string(key) + " access to " + join(paths, ", "));
  }
  for (const auto& entry : array_of(field(fs, "entries"))) {
    items.push_back(text(object_of(entry), "access") + " access to " +
                    std::string(at_pointer(entry, "/path/path").get_string()));
  }
  std::string list = items.empty() ? "additional permissions" : join(items, "; ");
  auto reason = text(p, "reason");
  std::string reason_text = reason.empty() ? "" : " (" + reason + ")";
  return "Codex wants " + list + reason_text + ". Allow it?";
}

// No answers, no matching id or other labels all count as refusal. The whole label must match,
// ignoring ASCII case: "YES" approves, "Yes please" does not.
bool approves(const std::optional<std::vector<UserInputAnswer>>& answers,
              const std::string& question_id) {
  if (!answers) return false;
  for (const auto& answer : *answers) {
    if (answer.question_id != question_id) continue;
    for (const auto& label : answer.labels) {
      if (util::ascii_iequals(label, "yes")) {
        return true;
      }
    }
  }
  return false;
}

std::vector<CodexQuestion> read_questions(const json::value& params) {
  std::vector<CodexQuestion> out;
  std::size_t index = 0;
  for (const auto& element : array_of(field(object_of(params), "questions"))) {
    const auto& o = object_of(element);
    // Returns the first key that holds a string, even an empty one, so an empty "id" hides a
    // filled "questionId".
    auto first_string =
        [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
      for (auto key : keys) {
        if (const auto* s = field(o, key).if_string()) return std::string(*s);
      }
      return std::nullopt;
    };
    CodexQuestion q;
    auto id = first_string({"id", "questionId", "question_id"});
    // The index counts every element, not just those lacking an id, so an unnamed second question
    // becomes "q1".
    q.codex_id = id && !id->empty() ? *id : "q" + std::to_string(index);
    // Two ids are kept: this one matches the user's answer, while codex_id names the question in
    // the reply.
    q.question.id = util::new_uuid();
    auto header = first_string({"header", "title", "label"});
    q.question.header = header && !header->empty() ? *header : "Codex question";
    q.question.question = first_string({"question", "prompt", "text"}).value_or("");
    const auto& options = array_of(field(o, "options"));
    for (const auto& option : options) {
      std::string label;
      if (option.is_string()) {
        label = std::string(option.get_string());
      } else if (const auto* opt = option.if_object()) {
        const auto* chosen = opt->if_contains("label");
        // "value" is tried only when "label" is absent; a label that is not a string leaves the
        // text empty.
        if (!chosen) chosen = opt->if_contains("value");
        if (chosen && chosen->is_string()) label = std::string(chosen->get_string());
      }
      // Pushed even when empty, so positions still match those in the source array.
      q.question.options.push_back(std::move(label));
    }
    q.question.option_details = proto::option_details_from_options<UserInputOptionDetail>(
        std::span(options.data(), options.size()));
    for (auto key : {"multiSelect", "multi_select"}) {
      if (const auto* b = field(o, key).if_bool()) {
        q.question.multi_select = *b;
        break;
      }
    }
    out.push_back(std::move(q));
    ++index;
  }
  return out;
}

// Every question gets an entry, answered or not. If "q0" was answered with "A" and "q1" was not,
// the result is {"answers":{"q0":{"answers":["A"]},"q1":{"answers":[]}}}.
json::value question_answers(const std::vector<CodexQuestion>& questions,
                             const std::optional<std::vector<UserInputAnswer>>& answers) {
  json::object inner;
  for (const auto& q : questions) {
    json::array labels;
    if (answers) {
      for (const auto& a : *answers) {
        if (a.question_id != q.question.id) continue;
        for (const auto& l : a.labels) labels.push_back(json::string(l));
        break;
      }
    }
    inner[q.codex_id] = json::object{{"answers", std::move(labels)}};
  }
  return json::object{{"answers", std::move(inner)}};
}

void remember_file_change(RequestContext& context, const json::value& item) {
  const auto& o = object_of(item);
  auto id = text(o, "id");
  if (id.empty()) return;
  std::vector<std::string> paths;
  for (const auto& change : array_of(field(o, "changes"))) {
    if (const auto* path = field(object_of(change), "path").if_string()) paths.emplace_back(*path);
  }
  // An item without usable paths leaves an earlier record for the same id in place; one with paths
  // replaces it.
  if (!paths.empty()) context.file_change_paths[id] = std::move(paths);
}

namespace {

// A file-change approval without changes of its own gets those of its item's start.
json::value with_item_paths(const RequestContext& context, const std::string& method,
                            const json::value& params) {
  if (method != "item/fileChange/requestApproval") return params;
  if (!array_of(field(object_of(params), "changes")).empty()) return params;
  auto found = context.file_change_paths.find(text(object_of(params), "itemId"));
  if (found == context.file_change_paths.end()) return params;
  json::array changes;
  // Only the path is rebuilt, as that is all approval_question_text reads from a change.
  for (const auto& path : found->second) changes.push_back(json::object{{"path", path}});
  json::value out = params;
  if (auto* o = out.if_object()) (*o)["changes"] = std::move(changes);
  return out;
}

}  // namespace

void answer_server_request(RequestContext& context, const json::value& id,
                           const std::string& method, const json::value& params) {
  bool command = method == "item/commandExecution/requestApproval";
  bool file_change = method == "item/fileChange/requestApproval";
  bool permissions = method == "item/permissions/requestApproval";
  if (command || file_change || permissions) {
    const auto& requested = field(object_of(params), "permissions");
    // This shortcut covers approvals only; tool questions and elicitations below still go to the
    // user.
    if (context.auto_approve) {
      // The run approves everything: the grant is the request's own, as it came (null when
      // it named none).
      json::value result =
          permissions ? json::value(json::object{{"permissions", requested}, {"scope", "turn"}})
                      : decision(true);
      jsonrpc::build_response(context.peer, id, std::move(result));
      return;
    }
    // Asked, the user grants only what the question showed, with the request's own denials.
    json::value granted = permissions ? granted_permissions(requested) : json::value();
    auto header = command       ? "Approve command"
                  : file_change ? "Approve file change"
                                : "Approve permissions";
    auto question =
        yes_no(header, approval_question_text(method, with_item_paths(context, method, params)));
    // Copied before the question is moved away, because the builder needs it to recognise the
    // answer.
    auto question_id = question.id;
    // Captures are held by value since the builder runs after this function has returned. Given
    // nullopt it yields the refusal: "decline", or an empty permissions object with scope "turn".
    Builder answer =
        [permissions, granted = std::move(granted),
         question_id](const std::optional<std::vector<UserInputAnswer>>& answers) -> json::value {
      bool yes = approves(answers, question_id);
      if (!permissions) return decision(yes);
      return json::object{{"permissions", yes ? granted : json::value(json::object{})},
                          {"scope", "turn"}};
    };
    ask_user(context, id, method, {std::move(question)}, std::move(answer), InputKind::Approval);
    return;
  }
  if (method == "item/tool/requestUserInput") {
    auto questions = read_questions(params);
    if (questions.empty()) {
      jsonrpc::build_response(context.peer, id, json::object{{"answers", json::object{}}});
      return;
    }
    std::vector<UserInputQuestion> asked;
    for (const auto& q : questions) asked.push_back(q.question);
    // The questions are captured whole because the reply must map each generated id back to its
    // codex_id.
    ask_user(context, id, method, std::move(asked),
             [questions](const std::optional<std::vector<UserInputAnswer>>& answers) {
               return question_answers(questions, answers);
             });
    return;
  }
  if (method == "mcpServer/elicitation/request") {
    auto form = read_elicitation(params);
    if (!form) {
      jsonrpc::build_response(context.peer, id, elicitation_decline());
      return;
    }
    // The questions and the kind are taken out before the form is moved into the builder.
    auto asked = form->questions;
    // A form without fields only asks to go on, as an approval does: the user answers it.
    const InputKind kind = form->confirmation ? InputKind::Approval : InputKind::Question;
    ask_user(
        context, id, method, std::move(asked),
        [form = std::move(*form)](const std::optional<std::vector<UserInputAnswer>>& answers) {
          return elicitation_result(form, answers);
        },
        kind);
    return;
  }
  spdlog::debug("codex: unhandled server request: {}", method);
  // -32601 is the JSON-RPC code for method not found; replying keeps the sender from waiting on an
  // unknown request.
  jsonrpc::encode_response(context.peer, id, -32601, "unsupported method: " + method);
}

void withdraw_request(RequestContext& context, const json::value& id) {
  // The id comes back as the number or string the request carried.
  auto found = context.open->find(util::json_compact(id));
  if (found == context.open->end()) return;
  auto task = found->second.task;
  // The entry goes before the cancel, so a task that still resumes finds nothing and stays silent.
  // The task id was copied first because erasing invalidates the iterator.
  context.open->erase(found);
  context.tasks->cancel_task(task);
}

void decline_open_requests(RequestContext& context) {
  // Taking the entries out first keeps tasks that run during the loop from replying a second time
  // or changing the map being walked.
  auto open = std::move(*context.open);
  context.open->clear();
  for (auto& [key, request] : open) {
    // The builder went into the task, so the negative result stored at registration serves as the
    // reply.
    jsonrpc::build_response(context.peer, request.id, request.negative);
    context.tasks->cancel_task(request.task);
  }
}

}  // namespace rovedizi::harness::codex
