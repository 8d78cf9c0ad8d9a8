// The sessions engine's deliveries and starts: a user message into the document, the turn
// handed to a live session or a new one started (resume, provider switch, credentials).
#include "engine/chats/sessions/sessions_engine.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/segments.h"
#include "engine/chats/sessions/session_error.h"
#include "engine/chats/sessions/session_families.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "harness/families/seed_families.h"
#include "harness/voice_link/voice_link.h"
#include "registry/chat_rows.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using engine::EngineError;
using registry::SessionStatus;

// ---- Delivery and start ----

namespace {
// How a steer waits for the session of a turn still being started.
constexpr auto kStartWaitPoll = std::chrono::milliseconds(10);
constexpr auto kStartWaitLimit = std::chrono::seconds(15);

// A chat's start claim, given back however start_turn ends: a cancelled wait inside it throws.
class StartClaim {
 public:
  StartClaim(std::set<std::string, std::less<>>& claims, std::string chat_id)
      : claims_(&claims), chat_id_(std::move(chat_id)) {}
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  ~StartClaim() { release(); }
  void release() {
    if (claims_) std::exchange(claims_, nullptr)->erase(chat_id_);
  }

 private:
  std::set<std::string, std::less<>>* claims_;
  std::string chat_id_;
};
}  // namespace

std::expected<void, EngineError> SessionsEngine::append_user_message(chat_doc::ChatDoc& doc,
                                                                     const std::string& message_id,
                                                                     const std::string& text,
                                                                     std::int64_t at_ms) {
  // A known id is a re-send. The check, the entry's edits and their commit happen under the
  // write lock, so a transcript read on the pool never sees the entry without its parts.
  auto written = dochost::write_user_message(doc, message_id, text, at_ms, options_.device_id);
  if (!written) return std::unexpected(EngineError::doc(written.error()));
  return {};
}

std::optional<std::string> SessionsEngine::prepare_prompt(const std::string& chat_id,
                                                          HarnessKind kind,
                                                          const std::string& prompt,
                                                          bool handover_given,
                                                          chat_doc::ChatDoc* doc) {
  if (handover_given || !doc) return std::nullopt;
  std::optional<std::string> session;
  if (auto p = remembered_provider_session(chat_id); p && !p->session_id.empty())
    session = p->session_id;
  HandoverInput input;
  input.provider_switched = chat_doc::schema::provider_switched(*doc);
  if (options_.registry) {
    auto row = registry::read_chat_row(*options_.registry, chat_id);
    input.side_chat = row && row->parent_chat_id.has_value();
  }
  // Only a hand-over reads the transcript; an ordinary turn does not pay for it.
  if (!input.provider_switched && !input.side_chat) return std::nullopt;
  if (auto m = chat_doc::schema::read_messages(*doc)) input.transcript = std::move(*m);
  if (auto mark = chat_doc::schema::read_provider_session(*doc, kind.wire_name())) {
    input.has_mark = true;
    input.mark_session = mark->session_id;
    input.mark_seen = mark->seen;
  }
  input.kind = kind;
  input.fork_history_session = chat_doc::schema::fork_history_session(*doc);
  return handover_prompt(input, prompt, std::nullopt, true, session);
}

