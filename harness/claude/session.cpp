#include "harness/claude/session.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/claude/control.h"
#include "harness/claude/launch.h"
#include "harness/claude/login_lock.h"
#include "harness/claude/messages.h"
#include "harness/claude/notices.h"
#include "harness/exit_report.h"
#include "harness/session_kit.h"
#include "process/terminate.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::claude {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits for a login refresh in flight (its result is not needed).
asio::awaitable<void> wait_for_refresh(std::filesystem::path config_dir) {
  co_await wait_for_login_refresh(std::move(config_dir), kLoginRefreshWait);
}

constexpr auto kSettleAfterInterruptAnswer = 3s;
constexpr auto kLateResultWindow = 3s;
constexpr auto kAnswerDeadline = 30s;
// How often the loop looks whether the engine dropped the event stream.
constexpr auto kReaderPoll = 200ms;
// Lines buffered from stdout before the reader waits for the loop.
constexpr std::size_t kMaxBufferedLines = 512;

// What the helper tasks hand the loop.
struct Input {
  enum class Kind { Line, OutputEnd, OutputError, Command, CommandsClosed, Interrupt, Stop };
  Kind kind;
  std::uint64_t generation = 0;  // of the program, for output items
  std::string line;
  std::error_code error;
  // Held apart: a command is far larger than a line, and the queue holds mostly lines.
  std::unique_ptr<TurnCommand> command;
};

// The loop's queue of inputs; pushing wakes the loop. Engine thread.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : wake(executor), space(executor) {
    wake.expires_at(Clock::time_point::max());
    space.expires_at(Clock::time_point::max());
  }
  void push(Input input) {
    if (input.kind == Input::Kind::Line) ++lines;
    items.push_back(std::move(input));
    wake.cancel();
  }
  std::optional<Input> pop() {
    if (items.empty()) return std::nullopt;
    Input input = std::move(items.front());
    items.pop_front();
    if (input.kind == Input::Kind::Line && lines-- == kMaxBufferedLines) space.cancel();
    return input;
  }
  // A line the loop is done with, kept for the reader to fill again (a line's room is then not
  // allocated per line); long ones and those past a few go, and a turn's end lets all go.
  void give_back(std::string line) {
    if (spare.size() < kSpareLines && line.capacity() <= kSpareRoom)
      spare.push_back(std::move(line));
  }
  std::string spare_line() {
    if (spare.empty()) return {};
    std::string line = std::move(spare.back());
    spare.pop_back();
    return line;
  }
  // An idle session keeps no spare lines.
  void drop_spare_lines() { spare = {}; }
  static constexpr std::size_t kSpareLines = 64;
  static constexpr std::size_t kSpareRoom = 1024;

  std::deque<Input> items;
  std::vector<std::string> spare;
  std::size_t lines = 0;
  asio::steady_timer wake;
  asio::steady_timer space;
};

asio::awaitable<void> read_stdout(std::unique_ptr<LossyLines> lines, std::shared_ptr<Inbox> inbox,
                                  std::uint64_t generation) {
  for (;;) {
    while (inbox->lines >= kMaxBufferedLines) {
      inbox->space.expires_at(Clock::time_point::max());
      co_await inbox->space.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The lines already read go in at once; only an empty buffer waits for the stream.
    std::string buffered = inbox->spare_line();
    if (lines->buffered_line(buffered)) {
      inbox->push(Input{Input::Kind::Line, generation, std::move(buffered), {}, {}});
      continue;
    }
    inbox->give_back(std::move(buffered));
    auto next = co_await lines->next_line();
    if (!next) {
      inbox->push(Input{Input::Kind::OutputError, generation, {}, next.error(), {}});
      co_return;
    }
    if (!*next) {
      inbox->push(Input{Input::Kind::OutputEnd, generation, {}, {}, {}});
      co_return;
    }
    inbox->push(Input{Input::Kind::Line, generation, std::move(**next), {}, {}});
  }
}

asio::awaitable<void> read_commands(std::shared_ptr<TurnCommandSource> source,
                                    std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto command = co_await source->next();
    if (!command) {
      inbox->push(Input{Input::Kind::CommandsClosed, 0, {}, {}, {}});
      co_return;
    }
    inbox->push(
        Input{Input::Kind::Command, 0, {}, {}, std::make_unique<TurnCommand>(std::move(*command))});
  }
}

