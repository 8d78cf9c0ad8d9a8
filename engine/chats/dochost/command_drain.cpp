#include "engine/chats/dochost/command_drain.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "chat_doc/queue.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_export.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/processed_ledger.h"
#include "engine/chats/dochost/queued_send.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/wake_set.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandStatus;

namespace {

constexpr auto kSnapshotDebounce = std::chrono::seconds(1);
constexpr std::string_view kInterrupted = "interrupted before completion — retry to send again";
// A command whose attachments are missing waits this long after it was issued, then is rejected.
constexpr std::int64_t kAttachmentPatienceMs = 899'999;

// A pass that halted on a ledger write failure runs again this long after.
constexpr std::int64_t kHaltRestartMs = 5'000;

asio::awaitable<void> restart_halted_pass(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                          std::int64_t at_ms) {
  co_await host.sleep_until_ms(at_ms);
  auto entry = weak.lock();
  if (!entry) co_return;
  entry->halt_restart_armed.store(false, std::memory_order_release);
  if (entry->retired.load(std::memory_order_acquire)) co_return;
  co_await execute_queued_command(host, entry, false);
  co_await send_queued_row(host, entry);
}

// Logs the halt and arms one timer per chat that runs the pass again: without it a halted
// drain waits for the next change of the document, which may never come.
void halt_drain(DocHost& host, const OpenChatDocPtr& entry, const store::DocsStoreError& error) {
  spdlog::error("processed-ledger write failed; halting drain chat={} error={}", entry->chat_id,
                error.message());
  if (entry->halt_restart_armed.exchange(true, std::memory_order_acq_rel)) return;
  const std::int64_t at = host.now_ms() + kHaltRestartMs;
  if (host.tracker().spawn(restart_halted_pass(host, entry, at), "halted drain restart") == 0) {
    entry->halt_restart_armed.store(false, std::memory_order_release);
  }
}

std::optional<SessionCommandEntry> find_command(const std::vector<SessionCommandEntry>& commands,
                                                std::string_view id) {
  for (const auto& c : commands) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

bool still_pending(chat_doc::ChatDoc& doc, std::string_view id) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return false;
  for (const auto& c : *commands) {
    if (c.id == id) return c.status == SessionCommandStatus::Pending;
  }
  return false;
}

// The message id a prompt's user entry, held message and turn carry; none for other kinds.
std::optional<std::string> prompt_message_id(const SessionCommandEntry& c) {
  if (const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&c.payload.value))
    return run->message_id;
  if (const auto* steer = std::get_if<chat_doc::SessionCommandPayload::Steer>(&c.payload.value))
    return steer->message_id.value_or(c.id);
  return std::nullopt;
}

// Whether the command's chat journaled anything since the command was consumed; none when the
// time it was consumed cannot be read.
asio::awaitable<std::optional<bool>> journaled_since_consumed(DocHost& host, SessionsPort& sessions,
                                                              const OpenChatDoc& entry,
                                                              const SessionCommandEntry& command) {
  auto store = host.store();
  auto look = [store, sessions = &sessions, chat_id = entry.chat_id,
               id = command.id]() -> std::optional<bool> {
    auto at = store->command_processed_time(id);
    if (!at || !*at) return std::nullopt;
    return sessions->journaled_since(chat_id, **at);
  };
  co_return co_await util::run_blocking(look);
}

// Whether a prompt found consumed without an outcome is known not to have acted: its message is
// not held in the queue, and no turn ran for it. A run stores its user entry before its turn is
// handed over, so a run without that entry never reached its agent, whatever other turns of the
// chat journaled meanwhile; with the entry, its chat journaled nothing since the command was
// consumed. A steer has only the journal to tell. A stored user entry is kept.
asio::awaitable<bool> never_began(DocHost& host, OpenChatDoc& entry, SessionCommandEntry command) {
  auto message_id = prompt_message_id(command);
  SessionsPort* sessions = host.sessions_engine();
  if (!message_id || !sessions) co_return false;
  const bool run =
      std::holds_alternative<chat_doc::SessionCommandPayload::Run>(command.payload.value);
  {
    std::lock_guard lock(entry.doc->write_lock());
    for (const auto& m : chat_doc::schema::read_queue(*entry.doc)) {
      if (m.id == *message_id) co_return false;
    }
    if (run && !chat_doc::schema::message_index(*entry.doc, *message_id)) co_return true;
  }
  const auto journaled = co_await journaled_since_consumed(host, *sessions, entry, command);
  co_return journaled && !*journaled;
}

