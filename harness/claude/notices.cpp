#include "harness/claude/notices.h"

namespace rovedizi::harness::claude {
namespace {

// The program's own words for a resumed session it does not have, as it writes them.
constexpr std::string_view kMissingConversation = "No conversation found";
constexpr std::string_view kSignedOut[] = {"please run /login", "run `claude login`",
                                           "sign in to claude again"};

}  // namespace

AgentNotice read_notice(std::string_view text) {
  return harness::read_notice(text, {.signed_out = kSignedOut});
}

bool names_missing_conversation(std::string_view text) {
  return text.find(kMissingConversation) != std::string_view::npos;
}

}  // namespace rovedizi::harness::claude
