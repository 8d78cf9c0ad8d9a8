/*
 * Turns read params into changes of a chat's document: queueing a message, issuing a command,
 * editing or moving a queued message, and marking focus. The two that add something measure its
 * size first, then open the document, store the entry and wait for that to succeed, and only then
 * unarchive the chat and wake its host. Edits and moves instead hold the entry's queue lock from
 * the snapshot of the old state until the change is stored. Every failure before the store
 * completes returns early as an error, so the later steps run only for something stored.
 */
#include "engine/dispatch/chat_handlers.h"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/call_refusal.h"
#include "engine/chats/dochost/chat_edits.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/relay/relay_delivery.h"
#include "engine/chats/relay/remote_wake.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// `false` is still a successful reply: the call was valid but altered nothing, and so nothing was
// stored.
json::value changed_reply(bool changed) {
  return json::object{{"changed", changed}};
}

// A message's or command's lists measured against the bounds: entries per list, bytes of all.
class ListBudget {
 public:
  // The limit holds for each list by itself, so two lists of exactly kMaxQueuedListEntries both
  // pass. Once one list is over, the flag stays set whatever is counted later.
  void count(std::size_t entries) { too_many_ = too_many_ || entries > kMaxQueuedListEntries; }
  void add(std::string_view entry) { bytes_ += entry.size(); }
  void strings(const std::vector<std::string>& list) {
    count(list.size());
    for (const auto& entry : list) add(entry);
  }
  // Too many entries is reported ahead of too many bytes when both hold. Both comparisons are
  // strict, so a value equal to its bound is accepted.
  std::optional<SizeRefusal> refusal() const {
    if (too_many_) return SizeRefusal{SizeRefusal::Case::TooManyEntries};
    if (bytes_ > kMaxQueuedTextBytes) return SizeRefusal{SizeRefusal::Case::ListsTooLong};
    return std::nullopt;
  }

 private:
  bool too_many_ = false;
  std::size_t bytes_ = 0;
};

// Leaves out the prompt, which oversized_command checks by itself before calling here.
void measure_request(const chat_doc::RunRequest& request, ListBudget& budget) {
  budget.strings(request.attachments);
  budget.count(request.model_options.size());
  // Options are charged as their JSON text, punctuation included: {"a":1} costs 7 bytes. Empty
  // options are skipped, since even they would serialize to two brackets.
  if (!request.model_options.empty()) budget.add(json::serialize(request.model_options));
  if (!request.mcp) return;
  budget.strings(request.mcp->args);
  // A variable is one entry, though its name and value both cost bytes: PATH=/bin adds one entry
  // and 4 + 4 bytes.
  budget.count(request.mcp->env.size());
  for (const auto& [name, value] : request.mcp->env) {
    budget.add(name);
    budget.add(value);
  }
}

// An agent's answer the chat's host would refuse is refused before it is taken: the reply to a
// command must not promise what the host will not do.
std::optional<std::string_view> refused_agent_answer(dochost::DocHost& host,
                                                     const rpc_types::QueueCommandParams& params,
                                                     chat_doc::ChatDoc& doc) {
  using RespondInput = chat_doc::SessionCommandPayload::RespondInput;
  const auto* respond = std::get_if<RespondInput>(&params.command.value);
  // Only answers to an input request that come from an agent are judged here; everything else
  // passes straight through.
  if (!params.agentOrigin || !respond) return std::nullopt;
  // A live session is looked up only for a chat hosted on this device. `here` is passed along with
  // it, because an empty `live` alone could also mean a local chat without a session.
  const bool here = host.hosts_chat(params.chatId);
  std::optional<dochost::LiveSession> live;
  if (here && host.sessions_engine()) live = host.sessions_engine()->live_session(params.chatId);
  return dochost::agent_answer_refusal(here, live, doc, respond->request_id);
}

}  // namespace

constexpr SizeRefusal kTextRefused{SizeRefusal::Case::TextTooLong};

