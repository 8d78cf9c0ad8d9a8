#include "engine/chats/dochost/command_exec.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/held_runs.h"
#include "engine/chats/dochost/host_error.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/processed_ledger.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "proto/path_rules.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
namespace ca = chat_doc::crdt_access;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;
using Outcome = std::expected<CommandOutcome, engine::EngineError>;

std::optional<chat_doc::MessagePart::Input> open_question(chat_doc::ChatDoc& doc,
                                                          std::string_view request_id) {
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return std::nullopt;
  for (auto e = messages->rbegin(); e != messages->rend(); ++e) {
    for (auto p = e->parts.rbegin(); p != e->parts.rend(); ++p) {
      const auto* input = std::get_if<chat_doc::MessagePart::Input>(&p->value);
      if (input && input->request_id == request_id && !input->resolved) return *input;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> agent_answer_refusal(bool hosted_here,
                                                     const std::optional<LiveSession>& live,
                                                     chat_doc::ChatDoc& doc,
                                                     std::string_view request_id) {
  const auto waits_on = [&](const std::vector<std::string>& ids) {
    return std::ranges::find(ids, request_id) != ids.end();
  };
  if (hosted_here) {
    if (live && waits_on(live->pending_approvals)) return chat_doc::kApprovalIsTheUsers;
    if (live && waits_on(live->pending_input_requests)) return std::nullopt;
    // Answering a question nothing waits on starts a turn with the chat's own settings.
    if (open_question(doc, request_id)) return chat_doc::kAgentAnswerStartsNoTurn;
    return std::nullopt;
  }
  // Another device hosts the chat: its part of the request says what the request asks.
  const auto question = open_question(doc, request_id);
  if (!question || !question->approval) return chat_doc::kAgentAnswerNotAQuestion;
  if (*question->approval) return chat_doc::kApprovalIsTheUsers;
  return std::nullopt;
}

namespace {

constexpr auto kControlPoll = std::chrono::milliseconds(20);
constexpr auto kOrderingWait = std::chrono::seconds(30);
constexpr auto kStopWaitRunning = std::chrono::seconds(2);
constexpr auto kStopWaitIdle = std::chrono::seconds(15);

CommandOutcome applied(std::optional<std::string> resolution = std::nullopt) {
  return CommandOutcome{SessionCommandStatus::Applied, std::move(resolution)};
}
CommandOutcome rejected(std::string resolution) {
  return CommandOutcome{SessionCommandStatus::Rejected, std::move(resolution)};
}
bool is_control(const SessionCommandEntry& c) {
  return !is_prompt(c);
}

std::string prompt_of(const SessionCommandEntry& c) {
  if (const auto* run = std::get_if<SessionCommandPayload::Run>(&c.payload.value)) {
    return run->request.prompt;
  }
  if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&c.payload.value)) {
    return steer->prompt;
  }
  return {};
}

std::int64_t created_at_for(const SessionCommandEntry& c) {
  return std::min(util::now_unix_ms(), c.issued_at);
}

// Whether the run request's prompt arrived before an executed Stop (and is cancelled by it).
bool before_last_stop(OpenChatDoc& entry, const SessionCommandEntry& command) {
  std::optional<std::string> stop;
  {
    std::lock_guard lock(entry.send_mutex);
    stop = entry.last_stop_id;
  }
  if (!stop) return false;
  auto commands = chat_doc::schema::read_commands(*entry.doc);
  if (!commands) return false;
  std::optional<std::size_t> mine, stop_at;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    if ((*commands)[i].id == command.id) mine = i;
    if ((*commands)[i].id == *stop) stop_at = i;
  }
  return mine && stop_at && *mine < *stop_at;
}

bool chat_busy(SessionsPort& sessions, std::string_view chat_id, const RunConfig* config) {
  if (!is_chat_running(sessions, chat_id)) return false;
  auto live = sessions.live_session(chat_id);
  if (!live || !live->turn_in_progress) return false;
  if (config && sessions.needs_restart(chat_id, *config)) return false;
  return !live->takes_input_mid_turn;
}

// Whether the user entry of a run is in the transcript already: written as it was about to be
// sent.
enum class UserEntry { NotWritten, Written };

// Holds a run or steer in the queue until the turn ends. A message queued already (by this
// command before a restart) stays as it was held. A run whose user entry is written was on its
// way as the chat's next turn: like a delivery that was not handed over, its entry goes back out
// of the transcript and the message to the queue's head, in one commit.
asio::awaitable<Outcome> hold_in_queue(DocHost& host, OpenChatDoc& entry,
                                       const SessionCommandEntry& command, std::string message_id,
                                       std::string text, const RunConfig* run,
                                       std::string resolution,
                                       std::optional<proto::SandboxMode> sandbox_cap,
                                       UserEntry user_entry = UserEntry::NotWritten) {
  chat_doc::QueuedMessage message;
  message.id = std::move(message_id);
  message.text = std::move(text);
  if (run) message.attachments = run->attachments;
  message.sandbox_cap = sandbox_cap;
  message.issued_by = host.device_id();
  message.issued_at = created_at_for(command);
  util::AsyncMutex::Guard lock = co_await entry.queue_lock.lock();
  chat_doc::ChatDoc& doc = *entry.doc;
  auto queue = chat_doc::schema::read_queue(doc);
  auto same = [&](const chat_doc::QueuedMessage& m) { return m.id == message.id; };
  const bool returning = user_entry == UserEntry::Written;
  if (std::any_of(queue.begin(), queue.end(), same)) {
    if (returning) {
      if (auto removed = chat_doc::schema::return_to_queue(doc, message, true); !removed)
        co_return std::unexpected(engine::EngineError::doc(removed.error()));
      entry.queued_send_pending.store(false, std::memory_order_release);
      publish_queue(entry);
    }
    co_return applied(std::move(resolution));
  }
  std::size_t position = queue.size();
  {
    std::lock_guard held(entry.send_mutex);
    if (run) {
      entry.held_run_configs[message.id] = *run;
    } else {
      std::erase_if(entry.held_send_ids, [&](const std::string& id) {
        return std::none_of(queue.begin(), queue.end(),
                            [&](const chat_doc::QueuedMessage& m) { return m.id == id; });
      });
      position = 0;
      while (position < queue.size() &&
             std::find(entry.held_send_ids.begin(), entry.held_send_ids.end(),
                       queue[position].id) != entry.held_send_ids.end()) {
        ++position;
      }
      entry.held_send_ids.push_back(message.id);
    }
  }
  auto written = returning ? chat_doc::schema::return_to_queue(doc, message, true)
                           : chat_doc::schema::insert_queued_message(doc, position, message);
  if (!written) co_return std::unexpected(engine::EngineError::doc(written.error()));
  // The held run's settings live with its message, so a restart sends it the same way.
  if (run) (void)store_held_run(doc, message.id, *run);
  entry.queued_send_pending.store(false, std::memory_order_release);
  publish_queue(entry);
  co_return applied(std::move(resolution));
}

asio::awaitable<Outcome> start_new_turn(SessionsPort& sessions, OpenChatDoc& entry,
                                        std::string message_id, std::string prompt,
                                        std::vector<std::string> attachments, RunConfig config,
                                        std::optional<std::string> resolution) {
  TurnRequest request{entry.chat_id, std::move(message_id), std::move(prompt),
                      std::move(attachments), std::move(config)};
  auto started = co_await sessions.start_turn(std::move(request));
  if (!started) co_return std::unexpected(std::move(started.error()));
  entry.queued_send_pending.store(false, std::memory_order_release);
  co_return applied(std::move(resolution));
}

std::optional<RunConfig> prior_config(SessionsPort& sessions, std::string_view chat_id,
                                      std::string_view prompt) {
  if (auto last = sessions.last_run_config(chat_id)) return last;
  return sessions.chat_run_config(chat_id, prompt);
}

// Holds a run to `cap`: no looser sandbox, and every approval asked of the user.
void hold_to(RunConfig& config, proto::SandboxMode cap) {
  config.sandbox = std::min(config.sandbox, cap);
  config.auto_approve = false;
}

// Whether the chat's current run may do more than `cap` allows: a looser sandbox or approvals
// it answers itself. A run whose settings are unknown counts as looser.
bool runs_beyond(SessionsPort& sessions, std::string_view chat_id, proto::SandboxMode cap) {
  auto current = sessions.last_run_config(chat_id);
  return !current || current->sandbox > cap || current->auto_approve;
}

// A run that asks for its own worktree works in the chat's existing one or in a new one, and
// the project's setup action is recorded for the command. An agent's run starts no setup
// action: the action runs outside any sandbox, on what the new worktree holds, which the agent
// may have written. The worktree request is cleared here: a run held in the queue later goes to
// the folder already chosen.
asio::awaitable<std::expected<void, engine::EngineError>> place_in_worktree(
    DocHost& host, std::string chat_id, std::string command_id,
    std::optional<chat_doc::AgentOrigin> agent, RunConfig& config) {
  const bool by_agent = agent.has_value();
  WorktreePort* worktrees = host.worktrees();
  if (!worktrees)
    co_return std::unexpected(
        engine::EngineError::from(HostError{HostError::Case::WorktreesNotWired, {}}));
  chat_doc::WorktreeSpec spec = *config.worktree;
  auto resolving = worktrees->resolve_worktree(chat_id, spec, std::move(agent));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  config.cwd = resolved->cwd;
  config.worktree.reset();
  if (spec.space_id) {
    std::optional<std::string> created = by_agent ? std::nullopt : resolved->created;
    auto checking = worktrees->check_project_worktree(std::move(command_id), std::move(chat_id),
                                                      std::move(spec), std::move(created));
    co_await std::move(checking);
  }
  co_return std::expected<void, engine::EngineError>{};
}

// Whether a run of `family` (none: any) goes to the chat now rather than waiting for the turn
// to end: nothing runs there, or the running session is of its family, and the turn does not
// hold input until it ends.
bool run_sends_now(SessionsPort& sessions, std::string_view chat_id, const RunConfig& config,
                   std::optional<proto::HarnessKind> family) {
  auto live = sessions.live_session(chat_id);
  const bool same_family = !live || !family || live->family == family->wire_name();
  return (!is_chat_running(sessions, chat_id) || same_family) &&
         !chat_busy(sessions, chat_id, &config);
}

// A run refused because another start of the chat's turn got in first, after its user entry was
// written: once that start has settled, the run starts when it would have started had that turn
// been there before it, and otherwise its entry goes back out of the transcript and the run is
// held behind that turn.
asio::awaitable<Outcome> after_other_start(DocHost& host, SessionsPort& sessions,
                                           OpenChatDocPtr entry, const SessionCommandEntry& command,
                                           RunConfig config,
                                           std::optional<proto::HarnessKind> family) {
  const auto& run = std::get<SessionCommandPayload::Run>(command.payload.value);
  {
    auto settling = other_start_settled(sessions, entry->chat_id);
    (void)co_await std::move(settling);
  }
  if (run_sends_now(sessions, entry->chat_id, config, family) &&
      !sessions.turn_starting(entry->chat_id)) {
    co_return co_await start_new_turn(sessions, *entry, run.message_id, config.prompt,
                                      config.attachments, config, std::nullopt);
  }
  co_return co_await hold_in_queue(host, *entry, command, run.message_id, config.prompt, &config,
                                   "held until the turn ends", std::nullopt, UserEntry::Written);
}

asio::awaitable<Outcome> run_command(DocHost& host, SessionsPort& sessions, OpenChatDocPtr entry,
                                     SessionCommandEntry command) {
  const auto& run = std::get<SessionCommandPayload::Run>(command.payload.value);
  RunConfig config = run.request;
  // The chat's row exists before the run goes anywhere (a worktree's folder and branch are
  // stamped into it), and a chat without settings takes this run's.
  std::optional<RunRow> row;
  if (auto prepare = host.run_row_preparer()) {
    auto read = [prepare, chat_id = entry->chat_id, config] { return prepare(chat_id, config); };
    auto prepared = co_await util::run_blocking(read);
    if (!prepared)
      co_return std::unexpected(engine::EngineError::from(std::move(prepared.error())));
    row = std::move(*prepared);
  }
  if (config.worktree) {
    auto placing = place_in_worktree(host, entry->chat_id, command.id, command.agent, config);
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
  } else if (row && !row->has_space && row->cwd && proto::is_scratch_path(*row->cwd)) {
    // A run aimed at the home folder in a scratch chat works in the chat's scratch folder.
    const std::string_view asked = util::trim(config.cwd);
    if (asked.empty() || asked == "~" || asked == "~/") config.cwd = *row->cwd;
  }
  std::string prompt = config.prompt;
  auto cache = host.uploads();
  auto resolve = [cache, prompt, attachments = config.attachments]() mutable {
    resolve_landed_uploads(cache.get(), prompt, attachments);
    return std::make_pair(prompt, attachments);
  };
  auto resolved = co_await util::run_blocking(resolve);
  // The run goes on as rewritten: the transcript, a held message and the turn all name the
  // landed files.
  config.prompt = std::move(resolved.first);
  config.attachments = std::move(resolved.second);
  // A turn of the chat whose start is under way (a queued message's, a resumed one's) does not
  // read as busy yet: the run waits for that start, and is then held behind the turn it
  // dispatched instead of being refused by it.
  {
    auto settling = other_start_settled(sessions, entry->chat_id);
    (void)co_await std::move(settling);
  }
  // The run's family: its own, else the one of the chat's settings.
  std::optional<proto::HarnessKind> family = config.harness;
  if (!family && row) family = row->harness;
  if (!run_sends_now(sessions, entry->chat_id, config, family)) {
    co_return co_await hold_in_queue(host, *entry, command, run.message_id, config.prompt, &config,
                                     "held until the turn ends", std::nullopt);
  }
  auto written = write_user_message(*entry->doc, run.message_id, config.prompt,
                                    created_at_for(command), host.device_id());
  if (!written) {
    spdlog::warn("canonical user-message write failed chat={} error={}", entry->chat_id,
                 written.error().message());
  } else if (*written) {
    // Stored before the turn is handed over: once the turn journals anything, a crash finds
    // its prompt in the chat, and the restart's recovery settles or resumes it from there.
    co_await host.save_doc_snapshot(entry);
  }
  auto started = co_await start_new_turn(sessions, *entry, run.message_id, config.prompt,
                                         config.attachments, config, std::nullopt);
  if (started || !sessions.turn_starting(entry->chat_id)) co_return started;
  co_return co_await after_other_start(host, sessions, std::move(entry), command, std::move(config),
                                       family);
}

asio::awaitable<Outcome> steer_command(DocHost& host, SessionsPort& sessions, OpenChatDocPtr entry,
                                       SessionCommandEntry command) {
  const auto& steer = std::get<SessionCommandPayload::Steer>(command.payload.value);
  const std::string& chat_id = entry->chat_id;
  // Landed uploads named in the prompt become their local files; the rest stay as written.
  std::string prompt = steer.prompt;
  if (auto cache = host.uploads()) {
    auto resolve = [cache, prompt]() mutable {
      std::vector<std::string> refs = pending_attachment_uploads(prompt);
      resolve_landed_uploads(cache.get(), prompt, refs);
      return prompt;
    };
    prompt = co_await util::run_blocking(resolve);
  }
  auto live = sessions.live_session(chat_id);
  const bool running = is_chat_running(sessions, chat_id);
  const bool closed = !live || !live->turn_in_progress || live->closed_to_steering;
  // Another chat's agent reaches no turn that runs looser than it may: its words wait for the
  // turn's end and then start one of their own, within its sandbox.
  const bool beyond_cap =
      steer.sandbox_cap && live && runs_beyond(sessions, chat_id, *steer.sandbox_cap);
  const bool empty = util::trim_ascii(prompt).empty();
  if (empty && beyond_cap) co_return applied();
  const bool hold =
      !empty && ((running && closed) || beyond_cap || chat_busy(sessions, chat_id, nullptr));
  if (hold) {
    co_return co_await hold_in_queue(host, *entry, command,
                                     steer.message_id.value_or(util::new_uuid()), prompt, nullptr,
                                     "held until the turn ends", steer.sandbox_cap);
  }
  const bool updating = live && sessions.agent_update_pending(live->family);
  if (steer.message_id && !updating) {
    auto written = write_user_message(*entry->doc, *steer.message_id, prompt,
                                      created_at_for(command), host.device_id());
    if (!written) {
      spdlog::warn("canonical user-message write failed chat={} error={}", chat_id,
                   written.error().message());
    }
  }
  auto delivered =
      co_await sessions.deliver_message(chat_id, prompt, steer.message_id, util::now_unix_ms());
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  switch (*delivered) {
    case DeliverOutcome::Delivered:
      entry->queued_send_pending.store(false, std::memory_order_release);
      co_return applied();
    case DeliverOutcome::NoLiveSession: {
      const std::string id = steer.message_id.value_or(command.id);
      if (steer.message_id) {
        auto written =
            write_user_message(*entry->doc, id, prompt, created_at_for(command), host.device_id());
        if (!written) co_return std::unexpected(engine::EngineError::doc(written.error()));
      }
      auto config = prior_config(sessions, chat_id, prompt);
      if (!config) co_return rejected(to_string(HostError{HostError::Case::NoRunConfig, {}}));
      if (steer.sandbox_cap) hold_to(*config, *steer.sandbox_cap);
      co_return co_await start_new_turn(sessions, *entry, id, prompt, {}, std::move(*config),
                                        "queued as new turn");
    }
    case DeliverOutcome::AgentUpdatePending: {
      auto held = co_await hold_in_queue(
          host, *entry, command, steer.message_id.value_or(util::new_uuid()), prompt, nullptr,
          "held until the agent update finishes", steer.sandbox_cap);
      if (!held) co_return held;
      co_await send_queued_row(host, entry);
      co_return held;
    }
  }
  co_return applied();
}

// The pending run and steer entries before `command`, or nothing when it is not listed.
std::optional<std::vector<std::string>> pending_prompts_before(chat_doc::ChatDoc& doc,
                                                               std::string_view command_id) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& c : *commands) {
    if (c.id == command_id) return ids;
    if (is_prompt(c) && c.status == SessionCommandStatus::Pending) {
      if (const auto* run = std::get_if<SessionCommandPayload::Run>(&c.payload.value)) {
        ids.push_back(run->message_id);
      } else {
        const auto& steer = std::get<SessionCommandPayload::Steer>(c.payload.value);
        ids.push_back(steer.message_id.value_or(c.id));
      }
    }
  }
  return std::nullopt;
}

