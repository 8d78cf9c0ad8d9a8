#pragma once

// `RelayError`: why one attempt of a relay delivery (relay_delivery.h) failed: the peer links or
// the uploads are not wired, no link to the host, a staged attachment that cannot be read, or a
// call the host timed out, refused or lost. Each case has one fixed text (`to_string`); the
// attachment's name or the host's text travels in `subject`, the link's or the file system's
// error in `cause`. Pure and thread-safe.

#include <string>
#include <system_error>
#include <variant>

#include "engine/chats/dochost/peer_port.h"

namespace rovedizi::relay {

struct RelayError {
  enum class Case {
    PeersNotWired,    // "peer links not wired"
    UploadsNotWired,  // "uploads not wired"
    PeerLink,         // "peer link: <the link's error>"
    NotStaged,        // "staged attachment missing: <subject>: not in the upload cache"
    StagedUnread,     // "staged attachment missing: <subject>: <os error>"
    ChunkTimedOut,    // "chunk push timed out; peer link suspect"
    ChunkRefused,     // "host refused chunk: <subject>"
    ChunkFailed,      // "chunk push failed: <subject>"
    CommitTimedOut,   // "commit timed out; peer link suspect"
    CommitRefused,    // "host refused commit: <subject>"
    CommitFailed,     // "commit failed: <subject>"
    NoRelaySupport,   // "host does not support relay delivery (version gate)"
    CallTimedOut,     // "relay call timed out; peer link suspect"
    CallRefused,      // "host refused: <subject>"
    CallFailed,       // "relay call failed: <subject>"
  };
  using Cause = std::variant<std::monostate, std::error_code, dochost::PeerLinkError>;

  Case which = Case::CallFailed;
  // NotStaged, StagedUnread: "<upload id>/<file name>"; the refusals and failures of a call:
  // the other side's or the link's text.
  std::string subject;
  Cause cause;  // PeerLink: the link's error; StagedUnread: the read's
};

std::string to_string(const RelayError& error);

// Whether the attachment phase gives up at once: nothing wired to send with, a staged file that
// is gone, or a host that refused a slice or the commit. Other failures are tried again.
bool gives_up_attachments(const RelayError& error);

}  // namespace rovedizi::relay
