#include "engine/core/assembly/relay_peers.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/assembly/device_room_setup.h"
#include "sync/device_room/links.h"

namespace rovedizi::engine {

namespace asio = boost::asio;
namespace json = boost::json;
using dochost::PeerCallError;
using namespace asio::experimental::awaitable_operators;

namespace {

class Channel final : public dochost::PeerChannel {
 public:
  explicit Channel(std::shared_ptr<rpc::client::RpcClient> client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<json::value, PeerCallError>> call(
      std::string method, json::value params, std::chrono::seconds deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto calling = client_->call_remote(std::move(method), std::move(params));
    auto race = std::move(calling) || timer.async_wait(asio::use_awaitable);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) {
      co_return std::unexpected(PeerCallError{PeerCallError::Kind::TimedOut, {}});
    }
    auto reply = std::move(std::get<0>(raced));
    if (reply) co_return std::move(*reply);
    const bool link_failed = reply.error().connection_failed();
    co_return std::unexpected(
        PeerCallError{link_failed ? PeerCallError::Kind::Failed : PeerCallError::Kind::Refused,
                      reply.error().display()});
  }

 private:
  std::shared_ptr<rpc::client::RpcClient> client_;
};

class RoomPeers final : public dochost::PeerPort {
 public:
  RoomPeers(std::weak_ptr<EngineCore> core, std::weak_ptr<DeviceRoom> room)
      : core_(std::move(core)), room_(std::move(room)) {}

  bool shut_down() const override {
    auto room = room_.lock();
    return !room || room->tasks->closed();
  }

  asio::awaitable<std::expected<std::shared_ptr<dochost::PeerChannel>, dochost::PeerLinkError>>
  link(std::string device_id) override {
    device_room::PeerLinksPtr links;
    {
      auto core = core_.lock();
      auto room = room_.lock();
      if (!core || !room) {
        co_return std::unexpected(
            dochost::PeerLinkError{dochost::PeerLinkError::Case::Stopping, {}});
      }
      // Always the device room: a paired computer's Direct Link never serves RelayCommand or
      // the uploads before it, so a command is relayed only to the account's own devices.
      links = room->links;
    }
    auto dialing = device_room::dial_peer(std::move(links), std::move(device_id));
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      co_return std::unexpected(dochost::PeerLinkError{dochost::PeerLinkError::Case::Unreachable,
                                                       KeptError(std::move(dialed.error()))});
    }
    co_return std::make_shared<Channel>(std::move(*dialed));
  }

  void evict(const std::string& device_id) override {
    if (auto room = room_.lock()) room->links->forget_peer(device_id);
  }

 private:
  const std::weak_ptr<EngineCore> core_;
  const std::weak_ptr<DeviceRoom> room_;
};

}  // namespace

std::shared_ptr<dochost::PeerPort> relay_peers(const EngineCorePtr& core,
                                               std::shared_ptr<DeviceRoom> room) {
  return std::make_shared<RoomPeers>(core, std::move(room));
}

}  // namespace rovedizi::engine
