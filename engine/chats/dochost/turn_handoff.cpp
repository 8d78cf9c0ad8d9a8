#include "engine/chats/dochost/turn_handoff.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/queue_delivery.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/host_error.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;

namespace {

// How often and how long a send waits for the chat's turn to settle: another start of it, or a
// turn it stopped.
constexpr auto kSettlePoll = std::chrono::milliseconds(10);
constexpr auto kSettleLimit = std::chrono::seconds(15);
constexpr std::string_view kAttachmentHeader = "Attached images (local files — open them to view):";
constexpr std::string_view kAttachmentsOnlyText = "See the attached image(s).";

engine::EngineError refusal(HostError::Case which) {
  return engine::EngineError::from(HostError{which, {}});
}

// Waits in kSettlePoll steps while `unsettled()` holds; false when it still holds after
// kSettleLimit.
template <typename Unsettled>
asio::awaitable<bool> settled_in_time(Unsettled unsettled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (unsettled()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kSettlePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> other_start_settled(SessionsPort& sessions, std::string chat_id) {
  auto settling = settled_in_time([&] { return sessions.turn_starting(chat_id); });
  co_return co_await std::move(settling);
}

bool is_chat_running(SessionsPort& sessions, std::string_view chat_id) {
  auto status = sessions.session_status(chat_id);
  return status == SessionStatus::Working || status == SessionStatus::AwaitingInput;
}

std::string turn_prompt(const chat_doc::QueuedMessage& message) {
  if (message.attachments.empty()) return message.text;
  std::string suffix = "\n\n";
  suffix += kAttachmentHeader;
  for (const auto& a : message.attachments) {
    suffix += "\n- ";
    suffix += a;
  }
  std::string text = message.text;
  if (text.size() >= suffix.size() && text.ends_with(suffix))
    text.resize(text.size() - suffix.size());
  if (util::is_blank(text, util::WhiteSpace::Ascii)) text = kAttachmentsOnlyText;
  return text + suffix;
}

asio::awaitable<void> stop_running_turn(SessionsPort& sessions, std::string chat_id) {
  sessions.record_replacing_stop(chat_id);
  auto live = sessions.live_session(chat_id);
  if (!live || !live->has_active_run) {
    co_await sessions.stop_live_session(chat_id);
    co_return;
  }
  if (!is_chat_running(sessions, chat_id)) co_return;
  // The run's pending input requests are dropped with the stop, so the adapter denies them;
  // answering them (even with nothing) could read as approval.
  sessions.interrupt_run(chat_id);
  auto settling = settled_in_time(
      [&] { return sessions.live_session(chat_id) && is_chat_running(sessions, chat_id); });
  const bool settled = co_await std::move(settling);
  if (!settled) {
    spdlog::warn("turn stop did not settle; tearing the runtime down chat={}", chat_id);
    co_await sessions.stop_live_session(chat_id);
  }
}

asio::awaitable<std::expected<void, engine::EngineError>> send_turn(DocHost& host,
                                                                    OpenChatDocPtr entry,
                                                                    chat_doc::QueuedMessage message,
                                                                    SendMode mode) {
  using engine::EngineError;
  SessionsPort* sessions = host.sessions_engine();
  if (!sessions) co_return std::unexpected(refusal(HostError::Case::SessionsNotWired));
  // A held run keeps its configuration while its images are still uploading: the message
  // stays queued and its later send must still start the run that was held.
  bool has_held = false;
  {
    std::lock_guard lock(entry->send_mutex);
    has_held = entry->held_run_configs.contains(message.id);
  }
  auto cache = host.uploads();
  auto resolve =
      [cache, message,
       has_held]() -> std::expected<std::pair<std::string, std::vector<std::string>>, HostError> {
    if (!queued_message_pending_uploads(cache.get(), message).empty()) {
      return std::unexpected(HostError{HostError::Case::ImagesUploading, {}});
    }
    std::string text = has_held ? message.text : turn_prompt(message);
    std::vector<std::string> attachments = message.attachments;
    resolve_landed_uploads(cache.get(), text, attachments);
    return std::make_pair(std::move(text), std::move(attachments));
  };
  auto resolved = co_await util::run_blocking(resolve);
  if (!resolved) co_return std::unexpected(EngineError::from(resolved.error()));
  // Taken out now, whatever becomes of the hand-off.
  std::optional<RunConfig> held;
  {
    std::lock_guard lock(entry->send_mutex);
    if (auto it = entry->held_run_configs.find(message.id); it != entry->held_run_configs.end()) {
      held = std::move(it->second);
      entry->held_run_configs.erase(it);
    }
  }
  const std::string prompt = std::move(resolved->first);
  message.attachments = std::move(resolved->second);
  const std::string chat_id = entry->chat_id;

  if (mode == SendMode::SteerNow) {
    auto delivered =
        co_await sessions->deliver_message(chat_id, prompt, message.id, util::now_unix_ms());
    if (!delivered) co_return std::unexpected(delivered.error());
    if (*delivered == DeliverOutcome::Delivered) co_return std::expected<void, EngineError>{};
    if (*delivered == DeliverOutcome::AgentUpdatePending)
      co_return std::unexpected(refusal(HostError::Case::AgentUpdatePending));
  } else if (mode == SendMode::SendNow && is_chat_running(*sessions, chat_id)) {
    co_await stop_running_turn(*sessions, chat_id);
    // The stopped turn's last reply may reach the transcript only as the turn ends, after the
    // message that interrupted it: that message goes behind it.
    (void)chat_doc::schema::place_after_earlier_entries(*entry->doc, message.id);
    store::kill_point("after-turn-stopped");
  }

  std::optional<RunConfig> config = std::move(held);
  if (!config) config = sessions->chat_run_config(chat_id, prompt);
  if (!config) config = sessions->last_run_config(chat_id);
  if (!config) co_return std::unexpected(refusal(HostError::Case::NoRunConfig));
  if (message.sandbox_cap) {
    config->sandbox = std::min(config->sandbox, *message.sandbox_cap);
    config->auto_approve = false;
  }
  TurnRequest request{chat_id, message.id, prompt, message.attachments, std::move(*config)};
  co_return co_await sessions->start_turn(std::move(request));
}

}  // namespace rovedizi::dochost
