// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

std::vector<ToolText> mesh_tool_entries() {
  return {
      {"mesh",
       R"~~~(Your mesh: every device signed in to this workspace or paired with this computer, whether it is online, the harnesses connected on it and its projects, in one call. Use it before running work on another machine (`working` counts the chats each one is running, so prefer idle machines for new work), then pass a device id (and a project on that device) to create_chat or create_chats. Offline devices can't take work; a device whose probe failed carries `error`. A device with `takesAgentWork: false` (or every other device, when `enabled` is false) was kept from agents by the person: don't start work there.)~~~",
       R"~~~({"type":"object","properties":{}})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