asio::awaitable<void> watch_interrupts(util::WatchReceiver<std::uint64_t> interrupt,
                                       std::shared_ptr<Inbox> inbox) {
  for (;;) {
    bool changed = co_await interrupt.changed();
    if (!changed) co_return;
    inbox->push(Input{Input::Kind::Interrupt, 0, {}, {}, {}});
  }
}

asio::awaitable<void> watch_stop(util::WatchReceiver<bool> stop, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    if (stop.borrow()) {
      inbox->push(Input{Input::Kind::Stop, 0, {}, {}, {}});
      co_return;
    }
    bool changed = co_await stop.changed();
    if (!changed) co_return;
  }
}

// One open question of the program: asks the user, then answers the request.
asio::awaitable<void> ask_user(std::shared_ptr<InputBridge> bridge, ControlRequestFrame request,
                               ControlDecision decision, std::shared_ptr<FrameQueue> queue) {
  std::vector<UserInputQuestion> questions;
  if (auto* q = std::get_if<AskQuestions>(&decision))
    questions = q->questions;
  else
    questions.push_back(std::get<AskPermission>(decision).question);
  std::optional<std::vector<UserInputAnswer>> answers;
  if (bridge) {
    auto asked = bridge->ask_as(
        std::holds_alternative<AskPermission>(decision) ? InputKind::Approval : InputKind::Question,
        questions);
    answers = co_await std::move(asked);
  }
  std::string line = std::holds_alternative<AskQuestions>(decision)
                         ? question_answer_line(request, questions, answers)
                         : permission_answer_line(request, questions.front(), answers);
  queue->push(std::move(line));
}

struct PendingControl {
  std::string label;
  json::value value;
  Clock::time_point deadline;
};

class Session {
 public:
  Session(SessionStart start, ClaudeProcess process, RunEventSender events, RunContext context,
          std::shared_ptr<util::TaskTracker> tasks, asio::any_io_executor executor)
      : s_(std::move(start)),
        process_(std::move(process)),
        events_(std::move(events)),
        context_(std::move(context)),
        tasks_(std::move(tasks)),
        inbox_(std::make_shared<Inbox>(executor)) {
    queued_.entries[s_.first_uuid] = QueuedCommandState::JustSent;
    last_output_ = Clock::now();
  }

