/*
 * Drives one Codex conversation over JSON-RPC with an app server child process, from the handshake
 * to the end of that child. Start-up sends its requests one after another; then pumps and timers
 * put peer messages, user messages, stops and interrupts into one inbox, and `handle` passes each
 * to its handler. The handlers share the turn state without locks, so helper tasks report back
 * through the inbox instead of changing it. A turn's end emits its Done and then starts the next
 * queued message, waits, or ends the loop. Helpers are ended before the child is finally
 * terminated, as they point into the session.
 */
#include "harness/codex/session.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/codex/errors.h"
#include "harness/codex/items.h"
#include "harness/codex/notifications.h"
#include "harness/codex/read.h"
#include "harness/codex/realtime/bridge.h"
#include "harness/codex/server_requests.h"
#include "harness/codex/slash_commands.h"
#include "harness/codex/subagents.h"
#include "harness/codex/turn_params.h"
#include "harness/exit_report.h"
#include "harness/session_kit.h"
#include "harness/voice_link/voice_link.h"
#include "process/owned_child.h"
#include "process/terminate.h"
#include "util/task_tracker.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::codex {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using error_code = boost::system::error_code;

namespace {

using InPeer = session_kit::PeerInput;
using InCommand = session_kit::CommandInput;
using InStop = session_kit::StopInput;
using InInterrupt = session_kit::InterruptInput;
// Sent to the inbox some time after an interrupted or aborted turn, to ask which of that turn's
// commands still run.
struct InListingDue {
  std::string turn;
};
struct InListing {
  std::string turn;
  // Empty when the app server gave no usable list, which is not the same as an empty set. Without
  // a list `reconcile` probes process ids; with an empty set it drops the turn's commands.
  std::optional<std::set<std::string>> ids;
};
using Input = std::variant<InPeer, InCommand, InStop, InInterrupt, InListingDue, InListing>;
using Inbox = session_kit::Inbox<Input>;
using session_kit::push;

// A message that waits for the turn in hand to end. Its config, if it has one, replaces the
// session's only when its own turn is started.
struct Queued {
  std::string text;
  std::optional<RunConfig> config;
};

// A command item that has started and not completed, kept in a map under its item id. `turn` is
// the turn in flight at its start, so a listing for one turn leaves the commands of others alone.
struct RunningCommand {
  std::optional<std::string> process_id;
  std::optional<std::string> turn;
};

// Says that the stop was heard before the reply came. It is kept apart from an error so that
// start-up ends as Interrupted and not as Errored.
struct Stopped {};
using StartupReply = std::variant<json::value, HarnessError, Stopped>;

// Without a listing, a command stays counted while its process id names a live process.
bool process_alive(const std::optional<std::string>& process_id) {
  if (!process_id) return false;
  std::int32_t pid = 0;
  const char* end = process_id->data() + process_id->size();
  auto [at, ec] = std::from_chars(process_id->data(), end, pid);
  // The whole text must be a number: "12ab" parses as 12 but stops before the end and is refused.
  // Zero and negative values are refused because `kill` takes them for process groups; signal 0
  // below only probes and sends nothing.
  if (ec != std::errc{} || at != end || pid <= 0) return false;
  // A process of another user cannot be signalled, yet it lives.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_message_type(std::string_view type, std::string_view camel, std::string_view snake) {
  return type == camel || type == snake;
}

// A refused thread/resume as codex worded it; nothing for a failure that is not its answer.
ResumeRefusal resume_refusal(const HarnessError& error) {
  const auto* reply = error.peer_reply();
  return reply ? classify_resume_refusal(reply->text) : ResumeRefusal{};
}

// The state of one session and the handlers that change it. Helper tasks, `out_` and `requests_`
// hold raw pointers to members, so the object must stay in place and outlive them; `end_tasks`
// waits for the helpers for that reason.
class Session : session_kit::SessionCore<SessionParams, Input> {
 public:
  // `params` is moved into the base first, so the members read from `p_`. The braces fill
  // `RequestContext` by position, so a change to the order of its fields must be repeated here.
  Session(SessionParams params, asio::any_io_executor executor)
      : SessionCore(std::move(params), executor, 64),
        config_(p_.config),
        idle_(p_.idle),
        requests_{p_.server.peer,
                  p_.config.bypass_permissions,
                  p_.context.input,
                  std::make_shared<RequestPermits>(),
                  std::make_shared<OpenRequests>(),
                  &tasks_,
                  {}} {}

  // Ends every helper task and waits for all of them, however long: they point into this
  // session, so none may outlive it.
  asio::awaitable<void> end_tasks() {
    // The flag is shared with the voice bridge and is raised before the wait, so the voice helpers
    // can see it while they are being waited for.
    voice_shutdown_->store(true, std::memory_order_release);
    co_await session_kit::end_helpers(tasks_, inbox_);
  }

  // A start-up that fails sends its own Done, so `finish_session` runs only after the loop.
  // `shut_down` runs in both cases, so a child that never got past the handshake is ended too.
  asio::awaitable<void> run() {
    start_stderr_reader();
    bool started = co_await start_up();
    if (started) {
      start_pumps();
      auto taking = session_kit::take_inputs(
          out_, [this] { return inbox_.next(); }, [this](Input& input) { return handle(input); });
      co_await std::move(taking);
      co_await finish_session();
    }
    co_await shut_down();
  }

 private:
  // ---- events ----

  asio::awaitable<bool> emit(AgentEvent event) { return out_.send(std::move(event)); }

  asio::awaitable<void> emit_all(std::vector<AgentEvent> events) {
    for (auto& e : events) {
      // A failed send ends the rest of the batch, as the receiver takes no more events.
      if (!co_await emit(std::move(e))) co_return;
    }
  }

  asio::awaitable<void> emit_steered() {
    AgentEvent steered = session_kit::steered(assistant_id_);
    co_await emit(std::move(steered));
  }

  // ---- start-up ----

  void start_stderr_reader() {
    // The lines are moved out and the optional is emptied, so one child gets one reader. After a
    // relaunch the new server brings its own lines and this is called again.
    if (!p_.server.stderr_lines) return;
    auto lines = std::move(*p_.server.stderr_lines);
    p_.server.stderr_lines.reset();
    tasks_.spawn(read_stderr(std::move(lines), p_.server.tail, p_.server.drained), "codex stderr");
  }

