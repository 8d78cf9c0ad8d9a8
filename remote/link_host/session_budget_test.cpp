// A paired device's session on the engine's memory budget, over a real Noise link on 127.0.0.1:
// a device that asks for large answers and never reads them is paused by the budget the local
// connections share, and gives back all it held when it leaves. Beside it, the listener's
// refusals.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "remote/link/crypto.h"
#include "remote/link_host/host.h"
#include "remote/link_host/listener.h"
#include "remote/link_host/store.h"
#include "rpc/memory_budget.h"
#include "tests/testing/link_device.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::link_host {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswer = 1024 * 1024;

using util::testing::eventually;

// Answers every call with a string of kAnswer bytes.
class LargeAnswers final : public rpc::RpcService {
 public:
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  asio::awaitable<rpc::RpcReply> call(std::string_view, json::value) override {
    ++*calls;
    co_return rpc::RpcReply::value(json::string(kAnswer, 'x'));
  }
};

// A host serving one paired device on a thread of its own.
class SessionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PairedDevice device;
    device.id = "device-1";
    device.name = "Pixel";
    device.platform = "Android";
    device.public_key = remote_link::x25519_public(device_key_);
    device.scopes.insert(remote_link::RemoteScope::observe);
    device.created_at = 1;
    ASSERT_TRUE(store::write_paired_devices(store::devices_path(dir_), {device}));
    thread_ = std::thread([this] { io_.run(); });

    HostOptions options{io_.get_executor(),
                        dir_,
                        "host-1",
                        "Studio",
                        service_,
                        [](std::string_view, const json::value&) { return false; },
                        memory_};
    auto opened = asio::co_spawn(io_, RemoteHost::open(std::move(options)), asio::use_future).get();
    ASSERT_TRUE(opened) << opened.error().display();
    host_ = *opened;
    std::promise<std::expected<std::unique_ptr<DirectLinkListener>, ListenError>> bound;
    asio::post(io_, [this, &bound] {
      bound.set_value(DirectLinkListener::bind(host_, {asio::ip::make_address("127.0.0.1")}, 0));
    });
    auto listener = bound.get_future().get();
    ASSERT_TRUE(listener) << to_string(listener.error());
    listener_ = std::move(*listener);
    port_ = listener_->bound().front().port();
  }
  void TearDown() override {
    if (listener_) {
      asio::co_spawn(io_, listener_->stop(), asio::use_future).get();
      asio::co_spawn(io_, host_->close_sessions(), asio::use_future).get();
    }
    guard_.reset();
    host_.reset();
    listener_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const remote_link::Key32 device_key_{7, 1, 2, 3};
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<LargeAnswers> service_ = std::make_shared<LargeAnswers>();
  std::shared_ptr<rpc::MemoryBudget> memory_ = std::make_shared<rpc::MemoryBudget>(4 * kAnswer);
  RemoteHostPtr host_;
  std::unique_ptr<DirectLinkListener> listener_;
  std::uint16_t port_ = 0;
};

// The listener's refusals are cases; a port that is taken keeps the socket's own error.
TEST_F(SessionBudgetTest, TheListenerRefusesWithItsReason) {
  auto bind = [this](std::vector<address> addresses, std::uint16_t port) {
    std::promise<std::expected<std::unique_ptr<DirectLinkListener>, ListenError>> bound;
    asio::post(io_, [&] { bound.set_value(DirectLinkListener::bind(host_, addresses, port)); });
    return bound.get_future().get();
  };
  auto nothing = bind({}, 0);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().which, ListenError::Case::NoInterface);
  EXPECT_EQ(to_string(nothing.error()), "no network interface matches the bind mode");

  auto taken = bind({asio::ip::make_address("127.0.0.1")}, port_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().which, ListenError::Case::NotBound);
  EXPECT_EQ(taken.error().code, asio::error::address_in_use);
  EXPECT_EQ(to_string(taken.error()), taken.error().code.message());
}

TEST_F(SessionBudgetTest, ADeviceThatNeverReadsIsPausedByTheSharedBudget) {
  constexpr int kCalls = 64;
  tests::LinkDevice device(port_);
  ASSERT_TRUE(device.resume(device_key_, host_->identity.public_key));
  std::string calls;
  for (int c = 0; c < kCalls; ++c) {
    calls += R"({"id":)" + std::to_string(c) + R"(,"method":"EngineInfo","params":null})" + "\n";
  }
  device.send(calls);

  // The session holds an account on the budget and, past its bound, stops taking calls.
  ASSERT_TRUE(eventually([&] { return memory_->held() > memory_->bound(); })) << memory_->held();
  EXPECT_TRUE(eventually([&] { return memory_->paused() == 1; })) << memory_->paused();
  EXPECT_EQ(memory_->accounts(), 1u);
  const int served = *service_->calls;
  EXPECT_LT(served, kCalls);
  EXPECT_LE(memory_->peak(), memory_->bound() + 2 * kAnswer);

  // A local connection on the same budget is read on meanwhile: within its share.
  auto local = rpc::MemoryAccount::open(memory_, io_.get_executor());
  EXPECT_EQ(memory_->accounts(), 2u);
  auto reading = asio::co_spawn(io_, local->wait_for_room(0, 64 * 1024), asio::use_future);
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  local.reset();

  device.close();
  EXPECT_TRUE(eventually([&] { return memory_->accounts() == 0 && memory_->held() == 0; }))
      << memory_->held() << " bytes held by " << memory_->accounts() << " accounts";
}

}  // namespace
}  // namespace rovedizi::link_host
