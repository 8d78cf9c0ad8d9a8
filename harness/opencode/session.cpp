/*
 * Drives one opencode chat as a single loop: it opens or resumes a session on a running server,
 * sends prompts and turns the server's events into AgentEvents. Pumps, the event stream and the
 * request helpers run as tasks and report back through the inbox or the outcome queue; step() then
 * serves one input at a time, so the turn state needs no lock. run() goes through start_up,
 * repeats step() until end_ is set, and finishes with ending(), which stops the server. An
 * interrupt (stopping_) ends the turn and can leave the session open, while a stop (cancelled_)
 * ends both.
 */
#include "harness/opencode/session.h"

#include <algorithm>
#include <deque>
#include <map>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/exit_report.h"
#include "harness/opencode/catalog.h"
#include "harness/opencode/event_stream.h"
#include "harness/opencode/handler.h"
#include "harness/opencode/requests.h"
#include "harness/session_kit.h"
#include "proto/chat_mentions.h"
#include "util/channel_ops.h"
#include "util/kept_error.h"
#include "util/notifier.h"
#include "util/task_tracker.h"
#include "util/uuid.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using error_code = boost::system::error_code;

// No value returned means no stall watch. Unset, "", "1s" and "-5" give 60000 ms, "+1500" gives
// 1500 ms, and "0" switches the watch off.
std::optional<std::chrono::milliseconds> stall_timeout(const std::optional<std::string>& value) {
  constexpr std::chrono::milliseconds kDefault(60000);
  if (!value) return kDefault;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  // A stall longer than the clock can reach from now is held at a century: it never fires, and
  // the deadline computed from it stays a valid instant.
  constexpr std::uint64_t kLongest = std::chrono::milliseconds(std::chrono::years(100)).count();
  std::uint64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether ms * 10 + digit still fits 64 bits. A number that does not
    // fit counts as unreadable and gives the default, while a huge one that fits is capped below.
    if (ms > (UINT64_MAX - digit) / 10) return kDefault;
    ms = ms * 10 + digit;
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(ms, kLongest)));
}

namespace {

// The loop awaits most aborts in place and serves nothing else meanwhile, so this also bounds how
// long a server that does not answer can hold it up.
constexpr auto kAbortLimit = std::chrono::seconds(5);
constexpr std::size_t kInboxSize = 256;

using InCommand = session_kit::CommandInput;
using InStop = session_kit::StopInput;
using InInterrupt = session_kit::InterruptInput;
struct InBus {
  EventBusMessage message;
};
// Carries nothing: it only wakes the loop, and the outcome itself waits in outcomes_.
struct InOutcome {};
struct InTick {};
using Input = std::variant<InCommand, InStop, InInterrupt, InBus, InOutcome, InTick>;
using Inbox = session_kit::Inbox<Input>;
using session_kit::push;

// A message that came while a turn was running. Without a config it keeps the current model; a
// command has to be sent as a turn of its own.
struct Queued {
  std::string text;
  std::vector<std::string> attachments;
  std::optional<RunConfig> config;
  bool command = false;
};

// Members used but not declared here, such as p_, inbox_, tasks_ and executor_, come from
// SessionCore. Hooks and sinks hold `this` or pointers to members, so the object must stay at one
// address and outlive its tasks.
class Session : session_kit::SessionCore<SessionParams, Input> {
 public:
  Session(SessionParams params, asio::any_io_executor executor)
      : SessionCore(std::move(params), executor, kInboxSize), client_(p_.server.client) {
    if (!p_.config.cwd.empty()) directory_ = p_.config.cwd;
    // An agent option that is empty or not a string counts as not given.
    if (const auto* agent = p_.config.model_options.if_contains("agent");
        agent && agent->is_string() && !agent->get_string().empty()) {
      agent_ = std::string(agent->get_string());
    }
    auto_approve_ = approves_automatically(p_.config);
  }

  // Asks are withdrawn first, so that helpers waiting for a user's answer are woken before the
  // helpers are ended.
  asio::awaitable<void> end_tasks() {
    withdraw_asks();
    co_await session_kit::end_helpers(tasks_, inbox_);
  }

  asio::awaitable<void> run() {
    start_pumps();
    bool started = co_await start_up();
    if (started) {
      while (!end_) {
        co_await step();
        out_.check_reader();
      }
    }
    // Runs after a failed start as well, because the server was handed over already running and
    // has to be stopped either way.
    co_await ending();
  }

 private:
  // ---- events ----
  asio::awaitable<bool> emit(AgentEvent event) {
    if (out_.gone()) co_return false;
    if (std::holds_alternative<event::Done>(event.value)) settled_ = true;
    co_return co_await out_.send(std::move(event));
  }
  // The session id can already be set when opening fails later, for example while the model is
  // being set. start_up therefore passes false for each end that comes before SessionStarted.
  asio::awaitable<void> emit_done(DoneStatus status,
                                  std::optional<std::string> error = std::nullopt,
                                  bool with_session = true) {
    event::Done done;
    done.status = status;
    done.error = std::move(error);
    if (with_session && !session_id_.empty()) done.session_id = session_id_;
    AgentEvent e{std::move(done)};
    co_await emit(std::move(e));
  }
  asio::awaitable<void> emit_error(std::string text) {
    AgentEvent e{event::Error{std::move(text)}};
    co_await emit(std::move(e));
  }
  asio::awaitable<void> emit_exit_report(std::string text) {
    AgentEvent e{event::Error{std::move(text), true}};
    co_await emit(std::move(e));
  }
  asio::awaitable<void> emit_steered() {
    AgentEvent steered = session_kit::steered(assistant_id_);
    co_await emit(std::move(steered));
  }

