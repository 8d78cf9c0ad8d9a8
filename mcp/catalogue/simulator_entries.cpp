// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// Builds a new vector on each call, one entry per tool, each made of a name, a description and the
// JSON schema of its arguments as text. The descriptions name other tools, such as simulator_list
// and simulator_screenshot, so renaming one means changing those sentences too.
std::vector<ToolText> simulator_tool_entries() {
  // The ~~~ delimiter lets the texts hold quotes and parentheses unescaped, since only a
  // parenthesis followed by ~~~ and a quote ends a literal. The compiler sees the schemas as plain
  // strings, so a missing brace or comma shows up only when something parses them. The platform
  // and id properties are written out in full in three entries, so a change to one has to be made
  // in the others as well.
  return {
      {"simulator_list",
       R"~~~(List the iOS Simulators and Android Emulators on this machine, with whether each is running. Works only after the user allows agent access in Rovedizi's Simulators side pane; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{}})~~~"},
      {"simulator_open",
       R"~~~(Start a simulator or emulator if it is off and show it live in this chat's side pane, where the user can watch and tap it. Booting can take a minute. Then drive the app with `xcrun simctl` (iOS: install, launch, openurl, ui appearance) or `adb` (Android: install, shell am start, shell input tap/text/keyevent), and check the result with simulator_screenshot. Works only after the user allows agent access in Rovedizi's Simulators side pane; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{"platform":{"type":"string","enum":["ios","android"]},"id":{"type":"string","description":"The simulator's id from simulator_list (UDID, emulator serial or AVD name), or its exact name."}},"required":["platform","id"]})~~~"},
      {"simulator_screenshot",
       R"~~~(Look at a running simulator or emulator's screen. Returns an image in the device's own pixels (for `adb shell input tap x y`, Android's coordinates are these pixels). Works only after the user allows agent access in Rovedizi's Simulators side pane; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{"platform":{"type":"string","enum":["ios","android"]},"id":{"type":"string","description":"The simulator's id from simulator_list (UDID, emulator serial or AVD name), or its exact name."}},"required":["platform","id"]})~~~"},
      {"simulator_close",
       R"~~~(Power a simulator or emulator off. Only when the user asked, or you started it for this task and are done with it. Works only after the user allows agent access in Rovedizi's Simulators side pane; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{"platform":{"type":"string","enum":["ios","android"]},"id":{"type":"string","description":"The simulator's id from simulator_list (UDID, emulator serial or AVD name), or its exact name."}},"required":["platform","id"]})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
