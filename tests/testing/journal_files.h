#pragma once

// The files an engine process leaves in its data directory, read the way a person would look
// at them: a chat's run journal and the small files beside it, and when its document was last
// stored in docs.sqlite3.

#include <sqlite3.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::tests {

// The first file under `root` with this name; empty when there is none.
inline std::filesystem::path find_file(const std::filesystem::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// The chat's journal lines, wherever under the data directory the profile keeps its journals.
// A line still being written (no line feed yet) is left out.
inline std::vector<boost::json::object> journal(const std::filesystem::path& data_dir,
                                                const std::string& chat) {
  std::ifstream in(find_file(data_dir, chat + ".jsonl"), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<boost::json::object> out;
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end == start) continue;
    boost::system::error_code ec;
    auto value = boost::json::parse(std::string_view(all).substr(start, end - start), ec);
    if (!ec && value.is_object()) out.push_back(value.as_object());
  }
  return out;
}

inline std::vector<std::string> event_types(const std::vector<boost::json::object>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(l.at("event").at("type").as_string());
  return out;
}

// The text of a file beside the chat's journal (".resume", ".shutdown", ".stopped"); none when
// it does not exist.
inline std::optional<std::string> journal_side_file(const std::filesystem::path& data_dir,
                                                    const std::string& chat,
                                                    const std::string& extension) {
  auto journal_file = find_file(data_dir, chat + ".jsonl");
  if (journal_file.empty()) return std::nullopt;
  auto path = journal_file.parent_path() / (chat + extension);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// When the chat's document was last stored (Unix ms), read from docs.sqlite3 while the engine
// runs; none before the first save.
inline std::optional<std::int64_t> snapshot_saved_at(const std::filesystem::path& data_dir,
                                                     const std::string& chat) {
  auto file = find_file(data_dir, "docs.sqlite3");
  if (file.empty()) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT saved_at FROM snapshots WHERE doc_id = ?1", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace rovedizi::tests