asio::awaitable<std::expected<dochost::DeliverOutcome, EngineError>>
SessionsEngine::deliver_message(std::string chat_id, std::string prompt,
                                std::optional<std::string> message_id, std::int64_t now_ms) {
  using dochost::DeliverOutcome;
  // A chat whose turn is being started reads as working before its session exists: the steer
  // waits for that session instead of finding none.
  if (!find_live(chat_id) && starting_turns_.contains(chat_id)) {
    asio::steady_timer timer(executor_);
    const auto deadline = std::chrono::steady_clock::now() + kStartWaitLimit;
    while (!find_live(chat_id) && starting_turns_.contains(chat_id) &&
           std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kStartWaitPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  auto live = find_live(chat_id);
  if (!live || !live->usable() || !doc_host_) co_return DeliverOutcome::NoLiveSession;
  if (auto refusal = native_skill_refusal(prompt, live->kind)) {
    co_return std::unexpected(
        EngineError::from(SessionError{SessionError::Case::ForeignSkill, std::move(*refusal)}));
  }
  const std::string session_id = live->session_id;
  const std::string id = message_id.value_or(util::new_uuid());
  auto opening = doc_host_->get_chat_doc(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  dochost::OpenChatDocPtr entry = std::move(*opened);
  if (!is_live(chat_id, session_id) || !live->usable()) co_return DeliverOutcome::NoLiveSession;
  // A full command channel is waited on; from here to the send nothing awaits, so the room
  // found is the turn's.
  std::shared_ptr<CommandChannel> commands = live->commands;
  const bool room = co_await commands->wait_for_room();
  if (!room || !is_live(chat_id, session_id) || !live->usable())
    co_return DeliverOutcome::NoLiveSession;
  if (update_pending(live->kind)) co_return DeliverOutcome::AgentUpdatePending;
  auto prepared =
      prepare_prompt(chat_id, live->kind, prompt, *live->handover_given, entry->doc.get());
  // The user entry exists before the turn is handed over; a re-send of its id adds nothing.
  auto appended =
      append_user_message(*entry->doc, id, prompt, std::min(now_ms, util::now_unix_ms()));
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  std::optional<harness::RunConfig> config;
  if (auto it = last_configs_.find(chat_id); it != last_configs_.end()) {
    config = it->second;
    config->prompt = prompt;
  }
  PendingTurn turn{
      prompt, id, config, prepared.has_value(), *live->handover_given, stop_count(chat_id)};
  if (live->commands->full() || !live->pending->push(turn)) co_return DeliverOutcome::NoLiveSession;
  if (!live->commands->try_send(harness::TurnCommand{
          agent_text(prepared.value_or(prompt), live->kind), {}, id, std::nullopt})) {
    live->pending->retract(id);
    co_return DeliverOutcome::NoLiveSession;
  }
  // The steer reaches the agent: its checkout is snapshotted as for any turn the agent takes.
  if (config && options_.turn_started) options_.turn_started(chat_id, config->cwd, false);
  if (prepared) *live->handover_given = true;
  // The steer is the running turn's now: its next line settles the marker the host wrote.
  if (auto it = start_marks_.find(chat_id); it != start_marks_.end() && it->second.message_id == id)
    it->second.armed = true;
  set_status(chat_id, SessionStatus::Working, false, std::nullopt, TurnOutcome::None,
             &live->session_id);
  note_last_message(chat_id, prompt);
  co_return DeliverOutcome::Delivered;
}

asio::awaitable<void> SessionsEngine::write_turn_marker(std::string chat_id, std::string message_id,
                                                        bool armed) {
  if (!options_.journal || message_id.empty()) co_return;
  // Disarmed until the turn is handed over: the lines of a turn still running (the one a
  // send-now stops) are not this turn's first line and leave the marker in place.
  start_marks_[chat_id] = StartMark{message_id, armed};
  auto folder = options_.journal->folder();
  auto job = [folder, chat_id, message_id] {
    (void)run_journal::write_start_marker(folder, chat_id, message_id);
  };
  co_await util::run_blocking(job);
}

asio::awaitable<void> SessionsEngine::mark_turn_start(std::string chat_id, std::string message_id) {
  auto op = write_turn_marker(std::move(chat_id), std::move(message_id), false);
  co_await std::move(op);
}

boost::asio::awaitable<std::expected<std::string, engine::EngineError>> SessionsEngine::start_task(
    StartRequest request) {
  const std::string chat_id = request.chat_id;
  bool superseded = false;
  if (LimitResumes* table = limit_resumes()) {
    LimitResumeRecord* record = table->find(chat_id);
    if (record && !record->superseded &&
        (!request.message_id || *request.message_id != record->message_id)) {
      record->superseded = true;
      superseded = true;
      clear_status(chat_id);
    }
  }
  auto starting = ensure_session(std::move(request));
  auto started = co_await std::move(starting);
  if (superseded) {
    LimitResumes* table = limit_resumes();
    if (table && table->drop_superseded(chat_id)) clear_status(chat_id);
  }
  co_return started;
}

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::start_turn(
    dochost::TurnRequest request) {
  // The chat is claimed before the first wait, so a second start can never look at a chat that
  // is still being started and take it for idle; the claim reads as working.
  if (!starting_turns_.insert(request.chat_id).second)
    co_return std::unexpected(
        EngineError::from(SessionError{SessionError::Case::TurnAlreadyStarting, {}}));
  StartClaim claim(starting_turns_, request.chat_id);
  // Again here, now armed: a command's turn reaches the engine only now, and from here on the
  // chat's next journal line is this turn's.
  {
    auto marking = write_turn_marker(request.chat_id, request.message_id, true);
    co_await std::move(marking);
  }
  const std::string chat_id = request.chat_id;
  StartRequest start;
  start.chat_id = request.chat_id;
  start.harness = request.config.harness.value_or(chat_harness(request.chat_id));
  start.config = to_run_config(request.config, request.prompt);
  start.config.chat_harness = start.harness;
  start.message_id = request.message_id;
  start.images = request.attachments;
  {
    auto stamping = stamp_conversation_source(chat_id, start.config.cwd);
    co_await std::move(stamping);
  }
  auto starting = start_task(std::move(start));
  auto started = co_await std::move(starting);
  // From here a dispatched turn is owned by its run, whose status stays working until the
  // turn's end is folded; a start that dispatched nothing leaves the chat idle.
  claim.release();
  // Nothing was dispatched (a refusal, a Stop, a cancelled message): no run will journal this
  // turn, and none is to be resumed. A shutdown keeps the marker: the turn resumes at restart.
  auto mark = start_marks_.find(chat_id);
  const bool armed = mark != start_marks_.end() && mark->second.armed;
  if ((!started || started->empty()) && !shutting_down_ && armed && options_.journal) {
    start_marks_.erase(mark);
    auto folder = options_.journal->folder();
    auto job = [folder, chat_id] { run_journal::remove_start_marker(folder, chat_id); };
    co_await util::run_blocking(job);
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<dochost::OpenChatDocPtr, EngineError>>
SessionsEngine::open_chat_document(std::string chat_id) {
  if (!doc_host_)
    co_return std::unexpected(EngineError::from(SessionError{SessionError::Case::NoDocHost, {}}));
  auto opening = doc_host_->get_chat_doc(chat_id);
  co_return co_await std::move(opening);
}

asio::awaitable<std::expected<std::string, EngineError>> SessionsEngine::hand_to_live(
    LiveSessionPtr live, StartRequest request, bool apply_live) {
  const std::string& chat_id = request.chat_id;
  const std::string id = request.message_id.value_or(util::new_uuid());
  request.message_id = id;
  auto opening = open_chat_document(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  dochost::OpenChatDocPtr entry = std::move(*opened);
  if (!is_live(chat_id, live->session_id) || !live->usable()) co_return std::string();
  // A full command channel is waited on, as a steer waits; from here to the send nothing
  // awaits, so the room found is the turn's.
  std::shared_ptr<CommandChannel> commands = live->commands;
  const bool room = co_await commands->wait_for_room();
  if (!room || !is_live(chat_id, live->session_id) || !live->usable()) co_return std::string();
  if (update_pending(live->kind)) co_return std::string();
  const std::string& prompt = request.config.prompt;
  auto prepared =
      prepare_prompt(chat_id, live->kind, prompt, *live->handover_given, entry->doc.get());
  auto appended = append_user_message(*entry->doc, id, prompt, util::now_unix_ms());
  if (!appended) co_return std::unexpected(appended.error());
  PendingTurn turn{
      prompt, id, request.config, prepared.has_value(), *live->handover_given, stop_count(chat_id)};
  if (!live->pending->push(turn)) co_return std::string();
  harness::TurnCommand command{agent_text(prepared.value_or(prompt), live->kind), request.images,
                               id, std::nullopt};
  if (apply_live) command.config = request.config;
  if (!live->commands->try_send(std::move(command))) {
    live->pending->retract(id);
    co_return std::string();
  }
  if (apply_live) {
    live->config = request.config;
    last_configs_[chat_id] = request.config;
  }
  if (options_.turn_started) options_.turn_started(chat_id, live->config.cwd, false);
  if (prepared) *live->handover_given = true;
  set_status(chat_id, SessionStatus::Working, false, std::nullopt, TurnOutcome::None,
             &live->session_id);
  note_last_message(chat_id, prompt);
  co_return live->session_id;
}

std::optional<std::string> SessionsEngine::resume_candidate(
    const std::string& chat_id, HarnessKind kind, const std::string& cwd,
    const std::optional<run_journal::HarnessSession>& scanned, chat_doc::ChatDoc* doc) {
  std::optional<std::string> candidate;
  if (auto p = remembered_provider_session(chat_id)) {
    if (!p->session_id.empty() && p->kind == kind && same_dir(p->cwd, cwd))
      candidate = p->session_id;
  } else if (auto row = options_.registry ? registry::read_chat_row(*options_.registry, chat_id)
                                          : std::nullopt;
             row && row->harness_session_id) {
    std::optional<HarnessKind> row_kind;
    if (row->harness_session_harness) {
      if (auto k = HarnessKind::parse(*row->harness_session_harness)) row_kind = *k;
    }
    if (!row_kind && scanned && scanned->harness) {
      // The journal names the family the row left out: the row learns the session it found.
      remember_provider_session(chat_id, scanned->session_id, scanned->cwd, *scanned->harness);
      row_kind = scanned->harness;
    }
    const std::string row_cwd = row->harness_session_cwd.value_or("");
    if (row_kind)
      provider_sessions_[chat_id] = ProviderSession{*row->harness_session_id, row_cwd, *row_kind};
    if (!row->harness_session_id->empty() && row_kind == kind && same_dir(row_cwd, cwd))
      candidate = *row->harness_session_id;
  } else if (scanned && scanned->harness) {
    // The chat row names no provider session: it learns the one the journal holds.
    remember_provider_session(chat_id, scanned->session_id, scanned->cwd, *scanned->harness);
    if (*scanned->harness == kind && same_dir(scanned->cwd, cwd)) candidate = scanned->session_id;
  }
  auto forgotten = [&](const std::string& id) {
    auto it = forgotten_sessions_.find(chat_id);
    return it != forgotten_sessions_.end() && it->second.erase(id) > 0;
  };
  if (candidate && (candidate->empty() || forgotten(*candidate))) candidate.reset();
  if (!candidate && doc && chat_doc::schema::provider_switched(*doc)) {
    auto mark = chat_doc::schema::read_provider_session(*doc, kind.wire_name());
    if (mark && !mark->session_id.empty() && same_dir(mark->cwd, cwd) &&
        !forgotten(mark->session_id))
      candidate = mark->session_id;
  }
  return candidate;
}

std::optional<SessionsEngine::ProviderSession> SessionsEngine::provider_session_for(
    const std::string& chat_id, const std::optional<run_journal::HarnessSession>& scanned) const {
  if (auto remembered = remembered_provider_session(chat_id)) return remembered;
  auto from_scan = [&]() -> std::optional<ProviderSession> {
    if (!scanned || !scanned->harness) return std::nullopt;
    return ProviderSession{scanned->session_id, scanned->cwd, *scanned->harness};
  };
  auto row =
      options_.registry ? registry::read_chat_row(*options_.registry, chat_id) : std::nullopt;
  if (!row || !row->harness_session_id) return from_scan();
  if (row->harness_session_id->empty()) return std::nullopt;
  const std::string cwd = row->harness_session_cwd.value_or("");
  if (row->harness_session_harness) {
    if (auto kind = HarnessKind::parse(*row->harness_session_harness))
      return ProviderSession{*row->harness_session_id, cwd, *kind};
  }
  if (scanned && scanned->harness)
    return ProviderSession{*row->harness_session_id, cwd, *scanned->harness};
  return std::nullopt;
}

void SessionsEngine::record_provider_switch(
    const std::string& chat_id, HarnessKind kind, chat_doc::ChatDoc& doc,
    const std::vector<chat_doc::SessionMessageEntry>& messages,
    const std::optional<ProviderSession>& last) {
  // The family of the latest switch marker, else the remembered provider session's.
  std::optional<HarnessKind> previous;
  const LastSwitch switched = last_switched_harness(messages);
  if (switched.found == LastSwitch::Found::None) return;
  if (switched.found == LastSwitch::Found::Harness) previous = switched.harness;
  if (!previous) {
    if (!last) return;
    previous = last->kind;
  }
  if (*previous == kind) return;
  if (!chat_doc::schema::provider_switched(doc)) {
    if (const auto& p = last; p && p->kind == *previous && !p->session_id.empty()) {
      std::optional<std::string> seen;
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->role != chat_doc::EntryRole::User) {
          seen = m->id;
          break;
        }
      }
      auto written = chat_doc::schema::record_provider_session(
          doc, previous->wire_name(), chat_doc::ProviderSessionMark{p->session_id, p->cwd, seen});
      if (!written)
        spdlog::warn("provider session record write failed chat={} error={}", chat_id,
                     written.error().message());
    }
  }
  const std::int64_t now = util::now_unix_ms();
  const std::string marker_id = "switch:" + std::to_string(now);
  chat_doc::SessionMessageEntry marker;
  marker.id = marker_id;
  marker.role = chat_doc::EntryRole::System;
  marker.status = chat_doc::EntryStatus::Complete;
  marker.created_at = now;
  marker.device_id = options_.device_id;
  const std::string from_name = options_.harnesses ? options_.harnesses->display_name(*previous)
                                                   : std::string(previous->wire_name());
  const std::string to_name =
      options_.harnesses ? options_.harnesses->display_name(kind) : std::string(kind.wire_name());
  marker.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Switch{
      marker_id, from_name, to_name, std::string(previous->wire_name()),
      std::string(kind.wire_name())}});
  // The marker goes just after the latest entry that is not the user's, before the trailing
  // user messages (first of all when every entry is the user's).
  std::size_t at = 0;
  {
    const auto roles = doc.messages().map_values("role");
    for (std::size_t i = roles.size(); i-- > 0;) {
      const std::string* role = roles[i] ? roles[i]->as_string() : nullptr;
      if (!role || *role != "user") {
        at = i + 1;
        break;
      }
    }
  }
  auto written = chat_doc::schema::insert_message(doc, at, marker);
  if (written && !chat_doc::schema::provider_switched(doc))
    written = chat_doc::schema::set_provider_switched(doc, true);
  if (!written) {
    spdlog::warn("provider switch marker write failed chat={} error={}", chat_id,
                 written.error().message());
    return;
  }
  spdlog::info("chat switched provider chat={} from={} to={}", chat_id, previous->wire_name(),
               kind.wire_name());
}

void SessionsEngine::fail_start(const std::string& chat_id, const std::string& segment_id,
                                chat_doc::ChatDoc* doc, const std::string& error,
                                const std::string* run_id) {
  spdlog::warn("run failed to start chat={} error={}", chat_id, error);
  if (doc) {
    Segment segment;
    segment.restart(segment_id, util::now_unix_ms());
    segment.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Error{"e0", error}});
    std::lock_guard lock(doc->write_lock());  // a transcript read sees it whole
    auto finished =
        finish_segment(*doc, segment, options_.device_id, chat_doc::schema::EntryOutcome::Complete);
    if (!finished) spdlog::warn("start failure entry failed chat={}", chat_id);
  }
  set_status(chat_id, SessionStatus::Errored, false, std::nullopt, TurnOutcome::Errored, run_id);
}

