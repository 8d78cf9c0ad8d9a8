/*
 * Loads a cloud runner's identity from the data directory in two stages, the JSON config first and
 * the key second, stopping at the first failure. A missing config ends the read with an empty
 * result and no error. Each failure carries its case, the path concerned and the lower reader's
 * error, and to_string later turns these into one message.
 */
#include "engine/core/boot/runner_identity.h"

#include "engine/accounts/auth/runner_key.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::engine {
namespace fs = std::filesystem;

namespace {

using Case = RunnerIdentityError::Case;

// Demands a top-level object with four string fields and ignores other keys. The key seed is not
// set here; read_runner_identity adds it from the key file.
std::expected<auth::RunnerConfig, RunnerIdentityError::Cause> parse_runner_config(
    std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto object = util::json_fields::as_object(*parsed, "struct RunnerConfig");
  if (!object) return std::unexpected(std::move(object.error()));
  auth::RunnerConfig config;
  // The order decides which field is reported when several are bad: with userId and edgeUrl both
  // missing, the error is about userId.
  std::pair<const char*, std::string*> fields[] = {{"orgId", &config.org_id},
                                                   {"userId", &config.user_id},
                                                   {"deviceId", &config.device_id},
                                                   {"edgeUrl", &config.edge_url}};
  for (auto& [key, target] : fields) {
    auto value = util::json_fields::req_string(**object, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *target = std::move(*value);
  }
  return config;
}

// Empty when the cause is not an operating-system error, so a mismatched case and cause still
// yield a message.
std::string os_text(const RunnerIdentityError& error) {
  const auto* code = std::get_if<std::error_code>(&error.cause);
  return code ? code->message() : std::string();
}

std::string reader_text(const RunnerIdentityError& error) {
  if (const auto* text = std::get_if<util::JsonReadError>(&error.cause)) return text->message;
  if (const auto* field = std::get_if<util::JsonError>(&error.cause)) return field->message;
  return {};
}

}  // namespace

std::string to_string(const RunnerIdentityError& error) {
  const std::string path = error.path.string();
  switch (error.what) {
    case Case::ConfigUnreadable:
      return "invalid runner identity " + path + ": " + os_text(error);
    case Case::ConfigInvalid:
      return "invalid runner identity " + path + ": " + reader_text(error);
    case Case::KeyUnreadable:
      return "runner key " + path + " is unreadable (" + os_text(error) +
             "); this Cloud device must be re-provisioned";
    // Falls to the tail below, whose message, unlike the others, leaves out the path.
    case Case::KeyInvalid:
      break;
  }
  const auto* key = std::get_if<auth::ReadError>(&error.cause);
  return "invalid runner key: " + (key ? auth::to_string(*key) : std::string());
}

std::expected<std::optional<RunnerIdentity>, RunnerIdentityError> read_runner_identity(
    const fs::path& data_dir) {
  const fs::path config_path = data_dir / "runner.json";
  auto text = util::read_file(config_path);
  if (!text) {
    // Only a missing file means an ordinary engine. Any other read error, such as denied
    // permission, is reported, so a damaged runner does not start as an ordinary one.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::optional<RunnerIdentity>();
    }
    return std::unexpected(RunnerIdentityError{Case::ConfigUnreadable, config_path, text.error()});
  }
  auto config = parse_runner_config(*text);
  if (!config) {
    return std::unexpected(
        RunnerIdentityError{Case::ConfigInvalid, config_path, std::move(config.error())});
  }
  const fs::path key_path = data_dir / "runner-key";
  // Once the config has parsed, the key is mandatory: here even a missing file is an error.
  auto key = util::read_file(key_path);
  if (!key) {
    return std::unexpected(RunnerIdentityError{Case::KeyUnreadable, key_path, key.error()});
  }
  auto seed = auth::read_runner_key(*key);
  if (!seed)
    return std::unexpected(
        RunnerIdentityError{Case::KeyInvalid, key_path, std::move(seed.error())});
  // The key is kept twice: the seed inside the config, and the file's bytes unchanged in key_der.
  config->key_seed = std::move(*seed);
  return std::optional<RunnerIdentity>(RunnerIdentity{std::move(*config), std::move(*key)});
}

}  // namespace rovedizi::engine
