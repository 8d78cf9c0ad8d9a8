#pragma once

// The numbers of a room's status: where its log stands, what it holds and how often it
// reconnected. A plain value: a room hands out a copy (`status()`).

#include <cstdint>

namespace rovedizi::sync::chat_room {

struct RoomStatus {
  std::uint64_t cursor = 0;
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t pending_pushes = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  std::uint64_t server_resets = 0;
  bool connected = false;
  bool has_server_state = false;
};

}  // namespace rovedizi::sync::chat_room
