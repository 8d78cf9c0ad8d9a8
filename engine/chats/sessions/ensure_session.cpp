// Starting a chat's session for a turn, step by step: the run's folder, the refusals, a live
// session that can take the turn, the document and the user's message, the fingerprints and the
// provider session to resume, the gates, then the new live session and its run task.
#include "engine/chats/sessions/sessions_engine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/session_error.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using engine::EngineError;
using registry::SessionStatus;

namespace {

// The executable fingerprint "path:modified:size" of an agent program; none when it cannot be
// told. Blocking.
std::optional<std::string> executable_fingerprint(const harness::Harness& h) {
  auto path = h.executable_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  auto real = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(real, ec);
  if (ec) return std::nullopt;
  auto modified = std::filesystem::last_write_time(real, ec);
  std::string stamp = ec ? "unknown" : std::to_string(modified.time_since_epoch().count());
  return real.string() + ":" + stamp + ":" + std::to_string(size);
}

// The index of the latest marked entry in entries [from, to), by a walk back from `to`.
std::optional<std::size_t> latest_marked(const chat_doc::SharedEntryList& entries, std::size_t from,
                                         std::size_t to) {
  for (std::size_t i = to; i-- > from;) {
    if (holds_switch_mark(*entries[i])) return i;
  }
  return std::nullopt;
}

// The entries of `entries` a provider switch reads, newest last: from the latest entry that is
// not the user's or holds a switch or fork marker, whichever is older, to the end (the switch
// looks back to each of them and no further), so that only those are copied. The marker is
// found through `marks` when given, else by a walk back through the entries.
std::vector<chat_doc::SessionMessageEntry> switch_tail(const chat_doc::SharedEntryList& entries,
                                                       SwitchMarks* marks) {
  std::optional<std::size_t> reply;
  for (std::size_t i = entries.size(); i-- > 0 && !reply;) {
    if (entries[i]->role != chat_doc::EntryRole::User) reply = i;
  }
  const std::optional<std::size_t> marker =
      marks ? marks->latest(entries) : latest_marked(entries, 0, entries.size());
  std::vector<chat_doc::SessionMessageEntry> out;
  if (!reply && !marker) return out;
  std::size_t from = std::min(reply.value_or(entries.size()), marker.value_or(entries.size()));
  out.reserve(entries.size() - from);
  for (std::size_t i = from; i < entries.size(); ++i) out.push_back(*entries[i]);
  return out;
}

}  // namespace

bool holds_switch_mark(const chat_doc::SessionMessageEntry& entry) {
  return std::any_of(entry.parts.begin(), entry.parts.end(), [](const chat_doc::MessagePart& p) {
    return std::holds_alternative<chat_doc::MessagePart::Switch>(p.value) ||
           std::holds_alternative<chat_doc::MessagePart::Fork>(p.value);
  });
}

std::optional<std::size_t> SwitchMarks::latest(const chat_doc::SharedEntryList& entries) {
  const auto& in_chunk = chunks_.of(entries, latest_marked);
  for (std::size_t c = in_chunk.size(); c-- > 0;) {
    if (in_chunk[c]) return *in_chunk[c];
  }
  return std::nullopt;
}

ShownIds shown_ids(const chat_doc::SharedEntryList& entries, std::size_t from, std::size_t to) {
  ShownIds out;
  for (std::size_t i = from; i < to; ++i) {
    for (const auto& part : entries[i]->parts) {
      if (const auto* image = std::get_if<chat_doc::MessagePart::Image>(&part.value)) {
        out.images.push_back(image->id);
      } else if (const auto* tool = std::get_if<chat_doc::MessagePart::Tool>(&part.value)) {
        out.tools.push_back(tool->id);
      }
    }
  }
  return out;
}

