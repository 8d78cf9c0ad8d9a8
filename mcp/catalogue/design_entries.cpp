// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// None of these names is gated in visible(), so the design tools appear with or without a chat.
// The views refer to string literals and remain usable after the returned vector is destroyed. The
// entry order is repeated in the catalogue test's expected list.
std::vector<ToolText> design_tool_entries() {
  // design_open has no `required` list, because either `path` or `canvas` can select what to show;
  // that condition stands in the description of `path`, and the schema alone accepts {}.
  // `viewport` is a string even for a plain width, hence the quoted example. Raw literals keep the
  // backslashes in \"1280\", and the JSON parser then turns them into plain quotes; without them
  // the schema would not parse. The descriptions outside the schemas are never parsed, so quotes
  // there need no escape. The viewport wording occurs in two schemas and has to be kept in step by
  // hand.
  return {
      {"design_open",
       R"~~~(Show a design in this chat's Design pane in Rovedizi, opening the pane if needed. `path` is the design's HTML file relative to the checkout, e.g. designs/onboarding.html. The pane reloads by itself when the file or anything under designs/ changes, so call this once per design, not after every edit. Then check it with design_screenshot and design_console. canvas: true shows the project canvas instead (every design side by side, arranged by designs/canvas.json); path is then optional.)~~~",
       R"~~~({"type":"object","properties":{"path":{"type":"string","description":"The design's HTML file, relative to the checkout, e.g. designs/home.html. Required unless canvas is true."},"viewport":{"type":"string","description":"Layout width: fit (the pane's width), desktop (1440), tablet (834), mobile (390), or a width in CSS px such as \"1280\"."},"canvas":{"type":"boolean","description":"Show the project canvas (all designs side by side) instead of one page."}}})~~~"},
      {"design_screenshot",
       R"~~~(Render a design and look at it: returns an image of the page at the given viewport (default: the design open in this chat's Design pane, at its current viewport). Use it after writing or changing a design to check layout, spacing, overflow and contrast before you reply, and with several viewports to check responsive layouts. fullPage captures the whole scroll height instead of the first screen.)~~~",
       R"~~~({"type":"object","properties":{"path":{"type":"string","description":"The design to render, relative to the checkout. Omit for the open design."},"viewport":{"type":"string","description":"Layout width: fit (the pane's width), desktop (1440), tablet (834), mobile (390), or a width in CSS px such as \"1280\"."},"fullPage":{"type":"boolean","description":"Capture the whole page height, not just the first screen."}}})~~~"},
      {"design_console",
       R"~~~(Console messages and uncaught errors from the design open in this chat's Design pane, since it last loaded (newest last, at most 200). Check it after a change: a script error usually means part of the design did not render. clear: true empties the list after reading, so the next call shows only new messages.)~~~", R"~~~({"type":"object","properties":{"clear":{"type":"boolean","description":"Empty the list after reading it."}}})~~~"},
      {"design_selection",
       R"~~~(The element the user last picked in this chat's Design pane (Comment mode): its CSS selector, tag, text, an HTML snippet and its rect. Use it when the user says "this" or "here" about a design without saying which element.)~~~",
       R"~~~({"type":"object","properties":{}})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
