// Starting a run's agent and retrying a start that failed.
#include "engine/chats/sessions/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/session_families.h"
#include "harness/voice_link/voice_link.h"
#include "registry/chat_rows.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/kept_error.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The input bridge of a voice orchestrator chat's session, which also hands its voice link to
// the Codex adapter.
class VoiceInputBridge final : public EngineInputBridge,
                               public harness::voice_link::VoiceLinkCarrier {
 public:
  VoiceInputBridge(asio::any_io_executor executor, std::shared_ptr<InputWaiters> waiters,
                   std::shared_ptr<RunWake> wake,
                   std::shared_ptr<harness::voice_link::VoiceLink> link)
      : EngineInputBridge(std::move(executor), std::move(waiters), std::move(wake)),
        link_(std::move(link)) {}
  std::shared_ptr<harness::voice_link::VoiceLink> voice_link() const override { return link_; }

 private:
  std::shared_ptr<harness::voice_link::VoiceLink> link_;
};

asio::awaitable<void> pump_stream(harness::RunHandle handle, std::shared_ptr<StreamInbox> inbox,
                                  std::shared_ptr<RunWake> wake) {
  try {
    inbox->room = std::make_unique<util::Notifier>(co_await asio::this_coro::executor);
    bool ended = false;
    while (!ended) {
      std::optional<AgentEvent> event = co_await handle.next();
      if (!event) break;
      // Every event queued by now goes in with it, up to the bound, and the run is woken once
      // for them all.
      while (event) {
        inbox->items.push_back(std::move(*event));
        ++inbox->delivered;
        if (inbox->items.size() >= kInboxBound) break;
        event = handle.try_next(ended);
      }
      wake->notifier.notify_all();
      while (inbox->items.size() >= kInboxBound) {
        inbox->pump_waiting = true;
        co_await inbox->room->wait();
      }
    }
  } catch (...) {
    // Cancelled by the run's end: dropping the handle tells the adapter the reader is gone.
  }
  inbox->ended = true;
  wake->notifier.notify_all();
}

std::vector<chat_doc::SessionMessageEntry> entry_copies(const chat_doc::SharedEntryList& entries) {
  std::vector<chat_doc::SessionMessageEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(*entry);
  return out;
}

const chat_doc::SharedEntryList& no_entries() {
  static const chat_doc::SharedEntryList kNoEntries;
  return kNoEntries;
}

}  // namespace

asio::awaitable<std::shared_ptr<const StartTranscript>> read_start_transcript(
    dochost::HostPort* host, dochost::OpenChatDocPtr entry) {
  if (host) {
    auto asking = host->tracked_transcript(entry);
    std::optional<dochost::TrackedTranscript> tracked = co_await std::move(asking);
    if (tracked) {
      auto out = std::make_shared<StartTranscript>();
      out->version = std::move(tracked->version);
      out->entries = std::move(tracked->entries);
      co_return out;
    }
  }
  // On the pool: a long transcript would hold the engine thread for tens of milliseconds. The
  // version first, so that any write during the read makes the run read again.
  auto read = [doc = entry->doc] {
    auto out = std::make_shared<StartTranscript>();
    out->version = doc->document().version();
    auto messages = chat_doc::schema::read_messages(*doc);
    if (!messages) {
      out->entries = std::unexpected(messages.error());
    } else {
      chat_doc::SharedEntryList entries;
      for (auto& message : *messages)
        entries.push_back(
            std::make_shared<const chat_doc::SessionMessageEntry>(std::move(message)));
      out->entries = std::move(entries);
    }
    return std::shared_ptr<const StartTranscript>(std::move(out));
  };
  std::shared_ptr<const StartTranscript> read_now = co_await util::run_blocking(read);
  co_return read_now;
}

