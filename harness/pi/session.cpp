/*
 * Drives one Pi run over RPC: a start-up handshake, then a loop that sends queued user messages
 * and turns Pi's frames into run events, then a teardown that reports how the open turn ended.
 * Pump tasks feed frames, commands, stops and the loss of the reader into one inbox, and a single
 * coroutine drains it, so the turn state needs no lock. Start-up and model changes wait in place
 * for their answers and park other frames in a backlog that is replayed afterwards. Other requests
 * are remembered by id and matched when the response arrives. A turn closes after a state query
 * shows Pi idle, not on Pi's settled event alone.
 */
#include "harness/pi/session.h"

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/attachments.h"
#include "harness/exit_report.h"
#include "harness/pi/commands.h"
#include "harness/pi/models.h"
#include "harness/pi/normalize.h"
#include "harness/pi/sessions.h"
#include "harness/pi/ui.h"
#include "harness/session_kit.h"
#include "util/blocking.h"
#include "util/channel_ops.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/uuid.h"

namespace rovedizi::harness::pi {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// One budget for the whole handshake: the start-up requests share a single absolute deadline, so a
// slow answer leaves less time for the next.
constexpr auto kStartupLimit = std::chrono::seconds(120);
// Restarted by each state query that is sent; when it runs out with a query still open, the run
// fails.
constexpr auto kStateQueryLimit = std::chrono::seconds(15);
// Pause before Pi is asked for its state again while it is idle but still reports queued messages.
constexpr auto kSettleTimer = std::chrono::milliseconds(250);
// After a failure, how long to wait for the process's exit status, so that a crash can be reported
// as an exit and not as a broken stream.
constexpr auto kExitStatusWait = std::chrono::milliseconds(250);

// Holds either a frame or the read error that ended the stream; after an error the frame pump
// sends nothing more.
struct InFrame {
  PiResult<json::value> frame;
};
using InCommand = session_kit::CommandInput;
using InStop = session_kit::StopInput;
struct InTimeout {};
struct InConsumerGone {};  // the run's event stream was dropped by its reader
using Input = std::variant<InFrame, InCommand, InStop, InTimeout, InConsumerGone>;
using Inbox = session_kit::Inbox<Input>;
using session_kit::push;

// What to do with a response once it arrives. The turn is the value of turn_ at sending; if turn_
// has moved on since, the answer is stale and must not settle the newer turn.
struct PendingRequest {
  enum Kind { Prompt, SettleCheck, Command, EntriesCheck, VerifyCheck };
  PendingRequest(Kind k, std::uint64_t t, std::string id = {}, bool config = false)
      : kind(k), turn(t), session_id(std::move(id)), only_config(config) {}
  Kind kind;
  std::uint64_t turn = 0;
  // Set for EntriesCheck and VerifyCheck: the session the entries were asked about, so that a
  // switch of session between the two queries is noticed.
  std::string session_id;
  // Carries the verdict on the entries over to the VerifyCheck that follows.
  bool only_config = false;
};

// A message sent after the first prompt whose delivery Pi has not shown yet. The first prompt is
// never listed here; skip_echo_ stands for it.
struct InFlight {
  std::uint64_t turn = 0;
  // Set once Pi's steering queue is seen to grow while this prompt is unanswered; until then no
  // further message is sent.
  bool queued_in_pi = false;
  // True when no turn was open at sending, so a rejection is the error of the whole turn and not
  // just of one steering message.
  bool opened_turn = false;
};

struct Queued {
  std::string text;
  std::vector<std::string> attachments;
  // When set, the model settings are applied before this message is sent.
  std::optional<RunConfig> config;
};

// Boost.JSON parses 200000 as int64 and uses uint64 for values beyond the int64 range, so both
// kinds are accepted. A negative number, a fraction such as 1.5 or a missing member gives nullopt.
std::optional<std::uint64_t> unsigned_member(const json::value& v, std::string_view key) {
  const auto& m = member_or_null(v, key);
  if (m.is_uint64()) return m.get_uint64();
  if (m.is_int64() && m.get_int64() >= 0) return static_cast<std::uint64_t>(m.get_int64());
  return std::nullopt;
}

// The presence of the key is what counts, not its value. A file that is missing, unreadable, not
// valid JSON or not an object counts as having no setting.
bool has_steering_setting(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  error_code ec;
  auto value = json::parse(text, ec);
  return !ec && value.is_object() && value.as_object().contains("steeringMode");
}

// Whether the user chose Pi's steering mode: a "steeringMode" key in Pi's own settings or, when
// Pi loads the checkout's files, in the checkout's. Blocking.
bool user_chose_steering(const fs::path& agent_dir, const fs::path& cwd, bool checkout) {
  if (has_steering_setting(agent_dir / "settings.json")) return true;
  return checkout && has_steering_setting(cwd / ".pi" / "settings.json");
}

// True when every entry is a model or thinking-level change.
bool only_config_entries(const json::value& data) {
  const auto* entries = member_or_null(data, "entries").if_array();
  if (!entries) return false;
  for (const auto& e : *entries) {
    auto type = string_if_present(e, "type");
    if (type != "model_change" && type != "thinking_level_change") return false;
  }
  return true;
}

// Why the loop ended. Failed comes with an error; the other outcomes carry none. A closed inbox
// also ends as Stop, because receive() turns it into one.
enum class Outcome { Ended, Stop, ConsumerGone, Failed };

// The main coroutine goes through run(): start_pumps, body, ending. The pumps do nothing but push
// into the inbox, so fields read across a suspension change through this coroutine's own calls.
// The pumps and UI tasks hold pointers into the object, which is why end_tasks must finish before
// it is destroyed.
class Session : session_kit::SessionCore<SessionParams, Input> {
 public:
  Session(SessionParams params, asio::any_io_executor executor)
      : SessionCore(std::move(params), executor, 256), ui_(executor) {
    ui_.set_bridge(p_.context.input);
    model_label_ = model_or_default();
  }

