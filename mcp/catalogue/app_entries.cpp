// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// Each entry holds the tool's name, its description and its JSON input schema, in that order. The
// raw literals pass backslashes through, so `\"` in a schema is JSON's own escape. Descriptions
// name other tools, so renaming one means editing those texts too. Some rules live only in the
// prose: `click` and `scroll` accept either `element_index` or `x` and `y`, yet their schemas
// require neither, so a call with just the required fields still fits the schema. `set_value`
// takes its value as a string even for numbers and checkboxes, such as "40" or "true".
std::vector<ToolText> app_tool_entries() {
  return {
      {"list_apps",
       R"~~~(List the apps on this Mac you can use in the background with get_app_state and the app actions (click, type_text, press_key, set_value, scroll, perform_secondary_action). Apps marked off limits are refused. Works only after the user turns on Computer Use in Rovedizi.)~~~",
       R"~~~({"type":"object","properties":{},"required":[]})~~~"},
      {"get_app_state",
       R"~~~(Look at one app on this Mac without bringing it forward: returns its window as a numbered accessibility tree (role, "label", = value, (state), [extra actions]) and an image of just that window, even when other windows cover it. An app that is not running is started in the background. Look before acting on an app; every action then returns the app's new state, and element numbers refer to the latest state only. The user's pointer and keyboard focus are never moved, so they can keep working while you do. Prefer these app tools over the whole-screen screenshot/computer_action tools, which take over the user's pointer. Refused: Rovedizi itself, terminals, password managers and system prompts. Works only after the user turns on Computer Use in Rovedizi; if it is off, say so and stop.)~~~",
       R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."}},"required":["app"]})~~~"},
      {"click",
       R"~~~(Click an element of an app in the background: by element_index from its latest state (preferred), or by x, y pixels of its latest window image. Buttons, links, checkboxes, tabs and menu items are pressed, text fields are focused, rows are selected. Clicking a menuBarItem lists that menu's items in the next state without opening it on screen; click an item to choose it. button right opens the element's context menu; clicks 2 opens it (double-click). If the result says the step needs the app in front, use the whole-screen tools instead.)~~~", R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"element_index":{"type":"integer","description":"An element number from the app's latest state."},"x":{"type":"number","description":"Image x, instead of element_index."},"y":{"type":"number","description":"Image y, instead of element_index."},"button":{"type":"string","enum":["left","right"]},"clicks":{"type":"integer","enum":[1,2]}},"required":["app"]})~~~"},
      {"perform_secondary_action",
       R"~~~(Perform one of the extra actions an element lists in [brackets] in the app's state, such as showMenu, increment, decrement, confirm or cancel.)~~~",
       R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"element_index":{"type":"integer","description":"An element number from the app's latest state."},"action":{"type":"string","description":"An action the element lists, e.g. showMenu."}},"required":["app","element_index","action"]})~~~"},
      {"set_value",
       R"~~~(Set an element's value directly: replace the text of a text field or text area, move a slider or stepper (a number), or check or uncheck a checkbox (true or false). Usually the most reliable way to fill in a field. Never for password fields.)~~~",
       R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"element_index":{"type":"integer","description":"An element number from the app's latest state."},"value":{"type":"string","description":"The new text, number, or true/false."}},"required":["app","element_index","value"]})~~~"},
      {"type_text",
       R"~~~(Type text into the app's focused field (click or set_value a field first). A newline presses Return, which usually submits. Never into password fields.)~~~", R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"text":{"type":"string"}},"required":["app","text"]})~~~"},
      {"press_key",
       R"~~~(Press one key or shortcut in the app: return, escape, tab, space, delete, up/down/left/right, pageup/pagedown, or shortcuts such as cmd+n, cmd+s, cmd+shift+t. macOS sends shortcuts only to the app in front, so a shortcut is carried out by choosing the app's menu item that owns it; the result says which.)~~~",
       R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"key":{"type":"string","description":"A key or shortcut, e.g. return or cmd+s."}},"required":["app","key"]})~~~"},
      {"scroll",
       R"~~~(Scroll the scrollable area that contains an element (element_index) or a point (x, y of the latest image), by about `amount` pages (default 1).)~~~",
       R"~~~({"type":"object","properties":{"app":{"type":"string","description":"The app's name or bundle id, e.g. \"Safari\" or \"com.apple.Notes\"."},"element_index":{"type":"integer","description":"An element number from the app's latest state."},"x":{"type":"number","description":"Image x, instead of element_index."},"y":{"type":"number","description":"Image y, instead of element_index."},"direction":{"type":"string","enum":["up","down","left","right"]},"amount":{"type":"integer","minimum":1,"maximum":20,"description":"Pages, default 1."}},"required":["app","direction"]})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
