#include "engine/chats/sessions/sessions_engine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/segments.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "harness/codex/realtime/voice_link.h"
#include "registry/chat_rows.h"
#include "registry/typed_fields.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using engine::EngineError;
using registry::SessionStatus;

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr int kStopPolls = 500;

dochost::SessionStatus to_port(SessionStatus s) {
  return static_cast<dochost::SessionStatus>(static_cast<std::uint8_t>(s));
}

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

// Passes every field a run configuration and a host's run request share to `pair`, as (harness
// side, request side): the one list both conversions follow.
template <class Config, class Request, class Pair>
void each_shared_field(Config& c, Request& r, Pair pair) {
  pair(c.prompt, r.prompt);
  pair(c.chat_harness, r.harness);
  pair(c.model, r.model);
  pair(c.reasoning, r.reasoning);
  pair(c.model_options, r.model_options);
  pair(c.cwd, r.cwd);
  pair(c.sandbox, r.sandbox);
  pair(c.bypass_permissions, r.auto_approve);
  pair(c.resume_session, r.resume);
}

harness::McpServerEntry convert_mcp(const chat_doc::McpServer& m) {
  return {m.name, m.command, m.args, m.env};
}
chat_doc::McpServer convert_mcp(const harness::McpServerEntry& m) {
  return {m.name, m.command, m.args, m.env};
}

void convert_run_config(const harness::RunConfig& from, dochost::RunConfig& to) {
  each_shared_field(from, to, [](const auto& c, auto& r) { r = c; });
  if (from.mcp_server) to.mcp = convert_mcp(*from.mcp_server);
}
void convert_run_config(const dochost::RunConfig& from, harness::RunConfig& to) {
  each_shared_field(to, from, [](auto& c, const auto& r) { c = r; });
  if (from.mcp) to.mcp_server = convert_mcp(*from.mcp);
}

}  // namespace

SessionsEngine::SessionsEngine(asio::any_io_executor executor, SessionsOptions options)
    : executor_(executor),
      options_(std::move(options)),
      rows_(options_.rows_channel
                ? *options_.rows_channel
                : util::make_watch<SessionRows>(
                      executor, std::make_shared<const std::vector<registry::Session>>())
                      .sender),
      tasks_(executor) {}

SessionsEngine::~SessionsEngine() {
  for (auto& [id, live] : live_) signal_stop(*live);
}

asio::awaitable<void> SessionsEngine::shutdown(std::chrono::milliseconds deadline) {
  shutting_down_ = true;
  uploads_cancel_.cancel();
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Turns that are working or waiting for an answer are cut off by the shutdown: each leaves its
  // shutdown marker on its way out, so the next engine resumes it. A run the user stopped keeps
  // its stop.
  for (auto& [id, live] : live_) {
    auto status = session_status(id);
    const bool running = status == dochost::SessionStatus::Working ||
                         status == dochost::SessionStatus::AwaitingInput;
    if (running && !live->stop_flag()) live->interrupted_by_shutdown = true;
  }
  // Every run is stopped at once (open questions are denied, never answered empty) and all of
  // them end under the one deadline.
  for (auto& [id, live] : live_) signal_stop(*live);
  asio::steady_timer timer(executor_);
  while (!live_.empty() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!live_.empty()) spdlog::warn("sessions: {} runs did not stop in time", live_.size());
  tasks_.close();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (!co_await tasks_.wait_for(std::max(left, std::chrono::milliseconds(100)))) {
    spdlog::warn("sessions: run tasks did not end in time; cancelling them");
    tasks_.cancel();
    co_await tasks_.wait_for(std::chrono::seconds(2));
  }
}

void SessionsEngine::spawn_task(asio::awaitable<void> task, const char* name) {
  tasks_.spawn(std::move(task), name);
}

// ---- Lookups ----

LiveSessionPtr SessionsEngine::find_live(std::string_view chat_id) const {
  auto it = live_.find(chat_id);
  return it == live_.end() ? nullptr : it->second;
}

