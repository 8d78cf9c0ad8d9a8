/*
 * Brings one image file into a cache folder under a name derived from a caller's key. Control runs
 * through `ingest_generated_image` from top to bottom: place the source under the root, open it
 * one component at a time, judge it by size and first bytes, copy it, then compare it with its
 * state at opening. The cache folder is not touched until the source has passed the checks on its
 * own bytes. Failures come back as values, and the two guard types release the descriptors and the
 * temporary file on each early return.
 */
#include "engine/chats/sessions/image_intake.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "util/hex.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::sessions {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) {
  return std::error_code(error, std::generic_category());
}

// Takes the number by value, so the error is stored before a returning function's guards run
// `close` or `unlink`, which may set `errno` themselves.
std::unexpected<ImageIntakeError> system_error(int error) {
  return std::unexpected(ImageIntakeError::os(errno_code(error)));
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one, so a caller must be finished with the
  // old one. Passing the descriptor already held would leave a closed number here.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
struct TempGuard {
  fs::path path;
  bool keep = false;
  ~TempGuard() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `fs::canonical` needs the whole path to exist, so a missing source or root ends as a `System`
// error with the system's code rather than as `SourceRefused`.
std::expected<fs::path, ImageIntakeError> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ImageIntakeError::os(ec));
  return out;
}

std::unexpected<ImageIntakeError> refused() {
  return std::unexpected(ImageIntakeError::of(ImageIntakeError::Case::SourceRefused));
}

}  // namespace

std::string to_string(const ImageIntakeError& error) {
  using Case = ImageIntakeError::Case;
  switch (error.which) {
    case Case::SourceRefused:
      return "Generated image source is invalid or changed";
    case Case::InvalidPath:
      return "Invalid generated image path";
    case Case::NotConfigured:
      return "Generated image intake is not configured";
    case Case::System:
      return error.code.message();
  }
  // Reached only by a value outside the enumeration, since each case returns above.
  return {};
}

std::optional<ImageType> sniff_image_type(std::span<const unsigned char> head) {
  // The length test comes first, so a head shorter than the signature simply fails to match and
  // `memcmp` does not read past its end.
  auto starts = [&](std::size_t at, std::string_view bytes) {
    return head.size() >= at + bytes.size() &&
           std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
  };
  if (starts(0, "\x89PNG\r\n\x1a\n")) return ImageType{"png", "image/png"};
  if (starts(0, "\xff\xd8\xff")) return ImageType{"jpg", "image/jpeg"};
  // Bytes 4 to 7 lie between the two tags and may hold anything: "RIFF1234WEBP" matches.
  if (head.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP"))
    return ImageType{"webp", "image/webp"};
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return ImageType{"gif", "image/gif"};
  return std::nullopt;
}

// The status-change time matters beside the modification time: a program can set the latter back
// after rewriting a file, but doing so updates the former.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         same_time(a.st_ctim, b.st_ctim) && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim);
}

// Starts at the source's current offset and leaves both descriptors open. A result equal to
// `limit` does not tell whether more data follows.
std::expected<std::uint64_t, std::error_code> copy_bounded(int source, int destination,
                                                           std::uint64_t limit) {
  std::array<char, 8192> buffer;
  std::uint64_t copied = 0;
  while (copied < limit) {
    // With a limit of 10000, the first read asks for 8192 bytes and the next for at most 1808.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const ssize_t got = ::read(source, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    if (got == 0) break;
    std::size_t written = 0;
    // `write` may accept only part of the chunk, so the loop goes on from the first byte not yet
    // taken.
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n =
          ::write(destination, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_code(errno));
      }
      written += static_cast<std::size_t>(n);
    }
    copied += static_cast<std::uint64_t>(got);
  }
  return copied;
}

