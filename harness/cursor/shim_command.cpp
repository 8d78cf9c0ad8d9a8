/*
 * Picks the command that starts the shim, checking the environment before the installer, so an
 * override works even without an installer.
 */
#include "harness/cursor/shim_command.h"

#include "process/env_value.h"

namespace rovedizi::harness::cursor {

std::optional<ShimCommand> override_command(const util::EnvLookup& env) {
  auto set = process::env_nonempty(env, "CURSOR_SDK_SHIM_EXECUTABLE");
  if (!set) return std::nullopt;
  return ShimCommand{*set, {}};
}

// The coroutine holds both arguments by reference, so they must outlive the awaitable.
boost::asio::awaitable<HarnessResult<ShimCommand>> install_shim(const util::EnvLookup& env,
                                                                const ShimInstaller& installer) {
  if (auto command = override_command(env)) co_return *command;
  // Calling an empty std::function would throw; this returns an error result instead.
  if (!installer)
    co_return std::unexpected(HarnessError::adapter_install("Cursor SDK install unavailable"));
  co_return co_await installer();
}

}  // namespace rovedizi::harness::cursor
