/*
 * Keeps one state per chat in a map behind one mutex, filled by parse_report and read back by the
 * other public methods. A console or error body is read into typed values before the lock is
 * taken, so a refused report neither creates a state nor pushes another chat out. The public
 * methods take the lock; find and find_or_create expect it to be held already, and the mutex can't
 * be locked twice by one thread. Both advance a use counter, which decides the chat to drop when
 * the table is full.
 */
#include "engine/devices/design/page_state.h"

#include <algorithm>
#include <chrono>

#include "engine/devices/design/page_checks.h"
#include "engine/wire/rpc_types/design_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "util/ascii.h"

namespace rovedizi::design {

namespace {

// Folds the reported words, in any case, into five: "WARN" and "warning" become "warn", "Trace"
// becomes "debug", and an unknown or missing level becomes "log".
std::string console_level(std::string_view reported) {
  const std::string lower = util::ascii_lower(reported);
  if (lower == "warning" || lower == "warn") return "warn";
  if (lower == "info" || lower == "error") return lower;
  if (lower == "debug" || lower == "trace") return "debug";
  return "log";
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch would turn into a huge number in the unsigned cast, so it counts
  // as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool ends_with_page(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    // The size test must come first: with a path shorter than the suffix the subtraction would
    // wrap and substr would throw.
    return path.size() >= suffix.size() &&
           util::ascii_iequals(path.substr(path.size() - suffix.size()), suffix);
  };
  return ends(".html") || ends(".htm");
}

}  // namespace

DesignPageState* DesignPageTable::find(const std::string& chat_id) {
  // Counted even when the chat is not found; find_or_create relies on that to stamp a new state
  // with a number no other state has.
  ++uses_;
  auto it = states_.find(chat_id);
  if (it == states_.end()) return nullptr;
  it->second.last_use = uses_;
  return &it->second;
}

DesignPageState& DesignPageTable::find_or_create(const std::string& chat_id) {
  if (auto* found = find(chat_id)) return *found;
  // Room is made before the insertion, so the table never exceeds kPageChats. The smallest
  // last_use marks the chat to drop, found by a scan of the whole map.
  if (states_.size() >= kPageChats) {
    auto oldest = std::min_element(
        states_.begin(), states_.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    states_.erase(oldest);
  }
  auto& state = states_[chat_id];
  state.last_use = uses_;
  return state;
}

std::optional<std::string> DesignPageTable::parse_report(const std::string& chat_id,
                                                         std::string_view kind,
                                                         boost::json::object body) {
  if (kind == "console" || kind == "error") {
    auto report = rpc_types::read_params<rpc_types::ConsoleReport>(body);
    if (!report) return "bad " + std::string(kind) + " report: " + report.error().message;
    rpc_types::DesignConsoleEntry entry;
    // An "error" report is stored as level "error" and uncaught whatever level its body names.
    entry.level = kind == "error" ? "error" : console_level(report->level ? *report->level : "");
    entry.message = cut_text(*report->message, kConsoleTextChars);
    if (report->source) entry.source = *report->source;
    if (report->line) entry.line = *report->line;
    if (report->stack) entry.stack = cut_text(*report->stack, kStackChars);
    entry.uncaught.value = kind == "error";
    // Stamped with this machine's clock on arrival; no time is taken from the report.
    entry.at = now_ms();
    std::lock_guard lock(mutex_);
    auto& state = find_or_create(chat_id);
    while (state.console.size() >= kConsoleEntries) state.console.pop_front();
    state.console.push_back(std::move(entry));
    return std::nullopt;
  }
  if (kind == "loaded") {
    std::lock_guard lock(mutex_);
    auto& state = find_or_create(chat_id);
    // A load starts a fresh console, so entries of the previous page don't mix with the new one's.
    // The selection is left as it was.
    state.console.clear();
    state.page = std::move(body);
    return std::nullopt;
  }
  if (kind == "selection") {
    // Starts as null, which clears the stored selection. A "selection" key supplies the value,
    // even null; without that key a non-empty body is itself the selection, and an empty body
    // leaves the null.
    boost::json::value selection;
    if (auto it = body.find("selection"); it != body.end())
      selection = it->value();
    else if (!body.empty())
      selection = std::move(body);
    std::lock_guard lock(mutex_);
    auto& state = find_or_create(chat_id);
    if (selection.is_null())
      state.selection.reset();
    else
      state.selection = std::move(selection);
    return std::nullopt;
  }
  return "unknown design report kind: " + std::string(kind);
}

rpc_types::DesignConsoleResult DesignPageTable::page_console(const std::string& chat_id,
                                                             bool clear) {
  rpc_types::DesignConsoleResult result;
  std::lock_guard lock(mutex_);
  auto* state = find(chat_id);
  if (!state) return result;
  if (clear) {
    result.entries.assign(std::make_move_iterator(state->console.begin()),
                          std::make_move_iterator(state->console.end()));
    // Moving out the entries leaves emptied ones in the deque; they must be removed too, or the
    // next read would return them.
    state->console.clear();
  } else {
    result.entries.assign(state->console.begin(), state->console.end());
  }
  if (state->page) result.page = boost::json::value(*state->page);
  return result;
}

std::optional<boost::json::value> DesignPageTable::page_selection(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  auto* state = find(chat_id);
  if (!state || !state->selection) return std::nullopt;
  return *state->selection;
}

std::optional<std::string> DesignPageTable::open_design_path(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  auto* state = find(chat_id);
  if (!state || !state->page) return std::nullopt;
  auto it = state->page->find("path");
  // The load report is stored unchecked, so "path" may be missing or of another type; both count
  // as no open design.
  if (it == state->page->end() || !it->value().is_string()) return std::nullopt;
  std::string path(it->value().as_string());
  if (!ends_with_page(path)) return std::nullopt;
  return path;
}

void DesignPageTable::forget_chat(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  states_.erase(chat_id);
}

std::size_t DesignPageTable::size() const {
  std::lock_guard lock(mutex_);
  return states_.size();
}

}  // namespace rovedizi::design
