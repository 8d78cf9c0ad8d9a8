// A chat room server on 127.0.0.1 standing in for the edge in the chat sync benchmark, with
// nothing of the engine in it but the frame kinds' numbers: rooms keyed by chat id, each holding
// its rows in memory and optionally a checkpoint. Over WebSocket (/chat2/<chat>/ws) it answers
// hello with the state (the checkpoint's frontier as payload), subscribe with the rows after the
// given seq and rows-done, then relays every accepted push to the room's other subscribers (and
// to the pusher too unless it asked excludeOwn); a push is acknowledged (a repeated batch id as
// dup) and a probe answered. Over HTTP it serves GET /chat2/<chat>/checkpoint. It stores nothing
// on disk.
//
// Runs on the one io_context it is given; `preload` and `rows` may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::bench {

struct StandInRow {
  std::string device;
  std::string batch_id;
  std::string bytes;
};

struct StandInCheckpoint {
  std::string bytes;
  std::uint64_t seq = 0;
  std::string frontier;
};

class ChatRoomStandIn {
 public:
  // Starts listening on 127.0.0.1 (an ephemeral port) on `executor`.
  explicit ChatRoomStandIn(boost::asio::any_io_executor executor);
  ~ChatRoomStandIn();
  ChatRoomStandIn(const ChatRoomStandIn&) = delete;
  ChatRoomStandIn& operator=(const ChatRoomStandIn&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Makes the room `chat` hold `rows` (seq 1 up, in order) and `checkpoint`; rows are shared,
  // not copied, so many rooms may hold the same history cheaply. Waits until it is done.
  void preload(const std::string& chat, std::vector<std::shared_ptr<const StandInRow>> rows,
               std::optional<StandInCheckpoint> checkpoint = std::nullopt);
  // The rows the room holds now, in seq order. Waits for the server's thread.
  std::vector<std::shared_ptr<const StandInRow>> rows(const std::string& chat);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovedizi::bench
