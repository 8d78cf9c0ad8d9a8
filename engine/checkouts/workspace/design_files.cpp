/*
 * Reads and writes a checkout's design files, turning the caller's text into a checked path before
 * the disk is touched. A read goes through normalize_path, is_design_path and a second check on
 * the canonical path in resolve_file, after which read_asset loads the bytes under a limit picked
 * by content type. write_export and write_canvas check their input first, make missing folders and
 * finish in write_via_temp, which swaps a complete file into place. Failures come back as
 * DesignFileError values, whose kind and text are derived from the case. The canvas mutex is held
 * from the folder check to the rename, so two writers in the process can't both match the same
 * hash.
 */
#include "engine/checkouts/workspace/design_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/json/parse.hpp>

#include "engine/checkouts/workspace/paths.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/errno_code.h"
#include "util/utf8.h"

namespace rovedizi::workspace::design {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesigns = "designs";
constexpr std::string_view kExports = "designs/exports";
constexpr std::string_view kCanvas = "designs/canvas.json";
constexpr std::uint64_t kMiB = 1024 * 1024;

using Case = DesignFileError::Case;

DesignFileError bad(Case what, std::string subject = {}) {
  return DesignFileError::of(what, std::move(subject));
}
DesignFileError io(std::string_view path, const std::error_code& ec) {
  return DesignFileError::os(Case::Io, std::string(path), ec);
}
// Carries the limit in `mib`, because the text for TooLarge prints that number.
DesignFileError too_large(std::string_view path, std::uint64_t mib) {
  DesignFileError made = DesignFileError::of(Case::TooLarge, std::string(path));
  made.mib = mib;
  return made;
}
// Cuts the folder part first, so a dot in a folder name can't pass for an extension.
// "a.b/Logo.PNG" gives "png"; "a.b/logo", ".png" and "logo." all give an empty string.
std::string lower_extension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  return ext;
}

// Resolves links in the root itself. Callers compare canonical file paths against this result, and
// a root reached through a link would otherwise not be a prefix of the files under it.
DesignResult<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  auto real = fs::canonical(root, ec);
  if (ec) return std::unexpected(DesignFileError::os(Case::NoCheckout, {}, ec));
  return real;
}

// The folder `relative` under `root`, made when missing; refused when it is not a real folder.
// Design folders and files belong to the user's project, not to the engine's data folder, so
// they get the modes the user's umask gives any file an editor makes there.
DesignResult<void> ensure_folder(const fs::path& root, std::string_view relative) {
  const fs::path folder = root / std::string(relative);
  struct stat st {};
  // lstat doesn't follow links, so a link to a folder shows up as a link and is refused by the
  // S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io(relative, util::last_error()));
    // mkdir makes a single level, so the parent must already exist. EEXIST means someone else
    // created the name since the lstat, which is not treated as a failure.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(io(relative, util::last_error()));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(bad(Case::NotAFolder, std::string(relative)));
  return {};
}

// A function-local static is built on first use, safely across threads, and gives all callers the
// same mutex.
std::mutex& canvas_lock() {
  static std::mutex lock;
  return lock;
}

// A target path with no folder to put its temporary sibling in.
class NoParentFolder final : public std::error_category {
 public:
  const char* name() const noexcept override { return "design write"; }
  std::string message(int) const override { return "no parent folder"; }
};

// An error_code keeps a pointer to its category, so the category must be static to outlive the
// codes returned. The value is 1 because 0 would test as success.
std::error_code no_parent_folder() {
  static const NoParentFolder category;
  return {1, category};
}

}  // namespace

DesignFileError DesignFileError::of(Case what, std::string subject) {
  DesignFileError made;
  made.what = what;
  made.subject = std::move(subject);
  return made;
}

DesignFileError DesignFileError::os(Case what, std::string subject, std::error_code error) {
  DesignFileError made = of(what, std::move(subject));
  made.error = error;
  return made;
}

// The default makes a path refusal out of whatever isn't listed, so a new case counts as BadPath
// until it is added here. CanvasTooLarge falls there too: canvas text over its limit is reported
// as BadPath, while an oversized file on disk is TooLarge.
DesignErrorKind DesignFileError::kind() const {
  switch (what) {
    case Case::NotFound:
    case Case::NoFileThere:
      return DesignErrorKind::Missing;
    case Case::NoCheckout:
    case Case::Io:
      return DesignErrorKind::Io;
    case Case::TooLarge:
      return DesignErrorKind::TooLarge;
    default:
      break;
  }
  return DesignErrorKind::BadPath;
}