  // ---- pumps ----
  void start_pumps() {
    // With no further messages to come, finish_turn ends the run after its first turn.
    if (!session_kit::start_run_pumps(tasks_, p_.context, inbox_, "opencode"))
      messages_open_ = false;
  }

  // The server watch: a first look at once, then every 500 ms after the last (a late tick is
  // delayed, never repeated to catch up).
  static asio::awaitable<void> tick_pump(Inbox* inbox) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      Input item{InTick{}};
      // Waits for room when the inbox is full; a failed push ends the watch.
      bool pushed = co_await push(*inbox, std::move(item));
      if (!pushed) co_return;
      timer.expires_after(std::chrono::milliseconds(500));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  OutcomeSink outcome_sink() {
    auto* outcomes = &outcomes_;
    auto* inbox = &inbox_;
    return [outcomes, inbox](RequestOutcome outcome) {
      // Queued first, then signalled. The wake-up may fail on a full inbox without losing
      // anything, since a full inbox wakes the loop by itself and step() looks at the queue before
      // it waits.
      outcomes->push_back(std::move(outcome));
      (void)inbox->try_send(error_code{}, Input{InOutcome{}});
    };
  }

  bool stop_raised() const { return p_.context.stop && p_.context.stop->borrow(); }

  // ---- start-up ----
  asio::awaitable<std::optional<HarnessError>> open_session() {
    // The order matters: the model can be set only on a session that has an id, and it is split
    // with the catalogue that is listed in between. No value returned means success.
    auto generation = co_await detect_api(client_);
    bool v2 = generation == ApiGeneration::V2;
    std::optional<std::string> resumed;
    if (p_.config.resume_session && !p_.config.resume_session->empty()) {
      const auto& asked = *p_.config.resume_session;
      std::string route = std::string(v2 ? "/api/session/" : "/session/") + path_id(asked);
      // Any failure to read the session (unknown to the server, a server fault, no answer)
      // starts a fresh one: the chat goes on, without its earlier history.
      auto answer = co_await get_json(client_, route, directory_);
      if (!answer) {
        spdlog::debug("opencode: session resume failed (starting fresh): {}",
                      answer.error().to_string());
      } else {
        // The asked id stands unless the answer names one itself.
        resumed = asked;
        const auto& data = unwrap_data(*answer);
        if (const auto* o = data.if_object()) {
          if (const auto* id = o->if_contains("id"); id && id->is_string())
            resumed = std::string(id->get_string());
        }
        // A new V2 session gets the agent in its create request, but a resumed one has to be told.
        // Unlike a failed resume, a refusal here fails the start.
        if (v2 && agent_) {
          std::string agent_route = "/api/session/" + path_id(*resumed) + "/agent";
          json::value agent_body = json::object{{"agent", *agent_}};
          auto posted =
              co_await post_for_json(client_, agent_route, std::move(agent_body), directory_);
          if (!posted) co_return posted.error();
        }
      }
    }
    if (resumed) {
      session_id_ = *resumed;
    } else {
      auto created = co_await create_session(v2);
      if (!created) co_return created.error();
      session_id_ = *created;
    }
    // A failed listing is not fatal: the model is then split without a catalogue.
    auto listed = co_await list_models(client_, directory_);
    if (listed) catalog_ = std::move(*listed);
    selection_ = split_model(catalog_, p_.config.model, p_.config.reasoning);
    // V2 keeps the model on the session. For V1 nothing is sent now, as the selection goes along
    // with each prompt.
    if (v2 && selection_.model) {
      auto set = co_await set_session_model(selection_);
      if (set) co_return set;
    }
    co_return std::nullopt;
  }

