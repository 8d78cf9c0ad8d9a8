#pragma once

// Damaged SQLite files of the engine's own stores, found before anything writes to them: a look
// at every page of a database as it lies on disk, a check of its write-ahead log, and the
// moves and copies that keep a damaged file as it was found. Every call blocks (file I/O and
// SQLite): run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rovedizi::store {

// What a look at every page of a database file says.
struct PageFinding {
  enum class Verdict {
    Whole,    // every page reads (or there is no file yet)
    Damaged,  // SQLite says it is not a database, or a page is corrupt
    Unread,   // the look itself failed otherwise (the open or a read): no word on damage
  };
  Verdict verdict = Verdict::Whole;
  std::string detail;  // SQLite's text for Damaged and Unread
};

// Opens `path` without creating it and checks every page, with its write-ahead log as found.
// Nothing is checkpointed and nothing is written to the database or its log, so a damaged file
// can then be set aside exactly as it was found.
PageFinding check_pages(const std::filesystem::path& path);

// Moves a damaged database and its "-wal" and "-shm" files aside under one new name,
// "<name>.corrupt-<ms>" (the companions keep their suffixes). The new path of the database.
std::expected<std::filesystem::path, std::error_code> set_aside_database(
    const std::filesystem::path& path);

// What the write-ahead log beside a database holds, as SQLite will read it.
struct LogFinding {
  bool damaged = false;        // the log holds frames SQLite will pass over as broken
  std::uint64_t readable = 0;  // committed frames SQLite will read
  std::uint64_t size = 0;      // the log's length in bytes
};

// Reads "<path>-wal" (nothing there: not damaged). SQLite stops reading at the first frame of
// the log's current run that fails its checksum and drops every commit after it. A log is
// damaged when its header does not check out while frames follow it, or when a commit is lost
// so: a frame within those the wal-index ("<path>-shm", as the last writer left it) counts as
// committed fails or is cut short, a commit frame of the current run fails, or one follows a
// frame that failed. A torn tail (frames after the last commit cut short or failing, as a write
// cut by a full disk or a kill leaves them) and frames left from an earlier run (their salts
// differ) are no damage. An I/O failure comes back as its error.
std::expected<LogFinding, std::error_code> check_log(const std::filesystem::path& path);

// When the write-ahead log beside `path` is damaged: copies it as found to
// "<name>-wal.corrupt-<ms>" beside it (owner-only, synced), warns once naming `store` and the
// copy, and returns the copy's path. A log that checks out, or one that cannot be read or
// copied (warned), returns nothing; the caller opens the database either way.
std::optional<std::filesystem::path> keep_damaged_log(const std::filesystem::path& path,
                                                      std::string_view store);

}  // namespace rovedizi::store
