/*
 * Moves a started child's handles into one PeerChild and settles at once whether its stderr will
 * be read.
 */
#include "harness/peer_child.h"

#include <utility>

namespace rovedizi::harness {

PeerChild peer_child(boost::asio::any_io_executor executor, process::OwnedChild child,
                     jsonrpc::JsonRpcPeer peer, jsonrpc::PeerReceiver incoming,
                     process::UniqueFd stderr_pipe) {
  PeerChild started{std::move(child),
                    std::move(peer),
                    std::move(incoming),
                    std::nullopt,
                    std::make_shared<StderrTail>(),
                    std::make_shared<DrainedSignal>(executor)};
  if (stderr_pipe.valid()) {
    // The line reader takes over the descriptor, so stderr_pipe must not close it as well.
    started.stderr_lines.emplace(executor, stderr_pipe.release());
  } else {
    // With no reader to raise it later, a wait on this signal would never end.
    started.drained->raise();
  }
  return started;
}

}  // namespace rovedizi::harness