// Whether a run found consumed without an outcome was carried out before the engine stopped: its
// user entry is stored (which happens only once the run is sent, not held) and its turn ran or
// runs, as a reply after the entry or journal lines since the command was consumed tell. Its
// outcome is then the one it had when it was sent; run again it would answer twice.
asio::awaitable<bool> carried_out(DocHost& host, OpenChatDoc& entry, SessionCommandEntry command) {
  const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&command.payload.value);
  SessionsPort* sessions = host.sessions_engine();
  if (!run || !sessions) co_return false;
  {
    std::lock_guard lock(entry.doc->write_lock());
    auto messages = chat_doc::schema::read_messages(*entry.doc);
    if (!messages) co_return false;
    auto at = std::find_if(messages->begin(), messages->end(), [&](const auto& m) {
      return m.id == run->message_id && m.role == chat_doc::EntryRole::User;
    });
    if (at == messages->end()) co_return false;
    if (std::any_of(std::next(at), messages->end(),
                    [](const auto& m) { return m.role == chat_doc::EntryRole::Assistant; }))
      co_return true;
  }
  const auto journaled = co_await journaled_since_consumed(host, *sessions, entry, command);
  co_return journaled.value_or(false);
}

// Settles a consumed run that was carried out as applied, under this pass's claim so that no
// other pass settles or runs it meanwhile. False when another pass holds it or it is settled.
asio::awaitable<bool> settle_carried_out(DocHost& host, OpenChatDocPtr entry,
                                         SessionCommandEntry command) {
  auto claim = ExecutingClaim::take(host, command.id);
  if (!claim) co_return false;
  if (!still_pending(*entry->doc, command.id)) co_return false;
  if (!co_await carried_out(host, *entry, command)) co_return false;
  spdlog::info(
      "command consumed and carried out before the restart; settled as applied chat={} "
      "command={}",
      entry->chat_id, command.id);
  co_await settle_command(host, entry, command.id, SessionCommandStatus::Applied, std::nullopt);
  co_return true;
}

// Gives a consumed prompt that never began back to be executed: its ledger row is deleted
// under this pass's claim, so no other pass executes it meanwhile, and a new pass is started
// for it (this one may not run prompts). False when the row could not be given back.
asio::awaitable<bool> give_back_unbegun(DocHost& host, OpenChatDocPtr entry,
                                        SessionCommandEntry command) {
  {
    auto claim = ExecutingClaim::take(host, command.id);
    if (!claim) co_return false;
    if (!still_pending(*entry->doc, command.id)) co_return false;
    if (!co_await never_began(host, *entry, command)) co_return false;
    auto store = host.store();
    auto release = [store, id = command.id] { return store->release_unresolved_command(id); };
    auto released = co_await util::run_blocking(release);
    if (!released || !*released) co_return false;
  }
  spdlog::info("command consumed but never begun; running it again chat={} command={}",
               entry->chat_id, command.id);
  run_command_step(host, std::move(entry));
  co_return true;
}

asio::awaitable<void> run_control_commands(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                           util::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    {
      auto entry = weak.lock();
      if (!entry) co_return;
      co_await execute_queued_command(host, entry, true);
    }
    if (!co_await changes.changed()) co_return;
  }
}

// One pass of the drain task: commands, then the queue; arms the snapshot deadline.
asio::awaitable<void> drain_pass(DocHost& host, OpenChatDocPtr entry,
                                 std::optional<std::chrono::steady_clock::time_point>& deadline) {
  entry->drained_changes = entry->change.borrow();
  co_await execute_queued_command(host, entry, false);
  co_await send_queued_row(host, entry);
  if (!deadline) deadline = std::chrono::steady_clock::now() + kSnapshotDebounce;
}