bool SessionsEngine::is_live(std::string_view chat_id, std::string_view session_id) const {
  auto live = find_live(chat_id);
  return live && live->session_id == session_id;
}

void SessionsEngine::remove_live_if_current(const std::string& chat_id,
                                            const std::string& session_id) {
  auto it = live_.find(chat_id);
  if (it != live_.end() && it->second->session_id == session_id) live_.erase(it);
}

std::optional<dochost::SessionStatus> SessionsEngine::session_status(std::string_view chat_id) {
  if (pending_resumes_.contains(chat_id) && !find_live(chat_id))
    return dochost::SessionStatus::Working;
  auto it = status_.find(chat_id);
  if (it == status_.end()) return std::nullopt;
  return to_port(it->second.status);
}

std::optional<dochost::LiveSession> SessionsEngine::live_session(std::string_view chat_id) {
  auto live = find_live(chat_id);
  if (!live) return std::nullopt;
  dochost::LiveSession view;
  view.family = std::string(live->kind.wire_name());
  view.has_active_run = true;
  view.turn_in_progress = *live->turn_running;
  view.closed_to_steering = !live->usable();
  view.takes_input_mid_turn = live->harness && !live->harness->steers_at_turn_boundary();
  for (const auto& [id, waiter] : *live->waiters) view.pending_input_requests.push_back(id);
  return view;
}

bool SessionsEngine::has_running_turn(std::string_view chat_id) const {
  auto it = live_.find(chat_id);
  if (it == live_.end() || !it->second) return false;
  const auto& live = *it->second;
  return *live.turn_running && !live.stop_flag() && !live.wake->closed;
}

bool SessionsEngine::send_turn_event(std::string_view chat_id, harness::AgentEvent event) {
  if (!has_running_turn(chat_id)) return false;
  live_.find(chat_id)->second->wake->push(std::move(event));
  return true;
}

std::optional<dochost::RunConfig> SessionsEngine::last_run_config(std::string_view chat_id) {
  auto it = last_configs_.find(chat_id);
  if (it == last_configs_.end()) return std::nullopt;
  dochost::RunConfig out;
  harness::RunConfig copy = it->second;
  // The provider session a run resumed is chosen again by the next start.
  copy.resume_session.reset();
  convert_run_config(copy, out);
  return out;
}

std::optional<dochost::RunConfig> SessionsEngine::chat_run_config(std::string_view chat_id,
                                                                  std::string_view prompt) {
  if (!options_.registry) return std::nullopt;
  auto row = registry::read_chat_row(*options_.registry, chat_id);
  if (!row) return std::nullopt;
  dochost::RunConfig out;
  out.prompt = std::string(prompt);
  out.cwd = row->cwd.value_or("");
  if (row->config) {
    out.harness = row->config->harness;
    out.model = row->config->model;
    out.reasoning = row->config->reasoning;
    out.model_options = row->config->model_options;
    out.sandbox = row->config->sandbox;
  }
  return out;
}

HarnessKind SessionsEngine::chat_harness(std::string_view chat_id) const {
  if (options_.registry) {
    auto row = registry::read_chat_row(*options_.registry, chat_id);
    if (row && row->config) return row->config->harness;
  }
  return HarnessKind::ClaudeCode;
}

harness::RunConfig SessionsEngine::to_run_config(const dochost::RunConfig& r,
                                                 std::string prompt) const {
  harness::RunConfig c;
  dochost::RunConfig copy = r;
  convert_run_config(copy, c);
  c.prompt = std::move(prompt);
  return c;
}

bool SessionsEngine::needs_restart(std::string_view chat_id, const dochost::RunConfig& config) {
  auto live = find_live(chat_id);
  if (!live) return false;
  HarnessKind kind = config.harness.value_or(live->kind);
  if (kind != live->kind) return true;
  harness::RunConfig next = to_run_config(config, config.prompt);
  if (live->harness->same_run_config(live->config, next)) return false;
  return !live->harness->can_apply_live(live->config, next);
}

