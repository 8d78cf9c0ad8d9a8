#include "engine/core/assembly/recovery.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "engine/chats/journal/turn_scan.h"
#include "engine/chats/sessions/auto_resume.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ev = harness::event;
using chat_doc::EntryRole;
using chat_doc::EntryStatus;
using chat_doc::MessagePart;

Pickup decide_pickup(const PickupInputs& in) {
  if (!in.has_request || !in.recent || !in.has_run_config || in.stopped) return Pickup::Skip;
  if (in.crashed && in.empty_tail) return Pickup::Skip;
  if (in.slash_command) return Pickup::Skip;
  if (in.waiting) return Pickup::AwaitingAnswer;
  if (in.attempts < kMaxAutoResumes) return Pickup::Resume;
  return Pickup::Exhausted;
}

std::string_view pickup_note(Pickup pickup) {
  switch (pickup) {
    case Pickup::Resume:
      return kResumingNote;
    case Pickup::AwaitingAnswer:
      return kAwaitingAnswerNote;
    case Pickup::Exhausted:
      return kExhaustedNote;
    case Pickup::Skip:
      break;
  }
  return kSkipNote;
}

namespace {

std::string_view pickup_word(Pickup pickup) {
  switch (pickup) {
    case Pickup::Resume:
      return "resume";
    case Pickup::AwaitingAnswer:
      return "awaiting_answer";
    case Pickup::Exhausted:
      return "exhausted";
    case Pickup::Skip:
      break;
  }
  return "skip";
}

struct Candidate {
  std::string chat_id;
  std::optional<std::int64_t> shutdown_at;  // none: the previous engine did not stop in order
  // The message of a turn handed over that journaled nothing (its start marker).
  std::optional<std::string> started;
  // Found by its start marker alone: the journal says nothing of the turn.
  bool only_started = false;
};

// What the journals folder holds: the cut-off runs, and the chats whose journal ends in a done
// line lately (their transcript may still show the reply streaming).
struct Found {
  std::vector<Candidate> candidates;
  std::vector<std::string> finished;
};

// Whether the chat's journal was written within the recent window. Blocking.
bool written_lately(const fs::path& folder, std::string_view chat_id, std::int64_t now_ms) {
  std::error_code ec;
  const auto at = fs::last_write_time(run_journal::journal_path(folder, chat_id), ec);
  if (ec) return false;
  const auto wall = std::chrono::file_clock::to_sys(at);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  return now_ms - ms < kRecentMs;
}

// Chats whose journal ends inside a turn, then chats whose turn the previous engine's shutdown
// cut off, then chats with a turn handed over that journaled nothing; a shutdown marker over a
// turn that ended otherwise is removed. Blocking.
std::expected<Found, EngineError> find_candidates(const fs::path& folder, std::int64_t now_ms) {
  auto chats = run_journal::list_journal_chats(folder);
  if (!chats)
    return std::unexpected(EngineError::journal(journal::JournalError::io(chats.error())));
  std::map<std::string, Candidate> found;
  std::vector<std::string> finished;
  for (const auto& chat : *chats) {
    auto last = run_journal::newest_event(folder, chat);
    if (last && !std::holds_alternative<ev::Done>(last->value)) {
      found[chat] = {chat, std::nullopt, std::nullopt};
    } else if (last && written_lately(folder, chat, now_ms)) {
      finished.push_back(chat);
    }
  }
  for (const auto& marker : run_journal::list_shutdown_markers(folder)) {
    if (found.contains(marker.chat_id)) continue;
    auto done = run_journal::newest_done(folder, marker.chat_id);
    if (done && done->status == harness::DoneStatus::Interrupted &&
        done->error == std::string(kShutdownCutOff)) {
      found[marker.chat_id] = {marker.chat_id, marker.stopped_at_ms, std::nullopt};
      continue;
    }
    spdlog::info("shutdown mark over a turn that ended otherwise: ignored chat={}", marker.chat_id);
    run_journal::remove_shutdown_marker(folder, marker.chat_id);
  }
  for (auto& marker : run_journal::list_start_markers(folder)) {
    if (auto it = found.find(marker.chat_id); it != found.end()) {
      it->second.started = std::move(marker.message_id);
      continue;
    }
    std::erase(finished, marker.chat_id);
    found[marker.chat_id] = {marker.chat_id, std::nullopt, std::move(marker.message_id), true};
  }
  Found out;
  for (auto& [id, candidate] : found) out.candidates.push_back(std::move(candidate));
  out.finished = std::move(finished);
  return out;
}

// Whether the transcript holds the user entry `id` with no assistant entry after it.
bool unanswered(const std::vector<chat_doc::SessionMessageEntry>& messages, std::string_view id) {
  auto it = std::find_if(messages.begin(), messages.end(),
                         [&](const chat_doc::SessionMessageEntry& m) { return m.id == id; });
  if (it == messages.end() || it->role != EntryRole::User) return false;
  return std::none_of(std::next(it), messages.end(), [](const chat_doc::SessionMessageEntry& m) {
    return m.role == EntryRole::Assistant;
  });
}

// What the chat's files say, read on the blocking pool.
struct ChatFacts {
  bool stopped = false;
  std::optional<run_journal::HarnessSession> session;
  run_journal::TurnTail tail;
  std::uint32_t attempts = 0;
};

struct Request {
  std::string message_id;
  std::string text;
};

std::optional<Request> find_request(const std::vector<chat_doc::SessionMessageEntry>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != EntryRole::User) continue;
    for (const auto& part : m->parts) {
      if (const auto* text = std::get_if<MessagePart::Text>(&part.value))
        return Request{m->id, text->text};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// When the turn was cut off: the shutdown's time, else the start of the streaming message, else
// the last message's when it is the user's.
std::optional<std::int64_t> interruption_time(
    const std::optional<std::int64_t>& shutdown_at,
    const std::vector<chat_doc::SessionMessageEntry>& messages) {
  if (shutdown_at) return shutdown_at;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->status == EntryStatus::Streaming) return m->created_at;
  }
  if (!messages.empty() && messages.back().role == EntryRole::User)
    return messages.back().created_at;
  return std::nullopt;
}

