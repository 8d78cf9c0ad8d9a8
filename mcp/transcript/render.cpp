/*
 * Turns chat transcript entries into messages as text and JSON. fold_entries groups entries with
 * their continuations as lists of indexes, render_message makes a view of each entry and merges
 * them, and render_transcript_json writes a view out. The indexes refer to the vector that was
 * folded, so rendering must be given that same vector. Outlined entries take the same path, but
 * are built only when their message is rendered, which is where their errors can arise.
 */
#include "mcp/transcript/render.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>

#include "util/overloaded.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::mcp::transcript {
namespace json = boost::json;
using chat_doc::MessagePart;
using chat_doc::ToolCall;

// Counts decoded characters, not bytes, so a cut does not split a multi-byte character. With limit
// 3, "héllo" stops at byte offset 4 and gives "hél…". Text of exactly limit characters is returned
// whole, and a cut result is one character longer than limit because of the ellipsis.
std::string ellipsize(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count)
    offset += util::decode_at(text, offset).length;
  if (offset >= text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "…";
}

namespace {

// The visitor must cover each kind of call, so a new alternative in ToolCall fails to compile
// until it has a line here. An unknown call shows its bare name.
std::string call_line(const ToolCall& call) {
  return std::visit(
      util::Overloaded{
          [](const ToolCall::Exec& c) { return "exec: " + ellipsize(c.command, 160); },
          [](const ToolCall::ReadFile& c) { return "read: " + c.path; },
          [](const ToolCall::WriteFile& c) { return "write: " + c.path; },
          [](const ToolCall::EditFile& c) { return "edit: " + c.path; },
          [](const ToolCall::ApplyPatch& c) {
            return c.path ? "patch: " + *c.path : std::string("patch");
          },
          [](const ToolCall::Search& c) {
            return "search: " + c.pattern + (c.path ? " in " + *c.path : std::string());
          },
          [](const ToolCall::Glob& c) { return "glob: " + c.pattern; },
          [](const ToolCall::WebFetch& c) { return "fetch: " + c.url; },
          [](const ToolCall::WebSearch& c) { return "web search: " + c.query; },
          [](const ToolCall::Todo& c) {
            std::size_t done = 0;
            for (const auto& item : c.items)
              if (item.done) ++done;
            return "todo: " + std::to_string(done) + "/" + std::to_string(c.items.size()) + " done";
          },
          [](const ToolCall::Mcp& c) { return "mcp: " + c.server + "/" + c.tool; },
          [](const ToolCall::Unknown& c) { return c.name; },
      },
      call.value);
}

bool blank(std::string_view text) {
  return util::is_blank(text, util::WhiteSpace::Unicode);
}

std::string join(const std::vector<std::string_view>& parts) {
  std::size_t size = 0;
  // Reserves two bytes too many, as the first part has no separator before it.
  for (const auto part : parts) size += part.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto part : parts) {
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

std::string iso_of(std::int64_t ms) {
  using namespace std::chrono;
  // Years 0 to 9999 only: beyond them the RFC 3339 form has no room.
  constexpr std::int64_t kMin = -62167219200000;
  constexpr std::int64_t kMax = 253402300799999;
  if (ms < kMin || ms > kMax) return "";
  // Rounds down to whole seconds before 1970 as well, where plain division would round toward
  // zero: -1 and -1000 both give -1, and -1001 gives -2.
  const auto seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const system_clock::time_point point{std::chrono::seconds(seconds)};
  return util::format_rfc3339_utc(point);
}

}  // namespace

// Joins the call with the first line of its output, as in "exec: ls → a.txt". Output that is blank
// after trimming adds nothing.
std::string tool_line(const MessagePart::Tool& tool) {
  std::string line = call_line(tool.call);
  if (tool.output) {
    const std::string_view trimmed = util::trim(*tool.output);
    if (!trimmed.empty()) {
      std::string_view first = trimmed.substr(0, trimmed.find('\n'));
      // Output with CRLF line ends leaves a '\r' after the cut at '\n', and it would otherwise end
      // up inside the line.
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      line += " → " + ellipsize(first, 200);
    }
  }
  // The error mark comes first, so a failed call is never shown as running, even when it is not
  // marked resolved.
  if (tool.is_error) {
    line += " (error)";
  } else if (!tool.resolved) {
    line += " (running)";
  }
  return line;
}

namespace {

// One entry's own view, before continuations are folded into their message.
TranscriptView entry_view(const chat_doc::SessionMessageEntry& entry, bool include_reasoning,
                          bool include_tools) {
  TranscriptView view;
  view.id = entry.id;
  view.role = entry.role;
  view.created_at = entry.created_at;
  view.device_id = entry.device_id;
  view.status = entry.status;
  // These views point into the entry's parts, which stay alive until join copies them into the
  // result below.
  std::vector<std::string_view> texts;
  std::vector<std::string_view> reasoning;
  for (const auto& part : entry.parts) {
    std::visit(
        util::Overloaded{
            [&](const MessagePart::Text& p) {
              // Blank parts are dropped here, so join does not put empty paragraphs between the
              // others.
              if (!blank(p.text)) texts.push_back(p.text);
            },
            [&](const MessagePart::Image& p) { view.tools.push_back("image: " + p.name); },
            [&](const MessagePart::Visual& p) { view.tools.push_back("visual: " + p.title); },
            [&](const MessagePart::HtmlPage& p) { view.tools.push_back("page: " + p.title); },
            [&](const MessagePart::Reasoning& p) {
              if (include_reasoning && !blank(p.text)) reasoning.push_back(p.text);
            },
            [&](const MessagePart::Tool& p) {
              if (include_tools) view.tools.push_back(tool_line(p));
            },
            [&](const MessagePart::Input& p) {
              // The return leaves just this visitor, and the loop goes on to the next part. If an
              // entry has several open questions, the last one replaces those before it.
              if (p.resolved) return;
              json::object pending;
              pending["requestId"] = p.request_id;
              pending["questions"] = chat_doc::write_questions(p.questions);
              view.pending_input = std::move(pending);
            },
            [&](const MessagePart::Error& p) { view.errors.push_back(p.message); },
            [](const MessagePart::Fork&) {},
            [](const MessagePart::Switch&) {},
        },
        part.value);
  }
  view.text = join(texts);
  if (!reasoning.empty()) view.reasoning = join(reasoning);
  return view;
}

// A continuation's view folded into its message's: texts and reasoning joined, lines appended,
// its open question and status (when it has them) taking the message's place.
void fold_into(TranscriptView& target, TranscriptView view) {
  // The target keeps its own id, role, creation time and device, so the merged message is still
  // identified by its first entry. Separators are added only between two non-empty texts.
  if (!view.text.empty()) {
    if (!target.text.empty()) target.text += "\n\n";
    target.text += view.text;
  }
  if (view.reasoning)
    target.reasoning =
        target.reasoning ? *target.reasoning + "\n\n" + *view.reasoning : *view.reasoning;
  for (auto& line : view.tools) target.tools.push_back(std::move(line));
  for (auto& error : view.errors) target.errors.push_back(std::move(error));
  // A continuation without an open question leaves an earlier one standing; it does not clear it.
  if (view.pending_input) target.pending_input = std::move(view.pending_input);
  if (view.status) target.status = view.status;
}

// Must agree with how entry_view treats Input parts. latest_pending_input picks a message by this
// test and then returns the question entry_view finds in it.
bool has_open_question(const chat_doc::SessionMessageEntry& entry) {
  for (const auto& part : entry.parts) {
    if (const auto* input = std::get_if<MessagePart::Input>(&part.value); input && !input->resolved)
      return true;
  }
  return false;
}

// Entries of either form: built, or outlined.
template <class Entry>
std::vector<FoldedMessage> fold_entries(const std::vector<Entry>& entries) {
  // Messages come out in the order of their first entries. For A, B and C, with C continuing A,
  // the result is {0, 2} and {1}.
  std::vector<FoldedMessage> messages;
  messages.reserve(entries.size());
  // Without continuations every entry is a message of its own.
  if (std::ranges::none_of(entries,
                           [](const auto& entry) { return entry.continuation_of.has_value(); })) {
    for (std::size_t i = 0; i < entries.size(); ++i) messages.push_back(FoldedMessage{{i}});
    return messages;
  }
  // Each message's index by its id (the first message of an id wins).
  std::unordered_map<std::string_view, std::size_t> message_at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.continuation_of) {
      // Only the ids of messages are in the map. An entry that continues an unseen id, or the id
      // of an entry already folded into a message, becomes a message of its own.
      if (auto found = message_at.find(*entry.continuation_of); found != message_at.end()) {
        messages[found->second].entries.push_back(i);
        continue;
      }
    }
    // The key points into the entry, which outlives the map.
    message_at.emplace(std::string_view(entry.id), messages.size());
    messages.push_back(FoldedMessage{{i}});
  }
  return messages;
}

}  // namespace