  asio::awaitable<HarnessResult<std::string>> create_session(bool v2) {
    if (v2) {
      json::object body;
      if (directory_) body["location"] = json::object{{"directory", *directory_}};
      if (agent_) body["agent"] = *agent_;
      std::string route = "/api/session";
      json::value payload = std::move(body);
      auto answer = co_await post_for_json(client_, route, std::move(payload), directory_);
      if (!answer) co_return std::unexpected(answer.error());
      boost::system::error_code ec;
      // The id is looked for under "data" first and then at the top level. The error_code form
      // gives null for a missing path where the other form would throw.
      const json::value* id = answer->find_pointer("/data/id", ec);
      if (!id && answer->is_object()) id = answer->get_object().if_contains("id");
      if (!id || !id->is_string())
        co_return std::unexpected(HarnessError::protocol("opencode session create returned no id"));
      co_return std::string(id->get_string());
    }
    // The V1 way, with one retry and only for a 5xx status: 500 then 200 succeeds after 250 ms,
    // 500 twice is a refusal, and 404 or a request that got no answer fails at once.
    for (int attempt = 0;; ++attempt) {
      std::string route = "/session";
      json::value empty = json::object();
      auto answer = co_await post_json(client_, route, std::move(empty), directory_);
      if (!answer) co_return std::unexpected(answer.error());
      if (answer->status >= 200 && answer->status <= 299) {
        boost::system::error_code ec;
        auto value = json::parse(answer->body, ec);
        const json::value* id =
            !ec && value.is_object() ? value.get_object().if_contains("id") : nullptr;
        if (!id || !id->is_string())
          co_return std::unexpected(
              HarnessError::protocol("opencode session create returned no id"));
        co_return std::string(id->get_string());
      }
      if (answer->status >= 500 && answer->status <= 599 && attempt == 0) {
        spdlog::debug(
            "opencode: POST /session answered {}; retrying once (the lazy-migration crash "
            "self-heals)",
            status_text(answer->status));
        asio::steady_timer pause(executor_, std::chrono::milliseconds(250));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      co_return std::unexpected(HarnessError::protocol(
          {}, util::KeptError(HttpRefusal::post("/session", answer->status, answer->body))));
    }
  }

  // Needs selection.model to be set and a V2 server; both callers test for these.
  asio::awaitable<std::optional<HarnessError>> set_session_model(const ModelSelection& selection) {
    json::object model{{"providerID", selection.model->first}, {"id", selection.model->second}};
    if (selection.variant) model["variant"] = *selection.variant;
    auto route = "/api/session/" + path_id(session_id_) + "/model";
    json::value body = json::object{{"model", std::move(model)}};
    auto answer = co_await post_json(client_, route, std::move(body), directory_);
    if (!answer) co_return answer.error();
    if (answer->status < 200 || answer->status > 299) {
      co_return HarnessError::protocol(
          {}, util::KeptError(HttpRefusal::post(route, answer->status, answer->body)));
    }
    co_return std::nullopt;
  }

  asio::awaitable<bool> start_up() {
    // Steps 1 and 2 watch the stop: a stop while the session opens ends the run at once.
    auto opened = co_await (open_session() || wait_stop());
    if (opened.index() == 1) {
      co_await emit_done(DoneStatus::Interrupted, std::nullopt, false);
      co_return false;
    }
    if (auto& error = std::get<0>(opened)) {
      co_await emit_done(DoneStatus::Errored, error->to_string(), false);
      co_return false;
    }
    event::SessionStarted started{
        HarnessKind::Opencode, p_.config.model.value_or(""), {}, p_.config.cwd, session_id_,
        assistant_id_};
    AgentEvent announced{std::move(started)};
    bool sent = co_await emit(std::move(announced));
    if (!sent) co_return false;
    // Without a list the session simply goes on with no known commands.
    auto commands = co_await list_commands(client_, directory_);
    if (commands) commands_ = std::move(*commands);
    if (!commands_.empty()) {
      AgentEvent listed{event::AvailableCommands{commands_}};
      bool listed_sent = co_await emit(std::move(listed));
      if (!listed_sent) co_return false;
    }
    // Made once the session id and the catalogue are known, and before the first turn, because
    // on_event drops whatever comes while there is no handler.
    make_handler();
    generation_api_ = co_await detect_api(client_);
    auto* inbox = &inbox_;
    BusSink sink = [inbox](EventBusMessage message) -> asio::awaitable<bool> {
      Input item{InBus{std::move(message)}};
      co_return co_await push(*inbox, std::move(item));
    };
    // Started and given time to connect before the first prompt, so that the turn's early events
    // are not missed. The sink waits for room in the inbox, which slows the stream's reader down
    // when the session falls behind.
    stream_task_ = tasks_.spawn(
        run_event_stream(client_, generation_api_, p_.settings.timings, std::move(sink)),
        "opencode events");
    co_await wait_connected();
    turn_ = TurnState{};
    turn_.running = false;
    auto first = co_await start_turn(p_.config.prompt, p_.config.image_paths, p_.first_is_command);
    if (!first) {
      const std::string text = first.error().to_string();
      co_await emit_error(text);
      co_await emit_done(DoneStatus::Errored, text);
      co_return false;
    }
    // Only an owned child has an exit status to watch.
    if (p_.server.child) tasks_.spawn(tick_pump(&inbox_), "opencode server watch");
    co_return true;
  }

  asio::awaitable<void> wait_stop() { return session_kit::until_stopped(p_.context.stop); }

  // Waits up to 15 s for the stream's first connection; other inputs wait their turn (bus
  // messages before it are dropped).
  asio::awaitable<void> wait_connected() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto got = co_await util::receive_until(inbox_, deadline);
      if (!got && got.error().timed_out()) {
        spdlog::debug("opencode: event bus not connected within 15s; prompting anyway");
        co_return;
      }
      if (!got) co_return;
      Input& input = *got;
      if (auto* bus = std::get_if<InBus>(&input)) {
        if (std::holds_alternative<bus::Connected>(bus->message)) co_return;
        continue;
      }
      held_.push_back(std::move(input));
    }
  }

  // The permission and question hooks only spawn a task and return, so the handler never waits for
  // a user and later events keep flowing.
  void make_handler() {
    EventHandler::Hooks hooks;
    hooks.emit = [this](AgentEvent e) -> asio::awaitable<bool> {
      co_return co_await emit(std::move(e));
    };
    hooks.permission = [this](PermissionAsk ask) { on_permission(std::move(ask)); };
    hooks.question = [this](QuestionAsk ask) { on_question(std::move(ask)); };
    hooks.abort_own = [this]() -> asio::awaitable<void> {
      co_await abort_within(client_, session_id_, directory_, kAbortLimit);
    };
    handler_.emplace(session_id_, std::move(hooks), context_windows(catalog_));
  }