// Marks the entry's drain as running while the drain's frame lives, however the drain ends.
class DrainRunning {
 public:
  explicit DrainRunning(std::weak_ptr<OpenChatDoc> weak) : weak_(std::move(weak)) {
    if (auto entry = weak_.lock()) entry->drain_running = true;
  }
  DrainRunning(const DrainRunning&) = delete;
  DrainRunning& operator=(const DrainRunning&) = delete;
  ~DrainRunning() {
    if (auto entry = weak_.lock()) entry->drain_running = false;
  }

 private:
  std::weak_ptr<OpenChatDoc> weak_;
};

}  // namespace

asio::awaitable<void> drain_command_queue(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                          util::WatchReceiver<std::uint64_t> changes) {
  const DrainRunning running(weak);
  host.tracker().spawn(run_control_commands(host, weak, changes), "chat control commands");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    auto entry = weak.lock();
    if (!entry) co_return;
    co_await drain_pass(host, entry, deadline);
  }
  // Set once the drain has gone quiet: when the idle document leaves memory.
  std::optional<std::chrono::steady_clock::time_point> idle_close;
  for (;;) {
    bool changed = true;
    if (const auto until = deadline ? deadline : idle_close) {
      const auto woke = co_await util::first_change(*until, changes);
      if (!woke.open) co_return;
      changed = woke.index == 0;
    } else if (!co_await changes.changed()) {
      co_return;
    }
    auto entry = weak.lock();
    if (!entry) co_return;
    if (changed) {
      idle_close.reset();
      co_await publish_doc_change(entry);
      co_await drain_pass(host, entry, deadline);
      continue;
    }
    if (!deadline) {
      // Quiet since: the entry goes unless it must stay. One that stays (held by a run still
      // ending, watched, kept for its room) is looked at again after another quiet while, as
      // whatever kept it may let go without changing the document. Once it has gone, its
      // change channel closes and this drain ends.
      std::string chat_id = entry->chat_id;
      entry.reset();
      co_await host.close_idle_doc(std::move(chat_id));
      idle_close = std::chrono::steady_clock::now() + host.idle_close();
      continue;
    }
    deadline.reset();
    // A document of the chat sync lineage is saved by its snapshot worker.
    if (!entry->sync_state) co_await host.save_doc_snapshot(entry);
    // A chat holding a room publishes its transcript summary as the room's tail, and a room
    // whose rows have grown past the threshold gets a checkpoint.
    if (!entry->retired.load() && entry->sync_view) {
      const auto view = entry->sync_view();
      if (view && view->room) {
        if (entry->upload_tail) {
          auto build = [doc = entry->doc] {
            return chat_doc::transcript_summary(*doc, util::now_unix_ms());
          };
          auto building = util::run_blocking(std::move(build));
          if (auto summary = co_await std::move(building)) entry->upload_tail(std::move(*summary));
        }
        if (entry->checkpoint_if_due) entry->checkpoint_if_due();
      }
    }
    entry.reset();
    co_await host.evict_lru_doc();
    idle_close = std::chrono::steady_clock::now() + host.idle_close();
  }
}

chat_doc::CommandDisposition evaluate_command(
    chat_doc::ChatDoc& doc, const std::vector<SessionCommandEntry>& commands,
    const SessionCommandEntry& command, const std::function<bool(std::string_view)>& processed) {
  // Only ids are looked at: the transcript itself is never read here (it may be megabytes).
  chat_doc::DispositionContext context;
  context.already_processed = processed;
  context.commands = commands;
  context.now_ms = util::now_unix_ms();
  if (auto last = last_message_id(doc)) context.last_message_id = std::move(*last);
  context.newer_turn_after = [&](std::string_view id) {
    return chat_doc::schema::user_message_after(doc, id);
  };
  return chat_doc::schema::command_disposition(command, context);
}

std::optional<ExecutingClaim> ExecutingClaim::take(DocHost& host, std::string id) {
  if (!host.executing_commands().insert(id).second) return std::nullopt;
  return ExecutingClaim(host, std::move(id));
}

ExecutingClaim::~ExecutingClaim() {
  if (host_) host_->executing_commands().erase(id_);
}

