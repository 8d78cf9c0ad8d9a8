// What one credential may hold at once across all its connections: the credential of an
// agent's chat on the local door, or a paired device over Direct Link. The application's own
// token is not bounded here (the door's own limits in listener.h hold for it).
//
// A stream takes a place in its credential's StreamQuota for as long as it lives; a call
// whose stream finds no place is answered with the Streams refusal and its stream dropped.
// Thread-safe: places are taken and given back with atomic operations, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "rpc/rpc_error.h"
#include "rpc/service.h"

namespace rovedizi::rpc {

// Far above what an agent or a device opens in use (a window opens a few streams per chat
// shown), and far below what would weigh on the engine.
inline constexpr std::size_t kMaxConnectionsPerCredential = 16;
inline constexpr std::size_t kMaxStreamsPerCredential = 256;

// The refusals of a credential past its bounds; their texts are written only here.
enum class CredentialBound { Connections, Streams };
// The HTTP status a handshake past kMaxConnectionsPerCredential is answered with.
inline constexpr unsigned kTooManyForCredentialStatus = 429;
std::string_view credential_bound_text(CredentialBound bound);
// The call's error for a refused call.
RpcClientError credential_bound_error(CredentialBound bound);

class StreamQuota {
 public:
  explicit StreamQuota(std::size_t max_streams = kMaxStreamsPerCredential) : max_(max_streams) {}
  StreamQuota(const StreamQuota&) = delete;
  StreamQuota& operator=(const StreamQuota&) = delete;

  // Takes a place; false (and nothing taken) when all are held.
  bool try_take();
  void give_back();
  std::size_t open() const { return open_.load(); }
  std::size_t max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> open_{0};
};

// `inner` with every stream it yields holding a place in `quota` until the stream is dropped.
RpcServicePtr bound_streams(RpcServicePtr inner, std::shared_ptr<StreamQuota> quota);

}  // namespace rovedizi::rpc