std::string to_string(const SizeRefusal& refusal) {
  switch (refusal.which) {
    case SizeRefusal::Case::TextTooLong:
      return std::string(kTextTooLong);
    case SizeRefusal::Case::TooManyEntries:
      return std::string(kTooManyEntries);
    case SizeRefusal::Case::ListsTooLong:
      return std::string(kListsTooLong);
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, compilers
  // can still warn when a new case is not handled.
  return std::string(kTextTooLong);
}

engine::EngineError refused_params(SizeRefusal refusal) {
  return engine::EngineError::from(refusal, engine::EngineError::Call::Kind::BadParams);
}

// Text and attachments do not share one allowance: the text may fill kMaxQueuedTextBytes and the
// attachment strings together may fill it again. Sizes are bytes, not characters.
std::optional<SizeRefusal> oversized_message(std::string_view text,
                                             const std::vector<std::string>& attachments) {
  if (text.size() > kMaxQueuedTextBytes) return kTextRefused;
  ListBudget budget;
  budget.strings(attachments);
  return budget.refusal();
}

std::optional<SizeRefusal> oversized_command(
    const chat_doc::SessionCommandPayload& payload,
    const std::vector<rpc_types::AttachmentTransfer>& transfers) {
  using Payload = chat_doc::SessionCommandPayload;
  ListBudget budget;
  // Transfers are measured for every kind of command, and their bytes add to the same total as the
  // lists of the payload below.
  budget.count(transfers.size());
  for (const auto& transfer : transfers) {
    budget.add(transfer.uploadId);
    budget.add(transfer.fileName);
  }
  // An overlong prompt returns at once, so it is reported even when the lists are over their
  // bounds too. Kinds not named in this chain are measured by their transfers alone.
  if (const auto* run = std::get_if<Payload::Run>(&payload.value)) {
    if (run->request.prompt.size() > kMaxQueuedTextBytes) return kTextRefused;
    measure_request(run->request, budget);
  } else if (const auto* steer = std::get_if<Payload::Steer>(&payload.value)) {
    if (steer->prompt.size() > kMaxQueuedTextBytes) return kTextRefused;
  } else if (const auto* respond = std::get_if<Payload::RespondInput>(&payload.value)) {
    // The answers are one list and the labels of each answer another: three answers with two
    // labels each are counted as 3, 2, 2 and 2, not as 9.
    budget.count(respond->answers.size());
    for (const auto& answer : respond->answers) {
      budget.add(answer.question_id);
      budget.strings(answer.labels);
    }
  }
  return budget.refusal();
}

asio::awaitable<Reply> handle_queue_message(dochost::DocHost& host,
                                            rpc_types::QueueMessageParams params) {
  // Measured before the document is fetched, so an oversized message costs no document open.
  if (auto refused = oversized_message(params.text, params.attachments.value)) {
    co_return std::unexpected(refused_params(*refused));
  }
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  chat_doc::QueuedMessage message;
  message.id = util::new_uuid();
  message.text = std::move(params.text);
  message.attachments = std::move(params.attachments.value);
  message.hold_for_turn_end = params.holdForTurnEnd.value;
  message.issued_by = host.device_id();
  message.issued_at = util::now_unix_ms();
  if (params.sandbox_cap) message.sandbox_cap = chat_doc::sandbox_cap_from(*params.sandbox_cap);
  auto queueing = dochost::queue_acknowledged(host, *entry, message);
  // Returning here on failure keeps an archived chat archived, as nothing was sent to it.
  if (auto queued = co_await std::move(queueing); !queued) {
    co_return std::unexpected(std::move(queued.error()));
  }
  host.unarchive_on_send(params.chatId);
  // The message is stored; waking its host is best effort and never changes the reply.
  auto waking = relay::record_remote_wake(host, params.chatId);
  co_await std::move(waking);
  co_return json::value(json::object{{"id", message.id}});
}

asio::awaitable<Reply> handle_queue_command(dochost::DocHost& host,
                                            rpc_types::QueueCommandParams params) {
  if (auto refused = oversized_command(params.command, params.transfers.value)) {
    co_return std::unexpected(refused_params(*refused));
  }
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  chat_doc::ChatDoc& doc = *(*entry)->doc;
  // Needs the open document, and must come before the payload is moved out of `params` below,
  // because it reads the command's request id from there.
  if (auto refused = refused_agent_answer(host, params, doc)) {
    dochost::CallRefusal refusal =
        dochost::CallRefusal::of(dochost::CallRefusal::Case::AgentAnswer);
    refusal.detail = std::string(*refused);
    co_return std::unexpected(dochost::refusal_error(std::move(refusal)));
  }
  chat_doc::SessionCommandEntry command;
  command.id = util::new_uuid();
  command.payload = std::move(params.command);
  command.issued_by = host.device_id();
  command.issued_at = util::now_unix_ms();
  command.expires_at = command.issued_at + chat_doc::kCommandLifetimeMs;
  // A chat with no last message leaves `based_on` unset.
  if (auto last = dochost::last_message_id(doc)) {
    command.based_on = chat_doc::CommandBasedOn{std::move(*last), std::nullopt};
  }
  if (params.agentOrigin) {
    // The cast copies just the AgentOrigin part of the param into the stored command.
    command.agent = static_cast<const chat_doc::AgentOrigin&>(*params.agentOrigin);
  }
  const bool prompt = dochost::is_prompt(command);
  auto issuing = dochost::issue_acknowledged(host, *entry, command);
  if (auto issued = co_await std::move(issuing); !issued) {
    co_return std::unexpected(std::move(issued.error()));
  }
  // Unlike a queued message, a command unarchives the chat only when it is a prompt; other
  // commands leave the archive state alone.
  if (prompt) host.unarchive_on_send(params.chatId);
  auto waking = relay::record_remote_wake(host, params.chatId);
  co_await std::move(waking);
  // The chat's host gets the command straight over a peer link when the sync path fails it.
  std::string command_id = command.id;
  // Takes the command and transfers by move, so nothing after this may read them; the id for the
  // reply was copied beforehand. It is not awaited, so the reply neither waits for this delivery
  // nor reports its outcome.
  relay::spawn_relay_delivery(host, params.chatId, std::move(command),
                              std::move(params.transfers.value));
  co_return json::value(json::object{{"commandId", command_id}});
}

asio::awaitable<Reply> handle_update_queued_message(dochost::DocHost& host,
                                                    rpc_types::QueuedMessageParams params) {
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  const std::string& text = params.text.value;
  // Checked once the document is open, so a chat that cannot be opened answers with its own error
  // even if the text is also too long.
  if (text.size() > kMaxQueuedTextBytes) {
    co_return std::unexpected(refused_params(kTextRefused));
  }
  // Under the queue lock: a send reads the head and takes it under the same lock, so the text
  // it runs is the last one acknowledged here.
  util::AsyncMutex::Guard queue_lock = co_await (*entry)->queue_lock.lock();
  // Must be taken before the edit and under the lock, or it would describe the new state, or
  // another call's, instead of the one this write replaces.
  const dochost::QueuedBefore before = dochost::queued_before(**entry, params.id);
  auto updated = dochost::update_queued_text(**entry, params.id, text);
  if (!updated) co_return doc_error(updated.error());
  const bool changed = *updated;
  // An edit that changes nothing skips the store. Otherwise the guard is still held across the
  // awaited store, so no other holder of the lock sees the text in between.
  if (changed) {
    auto storing = dochost::store_queue_write(host, *entry, before, params.id);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return changed_reply(changed);
}

asio::awaitable<Reply> handle_move_queued_message(dochost::DocHost& host,
                                                  rpc_types::QueuedMessageParams params) {
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  // Under the queue lock: a refused move is taken back before a send can take the message.
  auto locking = (*entry)->queue_lock.lock();
  util::AsyncMutex::Guard queue_lock = co_await std::move(locking);
  // Same order as for a text edit: snapshot, change, store, all under one hold of the lock.
  const dochost::QueuedBefore before = dochost::queued_before(**entry, params.id);
  auto moved = dochost::move_queued_message(**entry, params.id, params.toIndex.value.value);
  if (!moved) co_return doc_error(moved.error());
  const bool changed = *moved;
  if (changed) {
    auto storing = dochost::store_queue_write(host, *entry, before, params.id);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return changed_reply(changed);
}

asio::awaitable<Reply> handle_focus_chat(dochost::DocHost& host, rpc_types::ChatParams params) {
  auto entry = co_await host.open_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  (*entry)->focus_stamp = host.next_focus();
  host.touch_chat_doc(**entry);
  co_return json::value(json::object{});
}

// Works on the focus table alone, without a chat id or document, so it needs no coroutine and has
// no error to return.
json::value set_viewport_focus(dochost::ViewportFocus& table,
                               const rpc_types::SetViewportFocusParams& params) {
  table.set(params.viewportId, params.focused);
  return json::object{};
}

}  // namespace rovedizi::dispatch
