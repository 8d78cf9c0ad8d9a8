#include "engine/dispatch/relay_command.h"

#include "engine/chats/dochost/call_refusal.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/queue_actions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/chat_edits.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/processed_ledger.h"
#include "engine/chats/relay/relay_delivery.h"
#include "engine/chats/relay/remote_wake.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

namespace {

constexpr std::string_view kSupersededByRetry =
    "interrupted before completion — superseded by retry";

// The user message a run or steer delivers; nothing for other commands.
std::optional<std::string> message_key(const SessionCommandEntry& c) {
  if (const auto* run = std::get_if<SessionCommandPayload::Run>(&c.payload.value)) {
    return run->message_id;
  }
  if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&c.payload.value)) {
    return steer->message_id;
  }
  return std::nullopt;
}

// The same kind and the same message (two steers without one count as the same).
bool same_attempt(const SessionCommandEntry& a, const SessionCommandEntry& b) {
  if (a.payload.value.index() != b.payload.value.index()) return false;
  return message_key(a) == message_key(b);
}

}  // namespace

asio::awaitable<Reply> handle_relay_command(dochost::DocHost& host,
                                            rpc_types::RelayCommandParams params) {
  if (auto refused = oversized_command(params.entry.payload, {}))
    co_return std::unexpected(refused_params(*refused));
  auto opened = co_await host.get_chat_doc(params.chatId);
  if (!opened) co_return std::unexpected(opened.error());
  dochost::OpenChatDocPtr entry = *opened;
  const SessionCommandEntry command = params.entry;
  auto cache = host.uploads();
  auto pending = [cache, command] {
    return dochost::command_pending_uploads(cache.get(), command);
  };
  if (!(co_await util::run_blocking(pending)).empty()) {
    co_return std::unexpected(dochost::refusal_error(
        dochost::CallRefusal::of(dochost::CallRefusal::Case::AttachmentsNotLanded)));
  }
  if (!host.sessions_engine())
    co_return std::unexpected(dochost::refusal_error(
        dochost::CallRefusal::of(dochost::CallRefusal::Case::ExecutorUnavailable)));
  std::optional<util::AsyncMutex::Guard> permit;
  if (dochost::is_prompt(command)) permit = co_await entry->command_lock.lock();

  auto commands = chat_doc::schema::read_commands(*entry->doc);
  if (!commands) co_return std::unexpected(engine::EngineError::doc(commands.error()));
  auto store = host.store();
  const std::string id = command.id;
  auto lookup = [store, id] {
    auto r = store->command_processed(id);
    return r && *r;
  };
  const bool processed = co_await util::run_blocking(lookup);
  const auto disposition = dochost::evaluate_command(
      *entry->doc, *commands, command, [&](std::string_view c) { return processed && c == id; });
  if (disposition == chat_doc::CommandDisposition::AlreadyProcessed) {
    co_return outcome("duplicate");
  }
  auto claim = dochost::ExecutingClaim::take(host, id);
  if (!claim) co_return outcome("duplicate");  // another relay of it is running
  auto mark = [store, id] { return dochost::record_processed(*store, id, util::now_unix_ms()); };
  auto marked = co_await util::run_blocking(mark);
  if (!marked) co_return std::unexpected(engine::EngineError::store(marked.error()));
  if (!*marked) co_return outcome("duplicate");
  switch (disposition) {
    case chat_doc::CommandDisposition::Expired:
      co_await dochost::settle_command(host, entry, id, SessionCommandStatus::Expired,
                                       std::nullopt);
      co_return outcome("expired");
    case chat_doc::CommandDisposition::Superseded:
      co_await dochost::settle_command(host, entry, id, SessionCommandStatus::Superseded,
                                       std::nullopt);
      co_return outcome("superseded");
    default:
      break;
  }
  if (dochost::is_prompt(command)) co_await dochost::wait_for_earlier_controls(host, entry, id);
  auto executed = co_await dochost::handle_send_message(host, entry, command);
  if (!executed) {
    co_await dochost::settle_command(host, entry, id, SessionCommandStatus::Rejected,
                                     engine::to_string(executed.error()));
    co_return std::unexpected(executed.error());
  }
  co_await dochost::settle_command(host, entry, id, executed->status, executed->resolution);
  co_return outcome("executed");
}

