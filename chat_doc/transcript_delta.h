#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "chat_doc/context_usage.h"
#include "chat_doc/message_part.h"
#include "chat_doc/shared_entry_list.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

// Entry id → part id → byte length of text the viewer treats as already present.
using ReplayBaseline = std::map<std::string, std::map<std::string, std::uint64_t>>;

struct TranscriptUpsert {
  std::optional<std::string> after;  // none puts the entry first
  SessionMessageEntry entry;
  bool operator==(const TranscriptUpsert&) const = default;
};

struct TextAppend {
  std::string entry;
  std::string part;
  std::string text;
  std::uint64_t len = 0;  // byte length of the part's whole text after the append
  bool operator==(const TextAppend&) const = default;
};

// One frame of a transcript stream: the whole transcript, or what changed since the last frame.
struct TranscriptFrame {
  struct Reset {
    std::vector<SessionMessageEntry> entries;
    bool operator==(const Reset&) const = default;
  };
  struct Delta {
    std::vector<TranscriptUpsert> upsert;
    std::vector<TextAppend> append;
    std::vector<std::string> remove;
    std::uint64_t count = 0;
    bool operator==(const Delta&) const = default;
  };
  std::variant<Reset, Delta> value;
  bool operator==(const TranscriptFrame&) const = default;
};

// A viewer's copy does not fit a Delta.
struct TranscriptDesync {
  std::string reason;
  // "transcript delta desync: " followed by the reason.
  std::string message() const;
};

// A frame as it travels, with the chat's context usage and an optional replay baseline.
struct FrameMessage {
  TranscriptFrame frame;
  std::optional<ContextUsage> context_usage;
  std::optional<ReplayBaseline> baseline;
};

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::transcript_delta {

// The next frame from the entries last sent (none before the first frame) and the current ones.
TranscriptFrame diff_frame(const std::vector<SessionMessageEntry>* last,
                           const std::vector<SessionMessageEntry>& current);
ReplayBaseline replay_baseline(std::span<const SessionMessageEntry> entries);
// Applies a frame to a viewer's list; after a failure the list is of no further use.
std::expected<void, TranscriptDesync> apply_frame(std::vector<SessionMessageEntry>& local,
                                                  const TranscriptFrame& frame);

boost::json::value write_frame(const TranscriptFrame& frame,
                               const std::optional<ContextUsage>& context_usage,
                               const std::optional<ReplayBaseline>& baseline);
std::expected<FrameMessage, util::JsonError> read_frame(const boost::json::value& v);
// A frame as a viewer that knows only the transcript reads it: a reset when "reset" holds a
// list of valid entries, otherwise a delta, whose absent lists are empty; every other member
// (context usage, replay baseline) is left unread.
std::expected<TranscriptFrame, util::JsonError> read_untagged_frame(const boost::json::value& v);
// The entries of a frame that read_untagged_frame reads as a reset, outlined (pointing into
// `v`); nothing for any other value.
std::optional<std::vector<EntryOutline>> outline_untagged_reset(const boost::json::value& v);

// The state of one viewer's stream: turns each published transcript value into the frame to
// send, or nothing when nothing changed. Replay marks are compared by identity: a new published
// marks object counts as a change.
class FrameProducer {
 public:
  std::optional<boost::json::value> next(const std::vector<SessionMessageEntry>& entries,
                                         std::shared_ptr<const ReplayBaseline> replay_marks,
                                         std::optional<ContextUsage> context_usage);
  // The same frames for a transcript of shared entries. Entries whose pointer did not change
  // since the last frame are not compared: only the changed window between the unchanged head
  // and tail is diffed, so a frame costs what changed, not the transcript's length (entry ids
  // are taken to be unique, as the transcript reader gives them). Use one form per producer.
  std::optional<boost::json::value> next(std::span<const SharedEntry> entries,
                                         std::shared_ptr<const ReplayBaseline> replay_marks,
                                         std::optional<ContextUsage> context_usage);
  // The same for a chunked list: chunks it shares with the last list are skipped whole, so
  // finding the changed window costs the number of chunks, and keeping the list a copy of them.
  std::optional<boost::json::value> next(const SharedEntryList& entries,
                                         std::shared_ptr<const ReplayBaseline> replay_marks,
                                         std::optional<ContextUsage> context_usage);

 private:
  std::optional<boost::json::value> finish(const TranscriptFrame& frame,
                                           std::span<const SessionMessageEntry> first_entries,
                                           std::shared_ptr<const ReplayBaseline> replay_marks,
                                           std::optional<ContextUsage> context_usage);
  TranscriptFrame diff_shared(std::span<const SharedEntry> entries) const;
  TranscriptFrame diff_list(const SharedEntryList& entries) const;
  // The entries of the first frame (a reset), whose baseline finish() takes; none later.
  std::span<const SessionMessageEntry> first_entries(const TranscriptFrame& frame) const;

  bool started_ = false;
  std::vector<SessionMessageEntry> last_entries_;
  std::vector<SharedEntry> last_shared_;
  SharedEntryList last_list_;
  std::shared_ptr<const ReplayBaseline> last_marks_;
  std::optional<ContextUsage> last_usage_;
  ReplayBaseline first_baseline_;
};

}  // namespace rovedizi::chat_doc::transcript_delta