// Records in the ledger the outcome of each command the document holds settled whose ledger row
// has none: the engine stopped after the outcome was stored and before the ledger was told. Each
// is recorded under a claim. One claimed already is being settled by its holder (a relayed
// execution, say), which tells the ledger once the document holding the outcome is stored, and
// leaves the row without one when it could not be stored: recorded here, the row would hold an
// outcome whose effect a crash then loses.
asio::awaitable<void> record_settled_outcomes(DocHost& host, OpenChatDoc& entry) {
  entry.ledger_checked = true;
  auto commands = chat_doc::schema::read_commands(*entry.doc);
  if (!commands) co_return;
  struct Settled {
    std::string id;
    SessionCommandStatus status;
    std::optional<std::string> resolution;
  };
  std::vector<Settled> settled;
  std::vector<ExecutingClaim> claims;
  bool left_to_holder = false;
  for (const auto& c : *commands) {
    if (c.status == SessionCommandStatus::Pending) continue;
    auto claim = ExecutingClaim::take(host, c.id);
    if (!claim) {
      left_to_holder = true;
      continue;
    }
    claims.push_back(std::move(*claim));
    settled.push_back(Settled{c.id, c.status, c.resolution});
  }
  // A command left to its holder is looked at again by a later pass: its holder may not have
  // stored the outcome, which a later save of the document then does.
  if (left_to_holder) entry.ledger_checked = false;
  if (settled.empty()) co_return;
  auto store = host.store();
  auto record = [store, settled = std::move(settled)] {
    int recorded = 0;
    for (const auto& s : settled) {
      auto outcome = store->command_outcome(s.id);
      if (!outcome || *outcome) continue;
      auto written = record_outcome(*store, s.id, s.status, s.resolution);
      if (written && *written) ++recorded;
    }
    return recorded;
  };
  if (const int recorded = co_await util::run_blocking(record); recorded > 0) {
    spdlog::info("command outcomes recorded from the document chat={} count={}", entry.chat_id,
                 recorded);
  }
}

