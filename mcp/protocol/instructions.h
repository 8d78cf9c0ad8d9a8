#pragma once

// The instructions text of the initialize result, addressed to the agent.

#include <string_view>

namespace rovedizi::mcp::protocol {

inline constexpr std::string_view kInstructions =
    R"~~~(Rovedizi runs coding agents in chats, each hosted on a device, optionally in a project (a folder on that specific device). These tools operate the local Rovedizi engine: discover devices, projects and chats, create chats with a chosen harness and model, read their transcripts, and send messages between chats.

Chats are referenced by full id, a unique id prefix, or an exact title. `whoami` tells you which chat you are; messages you send are attributed to it, and a chat cannot message itself. `send_message` with `wait` true serves a request and its response with one chat. `create_chats` and `send_messages` launch several requests concurrently; or launch everything with `wait` false and collect the replies with `wait_for_turn`. Do not wait for one worker before launching the next independent worker. `kind` chat makes a standalone chat, which cannot have a parent; `kind` side makes a child of an explicit parent or of the chat you speak from; an omitted kind means side when there is an origin or parent, standalone otherwise. Discover hosts with `list_devices`, then `list_projects`, `list_harnesses` and `list_models` for a device. A project fixes its host; without project or device the local engine is used. A chat that is awaiting input is answered with `respond_to_input`.

Delegation works across providers: `list_harnesses` shows every provider and marks the connected ones, and any connected provider can take work whatever provider you run on. Pass `harness` and a model from `list_models` to `create_chat`. Delegation is one level deep: a chat that has a parent cannot create chats. With `cloud` true a child runs on a Cloud machine of its own (Codex or Claude Code).

The person's other signed-in devices can run delegates. `mesh` shows each device, whether it is online, its connected harnesses and its projects. Pass a device id (and a project on that device) to `create_chat` to run the child there; `wait_for_turn`, `read_chat` and `send_message` reach it. A child on another device sees only that device's files. Skip devices that `mesh` marks as not taking agent work; with Mesh off, work on your own device only.

When `show_visual` is available and a chart, table, diagram, dashboard or 3D view says more than prose, write a Luau visual script and show it before your final reply. Rovedizi renders it natively in its own style; do not announce or restate it.

Prefer `show_visual` for charts and tables. `show_html`, when available, serves an existing page, a JavaScript library, or free SVG or CSS layout. Keep simple diagrams as Mermaid in Markdown and designs as files under `designs/`. Your reply states the page's main point.

When `screenshot` and `computer_action` are available and Computer Use is on: look, do one action, look at the result, and repeat.

Designs are self-contained HTML files under `designs/` in the checkout, with their assets beside them; the Design view loads them and fetches only what lies beside them. Follow the project's `designs/design-system.md` when it exists. Write spacing, radius and colour as CSS custom properties with tweak comments, which give the user sliders. Check your work with `design_open`, `design_screenshot` and `design_console`. Design comments name an element by CSS selector. The project canvas `designs/canvas.json` holds frames (a desktop frame is 1440×900 board px) and is shown by `design_open` with `canvas` true.

When the simulator tools are available and the user allowed agent access, open iOS Simulators and Android Emulators in the chat's side pane in preference to starting them by hand with simctl or adb.)~~~";

}  // namespace rovedizi::mcp::protocol
