#include "engine/chats/journal/harness_session.h"

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_reader.h"

namespace rovedizi::run_journal {

std::optional<HarnessSession> find_harness_session(const std::filesystem::path& folder,
                                                   std::string_view chat_id) {
  auto warn = [&](const JournalError& error) {
    spdlog::warn("journal scan for harness session failed (chat={}, error={})", chat_id,
                 to_string(error));
  };
  auto reader = open_reader(folder, chat_id);
  if (!reader) {
    warn(reader.error());
    return std::nullopt;
  }
  if (!*reader) return std::nullopt;
  std::optional<std::string> done_session;
  while (true) {
    auto line = (*reader)->read();
    if (!line) {
      warn(line.error());
      return std::nullopt;
    }
    if (!*line) break;
    if ((*line)->seq == 0) continue;
    const auto& event = (*line)->event.value;
    if (const auto* done = std::get_if<harness::event::Done>(&event)) {
      if (!done_session && done->session_id && !done->session_id->empty()) {
        done_session = *done->session_id;
      }
    } else if (const auto* started = std::get_if<harness::event::SessionStarted>(&event)) {
      if (done_session) return HarnessSession{*done_session, started->cwd, started->harness};
      if (!started->session_id.empty()) {
        return HarnessSession{started->session_id, started->cwd, started->harness};
      }
    }
  }
  if (done_session) return HarnessSession{*done_session, "", std::nullopt};
  return std::nullopt;
}

}  // namespace rovedizi::run_journal
