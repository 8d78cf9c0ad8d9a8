/*
 * Unpacks a zip archive into a folder, treating each entry's name, size and type as claims to be
 * checked. Entries are handled one at a time in index order, and an entry's path, type and
 * declared size are checked before its output is created; the real byte count can be compared only
 * after writing. The first failure ends the run. Stored modes are ignored, so a caller that needs
 * runnable files calls `make_files_executable` afterwards.
 */
#include "harness/install/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/private_files.h"
#include "util/same_path.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

// Discards rather than closes, since the archive is only read and has no changes to write back.
// This also frees the source and the file beneath it.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

HarnessError install_error(std::string text) {
  return HarnessError::adapter_install(std::move(text));
}

}  // namespace

// Walks the name part by part, with `/` and `\` both as separators, while `depth` counts the parts
// held in `out`. `a/./b/../c` gives `a/c`; `a/../../b` is refused at the second `..`, where depth
// is already 0.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive prefix
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      out = out.parent_path();
    } else if (!part.empty() && part != ".") {
      ++depth;
      out /= std::string(part);
    }
    start = end + 1;
  }
  // Names such as `.` or `a/..` cancel out to nothing and would stand for the destination folder
  // itself.
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<void, HarnessError> extract_zip(const fs::path& archive_path,
                                              const fs::path& destination) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(HarnessError::io(std::error_code(errno, std::generic_category())));
  zip_error_t open_error;
  zip_error_init(&open_error);
  // Ownership moves up a chain: `file` takes over `fd`, the source takes over `file`, and the
  // opened archive takes over the source. Each failure path therefore releases just the latest
  // owner.
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return std::unexpected(HarnessError::io(std::error_code(errno, std::generic_category())));
  }
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &open_error);
  if (source == nullptr) {
    ::fclose(file);
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return std::unexpected(install_error("invalid zip archive: " + text));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &open_error));
  if (!archive) {
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    zip_source_free(source);
    return std::unexpected(install_error("invalid zip archive: " + text));
  }
  zip_error_fini(&open_error);

  auto count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(install_error("invalid zip archive: no central directory"));
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
    return std::unexpected(install_error(fmt::format(
        "archive has {} entries, exceeding the {} entry limit", count, kMaxArchiveEntries)));
  }
  std::uint64_t total = 0;
  std::vector<char> buffer(8 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &stat) != 0) {
      return std::unexpected(install_error(
          fmt::format("could not read archive entry {}: {}", i, zip_strerror(archive.get()))));
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) {
      return std::unexpected(install_error(
          fmt::format("could not read archive entry {}: {}", i, zip_strerror(archive.get()))));
    }
    // An entry without a declared size counts as 0, so it passes the comparison after writing only
    // if it unpacks to nothing.
    std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // Unsigned addition wraps, so a sum below `total` means overflow. Without this test a huge
    // declared size could wrap round to a value under the limit.
    if (total + declared < total) {
      return std::unexpected(install_error("archive's extracted size overflows its limit"));
    }
    total += declared;
    if (total > kMaxArchiveBytes) {
      return std::unexpected(install_error(fmt::format("archive expands beyond the {} MiB limit",
                                                       kMaxArchiveBytes / (1024 * 1024))));
    }
    std::string_view raw_name = (stat.valid & ZIP_STAT_NAME) ? stat.name : "";
    auto relative = enclosed_name(raw_name);
    if (!relative) return std::unexpected(install_error("archive contains an unsafe entry path"));

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits, so a mode of 0120777 shows
      // a symbolic link. A kind of 0 means no type was stored, and the entry is handled by its
      // name alone.
      auto kind = (attributes >> 16) & S_IFMT;
      if (kind != 0 && kind != S_IFREG && kind != S_IFDIR) {
        return std::unexpected(install_error(
            fmt::format("archive entry {} is a link or special file", relative->generic_string())));
      }
    }
    auto output = destination / *relative;
    // Opening this output would truncate the archive while it is still being read.
    if (util::same_lexical_path(output, archive_path)) {
      return std::unexpected(install_error("archive attempts to overwrite its download file"));
    }
    std::error_code ec;
    // `back()` needs a non-empty name, which holds because `enclosed_name` has already refused
    // empty ones.
    if (raw_name.back() == '/' || raw_name.back() == '\\') {
      util::create_private_dirs(output, ec);
      if (ec) return std::unexpected(HarnessError::io(ec));
      continue;
    }
    util::create_private_dirs(output.parent_path(), ec);
    if (ec) return std::unexpected(HarnessError::io(ec));
    // `O_NOFOLLOW` makes the open fail when the last path component is a symbolic link. A later
    // entry of the same name truncates the earlier one's file.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0)
      return std::unexpected(HarnessError::io(std::error_code(errno, std::generic_category())));
    std::uint64_t written = 0;
    for (;;) {
      auto n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) {
        ::close(out);
        return std::unexpected(HarnessError::io(std::make_error_code(std::errc::io_error)));
      }
      if (n == 0) break;
      std::size_t done = 0;
      // A write may take fewer bytes than offered, so the rest is offered again, as it is after an
      // interrupting signal.
      while (done < static_cast<std::size_t>(n)) {
        auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          std::error_code error(errno, std::generic_category());
          ::close(out);
          return std::unexpected(HarnessError::io(error));
        }
        done += static_cast<std::size_t>(w);
      }
      written += static_cast<std::uint64_t>(n);
    }
    // Some file systems report a failed write only at close, so this result counts too.
    if (::close(out) != 0)
      return std::unexpected(HarnessError::io(std::error_code(errno, std::generic_category())));
    if (written != declared) {
      return std::unexpected(
          install_error(fmt::format("archive entry {} extracted {} bytes but declared {}",
                                    relative->generic_string(), written, declared)));
    }
  }
  return {};
}

std::expected<void, std::error_code> make_files_executable(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // Looks at the link itself, because setting permissions would follow it to a target that may
    // lie outside the folder.
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (!fs::is_regular_file(status)) continue;
    // Bits are added and none removed: 0640 becomes 0755 and 0664 becomes 0775.
    fs::permissions(it->path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return std::unexpected(ec);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so its
  // error is picked up here.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace rovedizi::harness::install
