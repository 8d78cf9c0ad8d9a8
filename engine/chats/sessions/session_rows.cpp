// The sessions engine's published state: session status rows, the provider sessions it
// remembers and the run journal it writes.
#include "engine/chats/sessions/sessions_engine.h"

#include <algorithm>
#include <chrono>

#include "engine/chats/journal/start_marker.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"
#include "util/freed_memory.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using registry::SessionStatus;

// ---- Status ----

void SessionsEngine::set_status(const std::string& chat_id, SessionStatus status, bool force,
                                std::optional<std::string> last_completed_turn,
                                std::uint8_t outcome, const std::string* run_id) {
  // A caller that passes its run id is heard only while it owns the chat's status: if another run
  // is recorded as owner, the whole call is dropped. With no owner recorded, or a null run_id, the
  // update goes through.
  if (run_id) {
    auto owner = status_owner_.find(chat_id);
    if (owner != status_owner_.end() && owner->second != *run_id) return;
  }
  const auto now = std::chrono::system_clock::now();
  // A new row is seeded with the incoming status before the old one is read, so a first call with
  // Working counts as already running. Its start time then comes from the seeding.
  auto [it, created] = status_.try_emplace(chat_id);
  registry::Session& row = it->second;
  if (created) {
    row.chat_id = chat_id;
    row.device_id = options_.device_id;
    row.status = status;
    row.started_at = now;
    row.updated_at = now;
  }
  const SessionStatus old = row.status;
  const bool was_running = old == SessionStatus::Working || old == SessionStatus::AwaitingInput;
  row.status = status;
  // Passing nullopt keeps the turn id already stored; it does not clear it.
  if (last_completed_turn) row.last_completed_turn = std::move(last_completed_turn);
  std::optional<registry::LimitWait> wait;
  if (auto* table = limit_resumes()) wait = table->wait_for_chat(chat_id);
  // An explicit outcome wins over the status. Without one, Errored still records an errored turn,
  // and Working clears the last outcome only when a turn begins or force is set. Idle with no
  // outcome leaves the previous turn's result visible.
  if (outcome != TurnOutcome::None) {
    row.last_turn_outcome =
        registry::NativeTurnOutcome{static_cast<registry::NativeTurnStatus>(outcome), now, wait};
  } else if (status == SessionStatus::Errored) {
    row.last_turn_outcome =
        registry::NativeTurnOutcome{registry::NativeTurnStatus::Errored, now, wait};
  } else if (status == SessionStatus::Working && (force || !was_running)) {
    row.last_turn_outcome.reset();
  }
  row.updated_at = now;
  // The start time belongs to the turn, not to the status change. A chat Working since 12:00 that
  // awaits input at 12:05 and resumes at 12:06 keeps 12:00, unless force restarts the clock.
  // Statuses other than Working and AwaitingInput clear it.
  if (status == SessionStatus::Working) {
    if (force || !was_running) row.started_at = now;
  } else if (status != SessionStatus::AwaitingInput) {
    row.started_at.reset();
  }
  // write_row gets a snapshot, so what is stored does not depend on the map entry after
  // publishing.
  registry::Session copy = row;
  publish_rows();
  write_row(copy);
  // A turn is over (its session parked or ended): what it held goes back to the system once
  // the run has let go of it.
  if (was_running && (status == SessionStatus::Idle || status == SessionStatus::Errored))
    util::note_freed_memory();
}

void SessionsEngine::touch_status(const std::string& chat_id) {
  auto it = status_.find(chat_id);
  if (it == status_.end()) return;
  const auto now = std::chrono::system_clock::now();
  // Limits heartbeats to one publish and write per ten seconds, measured from the last change of
  // any kind. After an update at 0 s, a touch at 4 s is dropped and one at 10 s goes through.
  if (now - it->second.updated_at < std::chrono::seconds(10)) return;
  it->second.updated_at = now;
  registry::Session copy = it->second;
  publish_rows();
  write_row(copy);
}

