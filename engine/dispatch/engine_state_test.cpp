// WatchTransfers over the engine's RPC service on a real core: the list follows the upload
// cache's transfer channel, and the stream ends when the core shuts down.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "engine/chats/dochost/upload_cache.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "engine/registry_replica/uploads.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class TransfersRpc : public testing::CoreRpc {
 protected:
  void SetUp() override { start_core(); }
};

TEST_F(TransfersRpc, TheListAtOnceThenAfterEachChangeUntilShutdown) {
  auto reply = raw("WatchTransfers", nullptr);
  ASSERT_TRUE(reply.is_stream());
  auto& stream = *std::get<rpc::RpcStreamPtr>(reply.outcome);
  auto item = [&] {
    auto got = next(stream, std::chrono::seconds(5));
    return got ? json::serialize(*got) : std::string("(none)");
  };
  EXPECT_EQ(item(), "[]");
  const auto& cache = core_->uploads->cache();
  cache->record_progress("up-2", {"b.png", 0, 10});
  EXPECT_EQ(item(), R"([{"uploadId":"up-2","fileName":"b.png","done":0,"total":10}])");
  // Changes between two reads come as one list, in upload id order.
  cache->record_progress("up-1", {"a.txt", 0, 5});
  cache->record_progress("up-2", {"b.png", 7, 10});
  EXPECT_EQ(item(), R"([{"uploadId":"up-1","fileName":"a.txt","done":0,"total":5},)"
                    R"({"uploadId":"up-2","fileName":"b.png","done":7,"total":10}])");
  cache->clear_progress("up-1");
  cache->clear_progress("up-2");
  EXPECT_EQ(item(), "[]");
  // Recording the same progress again, or forgetting a transfer that is not listed, is no
  // change.
  cache->record_progress("up-3", {"c", 1, 2});
  EXPECT_EQ(item(), R"([{"uploadId":"up-3","fileName":"c","done":1,"total":2}])");
  const auto version = cache->watch_transfers().version();
  cache->record_progress("up-3", {"c", 1, 2});
  cache->clear_progress("up-4");
  EXPECT_EQ(cache->watch_transfers().version(), version);
  cache->clear_progress("up-3");
  EXPECT_EQ(item(), "[]");
  streams_.push_back(std::move(std::get<rpc::RpcStreamPtr>(reply.outcome)));
  auto last = std::make_shared<std::optional<std::optional<json::value>>>();
  asio::co_spawn(io_, stream.next(), [last](std::exception_ptr, std::optional<json::value> v) {
    *last = std::move(v);
  });
  // Shutdown ends the stream after what it last sent.
  rpc_.reset();
  util::testing::run_until_done(io_, engine::shutdown_core(core_));
  for (int i = 0; i < 100 && !last->has_value(); ++i) {
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(last->has_value()) << "the stream did not end at shutdown";
  EXPECT_FALSE(**last);
}

}  // namespace
}  // namespace rovedizi::dispatch
