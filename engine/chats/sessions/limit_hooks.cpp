// The sessions engine's side of usage-limit waits: the wait on the session row, the end-of-run
// bookkeeping that records a wait, and the cancellations a new message or a Stop makes.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/transcript_read.h"
#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "registry/chat_rows.h"
#include "registry/preferences.h"

namespace rovedizi::sessions {

void SessionsEngine::clear_status(const std::string& chat_id) {
  std::optional<registry::LimitWait> wait;
  if (auto* table = limit_resumes()) wait = table->wait_for_chat(chat_id);
  auto it = status_.find(chat_id);
  if (it == status_.end() && !wait) return;
  const auto now = std::chrono::system_clock::now();
  if (it == status_.end()) {
    registry::Session fresh;
    fresh.chat_id = chat_id;
    fresh.device_id = options_.device_id;
    // Idle: no working period, so no start time.
    fresh.status = registry::SessionStatus::Idle;
    fresh.updated_at = now;
    it = status_.emplace(chat_id, std::move(fresh)).first;
  }
  registry::Session& row = it->second;
  if (row.last_turn_outcome) {
    row.last_turn_outcome->limit = wait;
  } else if (wait) {
    row.last_turn_outcome =
        registry::NativeTurnOutcome{registry::NativeTurnStatus::Errored, now, wait};
  }
  row.updated_at = now;
  registry::Session copy = row;
  publish_rows();
  write_row(copy);
}

bool SessionsEngine::limit_resume_on(std::string_view chat_id) const {
  if (!options_.registry || !options_.registry->shared) return true;
  registry::LimitResumePreferences prefs;
  {
    std::lock_guard lock(options_.registry->shared->mutex);
    prefs = registry::read_limit_resume_prefs(options_.registry->shared->replica);
  }
  for (const auto& own : prefs.sessions) {
    if (own.session_id == chat_id) return own.on;
  }
  return prefs.on;
}

bool SessionsEngine::limit_still_wanted(std::string_view chat_id) const {
  if (!options_.registry || !doc_host_) return false;
  auto row = registry::read_chat_row(*options_.registry, chat_id);
  if (!row || row->device_id != options_.device_id || row->archived) return false;
  return limit_resume_on(chat_id);
}

void SessionsEngine::classify_exit(const RunExit& exit, chat_doc::ChatDoc& doc) {
  LimitResumes* table = limit_resumes();
  if (!table || shutting_down_) return;
  // A resend in flight belongs to another run: a run that ends meanwhile (the parked session
  // the resend stopped first, or a replaced one) leaves it alone.
  if (const auto* record = table->find(exit.chat_id);
      record && record->attempt && record->attempt != exit.limit_attempt) {
    return;
  }
  std::optional<std::optional<LimitTime>> signal = exit.limit;
  bool from_text = false;
  if (!signal && exit.errored && exit.limit_text) {
    signal.emplace(std::nullopt);
    from_text = true;
  }
  // Only the transcript's tail from its last user entry is read.
  std::optional<LastUserMessage> message = last_user_message(chat_doc::schema::read_user_tail(doc));
  if (message && is_slash_command(message->text, exit.harness)) message.reset();

  std::uint32_t resumes = 0;
  if (auto old = table->erase(exit.chat_id); old && message && old->message_id == message->id) {
    resumes = old->resumes;
  }
  if (exit.stopped || !signal || !message || !exit.current || !limit_resume_on(exit.chat_id))
    return;
  const auto now = std::chrono::system_clock::now();
  LimitResumeRecord record;
  record.message_id = message->id;
  record.attachments = message->attachments;
  record.harness = exit.harness;
  record.stopped_at = now;
  if (*signal && reset_in_horizon(**signal, now)) record.resets_at = **signal;
  record.resumes = resumes;
  record.from_text = from_text;
  if (resumes >= kMaxLimitResumes)
    record.state = LimitState::GaveUp;
  else
    record.state = record.resets_at ? LimitState::Waiting : LimitState::NoResetTime;
  table->put(exit.chat_id, std::move(record));
  table->nudge();
}

dochost::LimitResumeCancel SessionsEngine::cancel_limit_resume(std::string_view chat_id) {
  LimitResumes* table = limit_resumes();
  if (!table || shutting_down_) return dochost::LimitResumeCancel::Nothing;
  const int taken = table->take_for_chat(chat_id);
  if (taken == 0) return dochost::LimitResumeCancel::Nothing;
  clear_status(std::string(chat_id));
  return taken == 2 ? dochost::LimitResumeCancel::UnderWay : dochost::LimitResumeCancel::Waiting;
}

boost::asio::awaitable<std::expected<void, EngineError>> SessionsEngine::store_limit_resumes() {
  LimitResumes* table = limit_resumes();
  if (!table) co_return std::expected<void, EngineError>{};
  auto flushing = table->flush();
  auto stored = co_await std::move(flushing);
  if (!stored) co_return std::unexpected(EngineError::io(stored.error()));
  co_return std::expected<void, EngineError>{};
}

bool SessionsEngine::limit_resume_holds(std::string_view chat_id) {
  LimitResumes* table = limit_resumes();
  if (!table || shutting_down_) return false;
  const LimitResumeRecord* record = table->find(chat_id);
  if (!record) return false;
  // The queue goes on past a wait only when no resend of it has begun or is under way, the
  // limit was known from the run's error text alone, and the wait is not for a reset time;
  // any other wait keeps the queue until the automatic resend or the user has moved it.
  const bool goes_on = !record->started && !record->resuming_since && record->from_text &&
                       record->state != LimitState::Waiting;
  return !goes_on;
}

}  // namespace rovedizi::sessions