  // ---- permissions and questions ----

  void on_permission(PermissionAsk ask) {
    auto attempts_for = [this, ask](const std::string& reply) {
      return permission_attempts(generation_api_, client_.version(), ask.session_id, ask.id, reply);
    };
    // Each request gets its own "once" reply, sent by a task. Passing generation_ along lets a
    // failure that arrives after the turn be recognised as out of date.
    if (auto_approve_) {
      tasks_.spawn(reply_permission(client_, attempts_for("once"), directory_, outcome_sink(),
                                    generation_, true),
                   "opencode permission");
      return;
    }
    UserInputQuestion q;
    q.id = util::new_uuid();
    q.header = "Permission";
    q.question = permission_text(ask.properties);
    q.options = {kAllow, kDeny};
    // Shared between the task and open_asks_, so that withdraw_asks can reach a question still
    // waiting for its answer.
    auto open = std::make_shared<OpenAsk>(executor_);
    open_asks_.push_back(open);
    tasks_.spawn(ask_permission(p_.context.input, q, open, client_, attempts_for("once"),
                                attempts_for("reject"), directory_, outcome_sink(), generation_),
                 "opencode permission question");
  }

  void on_question(QuestionAsk ask) {
    auto open = std::make_shared<OpenAsk>(executor_);
    open_asks_.push_back(open);
    tasks_.spawn(ask_question(p_.context.input, std::move(ask), open, client_, generation_api_,
                              directory_, outcome_sink(), generation_),
                 "opencode question");
  }

  void withdraw_asks() {
    for (auto& open : open_asks_) {
      // Set before the wake-up, so that the woken task finds it.
      open->withdrawn = true;
      open->wake.notify_all();
    }
    open_asks_.clear();
  }

  // ---- turns ----
  // Starts a turn; its failure is the harness error the caller puts out as the turn's error.
  asio::awaitable<HarnessResult<void>> start_turn(std::string text, std::vector<std::string> files,
                                                  bool command,
                                                  std::optional<RunConfig> config = std::nullopt) {
    // A message with its own config may change the model. The catalogue is listed again, and
    // selection_ changes only once a V2 server has taken the model, so a refused change leaves the
    // earlier selection in force.
    if (config) {
      auto listed = co_await list_models(client_, directory_);
      std::optional<ProviderCatalog> catalog;
      if (listed) catalog = std::move(*listed);
      auto selection = split_model(catalog, config->model, config->reasoning);
      if (generation_api_ == ApiGeneration::V2 && selection.model) {
        auto set = co_await set_session_model(selection);
        if (set) co_return std::unexpected(std::move(*set));
      }
      selection_ = selection;
    }
    // Tells the previous turn's helpers to give up. The new turn gets a flag of its own, so
    // cancelling one never touches the other.
    if (cancel_) *cancel_ = true;
    cancel_ = std::make_shared<bool>(false);
    // Takes generation_ as it stands now, so a caller starting a later turn must raise it before
    // the call.
    PromptInput input{client_,          session_id_, directory_, commands_,   std::move(text),
                      std::move(files), selection_,  command,    generation_, cancel_};
    auto sent = co_await send_prompt(std::move(input), tasks_, outcome_sink());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Replaced only after a successful send; when the send fails, the old turn state stays for the
    // caller to report on.
    turn_ = new_turn_state(p_.stall, *sent);
    co_return HarnessResult<void>{};
  }