void SessionsEngine::set_running_subagents(const std::string& chat_id, std::uint32_t count) {
  auto it = status_.find(chat_id);
  // An unchanged count returns early, so repeated reports cause no publish or registry write. A
  // chat without a row is ignored; none is created for it.
  if (it == status_.end() || it->second.running_subagents == count) return;
  it->second.running_subagents = count;
  it->second.updated_at = std::chrono::system_clock::now();
  registry::Session copy = it->second;
  publish_rows();
  write_row(copy);
}

void SessionsEngine::set_terminal_activity(const std::string& chat_id,
                                           std::optional<registry::TerminalActivity> activity) {
  const auto now = std::chrono::system_clock::now();
  auto it = status_.find(chat_id);
  if (it == status_.end()) {
    // Clearing the activity of an unknown chat must not create a row.
    if (!activity) return;
    // A chat with only a terminal's report: started and updated when the report was made.
    registry::Session row;
    row.chat_id = chat_id;
    row.device_id = options_.device_id;
    row.status = SessionStatus::Idle;
    row.started_at = activity->updated_at;
    row.updated_at = activity->updated_at;
    it = status_.emplace(chat_id, std::move(row)).first;
  } else if (it->second.terminal_activity == activity) {
    // An identical report, or a second clear, leaves updated_at alone, so repeats do not make the
    // chat look recently active.
    return;
  }
  if (activity) {
    // A program at work is live now; a finished, failed or idle one as of its report.
    const auto state = activity->report.state;
    const bool busy =
        state == registry::ProgramState::Working || state == registry::ProgramState::Blocked;
    // The maximum keeps updated_at from moving backwards: a program that finished at 12:05 leaves
    // a row updated at 12:10 as it is.
    it->second.updated_at = std::max(it->second.updated_at, busy ? now : activity->updated_at);
  } else {
    it->second.updated_at = now;
  }
  // Moved only here, because the steps above still read the report's time and state.
  it->second.terminal_activity = std::move(activity);
  registry::Session copy = it->second;
  publish_rows();
  write_row(copy);
}

