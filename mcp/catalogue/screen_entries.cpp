// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// Both tools pass visible() under each visibility, so being listed does not depend on a chat. The
// test compares the whole schema of screenshot and the `clicks` property of computer_action as
// exact text, so edits to those two must be made there as well. As in the other groups, the views
// point at literals that outlive the returned vector.
std::vector<ToolText> screen_tool_entries() {
  // The long description is one raw literal, so its line breaks are part of the text; indenting
  // the continuation lines to match the code would put those spaces into it too. The eight listed
  // actions and the `action` enum are separate copies, and a new action belongs in both. The
  // schema requires `action` alone: {"action":"click"} satisfies it, and the need for x and y is
  // told in the description. Prefixes such as "drag:" or "zoom:" mark which action a property
  // serves. The defaults, 3 wheel steps and 1 second, are likewise given in prose, while `minimum`
  // and `maximum` set the ranges 1 to 20 and 0 to 10.
  return {
      {"screenshot",
       R"~~~(Look at this computer's whole primary display. Prefer the app tools (get_app_state, click, type_text, ...), which work in one app in the background without moving the user's pointer; use this and computer_action only for steps an app tool cannot do (it says so), or that span apps. Returns an image of the whole screen and its id. Coordinates for computer_action are pixels of the latest image you received (this screenshot, the screenshot returned by your last action, or a zoom). Always look before your first action. Works only after the user turns on Computer Use in Rovedizi; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{}})~~~"},
      {"computer_action",
       R"~~~(Do exactly one thing on this computer's primary display, then get a new screenshot back. Never combine steps: a click, a key press and typing are three separate calls, each decided after looking at the previous result.

Actions (coordinates are pixels of the latest image):
- click {x, y, button?: left|right|middle, clicks?: 1|2}
- move {x, y}: hover without clicking
- drag {x, y, to_x, to_y}: press at x,y, move, release at to_x,to_y
- scroll {x, y, direction: up|down|left|right, amount?: wheel steps, default 3}
- type {text}: into the focused control. A newline presses Enter, which usually submits. A file-name box in a Save dialog opens with the name selected, so typing replaces it.
- key {keys}: one key or chord, e.g. enter, escape, tab, cmd+s, cmd+space (Spotlight), cmd+tab, cmd+shift+g. cmd is Command, alt is Option, ctrl is Control
- wait {seconds?}: let the screen settle, then look
- zoom {x, y, width, height}: magnify a region of the latest image. Use it before clicking a small target (menu bar items, checkboxes, window buttons, Dock icons). Your next action's coordinates are pixels of the zoom image; after that action you get a full screenshot again.

Reading results: a changed screen means something happened; it does not prove your action caused it. No visible change is not automatically a failure, because macOS cannot confirm an injected event was delivered. If a launch, navigation or dialog should have opened and the screen barely changed, wait and look again before retrying or trying another route. If a click missed, zoom in and aim again; do not correct a miss by nudging the coordinates.

Refused: input to Rovedizi itself, terminals, password managers and system password or permission prompts, and typing while a password field is focused. Ask the user to do those steps. To leave Rovedizi, click another app's window or use cmd+space or cmd+tab.)~~~",
       R"~~~({"type":"object","properties":{"action":{"type":"string","enum":["click","move","drag","scroll","type","key","wait","zoom"]},"x":{"type":"number","description":"Image x: the point to act at, or a zoom region's left edge."},"y":{"type":"number","description":"Image y: the point to act at, or a zoom region's top edge."},"to_x":{"type":"number","description":"drag: image x to release at."},"to_y":{"type":"number","description":"drag: image y to release at."},"button":{"type":"string","enum":["left","right","middle"]},"clicks":{"type":"integer","enum":[1,2],"description":"click: 2 for a double-click."},"direction":{"type":"string","enum":["up","down","left","right"]},"amount":{"type":"integer","minimum":1,"maximum":20,"description":"scroll: wheel steps."},"text":{"type":"string","description":"type: the text to enter."},"keys":{"type":"string","description":"key: a key or chord such as cmd+s."},"seconds":{"type":"number","minimum":0,"maximum":10,"description":"wait: seconds, default 1."},"width":{"type":"number","description":"zoom: region width in image pixels."},"height":{"type":"number","description":"zoom: region height in image pixels."},"frame":{"type":"integer","description":"Optional: the id of the image your coordinates come from. A stale id is refused instead of clicking the wrong place."}},"required":["action"]})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
