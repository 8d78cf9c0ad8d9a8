#pragma once

// What a restarted engine holds, as the kill campaign's checks read it: a chat's transcript and
// queue, the chat listing, a chat's journal, and the files the engine wrote.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace rovedizi::campaign {

// Per user text of a chat: how often it stands in the transcript, the most complete replies
// one of its entries has, and how often it waits in the queue.
struct ChatHolds {
  bool read = false;
  std::map<std::string, int> entries;
  std::map<std::string, int> replies;
  std::map<std::string, int> queued;
  bool reply_complete = false;  // the last user entry has an assistant entry after it, all complete
};

// What `chat` holds, as WatchDocMessages and WatchQueue show it; not `read` when its transcript
// could not be had.
ChatHolds holds_of(std::uint16_t port, const std::string& token, const std::string& chat);

// A chat as WatchChats lists it: its title ("null" when it has none), "archived" or "live".
struct ListedChat {
  std::string title;
  std::string archived;
};

// The chats WatchChats lists, by id; none when the listing could not be had.
std::optional<std::map<std::string, ListedChat>> listed_chats(std::uint16_t port,
                                                              const std::string& token);

// The bytes of the file at `path`; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// The chat's journal, one line per event: its type, and a done line's status and error.
std::string journal_summary(const std::filesystem::path& data_dir, const std::string& chat);

// The lines of `text` that hold `needle`, indented, at most 10.
std::string lines_naming(const std::string& text, const std::string& needle);

// Whether a restart resumed a turn of the chat.
bool resumed(const std::filesystem::path& data_dir, const std::string& chat);

}  // namespace rovedizi::campaign