std::vector<chat_doc::SessionMessageEntry> switch_reading(chat_doc::ChatDoc& doc,
                                                          const StartTranscript& read,
                                                          SwitchMarks* marks) {
  if (doc.document().version() == read.version)
    return read.entries ? switch_tail(*read.entries, marks)
                        : std::vector<chat_doc::SessionMessageEntry>();
  // Written since the read (a peer's marker or message, another turn's entry): read again, so
  // that the switch decides on the messages it inserts its marker among.
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return {};
  chat_doc::SharedEntryList entries;
  for (auto& message : *messages)
    entries.push_back(std::make_shared<const chat_doc::SessionMessageEntry>(std::move(message)));
  return switch_tail(entries, marks);
}

TranscriptMarks& SessionsEngine::transcript_marks_for(const std::string& chat_id) {
  // A handful: each holds its chat's last list, and with it every entry in it.
  constexpr std::size_t kChatsKept = 4;
  auto it = std::find_if(transcript_marks_.begin(), transcript_marks_.end(),
                         [&](const auto& kept) { return kept.first == chat_id; });
  if (it == transcript_marks_.end()) {
    if (transcript_marks_.size() >= kChatsKept) transcript_marks_.pop_back();
    transcript_marks_.emplace_back(chat_id, std::make_shared<TranscriptMarks>());
    it = std::prev(transcript_marks_.end());
  }
  std::rotate(transcript_marks_.begin(), it, std::next(it));
  return *transcript_marks_.front().second;
}

// Offers the turn to the chat's live session: the answer when it took the turn (or failed to);
// none when there is none, or it was stopped because it cannot take this turn.
asio::awaitable<std::optional<std::expected<std::string, EngineError>>>
SessionsEngine::offer_to_live_session(StartRequest request) {
  const std::string chat_id = request.chat_id;
  auto live = find_live(chat_id);
  if (!live) co_return std::nullopt;
  int decision = 2;
  if (live->kind == request.harness && harness::same_rights(live->config, request.config)) {
    if (live->harness->same_run_config(live->config, request.config))
      decision = 0;
    else if (live->harness->can_apply_live(live->config, request.config))
      decision = 1;
  }
  // The row itself: this start's own claim does not make the parked session busy.
  const bool running = row_running(chat_id);
  const bool background = live->background_work->load() != 0;
  if (decision < 2 && live->usable() && !running && !background) {
    auto fingerprinting = credential_fingerprint(request.harness);
    std::optional<std::string> now_credentials = co_await std::move(fingerprinting);
    if (now_credentials && now_credentials != live->credential_fingerprint) {
      spdlog::info("credential changed; replacing the parked session chat={} harness={}", chat_id,
                   live->kind.wire_name());
      decision = 2;
    }
  }
  if (decision < 2 && live->usable() && !running && !background && live->executable_fingerprint) {
    auto h = live->harness;
    auto job = [h] { return executable_fingerprint(*h); };
    auto now_print = co_await util::run_blocking(job);
    if (now_print && now_print != live->executable_fingerprint) {
      spdlog::info("agent CLI changed on disk; replacing the parked session chat={} harness={}",
                   chat_id, live->kind.wire_name());
      decision = 2;
    }
  }
  // A start without a turn never hands an empty turn to a live session: it replaces it.
  if (decision < 2 && live->usable() && !request.idle) {
    auto handing = hand_to_live(live, request, decision == 1);
    auto handed = co_await std::move(handing);
    if (!handed) co_return std::unexpected(handed.error());
    if (!handed->empty()) co_return *handed;
  } else if (decision == 2) {
    spdlog::info("restarting live harness to apply changed run configuration chat={}", chat_id);
  }
  auto stopping = stop_live_session(chat_id);
  co_await std::move(stopping);
  co_return std::nullopt;
}