std::string to_string(const DesignFileError& error) {
  const std::string& path = error.subject;
  // There is no default, so a compiler that warns about unhandled enumerators can point out a new
  // case without a text. TooLarge leaves the switch and uses the return at the end.
  switch (error.what) {
    case Case::NoPath:
      return "A design path is required";
    case Case::NulByte:
      return "The path contains a NUL byte";
    case Case::Absolute:
      return path + " is absolute; use a path relative to the checkout, like designs/home.html";
    case Case::LeavesCheckout:
      return path + " leaves the checkout; `..` is not allowed";
    case Case::NotRelative:
      return path + " is not a checkout-relative path";
    case Case::OutsideDesigns:
      return path +
             " is outside designs/; the Design view only loads files under designs/ (and none "
             "whose name starts with a dot)";
    case Case::PointsOutside:
      return path + " points outside the checkout";
    case Case::NotAFolder:
      return path + " is not a folder in the checkout";
    case Case::NotAFile:
    case Case::NoFileThere:
      return path + " is not a file";
    case Case::ExportFolder:
      return "Exports go in " + std::string(kExports) + "/, not " + path;
    case Case::ExportType:
      return path + ": exports are .png or .pdf files";
    case Case::CanvasTooLarge:
      return path + " is larger than 1 MiB";
    case Case::CanvasNotJson:
      return path + " isn't valid JSON: " + error.error.message();
    case Case::CanvasNotObject:
      return path + " must be a JSON object";
    case Case::NotFound:
      return path + " does not exist in the checkout";
    case Case::NoCheckout:
      return "The checkout is unavailable: " + error.error.message();
    case Case::Io:
      return path + ": " + error.error.message();
    case Case::TooLarge:
      break;
  }
  return path + " is larger than " + std::to_string(error.mib) + " MiB";
}

// Turns text into segments joined by "/", accepting both kinds of slash. Nothing here looks at the
// disk. " designs\./a//b.html " becomes "designs/a/b.html": the outer blanks are trimmed, and the
// "." and the empty segment are dropped.
DesignResult<std::string> normalize_path(std::string_view text) {
  const std::string trimmed = std::string(util::trim_ascii(text));
  if (trimmed.empty()) return std::unexpected(bad(Case::NoPath));
  // The subject stays empty, so the NUL byte doesn't end up in the error text.
  if (trimmed.find('\0') != std::string::npos) return std::unexpected(bad(Case::NulByte));
  // This has to come before the split, which drops empty segments and would quietly turn
  // "/designs/x" into "designs/x".
  if (trimmed.front() == '/' || trimmed.front() == '\\')
    return std::unexpected(bad(Case::Absolute, trimmed));
  std::vector<std::string> segments;
  std::string current;
  // Closes the segment collected so far and leaves `current` empty for the next one. Errors name
  // the whole trimmed path, and the first bad segment from the left decides which error is
  // returned.
  auto take = [&]() -> DesignResult<void> {
    std::string segment = std::exchange(current, {});
    if (segment.empty() || segment == ".") return {};
    // ".." is refused even where it would stay inside, as in "designs/a/../b", so no segment can
    // cancel another.
    if (segment == "..") return std::unexpected(bad(Case::LeavesCheckout, trimmed));
    // A colon in any segment is refused, which catches drive forms such as "C:/designs/x".
    if (segment.find(':') != std::string::npos)
      return std::unexpected(bad(Case::NotRelative, trimmed));
    segments.push_back(std::move(segment));
    return {};
  };
  for (char c : trimmed) {
    if (c == '/' || c == '\\') {
      if (auto taken = take(); !taken) return std::unexpected(taken.error());
    } else {
      current.push_back(c);
    }
  }
  // The last segment has no slash after it, so it is taken here.
  if (auto taken = take(); !taken) return std::unexpected(taken.error());
  // Text such as "./." isn't empty but leaves no segment, and counts as no path.
  if (segments.empty()) return std::unexpected(bad(Case::NoPath));
  return join_components(segments);
}

