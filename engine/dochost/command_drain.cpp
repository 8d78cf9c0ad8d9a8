/*
 * Runs two coroutines per open chat: one for control commands alone, and one that handles
 * commands, then the send queue, then saving and eviction. Both call execute_queued_command and
 * are woken by the same change channel. A command is claimed in host.executing_commands() first
 * and in the store's ledger second, then acted on, given its outcome in the document and released.
 * That order lets concurrent passes tell a running command from one left behind by a stopped
 * engine. Entries are locked from a weak pointer for one round of work and let go before the next
 * wait, so an idle drain does not keep a chat open.
 */
#include "engine/dochost/command_drain.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/dochost/command_exec.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/history_channel.h"
#include "engine/dochost/queued_send.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandStatus;

namespace {

// Counted from the first pass after a save, not from the latest change.
constexpr auto kSnapshotDebounce = std::chrono::seconds(1);
constexpr std::string_view kInterrupted = "interrupted before completion — retry to send again";

// Depends on the order of the payload variant: its first two alternatives must remain run and
// steer, or the lock rule for prompts applies to the wrong commands.
bool is_prompt(const SessionCommandEntry& c) {
  return c.payload.value.index() <= 1;  // run or steer
}

// Reads the document afresh, because a list taken before a suspension may be stale. An unreadable
// document or an unknown id counts as not pending, so the caller leaves that command alone.
bool still_pending(chat_doc::ChatDoc& doc, std::string_view id) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return false;
  for (const auto& c : *commands) {
    if (c.id == id) return c.status == SessionCommandStatus::Pending;
  }
  return false;
}

// Runs beside the main drain so that a control command can be executed while the main drain is
// still suspended inside a prompt.
asio::awaitable<void> run_control_commands(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                           util::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    {
      // The inner scope drops the strong reference before the wait for the next change.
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
  co_await execute_queued_command(host, entry, false);
  co_await send_queued_row(host, entry);
  // An armed deadline is not moved. With a pass ending at 0 s and changes at 0.4 s and 0.8 s, the
  // save still comes due at 1 s, so steady editing cannot postpone it.
  if (!deadline) deadline = std::chrono::steady_clock::now() + kSnapshotDebounce;
}

}  // namespace

asio::awaitable<void> drain_command_queue(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                          util::WatchReceiver<std::uint64_t> changes) {
  host.tracker().spawn(run_control_commands(host, weak, changes), "chat control commands");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    // The first pass runs before any wait, so commands already in the document when the chat opens
    // do not need a change to start them.
    auto entry = weak.lock();
    if (!entry) co_return;
    co_await drain_pass(host, entry, deadline);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool changed = true;
    if (deadline) {
      timer.expires_at(*deadline);
      // Whichever finishes first cancels the other: index 0 is the change channel, index 1 the
      // timer. as_tuple returns the timer's error code as a value, so its cancellation does not
      // throw.
      auto woke =
          co_await (changes.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) co_return;
      } else {
        changed = false;
      }
    } else if (!co_await changes.changed()) {
      co_return;
    }
    auto entry = weak.lock();
    if (!entry) co_return;
    // Viewers get the change before the pass, which may suspend for long in a command. The
    // deadline stays armed across the continue.
    if (changed) {
      co_await publish_doc_change(entry);
      co_await drain_pass(host, entry, deadline);
      continue;
    }
    // Without a deadline the loop waits on changes alone, so an idle chat is not saved over and
    // over.
    deadline.reset();
    // A document of the chat sync lineage is saved by its snapshot worker.
    if (!entry->sync_state) co_await host.save_doc_snapshot(entry);
    // Drops this task's own reference, which would otherwise keep the document alive during the
    // eviction.
    entry.reset();
    co_await host.evict_lru_doc();
  }
}

