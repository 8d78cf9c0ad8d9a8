#pragma once

// A walk over one chat's journal file from its end towards its start, one readable line at a
// time, newest first. Lines that are not UTF-8, blank or not a valid journal line are skipped
// (the first and last with a warning) and the walk goes on before them. The reader sees the
// file as it was when it was opened: bytes appended later are never read. Reads go backwards
// in blocks of 64 KiB, or as large as the bytes already held when one line is longer.
//
// Owned by one user at a time, takes no lock; blocking file I/O, so keep it off the engine
// thread for long walks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/chats/journal/journal_line.h"
#include "engine/error/journal_error.h"
#include "process/unique_fd.h"

namespace rovedizi::run_journal {

using engine::journal::JournalError;

class JournalReader {
 public:
  // Takes an open, readable descriptor whose current size is `size`, and walks the lines of
  // its bytes from `start` (the start of a line) to `size` only.
  JournalReader(process::UniqueFd file, std::uint64_t size, std::filesystem::path path,
                std::uint64_t start = 0);

  // The next readable line towards the start; none at the start of the file. An I/O error
  // ends the reader: it holds no file afterwards and answers none.
  std::expected<std::optional<JournalLine>, JournalError> read();

 private:
  std::expected<void, JournalError> read_block();
  void finish();

  std::filesystem::path path_;
  process::UniqueFd file_;
  std::uint64_t start_ = 0;
  std::uint64_t unread_ = 0;  // bytes after start_ not read yet
  std::string buffer_;
  bool finished_ = false;
  bool ended_ = false;
};

// The bytes [from, to) of an open file; an I/O error, or one when the file ends before `to`.
std::expected<std::string, JournalError> read_range(int fd, std::uint64_t from, std::uint64_t to);

// The reader of the chat's journal; none when the file does not exist.
std::expected<std::optional<JournalReader>, JournalError> open_reader(
    const std::filesystem::path& folder, std::string_view chat_id);

// The same over a path.
std::expected<std::optional<JournalReader>, JournalError> open_reader_at(
    const std::filesystem::path& path);

}  // namespace rovedizi::run_journal