  asio::awaitable<void> run() {
    start_pumps();
    auto outcome = co_await body();
    co_await ending(outcome);
  }

  // Ends the pumps and the answer tasks and waits for all of them, however long: they point
  // into this session, so none may outlive it, also when the run was cancelled before its end.
  asio::awaitable<void> end_tasks() {
    co_await session_kit::end_helpers(tasks_, inbox_);
    ui_.cancel_all(rpc().commands());
    co_await ui_.wait();
  }

 private:
  // ---- plumbing ----
  PiRpc& rpc() { return *p_.pi.rpc; }
  std::string model_or_default() const {
    return p_.config.model && !p_.config.model->empty() ? *p_.config.model : "default";
  }

  // Forwards frames in the order they are read. The error check comes before the move, since the
  // frame is not to be read afterwards, and the error itself is still delivered so that the main
  // loop learns why the stream ended.
  static asio::awaitable<void> frame_pump(PiRpc* rpc, Inbox* inbox) {
    for (;;) {
      auto frame = co_await rpc->next_frame();
      bool failed = !frame.has_value();
      Input item{InFrame{std::move(frame)}};
      // At once while there is room (a failed try leaves the item as it was).
      bool pushed = inbox->try_send(boost::system::error_code{}, std::move(item));
      if (!pushed) pushed = co_await push(*inbox, std::move(item));
      if (!pushed || failed) co_return;
    }
  }
  // An interrupt ends a Pi run like a stop: the family does not park between turns.
  asio::awaitable<void> interrupt_pump() {
    auto& interrupt = *p_.context.interrupt;
    bool changed = co_await interrupt.changed();
    // False means no interrupt came, so the pump ends without stopping the run.
    if (!changed) co_return;
    Input item{InStop{}};
    co_await push(inbox_, std::move(item));
  }
  // Nobody reads the run's events any more: the session ends whatever it waits for.
  asio::awaitable<void> consumer_pump() {
    auto dropped = p_.events.reader_dropped();
    co_await std::move(dropped);
    Input item{InConsumerGone{}};
    co_await push(inbox_, std::move(item));
  }
  void start_pumps() {
    tasks_.spawn(frame_pump(&rpc(), &inbox_), "pi frames");
    tasks_.spawn(consumer_pump(), "pi event consumer");
    // Pi's interrupts are its own: the first one stops the run.
    bool commands = session_kit::start_run_pumps<Input, InCommand, InStop, void>(tasks_, p_.context,
                                                                                 inbox_, "pi");
    // With no command source the run must not wait for further messages; clearing this lets body()
    // end once the first turn is closed.
    if (!commands) commands_open_ = false;
    if (p_.context.interrupt) tasks_.spawn(interrupt_pump(), "pi interrupt");
  }

  // The next input, or InTimeout once `deadline` passes.
  asio::awaitable<Input> receive(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
      auto received = co_await inbox_.next();
      // A closed inbox yields no item and is treated as a stop, so callers never wait on it again.
      co_return received ? std::move(*received) : Input{InStop{}};
    }
    auto got = co_await util::receive_until(inbox_, *deadline);
    if (!got && got.error().timed_out()) co_return Input{InTimeout{}};
    if (!got) co_return Input{InStop{}};
    co_return std::move(*got);
  }

  // ---- events ----
  asio::awaitable<void> emit(AgentEvent e) { co_await out_.send(std::move(e)); }
  asio::awaitable<void> emit_session_started(std::string model) {
    event::SessionStarted s{HarnessKind::Pi, std::move(model), {},
                            p_.config.cwd,   session_id_,      assistant_id_};
    AgentEvent e1{std::move(s)};
    co_await emit(std::move(e1));
  }
  // Marks the oldest in-flight message as delivered. With nothing in flight the event is still
  // sent, which covers user messages that Pi adds by itself.
  asio::awaitable<void> pop_delivered_input() {
    if (!in_flight_.empty()) in_flight_.pop_front();
    AgentEvent steered = session_kit::steered(assistant_id_);
    co_await emit(std::move(steered));
  }
  // Clears what the last turn left behind, so that its error or abort does not decide the status
  // of the next one.
  void reset_turn_state() {
    norm_.reset_turn();
    turn_error_.reset();
  }

