#pragma once

// The JSON reply in which screenshots and screen actions leave the engine.

#include <boost/json/object.hpp>

#include "engine/devices/computer_use/computer_use.h"

namespace rovedizi::computer_use {

// {frame {id, kind, region, width, height}, action, screenChanged, changedFraction, note,
// image {mimeType, data}}.
boost::json::object screenshot_reply(const ScreenOutcome& outcome);

}  // namespace rovedizi::computer_use
