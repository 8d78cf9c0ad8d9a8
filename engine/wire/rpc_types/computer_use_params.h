#pragma once

// Params of the computer-use methods. The two action records keep the MCP tools' snake_case
// argument names and refuse unknown keys; the outer records ignore them.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/fields.h"

namespace rovedizi::rpc_types {

// ComputerUseScreenshot and ComputerUseApps; null params mean no caller. An absent caller is
// passed on as the empty name.
struct LookParams {
  static constexpr std::string_view record_name = "LookParams";
  static constexpr bool null_reads_as_empty = true;
  Optional<std::string> caller;
};

// SetComputerUseEnabled, SetComputerUsePersonalData, SetComputerUseClipboardSecrets.
struct SetEnabledParams {
  static constexpr std::string_view record_name = "SetEnabledParams";
  bool enabled = false;
};

struct AppParams {
  static constexpr std::string_view record_name = "AppParams";
  Optional<std::string> caller;
  std::string app;
};

struct DesktopParams {
  static constexpr std::string_view record_name = "DesktopParams";
  Optional<std::string> caller;
  boost::json::value request;  // passed unread to the computer-use service
};

// One action on the whole screen; which fields an action may use is the service's check.
struct ActionRequest {
  static constexpr std::string_view record_name = "ActionRequest";
  static constexpr bool deny_unknown_fields = true;
  std::string action;
  MaybeNull<double> x;
  MaybeNull<double> y;
  MaybeNull<double> to_x;
  MaybeNull<double> to_y;
  MaybeNull<std::string> button;
  MaybeNull<std::uint8_t> clicks;
  MaybeNull<std::string> direction;
  MaybeNull<std::uint32_t> amount;
  MaybeNull<std::string> text;
  MaybeNull<std::string> keys;
  MaybeNull<double> seconds;
  MaybeNull<double> width;
  MaybeNull<double> height;
};

struct ActParams {
  static constexpr std::string_view record_name = "ActParams";
  Optional<std::string> caller;
  Optional<std::uint64_t> frame;
  ActionRequest action;
};

// One background action on an application.
struct AppActionRequest {
  static constexpr std::string_view record_name = "AppActionRequest";
  static constexpr bool deny_unknown_fields = true;
  std::string action;
  MaybeNull<boost::json::value> element_index;  // kept as the agent sent it
  MaybeNull<double> x;
  MaybeNull<double> y;
  MaybeNull<std::string> button;
  MaybeNull<std::uint8_t> clicks;
  MaybeNull<std::string> secondary_action;
  MaybeNull<boost::json::value> value;
  MaybeNull<std::string> text;
  MaybeNull<std::string> key;
  MaybeNull<std::string> direction;
  MaybeNull<std::uint32_t> amount;
};

struct AppActParams {
  static constexpr std::string_view record_name = "AppActParams";
  Optional<std::string> caller;
  std::string app;
  AppActionRequest action;
};

BOOST_DESCRIBE_STRUCT(LookParams, (), (caller))
BOOST_DESCRIBE_STRUCT(SetEnabledParams, (), (enabled))
BOOST_DESCRIBE_STRUCT(AppParams, (), (caller, app))
BOOST_DESCRIBE_STRUCT(DesktopParams, (), (caller, request))
BOOST_DESCRIBE_STRUCT(ActionRequest, (),
                      (action, x, y, to_x, to_y, button, clicks, direction, amount, text, keys,
                       seconds, width, height))
BOOST_DESCRIBE_STRUCT(ActParams, (), (caller, frame, action))
BOOST_DESCRIBE_STRUCT(AppActionRequest, (),
                      (action, element_index, x, y, button, clicks, secondary_action, value, text,
                       key, direction, amount))
BOOST_DESCRIBE_STRUCT(AppActParams, (), (caller, app, action))

}  // namespace rovedizi::rpc_types