namespace {

// The ledger rows of a pass's commands, with the outcome recorded with each.
using LedgerRows = std::map<std::string, std::optional<store::CommandOutcomeRecord>, std::less<>>;
using HandledIds = std::set<std::string, std::less<>>;

// The pending commands of the document that this pass has not handled and whose call has stored
// them.
std::vector<std::string> pending_ids(const std::vector<SessionCommandEntry>& commands,
                                     const HandledIds& handled, const OpenChatDoc& entry) {
  std::vector<std::string> pending;
  for (const auto& c : commands) {
    if (c.status == SessionCommandStatus::Pending && !handled.contains(c.id) &&
        !entry.unstored_ids.contains(c.id)) {
      pending.push_back(c.id);
    }
  }
  return pending;
}

asio::awaitable<LedgerRows> ledger_rows(std::shared_ptr<store::DocsStore> store,
                                        std::vector<std::string> pending) {
  auto lookup = [store, pending] {
    LedgerRows rows;
    for (const auto& id : pending) {
      if (auto r = store->command_processed(id); !r || !*r) continue;
      auto outcome = store->command_outcome(id);
      rows[id] = outcome ? *outcome : std::nullopt;
    }
    return rows;
  };
  co_return co_await util::run_blocking(lookup);
}

// A ledger row whose outcome was recorded elsewhere (a relayed execution) carries it into the
// document; a row without one means the engine stopped while executing the command. Whether any
// row was taken up, after which the pass reads the commands again.
asio::awaitable<bool> recover_consumed(DocHost& host, OpenChatDocPtr entry,
                                       const std::vector<SessionCommandEntry>& commands,
                                       const LedgerRows& processed, HandledIds& handled) {
  chat_doc::ChatDoc& doc = *entry->doc;
  bool recovered = false;
  for (const auto& row : processed) {
    const std::string& id = row.first;
    const auto& outcome = row.second;
    if (host.executing_commands().contains(id) || !still_pending(doc, id)) continue;
    handled.insert(id);
    recovered = true;
    if (outcome) {
      if (auto status = chat_doc::command_status_from(outcome->status)) {
        write_command_outcome(doc, entry->chat_id, id, *status, outcome->resolution);
        continue;
      }
    }
    if (auto command = find_command(commands, id); command && is_prompt(*command)) {
      if (co_await settle_carried_out(host, entry, *command)) continue;
      if (host.executing_commands().contains(id) || !still_pending(doc, id)) continue;
      if (co_await give_back_unbegun(host, entry, *command)) {
        handled.erase(id);
        continue;
      }
      // Another pass holds it, or it is no longer pending: that pass settles it.
      if (host.executing_commands().contains(id) || !still_pending(doc, id)) continue;
    }
    spdlog::warn(
        "command consumed but never resolved (crash mid-execute?); rejecting chat={} command={}",
        entry->chat_id, id);
    co_await settle_command(host, entry, id, SessionCommandStatus::Rejected,
                            std::string(kInterrupted));
  }
  co_return recovered;
}

// The first pending command this pass may run: none past one whose call has not stored it yet,
// and a prompt only under the chat's command lock.
const SessionCommandEntry* next_command(const std::vector<SessionCommandEntry>& commands,
                                        const HandledIds& handled, const LedgerRows& processed,
                                        const OpenChatDoc& entry, bool holds_lock) {
  for (const auto& c : commands) {
    if (c.status != SessionCommandStatus::Pending || handled.contains(c.id) ||
        processed.contains(c.id)) {
      continue;
    }
    // Written by a call that has not stored it yet: the call offers the chat again after.
    if (entry.unstored_ids.contains(c.id)) return nullptr;
    if (is_prompt(c) && !holds_lock) continue;
    return &c;
  }
  return nullptr;
}

asio::awaitable<store::StoreResult<bool>> mark_processed(std::shared_ptr<store::DocsStore> store,
                                                         std::string id) {
  auto mark = [store, id] { return record_processed(*store, id, util::now_unix_ms()); };
  co_return co_await util::run_blocking(mark);
}

// What the attachments of a command due to execute allow: it runs (all present), waits with the
// commands behind it (bytes in transit), or was rejected (they never arrived), or the drain
// halted on the ledger.
enum class Attachments { Present, Awaited, Rejected, Halted };

asio::awaitable<Attachments> check_attachments(DocHost& host, OpenChatDocPtr entry,
                                               const SessionCommandEntry& command) {
  auto check = [cache = host.uploads(), command] {
    return command_pending_uploads(cache.get(), command);
  };
  const auto missing = co_await util::run_blocking(check);
  if (missing.empty()) co_return Attachments::Present;
  if (util::now_unix_ms() - command.issued_at <= kAttachmentPatienceMs) {
    spdlog::info("command deferred: attachment bytes in transit chat={} command={} missing={}",
                 entry->chat_id, command.id, missing.size());
    schedule_attachment_wait(host, entry);
    co_return Attachments::Awaited;  // later commands wait behind it
  }
  if (auto marked = co_await mark_processed(host.store(), command.id); !marked) {
    halt_drain(host, entry, marked.error());
    co_return Attachments::Halted;
  }
  spdlog::warn("command rejected: attachments never arrived chat={} command={}", entry->chat_id,
               command.id);
  co_await settle_command(host, entry, command.id, SessionCommandStatus::Rejected,
                          std::string("attachments never arrived"));
  co_return Attachments::Rejected;
}

// Settles a command this pass consumed, as its disposition says.
asio::awaitable<void> carry_out(DocHost& host, OpenChatDocPtr entry,
                                const SessionCommandEntry& command,
                                chat_doc::CommandDisposition disposition) {
  switch (disposition) {
    case chat_doc::CommandDisposition::AlreadyProcessed:
      break;
    case chat_doc::CommandDisposition::Expired:
      co_await settle_command(host, entry, command.id, SessionCommandStatus::Expired, std::nullopt);
      break;
    case chat_doc::CommandDisposition::Superseded:
      co_await settle_command(host, entry, command.id, SessionCommandStatus::Superseded,
                              std::nullopt);
      break;
    case chat_doc::CommandDisposition::Execute: {
      if (is_prompt(command)) co_await wait_for_earlier_controls(host, entry, command.id);
      auto outcome = co_await handle_send_message(host, entry, command);
      if (outcome) {
        co_await settle_command(host, entry, command.id, outcome->status, outcome->resolution);
      } else {
        co_await settle_command(host, entry, command.id, SessionCommandStatus::Rejected,
                                engine::to_string(outcome.error()));
      }
      break;
    }
  }
}

// Claims the command and records it in the ledger, then settles it as its disposition says;
// false when the ledger write failed and the drain halted. A command another holder has claimed
// is left to it.
asio::awaitable<bool> consume_command(DocHost& host, OpenChatDocPtr entry,
                                      const SessionCommandEntry& command,
                                      chat_doc::CommandDisposition disposition,
                                      HandledIds& handled) {
  auto claim = ExecutingClaim::take(host, command.id);
  if (!claim) {
    handled.insert(command.id);
    co_return true;
  }
  auto marked = co_await mark_processed(host.store(), command.id);
  if (!marked) {
    halt_drain(host, entry, marked.error());
    co_return false;
  }
  handled.insert(command.id);
  if (!*marked) {
    // The ledger gained the id after this pass read it: another pass (or a relayed execution)
    // consumed the command and owns its outcome. The ledger insert is the claim.
    co_return true;
  }
  co_await carry_out(host, entry, command, disposition);
  co_return true;
}

}  // namespace