std::expected<IngestedImage, ImageIntakeError> ingest_generated_image(
    const std::string& source, const fs::path& allowed_root, std::string_view key,
    const fs::path& cache_folder) {
  // A relative path would otherwise be resolved against the process's working directory.
  if (source.empty() || source.front() != '/') return refused();
  auto root = resolve(allowed_root);
  if (!root) return std::unexpected(root.error());
  auto real = resolve(source);
  if (!real) return std::unexpected(real.error());
  // The source relative to the root, component by component.
  std::vector<fs::path> rest;
  {
    // Comparing whole components keeps a sibling with a longer name out: for root "/a/img", the
    // source "/a/img2/x.png" differs at "img2", though it begins with the same characters.
    auto r = root->begin();
    auto s = real->begin();
    for (; r != root->end(); ++r, ++s) {
      if (s == real->end() || *r != *s) return refused();
    }
    for (; s != real->end(); ++s) rest.push_back(*s);
  }
  // Nothing remains when the source is the root itself.
  if (rest.empty()) return refused();

  Fd handle(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle.get() < 0) return system_error(errno);
  // Each name is opened relative to the folder held in `handle`, so a component that became a link
  // after resolving makes its `openat` fail instead of leading elsewhere.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string name = rest[i].string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return std::unexpected(ImageIntakeError::of(ImageIntakeError::Case::InvalidPath));
    const bool last = i + 1 == rest.size();
    // `O_NONBLOCK` keeps the open from waiting on a pipe without a writer; the regular-file check
    // below then refuses it.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_RDONLY | (last ? 0 : O_DIRECTORY);
    const int next = ::openat(handle.get(), name.c_str(), flags);
    if (next < 0) return system_error(errno);
    handle.reset(next);
  }
  const int src = handle.get();

  // This snapshot is the reference for the comparisons after the copy, so it is taken before the
  // first read.
  struct stat opened {};
  if (::fstat(src, &opened) != 0) return system_error(errno);
  if (!S_ISREG(opened.st_mode) ||
      static_cast<std::uint64_t>(opened.st_size) > kMaxGeneratedImageBytes)
    return refused();
  // These bytes are consumed from `src`, so they are written to the temporary file separately,
  // before the rest is copied.
  std::array<unsigned char, 12> head{};
  ssize_t head_len = 0;
  do {
    head_len = ::read(src, head.data(), head.size());
  } while (head_len < 0 && errno == EINTR);
  if (head_len < 0) return system_error(errno);
  auto type = sniff_image_type(std::span(head.data(), static_cast<std::size_t>(head_len)));
  if (!type) return refused();

  std::error_code ec;
  util::create_private_dirs(cache_folder, ec);
  if (ec) return std::unexpected(ImageIntakeError::os(ec));
  auto cache = resolve(cache_folder);
  if (!cache) return std::unexpected(cache.error());
  // The extension is part of the stored name but not of the digest, so one key used for a PNG and
  // then a GIF gives two files.
  const std::string display = "generated." + std::string(type->extension);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  const std::string stored =
      util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "-" +
      display;
  const fs::path destination = *cache / stored;

  // The temporary file lives in the cache folder itself so that the rename stays within one
  // directory.
  std::string pattern = (*cache / ".tmpXXXXXX").string();
  Fd temp(::mkostemp(pattern.data(), O_CLOEXEC));
  if (temp.get() < 0) return system_error(errno);
  // Built after `mkostemp`, which has by now replaced the X's in `pattern` with the real name to
  // unlink.
  TempGuard guard{fs::path(pattern)};

  const auto header = static_cast<std::uint64_t>(head_len);
  for (std::uint64_t written = 0; written < header;) {
    const ssize_t n = ::write(temp.get(), head.data() + written, header - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    written += static_cast<std::uint64_t>(n);
  }
  // One byte above the maximum is allowed so that growth shows: after a 12-byte header the limit
  // is 25165813, and a file that outgrew the maximum gives a total of 25165825.
  auto copied = copy_bounded(src, temp.get(), kMaxGeneratedImageBytes + 1 - header);
  if (!copied) return std::unexpected(ImageIntakeError::os(copied.error()));
  const std::uint64_t total = header + *copied;
  if (total != static_cast<std::uint64_t>(opened.st_size) || total > kMaxGeneratedImageBytes)
    return refused();
  struct stat after {};
  if (::fstat(src, &after) != 0 || !same_file_state(opened, after)) return refused();
  // The descriptor alone cannot show that the path now leads to another file, so the path is
  // resolved again and its target compared with the opened one.
  auto again = resolve(source);
  if (!again) return std::unexpected(again.error());
  if (*again != *real) return refused();
  struct stat by_path {};
  if (::stat(real->c_str(), &by_path) != 0 || !same_file_state(opened, by_path)) return refused();
  // Flushed before the rename, so the final name is not given to data still waiting to be written.
  while (::fsync(temp.get()) != 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (::rename(pattern.c_str(), destination.c_str()) != 0) return system_error(errno);
  // Set only after the rename succeeded; until then each return removes the temporary file.
  guard.keep = true;
  return IngestedImage{util::utf8_lossy(destination.string()), display,
                       std::string(type->mime_type)};
}

}  // namespace rovedizi::sessions
