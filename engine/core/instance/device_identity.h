#pragma once

// The device identity: one stable id per installation, kept as text in `device-id` in the data
// directory. Readers and creators (in this process and others) are serialised by an exclusive
// lock on `device-id.lock`; a new id is published with a hard link, which never overwrites, so
// the first writer's id wins.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/error/engine_error.h"

namespace rovedizi::instance {

// The published `device-id` at `path` stayed empty while another writer held it.
struct EmptyDeviceIdentity {
  std::filesystem::path path;
};
// "invalid device identity <path>: file is empty".
std::string to_string(const EmptyDeviceIdentity& error);

// Reads the id (trimmed; any non-blank content is accepted), or creates a random UUID when the
// file is missing or blank. Creates the data directory when needed. Blocks the calling thread
// while another caller holds the lock. Errors: the Io case with the operating system's error,
// or an EmptyDeviceIdentity.
std::expected<std::string, engine::EngineError> load_device_identity(
    const std::filesystem::path& data_dir);

}  // namespace rovedizi::instance
