/*
 * Keeps the table of live agent sessions and answers the document host's questions about them,
 * such as a chat's status, its last configuration and whether a new configuration needs a new
 * session. It also carries out stops, which come in two parts: recording the stop in counts and
 * markers, then signalling the session and polling until it has left `live_`. Status is put
 * together from start claims, held resumes and the status table, so callers should ask
 * `session_status` and not read one map. Code that awaits must look a chat up again afterwards,
 * because run tasks change the same maps in between.
 */
#include "engine/chats/sessions/sessions_engine.h"

#include <chrono>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "registry/chat_rows.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using registry::SessionStatus;

namespace {

// Both stop loops poll at this interval. The limit of 500 polls applies to `stop_live_session`
// alone and comes to about 5 s (500 × 10 ms); `shutdown` is bounded by its deadline instead.
constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr int kStopPolls = 500;
constexpr std::int64_t kJournalClockSlackMs = 1'000;

// The number is carried over unchanged, so both enums must give each state the same value. A state
// added or moved in just one of them would be reported as another state, without a compile error.
dochost::SessionStatus to_port(SessionStatus s) {
  return static_cast<dochost::SessionStatus>(static_cast<std::uint8_t>(s));
}

// Passes every field a run configuration and a host's run request share to `pair`, as (harness
// side, request side): the one list both conversions follow.
template <class Config, class Request, class Pair>
void each_shared_field(Config& c, Request& r, Pair pair) {
  // A field added to both types is carried only once it is paired here. Some pairs differ in name,
  // such as `bypass_permissions` and `auto_approve`, so the list can't be checked by name alone.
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
  // An absent server leaves the target's entry as it was, so callers pass a freshly made target.
  if (from.mcp_server) to.mcp = convert_mcp(*from.mcp_server);
}
void convert_run_config(const dochost::RunConfig& from, harness::RunConfig& to) {
  each_shared_field(to, from, [](auto& c, const auto& r) { c = r; });
  if (from.mcp) to.mcp_server = convert_mcp(*from.mcp);
}

}  // namespace

// `rows_` reads `options_` after the argument was moved into it, so `options_` must stay declared
// before `rows_` in the class. Without a channel from the options, the engine makes its own,
// starting with an empty list.
SessionsEngine::SessionsEngine(asio::any_io_executor executor, SessionsOptions options)
    : executor_(executor),
      options_(std::move(options)),
      rows_(options_.rows_channel
                ? *options_.rows_channel
                : util::make_watch<SessionRows>(
                      executor, std::make_shared<const std::vector<registry::Session>>())
                      .sender),
      tasks_(executor) {
  if (options_.journal) {
    journal_queue_ = std::make_unique<JournalQueue>(
        executor, options_.journal, tasks_,
        [this](const std::string& chat_id, const harness::AgentEvent& event, std::uint64_t seq) {
          tell_journal_listeners(chat_id, event, seq);
        });
  }
}

// Only signals the runs and waits for none of them; waiting for them to end is the work of
// `shutdown`, which has to be awaited before this.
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
    // Read through `session_status`, so a chat whose next turn is still being handed over counts
    // as running too.
    auto status = session_status(id);
    const bool running = status == dochost::SessionStatus::Working ||
                         status == dochost::SessionStatus::AwaitingInput;
    if (!running) continue;
    if (resume_after_restart_) {
      if (!live->stop_flag()) live->interrupted_by_shutdown = true;
    } else if (options_.journal) {
      run_journal::write_stop_marker(options_.journal->folder(), id);
    }
  }
  // Every run is stopped at once (open questions are denied, never answered empty) and all of
  // them end under the one deadline.
  for (auto& [id, live] : live_) signal_stop(*live);
  asio::steady_timer timer(executor_);
  while (!live_.empty() && std::chrono::steady_clock::now() < until) {
    // The await gives the engine's one thread to the run tasks. A loop that didn't suspend would
    // keep them from ending, and `live_` would never empty.
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!live_.empty()) spdlog::warn("sessions: {} runs did not stop in time", live_.size());
  tasks_.close();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Tasks get at least 100 ms even when the runs used up the deadline and `left` is zero or
  // negative. With the 2 s after a cancel, the whole shutdown may take about 2.1 s longer than
  // `deadline`.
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