std::optional<registry::Session> SessionsEngine::status_row(std::string_view chat_id) const {
  auto it = status_.find(chat_id);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

void SessionsEngine::publish_rows() {
  // Each publish builds a fresh list, so a receiver still holding the previous one sees it
  // unchanged.
  auto list = std::make_shared<std::vector<registry::Session>>();
  for (const auto& [id, row] : status_) list->push_back(row);  // the map is in byte order
  rows_.send(std::move(list));
}

void SessionsEngine::write_row(const registry::Session& row) {
  if (!options_.registry || !options_.registry->shared) return;
  bool written = false;
  {
    std::lock_guard lock(options_.registry->shared->mutex);
    written = registry::write_session_row(options_.registry->shared->replica, row);
  }
  // Announced only after a successful write, and outside the block above, so the replica's mutex
  // is not held during the call.
  if (written) options_.registry->announce();
}

void SessionsEngine::note_last_message(const std::string& chat_id, std::string_view text) {
  if (text.empty() || !options_.registry) return;
  registry::set_chat_last_message(*options_.registry, chat_id, text);
}

// ---- Provider sessions ----

void SessionsEngine::remember_provider_session(const std::string& chat_id,
                                               const std::string& session_id,
                                               const std::string& cwd, HarnessKind kind) {
  // An empty id is ignored here because in provider_sessions_ it means a session was forgotten;
  // see forget_provider_session.
  if (session_id.empty()) return;
  provider_sessions_[chat_id] = ProviderSession{session_id, cwd, kind};
  if (!options_.registry || !options_.registry->shared) return;
  bool written = false;
  {
    std::lock_guard lock(options_.registry->shared->mutex);
    auto& replica = options_.registry->shared->replica;
    // Only an existing chat row is updated. For a chat without one, the session stays in memory
    // alone. Id, folder and harness go in one update, so a new id is not stored beside an old
    // folder.
    if (registry::row_exists(replica, "chats", chat_id)) {
      registry::FieldMap set;
      set["harnessSessionId"] = session_id;
      set["harnessSessionCwd"] = cwd;
      set["harnessSessionHarness"] = kind.wire_name();
      registry::write_field(replica, "chats", chat_id, registry::OpKind::Update, std::move(set));
      written = true;
    }
  }
  if (written) options_.registry->announce();
}

void SessionsEngine::forget_provider_session(const std::string& chat_id,
                                             const std::optional<std::string>& lost,
                                             HarnessKind kind, const std::string& cwd) {
  // The entry is blanked, not erased. resume_candidate stops at a remembered entry, even one with
  // an empty id, and so does not fall back to the chat row or journal, which may still name the
  // lost session.
  provider_sessions_[chat_id] = ProviderSession{"", cwd, kind};
  // resume_candidate removes an id from this set when it rejects it, so each entry blocks one
  // resume attempt.
  if (lost && !lost->empty()) forgotten_sessions_[chat_id].insert(*lost);
  lost_session_notices_.insert(chat_id);
}

// nullopt means nothing is remembered; an entry with an empty session_id means forgotten. Callers
// need to test both.
std::optional<SessionsEngine::ProviderSession> SessionsEngine::remembered_provider_session(
    std::string_view chat_id) const {
  auto it = provider_sessions_.find(chat_id);
  if (it == provider_sessions_.end()) return std::nullopt;
  return it->second;
}

// ---- Journal ----

bool SessionsEngine::still_pending(const std::string& chat_id,
                                   const std::string& message_id) const {
  auto live = find_live(chat_id);
  if (!live) return false;
  const auto& turns = live->pending->turns;
  return std::any_of(turns.begin(), turns.end(),
                     [&](const PendingTurn& turn) { return turn.message_id == message_id; });
}

JournalQueue::Line SessionsEngine::journal_line(const std::string& chat_id,
                                                harness::AgentEvent event) {
  // The turn's first line replaces its start marker. A turn still waiting in the live session
  // keeps it: the line is another turn's, and a kill before the waiting turn starts again on its
  // own resumes it at restart.
  bool marked = false;
  // An unarmed mark stays, since the line may come from the turn being stopped.
  if (auto it = start_marks_.find(chat_id); it != start_marks_.end() && it->second.armed &&
                                            !still_pending(chat_id, it->second.message_id)) {
    // Erasing makes this call one-shot: the first line after arming is marked, the next is not.
    // Build each line exactly once. start_turn also relies on this, removing the marker file only
    // if an armed mark is still here.
    start_marks_.erase(it);
    marked = true;
  }
  return JournalQueue::Line{std::move(event), marked};
}

void SessionsEngine::tell_journal_listeners(const std::string& chat_id,
                                            const harness::AgentEvent& event,
                                            std::uint64_t seq) const {
  if (auto it = journal_listeners_.find(chat_id); it != journal_listeners_.end()) {
    for (const auto& listener : it->second) listener(event, seq);
  }
}

asio::awaitable<std::uint64_t> SessionsEngine::journal_event(std::string chat_id,
                                                             harness::AgentEvent event) {
  // Without a queue, listeners are told directly with sequence 0, and the start mark is left
  // untouched.
  if (!journal_queue_) {
    tell_journal_listeners(chat_id, event, 0);
    co_return 0;
  }
  // The line is built before the first suspension, so the mark is settled in call order, not when
  // the append finishes.
  auto appending = journal_queue_->append(chat_id, journal_line(chat_id, std::move(event)));
  std::uint64_t seq = co_await std::move(appending);
  co_return seq;
}

// The variant for callers that cannot await: no sequence number comes back. Use journal_written to
// wait for the chat's queued lines.
void SessionsEngine::post_journal_event(const std::string& chat_id, harness::AgentEvent event) {
  if (!journal_queue_) {
    tell_journal_listeners(chat_id, event, 0);
    return;
  }
  journal_queue_->post(chat_id, journal_line(chat_id, std::move(event)));
}

asio::awaitable<void> SessionsEngine::journal_written(std::string chat_id) {
  if (!journal_queue_) co_return;
  auto flushing = journal_queue_->flush(std::move(chat_id));
  co_await std::move(flushing);
}

void SessionsEngine::listen_journal(const std::string& chat_id, JournalListener listener) {
  journal_listeners_[chat_id].push_back(std::move(listener));
}

}  // namespace rovedizi::sessions