  asio::awaitable<void> run() {
    spdlog::debug("claude: session started pid={}", process_.child->pid());
    start_output_reader();
    if (context_.commands) {
      tasks_->spawn(read_commands(context_.commands, inbox_), "claude commands");
    } else {
      commands_open_ = false;
      process_.queue->request_end_of_input();
    }
    if (context_.interrupt)
      tasks_->spawn(watch_interrupts(*context_.interrupt, inbox_), "claude interrupts");
    if (context_.stop) tasks_->spawn(watch_stop(*context_.stop, inbox_), "claude stop");

    while (!ended_) {
      if (events_.reader_gone()) {
        spdlog::debug("claude: event stream dropped; ending the session");
        out_.mark_gone();
        break;
      }
      if (auto input = inbox_->pop()) {
        // Stdout lines, most of the inputs, skip the dispatch's own frame, and a stream event
        // whose events all go out at once is folded without a frame of its own either.
        if (input->kind == Input::Kind::Line) {
          if (input->generation == generation_) {
            LineRest rest = line_at_once(input->line);
            if (!std::holds_alternative<std::monostate>(rest))
              co_await finish_line(std::move(rest));
          }
          inbox_->give_back(std::move(input->line));
        } else {
          co_await handle(std::move(*input));
        }
        continue;
      }
      bool handled = co_await handle_deadlines();
      if (handled) continue;
      inbox_->wake.expires_at(next_wake());
      co_await inbox_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await end_session();
  }

 private:
  // Inputs.

  asio::awaitable<void> handle(Input input) {
    switch (input.kind) {
      case Input::Kind::Line:
        if (input.generation == generation_) {
          LineRest rest = line_at_once(input.line);
          co_await finish_line(std::move(rest));
        }
        break;
      case Input::Kind::OutputEnd:
        if (input.generation == generation_) co_await on_output_end();
        break;
      case Input::Kind::OutputError:
        if (input.generation == generation_) {
          AgentEvent event_out{event::Error{HarnessError::io(input.error).to_string()}};
          co_await send(std::move(event_out));
          ended_ = true;
        }
        break;
      case Input::Kind::Command:
        co_await on_command(std::move(*input.command));
        break;
      case Input::Kind::CommandsClosed:
        commands_open_ = false;
        process_.queue->request_end_of_input();
        break;
      case Input::Kind::Interrupt:
        on_interrupt();
        break;
      case Input::Kind::Stop:
        co_await on_stop();
        break;
    }
  }

  // A stdout line without the white space around it; empty when it is blank.
  static std::string_view trimmed(std::string_view raw) { return util::trim(raw); }

  // What a trimmed stdout line gives, built where it is returned (it is large, and there is one
  // per line).
  DecodedLine read_line(std::string_view line) {
    last_output_ = Clock::now();
    spdlog::trace("claude: << {}", line);
    return decode_frame_line(line);
  }

  // The line's frame, if it has one; a line that does not decode is logged and skipped.
  static ClaudeFrame* frame_of(DecodedLine& decoded) {
    if (auto* bad = std::get_if<UndecodableLine>(&decoded)) {
      spdlog::debug("claude: unparseable frame (skipped): {}", to_string(bad->error));
      return nullptr;
    }
    return &std::get<ClaudeFrame>(decoded);
  }

  // Events from `next` on that `emit_at_once` could not put out; the one at `next` is tracked.
  struct Pending {
    std::vector<AgentEvent> events;
    std::size_t next = 0;
  };

  // The frame's events put out as far as they go at once (see `emit_at_once`): none left once
  // all went out, else those that must wait, for `emit`. A stream event, the most frequent
  // frame, is folded by this alone, without a coroutine frame of its own.
  std::optional<Pending> fold_at_once(const ClaudeFrame& frame) {
    Pending pending{frame_events(frame)};
    if (emit_at_once(pending.events, pending.next)) {
      keep_room(std::move(pending.events));
      return std::nullopt;
    }
    return pending;
  }

  // What a stdout line leaves to be awaited once what it could do at once is done: nothing, a
  // frame other than a stream event, or a stream event's events that must wait.
  using LineRest = std::variant<std::monostate, ClaudeFrame, Pending>;

  // A stdout line, as far as it goes without waiting: a blank or unreadable line is skipped,
  // and a stream event, the most frequent frame, is folded in place.
  LineRest line_at_once(std::string_view raw) {
    std::string_view line = trimmed(raw);
    if (line.empty()) return {};
    auto decoded = read_line(line);
    ClaudeFrame* frame = frame_of(decoded);
    if (frame == nullptr) return {};
    if (!std::holds_alternative<StreamEventFrame>(*frame)) return std::move(*frame);
    if (auto pending = fold_at_once(*frame)) return std::move(*pending);
    return {};
  }

  asio::awaitable<void> finish_line(LineRest rest) {
    if (auto* frame = std::get_if<ClaudeFrame>(&rest)) {
      co_await on_frame(std::move(*frame));
    } else if (auto* pending = std::get_if<Pending>(&rest)) {
      co_await emit(std::move(pending->events), pending->next);
    }
  }

  asio::awaitable<void> on_frame(ClaudeFrame frame) {
    if (auto* r = std::get_if<ResultFrame>(&frame)) {
      if (s_.resume_unconfirmed && !stopping_ && !normalizer().init_seen &&
          is_missing_conversation(r->errors)) {
        spdlog::info("claude: session could not be restored; relaunching fresh session={}",
                     s_.config.resume_session.value_or(""));
        s_.resume_unconfirmed = false;
        co_await relaunch();
        co_return;
      }
      if (!stopping_ && !pending_interrupt_ && !activity_since_stop_ && last_stop_ &&
          Clock::now() - *last_stop_ < kLateResultWindow) {
        spdlog::debug("claude: late result of a stopped turn dropped");
        co_return;
      }
    }
    if (auto* f = std::get_if<SystemFrame>(&frame)) {
      // The program starts every turn with "init", also the follow-up turns it starts by
      // itself after a background task.
      if (f->subtype == "init") turn_in_flight_ = true;
      if (f->subtype == "background_tasks_changed" && context_.background_work)
        context_.background_work->store(f->tasks ? f->tasks->size() : 0);
    } else if (auto* f = std::get_if<ControlRequestFrame>(&frame)) {
      on_control_request(std::move(*f));
      co_return;
    } else if (auto* f = std::get_if<ControlResponseFrame>(&frame)) {
      co_await on_control_response(f->response);
      co_return;
    } else if (auto* f = std::get_if<UserFrame>(&frame)) {
      if (!f->message.parent_tool_use_id) {
        if (auto pos = pending_message_position(pending_, f->message.uuid)) {
          deferred_done_.reset();
          activity_since_stop_ = true;
          co_await emit_steered(*pos + 1);
        }
      }
    } else if (auto* f = std::get_if<CommandLifecycleFrame>(&frame)) {
      bool started = apply_command_lifecycle(queued_, f->command_uuid, f->state);
      if (started) {
        deferred_done_.reset();
        activity_since_stop_ = true;
      }
      if (started || is_terminal_command_state(f->state)) {
        if (auto pos = pending_message_position(pending_, f->command_uuid))
          co_await emit_steered(*pos + 1);
      }
      bool waiting = false;
      for (const auto& [uuid, state] : queued_.entries)
        waiting = waiting || state != QueuedCommandState::Started;
      if (!waiting && deferred_done_) {
        auto done = std::move(*deferred_done_);
        deferred_done_.reset();
        co_await send_done(std::move(done));
      }
      co_return;
    }
    if (auto pending = fold_at_once(frame))
      co_await emit(std::move(pending->events), pending->next);
  }

  // The frame's events, in a list that keeps its room from line to line (a line's events take
  // no allocation of their own), once the session has noted what the frame told.
  std::vector<AgentEvent> frame_events(const ClaudeFrame& frame) {
    std::vector<AgentEvent> events = std::move(line_events_);
    events.clear();
    normalize_frame(normalizer(), frame, stopping_ || pending_interrupt_, events);
    if (normalizer().init_seen && s_.resume_unconfirmed) {
      s_.resume_unconfirmed = false;
      process_.replay_log.reset();
    } else if (normalizer().init_seen) {
      process_.replay_log.reset();
    }
    return events;
  }

  void keep_room(std::vector<AgentEvent> events) {
    events.clear();
    line_events_ = std::move(events);
  }

  // Puts out at once, in order, the events from `next` on that need no waiting, each tracked
  // first; false at the first one that must wait (a turn's end, or a full stream), tracked and
  // left at `next` for `emit`.
  bool emit_at_once(std::vector<AgentEvent>& events, std::size_t& next) {
    for (; next < events.size(); ++next) {
      if (ended_) return true;
      AgentEvent& e = events[next];
      track_tools(e);
      if (last_stop_ && counts_as_activity(e)) activity_since_stop_ = true;
      if (std::holds_alternative<event::Done>(e.value) || !events_.try_send(e)) return false;
    }
    return true;
  }

  // The events from `next` on, in order, as `emit_at_once` left them: the one at `next` is
  // awaited (a turn's end, or room in a full stream), then the rest go at once while they can.
  asio::awaitable<void> emit(std::vector<AgentEvent> events, std::size_t next) {
    do {
      AgentEvent& e = events[next++];
      if (std::holds_alternative<event::Done>(e.value)) {
        if (!stopping_ && !pending_interrupt_ && messages_waiting()) {
          deferred_done_ = std::move(e);
          continue;
        }
        deferred_done_.reset();
        co_await send_done(std::move(e));
        if (stopping_) {
          turn_end_sent_while_stopping_ = true;
          co_return;
        }
        continue;
      }
      // `send` waits for room or notes the reader gone.
      co_await send(std::move(e));
    } while (!emit_at_once(events, next));
    keep_room(std::move(events));
  }

  asio::awaitable<void> send_done(AgentEvent done) {
    if (pending_interrupt_) {
      pending_interrupt_.reset();
      held_done_.reset();
      last_stop_ = Clock::now();
      activity_since_stop_ = false;
    }
    interrupt_settle_.reset();
    open_tools_.clear();
    inbox_->drop_spare_lines();
    co_await send(std::move(done));
    turn_in_flight_ = false;
  }

  // Also after the session has ended: its end still reports the turn it cut off.
  asio::awaitable<void> send(AgentEvent event) { co_await out_.send(std::move(event)); }

  void track_tools(const AgentEvent& e) {
    if (const auto* c = std::get_if<event::ToolCall>(&e.value)) open_tools_.insert(c->id);
    if (const auto* r = std::get_if<event::ToolResult>(&e.value)) open_tools_.erase(r->id);
    if (std::holds_alternative<event::Done>(e.value)) open_tools_.clear();
  }

  static bool counts_as_activity(const AgentEvent& e) {
    if (std::holds_alternative<event::ToolCall>(e.value) ||
        std::holds_alternative<event::ToolResult>(e.value) ||
        std::holds_alternative<event::InputRequested>(e.value) ||
        std::holds_alternative<event::Subagent>(e.value))
      return true;
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) return !t->text.empty();
    if (const auto* r = std::get_if<event::ReasoningDelta>(&e.value)) return !r->text.empty();
    return false;
  }

