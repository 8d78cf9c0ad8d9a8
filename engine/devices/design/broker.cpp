#include "engine/devices/design/broker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/notifier.h"
#include "util/uuid.h"

namespace rovedizi::design {

namespace asio = boost::asio;

struct DesignBroker::Receiver::Channel {
  explicit Channel(asio::any_io_executor executor) : notifier(std::move(executor)) {}
  util::Notifier notifier;
  std::deque<DesignRequest> held;  // the newest requests, oldest first
  std::uint64_t first = 0;         // sequence number of held.front()
  std::size_t receivers = 0;
  bool closed = false;
  std::uint64_t end() const { return first + held.size(); }
};

struct DesignBroker::Slot {
  explicit Slot(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::optional<rpc_types::DesignResponse> answer;
  bool closed = false;
};

std::string new_request_id() {
  return "design-" + util::new_uuid();
}

boost::json::object request_item(const DesignRequest& request) {
  boost::json::object item;
  item["requestId"] = request.requestId;
  item["chatId"] = request.chatId;
  switch (request.kind) {
    case DesignRequestKind::open:
      item["kind"] = "open";
      break;
    case DesignRequestKind::screenshot:
      item["kind"] = "screenshot";
      break;
    case DesignRequestKind::htmlPreview:
      item["kind"] = "htmlPreview";
      break;
  }
  if (request.path) item["path"] = *request.path;
  if (request.viewport) item["viewport"] = request.viewport->to_json();
  if (request.fullPage) item["fullPage"] = *request.fullPage;
  if (request.canvas) item["canvas"] = *request.canvas;
  if (request.html) item["html"] = *request.html;
  if (request.width) item["width"] = *request.width;
  if (request.appearance) item["appearance"] = *request.appearance;
  return item;
}

DesignBroker::Receiver::Receiver(std::shared_ptr<Channel> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {
  ++channel_->receivers;
}

DesignBroker::Receiver::~Receiver() {
  --channel_->receivers;
}

asio::awaitable<std::optional<DesignRequest>> DesignBroker::Receiver::next() {
  // The channel stays alive through this receiver while it waits.
  auto channel = channel_;
  for (;;) {
    if (channel->closed) co_return std::nullopt;
    if (next_ < channel->first) next_ = channel->first;  // fell behind: skip what was dropped
    if (next_ < channel->end()) {
      auto request = channel->held[static_cast<std::size_t>(next_ - channel->first)];
      ++next_;
      co_return request;
    }
    co_await channel->notifier.wait();
  }
}

DesignBroker::DesignBroker(asio::any_io_executor executor,
                           std::chrono::steady_clock::duration answer_limit)
    : executor_(executor),
      answer_limit_(answer_limit),
      channel_(std::make_shared<Receiver::Channel>(executor)) {}

DesignBroker::~DesignBroker() {
  close();
}

std::unique_ptr<DesignBroker::Receiver> DesignBroker::watch_requests() {
  return std::unique_ptr<Receiver>(new Receiver(channel_, channel_->end()));
}

std::size_t DesignBroker::receivers() const {
  return channel_->receivers;
}

bool DesignBroker::send(DesignRequest request) {
  if (channel_->closed || channel_->receivers == 0) return false;
  channel_->held.push_back(std::move(request));
  while (channel_->held.size() > kChannelRoom) {
    channel_->held.pop_front();
    ++channel_->first;
  }
  channel_->notifier.notify_all();
  return true;
}

std::expected<void, DesignErrorKind> DesignBroker::open(DesignRequest request) {
  if (!send(std::move(request))) return std::unexpected(DesignErrorKind::NotConnected);
  return {};
}

asio::awaitable<std::expected<rpc_types::DesignResponse, DesignErrorKind>>
DesignBroker::render_page(DesignRequest request) {
  if (channel_->closed || channel_->receivers == 0)
    co_return std::unexpected(DesignErrorKind::NotConnected);
  const std::string id = request.requestId;
  auto slot = std::make_shared<Slot>(executor_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    it->second->closed = true;
    it->second->timer.cancel();
    it->second = slot;
  } else {
    pending_.emplace(id, slot);
  }
  // Removes the id when the wait ends, however it ends; a newer slot under the same id stays.
  struct Guard {
    DesignBroker* broker;
    std::string id;
    std::shared_ptr<Slot> slot;
    ~Guard() {
      auto it = broker->pending_.find(id);
      if (it != broker->pending_.end() && it->second == slot) broker->pending_.erase(it);
    }
  } guard{this, id, slot};
  if (!send(std::move(request))) co_return std::unexpected(DesignErrorKind::NotConnected);
  slot->timer.expires_after(answer_limit_);
  auto [ignored] = co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ignored;
  if (slot->answer) co_return std::move(*slot->answer);
  co_return std::unexpected(DesignErrorKind::NoAnswer);
}

void DesignBroker::respond(rpc_types::DesignResponse response) {
  auto it = pending_.find(response.requestId);
  if (it == pending_.end()) return;
  auto slot = it->second;
  pending_.erase(it);
  slot->answer = std::move(response);
  slot->timer.cancel();
}

void DesignBroker::close() {
  if (channel_->closed) return;
  channel_->closed = true;
  channel_->notifier.notify_all();
  for (auto& [id, slot] : pending_) {
    slot->closed = true;
    slot->timer.cancel();
  }
}

}  // namespace rovedizi::design
