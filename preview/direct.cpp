#include "preview/direct.h"

namespace rovedizi::preview {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<DeviceStream, StreamError>> connect_direct(
    std::shared_ptr<PeerStreams> hub, std::string device, std::string service) {
  auto opening = hub->open_peer_stream(std::move(device), std::move(service), false);
  co_return co_await std::move(opening);
}

}  // namespace

DeviceStreamOpener direct_stream_opener(std::shared_ptr<PeerStreams> hub) {
  return [hub = std::move(hub)](std::string device, std::string service) {
    return connect_direct(hub, std::move(device), std::move(service));
  };
}

}  // namespace rovedizi::preview
