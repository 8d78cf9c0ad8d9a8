// Starting a Cloud session against a fake edge: which chats a Cloud machine starts, the start
// request's body and the wait for the session's chat to sync here.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "util/http/testing/http_server.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::cloud_client {
namespace {

// On a Cloud machine a Cloud chat starts only as a child of the chat the machine runs: the body
// names the chat and its parent (then the branch and config when given), ids are checked after
// the parent rules, and a chat already on a Cloud machine is placed there, settled, with no
// request.
TEST(CloudStart, OnACloudMachineOnlyChildrenOfItsChatStart) {
  util::http::testing::HttpServer edge;
  edge.route(
      "/cloud/org-1/sessions",
      util::http::testing::Route(200, R"({"chatId":"c-2","deviceId":"cloud-m","spaceId":"s",)"
                                      R"("state":"starting","createdAt":1,"path":"/w"})"));
  boost::asio::io_context io;
  auto auth = std::make_shared<auth::AuthState>(io.get_executor(), auth::AuthConfig{}, std::nullopt,
                                                std::nullopt);
  const CloudClient client{edge.base(), "org-1", auth};
  int reads = 0;
  auto start_of = [&](std::optional<std::string> parent, std::string chat = "c-2") {
    CloudSessionStart start;
    start.chat_id = std::move(chat);
    start.parent_chat_id = std::move(parent);
    start.cloud = true;
    start.machine_chat_id = "c-1";
    start.client = client;
    start.branch = "feat";
    start.config = boost::json::object{{"model", "m"}};
    start.sync_poll = std::chrono::milliseconds(1);
    reads = 0;
    // The chat is not there when the start looks, and has synced by the next look.
    start.read_chat = [&](const std::string&) {
      return ++reads > 1 ? std::optional<CloudChatRow>(CloudChatRow{"cloud-m", "/w"})
                         : std::optional<CloudChatRow>();
    };
    start.read_space_repo = [](const std::string&) {
      return std::optional<std::optional<std::string>>();
    };
    return start;
  };
  const struct {
    std::optional<std::string> parent;
    std::string chat;
    std::string failure;
  } refused[] = {
      {std::nullopt, "c-2", "A Cloud machine starts Cloud chats only as children of its chat."},
      {"c-9", "c-2", "A Cloud machine starts Cloud chats only as children of the chat it runs."},
      {"c-1", "c/2", "Couldn't start a Cloud session: malformed chatId"},
  };
  for (const auto& row : refused) {
    auto started =
        util::testing::run_until_done(io, start_cloud_session(start_of(row.parent, row.chat)));
    ASSERT_FALSE(started) << row.failure;
    EXPECT_EQ(to_string(started.error()), row.failure);
  }
  EXPECT_TRUE(edge.received().empty());
  auto started = util::testing::run_until_done(io, start_cloud_session(start_of("c-1")));
  ASSERT_TRUE(started && *started) << (started ? "" : to_string(started.error()));
  EXPECT_EQ((*started)->device_id, "cloud-m");
  EXPECT_EQ((*started)->cwd, std::optional<std::string>("/w"));
  EXPECT_TRUE((*started)->settled);
  ASSERT_EQ(edge.received().size(), 1u);
  EXPECT_EQ(edge.received()[0].body,
            R"({"chatId":"c-2","parentChatId":"c-1","branch":"feat","config":{"model":"m"}})");
  // A chat already on a Cloud machine is placed there without a request, settled here.
  auto existing = start_of("c-1");
  existing.read_chat = [](const std::string&) {
    return std::optional<CloudChatRow>(CloudChatRow{"cloud-m", "/w"});
  };
  auto placed = util::testing::run_until_done(io, start_cloud_session(std::move(existing)));
  ASSERT_TRUE(placed && *placed);
  EXPECT_TRUE((*placed)->settled);
  EXPECT_EQ(edge.received().size(), 1u);
}

}  // namespace
}  // namespace rovedizi::cloud_client
