/*
 * Picks the chat a voice session runs on and gets it ready to be started. Choosing takes one
 * snapshot of the registry rows, then stops runs, counts messages and rewrites or creates rows;
 * the registry mutex is held in short sections that end before a coroutine suspends. State can
 * change at a suspension, so whether a chat is running is asked again instead of being read from
 * the snapshot. Once a chat is chosen, the cleanup wait has to come before its agent session is
 * started again, so that a stop in progress is finished.
 */
#include "engine/chats/voice/orchestrator.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "registry/chat_rows.h"
#include "registry/create_chat.h"
#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::voice {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMessageLimit = 1000;
constexpr std::string_view kTitle = "Voice session";

// Returns copies made under the registry mutex, so callers can suspend while using the rows;
// without a registry the list is empty.
std::vector<registry::Chat> all_chats(const VoiceService& service) {
  const auto& handle = service.deps().registry;
  if (!handle.shared) return {};
  std::lock_guard lock(handle.shared->mutex);
  return registry::list_chats(handle.shared->replica);
}

// Writes fields into an existing chat row; false when the row is missing.
bool write_chat_fields(const registry::RegistryHandle& handle, std::string_view chat_id,
                       registry::FieldMap set) {
  bool written = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    auto& replica = handle.shared->replica;
    // The existence test and the update share one lock, so a row can't be deleted by another
    // holder of the mutex between the two.
    if (registry::row_exists(replica, "chats", chat_id)) {
      registry::write_field(replica, "chats", chat_id, registry::OpKind::Update, std::move(set));
      written = true;
    }
  }
  // Announced after the mutex is released, and skipped when nothing was written.
  if (written) handle.announce();
  return written;
}

}  // namespace

bool is_orchestrator_chat(std::string_view chat_id) {
  return chat_id.starts_with(kOrchestratorPrefix);
}

bool chat_running(VoiceService& service, std::string_view chat_id) {
  auto sessions = service.deps().sessions;
  return sessions && dochost::is_chat_running(*sessions, chat_id);
}

asio::awaitable<void> stop_chat_run(VoiceServicePtr service, std::string chat_id) {
  auto sessions = service->deps().sessions;
  if (!sessions) co_return;
  auto stopping = sessions->stop_chat_run(std::move(chat_id));
  (void)co_await std::move(stopping);
}