// Whether the queue holds a message queued before the Stop. One this device queued after it
// (the Stop's own device, by its clock) is not; one of another device may have been queued
// before it, whatever that device's clock says, so it counts as earlier.
bool queued_before_stop(chat_doc::ChatDoc& doc, const SessionCommandEntry& stop) {
  const auto queue = chat_doc::schema::read_queue(doc);
  return std::ranges::any_of(queue, [&](const chat_doc::QueuedMessage& m) {
    return m.issued_by != stop.issued_by || m.issued_at <= stop.issued_at;
  });
}

asio::awaitable<Outcome> interrupt_command(DocHost& host, SessionsPort& sessions,
                                           OpenChatDocPtr entry, SessionCommandEntry command) {
  const std::string& chat_id = entry->chat_id;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto limit = is_chat_running(sessions, chat_id) ? kStopWaitRunning : kStopWaitIdle;
    if (std::chrono::steady_clock::now() - start >= limit) break;
    auto before = pending_prompts_before(*entry->doc, command.id);
    if (!before || before->empty()) break;
    timer.expires_after(kControlPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  {
    std::lock_guard lock(entry->send_mutex);
    entry->last_stop_id = command.id;
  }
  if (auto before = pending_prompts_before(*entry->doc, command.id); before && !before->empty()) {
    sessions.add_stopped_messages(chat_id, std::move(*before));
  }
  util::AsyncMutex::Guard lock = co_await entry->queue_lock.lock();
  const LimitResumeCancel resume = sessions.cancel_limit_resume(chat_id);
  // Every Stop counts, even with nothing running yet: a turn whose start is under way when it
  // lands is abandoned by the start's Stop gate instead of running to its end. Counted after the
  // cancel above, which would otherwise find the wait already gone.
  sessions.record_stop(chat_id);
  auto live = sessions.live_session(chat_id);
  const bool turn_pending = live && live->turn_in_progress;
  if (resume == LimitResumeCancel::UnderWay || is_chat_running(sessions, chat_id) || turn_pending) {
    entry->queued_send_pending.store(true, std::memory_order_release);
    cancel_held_send(host, *entry);
    auto stopped = co_await sessions.stop_chat_run(chat_id);
    if (!stopped) {
      entry->queued_send_pending.store(false, std::memory_order_release);
      co_return std::unexpected(std::move(stopped.error()));
    }
    if (!*stopped && resume != LimitResumeCancel::UnderWay) {
      entry->queued_send_pending.store(false, std::memory_order_release);
    }
  } else if (resume == LimitResumeCancel::Waiting) {
    entry->queued_send_pending.store(true, std::memory_order_release);
    cancel_held_send(host, *entry);
  } else if (queued_before_stop(*entry->doc, command)) {
    // A message queued right before the Stop has not been taken yet: it waits instead of
    // starting the turn the Stop was sent to prevent. One queued after the Stop runs.
    entry->queued_send_pending.store(true, std::memory_order_release);
  }
  if (resume != LimitResumeCancel::Nothing) {
    // Settled once the table without the wait is on disk: a wait that came back after a
    // restart would send the turn again that the Stop ended.
    auto storing = sessions.store_limit_resumes();
    if (auto stored = co_await std::move(storing); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  co_return applied();
}

asio::awaitable<Outcome> respond_command(SessionsPort& sessions, OpenChatDocPtr entry,
                                         SessionCommandEntry command) {
  const auto& respond = std::get<SessionCommandPayload::RespondInput>(command.payload.value);
  const std::string& chat_id = entry->chat_id;
  // An approval is the user's to give: an agent may answer another agent's questions only.
  if (command.agent) {
    auto refused =
        agent_answer_refusal(true, sessions.live_session(chat_id), *entry->doc, respond.request_id);
    if (refused) co_return rejected(std::string(*refused));
  }
  // An agent's answer steers the asking turn as much as its words would: it reaches no turn
  // beyond the agent's cap.
  if (respond.sandbox_cap && runs_beyond(sessions, chat_id, *respond.sandbox_cap))
    co_return rejected(std::string(chat_doc::kAgentAnswerBeyondCap));
  // The live session removes the request, delivers the answers and emits InputResolved then.
  if (sessions.answer_input(chat_id, respond.request_id, respond.answers)) co_return applied();
  auto question = open_question(*entry->doc, respond.request_id);
  if (!question) co_return rejected("no pending input request");
  std::string text = answer_text(respond.answers, question->questions);
  auto config = prior_config(sessions, chat_id, text);
  if (!config) co_return rejected("no pending input request and no prior run config");
  auto resolved = chat_doc::schema::resolve_input_part(*entry->doc, respond.request_id);
  if (!resolved) {
    spdlog::warn("orphaned input resolve failed chat={} request={} error={}", chat_id,
                 respond.request_id, resolved.error().message());
  }
  co_return co_await start_new_turn(sessions, *entry, command.id, std::move(text), {},
                                    std::move(*config), "answered as new turn");
}

}  // namespace

bool is_prompt(const SessionCommandEntry& c) {
  return std::holds_alternative<SessionCommandPayload::Run>(c.payload.value) ||
         std::holds_alternative<SessionCommandPayload::Steer>(c.payload.value);
}

std::optional<std::string> last_message_id(chat_doc::ChatDoc& doc) {
  auto messages = doc.messages();
  const std::size_t n = messages.size();
  if (n == 0) return std::nullopt;
  auto map = messages.get_container<crdt::MapHandle>(n - 1);
  return map ? ca::string_at(*map, "id") : std::nullopt;
}

chat_doc::SessionMessageEntry make_user_entry(std::string_view id, std::string_view text,
                                              std::int64_t created_at, std::string_view device_id) {
  chat_doc::SessionMessageEntry e;
  e.id = std::string(id);
  e.role = chat_doc::EntryRole::User;
  e.status = chat_doc::EntryStatus::Complete;
  e.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", std::string(text)}});
  e.created_at = created_at;
  e.device_id = std::string(device_id);
  return e;
}

std::expected<bool, crdt::DocError> write_user_message(chat_doc::ChatDoc& doc, std::string_view id,
                                                       std::string_view text,
                                                       std::int64_t created_at,
                                                       std::string_view device_id) {
  std::lock_guard lock(doc.write_lock());
  if (chat_doc::schema::message_index(doc, id)) return false;
  auto appended =
      chat_doc::schema::append_message(doc, make_user_entry(id, text, created_at, device_id));
  if (!appended) return std::unexpected(appended.error());
  return true;
}

std::string answer_text(const std::vector<chat_doc::UserInputAnswer>& answers,
                        const std::vector<chat_doc::UserInputQuestion>& questions) {
  std::string out = "Answering your earlier question:";
  for (const auto& a : answers) {
    out += '\n';
    auto q =
        std::find_if(questions.begin(), questions.end(),
                     [&](const chat_doc::UserInputQuestion& q) { return q.id == a.question_id; });
    if (q != questions.end() && !util::trim_ascii(q->question).empty()) {
      out += q->question;
      out += " — ";
    }
    for (std::size_t i = 0; i < a.labels.size(); ++i) {
      if (i) out += ", ";
      out += a.labels[i];
    }
  }
  return out;
}

void write_command_outcome(chat_doc::ChatDoc& doc, std::string_view chat_id,
                           std::string_view command_id, SessionCommandStatus status,
                           const std::optional<std::string>& resolution) {
  auto fail = [&](const std::string& error) {
    spdlog::warn("command outcome write failed chat={} command={} error={}", chat_id, command_id,
                 error);
  };
  std::lock_guard lock(doc.write_lock());
  auto commands = doc.commands();
  const std::size_t n = commands.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto map = commands.get_container<crdt::MapHandle>(i);
    if (!map || ca::string_at(*map, "id") != command_id) continue;
    auto stored = ca::plain(*map, "status");
    if (stored && !std::holds_alternative<std::string>(stored->data)) {
      fail("status not a string");
      return;
    }
    // An outcome is final: a later pass never replaces it.
    if (stored && std::get<std::string>(stored->data) !=
                      chat_doc::command_status_word(SessionCommandStatus::Pending)) {
      fail("command " + std::string(command_id) + " already resolved");
      return;
    }
    if (auto r = ca::put(*map, "status",
                         crdt::Value(std::string(chat_doc::command_status_word(status))));
        !r) {
      fail(r.error().message());
      return;
    }
    if (resolution) {
      if (auto r = ca::put(*map, "resolution", crdt::Value(*resolution)); !r) {
        fail(r.error().message());
        return;
      }
    }
    chat_doc::schema::commit(doc);
    return;
  }
  fail("command " + std::string(command_id) + " not found");
}

std::size_t prune_settled_commands(chat_doc::ChatDoc& doc, std::int64_t now_ms) {
  std::lock_guard lock(doc.write_lock());
  auto commands = doc.commands();
  boost::json::value list = commands.deep_value();
  if (!list.is_array()) return 0;
  const auto& items = list.get_array();
  std::size_t removed = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    auto command = SessionCommandEntry::deserialize(items[i]);
    if (!command || command->status == SessionCommandStatus::Pending) continue;
    if (command->issued_at > now_ms - chat_doc::kCommandLifetimeMs) continue;
    if (auto r = commands.remove(i); !r) {
      spdlog::warn("settled command prune failed command={} error={}", command->id,
                   r.error().message());
      break;
    }
    ++removed;
  }
  if (removed > 0) chat_doc::schema::commit(doc);
  return removed;
}