  asio::awaitable<void> wait_stop() { return session_kit::until_stopped(p_.context.stop); }

  bool stop_raised() const { return p_.context.stop && p_.context.stop->borrow(); }

  asio::awaitable<StartupReply> startup_request(std::string method, json::value params) {
    // Checked first so that no request goes out once the stop is raised.
    if (stop_raised()) co_return Stopped{};
    // No limit of its own: a slow start (a long thread to resume) is still a start, and the
    // stop is always heard.
    auto reply = jsonrpc::request(p_.server.peer, std::move(method), std::move(params));
    auto stopped = wait_stop();
    // The operator waits for whichever side finishes first and cancels the other. Index 1 is the
    // stop.
    auto outcome = co_await (std::move(reply) || std::move(stopped));
    if (outcome.index() == 1) co_return Stopped{};
    auto& result = std::get<0>(outcome);
    if (!result) co_return result.error();
    co_return std::move(*result);
  }

  // The session id is passed on only when a thread already exists, which is the case when the
  // first turn fails to start.
  asio::awaitable<void> startup_done(DoneStatus status, std::optional<std::string> error,
                                     std::optional<std::string> session_id = std::nullopt) {
    co_await emit(done_event(status, std::move(error), std::move(session_id)));
  }

  // True when the child's error output says it cannot start at all, so a relaunch would only
  // repeat the failure.
  bool deterministic_start_failure() const {
    for (const auto& line : p_.server.tail->lines()) {
      if (says_native_binary_missing(line)) return true;
    }
    return false;
  }

  // One loop serves two kinds of retry: a child that died is relaunched after a wait, and a
  // refused request is repeated once without the opt-outs. `opt_outs` stays false across a later
  // relaunch, so each kind is bounded and the loop ends.
  asio::awaitable<bool> handshake() {
    bool opt_outs = true;
    std::size_t relaunches = 0;
    for (;;) {
      std::string method = "initialize";
      auto reply = co_await startup_request(std::move(method), initialize_params(opt_outs));
      if (std::holds_alternative<Stopped>(reply)) {
        co_await startup_done(DoneStatus::Interrupted, std::nullopt);
        co_return false;
      }
      if (std::holds_alternative<json::value>(reply)) {
        // Sent after the reply and before any other request of the session, which closes the
        // handshake.
        jsonrpc::send_notification(p_.server.peer, "initialized", std::nullopt);
        co_return true;
      }
      const auto& error = std::get<HarnessError>(reply);
      if (jsonrpc::is_peer_gone(error)) {
        // The error output has to be read to its end first: both the exit description and the
        // check for a failure that would repeat are taken from its last lines.
        co_await wait_output_drained(*p_.server.drained);
        // The connection can close a moment before the process exits, so its status gets half a
        // second to arrive.
        auto exiting = p_.server.child.child().wait_for(std::chrono::milliseconds(500));
        auto status = co_await std::move(exiting);
        auto exit = describe_unexpected_exit("codex app-server", status, *p_.server.tail);
        // With two waits configured, the first death uses entry 0 and the second entry 1; at the
        // third, `relaunches` is 2 and the start fails. This test also keeps the index into the
        // waits below in range.
        if (relaunches >= p_.relaunch_waits.size() || deterministic_start_failure()) {
          auto reporting = startup_done(DoneStatus::Errored, "initialize: " + exit);
          co_await std::move(reporting);
          co_return false;
        }
        spdlog::warn("codex: app-server died before initialize; relaunching (attempt={}, error={})",
                     relaunches + 1, exit);
        // The old child is ended before its record in `p_.server` is replaced further down.
        co_await stop_child();
        asio::steady_timer wait(executor_, p_.relaunch_waits[relaunches]);
        auto waited = wait.async_wait(asio::as_tuple(asio::use_awaitable));
        auto stopped = wait_stop();
        // The pause before a relaunch can be long, so a stop cuts it short and ends the start as
        // Interrupted.
        auto outcome = co_await (std::move(waited) || std::move(stopped));
        if (outcome.index() == 1) {
          co_await startup_done(DoneStatus::Interrupted, std::nullopt);
          co_return false;
        }
        ++relaunches;
        SpawnOptions options{config_.cwd, config_.environment, true};
        auto spawned = co_await spawn_app_server(executor_, p_.executable, options);
        if (!spawned) {
          auto reporting = startup_done(DoneStatus::Errored, spawned.error().to_string());
          co_await std::move(reporting);
          co_return false;
        }
        p_.server = std::move(*spawned);
        // The request context keeps a peer of its own. Left as it was, it would send its answers
        // to the child that died.
        requests_.peer = p_.server.peer;
        start_stderr_reader();
        continue;
      }
      // The reason of the refusal is not examined: any error other than a lost peer gets this one
      // retry.
      if (opt_outs) {
        spdlog::debug("codex: initialize refused ({}); retrying without notification opt-outs",
                      error.to_string());
        opt_outs = false;
        continue;
      }
      co_await startup_done(DoneStatus::Errored, error.to_string());
      co_return false;
    }
  }

  // The reply must hold an error, otherwise `std::get` throws; the callers rule out a stop and a
  // result first.
  asio::awaitable<std::optional<std::string>> failure_text(const StartupReply& reply) {
    co_return co_await request_failure_text(std::get<HarnessError>(reply), p_.server.peer,
                                            p_.server.child, *p_.server.tail, *p_.server.drained);
  }

  // Thread start or resume; false when the session ended.
  std::shared_ptr<voice_link::VoiceLink> voice_link() const {
    // The input bridge may also carry a voice link. The cast gives null for a bridge that does
    // not, and for no bridge at all, so both mean a session without voice.
    auto* carrier = dynamic_cast<voice_link::VoiceLinkCarrier*>(p_.context.input.get());
    return carrier ? carrier->voice_link() : nullptr;
  }

