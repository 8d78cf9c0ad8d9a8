#pragma once

// Computer use on this computer's own X display ($DISPLAY): the X screen is the primary
// display, X pixels are its coordinates, input goes through XTest, and applications are read
// and driven through AT-SPI. Without a display every operation answers that computer use is
// unsupported; without an accessibility bus there is no applications backend.

#include <memory>

#include "engine/devices/computer_use/apps.h"
#include "engine/devices/computer_use/backend.h"

namespace rovedizi::desktop {
class Accessibility;
}

namespace rovedizi::computer_use {

struct LinuxDesktop {
  std::shared_ptr<ScreenBackend> screen;
  std::shared_ptr<AppsBackend> apps;  // absent without a display
};

// Opens $DISPLAY and the accessibility bus; blocking (connects to both).
LinuxDesktop open_linux_desktop();

// Who runs process `pid`: the executable's file name as the identifier; the name AT-SPI gives,
// else that file name, else "process {pid}".
AppIdentity process_identity(int pid, desktop::Accessibility* accessibility);

}  // namespace rovedizi::computer_use
