#include "process/child_command.h"

namespace rovedizi::process {

ChildCommand& ChildCommand::set_env(const std::string& name, std::string value) {
  for (auto& change : env_changes) {
    if (change.first == name) {
      change.second = std::move(value);
      return *this;
    }
  }
  env_changes.emplace_back(name, std::move(value));
  return *this;
}

ChildCommand& ChildCommand::remove_env(const std::string& name) {
  for (auto& change : env_changes) {
    if (change.first == name) {
      change.second.reset();
      return *this;
    }
  }
  env_changes.emplace_back(name, std::nullopt);
  return *this;
}

bool ChildCommand::has_env_change(const std::string& name) const {
  return env_change(name) != nullptr;
}

const std::optional<std::string>* ChildCommand::env_change(const std::string& name) const {
  for (const auto& change : env_changes) {
    if (change.first == name) return &change.second;
  }
  return nullptr;
}

}  // namespace rovedizi::process