std::optional<std::size_t> message_index(chat_doc::ChatDoc& doc, std::string_view id) {
  boost::json::value list = doc.messages().deep_value();
  if (!list.is_array()) return std::nullopt;
  const auto& items = list.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* entry = items[i].if_object();
    if (!entry) continue;
    const auto* value = entry->if_contains("id");
    if (value && value->is_string() && value->get_string() == id) return i;
  }
  return std::nullopt;
}

// Ends a streaming entry of a turn the previous engine ran. How long that turn ran is unknown
// (the engine may have been down for hours), so no durationMs is written.
std::expected<void, crdt::DocError> end_streaming_entry(chat_doc::ChatDoc& doc, std::size_t index,
                                                        const std::vector<MessagePart>& parts,
                                                        chat_doc::schema::EntryOutcome outcome) {
  auto entry = chat_doc::schema::reopen_streaming_entry(doc, index, parts);
  entry.start_time = 0;
  return chat_doc::schema::finish_entry(std::move(entry), parts, outcome);
}

struct Stamped {
  bool changed = false;
  std::size_t notes = 0;
};

// Closes this device's open assistant messages: sub-agents left running fail (a finished one
// keeps its word, whether or not its tool call had its result), a streaming message is aborted
// and gets the note. An error is a failed document write.
std::expected<Stamped, crdt::DocError> close_transcript(chat_doc::ChatDoc& doc,
                                                        const std::string& chat_id,
                                                        const std::string& device_id,
                                                        std::string_view note,
                                                        const std::optional<std::string>& closed) {
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return std::unexpected(messages.error());
  Stamped out;
  for (const auto& m : *messages) {
    if (m.role != EntryRole::Assistant || m.device_id != device_id) continue;
    for (const auto& part : m.parts) {
      const auto* tool = std::get_if<MessagePart::Tool>(&part.value);
      if (!tool || tool->subagent_status != chat_doc::SubagentStatus::Running) continue;
      auto settled = chat_doc::schema::write_subagent_part(doc, tool->id, std::nullopt,
                                                           chat_doc::SubagentStatus::Failed);
      if (!settled) return std::unexpected(settled.error());
      out.changed = out.changed || *settled;
    }
    if (m.status == EntryStatus::Streaming) {
      auto index = message_index(doc, m.id);
      if (!index) continue;
      auto finished =
          end_streaming_entry(doc, *index, m.parts, chat_doc::schema::EntryOutcome::Aborted);
      if (!finished) return std::unexpected(finished.error());
      out.changed = true;
    } else if (m.id != closed) {
      continue;
    }
    auto noted = chat_doc::schema::append_error_part(doc, m.id, m.id + "-recovery", note);
    if (!noted) {
      spdlog::warn("recovery note append failed chat={} error={}", chat_id,
                   noted.error().message());
      continue;
    }
    out.changed = out.changed || *noted;
    ++out.notes;
  }
  return out;
}