  bool messages_waiting() const {
    if (queued_.lifecycle_reported) {
      for (const auto& [uuid, state] : queued_.entries) {
        if (state != QueuedCommandState::Started) return true;
      }
      return false;
    }
    return !pending_.empty();
  }

  asio::awaitable<void> emit_steered(std::size_t count) {
    for (std::size_t i = 0; i < count && !pending_.empty(); ++i) {
      pending_.pop_front();
      auto ids = rotate_assistant_message_id(normalizer());
      AgentEvent event_out{event::Steered{std::move(ids.first), std::move(ids.second)}};
      co_await send(std::move(event_out));
    }
  }

  void on_control_request(ControlRequestFrame request) {
    auto decision =
        decide_control_request(request, s_.title_mode, approves_automatically(s_.config));
    if (auto* now = std::get_if<AnswerNow>(&decision)) {
      process_.queue->push(std::move(now->line));
      return;
    }
    tasks_->spawn(ask_user(context_.input, std::move(request), std::move(decision), process_.queue),
                  "claude question");
  }

  asio::awaitable<void> on_control_response(const ControlResponseBody& response) {
    if (pending_interrupt_ && response.request_id == *pending_interrupt_)
      interrupt_settle_ = Clock::now() + kSettleAfterInterruptAnswer;
    auto error = control_error_text(response);
    auto it = pending_controls_.find(response.request_id);
    if (it == pending_controls_.end()) {
      // The program also echoes the answers the engine gave to its own requests; only the
      // engine's requests are worth a warning.
      bool ours =
          response.request_id.starts_with("rovedizi_") || response.request_id.starts_with("int_");
      if (error && ours)
        spdlog::warn("claude: control request failed: {} request={}", *error, response.request_id);
      co_return;
    }
    PendingControl pending = std::move(it->second);
    pending_controls_.erase(it);
    if (!error) {
      change_failures_.erase(pending.label);
      co_return;
    }
    force_resend_ = true;
    auto known = change_failures_.find(pending.label);
    if (known != change_failures_.end() && known->second == pending.value) co_return;
    change_failures_[pending.label] = pending.value;
    AgentEvent failed{event::Error{"Claude could not change its " + pending.label + ": " + *error}};
    co_await send(std::move(failed));
  }

