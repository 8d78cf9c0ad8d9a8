#include "engine/chats/sessions/cloud_setup_steps.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace rovedizi::sessions {
namespace {

TEST(CloudSetupParts, MachineStepShowsItsAgeAndCommandsTheirText) {
  std::vector<cloud_setup::CloudSetupStep> steps{
      {"Woke the machine", std::nullopt, std::nullopt, "wake", true, false},
      {"Cloning acme/app", "git clone x y", std::nullopt, "clone", true, true},
      {"Couldn't check out b", "git checkout -B b", "fatal: no", "branch", false, false}};
  const auto parts = cloud_setup_parts(steps, "m1", 65'000);
  ASSERT_EQ(parts.size(), 3u);
  const auto& wake = std::get<chat_doc::MessagePart::Tool>(parts[0].value);
  EXPECT_EQ(wake.id, "m1.cloud-machine");
  EXPECT_EQ(wake.output, "ready after 1m 5s");
  const auto& call = std::get<chat_doc::ToolCall::Unknown>(wake.call.value);
  EXPECT_EQ(call.name, "Woke the machine");
  EXPECT_EQ(boost::json::serialize(*call.input), R"({"cloudSetup":"wake"})");
  EXPECT_TRUE(wake.resolved);
  const auto& clone = std::get<chat_doc::MessagePart::Tool>(parts[1].value);
  EXPECT_EQ(clone.id, "m1.cloud-clone");
  EXPECT_FALSE(clone.resolved);
  EXPECT_EQ(boost::json::serialize(*std::get<chat_doc::ToolCall::Unknown>(clone.call.value).input),
            R"({"cloudSetup":"clone","command":"git clone x y"})");
  const auto& branch = std::get<chat_doc::MessagePart::Tool>(parts[2].value);
  EXPECT_TRUE(branch.is_error);
  EXPECT_EQ(branch.output, "fatal: no");
  // Without a known age the machine step shows its note (none).
  EXPECT_EQ(
      std::get<chat_doc::MessagePart::Tool>(cloud_setup_parts(steps, "m1", {})[0].value).output,
      std::nullopt);
}

}  // namespace
}  // namespace rovedizi::sessions
