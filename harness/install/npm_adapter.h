#pragma once

// Adapters published as npm packages, installed on demand into the managed adapters folder by
// the user's own npm with a private cache, staged beside the install and renamed into place.
// npm runs in a process group of its own so that a timed-out or abandoned install leaves none
// of its children behind.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "harness/install/managed_dir.h"
#include "util/cancel_token.h"
#include "util/env.h"

namespace rovedizi::harness::install {

struct NpmInstallSettings {
  // npm itself; none looks it up with the npm search.
  std::optional<std::filesystem::path> npm;
  std::chrono::milliseconds limit = std::chrono::seconds(600);
  util::CancelToken cancel;
};

// "exit code N" (or the other status texts) with npm's hint for 254, 243 and 226.
std::string describe_npm_exit(int wait_status);

// The install into `staging` (recreated first). Blocking.
std::expected<void, HarnessError> npm_install_blocking(const std::filesystem::path& npm,
                                                       const std::filesystem::path& staging,
                                                       const std::filesystem::path& cache,
                                                       const std::string& label,
                                                       const NpmPackageSpec& spec,
                                                       const NpmInstallSettings& settings);

// The adapter's entry file, installing it first when no finished install exists.
boost::asio::awaitable<std::expected<std::filesystem::path, HarnessError>> ensure_npm_adapter(
    NpmPackageSpec spec, std::string bin_name, std::string label, NpmInstallSettings settings = {},
    util::EnvLookup env = util::process_env());

// The adapter the engine installs ahead of its first use, at start-up: the one the Grok agent's
// entry runs, so that a chat finds the install the prewarm made.
NpmPackageSpec grok_adapter();

// The start-up prewarm: `ensure_npm_adapter`, logging "prewarmed {label} ACP adapter" or
// "prewarm of the {label} ACP adapter failed: {error}". Nothing else observes it.
boost::asio::awaitable<void> prewarm_acp_adapters(NpmPackageSpec spec, std::string bin_name,
                                                  std::string label,
                                                  NpmInstallSettings settings = {},
                                                  util::EnvLookup env = util::process_env());

}  // namespace rovedizi::harness::install