  asio::awaitable<void> on_command(TurnCommand command) {
    activity_since_stop_ = true;
    if (command.config) {
      ++change_counter_;
      bool forced = std::exchange(force_resend_, false);
      auto deadline = Clock::now() + kAnswerDeadline;
      std::string n = std::to_string(change_counter_);
      auto model = model_arg(*command.config);
      if (forced || model != model_arg(s_.config)) {
        std::string id = "rovedizi_model_" + n;
        json::object request;
        request["subtype"] = "set_model";
        if (model)
          request["model"] = *model;
        else
          request["model"] = nullptr;
        json::value value = model ? json::value(*model) : json::value(nullptr);
        pending_controls_[id] = PendingControl{"model", value, deadline};
        if (!process_.send(control_request(id, std::move(request)))) co_return fail_write();
      }
      auto settings = effort_settings(*command.config);
      if (forced || json::value(settings) != json::value(effort_settings(s_.config))) {
        std::string id = "rovedizi_settings_" + n;
        json::object request;
        request["subtype"] = "apply_flag_settings";
        request["settings"] = settings;
        pending_controls_[id] = PendingControl{"settings", settings, deadline};
        if (!process_.send(control_request(id, std::move(request)))) co_return fail_write();
      }
      s_.config = std::move(*command.config);
    }
    auto paths = command.image_paths;
    auto job = [paths]() { return inline_attachments(paths); };
    auto images = co_await util::run_blocking(job);
    std::string text = prompt_text(s_.config.reasoning, command.text);
    std::string uuid = util::new_uuid();
    pending_.push_back(uuid);
    queued_.entries[uuid] = QueuedCommandState::JustSent;
    turn_in_flight_ = true;
    std::string_view priority = open_tools_.empty() ? "now" : "next";
    if (!process_.send(user_frame(uuid, priority, text, images))) fail_write();
  }

