/*
 * Builds a second chat document from an existing one and keeps the bulk of tool outputs and diffs
 * out of it. The chat id is read first because the new document is created with it and the
 * references made here start with it. Messages are read into memory, their tool parts are
 * shortened in place, and each entry is then appended to the target while the full texts collect
 * in sidecars. A failed write, or a failed read of messages or commands, ends the copy with that
 * error, so no partial copy is returned.
 */
#include "chat_doc/transcript_copy.h"

#include "chat_doc/crdt_access.h"
#include "chat_doc/live_parts.h"
#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "proto/unicode.h"
#include "util/utf8.h"

namespace rovedizi::chat_doc::parts {
namespace {

constexpr std::size_t kSummaryChars = 160;

// The first `count` Unicode scalars of `text`.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the other bytes count as a new
    // scalar. The loop stops at the start of the scalar after the last wanted one, so no character
    // is split: for "éa" and a count of 1 the cut falls at byte 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return text.substr(0, i);
}

std::string_view trim_end(std::string_view text) {
  std::string_view start_trimmed = proto::unicode::trim_start(text);
  std::string_view both = proto::unicode::trim(text);
  // trim() removes both ends; keep the leading part that trim_start removed.
  std::size_t lead = text.size() - start_trimmed.size();
  // For "  ab  " the lead is 6 - 4 = 2 and the trimmed middle is 2, so the first 4 bytes stay. The
  // text must hold a non-blank character, which the caller checks first.
  return text.substr(0, lead + both.size());
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // A carriage return belongs to the line ending only when a newline follows it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> summarize_output(std::string_view output) {
  std::string joined;
  bool first = true;
  for (std::string_view line : lines_of(output)) {
    if (proto::unicode::trim_start(line).starts_with("```")) continue;
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  std::string_view summary = proto::unicode::trim(joined);
  if (summary.empty()) return std::nullopt;
  // The limit counts scalars, not bytes, so 160 two-byte characters still fit.
  if (util::scalar_count(summary) <= kSummaryChars) return std::string(summary);
  for (std::string_view line : lines_of(summary)) {
    if (proto::unicode::trim(line).empty()) continue;
    return std::string(first_scalars(trim_end(line), kSummaryChars)) + "\u2026";
  }
  return std::nullopt;
}

std::expected<TranscriptCopy, crdt::DocError> copy_transcript(ChatDoc& source) {
  auto chat_id = schema::read_chat_id(source);
  if (!chat_id) return std::unexpected(crdt::DocError::schema("source doc has no chatId"));
  auto created = schema::write_schema_version(*chat_id);
  if (!created) return std::unexpected(created.error());
  TranscriptCopy copy;
  copy.document = std::move(*created);
  ChatDoc& target = *copy.document;
  {
    auto meta = target.meta();
    if (auto r = crdt_access::put(meta, "epoch", crdt::Value(std::int64_t{2})); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto usage = schema::read_context_usage(source)) {
    if (auto r = schema::write_context_usage(target, usage->tokens, usage->window); !r) {
      return std::unexpected(r.error());
    }
  }
  auto messages = schema::read_messages(source);
  if (!messages) return std::unexpected(messages.error());
  for (auto& entry : *messages) {
    for (auto& part : entry.parts) {
      auto* tool = std::get_if<MessagePart::Tool>(&part.value);
      if (tool == nullptr) continue;
      ToolSidecar sidecar{tool->id, std::nullopt, std::nullopt};
      // An output that already has a reference keeps its text and that reference, and yields no
      // sidecar.
      if (tool->output && !tool->output_ref) {
        std::string full = std::move(*tool->output);
        tool->output = summarize_output(full);
        // The blank test looks at the full text, not the summary: an output of fence lines alone
        // has no summary but is still moved out and referenced.
        if (!proto::unicode::trim(full).empty()) {
          tool->output_bytes = full.size();
          tool->output_ref = *chat_id + "/" + tool->id;
          sidecar.output = std::move(full);
        }
      }
      if (tool->diff) {
        // The counts must be taken before the diff is moved into the sidecar below.
        tool->diff_stats = std::vector<ToolDiffStat>{diff_stat(*tool->diff)};
        if (!tool->diff_ref) tool->diff_ref = *chat_id + "/" + tool->id + ".diff";
        sidecar.diff = std::move(*tool->diff);
        tool->diff.reset();
      }
      if (sidecar.output || sidecar.diff) copy.sidecars.push_back(std::move(sidecar));
    }
    if (auto r = schema::append_message(target, entry); !r) return std::unexpected(r.error());
    ++copy.messages;
  }
  auto commands = schema::read_commands(source);
  if (!commands) return std::unexpected(commands.error());
  for (const auto& command : *commands) {
    if (command.status != SessionCommandStatus::Pending) continue;
    if (auto r = schema::write_command(target, command); !r) return std::unexpected(r.error());
    ++copy.commands;
  }
  schema::commit(target);
  return copy;
}

}  // namespace rovedizi::chat_doc::parts
