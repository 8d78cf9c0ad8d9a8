/*
 * Gives the text for a peer link that was not handed out, preferring the dial's own error over the
 * general "device unreachable".
 */
#include "engine/chats/dochost/peer_port.h"

namespace rovedizi::dochost {

std::string to_string(const PeerLinkError& error) {
  switch (error.which) {
    case PeerLinkError::Case::Stopping:
      return "the engine is stopping";
    case PeerLinkError::Case::Unreachable:
      if (error.cause) return error.cause->display();
      return "device unreachable";
  }
  return "device unreachable";
}

}  // namespace rovedizi::dochost
