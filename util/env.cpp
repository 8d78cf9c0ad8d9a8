#include "util/env.h"

#include <cstdlib>

#include "util/utf8.h"

namespace rovedizi::util {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name) {
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::filesystem::path home_folder(const EnvLookup& env) {
  if (auto home = env_nonempty(env, "HOME")) return *home;
  if (auto profile = env_nonempty(env, "USERPROFILE")) return *profile;
  return "/";
}

std::optional<std::string> env_trimmed(const EnvLookup& env, const std::string& name) {
  const auto value = env_text(env, name);
  if (!value) return std::nullopt;
  const auto trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace rovedizi::util
