#include "harness/cursor/run.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <deque>
#include <variant>

#include "harness/attachments.h"
#include "harness/cursor/frames.h"
#include "harness/cursor/store.h"
#include "harness/exit_report.h"
#include "harness/lossy_lines.h"
#include "harness/session_kit.h"
#include "process/child_env.h"
#include "process/line_queue.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "process/terminate.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/notifier.h"
#include "util/uuid.h"

namespace rovedizi::harness::cursor {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

asio::awaitable<void> tolerate_write_failure(error_code ec) {
  spdlog::debug("cursor: stdin write failed (tolerated): {}", ec.message());
  co_return;
}

// Writes each queued line with "\n"; closes stdin when the queue closes or a write fails.
asio::awaitable<void> write_stdin(int fd, std::shared_ptr<process::LineQueue> queue) {
  auto next = [queue] { return queue->next(); };
  auto writing = session_kit::write_lines(fd, next, tolerate_write_failure);
  co_await std::move(writing);
  queue->mark_writer_gone();
}

// The shim's output lines read together: the first `count` of `lines`, then the end of the
// output when `ended`. The strings past `count` are spare room kept for the next batch.
struct InLines {
  std::vector<std::string> lines;
  std::size_t count = 0;
  bool ended = false;
};
using InCommand = session_kit::CommandInput;
// The session ends: the shim is interrupted and retired.
using InSessionEnd = session_kit::StopInput;
// The running turn is interrupted: the shim parks.
using InTurnStop = session_kit::InterruptInput;
struct InStopDeadline {
  std::uint64_t generation = 0;
};
struct InReaderGone {};
using Input =
    std::variant<InLines, InCommand, InSessionEnd, InTurnStop, InStopDeadline, InReaderGone>;
using Inbox = session_kit::Inbox<Input>;
using session_kit::push;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

struct LoopParams {
  process::OwnedChild child;
  ConversationLock lock;
  std::shared_ptr<process::LineQueue> writer;
  process::UniqueFd stdin_fd;
  LossyLines stdout_lines;
  std::optional<LossyLines> stderr_lines;
  std::shared_ptr<StderrTail> tail;
  RunEventSender events;
  RunContext context;
  std::vector<Model> catalog;
  std::string cwd;
  std::optional<std::string> model;
  CursorSettings settings;
};

class FrameLoop : session_kit::SessionCore<LoopParams, Input> {
 public:
  FrameLoop(LoopParams params, asio::any_io_executor executor)
      : SessionCore(std::move(params), executor, 64),
        drained_(std::make_shared<DrainedSignal>(executor)),
        batch_back_(executor) {}

  // Ends the helpers when `run` could not (it threw, or the run task was cancelled).
  asio::awaitable<void> end_tasks() { co_await session_kit::end_helpers(tasks_, inbox_); }

  asio::awaitable<void> run() {
    start_tasks();
    auto taking = session_kit::take_inputs(
        out_, [this] { return inbox_.next(); }, [this](Input& input) { return handle(input); });
    co_await std::move(taking);
    co_await retire();
  }

 private:
  void start_tasks() {
    tasks_.spawn(write_stdin(p_.stdin_fd.release(), p_.writer), "cursor stdin");
    if (p_.stderr_lines) {
      tasks_.spawn(read_stderr(std::move(*p_.stderr_lines), p_.tail, drained_), "cursor stderr");
      p_.stderr_lines.reset();
    } else {
      drained_->raise();
    }
    tasks_.spawn(line_pump(), "cursor stdout");
    if (!session_kit::start_run_pumps(tasks_, p_.context, inbox_, "cursor")) steer_open_ = false;
    tasks_.spawn(reader_watch(), "cursor reader watch");
  }