asio::awaitable<void> execute_queued_command(DocHost& host, OpenChatDocPtr entry,
                                             bool control_only) {
  std::optional<DocHost::PassToken> pass;
  if (!control_only) {
    // The token is held until the coroutine returns. Without one, a full pass ends with its
    // commands still pending.
    pass = host.enter_pass();
    if (!pass) co_return;
  }
  if (!host.sessions_engine() || !host.hosts_chat(entry->chat_id)) co_return;
  std::optional<util::AsyncMutex::Guard> permit;
  // Tries the lock without waiting, so control commands can go ahead while another pass holds it.
  // A control-only pass leaves `permit` empty, which bars it from prompts.
  if (!control_only) permit = entry->command_lock.try_lock();
  auto store = host.store();
  chat_doc::ChatDoc& doc = *entry->doc;
  // Ids this pass is done with. They are skipped even if the document still shows them as pending,
  // which keeps the loop from picking one forever.
  std::set<std::string, std::less<>> handled;
  for (;;) {
    // Read again on every round, since the document can change at each suspension below.
    auto commands = chat_doc::schema::read_commands(doc);
    if (!commands) {
      spdlog::warn("command read failed chat={} error={}", entry->chat_id,
                   commands.error().message());
      co_return;
    }
    std::vector<std::string> pending;
    for (const auto& c : *commands) {
      if (c.status == SessionCommandStatus::Pending && !handled.contains(c.id)) {
        pending.push_back(c.id);
      }
    }
    // Captures copies, so the blocking work does not touch the document. A failed lookup counts as
    // not processed; the ledger insert further down still decides who may execute.
    auto lookup = [store, pending] {
      std::set<std::string, std::less<>> processed;
      for (const auto& id : pending) {
        if (auto r = store->command_processed(id); r && *r) processed.insert(id);
      }
      return processed;
    };
    const auto processed = co_await util::run_blocking(lookup);

    // A ledger row without an outcome: the engine stopped while executing it.
    bool recovered = false;
    for (const auto& id : processed) {
      // An id in executing_commands belongs to a live pass, and one no longer pending got its
      // outcome during the lookup. Neither may be rejected here.
      if (host.executing_commands().contains(id) || !still_pending(doc, id)) continue;
      spdlog::warn(
          "command consumed but never resolved (crash mid-execute?); rejecting chat={} command={}",
          entry->chat_id, id);
      write_command_outcome(doc, entry->chat_id, id, SessionCommandStatus::Rejected,
                            std::string(kInterrupted));
      handled.insert(id);
      recovered = true;
    }
    // The outcomes just written make `commands` stale, so read it again before choosing.
    if (recovered) continue;

    const SessionCommandEntry* chosen = nullptr;
    for (const auto& c : *commands) {
      if (c.status != SessionCommandStatus::Pending || handled.contains(c.id) ||
          processed.contains(c.id)) {
        continue;
      }
      // With a run A and then an interrupt B pending while the lock is taken elsewhere, A is
      // passed over and B is chosen. A follows once this pass owns the lock.
      if (is_prompt(c) && !(permit && permit->owns_lock())) continue;
      chosen = &c;
      break;
    }
    if (!chosen) {
      // Nothing is left that can run without the lock. A full pass now waits for it and starts
      // over, because the previous owner may have resolved the prompts seen here.
      if ((permit && permit->owns_lock()) || control_only) co_return;
      permit = co_await entry->command_lock.lock();
      continue;
    }
    SessionCommandEntry command = *chosen;

    auto messages = chat_doc::schema::read_messages(doc);
    // An unreadable transcript is treated as empty, which leaves last_message_id unset.
    std::vector<chat_doc::SessionMessageEntry> transcript =
        messages ? std::move(*messages) : std::vector<chat_doc::SessionMessageEntry>{};
    chat_doc::DispositionContext context;
    context.already_processed = [&](std::string_view id) { return processed.contains(id); };
    context.commands = *commands;
    context.now_ms = util::now_unix_ms();
    if (!transcript.empty()) context.last_message_id = transcript.back().id;
    context.transcript_has = [&](std::string_view id) {
      for (const auto& e : transcript) {
        if (e.id == id) return true;
      }
      return false;
    };
    const auto disposition = chat_doc::schema::command_disposition(command, context);

    // Must come before the ledger write. In the opposite order another pass could find the ledger
    // row with no running execution and reject a command that is about to run.
    if (!host.executing_commands().insert(command.id).second) {
      handled.insert(command.id);
      continue;
    }
    std::string id = command.id;
    auto mark = [store, id] { return store->mark_command_processed(id); };
    auto marked = co_await util::run_blocking(mark);
    // Without a ledger row the command must not run. It stays pending, and releasing the id lets a
    // later pass try again.
    if (!marked) {
      spdlog::error("processed-ledger write failed; halting drain chat={} error={}", entry->chat_id,
                    marked.error().message());
      host.executing_commands().erase(command.id);
      co_return;
    }
    if (!*marked) {
      // The ledger gained the id after this pass read it: another pass (or a relayed execution)
      // consumed the command and owns its outcome. The ledger insert is the claim.
      host.executing_commands().erase(command.id);
      handled.insert(command.id);
      continue;
    }
    switch (disposition) {
      case chat_doc::CommandDisposition::AlreadyProcessed:
        handled.insert(command.id);
        break;
      case chat_doc::CommandDisposition::Expired:
        write_command_outcome(doc, entry->chat_id, command.id, SessionCommandStatus::Expired,
                              std::nullopt);
        break;
      case chat_doc::CommandDisposition::Superseded:
        write_command_outcome(doc, entry->chat_id, command.id, SessionCommandStatus::Superseded,
                              std::nullopt);
        break;
      case chat_doc::CommandDisposition::Execute: {
        // Prompts alone wait here; a control command goes straight to the handler, which serves
        // both kinds despite its name.
        if (is_prompt(command)) co_await wait_for_earlier_controls(host, entry, command.id);
        auto outcome = co_await handle_send_message(host, entry, command);
        if (outcome) {
          write_command_outcome(doc, entry->chat_id, command.id, outcome->status,
                                outcome->resolution);
        } else {
          // A failed command is rejected with the error's text as its resolution, and the pass
          // goes on to the next one.
          write_command_outcome(doc, entry->chat_id, command.id, SessionCommandStatus::Rejected,
                                engine::to_string(outcome.error()));
        }
        break;
      }
    }
    // Released after the outcome is written, so a pass that sees the ledger row finds the id
    // either still executing or no longer pending.
    host.executing_commands().erase(command.id);
    handled.insert(command.id);
  }
}

}  // namespace rovedizi::dochost
