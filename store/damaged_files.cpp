#include "store/damaged_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "util/atomic_file.h"
#include "util/sqlite.h"
#include "util/time.h"

namespace rovedizi::store {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

std::string corrupt_suffix() {
  return ".corrupt-" + std::to_string(util::now_unix_ms());
}

}  // namespace

PageFinding check_pages(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto db = util::sqlite::Database::open(path, false);
  if (!db) {
    const auto verdict =
        db.error().is_corrupt() ? PageFinding::Verdict::Damaged : PageFinding::Verdict::Unread;
    return {verdict, db.error().message};
  }
  // The look leaves the log where it is: a checkpoint at the close would write the log into
  // the file and change the file before it can be set aside.
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto stmt = db->prepare("PRAGMA quick_check(1)");
  if (!stmt) {
    const auto verdict =
        stmt.error().is_corrupt() ? PageFinding::Verdict::Damaged : PageFinding::Verdict::Unread;
    return {verdict, stmt.error().message};
  }
  auto row = stmt->step();
  if (!row) {
    const auto verdict =
        row.error().is_corrupt() ? PageFinding::Verdict::Damaged : PageFinding::Verdict::Unread;
    return {verdict, row.error().message};
  }
  if (!*row || stmt->column_type(0) != util::sqlite::ColumnType::Text)
    return {PageFinding::Verdict::Damaged, "damaged pages"};
  std::string said = stmt->column_text(0);
  if (said == "ok") return {};
  return {PageFinding::Verdict::Damaged, "damaged pages: " + said};
}

std::expected<fs::path, std::error_code> set_aside_database(const fs::path& path) {
  const std::string suffix = corrupt_suffix();
  const fs::path aside = with_suffix(path, suffix);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return std::unexpected(ec);
  for (const char* companion : {"-wal", "-shm"}) {
    const fs::path from = with_suffix(path, companion);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, with_suffix(aside, companion), ec);
    if (ec) return std::unexpected(ec);
  }
  if (auto synced = util::sync_folder(path.parent_path()); !synced)
    return std::unexpected(synced.error());
  return aside;
}

namespace {

constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kMagicLittleEndian = 0x377f0682;
constexpr std::uint32_t kMagicBigEndian = 0x377f0683;
constexpr std::uint32_t kLogVersion = 3007000;

std::uint32_t big_endian_at(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// SQLite's running checksum over 8-byte steps of `bytes`, its words read in the log's order.
struct Checksum {
  bool big_endian = false;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      s0 += word_at(bytes + at) + s1;
      s1 += word_at(bytes + at + 4) + s0;
    }
  }
  std::uint32_t word_at(const unsigned char* p) const {
    if (big_endian) return big_endian_at(p);
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }
};

struct LogHeader {
  std::uint32_t page_size = 0;
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::array<unsigned char, 8> salt_bytes{};
  Checksum checksum;
};

// The wal-index header at the start of "<name>-shm": two copies of 48 bytes in the writer's own
// byte order, its mxFrame the number of frames the last finished commit reached, its salts the
// log header's bytes. A killed writer leaves it as it was after its last commit.
constexpr std::size_t kIndexHeaderSize = 48;
constexpr std::uint32_t kIndexVersion = 3007000;

