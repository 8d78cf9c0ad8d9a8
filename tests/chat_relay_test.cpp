// Two real engines in the development scope: A hosts a chat, B queues a command for it while the
// fake edge refuses B's chat room (socket and rows), so the command cannot travel in the chat
// document. After the sync grace B relays it through A's device room: first the attachment
// staged on B (its chunks, then its commit), then the command, which runs once on A. A retry
// on B relays the still-pending command again and A answers it as a duplicate. B's WatchTransfers
// shows the attachment while its chunks travel.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/stream_reader.h"
#include "tests/testing/synced_engines.h"
#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class ChatRelay : public SyncedEngines {
 protected:
  static std::string first(RunningEngine& e, const std::string& method,
                           json::value params = nullptr) {
    return run(first_item_of(e.port(), e.token(), method, std::move(params)));
  }
  bool hosting(const std::string& device) const { return edge_->hosting(device); }
  // The RPC requests the clients of `device`'s room sent it: (method, params), in order.
  std::vector<std::pair<std::string, json::value>> relayed_calls(const std::string& device) const {
    std::vector<std::pair<std::string, json::value>> out;
    for (const auto& r : edge_->requests("/device/" + device + "/ws")) {
      if (r.at("method") != "WS") continue;
      const auto& body = r.at("body").as_object();
      if (body.at("role") != "client" || body.at("header").at("k") != "rpc") continue;
      auto frame = json::parse(body.at("payload").as_string()).as_object();
      if (!frame.contains("method")) continue;
      out.emplace_back(std::string(frame.at("method").as_string()),
                       frame.contains("params") ? frame.at("params") : json::value());
    }
    return out;
  }
};

TEST_F(ChatRelay, ACommandWhoseSyncPathIsDownReachesItsHostThroughTheDeviceRoom) {
  const std::string a_id = a_->device_id();
  const std::string b_id = b_->device_id();
  edge_->configure({{"refuseChatDevices", json::array{json::value(b_id)}}});
  create_chat(*a_, "c-relay");
  // B knows the chat and its host, and A's device room is up.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return first(*b_, "WatchChats").find("c-relay") != std::string::npos &&
               first(*b_, "WatchDevices").find(a_id) != std::string::npos && hosting(a_id);
      },
      60s));

  // The attachment is staged on B, as the app uploads it there.
  const std::string bytes(70'000, 'x');
  ASSERT_EQ(call(*b_, "UploadChunk",
                 json::object{{"uploadId", "up-relay1"}, {"data", util::base64_encode(bytes)}}),
            R"({"ok":true})");
  ASSERT_NE(
      call(*b_, "UploadCommit", json::object{{"uploadId", "up-relay1"}, {"fileName", "notes.txt"}})
          .find("\"path\""),
      std::string::npos);
  // B's transfers, followed over a connection of their own while the relay runs.
  StreamReader transfers(*b_, "WatchTransfers", "null");
  ASSERT_TRUE(transfers.wait([](const json::value& item) { return item == json::array(); }, 30s))
      << "no first WatchTransfers item";
  json::object request{{"prompt", "relayed hello"},
                       {"attachments", json::array{"pending://up-relay1/notes.txt"}},
                       {"cwd", dir_a_.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false}};
  json::object command{{"kind", "run"}, {"messageId", "m-relay"}, {"request", request}};
  auto queued = json::parse(
      call(*b_, "QueueCommand",
           json::object{{"chatId", "c-relay"},
                        {"command", command},
                        {"transfers", json::array{json::object{{"uploadId", "up-relay1"},
                                                               {"fileName", "notes.txt"}}}}}));
  ASSERT_TRUE(queued.is_object() && queued.as_object().contains("commandId"))
      << util::json_compact(queued);
  const std::string command_id(queued.at("commandId").as_string());

  // The command runs on A, once.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*a_, "c-relay").find("relayed hello") != std::string::npos; }, 120s))
      << transcript(*a_, "c-relay");
  const std::string delivered =
      "command delivered via peer relay chat=c-relay device=" + a_id + " command=" + command_id;
  ASSERT_TRUE(app::testing::eventually(
      [&] { return b_->child().err().find(delivered + " outcome=executed") != std::string::npos; },
      30s));
  EXPECT_NE(b_->child().err().find("queued attachments delivered chat=c-relay device=" + a_id +
                                   " count=1"),
            std::string::npos);

  // The transfer showed while its chunks travelled, its done growing to the file's size, and
  // left the list with the commit.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto items = transfers.items();
        return items.size() > 2 && items.back() == json::array();
      },
      30s));
  std::vector<std::uint64_t> done;
  for (const auto& item : transfers.items()) {
    ASSERT_LE(item.as_array().size(), 1u) << json::serialize(item);
    if (item.as_array().empty()) continue;
    const auto& transfer = item.as_array().front();
    done.push_back(transfer.at("done").to_number<std::uint64_t>());
    EXPECT_EQ(json::serialize(transfer),
              R"({"uploadId":"up-relay1","fileName":"notes.txt","done":)" +
                  std::to_string(done.back()) + R"(,"total":70000})");
  }
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  ASSERT_GE(done.size(), 2u);
  EXPECT_LT(done.front(), done.back());
  EXPECT_EQ(transfers.items().front(), json::array());

  // Through A's room: the chunks (seq 0, 1), the commit, then the command.
  std::vector<std::string> order;
  for (const auto& [method, params] : relayed_calls(a_id)) {
    if (method == "UploadChunk") {
      order.push_back(method + " " + std::to_string(params.at("seq").to_number<int>()) + " " +
                      std::to_string(params.at("data").as_string().size()));
      EXPECT_EQ(params.at("uploadId"), "up-relay1");
    } else if (method == "UploadCommit") {
      order.push_back(method);
      EXPECT_EQ(params, (json::object{{"uploadId", "up-relay1"}, {"fileName", "notes.txt"}}));
    } else if (method == "RelayCommand") {
      order.push_back(method);
      EXPECT_EQ(params.at("chatId"), "c-relay");
      EXPECT_EQ(params.at("entry").at("id"), json::value(command_id));
    }
  }
  // 70,000 bytes are 93,336 base64 characters.
  EXPECT_EQ(order, (std::vector<std::string>{"UploadChunk 0 60000", "UploadChunk 1 33336",
                                             "UploadCommit", "RelayCommand"}));

  // A retry on B relays the command, still pending in B's document, again: A has run it.
  ASSERT_EQ(call(*b_, "RetryDelivery", json::object{{"chatId", "c-relay"}}), "{}");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return b_->child().err().find(delivered + " outcome=duplicate") != std::string::npos; },
      60s));
  EXPECT_EQ(occurrences(transcript(*a_, "c-relay"), "\"relayed hello\""), 1u);
  EXPECT_EQ(b_->child().err().find("Bearer"), std::string::npos) << "a token was logged";
}

}  // namespace
}  // namespace rovedizi::tests