asio::awaitable<std::expected<std::size_t, VoiceReason>> message_count(VoiceServicePtr service,
                                                                       std::string chat_id) {
  auto chats = service->deps().chats;
  if (!chats) co_return std::unexpected(VoiceReason::Protocol);
  auto opening = chats->get_chat_doc(std::move(chat_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(VoiceReason::Protocol);
  // The lambda holds its own copy of the document handle for the blocking pool. A failed read
  // gives no value rather than 0, since a count of 0 makes the preparation's cleanup delete the
  // chat.
  auto read = [doc = (*opened)->doc] {
    auto messages = chat_doc::schema::read_messages(*doc);
    return messages ? std::optional<std::size_t>(messages->size()) : std::nullopt;
  };
  auto count = co_await util::run_blocking(read);
  if (!count) co_return std::unexpected(VoiceReason::Protocol);
  co_return *count;
}

std::expected<std::string, VoiceReason> create_orchestrator_chat(
    VoiceService& service, const registry::ChatConfig& config,
    const std::optional<HarnessSessionRecord>& continued) {
  const auto& handle = service.deps().registry;
  if (!handle.shared) return std::unexpected(VoiceReason::Protocol);
  std::string id = std::string(kOrchestratorPrefix) + util::new_uuid();
  registry::CreateChatInput input;
  input.chat_id = id;
  input.device_id = service.deps().device_id;
  input.config = config;
  std::expected<bool, registry::CreateChatError> created;
  {
    std::lock_guard lock(handle.shared->mutex);
    created = registry::create_chat(handle.shared->replica, input);
  }
  handle.announce();
  if (!created) {
    spdlog::warn("voice: orchestrator chat not created error={}", to_string(created.error()));
    return std::unexpected(VoiceReason::Protocol);
  }
  if (!registry::set_chat_title(handle, id, kTitle)) return std::unexpected(VoiceReason::Protocol);
  if (continued) {
    registry::FieldMap set;
    set["harnessSessionId"] = continued->id;
    if (continued->cwd) set["harnessSessionCwd"] = *continued->cwd;
    if (continued->harness) set["harnessSessionHarness"] = *continued->harness;
    write_chat_fields(handle, id, std::move(set));
  }
  spdlog::info("voice: orchestrator chat created chat={}", id);
  return id;
}

// Decides by the state of the latest chat: one with a turn in progress is returned untouched, one
// below the limit is returned after its config is brought up to date, and a full one is stopped
// and succeeded by a new chat. With 999 messages the chat stays in use; with 1000 a new one is
// created.
asio::awaitable<std::expected<std::string, VoiceReason>> choose_orchestrator_chat(
    VoiceServicePtr service, registry::ChatConfig config) {
  const std::string& device = service->deps().device_id;
  auto chats = all_chats(*service);
  const registry::Chat* candidate = nullptr;
  for (const auto& chat : chats) {
    if (!is_orchestrator_chat(chat.id) || chat.device_id != device || chat.archived) continue;
    // The latest createdAt; among equal times the one listed last.
    if (!candidate || chat.created_at >= candidate->created_at) candidate = &chat;
  }
  if (!candidate) co_return create_orchestrator_chat(*service, config, std::nullopt);
  const registry::Chat chosen = *candidate;

  auto sessions = service->deps().sessions;
  // A chat waiting for input is stopped here, before the running check, so that check sees the
  // state after the stop.
  if (sessions && sessions->session_status(chosen.id) == dochost::SessionStatus::AwaitingInput) {
    auto stopping = stop_chat_run(service, chosen.id);
    co_await std::move(stopping);
  }
  // A running chat is reused as it is: no count, no sweep and no config change, since a config
  // change would have to stop its work.
  if (chat_running(*service, chosen.id)) co_return chosen.id;

  auto counting = message_count(service, chosen.id);
  auto count = co_await std::move(counting);
  if (!count) co_return std::unexpected(count.error());

  // The session id must be present: two rows without one compare equal, so the sweep would
  // otherwise take unrelated chats for the same Codex session.
  if (*count > 0 && chosen.harness_session_id) {
    // Older orchestrator chats of the same Codex session go; running ones stay.
    for (const auto& other : chats) {
      if (other.id == chosen.id || !is_orchestrator_chat(other.id) || other.device_id != device ||
          other.harness_session_id != chosen.harness_session_id)
        continue;
      if (chat_running(*service, other.id)) continue;
      auto stopping = stop_chat_run(service, other.id);
      co_await std::move(stopping);
      if (!service->delete_chat_rows(other.id))
        spdlog::warn("voice: orchestrator chat rows not deleted chat={}", other.id);
      auto deleting = service->delete_voice_snapshot(other.id);
      co_await std::move(deleting);
    }
  }

  if (*count < kMessageLimit) {
    if (chosen.config && *chosen.config == config) co_return chosen.id;
    // The run under the old config is stopped before the row gets the new one; a row deleted
    // during these waits makes the write false and the answer Protocol.
    auto stopping = stop_chat_run(service, chosen.id);
    co_await std::move(stopping);
    registry::FieldMap set;
    set["config"] = boost::json::value(registry::config_to_json(config));
    if (!write_chat_fields(service->deps().registry, chosen.id, std::move(set)))
      co_return std::unexpected(VoiceReason::Protocol);
    co_return chosen.id;
  }
  auto stopping = stop_chat_run(service, chosen.id);
  co_await std::move(stopping);
  std::optional<HarnessSessionRecord> continued;
  // Read again after the stop, as the snapshot may hold an outdated session id. Without a row or
  // an id the new chat starts with no session to continue.
  if (auto row = registry::read_chat_row(service->deps().registry, chosen.id);
      row && row->harness_session_id)
    continued = HarnessSessionRecord{*row->harness_session_id, row->harness_session_cwd,
                                     row->harness_session_harness};
  co_return create_orchestrator_chat(*service, config, continued);
}

asio::awaitable<std::expected<void, VoiceReason>> wait_for_chat_cleanup(VoiceServicePtr service,
                                                                        std::string chat_id) {
  auto sessions = service->deps().sessions;
  if (!sessions) co_return std::expected<void, VoiceReason>{};
  const auto deadline = service->now() + service->timings().cleanup_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto stop = sessions->live_stop_requested(chat_id);
    if (!stop || !*stop) co_return std::expected<void, VoiceReason>{};
    // Only work the stopped session still has outstanding is waited for, and only so long.
    if (sessions->live_background_work(chat_id) == 0) break;
    // Tested before sleeping, so a wait of 0 ms with one piece of work outstanding fails in the
    // first round; a longer wait can overrun by about one poll interval.
    if (service->now() >= deadline) co_return std::unexpected(VoiceReason::Unsupported);
    timer.expires_after(service->timings().cleanup_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A turn still running is delegated work going on in the chat: the client retries later.
  if (chat_running(*service, chat_id)) co_return std::unexpected(VoiceReason::Unsupported);
  auto stopping = sessions->stop_live_session(std::move(chat_id));
  (void)co_await std::move(stopping);
  co_return std::expected<void, VoiceReason>{};
}

}  // namespace rovedizi::voice
