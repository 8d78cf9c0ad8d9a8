#pragma once

// The device identity: one stable id per installation, kept as text in `device-id` in the data
// directory. Readers and creators (in this process and others) are serialised by an exclusive
// lock on `device-id.lock`; a new id is published with a hard link, which never overwrites, so
// the first writer's id wins.
//
// A data folder whose registry recorded the id of its device comes back as that device: when
// `device-id` is missing or holds another id (damaged, cut short, replaced), the recorded id is
// written back and the file found is kept beside it as "device-id.damaged-<ms>".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/error/engine_error.h"

namespace rovedizi::instance {

// The published `device-id` at `path` stayed empty while another writer held it.
struct EmptyDeviceIdentity {
  std::filesystem::path path;
};
// "invalid device identity <path>: file is empty".
std::string to_string(const EmptyDeviceIdentity& error);

// The id the registry kept in the documents store `docs_file` recorded for its device (the
// "deviceId" of its "registry1" snapshot); none when the file, the snapshot or a non-blank id
// in it cannot be read. Opens the store read-only and changes nothing in it. Blocking.
std::optional<std::string> recorded_device_id(const std::filesystem::path& docs_file);

// Reads the id (trimmed; any non-blank content is accepted), or creates a random UUID when the
// file is missing or blank. With `registry_store`, the documents store of the data folder's
// registry: when that registry recorded an id (recorded_device_id) and the file does not hold
// it, the recorded id is the id, written back over the file, which is kept aside first; one
// warning says so. Creates the data directory when needed. Blocks the calling thread while
// another caller holds the lock. Errors: the Io case with the operating system's error, or an
// EmptyDeviceIdentity.
std::expected<std::string, engine::EngineError> load_device_identity(
    const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& registry_store = std::nullopt);

}  // namespace rovedizi::instance
