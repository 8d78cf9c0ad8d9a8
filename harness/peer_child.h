#pragma once

// A started agent child that speaks JSON-RPC on its stdio, held with its peer and the reader of
// its error output: what the ACP and Codex adapters keep of each child they start. Engine-thread
// use.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "harness/jsonrpc/peer.h"
#include "harness/lossy_lines.h"
#include "process/owned_child.h"
#include "process/unique_fd.h"

namespace rovedizi::harness {

// `stderr_lines` is for the owner's stderr reader task (none when the child's stderr is not a
// pipe, and then `drained` is raised already), which fills `tail` and raises `drained`.
struct PeerChild {
  process::OwnedChild child;
  jsonrpc::JsonRpcPeer peer;
  jsonrpc::PeerReceiver incoming;
  std::optional<LossyLines> stderr_lines;
  std::shared_ptr<StderrTail> tail;
  std::shared_ptr<DrainedSignal> drained;
};

// The child with its peer, an empty tail, and `stderr_pipe` (when valid) as its stderr lines.
PeerChild peer_child(boost::asio::any_io_executor executor, process::OwnedChild child,
                     jsonrpc::JsonRpcPeer peer, jsonrpc::PeerReceiver incoming,
                     process::UniqueFd stderr_pipe);

}  // namespace rovedizi::harness
