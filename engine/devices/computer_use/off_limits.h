#pragma once

// The one rule that keeps agents away from some applications whatever the user has switched
// on: the product itself, terminals, password managers and system authentication prompts.
// Pure: no state, no I/O.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::computer_use {

// Who an application is. On this platform `bundle_id` is the executable's file name.
struct AppIdentity {
  std::string name;
  std::optional<std::string> bundle_id;
  bool is_self = false;
  int pid = 0;
};

// The reason `app` is off limits, or none when agents may use it.
std::optional<std::string_view> off_limits_reason(const AppIdentity& app);

// Whether an executable's file name or identifier is the product's own.
bool is_self_identifier(std::string_view bundle_id, std::string_view executable_name);

}  // namespace rovedizi::computer_use