// What a start gathers on its way to a new live session.
struct SessionsEngine::SessionStart {
  StartRequest request;
  std::string chat_id;
  dochost::OpenChatDocPtr entry;
  std::string message_id;
  harness::HarnessResult<std::shared_ptr<const harness::Harness>> harness;
  // The journal's last provider session, for the switch and the resume choice.
  std::optional<run_journal::HarnessSession> scanned;
  // Read once for the start and its run.
  std::shared_ptr<const StartTranscript> transcript;
  std::optional<std::string> credentials;
  std::optional<std::string> fingerprint;
  bool retry_allowed = false;
};

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::place_start(
    StartRequest& request) {
  auto scratch = options_.scratch_root;
  auto home = options_.home;
  auto stored = request.config.cwd;
  auto folder_job = [stored, scratch, home] {
    return repos::create_chat_folder(stored, scratch, home);
  };
  auto folder = co_await util::run_blocking(folder_job);
  if (!folder) co_return std::unexpected(EngineError::from(folder.error()));
  request.config.cwd = *folder;
  // A skill native to another family is refused.
  if (auto refusal = native_skill_refusal(request.config.prompt, request.harness))
    co_return std::unexpected(
        EngineError::from(SessionError{SessionError::Case::ForeignSkill, std::move(*refusal)}));
  co_return std::expected<void, EngineError>{};
}

bool SessionsEngine::start_moved_on(const StartRequest& request) {
  const std::string& chat_id = request.chat_id;
  // A resend after a usage limit goes ahead only while its wait still wants it.
  if (request.limit_attempt) {
    LimitResumes* table = limit_resumes();
    const bool wanted = table && !shutting_down_ && !find_live(chat_id) &&
                        limit_still_wanted(chat_id) &&
                        table->mark_started(chat_id, *request.limit_attempt);
    if (!wanted) {
      spdlog::info("auto-resume skipped: the chat moved on chat={}", chat_id);
      return true;
    }
  }
  // A turn a restart cut off is sent again only to a chat that has not moved on: a live session
  // means the user started another turn meanwhile, and it never takes the resumed one.
  if (request.auto_resume && request.message_id && find_live(chat_id)) {
    spdlog::info("auto-resume skipped: the chat moved on chat={}", chat_id);
    return true;
  }
  return false;
}