  // The lines already read go to the loop together, in one input of at most kBatchLines, so a
  // busy shim costs a wake-up of the loop per batch rather than one per line. One batch is out
  // at a time, so no more lines wait ahead of a command or a stop than a batch holds; the loop
  // hands its strings back (`spare_lines_`), so their room is not allocated per line (up to
  // kKeptLineRoom each).
  asio::awaitable<void> line_pump() {
    for (;;) {
      while (batch_out_) co_await batch_back_.wait();
      InLines batch;
      batch.lines = std::move(spare_lines_);
      auto slot = [&]() -> std::string& {
        if (batch.count == batch.lines.size()) batch.lines.emplace_back();
        return batch.lines[batch.count];
      };
      while (batch.count < kBatchLines && p_.stdout_lines.buffered_line(slot())) ++batch.count;
      if (batch.count == 0) {
        auto line = co_await p_.stdout_lines.next_line();
        if (line && *line) {
          slot() = std::move(**line);
          ++batch.count;
          while (batch.count < kBatchLines && p_.stdout_lines.buffered_line(slot())) ++batch.count;
        } else {
          batch.ended = true;
        }
      }
      const bool ended = batch.ended;
      batch_out_ = true;
      if (!co_await push(inbox_, std::move(batch)) || ended) co_return;
    }
  }

  asio::awaitable<void> reader_watch() {
    while (!p_.events.reader_gone()) co_await sleep_for(std::chrono::milliseconds(200));
    Input gone{InReaderGone{}};
    co_await push(inbox_, std::move(gone));
  }

  // ---- events ----

  asio::awaitable<bool> emit(AgentEvent event) { return out_.send(std::move(event)); }

  asio::awaitable<void> emit_done(DoneStatus status, std::optional<std::string> error) {
    event::Done done;
    done.status = status;
    done.error = std::move(error);
    done.session_id = session_id_;
    AgentEvent event{std::move(done)};
    co_await emit(std::move(event));
    // The shim dropped, at the stop, every message it had not acknowledged: only those sent
    // after the stop can still be outstanding.
    if (stop_pending_) pending_steers_ = std::min(pending_steers_, steers_since_stop_);
    stop_pending_ = false;
    ++stop_generation_;
    settled_ = true;
    if (status == DoneStatus::Interrupted && interrupted_) {
      interrupt_done_ = true;
      retire_ = true;
    } else if (status == DoneStatus::Errored) {
      retire_ = true;
    } else {
      idle_ = pending_steers_ == 0 && steer_open_;
      if (pending_steers_ == 0 && !steer_open_) retire_ = true;
    }
  }

  // ---- inputs ----

  asio::awaitable<void> handle(Input& input) {
    if (auto* batch = std::get_if<InLines>(&input)) {
      co_await on_lines(*batch);
    } else if (auto* command = std::get_if<InCommand>(&input)) {
      if (interrupted_) co_return;
      if (!command->command) {
        steer_open_ = false;
        if (idle_ && pending_steers_ == 0) retire_ = true;
      } else {
        co_await on_steer(std::move(*command->command));
      }
    } else if (std::holds_alternative<InSessionEnd>(input)) {
      on_session_end();
    } else if (std::holds_alternative<InTurnStop>(input)) {
      if (!interrupted_) co_await on_turn_stop();
    } else if (auto* deadline = std::get_if<InStopDeadline>(&input)) {
      if (stop_pending_ && !interrupted_ && deadline->generation == stop_generation_) {
        spdlog::warn(
            "cursor: a stopped turn did not settle within {}s; retiring the shim session={}",
            std::chrono::duration_cast<std::chrono::seconds>(p_.settings.stop_settle).count(),
            session_id_.value_or(""));
        settled_ = true;
        co_await emit_done(DoneStatus::Interrupted, std::nullopt);
        retire_ = true;
      }
    } else if (std::holds_alternative<InReaderGone>(input)) {
      out_.mark_gone();
    }
  }

  void on_session_end() {
    if (interrupted_) return;
    interrupted_ = true;
    p_.writer->push(R"({"op":"interrupt"})");
    if (!p_.child.child().has_exited())
      escalation_ = tasks_.spawn(
          process::signal_escalation(p_.child, p_.settings.exit_wait, p_.settings.kill_grace),
          "cursor kill escalation");
  }

