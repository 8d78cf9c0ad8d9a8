#include "engine/checkouts/workspace/paths.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxComponents = 256;
constexpr std::string_view kSavePrefix = ".rovedizi-save-";

using Case = WorkspacePathError::Case;

std::unexpected<WorkspacePathError> io_error(const std::error_code& ec) {
  return std::unexpected(WorkspacePathError::os(ec));
}

bool is_git_name(std::string_view name) {
  return util::ascii_iequals(name, ".git");
}

std::vector<std::string_view> split_slashes(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

Timestamp stamp_of(const statx_timestamp& t) {
  return {t.tv_sec, t.tv_nsec};
}

std::expected<fs::path, std::error_code> real_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

}  // namespace

WorkspacePathError WorkspacePathError::of(Case what) {
  return {.what = what};
}

WorkspacePathError WorkspacePathError::os(std::error_code error) {
  return {.what = Case::System, .error = error};
}

WorkspacePathError WorkspacePathError::no_host_root(std::string path) {
  return {.what = Case::NoHostRoot, .path = std::move(path)};
}

PathErrorKind WorkspacePathError::kind() const {
  switch (what) {
    case Case::EmptyPath:
    case Case::PathTooLong:
    case Case::InvalidCharacter:
    case Case::NotRelative:
    case Case::DotComponent:
    case Case::TooManyComponents:
    case Case::NotUtf8:
    case Case::GitPath:
    case Case::BadDirectoryComponent:
    case Case::BadFileComponent:
    case Case::BadRelativePath:
    case Case::ContinuationWithoutHash:
    case Case::BadImageOffset:
    case Case::BadCursor:
    case Case::CursorMismatch:
    case Case::DirectoryChanged:
    case Case::CursorOutOfRange:
      return PathErrorKind::InvalidPath;
    case Case::DirectoryEscaped:
    case Case::FileEscaped:
    case Case::EntryEscaped:
    case Case::ImageTargetChanged:
      return PathErrorKind::Escaped;
    case Case::FileNotFound:
      return PathErrorKind::NotFound;
    case Case::LinkedDirectory:
    case Case::DirectoryNotDirectory:
    case Case::ParentNotDirectory:
    case Case::NameNotUtf8:
    case Case::UnsupportedImageFormat:
    case Case::ImageTooLarge:
    case Case::BinaryNotWritable:
    case Case::EncodingNotWritable:
    case Case::MixedLineEndings:
    case Case::Symlink:
    case Case::TraversesSymlink:
    case Case::NotRegularFile:
    case Case::TooLarge:
      return PathErrorKind::Unsupported;
    case Case::System:
    case Case::ListingCancelled:
    case Case::ReadCancelled:
    case Case::WriteCancelled:
    case Case::ChangedWhileReading:
    case Case::ChangedWhilePreparing:
    case Case::NoParentFolder:
    case Case::VerificationFailed:
    case Case::NoHostRoot:
    case Case::ImageChangedBeforeOpen:
    case Case::ImageChangedDuringRead:
    case Case::ImageChangedBetweenChunks:
      break;
  }
  return PathErrorKind::Io;
}