std::uint32_t native_at(const unsigned char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The frames the last commit reached, by a wal-index left beside the log whose copies agree and
// whose salts are the log's; nothing when there is no such index (then a torn tail cannot be
// told from a cut).
std::optional<std::uint32_t> committed_frames(const fs::path& index, const LogHeader& header) {
  std::ifstream in(index, std::ios::binary);
  std::array<unsigned char, 2 * kIndexHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (static_cast<std::size_t>(in.gcount()) < bytes.size()) return std::nullopt;
  const unsigned char* first = bytes.data();
  if (std::memcmp(first, first + kIndexHeaderSize, kIndexHeaderSize) != 0) return std::nullopt;
  if (native_at(first) != kIndexVersion || first[12] != 1) return std::nullopt;
  if (std::memcmp(first + 32, header.salt_bytes.data(), header.salt_bytes.size()) != 0)
    return std::nullopt;
  return native_at(first + 16);
}

std::optional<LogHeader> read_header(const std::array<unsigned char, kLogHeaderSize>& bytes) {
  const std::uint32_t magic = big_endian_at(bytes.data());
  if (magic != kMagicLittleEndian && magic != kMagicBigEndian) return std::nullopt;
  if (big_endian_at(bytes.data() + 4) != kLogVersion) return std::nullopt;
  LogHeader header;
  header.page_size = big_endian_at(bytes.data() + 8);
  if (header.page_size == 1) header.page_size = 65536;
  const bool power_of_two = (header.page_size & (header.page_size - 1)) == 0;
  if (header.page_size < 512 || header.page_size > 65536 || !power_of_two) return std::nullopt;
  header.salt1 = big_endian_at(bytes.data() + 16);
  header.salt2 = big_endian_at(bytes.data() + 20);
  std::memcpy(header.salt_bytes.data(), bytes.data() + 16, header.salt_bytes.size());
  header.checksum.big_endian = magic == kMagicBigEndian;
  header.checksum.add(bytes.data(), 24);
  if (header.checksum.s0 != big_endian_at(bytes.data() + 24) ||
      header.checksum.s1 != big_endian_at(bytes.data() + 28))
    return std::nullopt;
  return header;
}

bool same_run(const LogHeader& header, const unsigned char* frame) {
  return big_endian_at(frame + 8) == header.salt1 && big_endian_at(frame + 12) == header.salt2;
}

// Walks the frames after the header as SQLite's recovery does, then looks past the first
// frame that fails for frames of the same run. Only a lost commit is damage: a frame that fails
// (or is cut short) within the frames the wal-index says were committed, a commit frame of this
// run that fails, or one that follows a frame that failed. Past the last commit, frames that
// fail or are cut short are a write that never finished (a full disk, a kill mid-write): no
// commit stood in them, so SQLite passing over them costs nothing.
LogFinding walk_frames(std::istream& in, LogFinding found, LogHeader header,
                       std::optional<std::uint32_t> committed) {
  std::vector<unsigned char> frame(kFrameHeaderSize + header.page_size);
  bool broken = false;
  std::uint64_t frames = 0;
  std::uint64_t position = 0;  // of this frame in the log, from 1
  while (true) {
    in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    ++position;
    const bool was_committed = committed && position <= *committed;
    if (got < frame.size()) {
      if (was_committed) found.damaged = true;
      break;
    }
    if (!same_run(header, frame.data())) {
      broken = true;
      if (was_committed) found.damaged = true;
      continue;
    }
    const bool commit = big_endian_at(frame.data() + 4) != 0;
    if (broken) {
      if (commit) found.damaged = true;
      continue;
    }
    Checksum next = header.checksum;
    next.add(frame.data(), 8);
    next.add(frame.data() + kFrameHeaderSize, header.page_size);
    const bool valid = big_endian_at(frame.data()) != 0 &&
                       next.s0 == big_endian_at(frame.data() + 16) &&
                       next.s1 == big_endian_at(frame.data() + 20);
    if (!valid) {
      broken = true;
      if (commit || was_committed) found.damaged = true;
      continue;
    }
    header.checksum = next;
    ++frames;
    if (commit) found.readable = frames;
  }
  return found;
}

}  // namespace

std::expected<LogFinding, std::error_code> check_log(const fs::path& path) {
  const fs::path log = with_suffix(path, "-wal");
  std::error_code ec;
  LogFinding found;
  found.size = fs::file_size(log, ec);
  if (ec == std::errc::no_such_file_or_directory) return LogFinding{};
  if (ec) return std::unexpected(ec);
  if (found.size == 0) return found;
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::array<unsigned char, kLogHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (static_cast<std::size_t>(in.gcount()) < bytes.size()) {
    found.damaged = true;  // a header cut short
    return found;
  }
  auto header = read_header(bytes);
  if (!header) {
    // SQLite reads no frame of a log whose header does not check out.
    found.damaged = found.size > kLogHeaderSize;
    return found;
  }
  found = walk_frames(in, found, *header, committed_frames(with_suffix(path, "-shm"), *header));
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return found;
}

namespace {

std::expected<void, std::error_code> copy_synced(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return std::unexpected(ec);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return std::unexpected(ec);
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) return std::unexpected(std::error_code(error, std::generic_category()));
  return util::sync_folder(to.parent_path());
}

}  // namespace

std::optional<fs::path> keep_damaged_log(const fs::path& path, std::string_view store) {
  auto found = check_log(path);
  if (!found) {
    spdlog::warn("{}: write-ahead log unreadable path={} error={}", store, path.string() + "-wal",
                 found.error().message());
    return std::nullopt;
  }
  if (!found->damaged) return std::nullopt;
  const fs::path log = with_suffix(path, "-wal");
  const fs::path copy = with_suffix(log, corrupt_suffix());
  if (auto copied = copy_synced(log, copy); !copied) {
    spdlog::warn("{}: write-ahead log damaged; no copy kept path={} error={}", store, log.string(),
                 copied.error().message());
    return std::nullopt;
  }
  spdlog::warn(
      "{}: write-ahead log damaged; a copy kept, the commits after the damage are lost path={} "
      "copy={} readable_frames={} size={}",
      store, log.string(), copy.string(), found->readable, found->size);
  return copy;
}

}  // namespace rovedizi::store
