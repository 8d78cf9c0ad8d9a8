#pragma once

// The design broker: the engine's side of the application's Design surface. Requests (open a
// design, capture one, render an HTML page) go out on one broadcast channel that every
// WatchDesignRequests stream reads; render requests wait up to 20 seconds for the DesignRespond
// answer with their request id. The broker also keeps each chat's page state.
//
// One per engine core, built by the assembly and closed at its shutdown (streams end, waits end
// with no answer). The channel and the pending table are engine-thread only; the page table has
// its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/devices/design/page_state.h"
#include "engine/wire/rpc_types/design_params.h"

namespace rovedizi::design {

enum class DesignRequestKind { open, screenshot, htmlPreview };

struct DesignRequest {
  std::string requestId;  // "design-" and a random UUID
  std::string chatId;
  DesignRequestKind kind = DesignRequestKind::open;
  std::optional<std::string> path;
  std::optional<std::string> html;
  std::optional<std::string> appearance;
  std::optional<std::uint32_t> width;
  std::optional<rpc_types::Viewport> viewport;
  std::optional<bool> fullPage;
  std::optional<bool> canvas;
};

// "design-" followed by a new random UUID.
std::string new_request_id();

// The request as one WatchDesignRequests item: keys in their fixed order, absent ones left out.
boost::json::object request_item(const DesignRequest& request);

enum class DesignErrorKind { NotConnected, NoAnswer };

class DesignBroker {
 public:
  static constexpr std::size_t kChannelRoom = 64;
  static constexpr std::chrono::seconds kAnswerLimit{20};

  explicit DesignBroker(boost::asio::any_io_executor executor,
                        std::chrono::steady_clock::duration answer_limit = kAnswerLimit);
  ~DesignBroker();
  DesignBroker(const DesignBroker&) = delete;
  DesignBroker& operator=(const DesignBroker&) = delete;

  // One reader of the request channel: every request sent after it was made, in order. One
  // more than 64 requests behind skips to the oldest one still held.
  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The next request; nothing once the broker is closed.
    boost::asio::awaitable<std::optional<DesignRequest>> next();

   private:
    friend class DesignBroker;
    struct Channel;
    Receiver(std::shared_ptr<Channel> channel, std::uint64_t next);
    std::shared_ptr<Channel> channel_;
    std::uint64_t next_;
  };

  std::unique_ptr<Receiver> watch_requests();
  // An open request: sent at once, nothing awaited; NotConnected when nobody watches.
  std::expected<void, DesignErrorKind> open(DesignRequest request);
  // Sends a render request and waits for its answer (steps: nobody watching is NotConnected at
  // once; silence for the answer limit, or a close, is NoAnswer). The pending entry goes away
  // however the wait ends, a cancelled call included.
  boost::asio::awaitable<std::expected<rpc_types::DesignResponse, DesignErrorKind>> render_page(
      DesignRequest request);
  // Hands an answer to the request waiting for its id; one for no pending id is dropped.
  void respond(rpc_types::DesignResponse response);
  // Ends every stream and every wait; later requests find nobody watching.
  void close();

  std::size_t receivers() const;
  std::size_t pending() const { return pending_.size(); }
  DesignPageTable& pages() { return pages_; }

 private:
  struct Slot;
  bool send(DesignRequest request);

  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::duration answer_limit_;
  std::shared_ptr<Receiver::Channel> channel_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  DesignPageTable pages_;
};

using DesignBrokerPtr = std::shared_ptr<DesignBroker>;

}  // namespace rovedizi::design
