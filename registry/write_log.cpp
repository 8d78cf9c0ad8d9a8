#include "registry/write_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/spdlog.h>

#include <cerrno>

#include "store/fault_points.h"
#include "util/atomic_file.h"
#include "util/errno_code.h"
#include "util/hex.h"
#include "util/json_fields.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::registry {

namespace {

std::string checksum_hex(std::string_view text) {
  auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return util::to_hex(std::string_view(bytes, 4));
}

// The operations of one record line (without its line feed), or nothing when it is damaged.
std::optional<std::vector<RowOp>> read_record(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  const std::string_view body = line.substr(9);
  if (line.substr(0, 8) != checksum_hex(body)) return std::nullopt;
  auto parsed = util::json_fields::parse_stored_text(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<RowOp> ops;
  for (const auto& element : parsed->get_array()) {
    auto op = read_op(element);
    if (!op) return std::nullopt;
    ops.push_back(std::move(*op));
  }
  return ops;
}

// Moves `clock` up to `stamp` (milliseconds, "-", counter, "-", device) when it is later.
void observe_stamp(HlcClock& clock, std::string_view stamp) {
  if (stamp.size() < 21 || stamp[13] != '-' || stamp[20] != '-') return;
  std::int64_t ms = 0;
  std::uint32_t counter = 0;
  for (char c : stamp.substr(0, 13)) {
    if (c < '0' || c > '9') return;
    ms = ms * 10 + (c - '0');
  }
  for (char c : stamp.substr(14, 6)) {
    if (c < '0' || c > '9') return;
    counter = counter * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (ms > clock.last_ms || (ms == clock.last_ms && counter > clock.counter)) {
    clock.last_ms = ms;
    clock.counter = counter;
  }
}

bool changes_replica(const Registry& registry, const RowOp& op) {
  return apply_op_to_row(overlaid_row(registry, op.kind, op.id), op).changed;
}

bool sync_file(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool cut_to(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool is_zero_fill(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Whether the failure was the file running out of room: a full disk, the user's quota, or
// the process's file size limit.
bool out_of_room(const std::error_code& failure) {
  return failure == std::errc::no_space_on_device || failure == std::errc::file_too_large ||
         failure.value() == EDQUOT;
}

// `text` followed by zero bytes up to the next whole chunk past `offset` + its size.
std::string with_space_after(std::string_view text, std::uint64_t offset) {
  const std::uint64_t end = offset + text.size();
  const std::uint64_t file_end = (end / kWriteLogSpaceChunk + 1) * kWriteLogSpaceChunk;
  std::string bytes;
  bytes.reserve(file_end - offset);
  bytes.append(text);
  bytes.resize(file_end - offset, '\0');
  return bytes;
}

}  // namespace

void append_log_record(std::string& out, const std::vector<RowOp>& ops) {
  std::string body = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) body.push_back(',');
    append_op_json(body, ops[i]);
  }
  body.push_back(']');
  out += checksum_hex(body);
  out.push_back(' ');
  out += body;
  out.push_back('\n');
}

LogContents read_log_text(std::string_view text) {
  LogContents contents;
  std::size_t at = kWriteLogHeader.size();
  if (!text.starts_with(kWriteLogHeader)) {
    contents.clean_end = is_zero_fill(text);
    // Another version's log is not ours to read; a damaged header line is skipped like any
    // damaged line, since each record carries its own checksum.
    const std::size_t end = text.find('\n');
    if (contents.clean_end || text.starts_with("rovedizi registry log ") ||
        end == std::string_view::npos) {
      return contents;
    }
    at = end + 1;
    contents.skipped = 1;
    contents.damaged_before_end = true;
  }
  contents.valid_bytes = at;
  std::string kept(kWriteLogHeader);
  while (at < text.size() && !is_zero_fill(text.substr(at))) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // cut short: the write never finished
    auto ops = read_record(text.substr(at, end - at));
    if (!ops) {
      // A damaged line with only laid-out space after it is a torn last write.
      if (is_zero_fill(text.substr(end + 1))) break;
      ++contents.skipped;
      contents.damaged_before_end = true;
      at = end + 1;
      continue;
    }
    contents.records.push_back(std::move(*ops));
    kept.append(text.substr(at, end + 1 - at));
    at = end + 1;
    if (!contents.damaged_before_end) contents.valid_bytes = at;
  }
  if (contents.damaged_before_end) {
    contents.valid_bytes = kept.size();
    contents.kept = std::move(kept);
    return contents;
  }
  contents.clean_end = is_zero_fill(text.substr(contents.valid_bytes));
  return contents;
}

std::size_t replay_log_records(Registry& registry, const std::vector<std::vector<RowOp>>& records,
                               LoggedRows rows) {
  std::size_t queued = 0;
  for (const auto& record : records) {
    std::vector<RowOp> ops;
    for (const auto& op : record) {
      observe_stamp(registry.clock, op.hlc);
      if (op.clocks) {
        for (const auto& [field, stamp] : *op.clocks) observe_stamp(registry.clock, stamp);
      }
      if (rows == LoggedRows::MaybeLost && op.op == OpKind::Update && op.kind == "chats" &&
          !overlaid_row(registry, op.kind, op.id)) {
        // The row it updated went with the snapshot: its fields are all that is left of it.
        RowOp kept = op;
        kept.op = OpKind::Upsert;
        if (changes_replica(registry, kept)) ops.push_back(std::move(kept));
        continue;
      }
      if (changes_replica(registry, op)) ops.push_back(op);
    }
    queued += ops.size();
    queue_ops(registry, std::move(ops));
  }
  return queued;
}

std::expected<std::pair<std::shared_ptr<WriteLog>, LogContents>, std::error_code> WriteLog::open(
    const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text && text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(text.error());
  }
  const std::string existing = text ? std::move(*text) : std::string();
  LogContents contents = read_log_text(existing);
  if (contents.damaged_before_end || (!existing.empty() && contents.valid_bytes == 0)) {
    // More than a torn last write is lost: keep the whole file for a look later.
    auto aside = path;
    aside += ".damaged-" + std::to_string(util::now_unix_ms());
    std::error_code ec;
    std::filesystem::copy_file(path, aside, ec);
    spdlog::warn("registry: write log damaged, kept a copy path={} records={} skipped={} error={}",
                 aside.string(), contents.records.size(), contents.skipped,
                 ec ? ec.message() : "none");
  } else if (!contents.clean_end) {
    spdlog::warn("registry: dropped a torn last record of the write log bytes={}",
                 existing.size() - contents.valid_bytes);
  }

  std::uint64_t file_size = existing.size();
  if (!contents.kept.empty()) {
    // The whole records without the damaged lines between them, in one atomic replace, so that
    // appends follow the last of them and a crash here leaves the old file.
    const std::string bytes = with_space_after(contents.kept, 0);
    if (auto written = util::write_file_atomic(path, bytes, 0600); !written) {
      return std::unexpected(written.error());
    }
    file_size = bytes.size();
    contents.clean_end = true;
    contents.kept.clear();
  }
  const int fd = util::open_private(path, O_RDWR | O_CREAT);
  if (fd < 0) return std::unexpected(util::last_error());
  // Laid-out space stays for the next appends; anything else past the records goes.
  const bool keep_space = contents.valid_bytes > 0 && contents.clean_end;
  std::shared_ptr<WriteLog> log(
      new WriteLog(fd, contents.valid_bytes, keep_space ? file_size : contents.valid_bytes));
  if (contents.valid_bytes == 0) {
    if (auto cleared = log->clear(); !cleared) return std::unexpected(cleared.error());
  } else if (!keep_space) {
    if (!cut_to(fd, contents.valid_bytes) || !sync_file(fd))
      return std::unexpected(util::last_error());
  }
  return std::pair{std::move(log), std::move(contents)};
}

WriteLog::~WriteLog() {
  ::close(fd_);
}

std::expected<void, std::error_code> WriteLog::append(std::string_view records) {
  if (records.empty()) return {};
  // The test fault of a full disk holds for the log beside the store as for the store.
  if (store::refused_write())
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  // A clear that failed half-way left the file without its header.
  std::string prefixed;
  if (size_ == 0) prefixed = std::string(kWriteLogHeader) + std::string(records);
  const std::string_view bytes = size_ == 0 ? std::string_view(prefixed) : records;
  const std::uint64_t end = size_ + bytes.size();
  // Within the laid-out space: blocks the file has, at offsets inside its size.
  if (end <= file_size_) {
    if (util::write_all_at(fd_, size_, bytes) && sync_file(fd_)) {
      size_ = end;
      return {};
    }
  } else {
    const std::string grown = with_space_after(bytes, size_);
    if (util::write_all_at(fd_, size_, grown) && sync_file(fd_)) {
      size_ = end;
      file_size_ = size_ + (grown.size() - bytes.size());
      return {};
    }
    // A disk with room for the records but not for the space still takes the records.
    if (out_of_room(util::last_error()) && cut_to(fd_, size_) &&
        util::write_all_at(fd_, size_, bytes) && sync_file(fd_)) {
      size_ = end;
      file_size_ = end;
      return {};
    }
  }
  const std::error_code failure = util::last_error();
  // A later append must not follow a partial record; the space goes with it, so the next
  // append writes its records and fresh zeros even where the cut failed.
  (void)cut_to(fd_, size_);
  file_size_ = size_;
  return std::unexpected(failure);
}

std::expected<void, std::error_code> WriteLog::clear() {
  if (!cut_to(fd_, 0)) return std::unexpected(util::last_error());
  size_ = 0;
  file_size_ = 0;
  const std::string laid_out = with_space_after(kWriteLogHeader, 0);
  if (util::write_all_at(fd_, 0, laid_out) && sync_file(fd_)) {
    size_ = kWriteLogHeader.size();
    file_size_ = laid_out.size();
    return {};
  }
  // Without room for the space, the header alone.
  if (!out_of_room(util::last_error()) || !cut_to(fd_, 0) ||
      !util::write_all_at(fd_, 0, kWriteLogHeader) || !sync_file(fd_)) {
    return std::unexpected(util::last_error());
  }
  size_ = kWriteLogHeader.size();
  file_size_ = size_;
  return {};
}

}  // namespace rovedizi::registry