  // Builds one set of params that resume and start share, then tries them in that order. Each step
  // first checks for a stop, and each way out with false has already sent its Done.
  asio::awaitable<bool> open_thread() {
    auto params = thread_params(config_, p_.title, p_.distrusted);
    if (voice_link()) {
      // Only warms the account for the voice bridge: its answer, or failure, is not needed.
      std::string method = "account/read";
      json::object read_params{{"refreshToken", false}};
      auto read = co_await startup_request(std::move(method), std::move(read_params));
      if (std::holds_alternative<Stopped>(read)) {
        co_await startup_done(DoneStatus::Interrupted, std::nullopt);
        co_return false;
      }
    }
    // With a title set, every MCP server in codex's configuration is switched off for this thread:
    // a server "docs" gives the override "mcp_servers.docs.enabled" = false. The names are known
    // only from this read, so its failure ends the start.
    if (p_.title) {
      std::string method = "config/read";
      json::object read_params{{"includeLayers", false}};
      auto read = co_await startup_request(std::move(method), std::move(read_params));
      if (std::holds_alternative<Stopped>(read)) {
        co_await startup_done(DoneStatus::Interrupted, std::nullopt);
        co_return false;
      }
      if (!std::holds_alternative<json::value>(read)) {
        co_await startup_done(DoneStatus::Errored, co_await failure_text(read));
        co_return false;
      }
      const auto& servers = at_pointer(std::get<json::value>(read), "/config/mcp_servers");
      if (const auto* names = servers.if_object()) {
        // `params` must already have a "config" object here; `as_object` throws on anything else.
        auto& overrides = params["config"].as_object();
        for (const auto& entry : *names) {
          overrides["mcp_servers." + std::string(entry.key()) + ".enabled"] = false;
        }
      }
    }
    // Empty means there is no thread yet, either because no resume was wanted or because it was
    // given up. Both cases lead to the fresh start below.
    std::optional<StartupReply> reply;
    if (config_.resume_session && !config_.resume_session->empty() && !p_.title) {
      auto resume = params;
      resume["threadId"] = *config_.resume_session;
      std::string resume_method = "thread/resume";
      reply = co_await startup_request(resume_method, resume);
      // An archived thread is unarchived and the same resume is sent once more. If unarchiving
      // fails, the first refusal stays in `reply` and is judged by the next step.
      if (auto* error = std::get_if<HarnessError>(&*reply);
          error && resume_refusal(*error).archived) {
        spdlog::info("codex: thread/resume: thread archived; unarchiving it");
        std::string unarchive_method = "thread/unarchive";
        json::object unarchive_params{{"threadId", *config_.resume_session}};
        auto unarchived =
            co_await startup_request(std::move(unarchive_method), std::move(unarchive_params));
        if (std::holds_alternative<json::value>(unarchived)) {
          reply = co_await startup_request(resume_method, resume);
        }
      }
      // Only a refusal with a reason for a fresh start empties `reply` and leads to a new thread.
      // A lost peer or another error stays in it and ends the start as Errored.
      if (auto* error = std::get_if<HarnessError>(&*reply);
          error && !jsonrpc::is_peer_gone(*error)) {
        if (auto reason = resume_refusal(*error).fresh_start_reason) {
          spdlog::warn("codex: thread/resume failed (starting fresh): {}", error->to_string());
          // The user hears of the lost context from this text, which `start_up` emits after the
          // session is announced.
          notice_ = "Couldn't restore the earlier Codex conversation (" + *reason +
                    "), so this reply starts a new one without its context.";
          reply.reset();
        }
      }
    }
    if (!reply) {
      std::string start_method = "thread/start";
      reply = co_await startup_request(std::move(start_method), params);
    }
    if (std::holds_alternative<Stopped>(*reply)) {
      co_await startup_done(DoneStatus::Interrupted, std::nullopt);
      co_return false;
    }
    if (!std::holds_alternative<json::value>(*reply)) {
      co_await startup_done(DoneStatus::Errored, co_await failure_text(*reply));
      co_return false;
    }
    const auto& result = std::get<json::value>(*reply);
    const auto& thread = object_of(field(object_of(result), "thread"));
    thread_id_ = text(thread, "id");
    model_provider_ = text(object_of(result), "modelProvider");
    if (const auto* cwd = field(object_of(result), "cwd").if_string()) reported_cwd_ = *cwd;
    subagents_.set_thread_id(thread_id_);
    // A resumed thread can bring its earlier turns. Their subagent items are fed to the tracker so
    // that it knows them, but the events it returns are dropped: this is history, and the session
    // is not announced yet.
    for (const auto& turn : array_of(field(thread, "turns"))) {
      for (const auto& item : array_of(field(object_of(turn), "items"))) {
        auto type = text(object_of(item), "type");
        if (is_collab_call(type) || is_subagent_activity(type))
          subagents_.track_subagent(true, item);
      }
    }
    co_return true;
  }

  asio::awaitable<bool> start_up() {
    if (!co_await handshake()) co_return false;
    if (!co_await open_thread()) co_return false;
    // Announced before anything else is emitted, as this event carries the thread id and the id of
    // the first assistant message.
    event::SessionStarted started{
        HarnessKind::Codex, config_.model.value_or(""), {}, config_.cwd, thread_id_, assistant_id_};
    AgentEvent announced{std::move(started)};
    if (!co_await emit(std::move(announced))) co_return false;
    if (notice_) {
      AgentEvent notice = error_event(*notice_);
      const bool sent = co_await emit(std::move(notice));
      if (!sent) co_return false;
    }
    if (auto link = voice_link()) start_voice(std::move(link));
    // Without a first prompt, `idle_` is still true from the constructor, so the first message
    // from the inbox starts a turn.
    if (p_.idle) co_return true;
    idle_ = false;
    command_turn_ = is_mapped_command(config_.prompt);
    auto params = turn_start_params(thread_id_, approval_policy(config_), config_, config_.prompt);
    auto turn = co_await start_turn(std::move(params));
    if (!turn) {
      auto text = co_await request_failure_text(turn.error(), p_.server.peer, p_.server.child,
                                                *p_.server.tail, *p_.server.drained);
      co_await startup_done(DoneStatus::Errored, std::move(text), thread_id_);
      co_return false;
    }
    // The id comes from the reply, but `confirmed_` stays false until "turn/started" arrives; an
    // interrupt in between is held back.
    remember_turn_id(book_, *turn);
    co_return true;
  }