std::uint64_t SessionsEngine::stop_count(std::string_view chat_id) const {
  auto it = stop_counts_.find(chat_id);
  return it == stop_counts_.end() ? 0 : it->second;
}

bool SessionsEngine::agent_update_pending(std::string_view family) {
  auto kind = HarnessKind::parse(family);
  return kind && updates_pending_.contains(kind->index());
}

void SessionsEngine::set_update_pending(HarnessKind kind, bool pending) {
  if (pending)
    updates_pending_.insert(kind.index());
  else
    updates_pending_.erase(kind.index());
}

void SessionsEngine::add_stopped_messages(std::string_view chat_id, std::vector<std::string> ids) {
  auto& set = cancelled_messages_[std::string(chat_id)];
  set.insert(ids.begin(), ids.end());
}

// ---- Stops ----

void SessionsEngine::record_stop(std::string_view chat_id) {
  record_replacing_stop(chat_id);
  if (!find_live(chat_id)) return;
  auto status = session_status(chat_id);
  const bool running =
      status == dochost::SessionStatus::Working || status == dochost::SessionStatus::AwaitingInput;
  if (running && options_.journal) {
    auto folder = options_.journal->folder();
    run_journal::write_stop_marker(folder, chat_id);
  }
}

void SessionsEngine::record_replacing_stop(std::string_view chat_id) {
  ++stop_counts_[std::string(chat_id)];
  cancel_limit_resume(chat_id);
  if (auto live = find_live(chat_id)) live->interrupted_by_shutdown = false;
}

void SessionsEngine::interrupt_run(std::string_view chat_id) {
  auto live = find_live(chat_id);
  if (!live) return;
  // The run's open questions are dropped, never answered: the adapter then denies them.
  drop_waiters(*live->waiters);
  *live->interrupt_requested = true;
  live->interrupt.sender.send(live->interrupt.sender.borrow() + 1);
  live->wake->notifier.notify_all();
}

