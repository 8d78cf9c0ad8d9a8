// Generated once from the tool texts; edit the texts here, they are sent exactly as written.
#include "mcp/catalogue/catalogue.h"

namespace rovedizi::mcp::catalogue {

// These names are repeated in is_pull_request_tool(), through which visible() hides them outside a
// chat. A tool added or renamed here needs the same edit there, or it shows up without a chat.
std::vector<ToolText> pull_request_tool_entries() {
  // Linking and unlinking both require `url`; listing takes no arguments. The test fixes the order
  // link, unlink, list.
  return {
      {"link_pull_request",
       R"~~~(Attach a pull request to this session, for one you took over or pushed to: `gh pr create` attaches its own. Rovedizi shows it on the session's row and keeps its status current.)~~~",
       R"~~~({"type":"object","properties":{"url":{"type":"string","description":"The GitHub pull request URL."}},"required":["url"]})~~~"},
      {"unlink_pull_request",
       R"~~~(Remove a pull request from this session. It won't attach itself again.)~~~",
       R"~~~({"type":"object","properties":{"url":{"type":"string","description":"The GitHub pull request URL."}},"required":["url"]})~~~"},
      {"list_pull_requests",
       R"~~~(List the pull requests attached to this session, with their last known state.)~~~",
       R"~~~({"type":"object","properties":{}})~~~"},
  };
}

}  // namespace rovedizi::mcp::catalogue