asio::awaitable<std::optional<std::string>> SessionsEngine::credential_fingerprint(
    HarnessKind kind) {
  if (!options_.credentials) co_return std::nullopt;
  auto probe = options_.credentials;
  auto op = probe->fingerprint(kind);
  std::optional<std::string> print = co_await std::move(op);
  co_return print;
}

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::ensure_voice_session(
    std::string chat_id, registry::ChatConfig config, std::string cwd) {
  if (auto live = find_live(chat_id); live && live->usable()) {
    // The chat's own session of another family is never stopped to make way for voice.
    if (!harness::traits_of(live->kind).runs_voice ||
        !harness::traits_of(config.harness).runs_voice)
      co_return std::unexpected(
          EngineError::from(SessionError{SessionError::Case::IncompatibleLiveRuntime, {}}));
    if (live->voice_link) co_return std::expected<void, EngineError>{};
  }
  StartRequest request;
  request.chat_id = chat_id;
  request.harness = config.harness;
  dochost::RunConfig run;
  run.harness = config.harness;
  run.model = config.model;
  run.reasoning = config.reasoning;
  run.model_options = config.model_options;
  run.cwd = std::move(cwd);
  run.sandbox = config.sandbox;
  request.config = to_run_config(run, "");
  request.idle = true;
  request.voice_link = std::make_shared<harness::voice_link::VoiceLink>(executor_);
  auto starting = ensure_session(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  auto live = find_live(chat_id);
  if (!live || !live->voice_link)
    co_return std::unexpected(
        EngineError::from(SessionError{SessionError::Case::VoiceNotStarted, {}}));
  co_return std::expected<void, EngineError>{};
}

std::shared_ptr<harness::voice_link::VoiceLink> SessionsEngine::voice_link(
    std::string_view chat_id) const {
  auto live = find_live(chat_id);
  return live ? live->voice_link : nullptr;
}

std::optional<bool> SessionsEngine::live_stop_requested(std::string_view chat_id) const {
  auto live = find_live(chat_id);
  if (!live) return std::nullopt;
  return live->stop_flag();
}

std::uint64_t SessionsEngine::live_background_work(std::string_view chat_id) const {
  auto live = find_live(chat_id);
  return live ? live->background_work->load() : 0;
}

asio::awaitable<void> SessionsEngine::redispatch_orphans(std::string chat_id,
                                                         std::vector<PendingTurn> turns,
                                                         HarnessKind kind) {
  for (auto& turn : turns) {
    std::optional<harness::RunConfig> config = turn.config;
    if (!config) {
      if (auto it = last_configs_.find(chat_id); it != last_configs_.end()) config = it->second;
    }
    if (!config) {
      spdlog::warn("orphaned steer lost: no run config to re-dispatch chat={}", chat_id);
      co_return;
    }
    config->prompt = turn.text;
    config->resume_session.reset();
    spdlog::info("re-dispatching steer orphaned by a dying run chat={}", chat_id);
    if (!doc_host_) {
      spdlog::warn("orphaned steer lost: doc host unavailable chat={}", chat_id);
      co_return;
    }
    {
      // The turn runs as one of its own now: its message goes behind what was written since it
      // was handed over (the dying run's reply, an earlier orphan's), so its reply reads under it.
      auto opening = doc_host_->get_chat_doc(chat_id);
      auto opened = co_await std::move(opening);
      if (opened) {
        auto placed = chat_doc::schema::place_last(*(*opened)->doc, turn.message_id);
        if (!placed) spdlog::warn("orphaned steer not moved to the end chat={}", chat_id);
      }
    }
    StartRequest request;
    request.chat_id = chat_id;
    request.config = std::move(*config);
    request.harness = kind;
    request.message_id = turn.message_id;
    {
      auto stamping = stamp_conversation_source(chat_id, request.config.cwd);
      co_await std::move(stamping);
    }
    auto starting = start_task(std::move(request));
    auto started = co_await std::move(starting);
    if (!started) {
      spdlog::warn("orphaned steer re-dispatch failed chat={} error={}", chat_id,
                   engine::to_string(started.error()));
      set_status(chat_id, SessionStatus::Errored, false, std::nullopt, TurnOutcome::None);
      co_return;
    }
  }
}

}  // namespace rovedizi::sessions