  asio::awaitable<void> on_turn_stop() {
    if (idle_) {
      co_await emit_done(DoneStatus::Interrupted, std::nullopt);
      co_return;
    }
    stop_pending_ = true;
    steers_since_stop_ = 0;
    ++stop_generation_;
    tasks_.spawn(
        session_kit::push_after(&inbox_, p_.settings.stop_settle, InStopDeadline{stop_generation_}),
        "cursor stop deadline");
    p_.writer->push(R"({"op":"stop"})");
  }

  asio::awaitable<void> on_steer(TurnCommand command) {
    ++pending_steers_;
    if (stop_pending_) ++steers_since_stop_;
    settled_ = false;
    idle_ = false;
    json::array images;
    if (!command.image_paths.empty())
      images = co_await inline_attachments(command.image_paths, kImageLimit, kTotalImageLimit);
    json::object options;
    if (command.config) {
      options = command.config->model_options;
      fill_option_defaults(p_.catalog, command.config->model, options);
    }
    p_.writer->push(steer_line(command.text, images, command.config, options));
  }

  // Each line in turn, as if each had come alone: the loop's checks between inputs run between
  // lines, and once it retires the rest are dropped, as queued inputs are.
  asio::awaitable<void> on_lines(InLines& batch) {
    for (std::size_t i = 0; i < batch.count && !retire_; ++i) {
      // Most frames of a turn are its text: read without a tree, and queued at once while the
      // run's reader has room (no reader is gone while the loop has not retired).
      if (auto text = streamed_text_event(batch.lines[i])) {
        if (!p_.events.try_send(*text)) co_await emit(std::move(*text));
      } else {
        co_await on_line(batch.lines[i]);
      }
      out_.check_reader();
    }
    if (batch.ended) retire_ = true;
    keep_line_room(batch.lines);
    spare_lines_ = std::move(batch.lines);
    batch_out_ = false;
    batch_back_.notify_all();
  }

  // A frame other than text (see `on_lines`).
  asio::awaitable<void> on_line(std::string_view line) {
    // The frame's tree lives only for this line: it is read into an arena whose first block
    // lies in this call's frame (a frame is rarely longer), which grows from the heap for
    // longer ones and is freed whole; the events copy out what they keep.
    alignas(16) unsigned char initial[4096];
    json::monotonic_resource arena(initial, sizeof initial);
    error_code ec;
    json::value value = json::parse(line, ec, &arena);
    // A text cut inside an emoji comes as a lone surrogate escape: read as U+FFFD. A line that
    // holds none is not read again.
    if (ec) {
      bool repaired = false;
      const std::string readable = util::repair_lone_surrogates(line, repaired);
      if (repaired) {
        ec.clear();
        value = json::parse(readable, ec, &arena);
      }
    }
    if (ec || !value.is_object()) {
      spdlog::debug("cursor: unparseable shim frame (skipped)");
      co_return;
    }
    const auto& frame = value.as_object();
    std::string_view ev = text_member(frame, "ev");
    if (ev == "fatal" || text_member(frame, "status") == "error") {
      std::string_view why = text_member(frame, "error");
      if (why.empty()) why = text_member(frame, "message");
      spdlog::warn("cursor: Cursor SDK run failed session={} error={}", session_id_.value_or(""),
                   why);
    }
    if (ev == "ready") {
      session_id_ = std::string(text_member(frame, "agentId"));
      std::string model = p_.model.value_or("");
      if (const auto* m = frame.if_contains("model"); m && m->is_string()) model = m->get_string();
      event::SessionStarted started{HarnessKind::Cursor, model,        {}, p_.cwd,
                                    *session_id_,        assistant_id_};
      AgentEvent event{std::move(started)};
      co_await emit(std::move(event));
    } else if (ev == "steered") {
      if (pending_steers_ > 0) --pending_steers_;
      settled_ = false;
      idle_ = false;
      co_await emit(session_kit::steered(assistant_id_));
    } else if (ev == "turn") {
      std::string_view status = text_member(frame, "status");
      DoneStatus done = DoneStatus::Completed;
      if (interrupted_ || stop_pending_)
        done = DoneStatus::Interrupted;
      else if (status == "error")
        done = DoneStatus::Errored;
      else if (status == "cancelled")
        done = DoneStatus::Interrupted;
      std::optional<std::string> error;
      if (const auto* e = frame.if_contains("error"); e && e->is_string())
        error = std::string(e->get_string());
      co_await emit_done(done, std::move(error));
    } else if (ev == "fatal") {
      bool stopped = interrupted_ || stop_pending_;
      std::string message = "cursor shim failed";
      if (const auto* m = frame.if_contains("message"); m && m->is_string())
        message = m->get_string();
      co_await emit_done(stopped ? DoneStatus::Interrupted : DoneStatus::Errored, message);
      retire_ = true;
    } else if (ev == "text" || ev == "thinking" || ev == "tool" || ev == "usage") {
      content_events(frame, content_);
      for (auto& e : content_) {
        if (!co_await emit(std::move(e))) break;
      }
      content_.clear();
    } else {
      spdlog::debug("cursor: unknown shim frame (skipped): {}", line.substr(0, 200));
    }
  }