  // ---- requests that wait (startup, model changes) ----
  // Sends `command` and waits for its answer until `deadline`; frames meanwhile go to the
  // backlog (questions are asked at once), messages are queued. `timeout_text` is the failure
  // when the deadline passes.
  asio::awaitable<PiResult<json::value>> wait_request(json::object command,
                                                      Clock::time_point deadline,
                                                      std::string timeout_text) {
    // The request is not entered in pending_: its answer is matched right here by id. Responses to
    // other requests go to the backlog and reach on_response later.
    auto id = rpc().send_command(std::move(command));
    if (!id) co_return std::unexpected(id.error());
    for (;;) {
      auto input = co_await receive(deadline);
      if (std::holds_alternative<InTimeout>(input))
        co_return std::unexpected(HarnessError::protocol(timeout_text));
      if (std::holds_alternative<InStop>(input)) {
        // The returned error is just a way out of the nested calls; body() looks at stop_seen_ and
        // out_.gone() before the error, so a stop is not reported as a failure.
        stop_seen_ = true;
        co_return std::unexpected(HarnessError::protocol("Pi run stopped"));
      }
      if (std::holds_alternative<InConsumerGone>(input)) {
        out_.mark_gone();
        co_return std::unexpected(HarnessError::protocol("Pi event consumer closed"));
      }
      if (auto* c = std::get_if<InCommand>(&input)) {
        take_command(std::move(c->command));
        continue;
      }
      auto& frame = std::get<InFrame>(input).frame;
      if (!frame) co_return std::unexpected(frame.error());
      if (member_or_null(*frame, "type") == "response" &&
          member_or_null(*frame, "id") == json::value(*id))
        co_return parse_response(frame->as_object());
      // A question is asked at once (Pi may wait for its answer before it answers the request);
      // a notify asks nothing and is shown in order with the other frames.
      if (member_or_null(*frame, "type") == "extension_ui_request" &&
          member_or_null(*frame, "method") != "notify") {
        ui_.handle(rpc().commands(), *frame);
        continue;
      }
      backlog_.push_back(std::move(*frame));
    }
  }
  void take_command(std::optional<TurnCommand> command) {
    // An empty command means the command source has closed. Messages already queued are still sent
    // before the run ends.
    if (!command) {
      commands_open_ = false;
      return;
    }
    queued_.push_back(Queued{std::move(command->text), std::move(command->image_paths),
                             std::move(command->config)});
  }
  // Replays parked frames in arrival order. Each one leaves the deque before it is consumed, and
  // the replay ends early once the reader is gone.
  asio::awaitable<std::optional<HarnessError>> consume_backlog() {
    while (!backlog_.empty()) {
      auto frame = std::move(backlog_.front());
      backlog_.pop_front();
      auto failed = co_await consume(frame);
      if (failed) co_return failed;
      if (out_.gone()) co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  // ---- start-up ----
  asio::awaitable<std::optional<HarnessError>> start_up() {
    auto deadline = Clock::now() + kStartupLimit;
    const std::string timed_out = "Pi startup timed out";
    // The job copies what it needs, because it runs on another thread.
    auto job = [agent = p_.agent_dir, cwd = fs::path(p_.config.cwd),
                checkout = loads_checkout_files(p_.config)] {
      return user_chose_steering(agent, cwd, checkout);
    };
    auto reading = util::run_blocking(job);
    bool user_choice = co_await std::move(reading);
    // A steering mode the user picked is left alone; otherwise Pi is set to "all".
    if (!user_choice) {
      json::object steering{{"type", "set_steering_mode"}, {"mode", "all"}};
      auto set = co_await wait_request(std::move(steering), deadline, timed_out);
      if (!set) co_return set.error();
    }
    // Lets the shared model code send its requests through wait_request under the same start-up
    // deadline.
    Requester request = [this, deadline, timed_out](
                            json::object command) -> asio::awaitable<PiResult<json::value>> {
      co_return co_await wait_request(std::move(command), deadline, timed_out);
    };
    auto applied = co_await apply_model_and_thinking(request, p_.config);
    if (!applied) co_return applied.error();
    json::object get_commands{{"type", "get_commands"}};
    auto commands = co_await wait_request(std::move(get_commands), deadline, timed_out);
    if (!commands) co_return commands.error();
    record_extension_commands(*commands, extension_names_);
    AgentEvent e3{event::AvailableCommands{builtin_commands(*commands)}};
    co_await emit(std::move(e3));
    json::object get_state{{"type", "get_state"}};
    auto state = co_await wait_request(std::move(get_state), deadline, timed_out);
    if (!state) co_return state.error();
    auto id = string_if_present(*state, "sessionId");
    if (!id || id->empty()) co_return HarnessError::protocol("Pi get_state omitted sessionId");
    session_id_ = *id;
    // Continuing in another session would lose the conversation the caller asked for, so a
    // mismatch ends the run. An empty resume id counts as none.
    if (p_.config.resume_session && !p_.config.resume_session->empty() &&
        *p_.config.resume_session != session_id_)
      co_return HarnessError::protocol("Pi resumed a different session");
    if (auto file = string_if_present(*state, "sessionFile")) {
      auto recorded = co_await record_session_file(*file);
      if (!recorded) co_return recorded.error();
    }
    const auto& autocompact = member_or_null(*state, "autoCompactionEnabled");
    // Stays on unless Pi says an explicit false; a missing or non-boolean value counts as on.
    auto_compaction_ = !(autocompact.is_bool() && !autocompact.get_bool());
    norm_.context_window = unsigned_member(member_or_null(*state, "model"), "contextWindow");
    auto model_id = string_if_present(member_or_null(*state, "model"), "id");
    std::string label = model_id ? *model_id : "default";
    co_await emit_session_started(std::move(label));
    if (p_.notice) {
      // Taken out with exchange so that the notice is shown once.
      auto notice = std::exchange(p_.notice, std::nullopt);
      AgentEvent e4{event::Error{std::move(*notice)}};
      co_await emit(std::move(e4));
    }
    auto failed = co_await consume_backlog();
    if (failed) co_return failed;
    // Moves turn_ from 0 to 1 after the replay. If a parked agent_settled sent a state query, that
    // query carries turn 0, and its answer is dropped instead of closing the turn of the prompt
    // that is sent next.
    ++turn_;
    reset_turn_state();
    auto sent = co_await send_message(p_.config.prompt, p_.config.image_paths, false);
    if (!sent) co_return sent.error();
    co_return std::nullopt;
  }

  // ---- session records (files: on the blocking pool) ----
  asio::awaitable<PiResult<void>> record_session_file(std::string file) {
    auto job = [records = p_.records, id = session_id_, file = std::move(file)] {
      return sessions::record_session_file(records, id, file);
    };
    co_return co_await util::run_blocking(job);
  }
  asio::awaitable<PiResult<void>> record_empty_state(json::value state) {
    auto job = [records = p_.records, state = std::move(state), cwd = p_.config.cwd] {
      return sessions::record_empty_state(records, state, cwd);
    };
    co_return co_await util::run_blocking(job);
  }
  asio::awaitable<PiResult<void>> clear_empty_state() {
    auto job = [records = p_.records, id = session_id_] {
      return sessions::clear_empty_state(records, id);
    };
    co_return co_await util::run_blocking(job);
  }
  asio::awaitable<bool> file_missing(std::string file) {
    auto job = [file = std::move(file)] { return sessions::file_missing(file); };
    co_return co_await util::run_blocking(job);
  }

  // ---- prompts ----
  asio::awaitable<PiResult<void>> send_message(const std::string& text,
                                               std::vector<std::string> attachments, bool steer) {
    // The session is about to get content, so its record as an empty session is removed before
    // anything is sent; if that fails, nothing is sent.
    auto cleared = co_await clear_empty_state();
    if (!cleared) co_return std::unexpected(cleared.error());
    // A text that maps to an RPC command is sent as that command and tracked as Command, because
    // its success handler must report the delivery itself.
    if (auto command = run_slash_command(text, extension_names_, auto_compaction_)) {
      auto id = rpc().send_command(std::move(*command));
      if (!id) co_return std::unexpected(id.error());
      pending_.insert_or_assign(*id, PendingRequest(PendingRequest::Command, turn_));
      co_return PiResult<void>{};
    }
    auto images =
        co_await inline_attachments(std::move(attachments), kLargeImageLimit, kNoTotalImageLimit);
    json::object prompt{{"type", "prompt"},
                        {"message", text},
                        {"images", std::move(images)},
                        {"streamingBehavior", steer ? "steer" : "followUp"}};
    auto id = rpc().send_command(std::move(prompt));
    if (!id) co_return std::unexpected(id.error());
    pending_.insert_or_assign(*id, PendingRequest(PendingRequest::Prompt, turn_));
    co_return PiResult<void>{};
  }

  // While one of these is open, the state deadline stays armed.
  bool state_query_pending() const {
    for (const auto& [id, r] : pending_) {
      if (r.kind == PendingRequest::SettleCheck || r.kind == PendingRequest::EntriesCheck ||
          r.kind == PendingRequest::VerifyCheck)
        return true;
    }
    return false;
  }

  // Lets one unconfirmed message out at a time: the earlier ones must be in Pi's queue, the first
  // prompt must be echoed and no request may be open. Built-in commands also wait for the turn to
  // close, and extension commands wait until nothing is in flight.
  bool can_dispatch(const Queued& next) const {
    for (const auto& f : in_flight_)
      if (!f.queued_in_pi) return false;
    if (skip_echo_ || !pending_.empty()) return false;
    if (turn_open_ && is_builtin_command(next.text, extension_names_)) return false;
    return in_flight_.empty() || !names_extension_command(next.text, extension_names_);
  }

  // Sends at most one queued message per call. It does nothing when the queue is empty or the head
  // may not go yet, and a later message never overtakes the head.
  asio::awaitable<std::optional<HarnessError>> dispatch() {
    if (queued_.empty() || !can_dispatch(queued_.front())) co_return std::nullopt;
    auto next = std::move(queued_.front());
    queued_.pop_front();
    if (next.config) {
      // One deadline for the whole change, however many requests it takes.
      const auto limit = p_.settings.model_change_limit;
      const auto deadline = Clock::now() + limit;
      const std::string timed_out =
          "Pi did not apply the model change within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
      Requester request = [this, deadline, timed_out](
                              json::object command) -> asio::awaitable<PiResult<json::value>> {
        co_return co_await wait_request(std::move(command), deadline, timed_out);
      };
      auto applied = co_await apply_model_and_thinking(request, *next.config);
      if (!applied) co_return applied.error();
      // Frames parked during the change are handled before the new config is stored, so a turn
      // they open is still labelled with the old model.
      auto failed = co_await consume_backlog();
      if (failed) co_return failed;
      p_.config.model = next.config->model;
      p_.config.reasoning = next.config->reasoning;
      p_.config.model_options = next.config->model_options;
      model_label_ = model_or_default();
    }
    // Read after the replay above, which may itself have opened or closed a turn.
    bool was_open = turn_open_;
    if (!was_open) reset_turn_state();
    // Counts sent messages as well as turns: a steering message raises it too, so the answer to an
    // older request can no longer settle the turn.
    ++turn_;
    turn_open_ = true;
    auto sent = co_await send_message(next.text, std::move(next.attachments), true);
    if (!sent) co_return sent.error();
    // Adding the entry after the send is early enough, since frames are consumed by this same
    // coroutine and no answer can be handled in between.
    in_flight_.push_back(InFlight{turn_, false, !was_open});
    co_return std::nullopt;
  }

  // ---- state queries and the turn's end ----
  std::optional<HarnessError> send_state_query(std::string_view type, PendingRequest request) {
    auto id = rpc().send_command(json::object{{"type", type}});
    if (!id) return id.error();
    pending_.insert_or_assign(*id, std::move(request));
    state_deadline_ = Clock::now() + kStateQueryLimit;
    settle_timer_.reset();
    return std::nullopt;
  }
  std::optional<HarnessError> settle_check() {
    return send_state_query("get_state", PendingRequest(PendingRequest::SettleCheck, turn_));
  }

  // Decides from a get_state answer whether the turn is over. Mode "first" is a fresh check,
  // "empty" means the entries held nothing but config changes, and "content" means they held more.
  // If Pi is busy or has messages queued, the turn stays open and a later event or timer asks
  // again.
  asio::awaitable<std::optional<HarnessError>> settle_turn(const json::value& state,
                                                           std::string_view mode) {
    auto id = string_if_present(state, "sessionId");
    if (!id || id->empty()) co_return HarnessError::protocol("Pi get_state omitted sessionId");
    bool changed = *id != session_id_;
    // Stored before the file is recorded, because the record is made under session_id_.
    session_id_ = *id;
    if (auto file = string_if_present(state, "sessionFile")) {
      auto recorded = co_await record_session_file(*file);
      if (!recorded) co_return recorded.error();
    }
    if (changed) {
      auto model_id = string_if_present(member_or_null(state, "model"), "id");
      std::string label = model_id ? *model_id : "default";
      co_await emit_session_started(std::move(label));
    }
    if (const auto& a = member_or_null(state, "autoCompactionEnabled"); a.is_bool())
      auto_compaction_ = a.get_bool();
    if (auto window = unsigned_member(member_or_null(state, "model"), "contextWindow"))
      norm_.context_window = window;
    const auto& streaming = member_or_null(state, "isStreaming");
    const auto& compacting = member_or_null(state, "isCompacting");
    // Idle needs both flags present and false. If "isCompacting" is missing, Pi counts as busy and
    // the turn stays open.
    bool busy = !(streaming.is_bool() && !streaming.get_bool() && compacting.is_bool() &&
                  !compacting.get_bool());
    if (busy) {
      // The idle time starts again from zero once Pi has been seen working.
      idle_deadline_.reset();
      recheck_ = true;
      co_return std::nullopt;
    }
    auto pending = unsigned_member(state, "pendingMessageCount").value_or(0);
    if (pending > 0) {
      // The first idle answer with queued messages starts the limit, and later polls keep it. With
      // a limit of 1 s, Pi is asked about every 250 ms, plus the time its answers take, until the
      // second is over or the queue is empty.
      if (!idle_deadline_) idle_deadline_ = Clock::now() + p_.settings.queued_input_idle;
      if (Clock::now() < *idle_deadline_) {
        recheck_ = true;
        settle_timer_ = Clock::now() + kSettleTimer;
        co_return std::nullopt;
      }
      spdlog::info(
          "Pi stayed idle with input queued for {}s; settling the turn",
          std::chrono::duration_cast<std::chrono::seconds>(p_.settings.queued_input_idle).count());
    }
    recheck_ = false;
    auto file = string_if_present(state, "sessionFile");
    const auto& count = member_or_null(state, "messageCount");
    // A missing count is not zero, so the check for an empty session is skipped then.
    bool no_messages = (count.is_int64() && count.get_int64() == 0) ||
                       (count.is_uint64() && count.get_uint64() == 0);
    bool missing = false;
    // Pi names a session file that does not exist although no message was counted. On the first
    // pass the entries are fetched and the state is asked again, so that what gets recorded is a
    // state read after the entries. In mode "content" this is skipped, which also keeps the
    // queries from going round in a loop.
    if (file && no_messages && !stopping_ && mode != "content") {
      auto checking = file_missing(*file);
      missing = co_await std::move(checking);
    }
    if (missing) {
      if (mode == "first") {
        co_return send_state_query(
            "get_entries", PendingRequest(PendingRequest::EntriesCheck, turn_, session_id_));
      }
      auto recorded = co_await record_empty_state(state);
      if (!recorded) co_return recorded.error();
    }
    // The turn is over, so an echo of the first prompt is no longer expected; leaving this set
    // would hold back every queued message.
    skip_echo_ = false;
    if (!stopping_) {
      // A message Pi had queued but not consumed fails the run. The others are reported as
      // delivered before Done. On a stop neither applies.
      for (const auto& f : in_flight_) {
        if (f.queued_in_pi)
          co_return HarnessError::protocol("Pi settled with unconsumed steering messages");
      }
      while (!in_flight_.empty()) co_await pop_delivered_input();
    }
    co_await finish_turn();
    co_return std::nullopt;
  }

  // Sends Done at most once per turn: it does nothing when the turn is already closed, so teardown
  // may call it without a check.
  asio::awaitable<void> finish_turn() {
    if (!turn_open_) co_return;
    turn_open_ = false;
    idle_deadline_.reset();
    settle_timer_.reset();
    ui_.cancel_all(rpc().commands());
    event::Done done;
    if (!session_id_.empty()) done.session_id = session_id_;
    // An error found by the session wins over the provider's. An interruption wins over both for
    // the status, though the error text is still passed on.
    done.error = turn_error_ ? turn_error_ : norm_.provider_error;
    if (stopping_ || norm_.aborted) {
      done.status = DoneStatus::Interrupted;
    } else if (done.error) {
      done.status = DoneStatus::Errored;
    } else {
      done.status = DoneStatus::Completed;
    }
    AgentEvent e5{std::move(done)};
    co_await emit(std::move(e5));
  }

  // ---- frames ----
  asio::awaitable<std::optional<HarnessError>> on_response(const json::value& frame) {
    auto id = string_if_present(frame, "id");
    if (!id) co_return std::nullopt;
    auto it = pending_.find(*id);
    if (it == pending_.end()) co_return std::nullopt;
    auto request = std::move(it->second);
    // Removed before it is handled, because the handlers below may add new requests and dispatch
    // waits for this map to be empty.
    pending_.erase(it);
    auto answer = parse_response(frame.as_object());
    bool current = request.turn == turn_ && turn_open_;
    using K = PendingRequest;
    if (request.kind == K::Prompt || request.kind == K::Command) {
      if (answer) {
        if (request.kind == K::Prompt) {
          // An accepted prompt does not mean the work is done, so the state is asked for; if Pi is
          // busy, the turn simply stays open.
          if (current) co_return settle_check();
          co_return std::nullopt;
        }
        if (request.turn != turn_) co_return std::nullopt;
        // A command's success stands in for the user echo, so the delivery is reported here and
        // the result is shown as text.
        skip_echo_ = false;
        co_await pop_delivered_input();
        std::string text =
            answer->is_null() ? std::string("Pi command completed.") : util::json_pretty(*answer);
        AgentEvent e6{event::TextDelta{std::move(text)}};
        co_await emit(std::move(e6));
        if (current) co_return settle_check();
        co_return std::nullopt;
      }
      std::string message = answer.error().to_string();
      auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                [&](const InFlight& f) { return f.turn == request.turn; });
      // Three cases of a rejected message: the head that opened the turn makes its error the
      // turn's error; another in-flight message is just removed; and with none found while the
      // first echo is awaited, it was the first prompt, whose echo will not come. The error event
      // is sent in each case.
      if (found == in_flight_.begin() && found != in_flight_.end() && found->opened_turn) {
        co_await pop_delivered_input();
        turn_error_ = message;
      } else if (found != in_flight_.end()) {
        in_flight_.erase(found);
      } else if (skip_echo_) {
        skip_echo_ = false;
        turn_error_ = message;
      }
      AgentEvent e7{event::Error{message}};
      co_await emit(std::move(e7));
      if (current) co_return settle_check();
      co_return std::nullopt;
    }
    // A failed state query ends the run even if it is stale, unlike a rejected prompt, which is
    // just reported.
    if (!answer) co_return answer.error();
    if (!current) co_return std::nullopt;
    if (request.kind == K::SettleCheck) co_return co_await settle_turn(*answer, "first");
    if (request.kind == K::EntriesCheck) {
      // The state is read again after the entries, as Pi may have moved on in the meantime.
      co_return send_state_query("get_state",
                                 PendingRequest(K::VerifyCheck, request.turn, request.session_id,
                                                only_config_entries(*answer)));
    }
    auto id_now = string_if_present(*answer, "sessionId");
    // If the session changed between the queries, the entries say nothing about the new one and
    // the check starts over. A missing id also differs and is then refused by settle_turn.
    std::string_view mode = id_now != request.session_id ? "first"
                            : request.only_config        ? "empty"
                                                         : "content";
    co_return co_await settle_turn(*answer, mode);
  }

  asio::awaitable<std::optional<HarnessError>> consume(const json::value& frame) {
    auto type = string_if_present(frame, "type").value_or("");
    if (type == "queue_update") {
      std::vector<std::string> steering;
      if (const auto* list = member_or_null(frame, "steering").if_array()) {
        for (const auto& v : *list)
          if (v.is_string()) steering.emplace_back(v.get_string());
      }
      // Growth means the old list is a prefix of a longer new one: ["a"] to ["a","b"] counts,
      // while ["a"] to ["b"] or to [] does not, as there Pi took a message out.
      bool grew = steering.size() > last_steering_.size() &&
                  std::equal(last_steering_.begin(), last_steering_.end(), steering.begin());
      // Growth is credited to the newest message while its prompt is unanswered; otherwise
      // something else may have filled the queue.
      if (grew && !in_flight_.empty() && prompt_pending_for(in_flight_.back().turn))
        in_flight_.back().queued_in_pi = true;
      last_steering_ = std::move(steering);
      co_return std::nullopt;
    }
    if (type == "extension_ui_request") {
      if (turn_open_) {
        ui_.handle(rpc().commands(), frame);
        if (member_or_null(frame, "method") == "notify") {
          AgentEvent e8{
              event::TextDelta{"\n" + string_if_present(frame, "message").value_or("") + "\n"}};
          co_await emit(std::move(e8));
        }
      } else {
        auto bridge = ui_.bridge();
        // Between turns the request is handled without the user's bridge. It is put back before
        // the next suspension, so no other task sees it missing.
        ui_.set_bridge(nullptr);
        ui_.handle(rpc().commands(), frame);
        ui_.set_bridge(bridge);
        spdlog::info("Pi UI request outside a run ({})",
                     string_if_present(frame, "method").value_or(""));
      }
      co_return std::nullopt;
    }
    if (type == "response") co_return co_await on_response(frame);
    if (type == "agent_start") {
      auto cleared = co_await clear_empty_state();
      if (!cleared) co_return cleared.error();
      // Pi began work with no turn open here, so a new turn with its own assistant id is started,
      // and its output is not joined to the finished one.
      if (!turn_open_) {
        ++turn_;
        turn_open_ = true;
        reset_turn_state();
        assistant_id_ = util::new_uuid();
        model_label_ = model_or_default();
        co_await emit_session_started(model_label_);
      }
    }
    if (type == "message_start" &&
        member_or_null(member_or_null(frame, "message"), "role") == "user") {
      // The first user message is the echo of the start prompt, which is no steering input; later
      // ones mark the oldest in-flight message as delivered.
      if (skip_echo_) {
        skip_echo_ = false;
      } else {
        co_await pop_delivered_input();
      }
    }
    for (auto& e : normalize_event(norm_, frame)) {
      // Most events go in at once; `emit` waits for room or notes the reader gone.
      if (!out_.gone() && p_.events.try_send(e)) continue;
      co_await emit(std::move(e));
    }
    // If no turn is open, the query is still sent, but on_response ignores its answer.
    if (type == "agent_settled") co_return settle_check();
    // Asks again after work that kept Pi busy at the last check. Clearing the flag first means one
    // query per busy answer.
    if ((type == "compaction_end" || type == "auto_retry_end") && turn_open_ && recheck_) {
      recheck_ = false;
      co_return settle_check();
    }
    co_return std::nullopt;
  }

  bool prompt_pending_for(std::uint64_t turn) const {
    for (const auto& [id, r] : pending_)
      if (r.kind == PendingRequest::Prompt && r.turn == turn) return true;
    return false;
  }

  // ---- the body ----
  asio::awaitable<std::pair<Outcome, std::optional<HarnessError>>> body() {
    auto started = co_await start_up();
    // Stop and a lost reader are checked before the error, because wait_request reports both as
    // errors as well.
    if (stop_seen_) co_return std::pair{Outcome::Stop, std::optional<HarnessError>()};
    if (out_.gone()) co_return std::pair{Outcome::ConsumerGone, std::optional<HarnessError>()};
    if (started) co_return std::pair{Outcome::Failed, started};
    for (;;) {
      auto failed = co_await dispatch();
      if (failed) {
        if (stop_seen_) co_return std::pair{Outcome::Stop, std::optional<HarnessError>()};
        if (out_.gone()) co_return std::pair{Outcome::ConsumerGone, std::optional<HarnessError>()};
        co_return std::pair{Outcome::Failed, failed};
      }
      if (stop_seen_) co_return std::pair{Outcome::Stop, std::optional<HarnessError>()};
      if (out_.gone() || p_.events.reader_gone())
        co_return std::pair{Outcome::ConsumerGone, std::optional<HarnessError>()};
      // Disarmed once the last state query is answered; otherwise the old deadline would fail a
      // healthy run.
      if (!state_query_pending()) state_deadline_.reset();
      // The run ends by itself when the turn is closed, no more commands can come and none are
      // left to send.
      if (!turn_open_ && !commands_open_ && queued_.empty())
        co_return std::pair{Outcome::Ended, std::optional<HarnessError>()};
      std::optional<Clock::time_point> deadline = state_deadline_;
      // Wakes at the earlier of the two; which one has passed is worked out from the clock
      // afterwards.
      if (settle_timer_ && (!deadline || *settle_timer_ < *deadline)) deadline = settle_timer_;
      auto input = co_await receive(deadline);
      if (std::holds_alternative<InStop>(input))
        co_return std::pair{Outcome::Stop, std::optional<HarnessError>()};
      if (std::holds_alternative<InConsumerGone>(input))
        co_return std::pair{Outcome::ConsumerGone, std::optional<HarnessError>()};
      if (std::holds_alternative<InTimeout>(input)) {
        auto now = Clock::now();
        if (state_deadline_ && now >= *state_deadline_) {
          co_return std::pair{Outcome::Failed,
                              std::optional<HarnessError>(HarnessError::protocol(
                                  "Pi did not answer a state query within " +
                                  std::to_string(kStateQueryLimit.count()) + "s"))};
        }
        if (settle_timer_ && now >= *settle_timer_) {
          settle_timer_.reset();
          if (turn_open_) {
            if (auto failed = settle_check()) co_return std::pair{Outcome::Failed, failed};
          }
        }
        continue;
      }
      if (auto* c = std::get_if<InCommand>(&input)) {
        take_command(std::move(c->command));
        continue;
      }
      auto& frame = std::get<InFrame>(input).frame;
      if (!frame) co_return std::pair{Outcome::Failed, std::optional<HarnessError>(frame.error())};
      auto consumed = co_await consume(*frame);
      if (consumed) co_return std::pair{Outcome::Failed, consumed};
      if (out_.gone()) co_return std::pair{Outcome::ConsumerGone, std::optional<HarnessError>()};
    }
  }

  // Settles the outcome, stops the helpers and the process, and sends Done last. Done therefore
  // follows whatever events the remaining frames gave while the abort was awaited.
  asio::awaitable<void> ending(std::pair<Outcome, std::optional<HarnessError>> outcome) {
    auto [kind, error] = std::move(outcome);
    if (kind == Outcome::Stop) {
      // Set before the wait, so that a turn that settles during the abort is reported as
      // interrupted and its unconsumed messages are no error.
      stopping_ = true;
      ui_.cancel_all(rpc().commands());
      queued_.clear();
      in_flight_.clear();
      if (turn_open_) {
        (void)rpc().send_command(json::object{{"type", "clear_queue"}});
        auto abort_id = rpc().send_command(json::object{{"type", "abort"}});
        if (abort_id) co_await wait_abort(*abort_id);
      }
    } else if (kind == Outcome::Failed && error) {
      auto exiting = p_.pi.child->child().wait_for(kExitStatusWait);
      auto status = co_await std::move(exiting);
      if (status) {
        // The tail of stderr goes into the report, so its reader is given time to take in the last
        // output first.
        co_await wait_output_drained(*p_.pi.stderr_drained);
        turn_error_ = describe_unexpected_exit("Pi", status, *p_.pi.stderr_tail);
      } else {
        turn_error_ = error->to_string();
      }
    }
    ui_.cancel_all(rpc().commands());
    tasks_.cancel();
    inbox_.close();
    // A bounded wait, so a slow helper cannot hold up the shutdown of the process; end_tasks later
    // waits without a limit.
    co_await tasks_.wait_for(std::chrono::seconds(2));
    co_await p_.pi.shut_down(p_.settings.termination_grace);
    co_await finish_turn();
    co_await ui_.wait();
  }

  // Keeps consuming frames until the abort is confirmed, the stop wait is over, or the stream or
  // reader fails. New commands are ignored. A refused abort matches no pending request, so the
  // wait goes on until the turn's deadline for stopping.
  asio::awaitable<void> wait_abort(const std::string& id) {
    auto deadline = Clock::now() + p_.settings.stop_wait;
    for (;;) {
      auto input = co_await receive(deadline);
      if (std::holds_alternative<InTimeout>(input) || std::holds_alternative<InStop>(input))
        co_return;
      auto* f = std::get_if<InFrame>(&input);
      if (!f) continue;
      if (!f->frame) co_return;
      const auto& frame = *f->frame;
      if (member_or_null(frame, "type") == "response" &&
          member_or_null(frame, "id") == json::value(id) &&
          member_or_null(frame, "success") == json::value(true))
        co_return;
      auto failed = co_await consume(frame);
      if (failed) co_return;
      if (out_.gone()) co_return;
    }
  }

  UiRequests ui_;
  NormalizerState norm_;

  // Open from the start for the first prompt, so a failure during start-up is still reported with
  // a Done.
  bool turn_open_ = true;
  std::uint64_t turn_ = 0;
  bool stopping_ = false;
  // True until the start prompt is echoed, rejected, answered as a command or settled; dispatch is
  // held back meanwhile.
  bool skip_echo_ = true;
  // Set when a check found Pi busy or with messages queued, so that the end of a compaction or
  // retry asks again.
  bool recheck_ = false;
  bool auto_compaction_ = true;
  bool commands_open_ = true;
  bool stop_seen_ = false;
  session_kit::EventOut out_{p_.events, nullptr};
  std::string session_id_;
  std::string model_label_;
  std::optional<std::string> turn_error_;
  std::deque<InFlight> in_flight_;
  std::deque<Queued> queued_;
  std::map<std::string, PendingRequest> pending_;
  std::deque<json::value> backlog_;
  // In order: when an open state query fails the run, when to poll an idle Pi again, and when to
  // stop waiting for its queued messages.
  std::optional<Clock::time_point> state_deadline_, settle_timer_, idle_deadline_;
  std::vector<std::string> last_steering_;
  // Filled once during start-up; it decides how a text beginning as a command is sent and when it
  // may go.
  std::set<std::string> extension_names_;
};

}  // namespace

asio::awaitable<void> run_session(SessionParams params) {
  return session_kit::run_new<Session>(std::move(params));
}

}  // namespace rovedizi::harness::pi
