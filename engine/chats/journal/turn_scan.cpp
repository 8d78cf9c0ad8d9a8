/*
 * Answers questions about a chat's past from its journal alone. Finding the chats reads only file
 * names; the other calls open a reader and walk lines from the newest backwards, stopping once the
 * answer is known. The scan of the last turn gathers its flags on the way back and depends on that
 * newest-first order.
 */
#include "engine/chats/journal/turn_scan.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/journal_reader.h"
#include "util/utf8.h"

namespace rovedizi::run_journal {

namespace ev = harness::event;

namespace {

bool is_output(const harness::AgentEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TextDelta> || std::is_same_v<T, ev::ReasoningDelta>) {
          return !util::is_blank(e.text);
        } else {
          // Kinds not named here, such as Done, SessionStarted and InputResolved, are no output.
          return std::is_same_v<T, ev::GeneratedImage> || std::is_same_v<T, ev::Visual> ||
                 std::is_same_v<T, ev::HtmlPage> ||
                 std::is_same_v<T, ev::AssistantMessageCompleted> ||
                 std::is_same_v<T, ev::ToolCall> || std::is_same_v<T, ev::ToolResult> ||
                 std::is_same_v<T, ev::InputRequested> || std::is_same_v<T, ev::Steered>;
        }
      },
      event.value);
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> list_journal_chats(
    const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto& path = it->path();
    if (path.extension() != ".jsonl") continue;
    if (auto chat_id = chat_id_from_stem(path.stem().string())) out.push_back(std::move(*chat_id));
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<harness::AgentEvent> newest_event(const std::filesystem::path& folder,
                                                std::string_view chat_id) {
  auto reader = open_reader(folder, chat_id);
  if (!reader || !*reader) return std::nullopt;
  auto line = (*reader)->read();
  if (!line || !*line) return std::nullopt;
  return std::move((*line)->event);
}

std::optional<ev::Done> newest_done(const std::filesystem::path& folder, std::string_view chat_id) {
  auto reader = open_reader(folder, chat_id);
  if (!reader || !*reader) return std::nullopt;
  for (;;) {
    auto line = (*reader)->read();
    if (!line || !*line) return std::nullopt;
    if (const auto* done = std::get_if<ev::Done>(&(*line)->event.value)) return *done;
  }
}

TurnTail scan_last_turn(const std::filesystem::path& folder, std::string_view chat_id,
                        bool pass_newest_done) {
  TurnTail tail;
  auto reader = open_reader(folder, chat_id);
  if (!reader || !*reader) {
    // A journal that was not opened was not seen to be empty, so both `empty` and `read` are
    // false.
    tail.empty = false;
    return tail;
  }
  // An answer is newer than its question and so is met first: its id is kept here until the older
  // InputRequested looks for it. Asked q1 then answered q1 leaves `unanswered` false; answered q2
  // instead leaves q1 open.
  std::set<std::string> resolved;
  bool first = true;
  for (;;) {
    auto line = (*reader)->read();
    if (!line) {
      spdlog::warn("journal tail read failed chat={} error={}", chat_id,
                   engine::journal::to_string(line.error()));
      // Flags gathered before the failure are dropped, since older lines could have changed them.
      return TurnTail{false, false, false, false};
    }
    if (!*line) break;
    const harness::AgentEvent& event = (*line)->event;
    // Whatever line comes first uses this up, a Subagent line too, so a Done further back ends the
    // scan even with `pass_newest_done`.
    const bool newest = std::exchange(first, false);
    if (std::holds_alternative<ev::Done>(event.value)) {
      if (newest && pass_newest_done) continue;
      break;
    }
    // Skipped before `empty` is cleared, so a turn of Subagent lines alone still counts as empty.
    if (std::holds_alternative<ev::Subagent>(event.value)) continue;
    tail.empty = false;
    if (is_output(event)) tail.output = true;
    if (const auto* r = std::get_if<ev::InputResolved>(&event.value)) {
      resolved.insert(r->request_id);
    } else if (const auto* q = std::get_if<ev::InputRequested>(&event.value)) {
      if (!resolved.contains(q->request_id)) tail.unanswered = true;
    }
  }
  tail.read = true;
  return tail;
}

}  // namespace rovedizi::run_journal
