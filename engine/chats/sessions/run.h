#pragma once

// The run task's own record (run_task.h starts it): one live session's run, from the agent's
// start through every turn to its end. Private to the run task's sources: run_task.cpp (the
// loop), run_start.cpp (starts and their retries) and run_events.cpp (folding the agent's
// events into the chat).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/sessions/cloud_setup_steps.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/segments.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/sessions/start_retry.h"
#include "harness/agent_event.h"
#include "harness/agent_notice.h"
#include "util/notifier.h"
#include "util/task_tracker.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/watch.h"

namespace rovedizi::sessions {

namespace ev = harness::event;
using chat_doc::MessagePart;
using chat_doc::schema::EntryOutcome;
using harness::AgentEvent;
using harness::DoneStatus;
using registry::SessionStatus;
using Clock = std::chrono::steady_clock;

// The stream's pump moves at most this many events ahead of the run: the rest of a fast agent's
// output waits in its own stream (and the agent, once that is full) instead of piling up here.
inline constexpr std::size_t kInboxBound = 256;

// The adapter's stream as the run task reads it: a reader task moves each event here.
struct StreamInbox {
  std::deque<AgentEvent> items;
  bool ended = false;
  // The stream's events moved here so far.
  std::uint64_t delivered = 0;
  // Set by the pump, which waits on it while the inbox is full (`pump_waiting`).
  std::unique_ptr<util::Notifier> room;
  bool pump_waiting = false;
  // Takes the first event; a waiting pump is told once half the bound is free again.
  AgentEvent take() {
    AgentEvent event = std::move(items.front());
    items.pop_front();
    if (pump_waiting && items.size() <= kInboxBound / 2) {
      pump_waiting = false;
      room->notify_all();
    }
    return event;
  }
  // Whether the stream's first `count` events have been taken out. Events the run made up
  // itself only ever come before the stream's.
  bool taken_through(std::uint64_t count) const {
    return delivered >= count && items.size() <= delivered - count;
  }
};

// A subagent's transcript document as the run writes it.
struct Sink {
  std::string doc_id;
  dochost::OpenChatDocPtr entry;
  Segment segment;
};

inline constexpr std::string_view kImageSuffix = ":image";

inline EntryOutcome outcome_for(DoneStatus s) {
  return s == DoneStatus::Interrupted ? EntryOutcome::Aborted : EntryOutcome::Complete;
}

inline AgentEvent made_up_done(DoneStatus status, std::optional<std::string> error = std::nullopt) {
  return AgentEvent{ev::Done{status, std::nullopt, std::move(error), std::nullopt}};
}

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

  boost::asio::awaitable<void> run();

 private:
  bool current() const { return engine_.is_live(chat_id_, run_id_); }
  void status(SessionStatus st, bool force = false, std::optional<std::string> last = std::nullopt,
              std::uint8_t outcome = TurnOutcome::None) {
    engine_.set_status(chat_id_, st, force, std::move(last), outcome, &run_id_);
  }
  std::int64_t now_ms() const { return util::now_unix_ms(); }

