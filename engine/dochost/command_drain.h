#pragma once

// The per-chat drain: executes the session commands written into a chat's document, each at
// most once (the processed-command ledger is written before a command is acted on), offers the
// queue to the queued-message sender, fans changes out to viewers, and saves the document and
// runs the eviction on a one-second debounce.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/dochost/open_chat_doc.h"
#include "util/watch.h"

namespace rovedizi::dochost {

class DocHost;

// The drain task of one open chat (spawned by the host at open). It holds the entry weakly and
// ends when the entry is gone, its change channel closes or the host's tracker cancels it.
boost::asio::awaitable<void> drain_command_queue(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                                 util::WatchReceiver<std::uint64_t> changes);

// One command pass. `control_only` passes serve interrupts and input answers only and never
// wait for the chat's command lock.
boost::asio::awaitable<void> execute_queued_command(DocHost& host, OpenChatDocPtr entry,
                                                    bool control_only);

}  // namespace rovedizi::dochost
