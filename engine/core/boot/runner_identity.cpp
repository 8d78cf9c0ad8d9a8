#include "engine/core/boot/runner_identity.h"

#include "engine/accounts/auth/runner_key.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::engine {
namespace fs = std::filesystem;

namespace {

std::expected<auth::RunnerConfig, std::string> parse_runner_config(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto object = util::json_fields::as_object(*parsed, "struct RunnerConfig");
  if (!object) return std::unexpected(object.error().message);
  auth::RunnerConfig config;
  std::pair<const char*, std::string*> fields[] = {{"orgId", &config.org_id},
                                                   {"userId", &config.user_id},
                                                   {"deviceId", &config.device_id},
                                                   {"edgeUrl", &config.edge_url}};
  for (auto& [key, target] : fields) {
    auto value = util::json_fields::req_string(**object, key);
    if (!value) return std::unexpected(value.error().message);
    *target = std::move(*value);
  }
  return config;
}

}  // namespace

std::expected<std::optional<RunnerIdentity>, std::string> read_runner_identity(
    const fs::path& data_dir) {
  const fs::path config_path = data_dir / "runner.json";
  auto text = util::read_file(config_path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::optional<RunnerIdentity>();
    }
    return std::unexpected("invalid runner identity " + config_path.string() + ": " +
                           text.error().message());
  }
  auto config = parse_runner_config(*text);
  if (!config) {
    return std::unexpected("invalid runner identity " + config_path.string() + ": " +
                           config.error());
  }
  const fs::path key_path = data_dir / "runner-key";
  auto key = util::read_file(key_path);
  if (!key) {
    return std::unexpected("runner key " + key_path.string() + " is unreadable (" +
                           key.error().message() + "); this Cloud device must be re-provisioned");
  }
  auto seed = auth::read_runner_key(*key);
  if (!seed) return std::unexpected("invalid runner key: " + to_string(seed.error()));
  config->key_seed = std::move(*seed);
  return std::optional<RunnerIdentity>(RunnerIdentity{std::move(*config), std::move(*key)});
}

}  // namespace rovedizi::engine
