// Subagents' updates and the agent's permission requests, asked of the user unless the chat
// approves automatically.

#include "harness/acp/session_loop.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::harness::acp::session_loop {

// Relays a child session's stored history to the parent turn by polling: each read picks up from
// the shared cursor, and its events are nested under follow.parent. The job gets its own copies of
// root and the child id and shares ownership of the cursor, so it holds no reference into this
// frame while it runs off the coroutine.
asio::awaitable<void> Session::follow_subagent(std::filesystem::path root, FollowStart follow,
                                               Inbox* inbox) {
  auto cursor = std::make_shared<HistoryCursor>();
  bool forwarded = false;
  auto read = [&]() -> asio::awaitable<bool> {
    auto job = [root, child = follow.child_session, cursor] {
      return read_history(root, child, *cursor);
    };
    auto events = co_await util::run_blocking(job);
    if (events.empty()) co_return false;
    forwarded = true;
    InEvents item;
    for (auto& e : events) item.events.push_back(nested(follow.parent, std::move(e)));
    co_return co_await push(*inbox, std::move(item));
  };
  auto executor = co_await asio::this_coro::executor;
  while (!follow.slot->finish && !follow.slot->dropped) {
    co_await read();
    // A closed inbox ends the task without a Done, as nobody is left to receive it.
    if (!inbox->is_open()) co_return;
    asio::steady_timer poll(executor, std::chrono::milliseconds(250));
    co_await poll.async_wait(asio::use_awaitable);
  }
  // A slot that was dropped without a finish counts as interrupted, with no output.
  auto finish = follow.slot->finish.value_or(SubagentFinish{"", DoneStatus::Interrupted});
  // History may still be written after the finish is seen, so reading goes on for up to six
  // rounds, 200 ms apart. An empty first read is forgiven; from the second round on, an empty read
  // stops the loop.
  for (int attempt = 0; attempt < 6; ++attempt) {
    bool got = co_await read();
    if (attempt > 0 && !got) break;
    asio::steady_timer wait(executor, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
  }
  InEvents last;
  // The finish text stands in for history that yielded no events; after forwarded events it would
  // repeat them.
  if (!forwarded && !finish.output.empty())
    last.events.push_back(nested(follow.parent, AgentEvent{event::TextDelta{finish.output}}));
  event::Done done;
  done.status = finish.outcome;
  last.events.push_back(nested(follow.parent, AgentEvent{done}));
  co_await push(*inbox, std::move(last));
}

void Session::ask_permission(const jsonrpc::PeerMessage& request) {
  const auto& params = object_at(request.params);
  auto sid = string_if_present(params, "sessionId");
  // A request naming another session is cancelled at once, while one without a sessionId is taken
  // as this session's.
  if (sid && *sid != session_id_) {
    jsonrpc::build_response(p_.agent.peer, request.id, cancelled_outcome());
    return;
  }
  if (request.method != "session/request_permission") {
    answer_unattended(p_.agent.peer, request, auto_approve_);
    return;
  }
  const auto& options = array_at(params, "options");
  // An empty array also passes all_of, which is why the test below checks options.empty()
  // separately.
  bool standard = std::all_of(options.begin(), options.end(), [](const json::value& o) {
    auto kind = string_if_present(object_at(o), "kind");
    return o.is_object() && kind &&
           (*kind == "allow_once" || *kind == "allow_always" || *kind == "reject_once" ||
            *kind == "reject_always");
  });
  // Standard requests of a chat that approves automatically are granted; every other request
  // (or any request without options) is the user's to decide.
  if (options.empty() || (standard && auto_approve_) || !p_.context.input) {
    answer_unattended(p_.agent.peer, request, auto_approve_);
    return;
  }
  UserInputQuestion question;
  question.id = util::new_uuid();
  question.header = "Agent question";
  question.question = string_if_present(object_at(params, "toolCall"), "title")
                          .value_or("The agent needs your input.");
  for (const auto& o : options)
    question.options.push_back(string_if_present(object_at(o), "name").value_or(""));
  auto key = ++next_question_;
  // The entry goes in before the task is spawned, and the task id is filled in afterwards because
  // spawn returns it.
  pending_[key] = PendingQuestion{request.id, std::nullopt};
  auto id = tasks_.spawn(question_task(p_.context.input, question, options, key, &inbox_),
                         "acp question");
  pending_[key].task = id;
}

// Answers nothing to the agent itself: the outcome travels through the inbox under its key. It
// starts as cancelled and stays so when there are no answers, no label, or no option whose name
// equals the first label.
asio::awaitable<void> Session::question_task(std::shared_ptr<InputBridge> bridge,
                                             UserInputQuestion question, json::array options,
                                             std::uint64_t key, Inbox* inbox) {
  std::vector<UserInputQuestion> questions{question};
  auto answers = co_await bridge->ask_approval(std::move(questions));
  json::object outcome = cancelled_outcome();
  if (answers) {
    for (const auto& a : *answers) {
      if (a.question_id != question.id || a.labels.empty()) continue;
      for (const auto& o : options) {
        const auto& option = object_at(o);
        if (string_if_present(option, "name") != a.labels.front()) continue;
        if (auto id = string_if_present(option, "optionId")) outcome = selected_outcome(*id);
        break;
      }
      break;
    }
  }
  InAnswer item{key, std::move(outcome)};
  co_await push(*inbox, std::move(item));
}

// Stops the asking tasks and still answers each request, so the agent isn't left waiting on a
// question that has gone.
void Session::cancel_pending_questions() {
  for (auto& [key, question] : pending_) {
    if (question.task) tasks_.cancel_task(*question.task);
    jsonrpc::build_response(p_.agent.peer, question.request_id, cancelled_outcome());
  }
  pending_.clear();
}

}  // namespace rovedizi::harness::acp::session_loop
