/*
 * Pins the default capability list by size, sampled positions and suffix, and the mesh refusal by
 * its full wording and precedence.
 */
#include "proto/capabilities.h"

#include <gtest/gtest.h>

namespace rovedizi::proto {
namespace {

TEST(Capabilities, DefaultList) {
  auto ids = default_capabilities();
  // An ASSERT, because the indexed and end accesses below need a filled list.
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids.front(), "composer-references-v1");
  EXPECT_EQ(ids[4], "message-queue-clean-attachment-text-v1");
  EXPECT_EQ(ids.back(), "voice-client-media-v1");
  for (const auto& id : ids) EXPECT_TRUE(id.ends_with("-v1")) << id;
}

TEST(Capabilities, MeshRefusals) {
  const std::string off =
      "Agents can't start work on your other devices: Mesh is off in Settings → Devices.";
  std::vector<std::string> none;
  std::vector<std::string> refusing = {"dev-1", "dev-2"};
  EXPECT_EQ(mesh_refusal_message(false, none, "dev-9", "Laptop"), off);
  // With mesh off, a device that is also on the refusing list still gets the general message.
  EXPECT_EQ(mesh_refusal_message(false, refusing, "dev-1", "Studio"), off);
  EXPECT_EQ(mesh_refusal_message(true, refusing, "dev-2", "Studio"),
            "Studio doesn't take work from agents on other devices (Settings → Devices → Mesh).");
  // An id differing only in case is not refused.
  EXPECT_EQ(mesh_refusal_message(true, refusing, "DEV-2", "Studio"), std::nullopt);
  EXPECT_EQ(mesh_refusal_message(true, none, "dev-2", "Studio"), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::proto