bool SessionsEngine::cancelled_by_stop(const StartRequest& request) {
  if (!request.message_id) return false;
  auto it = cancelled_messages_.find(request.chat_id);
  if (it == cancelled_messages_.end() || it->second.erase(*request.message_id) == 0) return false;
  spdlog::info("message cancelled by a later Stop: not dispatched chat={}", request.chat_id);
  return true;
}

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::write_user_turn(
    SessionStart& start) {
  const std::string chat_id = start.chat_id;
  const StartRequest& request = start.request;
  // The user's message (already written by the host for a queued message). The ledger of
  // automatic resumes is kept by resumes and retries, and cleared by a fresh start.
  if (options_.journal && !request.auto_resume && !request.is_retry &&
      request.transient_retries == 0 && !request.idle) {
    auto folder_path = options_.journal->folder();
    auto job = [folder_path, chat_id] { run_journal::remove_resume_marker(folder_path, chat_id); };
    co_await util::run_blocking(job);
  }
  if (options_.journal) {
    auto job = [journal = options_.journal, chat_id] {
      return journal->harness_sessions().find(chat_id);
    };
    start.scanned = co_await util::run_blocking(job);
  }
  if (!request.idle) {
    auto appended = append_user_message(*start.entry->doc, start.message_id, request.config.prompt,
                                        util::now_unix_ms());
    if (!appended) co_return std::unexpected(appended.error());
  }
  // The user's message is in the transcript: a switch reads past trailing user messages, and its
  // marker goes before them either way.
  auto reading = read_start_transcript(doc_host(), start.entry);
  start.transcript = co_await std::move(reading);
  const auto last = provider_session_for(chat_id, start.scanned);
  std::lock_guard lock(start.entry->doc->write_lock());  // a transcript read sees the marker whole
  const auto tail =
      switch_reading(*start.entry->doc, *start.transcript, &transcript_marks_for(chat_id).switches);
  record_provider_switch(chat_id, request.harness, *start.entry->doc, tail, last);
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> SessionsEngine::take_fingerprints(SessionStart& start) {
  auto fingerprinting = credential_fingerprint(start.request.harness);
  start.credentials = co_await std::move(fingerprinting);
  if (start.harness) {
    auto program = *start.harness;
    auto job = [program] { return executable_fingerprint(*program); };
    start.fingerprint = co_await util::run_blocking(job);
  }
}

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::choose_resume(
    SessionStart& start) {
  StartRequest& request = start.request;
  if (!request.config.resume_session) {
    request.config.resume_session = resume_candidate(
        start.chat_id, request.harness, request.config.cwd, start.scanned, start.entry->doc.get());
    start.retry_allowed = request.config.resume_session.has_value();
  }
  // A resent message whose continuation is dropped (no provider session to resume) is sent
  // again as it was, images included: they must still be there.
  if (request.continuation_prompt && !request.config.resume_session &&
      (request.limit_attempt || request.auto_resume) && !request.images.empty()) {
    auto check = [images = request.images] {
      return std::any_of(images.begin(), images.end(),
                         [](const std::string& path) { return ::access(path.c_str(), R_OK) != 0; });
    };
    const bool missing = co_await util::run_blocking(check);
    if (missing)
      co_return std::unexpected(EngineError::from(SessionError{SessionError::Case::ImageGone, {}}));
  }
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> SessionsEngine::abandon_start(const std::string& chat_id, bool stopped) {
  spdlog::info("start retry abandoned chat={} stopped={}", chat_id, stopped);
  // A start the shutdown cut off is left for the next engine, which resumes it, unless this
  // engine's turns are not to be resumed (after a sign-out).
  const bool cut_off = !stopped && shutting_down_ && resume_after_restart_;
  if (cut_off && options_.journal) {
    auto folder_path = options_.journal->folder();
    auto job = [folder_path, chat_id] {
      run_journal::write_shutdown_marker(folder_path, chat_id, util::now_unix_ms());
    };
    co_await util::run_blocking(job);
  }
  lost_session_notices_.erase(chat_id);
  std::optional<std::string> error;
  if (cut_off) error = "Run interrupted by engine shutdown";
  auto journaling =
      journal_event(chat_id, harness::AgentEvent{harness::event::Done{
                                 harness::DoneStatus::Interrupted, {}, std::move(error), {}}});
  co_await std::move(journaling);
  set_status(chat_id, SessionStatus::Idle, false, std::nullopt, TurnOutcome::Interrupted);
}

asio::awaitable<void> SessionsEngine::fail_unrunnable(SessionStart& start) {
  const std::string& chat_id = start.chat_id;
  const std::string error = start.harness.error().to_string();
  status_owner_[chat_id] = util::new_uuid();
  auto journaling_error = journal_event(chat_id, harness::AgentEvent{harness::event::Error{error}});
  co_await std::move(journaling_error);
  auto journaling_done = journal_event(chat_id, harness::AgentEvent{harness::event::Done{
                                                    harness::DoneStatus::Errored, {}, error, {}}});
  co_await std::move(journaling_done);
  fail_start(chat_id, util::new_uuid(), start.entry->doc.get(), error, nullptr);
}

asio::awaitable<bool> SessionsEngine::pass_start_gate(SessionStart& start) {
  const std::string& chat_id = start.chat_id;
  const StartRequest& request = start.request;
  // An automatic resume or resend gives way to a session started while it got ready; a Stop
  // since the dispatch of a retried start, or the shutdown, abandons it.
  if ((request.auto_resume || request.limit_attempt) && find_live(chat_id)) {
    spdlog::info("auto-resume skipped: the chat moved on chat={}", chat_id);
    co_return false;
  }
  if (shutting_down_ || stop_count(chat_id) != *request.stop_count_at_dispatch) {
    const bool stopped = stop_count(chat_id) != *request.stop_count_at_dispatch;
    auto abandoning = abandon_start(chat_id, stopped);
    co_await std::move(abandoning);
    co_return false;
  }
  if (!start.harness) {
    // A family that cannot run: the turn fails visibly on its assistant entry.
    auto failing = fail_unrunnable(start);
    co_await std::move(failing);
    co_return false;
  }
  // A start without a turn (the voice orchestrator's) leaves the user's stop of the chat's turn
  // in place: it must still keep a restart from resuming that turn.
  if (options_.journal && !request.idle) {
    auto folder_path = options_.journal->folder();
    auto job = [folder_path, chat_id] { run_journal::clear_stopped_marker(folder_path, chat_id); };
    co_await util::run_blocking(job);
  }
  co_return true;
}

std::string SessionsEngine::launch_session(SessionStart& start) {
  const std::string& chat_id = start.chat_id;
  const StartRequest& request = start.request;
  const auto& h = start.harness;
  // A session that slipped in meanwhile is stopped, never left running beside the new one.
  if (auto raced = find_live(chat_id)) signal_stop(*raced);
  auto live = std::make_shared<LiveSession>(executor_);
  live->session_id = util::new_uuid();
  live->config = request.config;
  live->harness = *h;
  live->kind = request.harness;
  live->credential_fingerprint = start.credentials;
  live->executable_fingerprint = start.fingerprint;
  live->steerable = (*h)->supports_steering();
  live->parks = live->steerable && (*h)->parks_between_turns();
  live->voice_link = request.voice_link;
  live_[chat_id] = live;
  status_owner_[chat_id] = live->session_id;

  set_status(chat_id, request.idle ? SessionStatus::Idle : SessionStatus::Working, true,
             std::nullopt, TurnOutcome::None, &live->session_id);
  // A resumed turn's prompt may be the continuation text, which is not the user's words.
  if (!request.auto_resume && !request.idle) {
    note_last_message(chat_id, request.config.prompt);
    if (options_.auto_title) options_.auto_title(chat_id, request.harness, request.config.prompt);
  }

  RunStart run;
  run.chat_id = chat_id;
  run.live = live;
  run.config = request.config;
  run.entry = start.entry;
  run.message_id = start.message_id;
  run.images = request.images;
  run.retry_allowed = start.retry_allowed;
  run.stop_count_at_dispatch = *request.stop_count_at_dispatch;
  run.limit_attempt = request.limit_attempt;
  if (request.config.resume_session) run.continuation_prompt = request.continuation_prompt;
  run.harness = request.harness;
  run.auto_resume = request.auto_resume;
  run.transient_retries = request.transient_retries;
  run.crash_retry = request.crash_retry;
  run.idle = request.idle;
  run.transcript = std::move(start.transcript);
  store::kill_point("before-first-journal-line");
  tasks_.spawn(run_task(*this, std::move(run)), "session run");
  return live->session_id;
}

asio::awaitable<std::expected<std::string, EngineError>> SessionsEngine::ensure_session(
    StartRequest request) {
  const std::string chat_id = request.chat_id;
  // A start that meets the shutdown goes on to the gate, which gives it up and leaves its turn
  // ended (and, when runs are resumed after a restart, marked for the next engine).
  if (!request.stop_count_at_dispatch) request.stop_count_at_dispatch = stop_count(chat_id);
  auto placing = place_start(request);
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(placed.error());
  if (start_moved_on(request)) co_return std::string();
  {
    auto offering = offer_to_live_session(request);
    auto offered = co_await std::move(offering);
    if (offered) co_return std::move(*offered);
  }
  if (cancelled_by_stop(request)) co_return std::string();

  auto opening = open_chat_document(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  SessionStart start;
  start.chat_id = chat_id;
  start.entry = std::move(*opened);
  start.message_id = request.message_id.value_or(util::new_uuid());
  start.harness = options_.harnesses
                      ? options_.harnesses->harness_entry(request.harness)
                      : harness::HarnessResult<std::shared_ptr<const harness::Harness>>(
                            std::unexpected(harness::HarnessError::binary_not_found(
                                std::string(request.harness.member_name()))));
  start.request = std::move(request);
  auto writing = write_user_turn(start);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  auto fingerprinting = take_fingerprints(start);
  co_await std::move(fingerprinting);
  auto choosing = choose_resume(start);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(chosen.error());
  last_configs_[chat_id] = start.request.config;

  auto gating = pass_start_gate(start);
  const bool passed = co_await std::move(gating);
  if (!passed) co_return std::string();
  co_return launch_session(start);
}

}  // namespace rovedizi::sessions
