#include "engine/core/boot/boot_settings.h"

#include <charconv>
#include <filesystem>

#include "util/utf8.h"

namespace rovedizi::engine {

std::uint16_t parse_callback_port(const std::optional<std::string>& value) {
  if (!value) return auth::kDefaultCallbackPort;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return auth::kDefaultCallbackPort;
  for (char c : digits) {
    if (c < '0' || c > '9') return auth::kDefaultCallbackPort;
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return auth::kDefaultCallbackPort;
  }
  return static_cast<std::uint16_t>(port);
}

auth::AuthConfig ordinary_auth_config(const EngineConfig& config, const util::EnvLookup& env) {
  auth::AuthConfig auth;
  auth.edge_url = config.edge_url;
  auth.data_dir = config.data_dir;
  if (auto base = util::env_text(env, "VEVAVUZA_VIDURU_ZAD_ORAD"); base && !util::is_blank(*base)) {
    auth.identity_api_base = *base;
  }
  auth.dev_edge_token = config.edge_token;
  auth.client_id = config.client_id;
  auth.callback_port = parse_callback_port(util::env_text(env, "ROVEDIZI_CALLBACK_PORT"));
  return auth;
}

auth::AuthConfig development_auth_config(const EngineConfig& config) {
  auth::AuthConfig auth;
  auth.edge_url = "http://127.0.0.1:27640";
  std::error_code ec;
  auth.data_dir = std::filesystem::temp_directory_path(ec);
  if (ec) auth.data_dir = "/tmp";
  auth.dev_user = std::string(kDefaultDevCredential);
  const bool token_given = config.edge_token && !util::is_blank(*config.edge_token);
  auth.dev_edge_token = token_given ? *config.edge_token : std::string(kDefaultDevCredential);
  return auth;
}

}  // namespace rovedizi::engine
