// What a restarted engine holds, read through its own methods and its files.
#include "tests/campaign/engine_reads.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include <boost/json.hpp>

#include "tests/campaign/campaign.h"
#include "tests/testing/journal_files.h"
#include "util/json_write.h"

namespace rovedizi::campaign {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The first part with a string text stands for the entry; an entry without one gives the empty
// string.
std::string text_of(const json::object& entry) {
  const auto* parts = entry.if_contains("parts");
  if (!parts || !parts->is_array()) return {};
  for (const auto& p : parts->as_array()) {
    const auto* t = p.is_object() ? p.as_object().if_contains("text") : nullptr;
    if (t && t->is_string()) return std::string(t->as_string());
  }
  return {};
}

// A missing status reads as empty, which holds_of treats as not complete.
std::string status_of(const json::object& entry) {
  const auto* s = entry.if_contains("status");
  return s && s->is_string() ? std::string(s->as_string()) : std::string();
}

}  // namespace

// Goes through the transcript in order and credits each assistant entry to the user entry before
// it. For user A, two complete replies, user B and an unfinished reply, it gives A 2 replies, B 0,
// and reply_complete false.
ChatHolds holds_of(std::uint16_t port, const std::string& token, const std::string& chat) {
  ChatHolds out;
  auto item = first_item(port, token, "WatchDocMessages", json::object{{"chatId", chat}});
  // Returns before `read` is set, so a transcript that could not be read differs from an empty
  // one.
  if (!item || !item->is_object() || !item->as_object().contains("reset")) return out;
  out.read = true;
  std::string last_user;
  bool replied = false;
  bool all_complete = true;
  for (const auto& e : item->at("reset").as_array()) {
    if (!e.is_object()) continue;
    const auto& entry = e.as_object();
    const auto* role = entry.if_contains("role");
    if (!role) continue;
    if (*role == "user") {
      last_user = text_of(entry);
      ++out.entries[last_user];
      // Makes sure a message without a reply is listed with 0, and keeps the count when the same
      // text came before.
      out.replies[last_user] = std::max(out.replies[last_user], 0);
      // Started over at each user entry, so reply_complete speaks of the last user message alone.
      replied = false;
      all_complete = true;
    } else if (*role == "assistant") {
      replied = true;
      if (status_of(entry) == "complete") {
        ++out.replies[last_user];
      } else {
        all_complete = false;
      }
    }
  }
  // Needs at least one assistant entry after that message, and none of them unfinished.
  out.reply_complete = replied && all_complete;
  auto queue = first_item(port, token, "WatchQueue", json::object{{"chatId", chat}});
  if (queue && queue->is_object()) {
    if (const auto* items = queue->as_object().if_contains("items"); items && items->is_array()) {
      for (const auto& m : items->as_array()) {
        const auto* text = m.is_object() ? m.as_object().if_contains("text") : nullptr;
        if (text && text->is_string()) ++out.queued[std::string(text->as_string())];
      }
    }
  }
  return out;
}

std::optional<std::map<std::string, ListedChat>> listed_chats(std::uint16_t port,
                                                              const std::string& token) {
  auto item = first_item(port, token, "WatchChats", json::object{});
  if (!item) return std::nullopt;
  const json::array* rows = item->if_array();
  // The rows may be the item itself or an array inside an object; with several arrays the last one
  // is taken. `rows` points into `item`, which must outlive the loop below.
  if (!rows && item->is_object()) {
    for (const auto& [key, v] : item->as_object())
      if (v.is_array()) rows = &v.as_array();
  }
  if (!rows) return std::nullopt;
  std::map<std::string, ListedChat> out;
  for (const auto& row : *rows) {
    const auto* o = row.if_object();
    if (!o || !o->contains("id")) continue;
    const auto* title = o->if_contains("title");
    const auto* archived = o->if_contains("archived");
    // A title that is no string reads "null" and a missing archived flag "live", the words the
    // ledger's registers use, so the two can be compared directly.
    out[std::string(o->at("id").as_string())] =
        ListedChat{title && title->is_string() ? std::string(title->as_string()) : "null",
                   archived && archived->is_bool() && archived->as_bool() ? "archived" : "live"};
  }
  return out;
}

// A file that cannot be opened gives the empty string, the same as an empty file.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string journal_summary(const fs::path& data_dir, const std::string& chat) {
  std::string out;
  for (const auto& line : tests::journal(data_dir, chat)) {
    const auto* event = line.if_contains("event");
    if (!event || !event->is_object()) continue;
    const auto& e = event->as_object();
    out += "    " + util::json_compact(e.at("type"));
    for (const char* key : {"status", "error", "text"}) {
      // Each value is cut to 80 bytes of its JSON form, to keep a fault's report short.
      if (const auto* v = e.if_contains(key)) out += " " + util::json_compact(*v).substr(0, 80);
    }
    out += "\n";
  }
  return out;
}

// Gives at most 10 matching lines, each indented and cut to 300 bytes.
std::string lines_naming(const std::string& text, const std::string& needle) {
  std::string out;
  int n = 0;
  for (std::size_t at = 0; at < text.size() && n < 10;) {
    // The last line may have no newline: find then gives npos, and the minimum makes the text's
    // end the line's end.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    // The match must begin before this line ends. In "ab\ncd", "cd" is found at 3, past the first
    // line's end at 2, so only the second line is taken.
    if (text.find(needle, at) < end) {
      out += "    " + text.substr(at, std::min<std::size_t>(end - at, 300)) + "\n";
      ++n;
    }
    at = end + 1;
  }
  return out;
}

// Recognises a resumed run by how the journal's error text begins, so this wording must match the
// engine's or the answer is false.
bool resumed(const fs::path& data_dir, const std::string& chat) {
  for (const auto& line : tests::journal(data_dir, chat)) {
    const auto* event = line.if_contains("event");
    const auto* error =
        event && event->is_object() ? event->as_object().if_contains("error") : nullptr;
    if (error && error->is_string() &&
        std::string_view(error->as_string())
            .starts_with("Run interrupted by engine restart — resuming"))
      return true;
  }
  return false;
}

}  // namespace rovedizi::campaign
