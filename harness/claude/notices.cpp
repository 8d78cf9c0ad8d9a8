#include "harness/claude/notices.h"

#include "util/ascii.h"

namespace rovedizi::harness::claude {
namespace {

constexpr std::string_view kMissingConversation = "no conversation found";
constexpr std::string_view kSignedOut[] = {"please run /login", "run `claude login`",
                                           "sign in to claude again"};

}  // namespace

AgentNotice read_notice(std::string_view text) {
  return harness::read_notice(text, {.signed_out = kSignedOut});
}

bool names_missing_conversation(std::string_view text) {
  return util::ascii_icontains(text, kMissingConversation);
}

}  // namespace rovedizi::harness::claude