// The entry the previous engine's shutdown closed: this device's last assistant entry after the
// request, aborted when the shutdown ended the turn.
std::optional<std::string> entry_closed_by_shutdown(
    const std::vector<chat_doc::SessionMessageEntry>& messages, const std::string& request_id,
    const std::string& device_id) {
  std::optional<std::string> out;
  bool after = false;
  for (const auto& m : messages) {
    if (m.id == request_id) {
      after = true;
      continue;
    }
    if (after && m.role == EntryRole::Assistant && m.device_id == device_id)
      out = m.status == EntryStatus::Aborted ? std::optional(m.id) : std::nullopt;
  }
  return out;
}

// Settles one chat; false when it was left for the next start (its markers kept). An error
// ends the whole recovery: without a document host no chat can be settled.
asio::awaitable<std::expected<bool, EngineError>> settle_chat(sessions::SessionsEngine& sessions,
                                                              fs::path folder, Candidate candidate,
                                                              std::int64_t now) {
  const std::string chat_id = candidate.chat_id;
  if (sessions.live_session(chat_id)) {
    auto remove_marker = [folder, chat_id] {
      run_journal::remove_shutdown_marker(folder, chat_id);
    };
    co_await util::run_blocking(remove_marker);
    co_return false;
  }
  const bool crashed = !candidate.shutdown_at;
  const std::optional<std::string> started = candidate.started;
  auto read_facts = [folder, chat_id, crashed, now] {
    ChatFacts facts;
    facts.stopped = run_journal::has_stopped_marker(folder, chat_id);
    facts.session = run_journal::find_harness_session(folder, chat_id);
    facts.tail = run_journal::scan_last_turn(folder, chat_id, !crashed);
    facts.attempts = run_journal::read_resume_marker(folder, chat_id, now - kRecentMs);
    return facts;
  };
  ChatFacts facts = co_await util::run_blocking(read_facts);

  dochost::HostPort* host = sessions.doc_host();
  if (!host) co_return std::unexpected(EngineError::from(NoDocHost{}));
  auto opening = host->get_chat_doc(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) {
    spdlog::warn("interrupted run left for the next start: document open failed chat={} error={}",
                 chat_id, to_string(opened.error()));
    co_return false;
  }
  dochost::OpenChatDocPtr entry = std::move(*opened);
  chat_doc::ChatDoc& doc = *entry->doc;
  if (facts.session && facts.session->harness) {
    sessions.remember_provider_session(chat_id, facts.session->session_id, facts.session->cwd,
                                       *facts.session->harness);
  }
  auto messages =
      chat_doc::schema::read_messages(doc).value_or(std::vector<chat_doc::SessionMessageEntry>{});
  // A turn handed over that journaled nothing: it is resumed when its user entry was stored and
  // nothing answered it; a message still in the queue (its entry never stored) stays there.
  const bool handed_over = started && unanswered(messages, *started);
  if (candidate.only_started && !handed_over) {
    auto drop = [folder, chat_id] { run_journal::remove_start_marker(folder, chat_id); };
    co_await util::run_blocking(drop);
    co_return false;
  }
  const std::optional<Request> request = find_request(messages);
  const auto time = interruption_time(candidate.shutdown_at, messages);

  PickupInputs in;
  in.has_request = request.has_value();
  std::optional<sessions::StartRequest> resume;
  if (request)
    resume = sessions.resume_request(chat_id, request->message_id, request->text, facts.session);
  in.has_run_config = resume.has_value();
  in.recent = time && now - *time < kRecentMs;
  in.stopped = facts.stopped;
  in.crashed = crashed;
  in.empty_tail = facts.tail.empty && !handed_over;
  // Without a run configuration nothing is resumed, so the family only matters with one.
  const proto::HarnessKind kind = resume ? resume->harness : proto::HarnessKind::Mock;
  in.slash_command = request && sessions::is_slash_command(util::trim(request->text), kind);
  in.waiting = facts.tail.unanswered;
  in.attempts = facts.attempts;
  const Pickup pickup = decide_pickup(in);
  if (in.has_request && in.recent && !in.has_run_config)
    spdlog::warn("auto-resume skipped: no run config chat={}", chat_id);
  const std::string note(pickup_note(pickup));

  // The transcript is closed before the journal: a failure leaves the journal as it was, so the
  // chat is found again at the next start.
  std::optional<std::string> closed;
  if (!crashed && request)
    closed = entry_closed_by_shutdown(messages, request->message_id, sessions.device_id());
  auto stamped = close_transcript(doc, chat_id, sessions.device_id(), note, closed);
  if (!stamped) {
    spdlog::warn(
        "interrupted run left for the next start: transcript write failed chat={} "
        "error={}",
        chat_id, stamped.error().message());
    co_return false;
  }
  if (stamped->changed) {
    entry->change.send(entry->change.borrow() + 1);
    auto saving = host->save_doc_snapshot(entry);
    co_await std::move(saving);
  }
  if (crashed) {
    auto journaling_done = sessions.journal_event(
        chat_id, harness::AgentEvent{
                     ev::Done{harness::DoneStatus::Interrupted, std::nullopt, note, std::nullopt}});
    co_await std::move(journaling_done);
  }
  sessions.set_status(chat_id, registry::SessionStatus::Idle, false, std::nullopt,
                      sessions::TurnOutcome::None);
  // Only now are the markers done with.
  std::uint32_t attempt = 0;
  const bool resuming = pickup == Pickup::Resume;
  auto finish_files = [folder, chat_id, resuming, now] {
    run_journal::remove_shutdown_marker(folder, chat_id);
    run_journal::remove_start_marker(folder, chat_id);
    run_journal::clear_stopped_marker(folder, chat_id);
    if (!resuming) return std::uint32_t{0};
    const std::uint32_t next =
        run_journal::read_resume_marker(folder, chat_id, now - kRecentMs) + 1;
    run_journal::write_resume_marker(folder, chat_id, next, now);
    return next;
  };
  attempt = co_await util::run_blocking(finish_files);
  spdlog::info(
      "recovered interrupted session chat={} stamped={} crashed={} pickup={} attempts={} "
      "reached_provider={}",
      chat_id, stamped->notes, crashed, pickup_word(pickup), facts.attempts, facts.tail.output);
  if (resuming) {
    if (facts.tail.output && sessions::answered_after(messages, request->message_id))
      resume->continuation_prompt = sessions::continuation_prompt(request->text);
    spdlog::info("resuming interrupted run chat={} attempt={}", chat_id, attempt);
    sessions.hold_for_resume(chat_id, request->message_id);
    sessions.spawn_task(sessions::auto_resume_interrupted(sessions, std::move(*resume)),
                        "auto-resume");
  }
  co_return true;
}