  // Ends a turn that was not stopped. Queued messages turn it straight into the next turn without
  // a Done; otherwise the message is completed and a Done goes out.
  asio::awaitable<void> finish_turn() {
    turn_.running = false;
    withdraw_asks();
    // Held back until now so that a turn reports its usage once, ahead of any follow-up turn.
    if (usage_) {
      auto usage = *usage_;
      usage_.reset();
      AgentEvent e{usage};
      bool sent = co_await emit(std::move(e));
      if (!sent) co_return;
    }
    if (!queue_.empty()) {
      std::vector<Queued> taken{std::move(queue_.front())};
      queue_.pop_front();
      if (!taken.front().command) {
        // Plain messages are joined into one turn; a command or a message with its own config ends
        // the batch. With A, B, /c and D queued, this call sends "A\n\nB", the next one "/c" and
        // the one after that D.
        while (!queue_.empty() && !queue_.front().command && !queue_.front().config) {
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      // Raised before anything is sent, so that late outcomes of the turn just ended no longer
      // match.
      ++generation_;
      // One event for each message taken, although they go out as a single prompt.
      for (std::size_t i = 0; i < taken.size(); ++i) co_await emit_steered();
      std::string text;
      std::vector<std::string> files;
      for (auto& q : taken) {
        if (!text.empty() || &q != &taken.front()) text += "\n\n";
        text += q.text;
        files.insert(files.end(), q.attachments.begin(), q.attachments.end());
      }
      auto started = co_await start_turn(std::move(text), std::move(files), taken.front().command,
                                         std::move(taken.front().config));
      // The new turn is running, so there is no completion yet. On failure the code falls through
      // and closes the old turn as failed.
      if (started) co_return;
      std::string failure = started.error().to_string();
      co_await emit_error(failure);
      turn_.error = std::move(failure);
      turn_.failed = true;
    }
    auto [old, next] = session_kit::rotate(assistant_id_);
    (void)next;
    AgentEvent completed{event::AssistantMessageCompleted{old}};
    co_await emit(std::move(completed));
    bool ends = false;
    // A failed turn is always an error. An error the turn merely recorded counts only when no
    // output was seen; after some output the turn is reported as completed and the session can go
    // on.
    if (turn_.failed) {
      co_await emit_done(DoneStatus::Errored, turn_.error);
      ends = true;
    } else if (turn_.error && !turn_.output_seen) {
      co_await emit_done(DoneStatus::Errored, turn_.error);
      ends = true;
    } else {
      co_await emit_done(DoneStatus::Completed);
    }
    // After the last message has come, the end of the turn is the end of the run.
    if (ends || !messages_open_) end_ = true;
  }

  // The usage collected so far is dropped rather than reported. Subagents are closed before the
  // Done, so that nothing follows it for them.
  asio::awaitable<void> end_interrupted_turn() {
    turn_.running = false;
    usage_.reset();
    withdraw_asks();
    if (handler_) {
      bool open = co_await handler_->close_subagents(DoneStatus::Interrupted);
      if (!open) co_return;
    }
    co_await emit_done(DoneStatus::Interrupted);
  }

  // Cuts the running turn short so that a queued message is delivered sooner. It waits until no
  // tool call is open, to avoid breaking one off halfway. The abort comes back as
  // Flow::Interrupted, which on_event hands to finish_turn to send the queue.
  asio::awaitable<void> try_preempt() {
    if (!turn_.running || turn_.preempt_issued || cancelled_ || stopping_ || queue_.empty() ||
        !turn_.open_tool_calls.empty()) {
      co_return;
    }
    // Set before the abort suspends: there is one abort for each turn, and the flag is how
    // on_event knows this interruption from others.
    turn_.preempt_issued = true;
    turn_.busy_seen = true;
    bool aborted = co_await abort_within(client_, session_id_, directory_, kAbortLimit);
    if (!aborted) spdlog::warn("opencode: steer preempt abort failed; delivering at turn end");
  }

  // ---- the wait loop ----
  std::optional<std::chrono::steady_clock::time_point> deadline() const {
    std::optional<std::chrono::steady_clock::time_point> best;
    auto take = [&](std::optional<std::chrono::steady_clock::time_point> t) {
      if (t && (!best || *t < *best)) best = t;
    };
    // While a stop waits for its acknowledgement, stall and poll no longer matter.
    if (stop_deadline_) return stop_deadline_;
    if (turn_.running && !turn_.progress_seen && !turn_.prompt_in_flight)
      take(turn_.stall_deadline);
    if (turn_.running) take(turn_.poll_deadline);
    return best;
  }

  // What waits in the inbox joins the held inputs, so that step() can choose among all that is
  // ready (the outcomes' wake-ups are dropped: the outcomes have their own queue). Taken only up
  // to an inbox's worth held, so the event reader still waits for room when the session falls
  // behind.
  void take_waiting() {
    while (held_.size() < kInboxSize) {
      auto input = inbox_.waiting();
      if (!input) return;
      if (!std::holds_alternative<InOutcome>(*input)) held_.push_back(std::move(*input));
    }
  }

  // The earliest held input of kind T.
  template <class T>
  std::optional<Input> take_held() {
    auto it = std::find_if(held_.begin(), held_.end(),
                           [](const Input& input) { return std::holds_alternative<T>(input); });
    if (it == held_.end()) return std::nullopt;
    Input input = std::move(*it);
    held_.erase(it);
    return input;
  }

  // One input, chosen among those ready by a fixed priority: the interrupt, the stop, request
  // outcomes, messages, the deadline, server events, the server watch. So a stop or an interrupt
  // is never kept waiting behind the server's events.
  asio::awaitable<void> step() {
    take_waiting();
    auto first = take_held<InInterrupt>();
    if (!first) first = take_held<InStop>();
    if (first) {
      auto handling = handle(std::move(*first));
      co_await std::move(handling);
      co_return;
    }
    if (!outcomes_.empty()) {
      auto outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
      co_await on_outcome(std::move(outcome));
      co_return;
    }
    if (auto message = take_held<InCommand>()) {
      auto handling = handle(std::move(*message));
      co_await std::move(handling);
      co_return;
    }
    auto due = deadline();
    if (due && *due <= std::chrono::steady_clock::now()) {
      co_await on_deadline();
      co_return;
    }
    auto later = take_held<InBus>();
    if (!later) later = take_held<InTick>();
    if (later) {
      auto handling = handle(std::move(*later));
      co_await std::move(handling);
      co_return;
    }
    // With no deadline the wait is a day long, and its end only takes the loop round once more.
    auto until = due.value_or(std::chrono::steady_clock::now() + std::chrono::hours(24));
    auto got = co_await util::receive_until(inbox_, until);
    // The deadline is served by the next step too, unless something that outranks it is ready.
    if (!got && got.error().timed_out()) co_return;
    if (!got) {
      // The inbox is closed, so no input can come any more.
      end_ = true;
      co_return;
    }
    // Served by the next step, after whatever else has become ready meanwhile.
    if (!std::holds_alternative<InOutcome>(*got)) held_.push_back(std::move(*got));
  }

  asio::awaitable<void> handle(Input input) {
    if (auto* c = std::get_if<InCommand>(&input)) {
      co_await on_message(std::move(c->command));
    } else if (std::holds_alternative<InStop>(input)) {
      co_await on_stop();
    } else if (std::holds_alternative<InInterrupt>(input)) {
      co_await on_interrupt();
    } else if (auto* b = std::get_if<InBus>(&input)) {
      co_await on_bus(std::move(b->message));
    } else if (std::holds_alternative<InTick>(input)) {
      // Ticks do nothing until the owned process has exited.
      if (server_exited(p_.server)) co_await report_server_end();
    }
  }

  asio::awaitable<void> on_deadline() {
    auto now = std::chrono::steady_clock::now();
    if (stop_deadline_) {
      if (*stop_deadline_ > now) co_return;
      stop_deadline_.reset();
      // An interrupt that was never acknowledged leaves the turn's state on the server unknown, so
      // the whole runtime goes and ending() puts out the Done afterwards. A final stop reports its
      // Done right away below.
      if (stopping_ && !cancelled_) {
        spdlog::warn("opencode: turn stop unacknowledged; tearing the runtime down");
        tear_down_ = true;
        end_ = true;
        co_return;
      }
      if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
      turn_.running = false;
      co_await emit_done(DoneStatus::Interrupted);
      end_ = true;
      co_return;
    }
    if (turn_.running && !turn_.progress_seen && !turn_.prompt_in_flight && turn_.stall_deadline &&
        *turn_.stall_deadline <= now) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*p_.stall).count();
      std::string text =
          "opencode made no progress for " + std::to_string(seconds) +
          "s after the prompt. The model provider is likely unreachable or rejecting "
          "requests. Check the model/provider setup (`opencode auth list`, opencode.json) "
          "or the opencode log (~/.local/share/opencode/log).";
      // Sent before the abort, which can itself take up to kAbortLimit on a server that does not
      // respond.
      co_await emit_error(text);
      co_await abort_within(client_, session_id_, directory_, kAbortLimit);
      turn_.running = false;
      if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
      co_await emit_done(DoneStatus::Errored, text);
      end_ = true;
      co_return;
    }
    // Finds the end of a turn even when no event announced it.
    if (turn_.running && turn_.poll_deadline && *turn_.poll_deadline <= now) {
      bool idle = co_await session_idle();
      if (idle) {
        co_await turn_ended();
        co_return;
      }
      // Doubles up to a ceiling: 500 ms becomes 1000, then 2000, and stays there. The next poll
      // counts from after the answer, so slow answers do not pile up.
      turn_.poll_interval = std::min(turn_.poll_interval * 2, std::chrono::milliseconds(2000));
      turn_.poll_deadline = std::chrono::steady_clock::now() + turn_.poll_interval;
    }
  }