std::string to_string(const WorkspacePathError& error) {
  switch (error.what) {
    case Case::EmptyPath:
      return "path must not be empty";
    case Case::PathTooLong:
      return "path is too long";
    case Case::InvalidCharacter:
      return "path contains an invalid character";
    case Case::NotRelative:
      return "path must be workspace-relative";
    case Case::DotComponent:
      return "path must not contain . or ..";
    case Case::TooManyComponents:
      return "path has too many components";
    case Case::NotUtf8:
      return "path must be UTF-8";
    case Case::GitPath:
      return ".git paths are not accessible";
    case Case::BadDirectoryComponent:
      return "invalid directory component";
    case Case::BadFileComponent:
      return "invalid file component";
    case Case::BadRelativePath:
      return "invalid relative path";
    case Case::ContinuationWithoutHash:
      return "Image continuation requires a content hash";
    case Case::BadImageOffset:
      return "Invalid image offset";
    case Case::BadCursor:
      return "invalid directory cursor";
    case Case::CursorMismatch:
      return "directory cursor does not match this request; restart listing";
    case Case::DirectoryChanged:
      return "directory changed between pages; restart listing";
    case Case::CursorOutOfRange:
      return "directory cursor is out of range; restart listing";
    case Case::DirectoryEscaped:
      return "directory escaped workspace";
    case Case::FileEscaped:
      return "file escaped workspace";
    case Case::EntryEscaped:
      return "entry escaped workspace";
    case Case::ImageTargetChanged:
      return "Workspace changed before image read";
    case Case::FileNotFound:
      return "file not found";
    case Case::LinkedDirectory:
      return "symlink directories cannot be traversed";
    case Case::DirectoryNotDirectory:
      return "directory path is not a directory";
    case Case::ParentNotDirectory:
      return "file parent is not a directory";
    case Case::NameNotUtf8:
      return "path is not UTF-8";
    case Case::UnsupportedImageFormat:
      return "Unsupported workspace image format";
    case Case::ImageTooLarge:
      return "Image exceeds 8 MiB preview limit";
    case Case::BinaryNotWritable:
      return "binary files are not writable";
    case Case::EncodingNotWritable:
      return "unsupported text encoding is not writable";
    case Case::MixedLineEndings:
      return "mixed line endings are not writable";
    case Case::Symlink:
      return "path is a symlink";
    case Case::TraversesSymlink:
      return "path traverses a symlink";
    case Case::NotRegularFile:
      return "path is not a regular file";
    case Case::TooLarge:
      return "file exceeds the editable limit";
    case Case::System:
      return error.error.message();
    case Case::ListingCancelled:
      return "directory listing cancelled";
    case Case::ReadCancelled:
      return "file read cancelled";
    case Case::WriteCancelled:
      return "file write cancelled";
    case Case::ChangedWhileReading:
      return "file changed while it was being read; retry";
    case Case::ChangedWhilePreparing:
      return "file changed while preparing write; retry";
    case Case::NoParentFolder:
      return "file has no parent directory";
    case Case::VerificationFailed:
      return "published file verification failed";
    case Case::NoHostRoot:
      return "absolute path has no host root: " + error.path;
    case Case::ImageChangedBeforeOpen:
      return "Image changed before open";
    case Case::ImageChangedDuringRead:
      return "Image changed during read or exceeds preview limit";
    case Case::ImageChangedBetweenChunks:
      break;
  }
  return "Image changed between chunks; reload preview";
}

bool FileState::is_regular() const {
  return S_ISREG(mode);
}
bool FileState::is_directory() const {
  return S_ISDIR(mode);
}
bool FileState::is_symlink() const {
  return S_ISLNK(mode);
}

std::expected<FileState, std::error_code> stat_no_follow(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) !=
      0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  FileState state;
  state.size = stx.stx_size;
  if (stx.stx_mask & STATX_MTIME) state.modified = stamp_of(stx.stx_mtime);
  if (stx.stx_mask & STATX_CTIME) state.changed = stamp_of(stx.stx_ctime);
  if (stx.stx_mask & STATX_BTIME) state.born = stamp_of(stx.stx_btime);
  state.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  state.inode = stx.stx_ino;
  state.mode = stx.stx_mode;
  return state;
}

std::optional<Time> to_time(const std::optional<Timestamp>& stamp) {
  if (!stamp) return std::nullopt;
  // system_clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kLimit = 9'000'000'000LL;
  if (stamp->sec > kLimit || stamp->sec < -kLimit) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(stamp->sec) +
                                                         std::chrono::nanoseconds(stamp->nsec)));
}

PathResult<std::string> validate_relative_path(std::string_view path, bool allow_empty) {
  if (path.empty()) {
    if (allow_empty) return std::string();
    return path_failure(Case::EmptyPath);
  }
  if (path.size() > kMaxPathBytes) return path_failure(Case::PathTooLong);
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos)
    return path_failure(Case::InvalidCharacter);
  if (path.front() == '/') return path_failure(Case::NotRelative);
  auto pieces = split_slashes(path);
  for (auto piece : pieces) {
    if (piece == "." || piece == "..") return path_failure(Case::DotComponent);
  }
  std::size_t count = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (++count > kMaxComponents) return path_failure(Case::TooManyComponents);
    if (!util::is_valid_utf8(piece)) return path_failure(Case::NotUtf8);
    if (is_git_name(piece)) return path_failure(Case::GitPath);
  }
  return std::string(path);
}

