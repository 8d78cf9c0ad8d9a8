// The work a deletion leaves, cleaned up after the call: on a real engine core, signed out, with
// stored chat documents.

#include "engine/dispatch/teardown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/accounts/cloud_client/edge_request.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "store/docs_store.h"
#include "util/testing/log_capture.h"

namespace rovedizi::dispatch {
namespace {

class TeardownTest : public testing::CoreRpc {
 protected:
  // Runs the core's work until `done` holds or `limit` passes.
  template <class Done>
  bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(10));
    return done();
  }
};

// Signed out there is no Cloud client: each chat of the list logs its own warning with the
// sign-in sentence, in list order, and the first failure does not stop the second.
TEST_F(TeardownTest, EachCloudChatWithoutAClientLogsItsOwnWarning) {
  start_core();
  util::testing::LogCapture log;
  start_cloud_teardown(core_, {"cloud-chat-1", "cloud-chat-2"});
  ASSERT_TRUE(run_until([&] { return log.count("Cloud machine not deleted") == 2; })) << log.text();
  const std::string text = log.text();
  const auto first = text.find("Cloud machine not deleted chat=cloud-chat-1 error=");
  const auto second = text.find("Cloud machine not deleted chat=cloud-chat-2 error=");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.count(std::string(cloud_client::kSignInSentence)), 2u) << text;
  EXPECT_EQ(log.count("deleted chat's Cloud machine"), 0u);
}

// An empty list starts nothing; a space whose chats have no live session forgets every chat's
// stored document and logs no teardown line.
TEST_F(TeardownTest, ASpaceTeardownForgetsEveryDocumentWithoutALiveSession) {
  start_core();
  const std::vector<std::string> chats = {"space-chat-1", "space-chat-2"};
  const std::string bytes = "snapshot";
  for (const auto& chat : chats)
    ASSERT_TRUE(core_->docs->save_snapshot(chat, store::bytes_of(bytes)));
  util::testing::LogCapture log;
  start_cloud_teardown(core_, {});
  start_space_teardown(core_, chats);
  ASSERT_TRUE(run_until([&] {
    for (const auto& chat : chats) {
      auto exists = core_->docs->snapshot_exists(chat);
      if (!exists || *exists) return false;
    }
    return true;
  }));
  EXPECT_EQ(log.count("Cloud machine"), 0u) << log.text();
  EXPECT_EQ(log.count("deleteSpace teardown skipped"), 0u) << log.text();
  EXPECT_EQ(log.count("snapshot delete failed"), 0u) << log.text();
}

}  // namespace
}  // namespace rovedizi::dispatch
