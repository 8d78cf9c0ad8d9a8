#include "engine/chats/sessions/start_retry.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "engine/chats/sessions/sessions_engine.h"
#include "util/blocking.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

std::chrono::milliseconds start_retry_delay(std::uint32_t retries_made) {
  static constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(250),
                                                          std::chrono::milliseconds(1000),
                                                          std::chrono::milliseconds(3000)};
  return kDelays[std::min<std::uint32_t>(retries_made, 2)];
}

asio::awaitable<bool> transient_start_failure(const harness::Harness& agent,
                                              harness::HarnessError error) {
  const auto* io = error.as<harness::HarnessError::Io>();
  if (!io || (io->error.category() != std::generic_category() &&
              io->error.category() != std::system_category()))
    co_return false;
  const auto code = static_cast<std::errc>(io->error.value());
  if (code == std::errc::operation_would_block ||
      code == std::errc::resource_unavailable_try_again ||
      code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy ||
      code == std::errc::interrupted)
    co_return true;
  if (code != std::errc::permission_denied) co_return false;
  auto path = agent.executable_path();
  if (!path) co_return false;
  auto program = *path;
  auto recently_modified = [program] {
    std::error_code ec;
    auto modified = std::filesystem::last_write_time(program, ec);
    if (ec) return false;
    return std::filesystem::file_time_type::clock::now() - modified < std::chrono::seconds(60);
  };
  co_return co_await util::run_blocking(recently_modified);
}

asio::awaitable<void> retry_start(SessionsEngine& engine, StartRequest request, RetryKind kind) {
  const std::string chat_id = request.chat_id;
  auto op = engine.ensure_session(std::move(request));
  auto started = co_await std::move(op);
  if (started) co_return;
  if (kind == RetryKind::StartupCrash)
    spdlog::error("startup-crash retry dispatch failed chat={} error={}", chat_id,
                  engine::to_string(started.error()));
  else
    spdlog::error("start retry dispatch failed chat={} error={}", chat_id,
                  engine::to_string(started.error()));
  engine.set_status(chat_id, registry::SessionStatus::Errored, false, std::nullopt,
                    TurnOutcome::None);
}

}  // namespace rovedizi::sessions