std::string canonical_spelling(std::string_view path) {
  std::vector<std::string> pieces;
  for (auto piece : split_slashes(path)) {
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return join_components(pieces);
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

PathResult<std::vector<std::string>> normalize_relative_path(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    if (names.size() + 1 > kMaxComponents) return path_failure(Case::TooManyComponents);
    const std::string& text = part.native();
    if (text.empty()) continue;  // a trailing separator
    if (text == "/" || text == "." || text == "..") return path_failure(Case::NotRelative);
    if (!util::is_valid_utf8(text)) return path_failure(Case::NotUtf8);
    if (is_git_name(text)) return path_failure(Case::GitPath);
    names.push_back(text);
  }
  if (names.empty()) return path_failure(Case::EmptyPath);
  return names;
}

PathResult<fs::path> open_dir_checked(const fs::path& root, std::string_view relative_dir) {
  auto canonical_root = real_path(root);
  if (!canonical_root) return io_error(canonical_root.error());
  fs::path reached = root;
  for (auto piece : split_slashes(relative_dir)) {
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return path_failure(Case::BadDirectoryComponent);
    reached /= piece;
    auto state = stat_no_follow(reached);
    if (!state) return io_error(state.error());
    if (state->is_symlink()) return path_failure(Case::LinkedDirectory);
    if (!state->is_directory()) return path_failure(Case::DirectoryNotDirectory);
  }
  auto real = real_path(reached);
  if (!real) return io_error(real.error());
  if (!path_within(*real, *canonical_root)) return path_failure(Case::DirectoryEscaped);
  return *real;
}

PathResult<FileState> open_file_checked(const fs::path& root, std::string_view relative) {
  fs::path reached = root;
  auto pieces = split_slashes(relative);
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  if (pieces.empty()) return path_failure(Case::BadFileComponent);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "." || pieces[i] == "..") return path_failure(Case::BadFileComponent);
    reached /= pieces[i];
    bool last = i + 1 == pieces.size();
    auto state = stat_no_follow(reached);
    if (!state) {
      if (state.error() == std::errc::no_such_file_or_directory)
        return path_failure(Case::FileNotFound);
      return io_error(state.error());
    }
    if (state->is_symlink()) return path_failure(last ? Case::Symlink : Case::TraversesSymlink);
    if (!last && !state->is_directory()) return path_failure(Case::ParentNotDirectory);
    if (last && !state->is_regular()) return path_failure(Case::NotRegularFile);
  }
  auto real = real_path(reached);
  if (!real) return io_error(real.error());
  auto real_root = real_path(root);
  if (!path_within(*real, real_root ? *real_root : root)) return path_failure(Case::FileEscaped);
  auto state = stat_no_follow(*real);
  if (!state) return io_error(state.error());
  return *state;
}

bool same_file_state(const FileState& a, const FileState& b) {
  return a.size == b.size && a.modified == b.modified && a.device == b.device && a.inode == b.inode;
}

std::string content_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string entry_revision(const FileState& state) {
  auto time_text = [](const std::optional<Timestamp>& t) {
    return t ? std::to_string(t->sec) + "." + std::to_string(t->nsec) : std::string("none");
  };
  std::string text;
  text += std::string(state.is_regular() ? "f" : "-") + (state.is_directory() ? "d" : "-") +
          (state.is_symlink() ? "l" : "-");
  text += ":" + time_text(state.modified);
  text += ":" + time_text(state.born);
  text += ":" + std::to_string(state.size);
  text += std::string(":") + ((state.mode & 0222) == 0 ? "true" : "false");
  text += ":" + std::to_string(state.device);
  text += ":" + std::to_string(state.inode);
  text += ":" + std::to_string(state.changed ? state.changed->sec : 0);
  text += ":" + std::to_string(state.changed ? state.changed->nsec : 0);
  return content_hash(text);
}

bool has_git_component(std::string_view relative) {
  for (auto piece : split_slashes(relative))
    if (is_git_name(piece)) return true;
  return false;
}

PathResult<std::string> relative_path_text(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "/" || text == "." || text == "..") return path_failure(Case::BadRelativePath);
    if (!util::is_valid_utf8(text)) return path_failure(Case::NameNotUtf8);
    if (!out.empty()) out += '/';
    out += text;
  }
  return out;
}

bool is_save_sibling(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.size() >= 15 && name.starts_with(kSavePrefix) && name.ends_with(".tmp");
}

