#pragma once

// Results of the computer-use methods: the status record (ComputerUseStatus, the three setters
// and each WatchComputerUse item) with its latest frame and permission entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/rpc_types/fields.h"

namespace rovedizi::rpc_types {

struct CaptureFrame {
  std::uint64_t id = 0;
  std::string kind;  // "screen", "zoom" or "app"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // Base64
};

struct ComputerUsePermission {
  std::string kind;  // "screenRecording" or "accessibility"
  bool granted = false;
};

struct ComputerUseState {
  bool supported = false;
  bool enabled = false;
  OrNull<std::string> owner;
  bool busy = false;
  OrNull<std::string> lastAction;
  OrNull<std::string> lastNote;
  OrNull<CaptureFrame> frame;
  OrNull<std::string> app;
  bool personalData = false;
  bool clipboardSecrets = false;
  std::vector<ComputerUsePermission> permissions;
};

BOOST_DESCRIBE_STRUCT(CaptureFrame, (), (id, kind, width, height, png))
BOOST_DESCRIBE_STRUCT(ComputerUsePermission, (), (kind, granted))
BOOST_DESCRIBE_STRUCT(ComputerUseState, (),
                      (supported, enabled, owner, busy, lastAction, lastNote, frame, app,
                       personalData, clipboardSecrets, permissions))

}  // namespace rovedizi::rpc_types