asio::awaitable<void> settle_command(DocHost& host, OpenChatDocPtr entry, std::string command_id,
                                     SessionCommandStatus status,
                                     std::optional<std::string> resolution) {
  auto commands = chat_doc::schema::read_commands(*entry->doc);
  const bool listed =
      commands && std::any_of(commands->begin(), commands->end(),
                              [&](const SessionCommandEntry& c) { return c.id == command_id; });
  if (listed) write_command_outcome(*entry->doc, entry->chat_id, command_id, status, resolution);
  // The command's effect (its user entry, its held message, its outcome) is stored before the
  // ledger says it happened: a ledger outcome without its effect would be copied into the
  // document after a crash. Unstored, the row keeps no outcome and reads as interrupted.
  if (!co_await host.save_doc_snapshot(entry)) {
    spdlog::warn("command outcome not recorded: document not stored chat={} command={}",
                 entry->chat_id, command_id);
    co_return;
  }
  store::kill_point("before-ledger-outcome");
  auto store = host.store();
  auto record = [store, command_id, status, resolution] {
    return record_outcome(*store, command_id, status, resolution);
  };
  if (auto recorded = co_await util::run_blocking(record); !recorded) {
    spdlog::warn("command outcome record failed chat={} command={} error={}", entry->chat_id,
                 command_id, recorded.error().message());
    co_return;
  }
  store::kill_point("after-ledger-row");
}