// The session id is compared so that a run ending late can't remove the session that has since
// taken its chat's place.
void SessionsEngine::remove_live_if_current(const std::string& chat_id,
                                            const std::string& session_id) {
  auto it = live_.find(chat_id);
  if (it != live_.end() && it->second->session_id == session_id) live_.erase(it);
}

// The order matters: a claimed start reads as working whatever the table says, and a held resume
// does so only until the chat has a live session, whose own row then counts. No value means the
// chat has no row.
std::optional<dochost::SessionStatus> SessionsEngine::session_status(std::string_view chat_id) {
  if (starting_turns_.contains(chat_id)) return dochost::SessionStatus::Working;
  if (pending_resumes_.contains(chat_id) && !find_live(chat_id))
    return dochost::SessionStatus::Working;
  auto it = status_.find(chat_id);
  if (it == status_.end()) return std::nullopt;
  return to_port(it->second.status);
}

bool SessionsEngine::row_running(std::string_view chat_id) const {
  auto it = status_.find(chat_id);
  return it != status_.end() && (it->second.status == SessionStatus::Working ||
                                 it->second.status == SessionStatus::AwaitingInput);
}

std::optional<dochost::LiveSession> SessionsEngine::live_session(std::string_view chat_id) {
  auto live = find_live(chat_id);
  if (!live) return std::nullopt;
  dochost::LiveSession view;
  view.family = std::string(live->kind.wire_name());
  // Being in the table is enough for an active run; a parked session has one too, and
  // `turn_in_progress` tells the two apart.
  view.has_active_run = true;
  view.turn_in_progress = *live->turn_running;
  view.closed_to_steering = !live->usable();
  view.takes_input_mid_turn = live->harness && !live->harness->steers_at_turn_boundary();
  view.steerable = live->steerable;
  for (const auto& [id, waiter] : *live->waiters) {
    view.pending_input_requests.push_back(id);
    // Approvals are listed twice, here and among all input requests, so the two lists must not be
    // added up.
    if (waiter.approval) view.pending_approvals.push_back(id);
  }
  return view;
}

bool SessionsEngine::has_running_turn(std::string_view chat_id) const {
  auto it = live_.find(chat_id);
  if (it == live_.end() || !it->second) return false;
  const auto& live = *it->second;
  // A session that is stopping or whose wake queue is closed counts as having no running turn,
  // even while `turn_running` is still set.
  return *live.turn_running && !live.stop_flag() && !live.wake->closed;
}

