#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/tool_diff.h"
#include "crdt/doc_error.h"

namespace rovedizi::chat_doc {

// What a copy moved out of one tool part.
struct ToolSidecar {
  std::string part_id;
  std::optional<std::string> output;  // the full output, when it was moved
  std::optional<ToolDiff> diff;       // the diff, when it was moved

  bool operator==(const ToolSidecar&) const = default;
};

struct TranscriptCopy {
  ChatDocPtr document;
  std::vector<ToolSidecar> sidecars;  // in transcript order
  std::size_t messages = 0;
  std::size_t commands = 0;  // the pending ones
};

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::parts {

// The short form a tool output keeps in a copied transcript: code-fence lines dropped, at most
// 160 characters (else the first non-blank line cut to 160 and an ellipsis); nothing when blank.
std::optional<std::string> summarize_output(std::string_view output);

// A fresh document with the source's chat id, transcript, context usage and pending commands,
// tool outputs and diffs moved into sidecars.
std::expected<TranscriptCopy, crdt::DocError> copy_transcript(ChatDoc& source);

}  // namespace rovedizi::chat_doc::parts