asio::awaitable<void> wait_for_earlier_controls(DocHost& host, OpenChatDocPtr entry,
                                                std::string command_id) {
  const auto deadline = std::chrono::steady_clock::now() + kOrderingWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    auto commands = chat_doc::schema::read_commands(*entry->doc);
    if (!commands) co_return;
    bool waiting = false, found = false;
    for (const auto& c : *commands) {
      if (c.id == command_id) {
        found = true;
        break;
      }
      if (is_control(c) && c.status == SessionCommandStatus::Pending &&
          host.executing_commands().contains(c.id)) {
        waiting = true;
      }
    }
    if (!found || !waiting) co_return;
    timer.expires_after(kControlPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void cancel_held_send(DocHost& host, OpenChatDoc& entry) {
  // The runs held before a restart are known only by the request stored with their message.
  std::vector<std::string> ids = stored_held_run_ids(*entry.doc);
  {
    std::lock_guard lock(entry.send_mutex);
    for (const auto& [id, config] : entry.held_run_configs) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (const auto& id : entry.held_send_ids) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    entry.held_run_configs.clear();
    entry.held_send_ids.clear();
  }
  bool removed_any = false;
  for (const auto& id : ids) {
    std::optional<chat_doc::QueuedMessage> message;
    {
      std::lock_guard lock(entry.doc->write_lock());
      // The first message with the id is the one the delete takes: a copy another device
      // queued under the same id stays queued.
      for (auto& m : chat_doc::schema::read_queue(*entry.doc)) {
        if (m.id == id) {
          message = std::move(m);
          break;
        }
      }
      if (!message) continue;
      auto deleted = chat_doc::schema::delete_queued_message(*entry.doc, id);
      if (!deleted || !*deleted) continue;
    }
    removed_any = true;
    auto written = write_user_message(*entry.doc, message->id, message->text, message->issued_at,
                                      host.device_id());
    if (!written) {
      spdlog::warn("cancelled held send write failed chat={} error={}", entry.chat_id,
                   written.error().message());
    }
  }
  if (removed_any) publish_queue(entry);
}

asio::awaitable<Outcome> handle_send_message(DocHost& host, OpenChatDocPtr entry,
                                             SessionCommandEntry command) {
  SessionsPort* sessions = host.sessions_engine();
  if (!sessions)
    co_return std::unexpected(
        engine::EngineError::from(HostError{HostError::Case::SessionsNotWired, {}}));
  // A prompt that reached this document from an agent on another device (through the chat's
  // room, past this device's RPC gate) is held to this device's mesh settings here.
  if (is_prompt(command) && command.agent && command.agent->device_id != host.device_id()) {
    if (auto refusal = host.agent_work_refusal()) {
      spdlog::info("refused an agent's prompt from another device chat={} command={} refusal={}",
                   entry->chat_id, command.id, *refusal);
      co_return rejected(std::move(*refusal));
    }
  }
  if (is_prompt(command) && before_last_stop(*entry, command)) {
    const std::string id =
        std::holds_alternative<SessionCommandPayload::Run>(command.payload.value)
            ? std::get<SessionCommandPayload::Run>(command.payload.value).message_id
            : std::get<SessionCommandPayload::Steer>(command.payload.value)
                  .message_id.value_or(command.id);
    auto written = write_user_message(*entry->doc, id, prompt_of(command), created_at_for(command),
                                      host.device_id());
    if (!written) {
      spdlog::warn("cancelled message write failed chat={} error={}", entry->chat_id,
                   written.error().message());
    }
    spdlog::info("prompt sent before a Stop that has acted: cancelled chat={}", entry->chat_id);
    co_return applied("cancelled by the Stop sent after it");
  }
  switch (command.payload.value.index()) {
    case 0:
      co_return co_await run_command(host, *sessions, std::move(entry), std::move(command));
    case 1:
      co_return co_await steer_command(host, *sessions, std::move(entry), std::move(command));
    case 2:
      co_return co_await interrupt_command(host, *sessions, std::move(entry), std::move(command));
    default:
      co_return co_await respond_command(*sessions, std::move(entry), std::move(command));
  }
}

}  // namespace rovedizi::dochost
