// Small routines of the engine core that other parts call: the device-liveness classifier, the
// GitHub remote parser and the environment path rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "registry/registry.h"
#include "util/env.h"

namespace rovedizi::engine {

enum class DeviceLiveness : std::uint8_t { Online = 0, Offline = 1, Uncertain = 2 };

// This device is online; a device whose row is deleted (queued writes included) is offline;
// every other device is uncertain while no registry room reports presence. Takes the replica's
// lock itself.
DeviceLiveness device_liveness(registry::SharedRegistry& registry, std::string_view device_id);

// "owner/name" of a GitHub remote address (https, http, scp-style or ssh form), or nothing.
std::optional<std::string> repo_slug(std::string_view remote);

// The variable as a path when it is set and not empty.
std::optional<std::filesystem::path> env_path(const util::EnvLookup& env, const std::string& name);

// XDG_DATA_HOME when set and not empty, else <home>/.local/share.
std::filesystem::path xdg_data_home(const util::EnvLookup& env);

}  // namespace rovedizi::engine
