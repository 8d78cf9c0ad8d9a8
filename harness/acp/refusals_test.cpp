/*
 * Checks how error replies are classified, without running an agent: one test takes session_gone
 * through codes and wordings, the other sets agent replies built by answer() against errors made
 * from plain texts.
 */
#include "harness/acp/refusals.h"

#include <gtest/gtest.h>

namespace rovedizi::harness::acp {
namespace {

// The text goes in twice, prefixed as the error's message and bare as the reply; the
// classification reads the bare one.
HarnessError answer(std::optional<std::int64_t> code, std::string text) {
  return HarnessError::protocol_reply("session/load: " + text, {code, text});
}

TEST(AcpRefusals, EachCodeAndWordingOfAGoneSession) {
  // Code -32603 is not a listed one, so in its rows the text and the kind decide: the same
  // file-system error is true for Grok and false for Hermes.
  struct Case {
    HarnessKind kind;
    std::optional<std::int64_t> code;
    const char* text;
    bool gone;
  } cases[] = {
      {HarnessKind::Hermes, -32002, "Resource not found (code -32002)", true},
      {HarnessKind::Hermes, -32601, "Method not found (code -32601)", true},
      {HarnessKind::Hermes, -32603, "Session not found (code -32603)", true},
      {HarnessKind::Hermes, std::nullopt, "Unknown session abc", true},
      {HarnessKind::Hermes, -32603, "no such session: abc (code -32603)", true},
      {HarnessKind::Grok, -32603, "Path not found (code -32603): fs_not_found", true},
      {HarnessKind::Hermes, -32603, "Path not found (code -32603): fs_not_found", false},
      {HarnessKind::Grok, -32603, "Path not found (code -32603)", false},
      {HarnessKind::Hermes, -32000, "Authentication required (code -32000)", false},
      {HarnessKind::Hermes, -32603, "Internal error (code -32603)", false},
  };
  // The text is printed on failure to tell which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(session_gone(c.kind, answer(c.code, c.text)), c.gone) << c.text;
}

// Only the agent's own answer counts: the same words in our texts decide nothing.
TEST(AcpRefusals, OurOwnTextsAreNeverTheAgentsAnswer) {
  EXPECT_FALSE(session_gone(HarnessKind::Hermes, HarnessError::protocol("session not found")));
  EXPECT_FALSE(auth_required(HarnessError::other("boom (code -32000)")));
  EXPECT_FALSE(auth_required(HarnessError::protocol("session/new: boom (code -32000)")));
  EXPECT_TRUE(auth_required(answer(-32000, "Authentication required (code -32000)")));
  // The wording is that of a sign-in demand, but the code is one off.
  EXPECT_FALSE(auth_required(answer(-32001, "Authentication required (code -32001)")));
  EXPECT_FALSE(auth_required(answer(std::nullopt, "Authentication required")));
}

}  // namespace
}  // namespace rovedizi::harness::acp