  void fail_write() {
    spdlog::debug("claude: frame could not be queued; ending the session");
    ended_ = true;
  }

  void on_interrupt() {
    ++interrupt_counter_;
    std::string id = "rovedizi_stop_" + std::to_string(interrupt_counter_);
    pending_.clear();
    for (auto it = queued_.entries.begin(); it != queued_.entries.end();) {
      it = it->second == QueuedCommandState::Started ? std::next(it) : queued_.entries.erase(it);
    }
    pending_interrupt_ = id;
    interrupt_settle_.reset();
    last_stop_.reset();
    json::object request;
    request["subtype"] = "interrupt";
    request["cancel_queued"] = true;
    if (!process_.send(control_request(id, std::move(request)))) return fail_write();
    if (deferred_done_) {
      held_done_ = std::move(deferred_done_);
      deferred_done_.reset();
    }
  }

  asio::awaitable<void> on_stop() {
    if (stop_handled_) co_return;
    stop_handled_ = true;
    stopping_ = true;
    if (!process_.child->child().reaped()) {
      auto found = co_await process::list_descendants(process_.child->pid());
      process::merge_descendants(tracked_, found);
    }
    json::object request;
    request["subtype"] = "interrupt";
    process_.queue->push(control_request("int_1", std::move(request)));
    // The program ends by itself once its input ends; the signals follow only if it does not.
    process_.queue->request_end_of_input();
    kill_at_ = Clock::now() + s_.first_grace;
  }

