#pragma once

// Each chat's design page state as the application reports it: the console of the open page
// (newest 200 entries), the last load report and the user's last selection. At most 64 chats
// keep a state; a new chat's first report drops the one used longest ago. Nothing is saved:
// a restarted engine starts with no state.
//
// Thread-safe: one lock guards the whole table for the duration of one operation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/engine_results.h"

namespace rovedizi::design {

inline constexpr std::size_t kConsoleEntries = 200;
inline constexpr std::size_t kPageChats = 64;
inline constexpr std::size_t kStackChars = 4'000;

struct DesignPageState {
  std::deque<rpc_types::DesignConsoleEntry> console;  // oldest first
  std::optional<boost::json::object> page;
  std::optional<boost::json::value> selection;
  std::uint64_t last_use = 0;
};

class DesignPageTable {
 public:
  // Stores one report ("loaded", "console", "error" or "selection"); the error text of a report
  // refused (unknown kind, a body that does not fit), which changes nothing.
  std::optional<std::string> parse_report(const std::string& chat_id, std::string_view kind,
                                          boost::json::object body);
  // The chat's entries and page; with `clear` the entries are taken out (the page stays).
  rpc_types::DesignConsoleResult page_console(const std::string& chat_id, bool clear);
  std::optional<boost::json::value> page_selection(const std::string& chat_id);
  // The last load report's "path" when it is a text ending in .html or .htm (any case).
  std::optional<std::string> open_design_path(const std::string& chat_id);
  void forget_chat(const std::string& chat_id);
  std::size_t size() const;

 private:
  // The chat's state counted as used; null when it has none.
  DesignPageState* find(const std::string& chat_id);
  DesignPageState& find_or_create(const std::string& chat_id);

  mutable std::mutex mutex_;
  std::map<std::string, DesignPageState, std::less<>> states_;
  std::uint64_t uses_ = 0;
};

}  // namespace rovedizi::design