asio::awaitable<void> execute_queued_command(DocHost& host, OpenChatDocPtr entry,
                                             bool control_only) {
  std::optional<DocHost::PassToken> pass;
  if (!control_only) {
    pass = host.enter_pass();
    if (!pass) co_return;
  }
  if (!host.sessions_engine() || !host.hosts_chat(entry->chat_id)) co_return;
  std::optional<util::AsyncMutex::Guard> permit;
  if (!control_only) permit = entry->command_lock.try_lock();
  if (!entry->ledger_checked) co_await record_settled_outcomes(host, *entry);
  auto store = host.store();
  chat_doc::ChatDoc& doc = *entry->doc;
  HandledIds handled;
  for (;;) {
    auto commands = chat_doc::schema::read_commands(doc);
    if (!commands) {
      spdlog::warn("command read failed chat={} error={}", entry->chat_id,
                   commands.error().message());
      co_return;
    }
    auto pending = pending_ids(*commands, handled, *entry);
    const auto processed = co_await ledger_rows(store, std::move(pending));
    if (co_await recover_consumed(host, entry, *commands, processed, handled)) continue;
    const SessionCommandEntry* chosen =
        next_command(*commands, handled, processed, *entry, permit && permit->owns_lock());
    if (!chosen) {
      if (control_only) co_return;
      if (permit && permit->owns_lock()) {
        // The pass ends with nothing left to run: settled commands past their lifetime go.
        prune_settled_commands(doc, host.now_ms());
        co_return;
      }
      permit = co_await entry->command_lock.lock();
      continue;
    }
    SessionCommandEntry command = *chosen;
    const auto disposition = evaluate_command(
        doc, *commands, command, [&](std::string_view id) { return processed.contains(id); });
    if (disposition == chat_doc::CommandDisposition::Execute) {
      const Attachments attachments = co_await check_attachments(host, entry, command);
      if (attachments == Attachments::Awaited || attachments == Attachments::Halted) co_return;
      if (attachments == Attachments::Rejected) {
        handled.insert(command.id);
        continue;
      }
    }
    if (!co_await consume_command(host, entry, command, disposition, handled)) co_return;
  }
}

void run_command_step(DocHost& host, OpenChatDocPtr entry) {
  host.tracker().spawn(execute_queued_command(host, std::move(entry), false), "command step");
}

namespace {

asio::awaitable<void> run_queue_step(DocHost& host, OpenChatDocPtr entry) {
  // Controls first, on their own: a Stop stored behind a prompt that waits for its uploads is
  // not reached by the full pass, and the control task may have looked while it was unstored.
  co_await execute_queued_command(host, entry, true);
  co_await execute_queued_command(host, entry, false);
  co_await send_queued_row(host, entry);
}

}  // namespace

void kick_chat(DocHost& host, OpenChatDocPtr entry) {
  host.tracker().spawn(run_queue_step(host, std::move(entry)), "queue step");
}

void kick_open_chats(DocHost& host) {
  for (auto& entry : host.collect_open_docs()) {
    host.tracker().spawn(run_queue_step(host, std::move(entry)), "queue step");
  }
}

}  // namespace rovedizi::dochost