  asio::awaitable<void> on_output_end() {
    spdlog::debug("claude: program output ended");
    if (s_.resume_unconfirmed && !stopping_ && !normalizer().init_seen) {
      co_await wait_output_drained(*process_.stderr_drained);
      bool missing = false;
      for (const auto& l : process_.stderr_tail->lines())
        missing = missing || names_missing_conversation(l);
      if (missing) {
        s_.resume_unconfirmed = false;
        co_await relaunch();
        co_return;
      }
    }
    ended_ = true;
  }

  // Deadlines. True when one was handled.

  asio::awaitable<bool> handle_deadlines() {
    auto now = Clock::now();
    if (kill_at_ && now >= *kill_at_) {
      kill_at_.reset();
      co_await end_process();
      co_return true;
    }
    if (interrupt_settle_ && now >= *interrupt_settle_) {
      interrupt_settle_.reset();
      pending_interrupt_.reset();
      if (held_done_) {
        auto done = std::move(*held_done_);
        held_done_.reset();
        co_await send_done(std::move(done));
      } else {
        AgentEvent event_out{event::Done{DoneStatus::Interrupted, std::nullopt, std::nullopt,
                                         normalizer().session_id}};
        co_await send_done(std::move(event_out));
      }
      co_return true;
    }
    if (auto at = steer_settle_at(); at && now >= *at) {
      for (auto it = queued_.entries.begin(); it != queued_.entries.end();) {
        it = it->second == QueuedCommandState::Started ? std::next(it) : queued_.entries.erase(it);
      }
      co_await emit_steered(pending_.size());
      auto done = std::move(*deferred_done_);
      deferred_done_.reset();
      co_await send_done(std::move(done));
      co_return true;
    }
    if (auto at = answer_deadline(); at && now >= *at) {
      for (auto it = pending_controls_.begin(); it != pending_controls_.end();) {
        if (it->second.deadline <= now) {
          spdlog::warn("claude: control request unanswered request={}", it->first);
          it = pending_controls_.erase(it);
        } else {
          ++it;
        }
      }
      force_resend_ = true;
      co_return true;
    }
    co_return false;
  }

  std::optional<Clock::time_point> steer_settle_at() const {
    if (!deferred_done_) return std::nullopt;
    auto period = lifecycle_quiet_period(queued_);
    if (!period) return std::nullopt;
    return last_output_ + *period;
  }