asio::awaitable<bool> Run::start() {
  auto harness = live_->harness;
  harness::RunConfig config = s_.config;
  auto serving = attach_engine_mcp_server(config);
  co_await std::move(serving);
  auto reading = current_start_transcript();
  std::shared_ptr<const StartTranscript> read = co_await std::move(reading);
  const auto& transcript = read->entries;
  take_start_prompt(config, transcript);
  note_shown_parts(transcript);
  segment_.restart(util::new_uuid(), now_ms());
  auto showing = show_owed_cloud_setup(transcript);
  co_await std::move(showing);
  note_new_agent_session(config);
  // A family that keeps no conversation of its own gets the earlier user messages with the
  // prompt.
  const auto prompt_text = session_family(kind_).prompt;
  if (prompt_text == PromptText::WithEarlierMessages) {
    auto adding = add_earlier_messages(config, transcript);
    if (!co_await std::move(adding)) co_return false;
  }
  harness::RunContext context = run_context();
  // An update of the family's program waits until this run ends, and a run that arrives while
  // an update is under way waits for it to end, or for a stop, whichever comes first.
  auto waiting = wait_for_harness_or_stop();
  const bool stopped = co_await std::move(waiting);
  if (stopped) {
    // Stopped before the agent was started: one interrupted Done, no start.
    inbox_->items.push_back(made_up_done(DoneStatus::Interrupted));
    inbox_->ended = true;
    *live_->started = true;
    co_return true;
  }
  if (prompt_text == PromptText::Expanded) config.prompt = agent_text(config.prompt, kind_);
  auto preparing = prepare_credentials(config);
  if (!co_await std::move(preparing)) co_return false;
  auto installing = install_commit_credit(config);
  co_await std::move(installing);
  if (engine_.options().turn_started && !s_.idle)
    engine_.options().turn_started(chat_id_, config.cwd, s_.auto_resume);
  auto starting = s_.idle ? harness->start_idle_runtime(std::move(config), std::move(context))
                          : harness->start_run(std::move(config), std::move(context));
  auto started = co_await std::move(starting);
  if (!started) {
    const std::string error = started.error().to_string();
    auto retrying = retry_failed_start(started.error());
    if (co_await std::move(retrying)) co_return false;
    auto failing = fail_start(error);
    co_await std::move(failing);
    co_return false;
  }
  begin_stream(*harness, std::move(*started));
  co_return true;
}

asio::awaitable<void> Run::attach_engine_mcp_server(harness::RunConfig& config) {
  // The engine's own MCP server, for a run that names none.
  if (config.mcp_server) co_return;
  const auto& o = engine_.options();
  const bool automation = o.is_automation_chat && o.is_automation_chat(chat_id_);
  // On the pool: the chat's first run writes its credential file.
  auto entry = [source = o.mcp, chat = chat_id_, device = engine_.device_id(), automation] {
    return engine_mcp_server(source, chat, device, automation);
  };
  config.mcp_server = co_await util::run_blocking(entry);
}

asio::awaitable<std::shared_ptr<const StartTranscript>> Run::current_start_transcript() {
  // The start's read when nothing has changed the document since, else a read of its own. A
  // retried start reads afresh.
  std::shared_ptr<const StartTranscript> read = std::exchange(s_.transcript, nullptr);
  if (!read || s_.entry->doc->document().version() != read->version) {
    auto reading = read_start_transcript(engine_.doc_host(), s_.entry);
    read = co_await std::move(reading);
  }
  co_return read;
}