bool SessionsEngine::send_turn_event(std::string_view chat_id, harness::AgentEvent event) {
  if (!has_running_turn(chat_id)) return false;
  // This lookup must find the entry: `has_running_turn` has just found it, and nothing is awaited
  // in between.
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

// No registry, a failed read and a missing row all give no value; only the failed read is logged.
// A row without a stored configuration still gives one, with the prompt and folder set and the
// other fields left at their defaults.
std::optional<dochost::RunConfig> SessionsEngine::chat_run_config(std::string_view chat_id,
                                                                  std::string_view prompt) {
  if (!options_.registry) return std::nullopt;
  auto found = registry::find_chat_row(*options_.registry, chat_id);
  if (!found) {
    spdlog::warn("workspace chat read failed chat={} error={}", chat_id, found.error().message);
    return std::nullopt;
  }
  const std::optional<registry::Chat>& row = *found;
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

// Falls back to Claude Code when there is no registry, no readable row or no stored configuration,
// so callers always get a family.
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
  // Set after the conversion, which has already copied the request's own prompt; in the other
  // order that prompt would win.
  c.prompt = std::move(prompt);
  return c;
}

// Checks run from strictest to mildest: another family or other rights always need a new session,
// an equal configuration never does, and any other difference does only if the adapter can't apply
// it to the live session. Without a live session there is nothing to restart, so the answer is
// false.
bool SessionsEngine::needs_restart(std::string_view chat_id, const dochost::RunConfig& config) {
  auto live = find_live(chat_id);
  if (!live) return false;
  // A request that names no family means the live session's, so leaving it out never forces a
  // restart.
  HarnessKind kind = config.harness.value_or(live->kind);
  if (kind != live->kind) return true;
  harness::RunConfig next = to_run_config(config, config.prompt);
  if (!harness::same_rights(live->config, next)) return true;
  if (live->harness->same_run_config(live->config, next)) return false;
  return !live->harness->can_apply_live(live->config, next);
}

std::uint64_t SessionsEngine::stop_count(std::string_view chat_id) const {
  auto it = stop_counts_.find(chat_id);
  return it == stop_counts_.end() ? 0 : it->second;
}

bool SessionsEngine::update_pending(HarnessKind kind) const {
  return options_.harnesses && options_.harnesses->run_gate()->under_update(kind);
}

bool SessionsEngine::agent_update_pending(std::string_view family) {
  auto kind = HarnessKind::parse(family);
  // A family name that doesn't parse reads as having no update under way.
  return kind && update_pending(*kind);
}

bool SessionsEngine::journaled_since(std::string_view chat_id, std::int64_t since_ms) {
  // Without a journal nothing can be ruled out, so the answer is yes.
  if (!options_.journal) return true;
  std::error_code ec;
  const auto at = std::filesystem::last_write_time(
      run_journal::journal_path(options_.journal->folder(), chat_id), ec);
  // A missing file proves that nothing was journaled. Any other error leaves it unknown and counts
  // as journaled.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  const auto wall = std::chrono::file_clock::to_sys(at);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // A file's time is the kernel's coarse clock, which may lag the wall clock by some
  // milliseconds: a journal written a second before counts as written since.
  return ms >= since_ms - kJournalClockSlackMs;
}

void SessionsEngine::add_stopped_messages(std::string_view chat_id, std::vector<std::string> ids) {
  // Ids are added to those already held, and a repeated id is kept once.
  auto& set = cancelled_messages_[std::string(chat_id)];
  set.insert(ids.begin(), ids.end());
}

// ---- Stops ----

void SessionsEngine::record_stop(std::string_view chat_id) {
  // Comes before the live check, so a stop is counted and cancels a usage-limit wait even when the
  // chat has no session. The marker below needs a live session with a working or waiting turn.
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
  // Takes back a mark `shutdown` may have set: a run the user stops must not be treated as cut off
  // by the shutdown.
  if (auto live = find_live(chat_id)) live->interrupted_by_shutdown = false;
}

void SessionsEngine::interrupt_run(std::string_view chat_id) {
  auto live = find_live(chat_id);
  if (!live) return;
  // The run's open questions are dropped, never answered: the adapter then denies them.
  drop_waiters(*live->waiters);
  *live->interrupt_requested = true;
  // Raising the value makes each interrupt a new one for the channel's receivers, even when an
  // earlier one was already sent.
  live->interrupt.sender.send(live->interrupt.sender.borrow() + 1);
  live->wake->notifier.notify_all();
}

asio::awaitable<bool> SessionsEngine::stop_live_session(std::string chat_id) {
  auto live = find_live(chat_id);
  if (!live) co_return false;
  // Kept because another session may take over the chat during the wait; `is_live` then turns
  // false for this id and the loop ends instead of waiting on the newcomer.
  const std::string session_id = live->session_id;
  signal_stop(*live);
  asio::steady_timer timer(executor_);
  for (int i = 0; i < kStopPolls && is_live(chat_id, session_id); ++i) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // True means a session was found and told to stop; it is also the answer when the polls ran out
  // first.
  co_return true;
}

asio::awaitable<std::expected<bool, engine::EngineError>> SessionsEngine::stop_chat_run(
    std::string chat_id) {
  // Must come before the stop: once the session has left `live_`, `record_stop` would return
  // without writing the stop marker.
  record_stop(chat_id);
  auto stopping = stop_live_session(chat_id);
  bool stopped = co_await std::move(stopping);
  co_return stopped;
}

bool SessionsEngine::answer_input(std::string_view chat_id, std::string_view request_id,
                                  const std::vector<chat_doc::UserInputAnswer>& answers) {
  auto live = find_live(chat_id);
  if (!live) return false;
  auto it = live->waiters->find(request_id);
  if (it == live->waiters->end()) return false;
  InputWaiter waiter = it->second;
  // The waiter is copied out and removed before it completes, so a second answer to the same
  // request finds nothing and returns false.
  live->waiters->erase(it);
  waiter.complete(answers);
  // Resolved the moment the answer is delivered, so the session leaves awaitingInput at once.
  live->wake->push(harness::AgentEvent{harness::event::InputResolved{std::string(request_id)}});
  return true;
}

}  // namespace rovedizi::sessions