  // A voice orchestrator chat's session: realtime notifications go to its bridge.
  void start_voice(std::shared_ptr<voice_link::VoiceLink> link) {
    // The folder the app server reported is preferred to the configured one, which serves only
    // when none was reported.
    realtime::VoiceContext context{reported_cwd_.value_or(config_.cwd), std::nullopt};
    if (!model_provider_.empty()) context.model_provider = model_provider_;
    realtime::BridgeParams bridge{thread_id_,     p_.executable,   std::move(context),
                                  p_.server.peer, std::move(link), voice_shutdown_};
    realtime::start_voice_router(executor_, tasks_, std::move(bridge));
  }

  // ---- turns ----

  asio::awaitable<std::expected<std::string, HarnessError>> start_turn(json::object params) {
    // The first input item decides what is sent: a prompt that is a slash command is swapped for
    // the request it maps to, any other text goes out as "turn/start". The result is the turn's
    // id, which can be empty for a mapped command.
    const auto& input = array_of(field(params, "input"));
    std::string prompt = input.empty() ? "" : text(object_of(input[0]), "text");
    auto outcome = run_slash_command(prompt, text(params, "threadId"));
    // A command that is refused here is never sent; the caller sees it as a protocol error, like a
    // request the app server turned down.
    if (auto* refusal = std::get_if<Refusal>(&outcome)) {
      co_return std::unexpected(HarnessError::protocol(refusal->text));
    }
    std::string method = "turn/start";
    json::value sent = params;
    if (auto* mapped = std::get_if<MappedRequest>(&outcome)) {
      // The mapped params replace the whole input, so further items beside the command would be
      // lost. The turn is refused instead.
      if (array_of(field(params, "input")).size() > 1) {
        co_return std::unexpected(HarnessError::protocol(kSkillSelectionText));
      }
      method = mapped->method;
      sent = mapped->params;
    }
    auto reply = co_await jsonrpc::request(p_.server.peer, method, std::move(sent));
    if (!reply) co_return std::unexpected(reply.error());
    co_return text(object_of(field(object_of(*reply), "turn")), "id");
  }

  // A message that waited for the next turn; false when it could not start.
  asio::awaitable<bool> start_steer_turn(std::string prompt) {
    // Set before the turn starts, because `on_message` reads it to queue messages rather than
    // steer a mapped command.
    command_turn_ = is_mapped_command(prompt);
    auto params = turn_start_params(thread_id_, approval_policy(config_), config_, prompt);
    auto turn = co_await start_turn(std::move(params));
    if (!turn) {
      AgentEvent failed = error_event("Steering failed: " + turn.error().to_string());
      co_await emit(std::move(failed));
      // A failed start ends the session, not just this message.
      end_ = true;
      co_return false;
    }
    remember_turn_id(book_, *turn);
    // The new turn's id is not yet confirmed by a notification, so the confirmation left from the
    // turn before must not count for it.
    confirmed_ = false;
    idle_ = false;
    co_await emit_steered();
    co_return true;
  }

  void interrupt_turn(const std::string& turn) {
    // Run as a task so that the loop goes on reading notifications, the turn's end among them,
    // while the reply is awaited.
    tasks_.spawn(send_interrupt(p_.server.peer, thread_id_, turn, Escalated::No),
                 "codex interrupt");
  }

  // A stop's interrupt has the escalation behind it, so its failure matters less.
  enum class Escalated { No, Yes };

  static asio::awaitable<void> send_interrupt(jsonrpc::JsonRpcPeer peer, std::string thread,
                                              std::string turn, Escalated escalated) {
    std::string method = "turn/interrupt";
    // The task is static and works on copies of the ids, so a change of the turn in flight cannot
    // redirect an interrupt already on its way.
    json::object params{{"threadId", thread}, {"turnId", turn}};
    auto reply = co_await jsonrpc::request(std::move(peer), std::move(method), std::move(params));
    if (reply) co_return;
    if (escalated == Escalated::Yes) {
      spdlog::debug("codex: turn/interrupt failed (escalation will reap): {}",
                    reply.error().to_string());
    } else {
      spdlog::warn("codex: turn/interrupt failed: {}", reply.error().to_string());
    }
  }

  // ---- the loop's sources ----

  static asio::awaitable<void> list_terminals(jsonrpc::JsonRpcPeer peer, std::string thread,
                                              std::string turn, Inbox* inbox) {
    std::set<std::string> ids;
    std::optional<std::string> cursor;
    // Set only when the pages reached their end or the limit of 100 was used up. A timeout or an
    // error on a later page leaves it empty, so half a list is not mistaken for a whole one.
    std::optional<std::set<std::string>> answer;
    for (int page = 0; page < 100; ++page) {
      json::object params{{"threadId", thread}};
      if (cursor) params["cursor"] = *cursor;
      std::string method = "thread/backgroundTerminals/list";
      auto reply = co_await request_with_timeout(peer, std::move(method), std::move(params),
                                                 std::chrono::seconds(5));
      if (std::holds_alternative<TimedOut>(reply)) break;
      auto& result = std::get<0>(reply);
      if (!result) {
        spdlog::debug("codex: background terminals unavailable: {}", result.error().to_string());
        break;
      }
      for (const auto& entry : array_of(field(object_of(*result), "data"))) {
        // Both ids of an entry go into one set, because `reconcile` accepts a command under either
        // of them.
        for (auto key : {"processId", "itemId"}) {
          auto id = text(object_of(entry), key);
          if (!id.empty()) ids.insert(id);
        }
      }
      auto next = text(object_of(*result), "nextCursor");
      answer = ids;
      // A cursor that repeats ends the paging like an empty one; otherwise the same page would be
      // asked for until the limit.
      if (next.empty() || next == cursor) break;
      cursor = next;
      answer.reset();
      // After the last permitted page the ids collected so far are used as they are.
      if (page == 99) answer = ids;
    }
    InListing item{std::move(turn), std::move(answer)};
    // Sent even when there is no answer, since `reconcile` then falls back to probing the process
    // ids. Going through the inbox leaves the changes to `running_commands_` to the handlers.
    co_await push(*inbox, std::move(item));
  }