  boost::asio::awaitable<bool> start();
  // The steps of `start`, in its order. A step answering false has failed the start.
  using StartEntries = decltype(StartTranscript::entries);
  boost::asio::awaitable<void> attach_engine_mcp_server(harness::RunConfig& config);
  boost::asio::awaitable<std::shared_ptr<const StartTranscript>> current_start_transcript();
  void take_start_prompt(harness::RunConfig& config, const StartEntries& transcript);
  void note_shown_parts(const StartEntries& transcript);
  boost::asio::awaitable<void> show_owed_cloud_setup(const StartEntries& transcript);
  void note_new_agent_session(const harness::RunConfig& config);
  boost::asio::awaitable<bool> add_earlier_messages(harness::RunConfig& config,
                                                    const StartEntries& transcript);
  harness::RunContext run_context() const;
  boost::asio::awaitable<bool> prepare_credentials(harness::RunConfig& config);
  boost::asio::awaitable<void> install_commit_credit(harness::RunConfig& config);
  void begin_stream(const harness::Harness& harness, harness::RunHandle handle);
  // The machine's setup steps as the reply's first parts, kept current until the setup ends or
  // the run is stopped; `created` is when an earlier run first wrote that reply.
  boost::asio::awaitable<void> show_cloud_setup(cloud_setup::CloudSetupPtr setup,
                                                std::optional<std::int64_t> created);
  // Takes the family's run lock shared (waiting while an agent update of the family runs), or
  // answers true as soon as the session is stopped, which the start then honours without
  // starting the agent.
  boost::asio::awaitable<bool> wait_for_harness_or_stop();
  boost::asio::awaitable<void> fail_start(std::string error);
  boost::asio::awaitable<void> fold_image(AgentEvent event);
  // A transient start failure is retried through the start path; whether the run task hands
  // the turn on (or gives it up on a stop) instead of reporting the failure.
  boost::asio::awaitable<bool> retry_failed_start(harness::HarnessError error);
  // An agent that ended its first turn with an error before any event of its own is started
  // once more (in a fresh provider session when the resumed one is gone).
  bool died_before_start(const ev::Done& done) const;
  // This run's turn as a start request for a retry (the flags and counts carried forward).
  StartRequest retry_request() const;
  void retry_after_startup_crash(const ev::Done& done);
  // A usage-limit resend whose resumed provider session is gone, with an image of its message
  // no longer readable: a fresh session would get the message without it, so it is not
  // retried, and its wait is marked failed at the turn's end.
  boost::asio::awaitable<bool> resend_lost_its_images(const ev::Done& done) const;
  boost::asio::awaitable<void> fold(AgentEvent event);
  boost::asio::awaitable<void> process(AgentEvent event);
  // The steps of `process`, in its order. A step answering true has taken the event whole.
  void note_limit_reached(const ev::LimitReached& limit);
  boost::asio::awaitable<void> forward_subagent(AgentEvent event);
  // Whether the request asks for an approval; nothing (logged) when it names no waiter of the
  // engine's, and the request is dropped.
  std::optional<bool> approval_asked(const ev::InputRequested& req);
  void write_context_usage(const ev::ContextUsage& usage);
  // Whether the event repeats a tool call or result the chat already shows; a new call is noted.
  bool repeats_shown_tool(const AgentEvent& event);
  boost::asio::awaitable<bool> retry_startup_crash(const ev::Done& done);
  void end_as_cut_off(ev::Done& done, bool parked_at_done);
  // What the event tells of the session: its provider session, its status, a steer (which
  // takes the event whole).
  boost::asio::awaitable<bool> note_session_event(const AgentEvent& event);
  void note_session_started(const ev::SessionStarted& started);
  boost::asio::awaitable<void> take_steer(const AgentEvent& event);
  void note_done_session(const ev::Done& done);
  void fold_into_segment(const AgentEvent& event, std::optional<bool> asks_approval);
  void note_exec_command(const AgentEvent& event);
  // An event journaled in batches, folded without waiting for anything: the run's loop folds a
  // stream of them one after another without a coroutine per event. `now` is the time it is
  // folded at, as the loop read it.
  void fold_streamed(AgentEvent event, Clock::time_point now);
  // Folds `event` at once when it is journaled in batches (and answers true); any other event is
  // left to `fold`. The one place that tells the two apart.
  bool fold_if_streamed(AgentEvent& event, Clock::time_point now);
  // What an event that came while the session was parked did to the park.
  struct ParkExit {
    bool folds = false;        // the event is folded
    bool turn_handed = false;  // it belongs to a turn handed to the parked session
  };
  // Takes the session out of its park as the event asks (a turn handed to it, agent output of
  // its own, a steer, a Done).
  ParkExit leave_park(const AgentEvent& event);
  // After a fold: a changed segment is synced once the sync delay has passed.
  void note_segment_change();
  boost::asio::awaitable<void> route_subagent(AgentEvent wrapped);
  boost::asio::awaitable<void> turn_end(ev::Done done, bool parked_at_done);
  // The end of a turn for the usage-limit waits (records, replaces or removes the chat's).
  void classify_turn(bool errored, bool stopped_by_user);
  void end_sequence(std::optional<std::string> last_completed, std::uint8_t outcome,
                    SessionStatus final_status);
  void sync_now();
  // Streamed text and reasoning are journaled in batches: they are posted, and the journal
  // catches up before the run does anything else with the chat (its document, its status).
  static bool journaled_in_batches(const AgentEvent& event);
  // Whether the next thing the run does is fold another event that is journaled in batches, or
  // wait for more of the stream (the queue writes what was posted meanwhile).
  bool streaming_on(Clock::time_point now) const;
  boost::asio::awaitable<void> catch_up_journal();
  void flush_sinks();
  void finish_sink(Sink& sink, EntryOutcome outcome);
  bool has_queued_work();
  bool segment_finished() const;
  bool history_withheld() const { return slash_start_ && !*live_->handover_given; }
  // The idle time of a parked session (longer while subagents are open), its deadline, and the
  // quiet time after which a turn without a turn end is quiesced.
  std::chrono::milliseconds idle_time() const;
  Clock::time_point idle_deadline() const;
  std::chrono::milliseconds quiet_time() const;
  // Whether the parked session is to be reaped now; an idle deadline met while the agent reports
  // background work is deferred (logged) instead.
  bool reap_now(Clock::time_point now);
  // Waits for the next thing to do: a wake-up, `deadline`, or, while parked, the start of an
  // update of the family's agent.
  boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);
  // What an error text of this run's program tells, read by its adapter.
  harness::AgentNotice notice_of(std::string_view error_text) const;
  void poke_host();
  // Agent output after a limit signal clears it; the agent's last error text is kept for the end
  // of the run (an adapter's report of its program's exit is none of the agent's).
  void note_limit_signal(const AgentEvent& event) {
    if (const auto* text = std::get_if<ev::TextDelta>(&event.value)) {
      if (!util::is_blank(text->text, util::WhiteSpace::BlanksAndLineBreaks)) limit_signal_.reset();
    } else if (std::holds_alternative<ev::ToolCall>(event.value)) {
      limit_signal_.reset();
    } else if (const auto* error = std::get_if<ev::Error>(&event.value)) {
      if (error->program_exited)
        last_error_.reset();
      else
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
  boost::asio::steady_timer timer_;

  bool steering_ = false, turn_end_ = true, continuation_end_ = true, parks_ = false;
  RunTimings timings_;
  Segment segment_;
  std::set<std::string> seen_tools_;
  std::set<std::string> image_keys_;
  std::map<std::string, std::string> exec_commands_;
  std::optional<Clock::time_point> parked_since_;
  std::optional<Clock::time_point> idle_deferral_;
  bool idle_grace_ = false;
  std::optional<Clock::time_point> last_subagent_event_;
  bool stop_requested_ = false;
  bool interrupt_seen_ = false;
  std::optional<Clock::time_point> stop_deadline_;
  Clock::time_point sync_deadline_ = Clock::now();
  Clock::time_point last_output_ = Clock::now();
  Clock::time_point next_heartbeat_ = Clock::now();
  // When streamed output next refreshes the session row (which itself changes at most every
  // ten seconds): once a second is soon enough, and spares a lookup per streamed event.
  Clock::time_point next_touch_{};
  bool self_continued_ = false;
  // The run began with a slash command, which is never handed the missed conversation: until
  // a later turn hands it over, the session has not seen what its mark would claim.
  bool slash_start_ = false;
  bool session_started_ = false;
  std::optional<std::pair<std::string, std::string>> provider_session_;
  std::shared_ptr<StreamInbox> inbox_ = std::make_shared<StreamInbox>();
  util::TaskTracker::TaskId pump_ = 0;
  std::map<std::string, Sink> sinks_;
  std::set<std::string> closed_subagents_;
  bool ended_ = false;
  // Events were posted to the journal since the last wait for it.
  bool journal_behind_ = false;
  harness::RunGate::Hold run_hold_;  // the family's run lock, shared, for the whole run
  // The latest usage-limit signal (with its reset time, when known) and the agent's last error
  // text.
  std::optional<std::optional<std::chrono::system_clock::time_point>> limit_signal_;
  std::optional<std::string> last_error_;
  bool resend_images_gone_ = false;  // resend_lost_its_images held for this run's first Done
};

}  // namespace rovedizi::sessions