asio::awaitable<bool> SessionsEngine::stop_live_session(std::string chat_id) {
  auto live = find_live(chat_id);
  if (!live) co_return false;
  const std::string session_id = live->session_id;
  signal_stop(*live);
  asio::steady_timer timer(executor_);
  for (int i = 0; i < kStopPolls && is_live(chat_id, session_id); ++i) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<std::expected<bool, std::string>> SessionsEngine::stop_chat_run(
    std::string chat_id) {
  record_stop(chat_id);
  auto op_1 = stop_live_session(chat_id);
  bool stopped = co_await std::move(op_1);
  co_return stopped;
}

bool SessionsEngine::answer_input(std::string_view chat_id, std::string_view request_id,
                                  const std::vector<chat_doc::UserInputAnswer>& answers) {
  auto live = find_live(chat_id);
  if (!live) return false;
  auto it = live->waiters->find(request_id);
  if (it == live->waiters->end()) return false;
  InputWaiter waiter = it->second;
  live->waiters->erase(it);
  waiter.complete(answers);
  // Resolved the moment the answer is delivered, so the session leaves awaitingInput at once.
  live->wake->push(harness::AgentEvent{harness::event::InputResolved{std::string(request_id)}});
  return true;
}

// ---- Status ----

void SessionsEngine::set_status(const std::string& chat_id, SessionStatus status, bool force,
                                std::optional<std::string> last_completed_turn,
                                std::uint8_t outcome, const std::string* run_id) {
  if (run_id) {
    auto owner = status_owner_.find(chat_id);
    if (owner != status_owner_.end() && owner->second != *run_id) return;
  }
  const auto now = std::chrono::system_clock::now();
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
  if (last_completed_turn) row.last_completed_turn = std::move(last_completed_turn);
  std::optional<registry::LimitWait> wait;
  if (auto* table = limit_resumes()) wait = table->wait_for_chat(chat_id);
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
  if (status == SessionStatus::Working) {
    if (force || !was_running) row.started_at = now;
  } else if (status != SessionStatus::AwaitingInput) {
    row.started_at.reset();
  }
  registry::Session copy = row;
  publish_rows();
  write_row(copy);
}

void SessionsEngine::touch_status(const std::string& chat_id) {
  auto it = status_.find(chat_id);
  if (it == status_.end()) return;
  const auto now = std::chrono::system_clock::now();
  if (now - it->second.updated_at < std::chrono::seconds(10)) return;
  it->second.updated_at = now;
  registry::Session copy = it->second;
  publish_rows();
  write_row(copy);
}

void SessionsEngine::set_running_subagents(const std::string& chat_id, std::uint32_t count) {
  auto it = status_.find(chat_id);
  if (it == status_.end() || it->second.running_subagents == count) return;
  it->second.running_subagents = count;
  it->second.updated_at = std::chrono::system_clock::now();
  registry::Session copy = it->second;
  publish_rows();
  write_row(copy);
}

void SessionsEngine::set_terminal_activity(const std::string& chat_id,
                                           std::optional<registry::TerminalActivity> activity) {
  auto it = status_.find(chat_id);
  if (it == status_.end()) {
    if (!activity) return;
    registry::Session row;
    row.chat_id = chat_id;
    row.device_id = options_.device_id;
    row.status = SessionStatus::Idle;
    it = status_.emplace(chat_id, std::move(row)).first;
  } else if (it->second.terminal_activity == activity) {
    return;
  }
  it->second.terminal_activity = std::move(activity);
  it->second.updated_at = std::chrono::system_clock::now();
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
  if (session_id.empty()) return;
  provider_sessions_[chat_id] = ProviderSession{session_id, cwd, kind};
  if (!options_.registry || !options_.registry->shared) return;
  bool written = false;
  {
    std::lock_guard lock(options_.registry->shared->mutex);
    auto& replica = options_.registry->shared->replica;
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
  provider_sessions_[chat_id] = ProviderSession{"", cwd, kind};
  if (lost && !lost->empty()) forgotten_sessions_[chat_id].insert(*lost);
  lost_session_notices_.insert(chat_id);
}

std::optional<SessionsEngine::ProviderSession> SessionsEngine::remembered_provider_session(
    std::string_view chat_id) const {
  auto it = provider_sessions_.find(chat_id);
  if (it == provider_sessions_.end()) return std::nullopt;
  return it->second;
}

// ---- Journal ----

asio::awaitable<std::uint64_t> SessionsEngine::journal_event(std::string chat_id,
                                                             harness::AgentEvent event) {
  std::uint64_t seq = 0;
  if (options_.journal) {
    auto journal = options_.journal;
    // The turn's first line replaces its start marker.
    bool marked = false;
    if (auto it = start_marks_.find(chat_id); it != start_marks_.end() && it->second.armed) {
      start_marks_.erase(it);
      marked = true;
    }
    auto job = [journal, chat_id, event, marked] {
      auto appended = journal->append(chat_id, event);
      if (marked) run_journal::remove_start_marker(journal->folder(), chat_id);
      return appended;
    };
    seq = co_await util::run_blocking(job);
  }
  if (auto it = journal_listeners_.find(chat_id); it != journal_listeners_.end()) {
    for (const auto& listener : it->second) listener(event, seq);
  }
  co_return seq;
}

void SessionsEngine::listen_journal(const std::string& chat_id, JournalListener listener) {
  journal_listeners_[chat_id].push_back(std::move(listener));
}

// ---- Delivery and start ----

std::expected<void, EngineError> SessionsEngine::append_user_message(chat_doc::ChatDoc& doc,
                                                                     const std::string& message_id,
                                                                     const std::string& text,
                                                                     std::int64_t at_ms) {
  // A known id is a re-send; only ids are looked at, the transcript is not read.
  if (chat_doc::schema::message_index(doc, message_id)) return {};
  chat_doc::SessionMessageEntry entry;
  entry.id = message_id;
  entry.role = chat_doc::EntryRole::User;
  entry.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", text}});
  entry.created_at = at_ms;
  entry.device_id = options_.device_id;
  auto appended = chat_doc::schema::append_message(doc, entry);
  if (!appended) return std::unexpected(EngineError::doc(appended.error()));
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

asio::awaitable<std::expected<dochost::DeliverOutcome, std::string>>
SessionsEngine::deliver_message(std::string chat_id, std::string prompt,
                                std::optional<std::string> message_id, std::int64_t now_ms) {
  using dochost::DeliverOutcome;
  auto live = find_live(chat_id);
  if (!live || !live->usable() || !doc_host_) co_return DeliverOutcome::NoLiveSession;
  if (auto refusal = native_skill_refusal(prompt, live->kind)) co_return std::unexpected(*refusal);
  const std::string session_id = live->session_id;
  const std::string id = message_id.value_or(util::new_uuid());
  auto op_2 = doc_host_->get_chat_doc(chat_id);
  auto opened = co_await std::move(op_2);
  if (!opened) co_return std::unexpected(engine::to_string(opened.error()));
  dochost::OpenChatDocPtr entry = std::move(*opened);
  if (!is_live(chat_id, session_id) || !live->usable()) co_return DeliverOutcome::NoLiveSession;
  if (updates_pending_.contains(live->kind.index())) co_return DeliverOutcome::AgentUpdatePending;
  auto prepared =
      prepare_prompt(chat_id, live->kind, prompt, *live->handover_given, entry->doc.get());
  // The user entry exists before the turn is handed over; a re-send of its id adds nothing.
  auto appended =
      append_user_message(*entry->doc, id, prompt, std::min(now_ms, util::now_unix_ms()));
  if (!appended) co_return std::unexpected(engine::to_string(appended.error()));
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

asio::awaitable<std::expected<void, std::string>> SessionsEngine::start_turn(
    dochost::TurnRequest request) {
  // Again here, now armed: a command's turn reaches the engine only now, and from here on the
  // chat's next journal line is this turn's.
  {
    auto op_m = write_turn_marker(request.chat_id, request.message_id, true);
    co_await std::move(op_m);
  }
  const std::string chat_id = request.chat_id;
  StartRequest start;
  start.chat_id = request.chat_id;
  start.harness = request.config.harness.value_or(chat_harness(request.chat_id));
  start.config = to_run_config(request.config, request.prompt);
  start.config.chat_harness = start.harness;
  start.message_id = request.message_id;
  start.images = request.attachments;
  auto op_3 = start_task(std::move(start));
  auto started = co_await std::move(op_3);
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
  if (!started) co_return std::unexpected(engine::to_string(started.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, EngineError>> SessionsEngine::hand_to_live(
    LiveSessionPtr live, StartRequest request, bool apply_live) {
  const std::string& chat_id = request.chat_id;
  const std::string id = request.message_id.value_or(util::new_uuid());
  request.message_id = id;
  if (!doc_host_)
    co_return std::unexpected(EngineError::other("doc host not wired into sessions engine"));
  auto op_4 = doc_host_->get_chat_doc(chat_id);
  auto opened = co_await std::move(op_4);
  if (!opened) co_return std::unexpected(opened.error());
  dochost::OpenChatDocPtr entry = std::move(*opened);
  if (!is_live(chat_id, live->session_id) || !live->usable()) co_return std::string();
  if (updates_pending_.contains(live->kind.index()) || live->commands->full())
    co_return std::string();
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
  if (options_.turn_started) options_.turn_started(chat_id, live->config.cwd);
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
    if (!row_kind && scanned && scanned->harness) row_kind = scanned->harness;
    const std::string row_cwd = row->harness_session_cwd.value_or("");
    if (row_kind)
      provider_sessions_[chat_id] = ProviderSession{*row->harness_session_id, row_cwd, *row_kind};
    if (!row->harness_session_id->empty() && row_kind == kind && same_dir(row_cwd, cwd))
      candidate = *row->harness_session_id;
  } else if (scanned && scanned->harness) {
    if (!scanned->session_id.empty())
      provider_sessions_[chat_id] =
          ProviderSession{scanned->session_id, scanned->cwd, *scanned->harness};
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

void SessionsEngine::record_provider_switch(
    const std::string& chat_id, HarnessKind kind, chat_doc::ChatDoc& doc,
    const std::vector<chat_doc::SessionMessageEntry>& messages) {
  // The family of the latest switch marker, else the remembered provider session's.
  std::optional<HarnessKind> previous;
  bool decided = false;
  for (auto m = messages.rbegin(); m != messages.rend() && !decided; ++m) {
    for (const auto& part : m->parts) {
      if (std::holds_alternative<chat_doc::MessagePart::Fork>(part.value)) {
        decided = true;
        break;
      }
      if (const auto* sw = std::get_if<chat_doc::MessagePart::Switch>(&part.value)) {
        if (!sw->to_harness) return;
        auto k = HarnessKind::parse(*sw->to_harness);
        if (!k) return;
        previous = *k;
        decided = true;
        break;
      }
    }
  }
  if (!previous) {
    auto p = remembered_provider_session(chat_id);
    if (!p) return;
    previous = p->kind;
  }
  if (*previous == kind) return;
  if (!chat_doc::schema::provider_switched(doc)) {
    if (auto p = remembered_provider_session(chat_id);
        p && p->kind == *previous && !p->session_id.empty()) {
      std::optional<std::string> seen;
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->role != chat_doc::EntryRole::User) {
          seen = m->id;
          break;
        }
      }
      auto written = chat_doc::schema::record_provider_session(
          doc, previous->wire_name(), chat_doc::ProviderSessionMark{p->session_id, p->cwd, seen});
      if (!written) spdlog::warn("provider session record write failed chat={}", chat_id);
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
  // The marker goes before the trailing user messages; appended last when all are assistant's.
  auto appended = chat_doc::schema::append_message(doc, marker);
  if (!appended) {
    spdlog::warn("provider switch marker write failed chat={}", chat_id);
    return;
  }
  if (!chat_doc::schema::provider_switched(doc))
    (void)chat_doc::schema::set_provider_switched(doc, true);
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

asio::awaitable<std::expected<std::string, EngineError>> SessionsEngine::ensure_session(
    StartRequest request) {
  const std::string chat_id = request.chat_id;
  if (shutting_down_) co_return std::string();
  if (!request.stop_count_at_dispatch) request.stop_count_at_dispatch = stop_count(chat_id);
  // 1. Working folder.
  auto scratch = options_.scratch_root;
  auto home = options_.home;
  auto stored = request.config.cwd;
  auto folder_job = [stored, scratch, home] { return repos::create_chat_folder(stored, scratch, home); };
  auto folder = co_await util::run_blocking(folder_job);
  if (!folder) co_return std::unexpected(EngineError::other(folder.error()));
  request.config.cwd = *folder;
  // 2. A skill native to another family is refused.
  if (auto refusal = native_skill_refusal(request.config.prompt, request.harness))
    co_return std::unexpected(EngineError::other(*refusal));
  // A resend after a usage limit goes ahead only while its wait still wants it.
  if (request.limit_attempt) {
    LimitResumes* table = limit_resumes();
    const bool wanted = table && !shutting_down_ && !find_live(chat_id) &&
                        limit_still_wanted(chat_id) &&
                        table->mark_started(chat_id, *request.limit_attempt);
    if (!wanted) {
      spdlog::info("auto-resume skipped: the chat moved on chat={}", chat_id);
      co_return std::string();
    }
  }

  // 4. A live session that can take the turn.
  if (auto live = find_live(chat_id)) {
    int decision = 2;
    if (live->kind == request.harness) {
      if (live->harness->same_run_config(live->config, request.config))
        decision = 0;
      else if (live->harness->can_apply_live(live->config, request.config))
        decision = 1;
    }
    const bool running = session_status(chat_id) == dochost::SessionStatus::Working ||
                         session_status(chat_id) == dochost::SessionStatus::AwaitingInput;
    const bool background = live->background_work->load() != 0;
    if (decision < 2 && live->usable() && !running && !background) {
      auto op_c = credential_fingerprint(request.harness);
      std::optional<std::string> now_credentials = co_await std::move(op_c);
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
      auto op_5 = hand_to_live(live, request, decision == 1);
      auto handed = co_await std::move(op_5);
      if (!handed) co_return std::unexpected(handed.error());
      if (!handed->empty()) co_return *handed;
    } else if (decision == 2) {
      spdlog::info("restarting live harness to apply changed run configuration chat={}", chat_id);
    }
    auto op_6 = stop_live_session(chat_id);
    co_await std::move(op_6);
  }

  // 10. A message a later Stop cancelled.
  if (request.message_id) {
    auto it = cancelled_messages_.find(chat_id);
    if (it != cancelled_messages_.end() && it->second.erase(*request.message_id) > 0) {
      spdlog::info("message cancelled by a later Stop: not dispatched chat={}", chat_id);
      co_return std::string();
    }
  }
  // 11. Document and harness.
  if (!doc_host_)
    co_return std::unexpected(EngineError::other("doc host not wired into sessions engine"));
  auto op_7 = doc_host_->get_chat_doc(chat_id);
  auto opened = co_await std::move(op_7);
  if (!opened) co_return std::unexpected(opened.error());
  dochost::OpenChatDocPtr entry = std::move(*opened);
  const std::string message_id = request.message_id.value_or(util::new_uuid());
  auto h = options_.harnesses ? options_.harnesses->harness_entry(request.harness)
                              : harness::HarnessResult<std::shared_ptr<const harness::Harness>>(
                                    std::unexpected(harness::HarnessError::binary_not_found(
                                        std::string(request.harness.member_name()))));

  // 14. The user's message (already written by the host for a queued message). The ledger of
  // automatic resumes is kept by resumes and retries, and cleared by a fresh start.
  if (options_.journal && !request.auto_resume && !request.is_retry &&
      request.transient_retries == 0 && !request.idle) {
    auto folder_path = options_.journal->folder();
    auto job = [folder_path, chat_id] { run_journal::remove_resume_marker(folder_path, chat_id); };
    co_await util::run_blocking(job);
  }
  {
    // Read on the pool: a long transcript would hold the engine thread.
    auto read = [doc = entry->doc] {
      return chat_doc::schema::read_messages(*doc).value_or(
          std::vector<chat_doc::SessionMessageEntry>{});
    };
    auto messages = co_await util::run_blocking(read);
    record_provider_switch(chat_id, request.harness, *entry->doc, messages);
  }
  if (!request.idle) {
    auto appended =
        append_user_message(*entry->doc, message_id, request.config.prompt, util::now_unix_ms());
    if (!appended) co_return std::unexpected(appended.error());
  }

  // 15. Fingerprints of the new session's credentials and program.
  auto op_cf = credential_fingerprint(request.harness);
  std::optional<std::string> credentials = co_await std::move(op_cf);
  std::optional<std::string> fingerprint;
  if (h) {
    auto program = *h;
    auto job = [program] { return executable_fingerprint(*program); };
    fingerprint = co_await util::run_blocking(job);
  }
  // 16. The provider session to resume.
  bool retry_allowed = false;
  if (!request.config.resume_session) {
    std::optional<run_journal::HarnessSession> scanned;
    if (options_.journal) {
      auto folder_path = options_.journal->folder();
      auto job = [folder_path, chat_id] {
        return run_journal::find_harness_session(folder_path, chat_id);
      };
      scanned = co_await util::run_blocking(job);
    }
    request.config.resume_session =
        resume_candidate(chat_id, request.harness, request.config.cwd, scanned, entry->doc.get());
    retry_allowed = request.config.resume_session.has_value();
  }
  last_configs_[chat_id] = request.config;

  // 19. Gate: a Stop since the dispatch of a retried start, or the shutdown, abandons it.
  if (shutting_down_ || stop_count(chat_id) != *request.stop_count_at_dispatch) {
    spdlog::info("start retry abandoned chat={} stopped={}", chat_id, !shutting_down_);
    lost_session_notices_.erase(chat_id);
    auto op_8 = journal_event(chat_id, harness::AgentEvent{harness::event::Done{
                                           harness::DoneStatus::Interrupted, {}, {}, {}}});
    co_await std::move(op_8);
    set_status(chat_id, SessionStatus::Idle, false, std::nullopt, TurnOutcome::Interrupted);
    co_return std::string();
  }
  if (!h) {
    // A family that cannot run: the turn fails visibly on its assistant entry.
    const std::string error = h.error().to_string();
    status_owner_[chat_id] = util::new_uuid();
    auto op_9 = journal_event(chat_id, harness::AgentEvent{harness::event::Error{error}});
    co_await std::move(op_9);
    auto op_10 = journal_event(chat_id, harness::AgentEvent{harness::event::Done{
                                            harness::DoneStatus::Errored, {}, error, {}}});
    co_await std::move(op_10);
    fail_start(chat_id, util::new_uuid(), entry->doc.get(), error, nullptr);
    co_return std::string();
  }
  if (options_.journal) {
    auto folder_path = options_.journal->folder();
    auto job = [folder_path, chat_id] { run_journal::clear_stopped_marker(folder_path, chat_id); };
    co_await util::run_blocking(job);
  }
  // 22. The new live session. A session that slipped in meanwhile is stopped, never left
  // running beside the new one.
  if (auto raced = find_live(chat_id)) signal_stop(*raced);
  auto live = std::make_shared<LiveSession>(executor_);
  live->session_id = util::new_uuid();
  live->config = request.config;
  live->harness = *h;
  live->kind = request.harness;
  live->credential_fingerprint = credentials;
  live->executable_fingerprint = fingerprint;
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

  RunStart start;
  start.chat_id = chat_id;
  start.live = live;
  start.config = request.config;
  start.entry = entry;
  start.message_id = message_id;
  start.images = request.images;
  start.retry_allowed = retry_allowed;
  start.stop_count_at_dispatch = *request.stop_count_at_dispatch;
  start.limit_attempt = request.limit_attempt;
  if (request.config.resume_session) start.continuation_prompt = request.continuation_prompt;
  start.harness = request.harness;
  start.auto_resume = request.auto_resume;
  start.transient_retries = request.transient_retries;
  start.crash_retry = request.crash_retry;
  start.idle = request.idle;
  store::kill_point("before-first-journal-line");
  tasks_.spawn(run_task(*this, std::move(start)), "session run");
  co_return live->session_id;
}

asio::awaitable<std::expected<void, EngineError>> SessionsEngine::ensure_voice_session(
    std::string chat_id, registry::ChatConfig config, std::string cwd) {
  if (auto live = find_live(chat_id); live && live->voice_link && live->usable())
    co_return std::expected<void, EngineError>{};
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
  request.voice_link = std::make_shared<harness::codex::realtime::VoiceLink>(executor_);
  auto starting = ensure_session(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  auto live = find_live(chat_id);
  if (!live || !live->voice_link)
    co_return std::unexpected(EngineError::other("voice session not started"));
  co_return std::expected<void, EngineError>{};
}

std::shared_ptr<harness::codex::realtime::VoiceLink> SessionsEngine::voice_link(
    std::string_view chat_id) const {
  auto live = find_live(chat_id);
  return live ? live->voice_link : nullptr;
}

std::optional<bool> SessionsEngine::live_stop_requested(std::string_view chat_id) const {
  auto live = find_live(chat_id);
  if (!live) return std::nullopt;
  return live->stop_flag();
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
    StartRequest request;
    request.chat_id = chat_id;
    request.config = std::move(*config);
    request.harness = kind;
    request.message_id = turn.message_id;
    auto op_11 = ensure_session(std::move(request));
    auto started = co_await std::move(op_11);
    if (!started) {
      spdlog::warn("orphaned steer re-dispatch failed chat={} error={}", chat_id,
                   engine::to_string(started.error()));
      set_status(chat_id, SessionStatus::Errored, false, std::nullopt, TurnOutcome::None);
      co_return;
    }
  }
}

}  // namespace rovedizi::sessions