  void start_pumps() {
    tasks_.spawn(session_kit::peer_pump<InPeer>(&p_.server.incoming, &inbox_), "codex peer pump");
    // With `accepting_` false the session does not wait for more messages: it ends once a turn has
    // completed and the queue is empty.
    if (!session_kit::start_run_pumps(tasks_, p_.context, inbox_, "codex")) accepting_ = false;
  }

  // ---- the loop ----

  // `input` lives in the awaiting frame until this returns.
  asio::awaitable<void> handle(Input& input) {
    if (auto* peer = std::get_if<InPeer>(&input)) {
      auto& message = peer->message;
      // The connection is gone, so the loop ends. If a turn was still running, `finish_session`
      // sends the Done it is owed.
      if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
        end_ = true;
        child_gone_ = true;
      } else if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
        answer_server_request(requests_, message.id, message.method, message.params);
      } else if (message.pick) {
        co_await on_picked_delta(message);
      } else {
        co_await on_notification(message.method, message.params);
      }
    } else if (auto* command = std::get_if<InCommand>(&input)) {
      if (stopping_) co_return;
      // An input without a command marks the end of the user's messages. The session ends now only
      // if nothing runs or waits; otherwise `after_turn` ends it later.
      if (!command->command) {
        accepting_ = false;
        if (idle_ && !book_.in_flight && queued_.empty()) end_ = true;
      } else {
        co_await on_message(std::move(command->command->text), std::move(command->command->config));
      }
    } else if (std::holds_alternative<InStop>(input)) {
      co_await on_stop();
    } else if (std::holds_alternative<InInterrupt>(input)) {
      if (!stopping_) co_await on_interrupt();
    } else if (auto* due = std::get_if<InListingDue>(&input)) {
      // Spawned, not awaited: 100 pages with a limit of 5 seconds each could otherwise hold up the
      // loop for over eight minutes.
      tasks_.spawn(list_terminals(p_.server.peer, thread_id_, due->turn, &inbox_), "codex listing");
    } else if (auto* listing = std::get_if<InListing>(&input)) {
      reconcile(*listing);
    }
  }

  asio::awaitable<void> on_message(std::string text, std::optional<RunConfig> config) {
    if (!idle_) {
      // Text joins the running turn only if nothing waits ahead of it, which keeps the order of
      // messages. A slash command, a message with a new config, and any message during a mapped
      // command or before the turn has an id need a turn of their own.
      if (!queued_.empty() || command_turn_ || config || is_slash_command(text) ||
          !book_.in_flight) {
        queued_.push_back(Queued{std::move(text), std::move(config)});
        co_return;
      }
      co_await steer(std::move(text));
      co_return;
    }
    if (config) config_ = std::move(*config);
    co_await start_steer_turn(std::move(text));
  }

  asio::awaitable<void> steer(std::string text) {
    // Copied, because the id is compared with the state after the wait for the reply.
    auto running = *book_.in_flight;
    // The app server names this id in the user message item it reports later; `on_item` matches it
    // there to tell when the text was taken up.
    auto client_id = util::new_uuid();
    json::object params{{"threadId", thread_id_},
                        {"expectedTurnId", running},
                        {"clientUserMessageId", client_id},
                        {"input", turn_input_items(text)}};
    std::string method = "turn/steer";
    auto reply = co_await jsonrpc::request(p_.server.peer, std::move(method), std::move(params));
    if (reply) {
      // Recorded only once the steer is accepted, so a rejected one never counts as pending.
      pending_steers_.push_back(client_id);
      co_return;
    }
    spdlog::debug("codex: turn/steer rejected (queued as next turn): {}",
                  reply.error().to_string());
    // If the same turn is still running, the rejected text waits in the queue. If that turn is
    // over, nothing would take it from there, so it starts a turn at once.
    if (book_.in_flight == running && !book_.is_finished(running) && !idle_) {
      queued_.push_back(Queued{std::move(text), std::nullopt});
      co_return;
    }
    co_await start_steer_turn(std::move(text));
  }

  asio::awaitable<void> on_interrupt() {
    // Messages sent before the interrupt are dropped, or the next one would start as soon as the
    // turn ends.
    queued_.clear();
    decline_open_requests(requests_);
    // A running turn gets its Done from the handler of its end, so only the request is made here.
    // An idle session has no such end and is answered directly below.
    if (!idle_) {
      interrupt_requested_ = true;
      if (book_.in_flight && confirmed_) {
        interrupt_turn(*book_.in_flight);
      } else {
        // The turn's id is not confirmed yet (a /compact has none until it starts): send the
        // interrupt once "turn/started" names it, so the turn ends with its own single Done.
        deferred_interrupt_ = true;
      }
      co_return;
    }
    co_await emit(done_event(DoneStatus::Interrupted, std::nullopt, thread_id_));
  }

  asio::awaitable<void> on_stop() {
    // Only the first stop acts; a repeat must not start a second escalation.
    if (stopping_) co_return;
    stopping_ = true;
    decline_open_requests(requests_);
    // The descendants are listed while the child is not yet reaped: after that its pid may belong
    // to another process, and orphans can no longer be found through it.
    if (!p_.server.child.child().reaped()) {
      descendants_ = co_await process::list_descendants(p_.server.child.pid());
    }
    // A running turn is asked to end by itself, with signals to follow after the two grace periods
    // if it does not. The loop goes on meanwhile to receive the turn's end or the closing of the
    // connection.
    if (!idle_ && book_.in_flight) {
      tasks_.spawn(send_interrupt(p_.server.peer, thread_id_, *book_.in_flight, Escalated::Yes),
                   "codex stop interrupt");
      if (!p_.server.child.child().has_exited()) {
        watchdog_ = tasks_.spawn(
            process::signal_escalation(p_.server.child, p_.first_grace, p_.second_grace),
            "codex escalation");
      }
      co_return;
    }
    end_ = true;
  }

  void set_command_count() {
    if (p_.context.background_work) p_.context.background_work->store(running_commands_.size());
  }

  void reconcile(const InListing& listing) {
    for (auto it = running_commands_.begin(); it != running_commands_.end();) {
      // Commands of other turns are left alone: a listing made for turn t1 says nothing about a
      // command begun in t2.
      if (it->second.turn != listing.turn) {
        ++it;
        continue;
      }
      // With a listing, a command stays if its item id or its process id is in it. Without one,
      // the process itself is probed.
      bool keep = listing.ids
                      ? listing.ids->contains(it->first) ||
                            (it->second.process_id && listing.ids->contains(*it->second.process_id))
                      : process_alive(it->second.process_id);
      // `erase` returns the next valid position; stepping on from an erased entry would be
      // undefined.
      it = keep ? std::next(it) : running_commands_.erase(it);
    }
    set_command_count();
  }

  // ---- notifications ----

  // A text delta read from its members: what `on_notification` does for one.
  asio::awaitable<void> on_picked_delta(jsonrpc::PeerMessage& message) {
    auto delta = picked_delta(message);
    // A delta that names another thread belongs to a subagent. One without a thread is taken as
    // the session's own.
    if (delta.thread && *delta.thread != thread_id_) {
      co_await emit_all(
          subagents_.child_text_delta(*delta.thread, delta.item_id, std::move(delta.delta)));
      co_return;
    }
    co_await on_text_delta(std::move(delta.item_id), std::move(delta.delta));
  }

  // A text delta of the session's own thread, read whole or from its members.
  asio::awaitable<void> on_text_delta(std::string item_id, std::optional<std::string> delta) {
    // Marked even when the delta has no text. The completed item carries the message whole, and
    // this mark keeps `on_item` from showing it a second time.
    streamed_.insert(std::move(item_id));
    if (delta) co_await emit(text_event(std::move(*delta)));
  }

  asio::awaitable<void> on_notification(const std::string& method, const json::value& params) {
    auto thread = notification_thread_id(method, params);
    // Notifications of other threads go to the subagent tracker or are dropped, by their route.
    // Those with any other route fall through and are handled like the session's own.
    if (thread && *thread != thread_id_) {
      auto route = route_notification(method);
      if (route == Route::ChildEvents) {
        co_await emit_all(subagents_.normalize_notification(*thread, method, params));
        co_return;
      }
      if (route == Route::Dropped) co_return;
    }
    const auto& p = object_of(params);
    if (method == "turn/started") {
      co_await on_turn_started(params);
    } else if (method == "turn/completed") {
      co_await on_turn_completed(params);
    } else if (method == "turn/failed" || method == "turn/aborted") {
      co_await on_turn_failed_or_aborted(method, params);
    } else if (method == "item/started" || method == "item/completed") {
      co_await on_item(method == "item/completed", field(p, "item"));
    } else if (method == "item/agentMessage/delta") {
      auto item_id = text(p, {"itemId", "item_id"});
      auto delta = delta_text(params);
      co_await on_text_delta(std::move(item_id), std::move(delta));
    } else if (is_reasoning_notification(method)) {
      co_await emit_all(reasoning_deltas(reasoning_, method, params));
    } else if (method == "turn/plan/updated") {
      co_await emit_all(plan_to_todo(params));
    } else if (method == "thread/tokenUsage/updated") {
      if (auto usage = context_usage(params)) co_await emit(std::move(*usage));
      const auto& usage = object_of(field(p, {"tokenUsage", "token_usage"}));
      if (const auto* last = field(usage, "last").if_object()) {
        // The latest report stands for the turn; one that survived an aborted turn is replaced
        // by the next turn's first.
        event::Usage latest;
        latest.input_tokens = as_u64(field(*last, {"inputTokens", "input_tokens"})).value_or(0);
        latest.output_tokens = as_u64(field(*last, {"outputTokens", "output_tokens"})).value_or(0);
        pending_usage_ = latest;
      }
    } else if (method == "account/rateLimits/updated") {
      merge_rate_limits(rate_limits_, params);
    } else if (method == "serverRequest/resolved") {
      withdraw_request(requests_, field(p, "requestId"));
    } else if (method == "error") {
      auto notice = error_notification(params, rate_limits_);
      // A retry is only logged. With no turn running the error is shown at once; during a turn it
      // is kept, since only the turn's end tells whether the error made it fail.
      if (notice.will_retry) {
        spdlog::info("codex: codex retrying: {}", notice.message);
      } else if (idle_) {
        co_await emit(error_event(notice.message));
      } else {
        last_error_ = notice.message;
        pending_limit_ = limit_from_error(params, rate_limits_, false);
      }
    }
  }

  asio::awaitable<void> on_turn_started(const json::value& params) {
    auto id = turn_id_of(params);
    auto root = text(object_of(field(object_of(params), "turn")), {"rootTurnId", "root_turn_id"});
    // With t1 in flight, a start of t2 whose root is t1 leaves t1 in the book, so the end of t1 is
    // still recognised as the end of the turn.
    if (!id.empty() && !root.empty() && root != id && book_.in_flight == root) {
      // A turn of an inline review runs under the turn that started it.
      confirmed_ = true;
    } else {
      // `start_steer_turn` clears `idle_` itself, so a turn that starts while it is still set was
      // not opened there. The session is marked busy so that this turn's end is awaited too.
      if (idle_ && !id.empty() && !book_.is_finished(id)) {
        idle_ = false;
        co_await emit_steered();
      }
      if (!id.empty() && !book_.is_finished(id)) {
        // The turn that was replaced is marked as finished, so a late notification about it cannot
        // take over the book again.
        if (book_.in_flight && *book_.in_flight != id) finish_turn_id(book_, *book_.in_flight);
        book_.in_flight = id;
        confirmed_ = true;
      }
    }
    // The flag is cleared before the request goes out, so the held-back interrupt is sent once.
    if (deferred_interrupt_) {
      deferred_interrupt_ = false;
      if (book_.in_flight) interrupt_turn(*book_.in_flight);
    }
  }

  asio::awaitable<void> on_item(bool completed, const json::value& item) {
    const auto& o = object_of(item);
    auto type = text(o, "type");
    auto id = text(o, "id");
    if (is_message_type(type, "commandExecution", "command_execution")) {
      if (completed) {
        running_commands_.erase(id);
      } else {
        RunningCommand command;
        if (const auto* pid = field(o, "processId").if_string())
          command.process_id = std::string(*pid);
        // The turn is noted now, because the command can outlive it and is later checked by the
        // listing for this turn.
        command.turn = book_.in_flight;
        running_commands_[id] = std::move(command);
      }
      set_command_count();
    }
    if (!completed && is_message_type(type, "fileChange", "file_change"))
      remember_file_change(requests_, item);
    if (is_message_type(type, "userMessage", "user_message")) {
      auto client = text(o, "clientId");
      auto found = std::find(pending_steers_.begin(), pending_steers_.end(), client);
      if (!client.empty() && found != pending_steers_.end()) {
        // Steers are taken up in order, so seeing one means those before it are in as well. With
        // a, b and c pending, an item for b gives k = 2: two Steered events, and c stays. The
        // count is taken first because each pop invalidates `found`.
        auto k = static_cast<std::size_t>(found - pending_steers_.begin()) + 1;
        for (std::size_t i = 0; i < k; ++i) {
          pending_steers_.pop_front();
          co_await emit_steered();
        }
      }
    }
    if (completed && type == "contextCompaction") co_await emit(text_event("Context compacted."));
    if (completed && type == "exitedReviewMode") {
      if (const auto* review = field(o, "review").if_string()) {
        // The review's text also comes as an agent message; show it once.
        if (!review_texts_.contains(std::string(*review)))
          co_await emit(text_event(std::string(*review)));
        // Remembered so that an agent message with the same text, coming later in the turn, is not
        // shown again.
        review_texts_.insert(std::string(*review));
      }
    }
    if (is_message_type(type, "agentMessage", "agent_message")) {
      if (!completed) co_return;
      auto message = text(o, "text");
      // A review's text already shown is not shown again; the message still closes.
      if (!streamed_.contains(id) && !message.empty() && !review_texts_.contains(message))
        co_await emit(text_event(message));
      review_texts_.insert(message);
      // The paragraph break and the change of id follow even when the text was already shown, so
      // every completed message is closed once. The event names the id just ended; later text
      // belongs to the new one.
      co_await emit(text_event("\n\n"));
      auto [previous, next] = session_kit::rotate(assistant_id_);
      AgentEvent completed_message{event::AssistantMessageCompleted{previous}};
      co_await emit(std::move(completed_message));
      co_return;
    }
    // All items but agent messages end up here, commands and file changes included, after the
    // handling above.
    co_await emit_all(subagents_.track_subagent(completed, item));
  }

  asio::awaitable<void> after_turn() {
    // The Done just sent for the turn also answers the stop; the mark keeps `finish_session` from
    // sending a second one.
    if (stopping_) {
      stop_answered_ = true;
      end_ = true;
      co_return;
    }
    command_turn_ = false;
    // One message is taken per turn and the others stay in order until that turn ends. Its config
    // is applied just before the start, so it did not affect the turn before.
    if (!queued_.empty()) {
      auto next = std::move(queued_.front());
      queued_.pop_front();
      if (next.config) config_ = std::move(*next.config);
      co_await start_steer_turn(std::move(next.text));
      co_return;
    }
    if (!accepting_) end_ = true;
  }

  void turn_ended() {
    // Requests still open belong to the turn that ended, so they are answered before what was
    // remembered about its items is cleared.
    decline_open_requests(requests_);
    requests_.file_change_paths.clear();
    streamed_.clear();
    review_texts_.clear();
  }

  void schedule_listing(const std::string& turn) {
    // Commands are matched by their turn, so without an id there is nothing to look up.
    if (turn.empty()) return;
    tasks_.spawn(session_kit::push_after(&inbox_, p_.listing_delay, InListingDue{turn}),
                 "codex listing timer");
  }

  asio::awaitable<void> on_turn_completed(const json::value& params) {
    auto id = ending_turn_id(book_, params);
    // A late end of an earlier turn must not close the current one. Its id is still recorded as
    // finished.
    if (!is_turn_in_flight(book_, id)) {
      spdlog::debug("codex: stale turn/completed ignored (not the turn in flight) (turn={})", id);
      finish_turn_id(book_, id);
      co_return;
    }
    finish_turn_id(book_, id);
    book_.in_flight.reset();
    // There is no turn left to interrupt; kept, the flag would hit the next turn when it starts.
    deferred_interrupt_ = false;
    // These steers were accepted but no item reported them. Their Steered events come before the
    // Done, so they still fall within this turn.
    while (!pending_steers_.empty()) {
      pending_steers_.pop_front();
      co_await emit_steered();
    }
    turn_ended();
    if (pending_usage_) {
      AgentEvent usage{*std::exchange(pending_usage_, std::nullopt)};
      co_await emit(std::move(usage));
    }
    auto limit = limit_from_error(params, rate_limits_, true);
    // The limit named by this notification comes before one kept from an earlier error. A
    // moved-from optional still counts as filled, hence the explicit reset.
    if (!limit) limit = std::move(pending_limit_);
    pending_limit_.reset();
    auto leftover = std::exchange(last_error_, std::nullopt);
    auto failure = turn_failure(params, leftover, rate_limits_);
    DoneStatus status = DoneStatus::Completed;
    const auto& word = at_pointer(params, "/turn/status");
    bool interrupted = word.is_string() && word.get_string() == "interrupted";
    // The order decides: a stop or interrupt from the user outranks a failure, and a failure
    // outranks the app server's own word "interrupted".
    if (stopping_ || interrupt_requested_) {
      status = DoneStatus::Interrupted;
    } else if (failure) {
      status = DoneStatus::Errored;
    } else if (interrupted) {
      status = DoneStatus::Interrupted;
    }
    // Commands started by an interrupted turn may go on in the background, so the count is checked
    // again after a delay.
    if (status == DoneStatus::Interrupted) schedule_listing(id);
    // The turn recovered from this error and completed, so it is shown as a notice and not as a
    // failure.
    if (leftover && status == DoneStatus::Completed) co_await emit(error_event(*leftover));
    interrupt_requested_ = false;
    // Set before `after_turn`, which may start the next turn and clear it again.
    idle_ = true;
    if (status == DoneStatus::Errored && limit) co_await emit(std::move(*limit));
    co_await emit(done_event(status, std::move(failure), thread_id_));
    co_await after_turn();
  }

  // Older app servers end a turn with "turn/failed" or "turn/aborted".
  asio::awaitable<void> on_turn_failed_or_aborted(const std::string& method,
                                                  const json::value& params) {
    auto id = ending_turn_id(book_, params);
    if (!is_turn_in_flight(book_, id)) {
      finish_turn_id(book_, id);
      co_return;
    }
    finish_turn_id(book_, id);
    book_.in_flight.reset();
    deferred_interrupt_ = false;
    pending_steers_.clear();
    turn_ended();
    bool aborted = method == "turn/aborted";
    auto last = std::exchange(last_error_, std::nullopt);
    // The usage of an aborted turn is not sent; it stays until the next report replaces it.
    if (!aborted && pending_usage_) {
      AgentEvent usage{*std::exchange(pending_usage_, std::nullopt)};
      co_await emit(std::move(usage));
    }
    auto limit = limit_from_error(params, rate_limits_, true);
    if (!limit) limit = std::move(pending_limit_);
    pending_limit_.reset();
    bool requested = std::exchange(interrupt_requested_, false);
    idle_ = true;
    if (aborted) schedule_listing(id);
    // An interrupt the user asked for does not set `end_`, whereas a failure or abort nobody asked
    // for does.
    if (requested && !stopping_) {
      co_await emit(done_event(DoneStatus::Interrupted, std::nullopt, thread_id_));
      co_return;
    }
    if (stopping_) stop_answered_ = true;
    if (aborted) {
      co_await emit(done_event(DoneStatus::Interrupted, std::nullopt, thread_id_));
      end_ = true;
      co_return;
    }
    if (!stopping_ && limit) co_await emit(std::move(*limit));
    const auto& error = field(object_of(field(object_of(params), "turn")), "error");
    // The most specific text wins: the error of the turn itself, then the last one reported during
    // the turn, then a fixed sentence.
    std::string message =
        !error.is_null() ? error_text(error, rate_limits_) : last.value_or("Codex turn failed");
    co_await emit(done_event(stopping_ ? DoneStatus::Interrupted : DoneStatus::Errored,
                             std::move(message), thread_id_));
    end_ = true;
  }

  // ---- the end ----

  asio::awaitable<void> finish_session() {
    if (out_.gone()) co_return;
    // Reached when the stop came with no turn in flight, or when the connection closed before the
    // interrupted turn reported its end.
    if (stopping_ && !stop_answered_) {
      co_await emit(done_event(DoneStatus::Interrupted, std::nullopt, thread_id_));
      co_return;
    }
    // The loop ended with a turn still open, so the app server went away. The last error, if any,
    // is put before the exit description because it may explain it.
    if (!stopping_ && !idle_) {
      auto exit =
          co_await describe_app_server_exit(p_.server.child, *p_.server.tail, *p_.server.drained);
      auto error = last_error_ ? *last_error_ + "\n\n" + exit : exit;
      co_await emit(done_event(DoneStatus::Errored, std::move(error), thread_id_));
    }
  }

  asio::awaitable<void> stop_child() {
    jsonrpc::stop(p_.server.peer);
    co_await p_.server.child.terminate(std::move(descendants_), p_.second_grace);
    // The vector was moved from, which leaves its content unspecified. It is emptied so that a
    // later call cannot pass old entries.
    descendants_.clear();
  }

  asio::awaitable<void> shut_down() {
    // The watchdog and every helper end before the child is reaped, so no signal can reach a
    // recycled process group.
    if (watchdog_) tasks_.cancel_task(*watchdog_);
    // Closing its stdin lets the app server leave on its own before any signal.
    jsonrpc::stop(p_.server.peer);
    // A child that exits within this second is not signalled by the steps below on account of
    // being slow.
    auto exiting = p_.server.child.child().wait_for(std::chrono::milliseconds(1000));
    co_await std::move(exiting);
    co_await session_kit::end_helpers_within(tasks_, inbox_, std::chrono::seconds(2));
    co_await stop_child();
    if (p_.context.background_work) p_.context.background_work->store(0);
  }

  RunConfig config_;
  std::string thread_id_;
  std::optional<std::string> notice_;
  TurnBook book_;
  // True once "turn/started" has named the turn in flight; before that an interrupt is deferred.
  bool confirmed_ = false;
  SubagentTracker subagents_;
  std::set<std::string> streamed_;
  std::set<std::string> review_texts_;
  ReasoningState reasoning_;
  json::value rate_limits_;
  std::optional<event::Usage> pending_usage_;
  std::optional<std::string> last_error_;
  std::optional<AgentEvent> pending_limit_;
  // Client ids of accepted steers not yet seen as user messages, in the order they were accepted.
  std::deque<std::string> pending_steers_;
  std::deque<Queued> queued_;
  std::map<std::string, RunningCommand> running_commands_;
  std::vector<process::TrackedDescendant> descendants_;
  std::optional<util::TaskTracker::TaskId> watchdog_;
  std::string model_provider_;
  std::optional<std::string> reported_cwd_;  // the app server's own word for the thread's folder
  // Shared ownership, because the voice bridge holds the same flag.
  std::shared_ptr<std::atomic<bool>> voice_shutdown_ = std::make_shared<std::atomic<bool>>(false);
  // True while no turn runs. It decides whether a message starts a turn, and whether an interrupt
  // is answered at once.
  bool idle_ = false;
  bool accepting_ = true;
  bool stopping_ = false;
  bool stop_answered_ = false;
  bool interrupt_requested_ = false;
  bool deferred_interrupt_ = false;
  bool command_turn_ = false;
  bool end_ = false;
  // Holds the address of `end_`, which is declared before it and is therefore destroyed after it.
  session_kit::EventOut out_{p_.events, &end_};
  bool child_gone_ = false;
  RequestContext requests_;
};

}  // namespace

// Not a coroutine itself: it hands the params on and returns the awaitable that creates and runs
// the session.
asio::awaitable<void> session_task(SessionParams params) {
  return session_kit::run_new<Session>(std::move(params));
}

}  // namespace rovedizi::harness::codex