// A chat whose journal ends in a done line but whose transcript still shows this device's reply
// streaming (the engine died between the two): the reply is closed as it stands.
asio::awaitable<void> close_finished_reply(sessions::SessionsEngine& sessions,
                                           std::string chat_id) {
  dochost::HostPort* host = sessions.doc_host();
  if (!host) co_return;
  auto opening = host->get_chat_doc(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  dochost::OpenChatDocPtr entry = std::move(*opened);
  chat_doc::ChatDoc& doc = *entry->doc;
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) co_return;
  bool changed = false;
  for (const auto& m : *messages) {
    if (m.role != EntryRole::Assistant || m.device_id != sessions.device_id() ||
        m.status != EntryStatus::Streaming) {
      continue;
    }
    auto index = message_index(doc, m.id);
    if (!index) continue;
    auto finished =
        end_streaming_entry(doc, *index, m.parts, chat_doc::schema::EntryOutcome::Complete);
    if (!finished) {
      spdlog::warn("finished reply close failed chat={} error={}", chat_id,
                   finished.error().message());
      continue;
    }
    changed = true;
  }
  if (!changed) co_return;
  spdlog::info("closed a reply left streaming after its turn ended chat={}", chat_id);
  entry->change.send(entry->change.borrow() + 1);
  auto saving = host->save_doc_snapshot(entry);
  (void)co_await std::move(saving);
}

}  // namespace

std::string to_string(NoDocHost) {
  return "doc host not wired into sessions engine";
}

asio::awaitable<std::expected<std::size_t, EngineError>> resume_interrupted_runs(
    sessions::SessionsEngine& sessions, fs::path journals, std::function<std::int64_t()> now_ms) {
  const std::int64_t now = now_ms();
  auto find = [journals, now] { return find_candidates(journals, now); };
  auto found = co_await util::run_blocking(find);
  if (!found) co_return std::unexpected(found.error());
  std::size_t settled = 0;
  for (auto& candidate : found->candidates) {
    auto settling = settle_chat(sessions, journals, std::move(candidate), now_ms());
    auto outcome = co_await std::move(settling);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome) ++settled;
  }
  for (auto& chat_id : found->finished) {
    auto closing = close_finished_reply(sessions, std::move(chat_id));
    co_await std::move(closing);
  }
  co_return settled;
}

}  // namespace rovedizi::engine