  // Whether the server reports the session not busy, asked with a 2-second limit; a failed or
  // late answer counts as busy.
  asio::awaitable<bool> session_idle() {
    asio::steady_timer limit(executor_, std::chrono::seconds(2));
    auto status = co_await (session_status(client_, session_id_, directory_) ||
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // True needs all three: the answer came before the limit, it holds a value, and that value
    // says not busy.
    co_return status.index() == 0 && std::get<0>(status) && !*std::get<0>(status);
  }

  // The events, the poll and the check after a reconnect all end a turn through here, which
  // decides between an interrupted end and a normal one.
  asio::awaitable<void> turn_ended() {
    if (cancelled_ || stopping_) {
      co_await end_interrupted_turn();
      // Cleared so that on_deadline does not end a stop that has already been acknowledged.
      stop_deadline_.reset();
      if (cancelled_) {
        end_ = true;
      } else {
        stopping_ = false;
      }
      co_return;
    }
    co_await finish_turn();
  }

  // No command means that the message source has closed. A running turn may still finish, and
  // finish_turn then ends the run.
  asio::awaitable<void> on_message(std::optional<TurnCommand> command) {
    if (!command) {
      messages_open_ = false;
      if (!turn_.running) end_ = true;
      co_return;
    }
    std::string expanded =
        proto::chat_mentions::expand_chat_mentions(command->text, HarnessKind::Opencode);
    bool is_command = prompt_starts_with_command(command->text, expanded);
    if (turn_.running) {
      queue_.push_back(Queued{std::move(expanded), command->image_paths, std::move(command->config),
                              is_command});
      // Comes after the push, because an empty queue gives nothing to preempt for.
      co_await try_preempt();
      co_return;
    }
    // The server watch looks only every 500 ms, so the exit may not have been noticed yet; asking
    // here keeps a prompt from going to a dead server.
    if (server_exited(p_.server)) {
      co_await report_server_end();
      co_return;
    }
    ++generation_;
    co_await emit_steered();
    auto started = co_await start_turn(std::move(expanded), command->image_paths, is_command,
                                       std::move(command->config));
    if (!started) {
      const std::string text = started.error().to_string();
      co_await emit_error(text);
      co_await emit_done(DoneStatus::Errored, text);
      end_ = true;
    }
  }

  // Shared by the interrupt (false) and the final stop (true). An answered abort only means that
  // the request was taken: the turn ends when the server says so or when stop_grace runs out.
  asio::awaitable<void> abort_for_stop(bool stop) {
    turn_.busy_seen = true;
    bool answered = co_await abort_within(client_, session_id_, directory_, kAbortLimit);
    if (answered) {
      stop_deadline_ = std::chrono::steady_clock::now() + p_.settings.stop_grace;
      // Run as a task so that stopping the subagents' sessions does not keep the loop from seeing
      // the main turn end.
      tasks_.spawn(abort_with_children(
                       client_, session_id_,
                       handler_ ? handler_->child_ids() : std::vector<std::string>{}, directory_),
                   "opencode abort children");
      co_return;
    }
    // An interrupt that cannot be delivered costs the runtime, and its Done comes from ending(). A
    // final stop closes the turn here, as the run is over anyway.
    if (!stop) {
      spdlog::warn("opencode: turn stop abort failed; tearing the runtime down");
      tear_down_ = true;
      end_ = true;
      co_return;
    }
    if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
    turn_.running = false;
    co_await emit_done(DoneStatus::Interrupted);
    end_ = true;
  }

  // Messages still queued are dropped with the turn. With no turn running it only puts out a Done,
  // and the session keeps waiting for messages.
  asio::awaitable<void> on_interrupt() {
    if (cancelled_) co_return;
    queue_.clear();
    withdraw_asks();
    if (!turn_.running) {
      co_await emit_done(DoneStatus::Interrupted);
      co_return;
    }
    // A repeated interrupt sends no second abort and does not extend the deadline.
    if (stopping_) co_return;
    stopping_ = true;
    if (cancel_) *cancel_ = true;
    co_await abort_for_stop(false);
  }

  // Tests only cancelled_, so a stop still takes effect after an interrupt and sends its own
  // abort. The queue needs no clearing, since turn_ended never reaches finish_turn once cancelled_
  // is set.
  asio::awaitable<void> on_stop() {
    if (cancelled_) co_return;
    cancelled_ = true;
    if (cancel_) *cancel_ = true;
    withdraw_asks();
    if (!turn_.running) {
      co_await emit_done(DoneStatus::Interrupted);
      end_ = true;
      co_return;
    }
    co_await abort_for_stop(true);
  }

  asio::awaitable<void> on_outcome(RequestOutcome outcome) {
    // An outcome with generation 2 that arrives while turn 3 runs is ignored; without this test, a
    // late failure of the old prompt would end the new turn.
    if (outcome.generation != generation_ || !turn_.running || cancelled_ || stopping_) {
      spdlog::debug(
          "opencode: ignoring a request outcome from a retired turn (update_generation={}, "
          "active_generation={})",
          outcome.generation, generation_);
      co_return;
    }
    using K = RequestOutcome::Kind;
    if (outcome.kind == K::Delivered) {
      turn_.prompt_in_flight = false;
      // The stall clock starts at delivery, so time spent sending the prompt does not count as the
      // model's silence.
      if (!turn_.progress_seen && p_.stall)
        turn_.stall_deadline = std::chrono::steady_clock::now() + *p_.stall;
      co_return;
    }
    std::string text = to_string(outcome);
    // The server was seen working, so the prompt did arrive although its request failed; the
    // events now decide how the turn ends.
    if (outcome.kind == K::PromptFailed && turn_.busy_seen) {
      spdlog::warn("opencode: prompt POST failed but the turn is running: {}", text);
      turn_.prompt_in_flight = false;
      co_return;
    }
    // The server would go on waiting for a reply that never reached it, so the turn is aborted
    // before the failure is reported.
    if (outcome.kind == K::ApprovalFailed || outcome.kind == K::AnswerFailed)
      co_await abort_within(client_, session_id_, directory_, kAbortLimit);
    // When the process is gone, its exit and last output explain more than the failed request
    // does.
    if (server_exited(p_.server)) {
      co_await report_server_end();
      co_return;
    }
    turn_.running = false;
    if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
    co_await emit_error(text);
    co_await emit_done(DoneStatus::Errored, text);
    end_ = true;
  }

  asio::awaitable<void> on_bus(EventBusMessage message) {
    if (std::holds_alternative<bus::Connected>(message)) {
      // Runs on reconnects as well. Requests raised while the stream was down sent no event that
      // arrived, so they are fetched and passed through on_event as if they had just come.
      if (!cancelled_ && !stopping_) {
        std::vector<std::string> ids{session_id_};
        if (handler_) {
          auto children = handler_->child_ids();
          ids.insert(ids.end(), children.begin(), children.end());
        }
        asio::steady_timer limit(executor_, std::chrono::seconds(10));
        auto swept = co_await (fetch_pending_requests(client_, directory_, ids) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (swept.index() == 0) {
          for (const auto& e : std::get<0>(swept)) {
            co_await on_event(e);
            if (end_) co_return;
          }
        }
      }
      // The end of the turn may have been missed in the same gap. A prompt still in flight is left
      // out, because the session is idle before the prompt reaches it.
      if (turn_.running && !turn_.prompt_in_flight) {
        bool idle = co_await session_idle();
        if (idle) co_await turn_ended();
      }
      co_return;
    }
    if (auto* e = std::get_if<bus::Event>(&message)) {
      // During a stop only the end of the main turn matters; everything else is dropped, so no new
      // question or output appears.
      if (cancelled_ || stopping_) {
        if (ends_main_turn(e->value, session_id_) && turn_.running) co_await turn_ended();
        co_return;
      }
      co_await on_event(e->value);
      co_return;
    }
    // A lost stream is reported as the server's end even when no exit status is known.
    if (std::holds_alternative<bus::StreamLost>(message)) {
      co_await report_server_end();
      co_return;
    }
    auto& failed = std::get<bus::Failed>(message);
    if (server_exited(p_.server)) {
      co_await report_server_end();
      co_return;
    }
    spdlog::warn("opencode: {}", failed.text);
    if (turn_.running) co_await emit_error(failed.text);
    if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
    turn_.running = false;
    if (cancelled_ || stopping_) {
      co_await emit_done(DoneStatus::Interrupted);
    } else {
      co_await emit_done(DoneStatus::Errored, failed.text);
    }
    end_ = true;
  }

  // The handler updates turn_ and usage_ in place and returns what that means for the loop, which
  // is acted on here.
  asio::awaitable<void> on_event(const json::value& value) {
    if (!handler_) co_return;
    auto flow = co_await handler_->handle(value, turn_, usage_);
    switch (flow) {
      case Flow::Closed:
        end_ = true;
        co_return;
      case Flow::Settled:
        // An end already dealt with, for instance by the poll, is not handled twice.
        if (turn_.running) co_await turn_ended();
        co_return;
      case Flow::Interrupted:
        if (!turn_.running) co_return;
        // Our own preempting abort: the queued messages are sent next. Any other interruption is
        // treated below like a final stop and ends the session.
        if (turn_.preempt_issued && !cancelled_ && !stopping_) {
          co_await finish_turn();
          co_return;
        }
        cancelled_ = true;
        co_await end_interrupted_turn();
        end_ = true;
        co_return;
      case Flow::Continue:
        // The event may have closed the last open tool call, which is the moment a queued message
        // has been waiting for.
        co_await try_preempt();
        co_return;
    }
  }

  asio::awaitable<void> report_server_end() {
    auto status = server_exited(p_.server);
    // Waited for only after a real exit; a live process keeps stderr open, and waiting would hold
    // up the report.
    if (status) co_await wait_output_drained(*p_.server.signals->stderr_closed);
    auto text = describe_unexpected_exit("opencode serve", status, *p_.server.signals->tail);
    // Between turns there is no work the exit cut off, so only the Done carries the text.
    if (turn_.running) co_await emit_exit_report(text);
    if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
    turn_.running = false;
    if (cancelled_ || stopping_) {
      co_await emit_done(DoneStatus::Interrupted);
    } else {
      co_await emit_done(DoneStatus::Errored, text);
    }
    end_ = true;
  }

  // Helpers, asks and the event stream are let go before the server stops, so that the stop is not
  // taken for a fault of the server.
  asio::awaitable<void> ending() {
    if (cancel_) *cancel_ = true;
    withdraw_asks();
    if (stream_task_) tasks_.cancel_task(*stream_task_);
    co_await stop_server(p_.server, p_.settings.server_grace);
    // Put out only after stop_server, so this Done also says that the old runtime has been
    // stopped.
    if (tear_down_) {
      if (handler_) co_await handler_->close_subagents(DoneStatus::Interrupted);
      co_await emit_done(DoneStatus::Interrupted);
    } else if (!settled_) {
      spdlog::debug("opencode: run loop ended without settling");
    }
    if (p_.context.background_work) p_.context.background_work->store(0);
  }

  OpencodeClient client_;
  std::optional<std::string> directory_;
  std::optional<std::string> agent_;
  bool auto_approve_ = false;
  std::string session_id_;
  std::optional<ProviderCatalog> catalog_;
  ModelSelection selection_;
  std::vector<SlashCommand> commands_;
  ApiGeneration generation_api_ = ApiGeneration::V1;
  std::optional<util::TaskTracker::TaskId> stream_task_;
  std::optional<EventHandler> handler_;
  TurnState turn_;
  std::optional<event::Usage> usage_;
  // Messages waiting for the running turn to end or be preempted.
  std::deque<Queued> queue_;
  std::deque<RequestOutcome> outcomes_;
  // Inputs taken from the inbox but not served yet, in order of arrival. step() picks from here by
  // kind, so order holds only within one kind.
  std::deque<Input> held_;
  std::vector<std::shared_ptr<OpenAsk>> open_asks_;
  // The running turn's cancel flag, shared with its prompt helpers; empty until the first turn
  // starts.
  std::shared_ptr<bool> cancel_;
  // The number of the current turn, raised before each later turn starts and carried by its
  // requests.
  std::uint64_t generation_ = 0;
  // Set only while an answered abort waits for the turn to end.
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  bool messages_open_ = true;
  bool cancelled_ = false;
  bool stopping_ = false;
  // Set when a Done goes out. An interrupt or a completed turn sets it too, so it does not mean
  // that the run is over.
  bool settled_ = false;
  // Leaves the last Done to ending(), after the server has stopped.
  bool tear_down_ = false;
  bool end_ = false;
  session_kit::EventOut out_{p_.events, &end_};
};

}  // namespace

asio::awaitable<void> drive_turn(SessionParams params) {
  return session_kit::run_new<Session>(std::move(params));
}

}  // namespace rovedizi::harness::opencode