// Expects a path already split with "/", as normalize_path returns it. "designs/" has 8
// characters, so the minimum of 9 demands something after the slash.
bool is_design_path(std::string_view normalized) {
  if (normalized.size() < 9 || !normalized.starts_with("designs/")) return false;
  std::size_t start = 0;
  while (start < normalized.size()) {
    auto slash = normalized.find('/', start);
    auto segment =
        normalized.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Tests folders as well as the file name, so "designs/.cache/x" is no design path.
    if (segment.starts_with('.')) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Goes by the name alone, never by the bytes. An unknown or absent extension gives the generic
// binary type, which read_asset then holds to its smaller limit.
std::string content_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes = {{
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"htm", "text/html"},
      {"html", "text/html"},     {"css", "text/css"},        {"json", "application/json"},
      {"svg", "image/svg+xml"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},       {"webp", "image/webp"},
      {"avif", "image/avif"},    {"ico", "image/x-icon"},    {"ttf", "font/ttf"},
      {"otf", "font/otf"},       {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"mp4", "video/mp4"},      {"webm", "video/webm"},     {"txt", "text/plain"},
  }};
  const std::string ext = lower_extension(file_name);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

// Checks the path twice: as text before any disk access, then as the canonical path once links are
// followed. The result pairs the canonical path for opening with the normalized path the caller
// asked for, so later errors name the request and not the link's target.
DesignResult<ResolvedDesignFile> resolve_file(const fs::path& root, std::string_view text) {
  auto normalized = normalize_path(text);
  if (!normalized) return std::unexpected(normalized.error());
  if (!is_design_path(*normalized)) return std::unexpected(bad(Case::OutsideDesigns, *normalized));
  auto real_root = canonical_root(root);
  if (!real_root) return std::unexpected(real_root.error());
  std::error_code ec;
  fs::path file = fs::canonical(*real_root / *normalized, ec);
  // A missing file gets its own case so that its kind is Missing; other failures, such as a denied
  // folder, stay Io.
  if (ec == std::errc::no_such_file_or_directory)
    return std::unexpected(bad(Case::NotFound, *normalized));
  if (ec) return std::unexpected(io(*normalized, ec));
  // A link under designs/ may lead anywhere, so the real location has to be compared with the real
  // root.
  if (!path_within(file, *real_root)) return std::unexpected(bad(Case::PointsOutside, *normalized));
  if (!fs::is_regular_file(file, ec)) return std::unexpected(bad(Case::NoFileThere, *normalized));
  std::string relative = file.lexically_relative(*real_root).generic_string();
  if (!is_design_path(relative)) return std::unexpected(bad(Case::OutsideDesigns, *normalized));
  return ResolvedDesignFile{file, *normalized};
}

DesignResult<DesignAsset> read_asset(const fs::path& root, std::string_view text) {
  auto resolved = resolve_file(root, text);
  if (!resolved) return std::unexpected(resolved.error());
  DesignAsset asset;
  asset.content_type = content_type(resolved->absolute.filename().string());
  const auto& type = asset.content_type;
  const bool media = type.starts_with("image/") || type.starts_with("video/") ||
                     type.starts_with("audio/") || type.starts_with("font/");
  // Media types may be up to 25 MiB, the rest up to 5 MiB. SVG counts as media because its type
  // starts with "image/".
  const std::uint64_t mib = media ? 25 : 5;
  const std::uint64_t limit = mib * kMiB;
  int fd = ::open(resolved->absolute.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(resolved->relative, util::last_error()));
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the size belongs to the file being read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(io(resolved->relative, util::last_error()));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(too_large(resolved->relative, mib));
  // The spare byte lets a file of unchanged size finish without growing the buffer: a 3-byte file
  // gets 4 bytes, the first read fills 3 and the next returns 0.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    // A full buffer means the file grew after fstat. The buffer doubles but stops at limit + 1,
    // enough to prove the file too large without reading all of it.
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, limit + 1));
    }
    auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io(resolved->relative, util::last_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(too_large(resolved->relative, mib));
  // Drops the unused tail, so the result holds just the bytes read.
  bytes.resize(got);
  asset.bytes = std::move(bytes);
  return asset;
}