asio::awaitable<Reply> handle_retry_delivery(dochost::DocHost& host, rpc_types::ChatParams params) {
  auto opened = co_await host.get_chat_doc(params.chatId);
  if (!opened) co_return std::unexpected(opened.error());
  dochost::OpenChatDocPtr entry = *opened;
  chat_doc::ChatDoc& doc = *entry->doc;
  // What waits to travel goes at once: the chat's room pushes now and the hosting device is
  // woken, whatever the rest of the retry finds.
  if (entry->nudge_room) entry->nudge_room();
  {
    auto waking = relay::record_remote_wake(host, params.chatId);
    co_await std::move(waking);
  }
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) co_return std::unexpected(engine::EngineError::doc(commands.error()));
  std::vector<std::string> ids;
  for (const auto& c : *commands) ids.push_back(c.id);
  auto store = host.store();
  auto lookup = [store, ids] {
    std::map<std::string, bool, std::less<>> ledger;  // id -> known (false: read failed)
    std::set<std::string, std::less<>> in_ledger;
    for (const auto& id : ids) {
      auto r = store->command_processed(id);
      ledger[id] = r.has_value();
      if (r && *r) in_ledger.insert(id);
    }
    return std::make_pair(ledger, in_ledger);
  };
  const auto ledger = co_await util::run_blocking(lookup);
  const auto& readable = ledger.first;
  const auto& in_ledger = ledger.second;
  // Every command still waiting for delivery goes to the relay again (which decides whether
  // and where to deliver it).
  for (const auto& c : *commands) {
    if (c.status != SessionCommandStatus::Pending || in_ledger.contains(c.id)) continue;
    relay::spawn_relay_delivery(host, params.chatId, c, relay::pending_transfers(c.payload));
  }
  auto messages = chat_doc::schema::read_messages(doc);
  std::set<std::string, std::less<>> transcript;
  std::optional<std::string> last_message;
  if (messages) {
    for (const auto& m : *messages) transcript.insert(m.id);
    if (!messages->empty()) last_message = messages->back().id;
  }

  // The newest dead attempt of each user message.
  std::map<std::string, SessionCommandEntry> dead;
  for (const auto& c : *commands) {
    auto key = message_key(c);
    if (!key || transcript.contains(*key)) continue;
    bool candidate =
        c.status == SessionCommandStatus::Rejected || c.status == SessionCommandStatus::Expired;
    if (c.status == SessionCommandStatus::Pending) {
      candidate = readable.at(c.id) && in_ledger.contains(c.id) &&
                  !host.executing_commands().contains(c.id);
    }
    if (!candidate) continue;
    const bool retry_waiting =
        std::any_of(commands->begin(), commands->end(), [&](const SessionCommandEntry& other) {
          return other.id != c.id && other.status == SessionCommandStatus::Pending &&
                 !in_ledger.contains(other.id) && same_attempt(other, c);
        });
    if (retry_waiting) continue;
    auto [it, inserted] = dead.try_emplace(*key, c);
    if (!inserted && c.issued_at > it->second.issued_at) it->second = c;
  }
  for (auto& [key, attempt] : dead) {
    if (attempt.status == SessionCommandStatus::Pending) {
      dochost::write_command_outcome(doc, entry->chat_id, attempt.id,
                                     SessionCommandStatus::Rejected,
                                     std::string(kSupersededByRetry));
    }
    SessionCommandEntry again;
    again.id = util::new_uuid();
    again.payload = attempt.payload;
    again.issued_by = host.device_id();
    again.issued_at = util::now_unix_ms();
    again.expires_at = again.issued_at + chat_doc::kCommandLifetimeMs;
    if (last_message) again.based_on = chat_doc::CommandBasedOn{last_message, std::nullopt};
    spdlog::info("retry re-issues a dead send attempt chat={} command={} replaces={}",
                 entry->chat_id, again.id, attempt.id);
    if (auto written = dochost::issue_command(*entry, again); !written) {
      co_return std::unexpected(engine::EngineError::doc(written.error()));
    }
    auto transfers = relay::pending_transfers(again.payload);
    relay::spawn_relay_delivery(host, params.chatId, std::move(again), std::move(transfers));
  }
  dochost::run_command_step(host, entry);
  co_return json::value(json::object{});
}

}  // namespace rovedizi::dispatch