std::string new_save_sibling_name() {
  return std::string(kSavePrefix) + util::new_uuid() + ".tmp";
}

namespace {

// The siblings claimed by saves in flight (by name: each holds a fresh UUID) and the record of
// the folders saved into, with the folders this run already wrote there.
struct SaveSiblings {
  std::mutex mutex;
  std::set<std::string, std::less<>> claimed;
  fs::path record;
  std::set<std::string, std::less<>> recorded;
};

// Beside the record: the kept siblings (a rename's entry a caller must recover), which every
// later run claims again, so that no sweep of theirs takes the entry.
fs::path kept_record(const fs::path& record) {
  return fs::path(record.string() + ".kept");
}

// The NUL-ended texts of a record; a last one cut short by a kill is left out.
std::vector<std::string> record_lines(const fs::path& record) {
  std::vector<std::string> lines;
  auto listed = read_whole_file(record);
  if (!listed) return lines;
  for (std::size_t start = 0; start < listed->size();) {
    auto end = listed->find('\0', start);
    if (end == std::string::npos) break;
    lines.push_back(listed->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

SaveSiblings& save_siblings() {
  static SaveSiblings siblings;
  return siblings;
}

// Appends `line` (a path) and a NUL to a record (a NUL cannot occur in a path), on disk before
// the save it stands for begins, so the next start finds the sibling a cut left.
void append_record_line(const fs::path& record, const std::string& line) {
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (util::write_all(fd, line + '\0')) (void)::fdatasync(fd);
  ::close(fd);
}

}  // namespace

SaveSiblingClaim::SaveSiblingClaim(const fs::path& folder, bool record)
    : path_(folder / new_save_sibling_name()) {
  auto& siblings = save_siblings();
  std::lock_guard lock(siblings.mutex);
  siblings.claimed.insert(path_.filename().string());
  if (!record || siblings.record.empty()) return;
  if (siblings.recorded.insert(folder.string()).second)
    append_record_line(siblings.record, folder.string());
}

void SaveSiblingClaim::keep() {
  kept_ = true;
  auto& siblings = save_siblings();
  std::lock_guard lock(siblings.mutex);
  if (!siblings.record.empty()) append_record_line(kept_record(siblings.record), path_.string());
}

SaveSiblingClaim::~SaveSiblingClaim() {
  if (kept_) return;
  auto& siblings = save_siblings();
  std::lock_guard lock(siblings.mutex);
  siblings.claimed.erase(path_.filename().string());
}

void remove_abandoned_save_siblings(const fs::path& folder) {
  auto& siblings = save_siblings();
  auto abandoned = [&](std::string_view name) {
    if (!is_save_sibling(name)) return false;
    std::lock_guard lock(siblings.mutex);
    return !siblings.claimed.contains(name);
  };
  util::remove_stale_files(folder, abandoned, std::chrono::seconds(0));
}

void open_save_folder_record(const fs::path& record) {
  // The kept siblings still there are claimed for this run too, and listed again for the next.
  std::string still_kept;
  for (const auto& path : record_lines(kept_record(record))) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    still_kept += path + '\0';
    auto& siblings = save_siblings();
    std::lock_guard lock(siblings.mutex);
    siblings.claimed.insert(fs::path(path).filename().string());
  }
  const auto listed = record_lines(record);
  for (const auto& folder : std::set<std::string>(listed.begin(), listed.end())) {
    std::error_code ec;
    // A folder since replaced by a link is not the one saved into.
    if (fs::is_directory(fs::symlink_status(folder, ec))) remove_abandoned_save_siblings(folder);
  }
  (void)util::write_file_atomic(kept_record(record), still_kept, 0600);
  (void)util::write_file_atomic(record, "", 0600);
  auto& siblings = save_siblings();
  std::lock_guard lock(siblings.mutex);
  siblings.record = record;
  siblings.recorded.clear();
}

std::expected<process::UniqueFd, std::error_code> open_parent_nofollow(const fs::path& root,
                                                                       std::string_view path) {
  auto fail = [](int err) {
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  process::UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid()) return fail(errno);
  auto pieces = split_slashes(path);
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  if (!pieces.empty()) pieces.pop_back();
  for (auto piece : pieces) {
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
      return fail(EINVAL);
    const std::string name(piece);
    process::UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(errno);
    current = std::move(next);
  }
  return current;
}

bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace rovedizi::workspace