std::vector<FoldedMessage> fold_transcript(
    const std::vector<chat_doc::SessionMessageEntry>& entries) {
  return fold_entries(entries);
}

std::vector<FoldedMessage> fold_transcript(const std::vector<chat_doc::EntryOutline>& entries) {
  return fold_entries(entries);
}

TranscriptView render_message(const std::vector<chat_doc::SessionMessageEntry>& entries,
                              const FoldedMessage& message, bool include_reasoning,
                              bool include_tools) {
  // Needs a message with at least one entry, which fold_entries ensures. The entries are folded in
  // stored order, so later text follows earlier text and the last status present wins.
  TranscriptView view =
      entry_view(entries[message.entries.front()], include_reasoning, include_tools);
  for (std::size_t k = 1; k < message.entries.size(); ++k)
    fold_into(view, entry_view(entries[message.entries[k]], include_reasoning, include_tools));
  return view;
}

std::vector<TranscriptView> render_transcript_text(
    const std::vector<chat_doc::SessionMessageEntry>& entries, bool include_reasoning,
    bool include_tools) {
  std::vector<TranscriptView> views;
  for (const auto& message : fold_transcript(entries))
    views.push_back(render_message(entries, message, include_reasoning, include_tools));
  return views;
}

json::object render_transcript_json(const TranscriptView& view) {
  json::object out;
  out["id"] = view.id;
  out["role"] = chat_doc::entry_role_word(view.role);
  // createdAtIso is an empty string when the time is out of range, while createdAt still holds the
  // raw number. Status, reasoning, tools, pendingInput and errors are left out when there is
  // nothing to put in them.
  out["createdAt"] = view.created_at;
  out["createdAtIso"] = iso_of(view.created_at);
  out["deviceId"] = view.device_id;
  if (view.status) out["status"] = chat_doc::entry_status_word(*view.status);
  out["text"] = view.text;
  if (view.reasoning) out["reasoning"] = *view.reasoning;
  if (!view.tools.empty()) {
    json::array tools;
    for (const auto& line : view.tools) tools.push_back(json::string(line));
    out["tools"] = std::move(tools);
  }
  if (view.pending_input) out["pendingInput"] = *view.pending_input;
  if (!view.errors.empty()) {
    json::array errors;
    for (const auto& error : view.errors) errors.push_back(json::string(error));
    out["errors"] = std::move(errors);
  }
  return out;
}

