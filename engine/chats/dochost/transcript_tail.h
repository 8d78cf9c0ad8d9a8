#pragma once

// The opening frame of a tail-first transcript stream: a reset frame with the chat's newest
// messages, at most 128 parts of them, and "historyPending": true after its other keys, so the
// viewer shows the end of the chat at once and knows the whole transcript follows.
//
// The frame is built from the document itself, not from the history channel, so a viewer does
// not wait for the whole transcript to be read. `transcript_tail_frame` reads the document
// (blocking work: run it on the blocking pool); `open_transcript_tail` runs it there.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/chat_doc.h"
#include "engine/chats/dochost/doc_host.h"

namespace rovedizi::dochost {

inline constexpr std::size_t kOpeningTailParts = 128;

// The tail frame of the document's "messages": walked from the newest message, each message
// keeps its last parts within what is left of the budget and costs at least one part; a
// message that is no map costs nothing, one whose parts are no list costs one and is left out,
// as is one the entry reader refuses. Oldest first, continuations folded as a whole read folds
// them; an oldest entry that continues an older one is sent under that one's id.
boost::json::value transcript_tail_frame(chat_doc::ChatDoc& doc);

// The tail frame of an open (or opened now) chat; the opening's error as it is.
boost::asio::awaitable<HostResult<boost::json::value>> open_transcript_tail(DocHost& host,
                                                                            std::string chat_id);

}  // namespace rovedizi::dochost