  std::optional<Clock::time_point> answer_deadline() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, p] : pending_controls_) {
      if (!earliest || p.deadline < *earliest) earliest = p.deadline;
    }
    return earliest;
  }

  Clock::time_point next_wake() const {
    Clock::time_point at = Clock::now() + kReaderPoll;
    for (auto candidate : {kill_at_, interrupt_settle_, steer_settle_at(), answer_deadline()}) {
      if (candidate && *candidate < at) at = *candidate;
    }
    return at;
  }

  // The end.

  // Ends the program and everything it started, after any login refresh has been saved.
  // A program already reaped may have left children behind: those it was seen with are still
  // ended (by their own pids; the group is not signalled after the reap).
  asio::awaitable<void> end_process() {
    auto& child = process_.child->child();
    if (!child.reaped() && !child.has_exited())
      co_await wait_for_login_refresh(process_.config_dir, kLoginRefreshWait);
    // A refresh the program began during the grace period is let finish before SIGKILL.
    process::OwnedChild::BeforeKill refresh = [config_dir = process_.config_dir]() {
      return wait_for_refresh(config_dir);
    };
    auto stopping = process_.child->terminate(tracked_, s_.second_grace, std::move(refresh));
    co_await std::move(stopping);
  }

  asio::awaitable<void> relaunch() {
    auto replay = process_.replay_log.value_or(std::vector<std::string>{});
    process_.replay_log.reset();
    co_await end_process();
    process_.queue->close();
    tasks_->cancel_task(output_task_);
    RunConfig fresh = s_.config;
    fresh.resume_session.reset();
    auto spawned = co_await spawn_cli(s_.executable, fresh, s_.title_mode, *tasks_);
    if (!spawned) {
      AgentEvent event_out{event::Error{spawned.error().to_string()}};
      co_await send(std::move(event_out));
      ended_ = true;
      co_return;
    }
    process_ = std::move(*spawned);
    tracked_.clear();
    start_output_reader();
    for (auto& line : replay) {
      if (!process_.send(std::move(line))) break;
    }
    if (!commands_open_) process_.queue->request_end_of_input();
    AgentEvent event_out{event::Error{std::string(kNotRestoredNotice)}};
    co_await send(std::move(event_out));
  }

  void start_output_reader() {
    ++generation_;
    output_task_ = tasks_->spawn(read_stdout(std::move(process_.stdout_lines), inbox_, generation_),
                                 "claude stdout");
  }

  asio::awaitable<void> end_session() {
    if (deferred_done_ && !out_.gone()) {
      auto done = std::move(*deferred_done_);
      deferred_done_.reset();
      co_await send_done(std::move(done));
    }
    if (!out_.gone() && !events_.reader_gone()) {
      if (stopping_) {
        if (!turn_end_sent_while_stopping_) {
          AgentEvent event_out{event::Done{DoneStatus::Interrupted, std::nullopt, std::nullopt,
                                           normalizer().session_id}};
          co_await send_done(std::move(event_out));
        }
      } else if (turn_in_flight_) {
        auto& child = process_.child->child();
        std::optional<int> status;
        if (!child.reaped()) {
          auto found = co_await process::list_descendants(child.pid());
          process::merge_descendants(tracked_, found);
          status = co_await child.wait_for(200ms);
        }
        co_await wait_output_drained(*process_.stderr_drained);
        std::string error = describe_unexpected_exit("claude", status, *process_.stderr_tail);
        AgentEvent event_out{
            event::Done{DoneStatus::Errored, std::nullopt, error, normalizer().session_id}};
        co_await send_done(std::move(event_out));
      }
    }
    co_await end_process();
    process_.queue->close();
  }

  NormalizerState& normalizer() { return s_.normalizer; }

  SessionStart s_;
  ClaudeProcess process_;
  RunEventSender events_;
  RunContext context_;
  std::shared_ptr<util::TaskTracker> tasks_;
  std::shared_ptr<Inbox> inbox_;
  std::uint64_t generation_ = 0;
  util::TaskTracker::TaskId output_task_ = 0;

  std::deque<std::string> pending_;
  QueuedCommands queued_;
  std::set<std::string> open_tools_;
  std::map<std::string, PendingControl> pending_controls_;
  std::map<std::string, json::value> change_failures_;
  std::uint64_t change_counter_ = 0;
  std::uint64_t interrupt_counter_ = 0;
  std::optional<std::string> pending_interrupt_;
  std::optional<Clock::time_point> interrupt_settle_;
  std::optional<AgentEvent> held_done_;
  std::optional<AgentEvent> deferred_done_;
  std::optional<Clock::time_point> last_stop_;
  std::optional<Clock::time_point> kill_at_;
  Clock::time_point last_output_;
  std::vector<process::TrackedDescendant> tracked_;
  std::vector<AgentEvent> line_events_;  // empty; kept for its room (see `frame_events`)

  bool turn_in_flight_ = true;
  bool force_resend_ = false;
  bool activity_since_stop_ = false;
  bool stopping_ = false;
  bool stop_handled_ = false;
  bool turn_end_sent_while_stopping_ = false;
  bool commands_open_ = true;
  bool ended_ = false;
  session_kit::EventOut out_{events_, &ended_};
};

}  // namespace

asio::awaitable<void> session_loop(SessionStart start, ClaudeProcess process, RunEventSender events,
                                   RunContext context, std::shared_ptr<util::TaskTracker> tasks) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_unique<Session>(std::move(start), std::move(process), std::move(events),
                                           std::move(context), tasks, executor);
  co_await session->run();
  session.reset();  // drops the event sender: the stream ends after the program is gone
  tasks->close();
  tasks->cancel();
  co_await tasks->wait();
}

}  // namespace rovedizi::harness::claude