  // ---- retirement ----

  asio::awaitable<void> retire() {
    if (!out_.gone() && !p_.events.reader_gone()) {
      if (!interrupted_ && !settled_) {
        auto exiting = p_.child.child().wait_for(std::chrono::milliseconds(500));
        auto status = co_await std::move(exiting);
        co_await wait_output_drained(*drained_);
        co_await emit_done(DoneStatus::Errored,
                           describe_unexpected_exit("cursor shim", status, *p_.tail));
      } else if (interrupted_ && !interrupt_done_) {
        co_await emit_done(DoneStatus::Interrupted, std::nullopt);
      }
    }
    // The escalation ends here, before the shim is reaped.
    if (escalation_) tasks_.cancel_task(*escalation_);
    // Taken while the shim still lives: once it exits on end of input, what it started is no
    // longer found under it.
    std::vector<process::TrackedDescendant> known;
    if (!p_.child.child().reaped()) known = co_await process::list_descendants(p_.child.pid());
    p_.writer->close();
    auto exiting = p_.child.child().wait_for(p_.settings.exit_wait);
    (void)co_await std::move(exiting);
    co_await p_.child.terminate(std::move(known), p_.settings.kill_grace);
    co_await session_kit::end_helpers(tasks_, inbox_);
    // The lock goes with the loop, after the shim has been reaped.
  }

  static constexpr std::size_t kBatchLines = 64;

  std::shared_ptr<DrainedSignal> drained_;
  bool batch_out_ = false;                // a batch of lines is on its way or being handled
  util::Notifier batch_back_;             // told when it is back
  std::vector<std::string> spare_lines_;  // a handled batch's strings, for the next
  std::vector<AgentEvent> content_;       // one content frame's events, room kept
  std::optional<std::string> session_id_;
  std::optional<util::TaskTracker::TaskId> escalation_;
  bool retire_ = false;
  session_kit::EventOut out_{p_.events, &retire_};
  bool interrupted_ = false;
  bool stop_pending_ = false;
  std::uint64_t stop_generation_ = 0;
  bool settled_ = false;
  bool interrupt_done_ = false;
  bool idle_ = false;
  std::uint64_t pending_steers_ = 0;     // messages sent to the shim and not yet "steered"
  std::uint64_t steers_since_stop_ = 0;  // of those, the ones sent after the pending stop
  bool steer_open_ = true;
};

asio::awaitable<void> drive(LoopParams params) {
  auto loop = std::make_unique<FrameLoop>(std::move(params), co_await asio::this_coro::executor);
  co_await session_kit::run_to_end(std::move(loop));
}

asio::awaitable<void> refuse(RunEventSender events) {
  event::Done done;
  done.status = DoneStatus::Errored;
  done.error = std::string(kFullAccessNeeded);
  AgentEvent event{std::move(done)};
  co_await events.send(std::move(event));
}

}  // namespace

