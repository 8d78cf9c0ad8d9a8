#pragma once

// The applications backend on X11 and AT-SPI: windowed processes from the X window tree,
// element trees and actions through the accessibility bus, window images from X, installed
// applications from the XDG desktop entries.

#include <memory>

#include "engine/devices/computer_use/apps.h"

namespace rovedizi::desktop {
class Accessibility;
class X11Desktop;
}  // namespace rovedizi::desktop

namespace rovedizi::computer_use {

// `accessibility` may be null (no bus): trees then fail with a clear text.
std::shared_ptr<AppsBackend> make_linux_apps(std::shared_ptr<desktop::X11Desktop> x,
                                             std::shared_ptr<desktop::Accessibility> accessibility);

}  // namespace rovedizi::computer_use