std::expected<void, std::error_code> write_via_temp(const fs::path& target,
                                                    std::string_view bytes) {
  if (!target.has_parent_path()) return std::unexpected(no_parent_folder());
  // The sibling shares the target's folder, which lets rename replace the target in one step
  // without crossing file systems.
  SaveSiblingClaim claim(target.parent_path(), true);
  const fs::path& temp = claim.path();
  // O_EXCL refuses a name that already exists, so no existing file is overwritten. If this open
  // fails nothing was created, hence the plain return without unlink.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(util::last_error());
  // The error code is passed as an argument and so captured before close and unlink can change
  // errno.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (!util::write_all(fd, bytes)) return fail(util::last_error());
  // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd) != 0) return fail(util::last_error());
  if (::close(fd) != 0) {
    // The descriptor must not be closed again after a failed close, since its number may already
    // belong to another open file.
    fd = -1;
    return fail(util::last_error());
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(util::last_error());
  return {};
}

DesignResult<std::string> write_export(const fs::path& root, std::string_view text,
                                       std::string_view bytes) {
  auto normalized = normalize_path(text);
  if (!normalized) return std::unexpected(normalized.error());
  // The folder and its separator are compared in two steps: g++ 12 at -O2 misreads the copies
  // of a concatenated prefix (-Warray-bounds), sound as they are.
  const std::string_view path = *normalized;
  // Requiring the slash after the prefix keeps "designs/exports2/a.png" from counting as an
  // export.
  const bool in_exports =
      path.starts_with(kExports) && path.substr(kExports.size()).starts_with('/');
  const std::string name = in_exports ? std::string(path.substr(kExports.size() + 1)) : "";
  // An export sits directly in the exports folder: "designs/exports/a/b.png" is refused, as are an
  // empty name and one starting with a dot.
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.'))
    return std::unexpected(bad(Case::ExportFolder, *normalized));
  const std::string ext = lower_extension(name);
  if (ext != "png" && ext != "pdf") return std::unexpected(bad(Case::ExportType, *normalized));
  if (bytes.size() > 25 * kMiB) return std::unexpected(too_large(*normalized, 25));
  auto real_root = canonical_root(root);
  if (!real_root) return std::unexpected(real_root.error());
  // The order matters, because ensure_folder makes one level at a time and the exports folder
  // needs its parent.
  for (auto folder : {kDesigns, kExports})
    if (auto made = ensure_folder(*real_root, folder); !made) return std::unexpected(made.error());
  const fs::path target = *real_root / *normalized;
  struct stat st {};
  // A link or folder under the target's name is refused, while an existing regular file is
  // replaced.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(bad(Case::NotAFile, *normalized));
  if (auto done = write_via_temp(target, bytes); !done)
    return std::unexpected(io(*normalized, done.error()));
  return *normalized;
}

// Compare-and-swap on the canvas: `expected_hash` is the hash the caller last saw, or empty if it
// saw no canvas. A mismatch is not an error; it returns written = false with the current hash, so
// the caller can reload and try again.
DesignResult<CanvasOutcome> write_canvas(const fs::path& root, std::string_view bytes,
                                         const std::optional<std::string>& expected_hash) {
  const std::string canvas(kCanvas);
  if (bytes.size() > kMiB) return std::unexpected(bad(Case::CanvasTooLarge, canvas));
  boost::system::error_code parse_error;
  auto parsed = boost::json::parse(bytes, parse_error);
  if (parse_error) {
    DesignFileError error = bad(Case::CanvasNotJson, canvas);
    error.error = parse_error;
    return std::unexpected(std::move(error));
  }
  if (!parsed.is_object()) return std::unexpected(bad(Case::CanvasNotObject, canvas));
  auto real_root = canonical_root(root);
  if (!real_root) return std::unexpected(real_root.error());
  // Taken after the parse, so checking large text doesn't hold up other writers. From here to the
  // return, no other canvas write can come between the hash read and the rename.
  std::lock_guard lock(canvas_lock());
  if (auto made = ensure_folder(*real_root, kDesigns); !made) return std::unexpected(made.error());
  const fs::path target = *real_root / canvas;
  std::optional<std::string> current;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // A missing canvas is a normal state and leaves `current` empty.
    if (errno != ENOENT) return std::unexpected(io(canvas, util::last_error()));
  } else if (S_ISREG(st.st_mode)) {
    // Bounds what is read into memory for hashing. The limit is wider than the 1 MiB accepted for
    // new text, so a somewhat larger canvas made by other means can still be replaced.
    if (static_cast<std::uint64_t>(st.st_size) > 4 * kMiB)
      return std::unexpected(too_large(canvas, 4));
    auto existing = read_whole_file(target);
    if (!existing) return std::unexpected(io(canvas, existing.error()));
    current = content_hash(*existing);
  } else {
    return std::unexpected(bad(Case::NotAFile, canvas));
  }
  // Writes when both sides agree: no canvas and none expected, or equal hashes. A canvas that was
  // deleted while the caller still expects a hash is refused, and the outcome then carries no
  // hash.
  const bool write =
      (!current && !expected_hash) || (current && expected_hash && *current == *expected_hash);
  if (!write) return CanvasOutcome{false, current};
  if (auto done = write_via_temp(target, bytes); !done)
    return std::unexpected(io(canvas, done.error()));
  return CanvasOutcome{true, content_hash(bytes)};
}

}  // namespace rovedizi::workspace::design
