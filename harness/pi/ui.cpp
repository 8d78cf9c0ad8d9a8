/*
 * Turns Pi's extension requests into questions for the user and writes the replies as JSON lines.
 * A request is checked first, then its id joins the pending list and a spawned task waits on the
 * bridge, racing a timer if there is a limit. The tasks share the pending list and the command
 * queue with the object that spawned them. At the end of a run, cancel first and wait afterwards,
 * since waiting alone stops nothing.
 */
#include "harness/pi/ui.h"

#include <algorithm>
#include <cmath>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "util/json_write.h"
#include "util/uuid.h"

namespace rovedizi::harness::pi {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool handled_method(std::string_view method) {
  return method == "confirm" || method == "select" || method == "input" || method == "editor";
}

std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The confirm labels are fixed here, and `ui_response` compares against the same "Yes", so the two
// must change together.
std::vector<std::string> options_of(const json::object& o, std::string_view method) {
  if (method == "confirm") return {"Yes", "No"};
  std::vector<std::string> out;
  if (const auto* options = o.if_contains("options"); options && options->is_array()) {
    for (const auto& v : options->get_array())
      if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

void write_cancelled(const std::shared_ptr<process::LineQueue>& commands, const json::value& id) {
  json::object response{{"type", "extension_ui_response"}, {"id", id}, {"cancelled", true}};
  (void)commands->push(util::json_compact(response));
}

// Takes `id` off the pending list; true when it was still there.
bool take(std::vector<json::value>& pending, const json::value& id) {
  // Ids compare by JSON value and only the first match goes. Two requests without an id both sit
  // here as null, and each still gets its own response.
  auto it = std::find(pending.begin(), pending.end(), id);
  if (it == pending.end()) return false;
  pending.erase(it);
  return true;
}

struct Ask {
  std::string method;
  InputKind kind = InputKind::Question;
  std::vector<std::string> options;
  json::value id;
  std::string question_id;
  std::optional<std::chrono::milliseconds> limit;
};

// Everything is taken by value because the coroutine outlives the `handle` call that spawned it;
// references to that call's locals would dangle.
asio::awaitable<void> answer_request(Ask ask, std::shared_ptr<InputBridge> bridge,
                                     std::vector<UserInputQuestion> questions,
                                     std::shared_ptr<std::vector<json::value>> pending,
                                     std::shared_ptr<process::LineQueue> commands) {
  std::optional<std::vector<UserInputAnswer>> answers;
  if (ask.limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *ask.limit);
    // The first side to finish cancels the other; index 0 is the bridge. `as_tuple` turns the
    // timer's abort into a value instead of an exception. When the timer wins, `answers` stays
    // empty and the reply becomes a cancellation.
    auto outcome = co_await (bridge->ask_as(ask.kind, std::move(questions)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) answers = std::get<0>(std::move(outcome));
  } else {
    answers = co_await bridge->ask_as(ask.kind, std::move(questions));
  }
  std::optional<std::string> label;
  if (answers) {
    for (const auto& a : *answers) {
      if (a.question_id != ask.question_id) continue;
      if (!a.labels.empty()) label = a.labels.front();
      break;
    }
  }
  // Checked after the wait, because `cancel_all` may have emptied the list meanwhile. Nothing
  // suspends between taking the id and queuing the reply, so no other task on this thread can slip
  // in.
  if (!take(*pending, ask.id)) co_return;
  (void)commands->push(util::json_compact(ui_response(ask.id, ask.method, ask.options, label)));
}

}  // namespace

UserInputQuestion question_for(const json::value& request) {
  const auto& o = request.as_object();
  std::string method = text_field(o, "method");
  UserInputQuestion q;
  q.id = util::new_uuid();
  q.header = "Pi";
  std::string title = text_field(o, "title");
  std::string message = text_field(o, "message");
  q.question = message.empty() ? title : title + "\n" + message;
  q.options = options_of(o, method);
  if (const auto* p = o.if_contains("prefill"); p && p->is_string()) q.prefill = p->get_string();
  q.multiline = method == "editor";
  return q;
}

// Confirm and select accept only an offered label: "No" gives `confirmed` false, while "y" against
// the options ["x"] gives `cancelled`. Input and editor pass any label through, even an empty one.
json::object ui_response(const json::value& id, std::string_view method,
                         const std::vector<std::string>& options,
                         const std::optional<std::string>& label) {
  json::object response{{"type", "extension_ui_response"}, {"id", id}};
  bool offered = label && std::find(options.begin(), options.end(), *label) != options.end();
  if (method == "confirm" && offered) {
    response["confirmed"] = *label == "Yes";
  } else if (method == "select" && offered) {
    response["value"] = *label;
  } else if ((method == "input" || method == "editor") && label) {
    response["value"] = *label;
  } else {
    response["cancelled"] = true;
  }
  return response;
}

// Stops the tasks but writes no responses; open requests are answered only if `cancel_all` ran
// before.
UiRequests::~UiRequests() {
  tasks_.cancel();
}

void UiRequests::handle(const std::shared_ptr<process::LineQueue>& commands,
                        const json::value& request) {
  const auto* o = request.if_object();
  if (!o) return;
  const auto* method_value = o->if_contains("method");
  if (!method_value || !method_value->is_string() || !handled_method(method_value->get_string()))
    return;
  std::string method(method_value->get_string());
  json::value id = o->contains("id") ? o->at("id") : json::value(nullptr);
  if (!bridge_) {
    write_cancelled(commands, id);
    return;
  }
  std::optional<std::chrono::milliseconds> limit;
  // A negative limit cancels at once; zero, or 1e15 and above, means no limit, which also keeps
  // the cast in range. Fractions round up, so 0.2 becomes 1 ms rather than 0.
  if (const auto* t = o->if_contains("timeout"); t && t->is_number()) {
    double ms = t->is_double()  ? t->get_double()
                : t->is_int64() ? static_cast<double>(t->get_int64())
                                : static_cast<double>(t->get_uint64());
    if (ms < 0) {
      write_cancelled(commands, id);
      return;
    }
    if (ms > 0 && ms < 1e15)
      limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
  }
  auto question = question_for(request);
  // A confirm lets something happen (the tool gate's "run this command?" among them): only the
  // user answers it, never another agent.
  const InputKind kind = method == "confirm" ? InputKind::Approval : InputKind::Question;
  Ask ask{method, kind, question.options, id, question.id, limit};
  // The id must be listed before the task is spawned, or a task that got its answer at once would
  // find nothing to take and stay silent.
  pending_->push_back(id);
  std::vector<UserInputQuestion> questions{std::move(question)};
  tasks_.spawn(answer_request(std::move(ask), bridge_, std::move(questions), pending_, commands),
               "pi ui answer");
}

void UiRequests::cancel_all(const std::shared_ptr<process::LineQueue>& commands) {
  tasks_.cancel();
  // Empties the shared list itself rather than replacing the pointer, so tasks holding it see
  // their ids gone.
  auto taken = std::move(*pending_);
  pending_->clear();
  for (const auto& id : taken) write_cancelled(commands, id);
}

// The wait is bounded at two seconds, so a task slow to unwind can't hold up the caller for
// longer.
asio::awaitable<void> UiRequests::wait() {
  co_await tasks_.wait_for(std::chrono::seconds(2));
}

}  // namespace rovedizi::harness::pi
