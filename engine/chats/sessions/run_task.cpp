#include "engine/chats/sessions/run_task.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/live_parts.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "chat_doc/tool_call.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/cloud_setup_steps.h"
#include "engine/chats/sessions/image_intake.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/segments.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/sessions/start_retry.h"
#include "engine/chats/sessions/turn_prompt.h"
#include "harness/codex/realtime/voice_link.h"
#include "harness/mock/mock_settings.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
namespace ev = harness::event;
using namespace asio::experimental::awaitable_operators;
using chat_doc::MessagePart;
using chat_doc::schema::EntryOutcome;
using harness::AgentEvent;
using harness::DoneStatus;
using registry::SessionStatus;
using Clock = std::chrono::steady_clock;

RunTimings read_timings(const util::EnvLookup& env, const std::string& chat_id,
                        bool reports_turn_end) {
  RunTimings t;
  auto ms = [&](const char* name) -> std::optional<std::uint64_t> {
    auto text = env(name);
    if (!text) return std::nullopt;
    return harness::mock::parse_count(*text);
  };
  if (chat_id.starts_with("voice-orchestrator-")) t.idle = std::chrono::milliseconds(300'000);
  if (auto v = ms("ROVEDIZI_SESSION_IDLE_MS")) t.idle = std::chrono::milliseconds(*v);
  if (!reports_turn_end) t.quiesce = std::chrono::milliseconds(120'000);
  if (auto v = ms("ROVEDIZI_TURN_QUIESCE_MS")) {
    if (*v == 0)
      t.quiesce.reset();
    else
      t.quiesce = std::chrono::milliseconds(*v);
  }
  return t;
}

namespace {

// The input bridge of a voice orchestrator chat's session, which also hands its voice link to
// the Codex adapter.
class VoiceInputBridge final : public EngineInputBridge,
                               public harness::codex::realtime::VoiceLinkCarrier {
 public:
  VoiceInputBridge(asio::any_io_executor executor, std::shared_ptr<InputWaiters> waiters,
                   std::shared_ptr<RunWake> wake,
                   std::shared_ptr<harness::codex::realtime::VoiceLink> link)
      : EngineInputBridge(std::move(executor), std::move(waiters), std::move(wake)),
        link_(std::move(link)) {}
  std::shared_ptr<harness::codex::realtime::VoiceLink> voice_link() const override { return link_; }

 private:
  std::shared_ptr<harness::codex::realtime::VoiceLink> link_;
};

// The adapter's stream as the run task reads it: a reader task moves each event here.
struct StreamInbox {
  std::deque<AgentEvent> items;
  bool ended = false;
};

asio::awaitable<void> pump_stream(harness::RunHandle handle, std::shared_ptr<StreamInbox> inbox,
                                  std::shared_ptr<RunWake> wake) {
  try {
    for (;;) {
      std::optional<AgentEvent> event = co_await handle.next();
      if (!event) break;
      inbox->items.push_back(std::move(*event));
      wake->notifier.notify_all();
    }
  } catch (...) {
    // Cancelled by the run's end: dropping the handle tells the adapter the reader is gone.
  }
  inbox->ended = true;
  wake->notifier.notify_all();
}

struct Sink {
  std::string doc_id;
  dochost::OpenChatDocPtr entry;
  Segment segment;
};

constexpr std::string_view kImageSuffix = ":image";

EntryOutcome outcome_for(DoneStatus s) {
  return s == DoneStatus::Interrupted ? EntryOutcome::Aborted : EntryOutcome::Complete;
}

AgentEvent made_up_done(DoneStatus status, std::optional<std::string> error = std::nullopt) {
  return AgentEvent{ev::Done{status, std::nullopt, std::move(error), std::nullopt}};
}

}  // namespace

class Run {
 public:
  Run(SessionsEngine& engine, RunStart start)
      : engine_(engine),
        s_(std::move(start)),
        live_(s_.live),
        run_id_(live_->session_id),
        chat_id_(s_.chat_id),
        kind_(live_->kind),
        doc_(*s_.entry->doc),
        stop_rx_(live_->stop.sender.subscribe()),
        timer_(engine.executor()) {}

  asio::awaitable<void> run();

 private:
  bool current() const { return engine_.is_live(chat_id_, run_id_); }
  void status(SessionStatus st, bool force = false, std::optional<std::string> last = std::nullopt,
              std::uint8_t outcome = TurnOutcome::None) {
    engine_.set_status(chat_id_, st, force, std::move(last), outcome, &run_id_);
  }
  std::int64_t now_ms() const { return util::now_unix_ms(); }

  asio::awaitable<bool> start();
  // The machine's setup steps as the reply's first parts, kept current until the setup ends or
  // the run is stopped; `created` is when an earlier run first wrote that reply.
  asio::awaitable<void> show_cloud_setup(cloud_setup::CloudSetupPtr setup,
                                         std::optional<std::int64_t> created);
  asio::awaitable<void> fail_start(std::string error);
  asio::awaitable<void> fold_image(AgentEvent event);
  // A transient start failure is retried through the start path; whether the run task hands
  // the turn on (or gives it up on a stop) instead of reporting the failure.
  asio::awaitable<bool> retry_failed_start(harness::HarnessError error);
  // An agent that ended its first turn with an error before any event of its own is started
  // once more (in a fresh provider session when the resumed one is gone).
  bool died_before_start(const ev::Done& done) const;
  // This run's turn as a start request for a retry (the flags and counts carried forward).
  StartRequest retry_request() const;
  void retry_after_startup_crash(const ev::Done& done);
  asio::awaitable<void> fold(AgentEvent event);
  asio::awaitable<void> process(AgentEvent event);
  asio::awaitable<void> route_subagent(AgentEvent wrapped);
  asio::awaitable<void> turn_end(ev::Done done, bool parked_at_done);
  void end_sequence(std::optional<std::string> last_completed, std::uint8_t outcome,
                    SessionStatus final_status);
  void sync_now();
  void flush_sinks();
  void finish_sink(Sink& sink, EntryOutcome outcome);
  bool has_queued_work();
  bool segment_finished() const;
  void poke_host();
  // Agent output after a limit signal clears it; an error text is kept for the end of the run.
  void note_limit_signal(const AgentEvent& event) {
    if (const auto* text = std::get_if<ev::TextDelta>(&event.value)) {
      if (text->text.find_first_not_of(" \t\r\n") != std::string::npos) limit_signal_.reset();
    } else if (std::holds_alternative<ev::ToolCall>(event.value)) {
      limit_signal_.reset();
    } else if (const auto* error = std::get_if<ev::Error>(&event.value)) {
      last_error_ = error->message;
    }
  }

  SessionsEngine& engine_;
  RunStart s_;
  LiveSessionPtr live_;
  const std::string run_id_;
  const std::string chat_id_;
  const harness::HarnessKind kind_;
  chat_doc::ChatDoc& doc_;
  util::WatchReceiver<bool> stop_rx_;
  asio::steady_timer timer_;

  bool steering_ = false, turn_end_ = true, continuation_end_ = true, parks_ = false;
  RunTimings timings_;
  Segment segment_;
  std::set<std::string> seen_tools_;
  std::set<std::string> image_keys_;
  std::map<std::string, std::string> exec_commands_;
  std::optional<Clock::time_point> parked_since_;
  bool stop_requested_ = false;
  bool interrupt_seen_ = false;
  std::optional<Clock::time_point> stop_deadline_;
  Clock::time_point sync_deadline_ = Clock::now();
  Clock::time_point last_output_ = Clock::now();
  Clock::time_point next_heartbeat_ = Clock::now();
  bool self_continued_ = false;
  bool session_started_ = false;
  std::optional<std::pair<std::string, std::string>> provider_session_;
  std::shared_ptr<StreamInbox> inbox_ = std::make_shared<StreamInbox>();
  util::TaskTracker::TaskId pump_ = 0;
  std::map<std::string, Sink> sinks_;
  std::set<std::string> closed_subagents_;
  bool ended_ = false;
  harness::RunGate::Hold run_hold_;  // the family's run lock, shared, for the whole run
  // The latest usage-limit signal (with its reset time, when known) and the last error text.
  std::optional<std::optional<std::chrono::system_clock::time_point>> limit_signal_;
  std::optional<std::string> last_error_;
};

asio::awaitable<bool> Run::start() {
  auto harness = live_->harness;
  harness::RunConfig config = s_.config;
  // The engine's own MCP server, for a run that names none.
  if (!config.mcp_server) {
    const auto& o = engine_.options();
    const bool automation = o.is_automation_chat && o.is_automation_chat(chat_id_);
    // On the pool: the chat's first run writes its credential file.
    auto entry = [source = o.mcp, chat = chat_id_, device = engine_.device_id(), automation] {
      return engine_mcp_server(source, chat, device, automation);
    };
    config.mcp_server = co_await util::run_blocking(entry);
  }
  // Read on the pool: a long transcript would hold the engine thread for tens of milliseconds.
  auto read_transcript = [doc = s_.entry->doc] { return chat_doc::schema::read_messages(*doc); };
  auto transcript = co_await util::run_blocking(read_transcript);
  if (s_.continuation_prompt) config.prompt = *s_.continuation_prompt;
  // Hand-over prompt for a chat that changed provider or was forked.
  {
    HandoverInput input;
    input.kind = kind_;
    input.provider_switched = chat_doc::schema::provider_switched(doc_);
    // Only a hand-over reads the copy (this input is never a side chat's): an ordinary turn
    // does not copy the whole transcript on the engine thread.
    if (transcript && input.provider_switched) input.transcript = *transcript;
    if (auto mark = chat_doc::schema::read_provider_session(doc_, kind_.wire_name())) {
      input.has_mark = true;
      input.mark_session = mark->session_id;
      input.mark_seen = mark->seen;
    }
    input.fork_history_session = chat_doc::schema::fork_history_session(doc_);
    auto prompt = handover_prompt(input, config.prompt, s_.message_id,
                                  config.resume_session.has_value(), config.resume_session);
    if (prompt) {
      config.prompt = std::move(*prompt);
      *live_->handover_given = true;
    }
  }
  // What the chat already shows: generated images are not taken in twice, and (for a resumed
  // agent session) tool calls it repeats are not shown again. A fresh agent session cannot
  // replay another session's calls, so its ids are its own (the mock agent uses the same ids in
  // every run).
  static const std::vector<chat_doc::SessionMessageEntry> kNoEntries;
  for (const auto& entry : transcript ? *transcript : kNoEntries) {
    for (const auto& part : entry.parts) {
      if (const auto* image = std::get_if<MessagePart::Image>(&part.value)) {
        image_keys_.insert(chat_id_ + image->id);
        if (image->id.ends_with(kImageSuffix))
          seen_tools_.insert(image->id.substr(0, image->id.size() - kImageSuffix.size()));
      } else if (const auto* tool = std::get_if<MessagePart::Tool>(&part.value)) {
        if (s_.config.resume_session) seen_tools_.insert(tool->id);
      }
    }
  }
  segment_.restart(util::new_uuid(), now_ms());
  if (auto setup = cloud_setup::current_setup(); setup && !setup->snapshot().shown) {
    std::optional<std::int64_t> created;
    const std::string setup_id = s_.message_id + ".cloud-setup";
    for (const auto& entry : transcript ? *transcript : kNoEntries) {
      if (entry.id == setup_id) created = entry.created_at;
    }
    auto showing = show_cloud_setup(setup, created);
    co_await std::move(showing);
  }
  // A new agent session starts with an empty context: the last one's use no longer holds.
  if (!config.resume_session) (void)chat_doc::schema::clear_context_usage(doc_);
  if (!config.resume_session && engine_.lost_session_notices_.erase(chat_id_) > 0) {
    inbox_->items.push_front(AgentEvent{ev::Error{
        "The provider no longer has this chat's earlier session, so this reply starts a new one"}});
  }
  // Cursor keeps no conversation of its own: its prompt carries the earlier user messages.
  if (kind_ == harness::HarnessKind::Cursor) {
    if (!transcript) {
      auto op_0 =
          fail_start(harness::HarnessError::protocol(transcript.error().message()).to_string());
      co_await std::move(op_0);
      co_return false;
    }
    config.prompt =
        cursor_prompt(config.prompt, *transcript, s_.message_id, config.resume_session.has_value());
  }
  harness::RunContext context;
  if (live_->voice_link) {
    context.input = std::make_shared<VoiceInputBridge>(engine_.executor(), live_->waiters,
                                                       live_->wake, live_->voice_link);
  } else {
    context.input =
        std::make_shared<EngineInputBridge>(engine_.executor(), live_->waiters, live_->wake);
  }
  context.commands = live_->commands;
  context.stop = live_->stop.sender.subscribe();
  context.interrupt = live_->interrupt.sender.subscribe();
  context.background_work = live_->background_work;
  if (live_->stop.sender.borrow()) {
    // Stopped before the agent was started: one interrupted Done, no start.
    inbox_->items.push_back(made_up_done(DoneStatus::Interrupted));
    inbox_->ended = true;
    *live_->started = true;
    co_return true;
  }
  if (kind_ != harness::HarnessKind::Cursor && kind_ != harness::HarnessKind::Opencode)
    config.prompt = agent_text(config.prompt, kind_);
  if (auto probe = engine_.options().credentials) {
    auto op_p = probe->prepare_run(kind_, config);
    std::optional<std::string> refused = co_await std::move(op_p);
    if (refused) {
      auto op_f = fail_start(harness::HarnessError::other(*refused).to_string());
      co_await std::move(op_f);
      co_return false;
    }
  }
  if (engine_.options().commit_hooks_dir && engine_.options().commit_credit_enabled &&
      engine_.options().commit_credit_enabled()) {
    auto dir = *engine_.options().commit_hooks_dir;
    auto env = engine_.options().env;
    auto job = [config, dir, env]() mutable {
      install_commit_hooks(config, dir, env);
      return config;
    };
    config = co_await util::run_blocking(job);
  }
  // An update of the family's program waits until this run ends, and a run that arrives while
  // an update is under way waits for it to end.
  if (engine_.options().harnesses) {
    auto gate = engine_.options().harnesses->run_gate();
    auto waiting = gate->wait_for_harness(kind_);
    run_hold_ = co_await std::move(waiting);
  }
  if (engine_.options().turn_started && !s_.idle)
    engine_.options().turn_started(chat_id_, config.cwd);
  auto op_1 = s_.idle ? harness->start_idle_runtime(std::move(config), std::move(context))
                      : harness->start_run(std::move(config), std::move(context));
  auto started = co_await std::move(op_1);
  if (!started) {
    const std::string error = started.error().to_string();
    auto op_r = retry_failed_start(started.error());
    if (co_await std::move(op_r)) co_return false;
    auto op_f = fail_start(error);
    co_await std::move(op_f);
    co_return false;
  }
  *live_->started = true;
  if (s_.idle) {
    // No turn runs: the session is parked from its start.
    parked_since_ = Clock::now();
    *live_->turn_running = false;
  }
  steering_ = harness->supports_steering();
  turn_end_ = harness->reports_turn_end();
  continuation_end_ = harness->reports_continuation_end();
  parks_ = steering_ && harness->parks_between_turns();
  harness::RunHandle handle = std::move(*started);
  pump_ =
      engine_.tasks_.spawn(pump_stream(std::move(handle), inbox_, live_->wake), "session stream");
  co_return true;
}

asio::awaitable<void> Run::fail_start(std::string error) {
  spdlog::warn("run failed to start chat={} harness={} error={}", chat_id_, kind_.wire_name(),
               error);
  auto op_2 = engine_.journal_event(chat_id_, AgentEvent{ev::Error{error}});
  co_await std::move(op_2);
  auto op_3 = engine_.journal_event(chat_id_, made_up_done(DoneStatus::Errored, error));
  co_await std::move(op_3);
  engine_.remove_live_if_current(chat_id_, run_id_);
  engine_.fail_start(chat_id_, segment_.id, &doc_, error, &run_id_);
  poke_host();
}

asio::awaitable<bool> Run::retry_failed_start(harness::HarnessError error) {
  if (s_.transient_retries >= kMaxTransientRetries || live_->stop_flag() || engine_.shutting_down())
    co_return false;
  auto op_1 = transient_start_failure(*live_->harness, error);
  if (!co_await std::move(op_1)) co_return false;
  const auto delay = start_retry_delay(s_.transient_retries);
  spdlog::warn(
      "run failed to start; retrying (transient) chat={} harness={} error={} attempt={} "
      "delay_ms={}",
      chat_id_, kind_.wire_name(), error.to_string(), s_.transient_retries + 1, delay.count());
  // The wait ends early on a stop of the chat or the engine's shutdown, which give the retry up.
  const auto until = Clock::now() + delay;
  while (Clock::now() < until && !live_->stop_flag() && !engine_.shutting_down()) {
    timer_.expires_at(until);
    co_await (live_->wake->notifier.wait() ||
              timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  const bool given_up = live_->stop_flag() || engine_.shutting_down();
  const bool current_run = current();
  engine_.remove_live_if_current(chat_id_, run_id_);
  if (given_up || !current_run) {
    spdlog::info("start retry given up chat={} stopped={}", chat_id_, live_->stop_flag());
    if (current_run) status(SessionStatus::Idle);
    poke_host();
    co_return true;
  }
  StartRequest retry = retry_request();
  retry.transient_retries = s_.transient_retries + 1;
  engine_.tasks_.spawn(retry_start(engine_, std::move(retry)), "start retry");
  co_return true;
}

StartRequest Run::retry_request() const {
  StartRequest retry;
  retry.chat_id = chat_id_;
  retry.config = s_.config;
  retry.harness = s_.harness;
  retry.message_id = s_.message_id;
  retry.images = s_.images;
  retry.stop_count_at_dispatch = s_.stop_count_at_dispatch;
  retry.auto_resume = s_.auto_resume;
  retry.is_retry = true;
  retry.crash_retry = s_.crash_retry;
  retry.transient_retries = s_.transient_retries;
  return retry;
}

bool Run::died_before_start(const ev::Done& done) const {
  return s_.retry_allowed && !s_.crash_retry && !session_started_ && !parked_since_ &&
         segment_.empty() && !stop_requested_ && done.status == DoneStatus::Errored;
}

void Run::retry_after_startup_crash(const ev::Done& done) {
  StartRequest retry = retry_request();
  retry.crash_retry = true;
  if (done.error && session_gone_text(*done.error)) {
    spdlog::warn("provider no longer has the resumed session; retrying once in a fresh one chat={}",
                 chat_id_);
    engine_.forget_provider_session(chat_id_, s_.config.resume_session, kind_, s_.config.cwd);
    retry.config.resume_session.reset();
  } else {
    spdlog::warn("run died before session start; retrying once (resume kept) chat={}", chat_id_);
  }
  // The run ends here without a journal line or a status change: the retry reports the turn.
  if (current()) live_->pending->stopped = true;
  live_->commands->close();
  engine_.remove_live_if_current(chat_id_, run_id_);
  engine_.tasks_.spawn(retry_start(engine_, std::move(retry)), "startup-crash retry");
  ended_ = true;
}

bool Run::segment_finished() const {
  for (const auto& part : segment_.parts) {
    if (const auto* tool = std::get_if<MessagePart::Tool>(&part.value)) {
      if (!tool->resolved && tool->id != "acp-plan") return false;
    } else if (const auto* input = std::get_if<MessagePart::Input>(&part.value)) {
      if (!input->resolved) return false;
    }
  }
  return true;
}

asio::awaitable<void> Run::show_cloud_setup(cloud_setup::CloudSetupPtr setup,
                                            std::optional<std::int64_t> created) {
  using asio::experimental::awaitable_operators::operator||;
  segment_.restart(s_.message_id + ".cloud-setup", now_ms());
  std::optional<std::int64_t> elapsed;
  if (created) elapsed = std::max<std::int64_t>(now_ms() - *created, 0);
  auto changes = setup->changes();
  auto stop = live_->stop.sender.subscribe();
  for (;;) {
    const auto snapshot = setup->snapshot();
    segment_.parts = cloud_setup_parts(snapshot.steps, s_.message_id, elapsed);
    auto synced = sync_segment(doc_, segment_, engine_.device_id());
    if (!synced) {
      spdlog::warn("cloud setup steps write failed chat={} error={}", chat_id_,
                   synced.error().message());
    }
    if (snapshot.ended || stop.borrow()) break;
    auto changed = changes.changed();
    auto stopped = stop.changed();
    auto woke = co_await (std::move(changed) || std::move(stopped));
    if (woke.index() == 1 || !std::get<0>(woke)) break;
  }
  if (segment_.entry && created && *created > 0 && *created < segment_.entry->start_time) {
    segment_.entry->start_time = *created;
  }
  setup->mark_shown();
}

void Run::sync_now() {
  if (segment_.dirty) {
    auto synced = sync_segment(doc_, segment_, engine_.device_id());
    if (!synced) spdlog::warn("segment sync failed chat={}", chat_id_);
    segment_.dirty = false;
  }
  flush_sinks();
}

void Run::flush_sinks() {
  for (auto& [id, sink] : sinks_) {
    if (!sink.segment.dirty) continue;
    auto synced = sync_segment(*sink.entry->doc, sink.segment, engine_.device_id());
    if (!synced) spdlog::warn("subagent sink flush failed doc={}", sink.doc_id);
    sink.segment.dirty = false;
  }
}

void Run::finish_sink(Sink& sink, EntryOutcome outcome) {
  auto finished = finish_segment(*sink.entry->doc, sink.segment, engine_.device_id(), outcome);
  if (!finished) spdlog::warn("subagent sink finish failed doc={}", sink.doc_id);
}

void Run::poke_host() {
  // The document host's drain sends the queue's next message once the chat is idle; wake it in
  // case the status changed after its last look.
  s_.entry->change.send(s_.entry->change.borrow() + 1);
}

bool Run::has_queued_work() {
  auto commands = chat_doc::schema::read_commands(doc_);
  if (!commands) return false;
  // Ids only: the transcript itself is not read on the engine thread.
  for (const auto& c : *commands) {
    if (c.status != chat_doc::SessionCommandStatus::Pending) continue;
    if (const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&c.payload.value)) {
      if (!chat_doc::schema::message_index(doc_, run->message_id)) return true;
    }
  }
  return false;
}

asio::awaitable<void> Run::route_subagent(AgentEvent wrapped) {
  const auto& sub = std::get<ev::Subagent>(wrapped.value);
  const std::string parent = sub.parent_tool_use_id;
  const AgentEvent& inner = *sub.event;
  const bool inner_done = std::holds_alternative<ev::Done>(inner.value);
  if (std::holds_alternative<ev::Steered>(inner.value) ||
      std::holds_alternative<ev::UserMessage>(inner.value)) {
    closed_subagents_.erase(parent);
  } else if (closed_subagents_.contains(parent) && !sinks_.contains(parent)) {
    co_return;
  }
  const std::string doc_id = subagent_doc_id(chat_id_, parent);
  const bool in_segment =
      std::any_of(segment_.parts.begin(), segment_.parts.end(), [&](const MessagePart& p) {
        const auto* tool = std::get_if<MessagePart::Tool>(&p.value);
        return tool && tool->id == parent;
      });
  if (in_segment) {
    if (!sinks_.contains(parent) && !inner_done) {
      for (auto& p : segment_.parts) {
        auto* tool = std::get_if<MessagePart::Tool>(&p.value);
        if (tool && tool->id == parent && chat_doc::is_agent_tool_call(tool->call))
          tool->subagent_ref = doc_id;
      }
    }
    chat_doc::parts::fold_event(segment_.parts, wrapped);
    if (!segment_.dirty) {
      segment_.dirty = true;
      sync_deadline_ = Clock::now() + timings_.sync_delay;
    }
  }
  if (!sinks_.contains(parent) && !inner_done && engine_.doc_host()) {
    auto op_4 = engine_.doc_host()->get_chat_doc(doc_id);
    auto opened = co_await std::move(op_4);
    if (!opened) {
      spdlog::warn("subagent doc open failed (chip-only) doc={}", doc_id);
    } else if (!sinks_.contains(parent)) {
      Sink sink{doc_id, std::move(*opened), {}};
      sink.segment.restart(util::new_uuid(), now_ms());
      sinks_.emplace(parent, std::move(sink));
      engine_.set_running_subagents(chat_id_, static_cast<std::uint32_t>(sinks_.size()));
      if (!in_segment) {
        (void)chat_doc::schema::write_subagent_part(doc_, parent, doc_id,
                                                    chat_doc::SubagentStatus::Running);
      }
    }
  }
  if (inner_done) {
    closed_subagents_.insert(parent);
    if (!in_segment) {
      const auto& d = std::get<ev::Done>(inner.value);
      (void)chat_doc::schema::write_subagent_part(doc_, parent, std::nullopt,
                                                  d.status == DoneStatus::Errored
                                                      ? chat_doc::SubagentStatus::Failed
                                                      : chat_doc::SubagentStatus::Done);
    }
  }
  auto it = sinks_.find(parent);
  if (it == sinks_.end()) co_return;
  Sink& sink = it->second;
  if (const auto* user = std::get_if<ev::UserMessage>(&inner.value)) {
    finish_sink(sink, EntryOutcome::Complete);
    chat_doc::SessionMessageEntry message;
    message.id = util::new_uuid();
    message.role = chat_doc::EntryRole::User;
    message.created_at = now_ms();
    message.device_id = engine_.device_id();
    message.parts.push_back(MessagePart{MessagePart::Text{"t0", user->text}});
    if (!chat_doc::schema::append_message(*sink.entry->doc, message))
      spdlog::warn("subagent steer write failed doc={}", sink.doc_id);
    sink.segment.restart(util::new_uuid(), now_ms());
  } else if (inner_done) {
    const auto& d = std::get<ev::Done>(inner.value);
    chat_doc::parts::fold_event(sink.segment.parts, inner);
    finish_sink(sink, outcome_for(d.status));
    // The subagent's transcript becomes a sidecar named after its document.
    engine_.publish_sink_transcript(chat_id_, sink.doc_id, sink.entry->doc);
    sinks_.erase(it);
    engine_.set_running_subagents(chat_id_, static_cast<std::uint32_t>(sinks_.size()));
  } else {
    chat_doc::parts::fold_event(sink.segment.parts, inner);
    if (!sink.segment.dirty && !segment_.dirty && sync_deadline_ <= Clock::now())
      sync_deadline_ = Clock::now() + timings_.sync_delay;
    sink.segment.dirty = true;
  }
}

asio::awaitable<void> Run::fold(AgentEvent event) {
  const AgentEvent* inner = &event;
  while (const auto* sub = std::get_if<ev::Subagent>(&inner->value)) inner = sub->event.get();
  if (std::holds_alternative<ev::GeneratedImage>(inner->value)) {
    auto op = fold_image(std::move(event));
    co_await std::move(op);
    co_return;
  }
  auto op = process(std::move(event));
  co_await std::move(op);
}

// A generated image is copied into the upload cache before it is shown; one the transcript
// already has (same key) is dropped, and one that cannot be copied shows as a failed tool
// result and an error. The events keep the subagent nesting they came with.
asio::awaitable<void> Run::fold_image(AgentEvent event) {
  std::vector<std::string> path;
  const AgentEvent* inner = &event;
  while (const auto* sub = std::get_if<ev::Subagent>(&inner->value)) {
    path.push_back(sub->parent_tool_use_id);
    inner = sub->event.get();
  }
  const ev::GeneratedImage image = std::get<ev::GeneratedImage>(inner->value);
  std::string key = chat_id_;
  for (const auto& parent : path) key += parent;
  key += image.id;
  if (image_keys_.contains(key)) co_return;
  std::expected<IngestedImage, std::string> taken =
      std::unexpected(std::string("Generated image intake is not configured"));
  if (const auto& intake = engine_.options().image_intake) {
    auto job = [source = image.path, folder = intake->folder, root = intake->allowed_root, key] {
      return ingest_generated_image(source, root, key, folder);
    };
    taken = co_await util::run_blocking(job);
  }
  std::vector<AgentEvent> out;
  if (taken) {
    image_keys_.insert(key);
    out.push_back(
        AgentEvent{ev::GeneratedImage{image.id, taken->path, taken->name, taken->mime_type}});
  } else {
    spdlog::warn("generated image import failed chat={} error={}", chat_id_, taken.error());
    std::string tool_id = image.id;
    if (tool_id.ends_with(kImageSuffix)) tool_id.resize(tool_id.size() - kImageSuffix.size());
    out.push_back(AgentEvent{ev::ToolResult{tool_id, true, std::nullopt, std::nullopt}});
    out.push_back(AgentEvent{ev::Error{"Generated image unavailable"}});
  }
  for (auto& e : out) {
    for (auto parent = path.rbegin(); parent != path.rend(); ++parent) {
      e = AgentEvent{ev::Subagent{*parent, std::make_shared<const AgentEvent>(std::move(e))}};
    }
    auto op = process(std::move(e));
    co_await std::move(op);
  }
}

asio::awaitable<void> Run::process(AgentEvent event) {
  if (const auto* limit = std::get_if<ev::LimitReached>(&event.value)) {
    // A later report of the same limit without its reset time does not forget the one known.
    const bool knows_reset = limit_signal_ && limit_signal_->has_value();
    if (limit->resets_at || !knows_reset) limit_signal_ = limit->resets_at;
    co_return;
  }
  note_limit_signal(event);
  if (std::holds_alternative<ev::Subagent>(event.value)) {
    auto op_5 = engine_.journal_event(chat_id_, event);
    co_await std::move(op_5);
    if (!sinks_.empty()) engine_.touch_status(chat_id_);
    auto op_6 = route_subagent(std::move(event));
    co_await std::move(op_6);
    co_return;
  }
  engine_.touch_status(chat_id_);
  last_output_ = Clock::now();
  if (const auto* req = std::get_if<ev::InputRequested>(&event.value)) {
    if (!current() || !live_->waiters->contains(req->request_id)) {
      spdlog::warn(
          "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this "
          "lifecycle) chat={} request={}",
          chat_id_, req->request_id);
      co_return;
    }
  }
  if (const auto* usage = std::get_if<ev::ContextUsage>(&event.value)) {
    if (!chat_doc::schema::write_context_usage(doc_, usage->tokens, usage->window))
      spdlog::warn("context usage write failed chat_id={}", chat_id_);
    co_return;
  }
  const bool parked_at_done = parked_since_.has_value();
  if (parked_since_ && !live_->pending->turns.empty() &&
      !std::holds_alternative<ev::SessionStarted>(event.value)) {
    // A turn was handed to the parked session: its output is that turn's, not a continuation.
    live_->pending->turns.erase(live_->pending->turns.begin());
    parked_since_.reset();
    *live_->turn_running = true;
    segment_.restart(util::new_uuid(), now_ms());
  } else if (parked_since_) {
    const bool early = Clock::now() - *parked_since_ < std::chrono::seconds(1);
    if (const auto* t = std::get_if<ev::TextDelta>(&event.value)) {
      if (early || t->text.empty()) co_return;
    }
    if (const auto* call = std::get_if<ev::ToolCall>(&event.value)) {
      if (early || (seen_tools_.contains(call->id) && call->id != "acp-plan")) co_return;
    }
    if (std::holds_alternative<ev::TextDelta>(event.value) ||
        std::holds_alternative<ev::ToolCall>(event.value)) {
      spdlog::info("parked session resumed by self-continued agent output chat={}", chat_id_);
      parked_since_.reset();
      self_continued_ = true;
      *live_->turn_running = true;
      segment_.restart(util::new_uuid(), now_ms());
      status(SessionStatus::Working, true);
    } else if (const auto* req = std::get_if<ev::InputRequested>(&event.value)) {
      auto it = live_->waiters->find(req->request_id);
      if (it != live_->waiters->end()) {
        InputWaiter waiter = it->second;
        live_->waiters->erase(it);
        waiter.complete(std::vector<harness::UserInputAnswer>{});
      }
      co_return;
    } else if (std::holds_alternative<ev::Steered>(event.value)) {
      parked_since_.reset();
      *live_->turn_running = true;
      status(SessionStatus::Working, true);
    } else if (std::holds_alternative<ev::Done>(event.value)) {
      parked_since_.reset();
    } else {
      co_return;
    }
  }
  if (const auto* r = std::get_if<ev::ReasoningDelta>(&event.value); r && r->text.empty())
    co_return;
  auto in_segment = [&](const std::string& id) {
    return std::any_of(segment_.parts.begin(), segment_.parts.end(), [&](const MessagePart& p) {
      const auto* tool = std::get_if<MessagePart::Tool>(&p.value);
      return tool && tool->id == id;
    });
  };
  if (const auto* call = std::get_if<ev::ToolCall>(&event.value); call && call->id != "acp-plan") {
    if (!in_segment(call->id) && seen_tools_.contains(call->id)) co_return;
    seen_tools_.insert(call->id);
  }
  if (const auto* result = std::get_if<ev::ToolResult>(&event.value);
      result && result->id != "acp-plan") {
    if (!in_segment(result->id) && seen_tools_.contains(result->id)) co_return;
  }
  if (const auto* done = std::get_if<ev::Done>(&event.value); done && died_before_start(*done)) {
    retry_after_startup_crash(*done);
    co_return;
  }
  if (auto* done = std::get_if<ev::Done>(&event.value)) {
    // A turn the engine's shutdown cut off ends as interrupted, whatever the agent said.
    if (done->status != DoneStatus::Completed && !parked_at_done && stop_requested_ &&
        engine_.shutting_down() && live_->interrupted_by_shutdown) {
      if (engine_.options().journal) {
        run_journal::write_shutdown_marker(engine_.options().journal->folder(), chat_id_, now_ms());
      }
      done->status = DoneStatus::Interrupted;
      done->error = "Run interrupted by engine shutdown";
    }
  }
  if (const auto* started = std::get_if<ev::SessionStarted>(&event.value)) {
    engine_.remember_provider_session(chat_id_, started->session_id, started->cwd, kind_);
    record_handover_session(doc_, *live_->handover_given, started->session_id);
    provider_session_ = std::make_pair(started->session_id, started->cwd);
    session_started_ = true;
  } else if (std::holds_alternative<ev::InputRequested>(event.value)) {
    status(SessionStatus::AwaitingInput);
  } else if (std::holds_alternative<ev::InputResolved>(event.value)) {
    status(SessionStatus::Working);
  } else if (const auto* steered = std::get_if<ev::Steered>(&event.value)) {
    auto op_7 = engine_.journal_event(chat_id_, event);
    co_await std::move(op_7);
    auto finished = finish_segment(doc_, segment_, engine_.device_id(), EntryOutcome::Complete);
    if (!finished) spdlog::warn("segment finish failed chat={}", chat_id_);
    engine_.note_last_message(chat_id_, segment_text(segment_.parts));
    segment_.restart(steered->next_assistant_message_id.value_or(util::new_uuid()), now_ms());
    status(SessionStatus::Working, true);
    if (current() && !live_->pending->turns.empty()) {
      const bool prepared = live_->pending->turns.front().prepared_prompt;
      live_->pending->turns.erase(live_->pending->turns.begin());
      // The steered turn was sent with a hand-over prompt: the provider session that took it
      // has now seen the whole conversation.
      if (prepared) {
        auto provider = engine_.remembered_provider_session(chat_id_);
        if (provider && !provider->session_id.empty())
          (void)chat_doc::schema::set_fork_history_session(doc_, provider->session_id);
      }
    }
    co_return;
  } else if (const auto* done = std::get_if<ev::Done>(&event.value)) {
    if (done->session_id && !done->session_id->empty()) {
      engine_.remember_provider_session(chat_id_, *done->session_id, s_.config.cwd, kind_);
      record_handover_session(doc_, *live_->handover_given, *done->session_id);
      if (!provider_session_ || provider_session_->first != *done->session_id)
        provider_session_ = std::make_pair(*done->session_id, s_.config.cwd);
    }
  }
  // A turn's done line is written by turn_end, once the finished reply is stored.
  if (!std::holds_alternative<ev::Done>(event.value)) {
    auto op_8 = engine_.journal_event(chat_id_, event);
    co_await std::move(op_8);
  }
  if (!(std::holds_alternative<ev::SessionStarted>(event.value) && !segment_.parts.empty()))
    chat_doc::parts::fold_event(segment_.parts, event);
  if (const auto* call = std::get_if<ev::ToolCall>(&event.value)) {
    auto tool = chat_doc::ToolCall::deserialize(boost::json::value(call->call.value));
    if (tool) {
      if (const auto* exec = std::get_if<chat_doc::ToolCall::Exec>(&tool->value))
        exec_commands_[call->id] = exec->command;
    }
  } else if (const auto* result = std::get_if<ev::ToolResult>(&event.value)) {
    auto it = exec_commands_.find(result->id);
    if (it != exec_commands_.end()) {
      if (engine_.options().command_output_hook)
        engine_.options().command_output_hook(chat_id_, s_.config.cwd, it->second, result->output,
                                              result->is_error);
      exec_commands_.erase(it);
    }
  }
  if (auto* done = std::get_if<ev::Done>(&event.value)) {
    ev::Done copy = *done;
    auto op_9 = turn_end(std::move(copy), parked_at_done);
    co_await std::move(op_9);
    co_return;
  }
  if (!segment_.parts.empty() && !segment_.dirty) {
    segment_.dirty = true;
    sync_deadline_ = Clock::now() + timings_.sync_delay;
  }
}

asio::awaitable<void> Run::turn_end(ev::Done done, bool parked_at_done) {
  // Open questions are dropped, never answered with nothing.
  if (current()) drop_waiters(*live_->waiters);
  for (auto& part : segment_.parts) {
    if (auto* input = std::get_if<MessagePart::Input>(&part.value)) input->resolved = true;
  }
  if (!segment_.empty()) {
    auto finished = finish_segment(doc_, segment_, engine_.device_id(), outcome_for(done.status));
    if (!finished) spdlog::warn("final segment finish failed chat={}", chat_id_);
    engine_.note_last_message(chat_id_, segment_text(segment_.parts));
  }
  flush_sinks();
  if (provider_session_ && chat_doc::schema::provider_switched(doc_)) {
    (void)chat_doc::schema::record_provider_session(
        doc_, kind_.wire_name(),
        chat_doc::ProviderSessionMark{provider_session_->first, provider_session_->second,
                                      std::nullopt});
  }
  // The finished reply is stored before the journal says the turn ended: once the done line is
  // there, the restart's recovery no longer looks at this turn.
  if (auto* host = engine_.doc_host()) {
    auto op_s = host->save_doc_snapshot(s_.entry);
    (void)co_await std::move(op_s);
  }
  {
    auto op_d = engine_.journal_event(chat_id_, AgentEvent{done});
    co_await std::move(op_d);
  }
  store::kill_point("after-done-line");
  if (done.status == DoneStatus::Completed && engine_.options().journal) {
    run_journal::remove_resume_marker(engine_.options().journal->folder(), chat_id_);
  }
  const bool interrupted_parkable = done.status == DoneStatus::Interrupted && steering_ && parks_;
  if (interrupted_parkable && current()) live_->pending->turns.clear();
  const bool pending = current() && !live_->pending->turns.empty();
  std::optional<std::string> last_completed;
  if (done.status == DoneStatus::Completed && !parked_at_done && !stop_requested_ && !pending &&
      !has_queued_work())
    last_completed = segment_.id;
  const bool update_pending = engine_.updates_pending_.contains(kind_.index());
  // A family that does not park between turns ends its session with the turn: its stream is
  // already ending, so a "parked" session would only swallow the next turn.
  const bool ends = done.status == DoneStatus::Errored ||
                    (done.status == DoneStatus::Interrupted && !interrupted_parkable) ||
                    !steering_ || !parks_ || stop_requested_ || update_pending;
  const std::uint8_t outcome =
      parked_at_done ? TurnOutcome::None : static_cast<std::uint8_t>(done.status);
  if (ends) {
    end_sequence(last_completed, outcome,
                 done.status == DoneStatus::Errored ? SessionStatus::Errored : SessionStatus::Idle);
    co_return;
  }
  segment_.restart(util::new_uuid(), now_ms());
  session_started_ = true;
  parked_since_ = Clock::now();
  stop_deadline_.reset();
  interrupt_seen_ = false;
  *live_->interrupt_requested = false;
  *live_->turn_running = false;
  self_continued_ = false;
  status(pending ? SessionStatus::Working : SessionStatus::Idle, false, last_completed,
         !parked_at_done && !pending ? outcome : TurnOutcome::None);
  poke_host();
}

void Run::end_sequence(std::optional<std::string> last_completed, std::uint8_t outcome,
                       SessionStatus final_status) {
  for (auto& [parent, sink] : sinks_) {
    (void)chat_doc::schema::write_subagent_part(doc_, parent, std::nullopt,
                                                chat_doc::SubagentStatus::Failed);
    finish_sink(sink, EntryOutcome::Aborted);
    engine_.publish_sink_transcript(chat_id_, sink.doc_id, sink.entry->doc);
  }
  sinks_.clear();
  engine_.set_running_subagents(chat_id_, 0);
  // The stop flag is set before the turns are taken: a turn handed over after this point is
  // refused instead of being answered Delivered and never run.
  std::vector<PendingTurn> orphans;
  const bool was_current = current();
  if (was_current)
    orphans = live_->pending->close_and_take();
  else
    live_->pending->stopped = true;
  // A turn the user stopped after it was handed over (the session was still parked, waiting for
  // its first output) ends here as interrupted: it is not run again in a new session.
  const std::uint64_t stops = engine_.stop_count(chat_id_);
  const auto stopped_turns = std::erase_if(
      orphans, [stops](const PendingTurn& turn) { return stops > turn.stops_at_handover; });
  if (stopped_turns > 0 && outcome == TurnOutcome::None) outcome = TurnOutcome::Interrupted;
  live_->commands->close();
  engine_.remove_live_if_current(chat_id_, run_id_);
  RunExit exit{chat_id_,        kind_,           final_status == SessionStatus::Errored,
               stop_requested_, was_current,     limit_signal_,
               last_error_,     s_.limit_attempt};
  engine_.classify_exit(exit, doc_);
  status(final_status, false, last_completed, outcome);
  if (!engine_.shutting_down() && !orphans.empty()) {
    engine_.tasks_.spawn(engine_.redispatch_orphans(chat_id_, std::move(orphans), kind_),
                         "orphaned steer re-dispatch");
  }
  ended_ = true;
  poke_host();
}

asio::awaitable<void> Run::run() {
  if (!co_await start()) co_return;
  timings_ = read_timings(engine_.options().env, chat_id_, turn_end_);
  next_heartbeat_ = Clock::now() + timings_.heartbeat;
  while (!ended_) {
    const auto now = Clock::now();
    if (stop_rx_.borrow() && !stop_requested_) {
      stop_requested_ = true;
      stop_deadline_ = now + timings_.stop_grace;
    }
    if (*live_->interrupt_requested && !interrupt_seen_) {
      interrupt_seen_ = true;
      if (!parks_) stop_requested_ = true;
      stop_deadline_ = now + timings_.stop_grace;
    }
    if (stop_deadline_ && now >= *stop_deadline_ && !parked_since_) {
      stop_deadline_.reset();
      auto op_10 = fold(made_up_done(DoneStatus::Interrupted));
      co_await std::move(op_10);
      continue;
    }
    if (stop_requested_ && parked_since_) {
      end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      break;
    }
    if (now >= next_heartbeat_) {
      engine_.touch_status(chat_id_);
      next_heartbeat_ = now + timings_.heartbeat;
    }
    if (parked_since_ && live_->background_work->load() == 0 &&
        (engine_.updates_pending_.contains(kind_.index()) ||
         now >= *parked_since_ + timings_.idle)) {
      spdlog::info("reaping idle persistent session chat={} live_subagents={}", chat_id_,
                   sinks_.size());
      if (current()) signal_stop(*live_);
      end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      break;
    }
    if ((segment_.dirty || std::any_of(sinks_.begin(), sinks_.end(),
                                       [](const auto& s) { return s.second.segment.dirty; })) &&
        now >= sync_deadline_) {
      sync_now();
    }
    if (!live_->wake->injected.empty()) {
      AgentEvent e = std::move(live_->wake->injected.front());
      live_->wake->injected.pop_front();
      auto op_11 = fold(std::move(e));
      co_await std::move(op_11);
      continue;
    }
    if (!inbox_->items.empty()) {
      AgentEvent e = std::move(inbox_->items.front());
      inbox_->items.pop_front();
      auto op_12 = fold(std::move(e));
      co_await std::move(op_12);
      continue;
    }
    if (inbox_->ended) {
      if (stop_requested_ || interrupt_seen_) {
        auto op_13 = fold(made_up_done(DoneStatus::Interrupted));
        co_await std::move(op_13);
      } else if (parked_since_) {
        end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      } else {
        auto op_14 = fold(made_up_done(DoneStatus::Errored, "harness stream ended without Done"));
        co_await std::move(op_14);
      }
      continue;
    }
    if (timings_.quiesce && !parked_since_ && !stop_requested_ && steering_ &&
        (self_continued_ || !continuation_end_) && segment_finished() && !segment_.empty() &&
        now >= last_output_ + *timings_.quiesce) {
      spdlog::warn(
          "turn quiesced: stream silent after completed output with no turn-end; parking "
          "(suspected "
          "missing harness Done) chat={} quiet_ms={}",
          chat_id_, timings_.quiesce->count());
      std::optional<std::string> last_completed = segment_.id;
      auto finished = finish_segment(doc_, segment_, engine_.device_id(), EntryOutcome::Complete);
      if (!finished) spdlog::warn("quiesce segment finish failed chat={}", chat_id_);
      engine_.note_last_message(chat_id_, segment_text(segment_.parts));
      segment_.restart(util::new_uuid(), now_ms());
      parked_since_ = Clock::now();
      *live_->turn_running = false;
      status(SessionStatus::Idle, false, last_completed, TurnOutcome::Completed);
      poke_host();
      continue;
    }
    // Wait for the next thing to do.
    Clock::time_point deadline = next_heartbeat_;
    if (stop_deadline_) deadline = std::min(deadline, *stop_deadline_);
    if (segment_.dirty || !sinks_.empty()) deadline = std::min(deadline, sync_deadline_);
    if (parked_since_) deadline = std::min(deadline, *parked_since_ + timings_.idle);
    if (timings_.quiesce && !parked_since_)
      deadline = std::min(deadline, last_output_ + *timings_.quiesce);
    timer_.expires_at(std::max(deadline, Clock::now()));
    co_await (live_->wake->notifier.wait() ||
              timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  live_->wake->closed = true;
  drop_waiters(*live_->waiters);
  if (pump_) engine_.tasks_.cancel_task(pump_);
}

asio::awaitable<void> run_task(SessionsEngine& engine, RunStart start) {
  Run run(engine, std::move(start));
  co_await run.run();
}

}  // namespace rovedizi::sessions