void keep_line_room(std::vector<std::string>& lines) {
  for (auto& line : lines) {
    if (line.capacity() > kKeptLineRoom) std::string().swap(line);
  }
}

asio::awaitable<HarnessResult<RunHandle>> start_cursor_run(const CursorHarness& harness,
                                                           util::TaskTracker& tasks,
                                                           RunConfig config, RunContext context) {
  auto executor = co_await asio::this_coro::executor;
  const auto& settings = harness.settings();
  if (!allows_unasked_tools(config)) {
    auto [events, handle] = make_run_stream(executor);
    tasks.spawn(refuse(std::move(events)), "cursor refusal");
    co_return std::move(handle);
  }
  // Resume ids are checked before any catalog, store or lock work.
  if (config.resume_session && !valid_session_id(*config.resume_session))
    co_return std::unexpected(HarnessError::protocol("Invalid Cursor session id"));
  auto catalog = co_await harness.catalog_for_run();
  json::object options = config.model_options;
  fill_option_defaults(catalog, config.model, options);

  const fs::path root = state_dir(settings.env);
  auto choose = [root, resume = config.resume_session] { return choose_store(root, resume); };
  auto chosen = co_await util::run_blocking(choose);
  if (!chosen) co_return std::unexpected(chosen.error());
  auto lock = co_await acquire_conversation_lock(chosen->lock_file, settings.lock_wait);
  if (!lock) co_return std::unexpected(lock.error());

  auto command = co_await harness.shim_command();
  if (!command) co_return std::unexpected(command.error());

  process::ChildCommand child(command->program);
  child.args = command->args;
  for (const auto& [name, value] : config.environment) child.set_env(name, value);
  child.cwd = config.cwd.empty() ? std::nullopt : std::optional<std::string>(config.cwd);
  child.stdin_mode = process::Stdio::Pipe;
  child.stdout_mode = process::Stdio::Pipe;
  child.stderr_mode = process::Stdio::Pipe;
  child.new_process_group = true;
  if (chosen->store) child.set_env("ROVEDIZI_CURSOR_STATE_DIR", root.string());
  auto spawn_job = [child]() mutable {
    process::child_path(child, fs::path(child.program));
    return process::spawn_process(child);
  };
  auto spawned = co_await util::run_blocking(spawn_job);
  if (!spawned) {
    if (spawned.error() == std::errc::no_such_file_or_directory)
      co_return std::unexpected(HarnessError::binary_not_found("cursor shim " + command->program));
    co_return std::unexpected(HarnessError::io(spawned.error()));
  }
  auto owned = process::OwnedChild::from_spawned(executor, *spawned);
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("cursor shim has no stdin"));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("cursor shim has no stdout"));

  RunLine extra;
  if (chosen->store) extra.store_dir = chosen->store->string();
  extra.images = co_await inline_attachments(config.image_paths, kImageLimit, kTotalImageLimit);
  extra.silence_ms = settings.silence.count();
  auto writer = std::make_shared<process::LineQueue>(executor);
  writer->push(run_line(config, options, extra));

  auto [events, handle] = make_run_stream(executor);
  LoopParams params{std::move(owned),
                    std::move(*lock),
                    writer,
                    std::move(spawned->stdin_pipe),
                    LossyLines(executor, spawned->stdout_pipe.release()),
                    std::nullopt,
                    std::make_shared<StderrTail>(),
                    std::move(events),
                    std::move(context),
                    std::move(catalog),
                    config.cwd,
                    config.model,
                    settings};
  if (spawned->stderr_pipe.valid())
    params.stderr_lines.emplace(executor, spawned->stderr_pipe.release());
  tasks.spawn(drive(std::move(params)), "cursor run");
  co_return std::move(handle);
}

}  // namespace rovedizi::harness::cursor