void Run::take_start_prompt(harness::RunConfig& config, const StartEntries& transcript) {
  if (s_.continuation_prompt) config.prompt = *s_.continuation_prompt;
  slash_start_ = !s_.idle && is_slash_command(config.prompt, kind_);
  // Hand-over prompt for a chat that changed provider or was forked. An idle start sends no
  // turn: the hand-over is left to the first turn that reaches its session.
  if (s_.idle) return;
  HandoverInput input;
  input.kind = kind_;
  input.provider_switched = chat_doc::schema::provider_switched(doc_);
  if (const auto& registry = engine_.options().registry) {
    auto row = registry::read_chat_row(*registry, chat_id_);
    input.side_chat = row && row->parent_chat_id.has_value();
  }
  // Only a hand-over reads the copy: an ordinary turn does not copy the whole transcript on
  // the engine thread.
  if (transcript && (input.provider_switched || input.side_chat))
    input.transcript = entry_copies(*transcript);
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

void Run::note_shown_parts(const StartEntries& transcript) {
  // What the chat already shows: generated images are not taken in twice, and (for a resumed
  // agent session) tool calls it repeats are not shown again. A fresh agent session cannot
  // replay another session's calls, so its ids are its own (the mock agent uses the same ids in
  // every run).
  ShownParts& shown = engine_.transcript_marks_for(chat_id_).shown;
  for (const ShownIds& ids : shown.of(transcript ? *transcript : no_entries(), shown_ids)) {
    for (const auto& id : ids.images) {
      image_keys_.insert(chat_id_ + id);
      if (id.ends_with(kImageSuffix))
        seen_tools_.insert(id.substr(0, id.size() - kImageSuffix.size()));
    }
    if (s_.config.resume_session) seen_tools_.insert(ids.tools.begin(), ids.tools.end());
  }
}

asio::awaitable<void> Run::show_owed_cloud_setup(const StartEntries& transcript) {
  auto setup = cloud_setup::current_setup();
  if (!setup || setup->snapshot().shown) co_return;
  std::optional<std::int64_t> created;
  const std::string setup_id = s_.message_id + ".cloud-setup";
  for (const auto& entry : transcript ? *transcript : no_entries()) {
    if (entry->id == setup_id) created = entry->created_at;
  }
  auto showing = show_cloud_setup(setup, created);
  co_await std::move(showing);
}

void Run::note_new_agent_session(const harness::RunConfig& config) {
  // A new agent session starts with an empty context: the last one's use no longer holds.
  if (!config.resume_session) (void)chat_doc::schema::clear_context_usage(doc_);
  // The notice goes with the first reply of the new session: an idle start has none yet, so it
  // stays owed (a parked session would drop it).
  if (!s_.idle && !config.resume_session && engine_.lost_session_notices_.erase(chat_id_) > 0) {
    inbox_->items.push_front(AgentEvent{ev::Error{
        "The provider no longer has this chat's earlier session, so this reply starts a new one"}});
  }
}

asio::awaitable<bool> Run::add_earlier_messages(harness::RunConfig& config,
                                                const StartEntries& transcript) {
  if (!transcript) {
    auto failing = fail_start(
        harness::HarnessError::protocol({}, util::KeptError(transcript.error())).to_string());
    co_await std::move(failing);
    co_return false;
  }
  config.prompt = cursor_prompt(config.prompt, entry_copies(*transcript), s_.message_id,
                                config.resume_session.has_value());
  co_return true;
}

harness::RunContext Run::run_context() const {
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
  return context;
}

asio::awaitable<bool> Run::prepare_credentials(harness::RunConfig& config) {
  auto probe = engine_.options().credentials;
  if (!probe) co_return true;
  auto preparing = probe->prepare_run(kind_, config);
  std::optional<credentials::RunRefusal> refused = co_await std::move(preparing);
  if (!refused) co_return true;
  auto failing = fail_start(std::string(to_string(*refused)));
  co_await std::move(failing);
  co_return false;
}

asio::awaitable<void> Run::install_commit_credit(harness::RunConfig& config) {
  if (!engine_.options().commit_hooks_dir || !engine_.options().commit_credit_enabled ||
      !engine_.options().commit_credit_enabled())
    co_return;
  auto dir = *engine_.options().commit_hooks_dir;
  auto env = engine_.options().env;
  auto job = [config, dir, env]() mutable {
    install_commit_hooks(config, dir, env);
    return config;
  };
  config = co_await util::run_blocking(job);
}

void Run::begin_stream(const harness::Harness& harness, harness::RunHandle handle) {
  *live_->started = true;
  if (s_.idle) {
    // No turn runs: the session is parked from its start.
    parked_since_ = Clock::now();
    *live_->turn_running = false;
  }
  steering_ = harness.supports_steering();
  turn_end_ = harness.reports_turn_end();
  continuation_end_ = harness.reports_continuation_end();
  parks_ = steering_ && harness.parks_between_turns();
  live_->wake->attach(handle.sent_events());
  pump_ =
      engine_.tasks_.spawn(pump_stream(std::move(handle), inbox_, live_->wake), "session stream");
}

asio::awaitable<bool> Run::wait_for_harness_or_stop() {
  // The stop is read first: a session stopped already does not queue for the family at all.
  auto stop = live_->stop.sender.subscribe();
  if (stop.borrow()) co_return true;
  if (!engine_.options().harnesses) co_return false;
  auto gate = engine_.options().harnesses->run_gate();
  auto stopping = [](util::WatchReceiver<bool> rx) -> asio::awaitable<void> {
    // A closed watch never reads true again: only the family's gate can end the race then.
    while (!rx.borrow()) {
      auto changing = rx.changed();
      const bool changed = co_await std::move(changing);
      if (changed) continue;
      auto waking = rx.notifier().wait();
      co_await std::move(waking);
    }
  }(std::move(stop));
  auto holding = gate->wait_for_harness(kind_);
  auto first = co_await (std::move(stopping) || std::move(holding));
  // A stop sent while the gate opened still wins: the user stopped the turn before it started.
  if (first.index() == 0 || live_->stop.sender.borrow()) co_return true;
  run_hold_ = std::move(std::get<1>(first));
  co_return false;
}

asio::awaitable<void> Run::fail_start(std::string error) {
  spdlog::warn("run failed to start chat={} harness={} error={}", chat_id_, kind_.wire_name(),
               error);
  // The error follows what the turn's message already shows (the setup steps), in that message.
  if (!segment_.entry) segment_.start_ms = now_ms();
  segment_.parts.push_back(MessagePart{MessagePart::Error{"e0", error}});
  std::expected<void, crdt::DocError> finished;
  {
    std::lock_guard lock(doc_.write_lock());  // a transcript read sees it whole
    finished = finish_segment(doc_, segment_, engine_.device_id(), EntryOutcome::Complete);
  }
  if (!finished)
    spdlog::warn("start failure entry failed chat={} error={}", chat_id_,
                 finished.error().message());
  // Stored before the journal says the turn ended, as a reply is: once the done line is there,
  // the restart's recovery no longer looks at this turn.
  if (auto* host = engine_.doc_host()) {
    auto saving = host->save_doc_snapshot(s_.entry);
    (void)co_await std::move(saving);
  }
  auto journaling_error = engine_.journal_event(chat_id_, AgentEvent{ev::Error{error}});
  co_await std::move(journaling_error);
  auto journaling_done = engine_.journal_event(chat_id_, made_up_done(DoneStatus::Errored, error));
  co_await std::move(journaling_done);
  store::kill_point("after-start-failure-line");
  engine_.remove_live_if_current(chat_id_, run_id_);
  status(SessionStatus::Errored, false, std::nullopt, TurnOutcome::Errored);
  poke_host();
}

asio::awaitable<bool> Run::retry_failed_start(harness::HarnessError error) {
  // An idle start has no turn to send again: its failure is final at once.
  if (s_.idle || s_.transient_retries >= kMaxTransientRetries) co_return false;
  auto classifying = transient_start_failure(*live_->harness, error);
  if (!co_await std::move(classifying)) co_return false;
  const auto delay = start_retry_delay(s_.transient_retries);
  spdlog::warn(
      "run failed to start; retrying (transient) chat={} harness={} error={} attempt={} "
      "delay_ms={}",
      chat_id_, kind_.wire_name(), error.to_string(), s_.transient_retries + 1, delay.count());
  // A stop of the chat or the engine's shutdown gives the retry up: at once when it came before
  // the failure (the turn was stopped, not broken), else when it ends the wait early.
  const auto until = Clock::now() + delay;
  while (Clock::now() < until && !live_->stop_flag() && !engine_.shutting_down()) {
    timer_.expires_at(until);
    co_await (live_->wake->notifier.wait() ||
              timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  const bool given_up = live_->stop_flag() || engine_.shutting_down();
  const bool current_run = current();
  // What the run showed before its start (the setup steps) ends with this attempt.
  if (segment_.entry) {
    auto finished = finish_segment(doc_, segment_, engine_.device_id(),
                                   given_up ? EntryOutcome::Aborted : EntryOutcome::Complete);
    if (!finished)
      spdlog::warn("setup entry finish failed chat={} error={}", chat_id_,
                   finished.error().message());
  }
  engine_.remove_live_if_current(chat_id_, run_id_);
  if (given_up || !current_run) {
    spdlog::info("start retry given up chat={} stopped={}", chat_id_, live_->stop_flag());
    if (current_run) {
      // The turn ends as interrupted; one the shutdown cut off resumes at the next start.
      const bool cut_off = engine_.shutting_down() && live_->interrupted_by_shutdown;
      if (cut_off && engine_.options().journal)
        run_journal::write_shutdown_marker(engine_.options().journal->folder(), chat_id_, now_ms());
      auto journaling = engine_.journal_event(
          chat_id_,
          made_up_done(DoneStatus::Interrupted,
                       cut_off ? std::optional<std::string>("Run interrupted by engine shutdown")
                               : std::nullopt));
      co_await std::move(journaling);
      status(SessionStatus::Idle, false, std::nullopt, TurnOutcome::Interrupted);
    }
    poke_host();
    co_return true;
  }
  StartRequest retry = retry_request();
  retry.transient_retries = s_.transient_retries + 1;
  engine_.tasks_.spawn(retry_start(engine_, std::move(retry), RetryKind::Transient), "start retry");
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
  // A resend after a usage limit stays that resend.
  retry.limit_attempt = s_.limit_attempt;
  retry.continuation_prompt = s_.continuation_prompt;
  retry.is_retry = true;
  retry.crash_retry = s_.crash_retry;
  retry.transient_retries = s_.transient_retries;
  return retry;
}

bool Run::died_before_start(const ev::Done& done) const {
  return s_.retry_allowed && !s_.crash_retry && !s_.idle && !session_started_ && !parked_since_ &&
         segment_.empty() && !stop_requested_ && done.status == DoneStatus::Errored;
}

asio::awaitable<bool> Run::resend_lost_its_images(const ev::Done& done) const {
  if (!s_.limit_attempt || s_.images.empty() || !done.error ||
      notice_of(*done.error) != harness::AgentNotice::SessionGone)
    co_return false;
  auto check = [images = s_.images] {
    return std::any_of(images.begin(), images.end(),
                       [](const std::string& path) { return ::access(path.c_str(), R_OK) != 0; });
  };
  co_return co_await util::run_blocking(check);
}

harness::AgentNotice Run::notice_of(std::string_view error_text) const {
  return live_ && live_->harness ? live_->harness->read_notice(error_text)
                                 : harness::read_notice(error_text);
}

void Run::retry_after_startup_crash(const ev::Done& done) {
  StartRequest retry = retry_request();
  retry.crash_retry = true;
  if (done.error && notice_of(*done.error) == harness::AgentNotice::SessionGone) {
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
  engine_.tasks_.spawn(retry_start(engine_, std::move(retry), RetryKind::StartupCrash),
                       "startup-crash retry");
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

}  // namespace rovedizi::sessions
