#pragma once

// The run task of one live session: starts the agent through the chat's harness, then folds
// every agent event into the chat's journal, transcript and session row until the session ends.
// Engine-thread coroutine, spawned by SessionsEngine::ensure_session into its task tracker.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/shared_entry_list.h"
#include "crdt/doc_error.h"
#include "crdt/version.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/sessions/live_session.h"
#include "harness/run_config.h"
#include "util/env.h"

namespace rovedizi::sessions {

class SessionsEngine;

// The transcript a session's start read, and the document's version it reflects: while the
// document stays at that version, the run takes this read as its own.
struct StartTranscript {
  crdt::VersionVector version;
  std::expected<chat_doc::SharedEntryList, crdt::DocError> entries;
};

// Reads the chat's transcript for a start: from the chat's change tracker when it is current
// (`HostPort::tracked_transcript`), else from the document on the blocking pool. Engine thread;
// `host` may be null (the document is read).
boost::asio::awaitable<std::shared_ptr<const StartTranscript>> read_start_transcript(
    dochost::HostPort* host, dochost::OpenChatDocPtr entry);

// What is learnt from each chunk of a chat's transcript list, kept between its starts: a chunk
// the list still shares with the last one looked at (the change tracker's lists share every
// chunk no change touched) is not read again, so a long chat's start reads the chunks its last
// turns changed, not every entry. It holds the last list it looked at, and so its chunks: a
// chunk it compares is never one freed and made again at the same place.
template <class Summary>
class ChunkSummaries {
 public:
  // One summary for each chunk of `entries`, `summarise(entries, from, to)` making those of the
  // chunks not shared with the last list.
  template <class Summarise>
  const std::vector<Summary>& of(const chat_doc::SharedEntryList& entries, Summarise&& summarise) {
    constexpr std::size_t kChunk = chat_doc::SharedEntryList::kChunk;
    std::vector<Summary> next(entries.chunk_count());
    for (std::size_t c = 0; c < next.size(); ++c) {
      if (c < seen_.chunk_count() && seen_.chunk(c) == entries.chunk(c)) {
        next[c] = std::move(summaries_[c]);
        continue;
      }
      const std::size_t from = c * kChunk;
      next[c] = summarise(entries, from, std::min(entries.size(), from + kChunk));
    }
    seen_ = entries;
    summaries_ = std::move(next);
    return summaries_;
  }

 private:
  chat_doc::SharedEntryList seen_;
  std::vector<Summary> summaries_;
};

// Where the switch and fork markers of a chat's transcript are, kept for each chunk.
class SwitchMarks {
 public:
  // The index of the latest entry of `entries` that holds a switch or fork marker.
  std::optional<std::size_t> latest(const chat_doc::SharedEntryList& entries);

 private:
  ChunkSummaries<std::optional<std::size_t>> chunks_;  // the latest marked entry of each
};

// The ids of the images and tool calls a chat's transcript shows, kept for each chunk.
struct ShownIds {
  std::vector<std::string> images;
  std::vector<std::string> tools;
};
ShownIds shown_ids(const chat_doc::SharedEntryList& entries, std::size_t from, std::size_t to);
using ShownParts = ChunkSummaries<ShownIds>;

// What a chat's starts keep of its transcript.
struct TranscriptMarks {
  SwitchMarks switches;
  ShownParts shown;
};

// Whether the entry holds a switch or fork marker.
bool holds_switch_mark(const chat_doc::SessionMessageEntry& entry);

// The entries a provider switch reads, newest last, as the document stands now: from the latest
// entry that is not the user's or holds a switch or fork marker, whichever is older, to the end.
// They come from `read` while nothing has written the document since it was read, else from the
// document itself. Under the document's write lock. With `marks`, the chat's markers are found
// through it (and it learns `read`'s list).
std::vector<chat_doc::SessionMessageEntry> switch_reading(chat_doc::ChatDoc& doc,
                                                          const StartTranscript& read,
                                                          SwitchMarks* marks = nullptr);

struct RunStart {
  std::string chat_id;
  LiveSessionPtr live;  // its session id is the run id
  harness::RunConfig config;
  dochost::OpenChatDocPtr entry;
  std::string message_id;
  std::vector<std::string> images;
  bool retry_allowed = false;
  std::uint64_t stop_count_at_dispatch = 0;
  // A resend after a usage limit: its attempt, and the prompt sent in place of the message's
  // text (only when the run resumes the provider's session).
  std::optional<std::uint64_t> limit_attempt;
  std::optional<std::string> continuation_prompt;
  harness::HarnessKind harness = harness::HarnessKind::Mock;
  // Carried into a retry of this start: the turn is an automatic resume, and how many transient
  // start retries it has had.
  bool auto_resume = false;
  std::uint32_t transient_retries = 0;
  // This start already retries a start-up crash: it is not retried that way again.
  bool crash_retry = false;
  // Started without a turn: the session parks at once.
  bool idle = false;
  std::shared_ptr<const StartTranscript> transcript;
};

// Timing of a session, read from the environment once per session.
struct RunTimings {
  std::chrono::milliseconds idle{1'800'000};
  std::optional<std::chrono::milliseconds> quiesce;  // none: turns are not quiesced
  // The shorter quiet time of a turn the agent continued by itself; none: only `quiesce`.
  std::optional<std::chrono::milliseconds> self_quiesce{20'000};
  std::chrono::milliseconds stop_grace{3000};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds sync_delay{120};
};
RunTimings read_timings(const util::EnvLookup& env, const std::string& chat_id,
                        bool reports_turn_end);

boost::asio::awaitable<void> run_task(SessionsEngine& engine, RunStart start);

}  // namespace rovedizi::sessions