std::optional<json::object> latest_pending_input(const std::vector<TranscriptView>& views) {
  // Searches from the last message back, so the newest message with an open question wins over
  // older ones.
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if (it->pending_input) return *it->pending_input;
  }
  return std::nullopt;
}

std::optional<json::object> latest_pending_input(
    const std::vector<chat_doc::SessionMessageEntry>& entries,
    const std::vector<FoldedMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const bool open = std::ranges::any_of(
        it->entries, [&](std::size_t i) { return has_open_question(entries[i]); });
    // Messages are tested on their parts first, so only the chosen one is rendered. Reasoning and
    // tool lines are switched off because just the question is used.
    if (open) return render_message(entries, *it, false, false).pending_input;
  }
  return std::nullopt;
}

std::expected<TranscriptView, util::JsonError> render_message(
    const std::vector<chat_doc::EntryOutline>& entries, const FoldedMessage& message,
    bool include_reasoning, bool include_tools) {
  std::vector<chat_doc::SessionMessageEntry> built;
  // Only this message's entries are built, so their indexes must be renumbered to match the
  // smaller vector: a message {2, 5} is rendered as {0, 1}. The first entry that fails to build
  // ends the call with its error.
  FoldedMessage local;
  for (const std::size_t i : message.entries) {
    auto entry = entries[i].build();
    if (!entry) return std::unexpected(entry.error());
    local.entries.push_back(built.size());
    built.push_back(std::move(*entry));
  }
  return render_message(built, local, include_reasoning, include_tools);
}

std::expected<std::optional<json::object>, util::JsonError> latest_pending_input(
    const std::vector<chat_doc::EntryOutline>& entries,
    const std::vector<FoldedMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const bool open =
        std::ranges::any_of(it->entries, [&](std::size_t i) { return entries[i].open_question; });
    // The outline's flag lets messages without a question be passed over unbuilt, so a malformed
    // entry in one of them raises no error here.
    if (!open) continue;
    auto view = render_message(entries, *it, false, false);
    if (!view) return std::unexpected(view.error());
    // The search ends at the flagged message whatever its build shows: if no open question is
    // found in it, the result is empty and older messages are not tried.
    return std::move(view->pending_input);
  }
  return std::nullopt;
}

}  // namespace rovedizi::mcp::transcript
