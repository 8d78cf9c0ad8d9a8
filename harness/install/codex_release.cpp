/*
 * Installs a Codex release into a standalone installation: it looks the release up, downloads and
 * hashes the archive, unpacks and checks it in a staging folder, then points the `current` link at
 * it. install_codex_release sets the order and sends the file work to the blocking pool in three
 * pieces: the version guard, prepare and place. The last two share one Leftovers, which holds the
 * install lock and the unfinished files until the install ends. `current` keeps its old target
 * until activate_codex_release renames a new link over it as the last change. Failures travel as
 * CodexInstallError and become text in to_string.
 */
#include "harness/install/codex_release.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/json/object.hpp>

#include "harness/install/versions.h"
#include "process/updater_runner.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/hex.h"
#include "util/json_read.h"
#include "util/read_file.h"
#include "util/uuid.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Case = CodexInstallError::Case;

// Reads errno as it stands, so it must run before another system call can overwrite it. Where a
// descriptor still has to be closed, the result is saved first.
std::error_code last_errno() {
  return std::error_code(errno, std::generic_category());
}

// Returns the bare std::unexpected, which converts to the std::expected of any value type, so
// functions with different results can all return it directly.
std::unexpected<CodexInstallError> failed(Case which) {
  return std::unexpected(CodexInstallError::of(which));
}

std::unexpected<CodexInstallError> failed(Case which, std::error_code code) {
  return std::unexpected(CodexInstallError::os(which, code));
}

// Compares whole path components, not characters: "/a/bc" is not inside "/a/b", while "/a/b"
// itself and "/a/b/c" are. It looks only at the text of the paths, so callers resolve links in
// `path` beforehand; otherwise a link or ".." could lead out unnoticed.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A folder written with a trailing slash ends in an empty component, which has no counterpart
    // in the path and must not count as a mismatch.
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The files of one install that must not outlive it: the archive, the staging folder (while
// it still has its staging name) and the lock. Dropping it removes them, on every outcome.
struct Leftovers {
  // Set once the lock is held; it names the staging folder, the archive and later the temporary
  // activation link, so two installs do not meet on one name.
  std::string id;
  fs::path archive;
  fs::path staging;
  CodexInstallLock lock;
  Leftovers() = default;
  // A copy would remove the same files a second time, perhaps while the other holder still used
  // them, so the one object is shared by pointer instead.
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    // A destructor has nobody to report to, so removal errors are dropped. An empty path means
    // that the step was not reached or that the folder has since become a release.
    std::error_code ec;
    if (!archive.empty()) fs::remove(archive, ec);
    if (!staging.empty()) fs::remove_all(staging, ec);
    // Released last: until then no other install can take the lock, so none starts while these
    // files are still being removed.
    lock.release();
  }
};

std::optional<fs::path> system_tar() {
  // Looks only at two fixed places and does not consult PATH, so a tar from elsewhere on the
  // search path is never picked.
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::string to_string(const CodexInstallError& error) {
  // The lower part's words, read only by the cases that show them.
  auto os_words = [&] { return error.code.message(); };
  // The parsed or HTTP error is optional; when it is absent, the message simply ends after its
  // colon instead of reading an empty optional.
  auto json = [&] { return error.json ? error.json->message : std::string(); };
  auto http = [&] { return error.http ? error.http->message : std::string(); };
  switch (error.which) {
    case Case::ManifestUnreadable:
      return "could not read Codex package manifest: " + os_words();
    case Case::ManifestNotJson:
      return "Codex package manifest was invalid: " + json();
    case Case::ManifestInvalid:
      return "Codex package manifest was invalid: " + error.words;
    case Case::PackageMismatch:
      return "Codex update package metadata did not match the requested release";
    case Case::PackageUninspectable:
      return "could not inspect Codex update package: " + os_words();
    case Case::NoExecutable:
      return "Codex update package has no executable: " + os_words();
    case Case::EntrypointEscaped:
      return "Codex update package entrypoint escaped the release directory";
    case Case::PackageIncomplete:
      return "Codex update package is incomplete: " + os_words();
    case Case::UnsafeResourcePath:
      return "Codex update package contains an unsafe resource path";
    case Case::LockNotOpened:
      return "could not open Codex install lock: " + os_words();
    case Case::InstallBusy:
      return "another Codex installation is already in progress";
    case Case::LockFailed:
      return "could not lock the Codex installation: " + os_words();
    case Case::InstallationUninspectable:
      return "could not inspect Codex installation: " + os_words();
    case Case::ReleaseUninspectable:
      return "could not inspect installed Codex release: " + os_words();
    case Case::DestinationEscaped:
      return "Codex release destination escaped the installation";
    case Case::ActivationNotStaged:
      return "could not stage Codex activation: " + os_words();
    case Case::ActivationFailed:
      return "could not activate Codex release: " + os_words();
    case Case::ReleaseNotJson:
      return "release response was invalid: " + json();
    case Case::NoAsset:
      return fmt::format("release does not contain {}", error.words);
    case Case::UntrustedAsset:
      return "release asset URL was missing or untrusted";
    case Case::NoDigest:
      return "release asset has no SHA-256 digest";
    case Case::NotStaged:
      return "could not stage Codex update: " + os_words();
    case Case::ArchiveNotCreated:
      return "could not create Codex update archive: " + os_words();
    case Case::ArchiveNotWritten:
      return "could not write Codex update archive: " + os_words();
    case Case::ArchiveNotFinished:
      return "could not finish Codex update archive: " + os_words();
    case Case::ArchiveNotSynced:
      return "could not sync Codex update archive: " + os_words();
    case Case::DownloadFailed:
      return "Codex download failed: " + http();
    case Case::DownloadIncomplete:
      return fmt::format("Codex update download was incomplete ({} of {} bytes)", error.got,
                         error.size);
    case Case::DigestMismatch:
      return "Codex update archive failed SHA-256 verification";
    case Case::NoTar:
      return "system tar is unavailable";
    case Case::UnpackFailed:
      return error.unpack ? process::to_string(*error.unpack) : std::string();
    case Case::Cancelled:
      return std::string(process::kCancelled);
    case Case::NoVersion:
      return "Codex release version is unavailable";
    case Case::BadTarget:
      return "Codex standalone target is invalid";
    case Case::AlreadyInstalled:
      return fmt::format("Codex {} is already installed; not switching back to {}", error.words,
                         error.wanted);
    case Case::LookupFailed:
      return "release lookup failed: " + http();
    case Case::NotPlaced:
      return "could not install Codex release: " + os_words();
  }
  // Reached only if `which` holds a value that has no case above.
  return error.words;
}

// Decides whether a version or target may become part of a folder name, an asset name and a URL.
// Without slashes, and with "." and ".." ruled out, the text stays a single path component:
// "0.41.0-alpha.2" passes, "../0.41.0" does not.
bool is_safe_release_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = util::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads the manifest strictly in form but does not judge its values; that is left to the callers,
// which demand different things of them. The first missing or mistyped field ends the reading, and
// unknown fields are ignored.
std::expected<CodexPackageManifest, CodexInstallError> read_codex_manifest(const fs::path& folder) {
  auto text = util::read_file(folder / "codex-package.json");
  if (!text) return failed(Case::ManifestUnreadable, text.error());
  auto parsed = util::json_parse(*text);
  auto invalid = [](std::string why) {
    return std::unexpected(CodexInstallError::saying(Case::ManifestInvalid, std::move(why)));
  };
  if (!parsed) {
    CodexInstallError error{Case::ManifestNotJson};
    error.json = std::move(parsed.error());
    return std::unexpected(std::move(error));
  }
  if (!parsed->is_object()) return invalid("expected an object");
  const auto& o = parsed->as_object();
  CodexPackageManifest m;
  const auto* layout = o.if_contains("layoutVersion");
  if (layout == nullptr) return invalid("missing field `layoutVersion`");
  // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that range, so
  // an ordinary 1 arrives signed. Both forms are accepted, while -1 and 1.0 are refused.
  if (!layout->is_uint64() && !(layout->is_int64() && layout->as_int64() >= 0))
    return invalid("`layoutVersion` is not an unsigned integer");
  auto value =
      layout->is_uint64() ? layout->as_uint64() : static_cast<std::uint64_t>(layout->as_int64());
  // Checked before the narrowing cast, which would otherwise wrap: 4294967297 would become 1 and
  // pass for a known layout.
  if (value > UINT32_MAX) return invalid("`layoutVersion` is out of range");
  m.layout_version = static_cast<std::uint32_t>(value);
  std::pair<const char*, std::string*> strings[] = {{"version", &m.version},
                                                    {"target", &m.target},
                                                    {"variant", &m.variant},
                                                    {"entrypoint", &m.entrypoint},
                                                    {"resourcesDir", &m.resources_dir},
                                                    {"pathDir", &m.path_dir}};
  // Pairs each key with the member it fills, so a new text field needs only one more row here.
  for (auto& [key, out] : strings) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return invalid(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return invalid(fmt::format("`{}` is not a string", key));
    *out = std::string(v->as_string());
  }
  return m;
}

std::expected<void, CodexInstallError> check_codex_package(const fs::path& folder,
                                                           std::string_view version,
                                                           std::string_view target) {
  auto m = read_codex_manifest(folder);
  if (!m) return std::unexpected(m.error());
  // Every field has one accepted value, so the entrypoint and folder names joined to paths below
  // are these fixed texts and not whatever the manifest says.
  if (m->layout_version != 1 || m->version != version || m->target != target ||
      m->variant != "codex" || m->entrypoint != "bin/codex" ||
      m->resources_dir != "codex-resources" || m->path_dir != "codex-path")
    return failed(Case::PackageMismatch);
  std::error_code ec;
  auto base = fs::canonical(folder, ec);
  if (ec) return failed(Case::PackageUninspectable, ec);
  // Resolves links before the containment test: bin/codex may be a link, but its final target must
  // be a regular file within the package.
  auto entry = fs::canonical(folder / m->entrypoint, ec);
  if (ec) return failed(Case::NoExecutable, ec);
  if (!inside(entry, base) || !fs::is_regular_file(entry, ec))
    return failed(Case::EntrypointEscaped);
  // Both folders must exist. A missing one is reported as an incomplete package; one that resolves
  // outside the package, or is no folder, as an unsafe path.
  for (const auto& name : {m->resources_dir, m->path_dir}) {
    auto dir = fs::canonical(folder / name, ec);
    if (ec) return failed(Case::PackageIncomplete, ec);
    if (!fs::is_directory(dir, ec) || !inside(dir, base)) return failed(Case::UnsafeResourcePath);
  }
  return {};
}

// Recognises ROOT/releases/NAME/bin/codex by climbing from the resolved executable, so a call
// through ROOT/current/bin/codex or another link ends in the same place. Any mismatch, or an
// unreadable manifest, gives none rather than an error.
std::optional<CodexInstallation> codex_standalone_layout(const fs::path& executable) {
  std::error_code ec;
  auto path = fs::canonical(executable, ec);
  if (ec || path.filename() != "codex") return std::nullopt;
  auto bin = path.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto release = bin.parent_path();
  auto releases = release.parent_path();
  if (releases.filename() != "releases") return std::nullopt;
  auto root = releases.parent_path();
  // The executable has to belong to the release that `current` points to; an older release still
  // lying in `releases` is not taken as the installation.
  auto current = fs::canonical(root / "current", ec);
  if (ec || current != release) return std::nullopt;
  auto m = read_codex_manifest(release);
  if (!m || m->layout_version != 1 || m->variant != "codex" || m->entrypoint != "bin/codex")
    return std::nullopt;
  // The target comes from the running release's manifest, so an update asks for the same platform
  // package as the one already in use.
  return CodexInstallation{root, m->target};
}

CodexInstallLock& CodexInstallLock::operator=(CodexInstallLock&& other) noexcept {
  // Without this test, moving a lock onto itself would release it and lose the descriptor. For two
  // different objects the old lock is let go first, so its descriptor does not leak.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void CodexInstallLock::release() {
  // May be called again at no cost: the descriptor is set to -1 after closing, so a later call
  // cannot close a number that has meanwhile been given to another file.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::expected<CodexInstallLock, CodexInstallError> lock_codex_install(const fs::path& root) {
  // The lock file is created if absent and is not deleted afterwards. The lock belongs to the open
  // file, not to its existence, so a file left by an earlier run blocks nobody, and a process that
  // dies lets go of it.
  int fd = ::open((root / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed(Case::LockNotOpened, last_errno());
  int rc = 0;
  do {
    // Does not wait for another holder: a held lock comes back at once as InstallBusy. Only a call
    // interrupted by a signal is repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is read twice before close, which may change it.
    bool busy = errno == EWOULDBLOCK;
    auto why = last_errno();
    ::close(fd);
    if (busy) return failed(Case::InstallBusy);
    return failed(Case::LockFailed, why);
  }
  return CodexInstallLock(fd);
}

// Points `current` at the release by making a new link under another name and renaming it into
// place. The caller should hold the install lock and have checked the package, as nothing here
// looks inside the release.
std::expected<void, CodexInstallError> activate_codex_release(const fs::path& root,
                                                              const fs::path& release,
                                                              std::string_view install_id) {
  std::error_code ec;
  auto base = fs::canonical(root, ec);
  if (ec) return failed(Case::InstallationUninspectable, ec);
  auto target = fs::canonical(release, ec);
  if (ec) return failed(Case::ReleaseUninspectable, ec);
  // The target has its links resolved and "releases" is joined to the resolved root, so a release
  // folder that is really a link to somewhere else is refused.
  if (!inside(target, base / "releases")) return failed(Case::DestinationEscaped);
  auto staged = base / fmt::format(".current.rovedizi-{}", install_id);
  fs::create_symlink(target, staged, ec);
  if (ec) return failed(Case::ActivationNotStaged, ec);
  // rename replaces the old link in one step, so a program starting meanwhile finds either the old
  // release or the new one, never a missing `current`. Both names lie in the same folder, as
  // rename cannot cross file systems.
  fs::rename(staged, base / "current", ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return failed(Case::ActivationFailed, ec);
  }
  // Syncing the folder asks for the renamed link itself to reach the disk. A failure is ignored,
  // because the switch has already happened.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

// Picks one asset out of the release response by its exact name and copies what the download
// needs. URL and digest are required; the size is optional.
std::expected<CodexAsset, CodexInstallError> read_codex_release(std::string_view body,
                                                                std::string_view asset_name,
                                                                std::string_view trusted_prefix) {
  util::JsonReadOptions options;
  // Repeated keys in the response do not make it invalid, unlike in the package manifest, which is
  // parsed with the default options.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(body, options);
  if (!parsed) {
    CodexInstallError error{Case::ReleaseNotJson};
    error.json = std::move(parsed.error());
    return std::unexpected(std::move(error));
  }
  // Points into `parsed`, so it is good only while that lives; everything returned is copied out.
  // Entries that are no objects or have no text name are passed over, and the first match wins.
  const json::object* asset = nullptr;
  if (const auto* o = parsed->if_object()) {
    if (const auto* assets = o->if_contains("assets"); assets && assets->is_array()) {
      for (const auto& a : assets->as_array()) {
        const auto* name = a.is_object() ? a.as_object().if_contains("name") : nullptr;
        if (name && name->is_string() && name->as_string() == asset_name) {
          asset = &a.as_object();
          break;
        }
      }
    }
  }
  if (asset == nullptr)
    return std::unexpected(CodexInstallError::saying(Case::NoAsset, std::string(asset_name)));
  CodexAsset out;
  const auto* url = asset->if_contains("browser_download_url");
  if (!url || !url->is_string() || !std::string_view(url->as_string()).starts_with(trusted_prefix))
    return failed(Case::UntrustedAsset);
  out.url = std::string(url->as_string());
  const auto* digest = asset->if_contains("digest");
  // A digest that is absent or not a string becomes empty text and fails the length test, so all
  // these cases end in NoDigest. The 71 characters are the 7 of "sha256:" and 64 hex digits.
  std::string_view d = digest && digest->is_string() ? std::string_view(digest->as_string()) : "";
  bool ok = d.size() == 71 && d.starts_with("sha256:");
  for (std::size_t i = 7; ok && i < d.size(); ++i) {
    char c = d[i];
    ok = util::is_ascii_hex_digit(c);
  }
  if (!ok) return failed(Case::NoDigest);
  // Put in lower case so that the later comparison, which is by exact text, does not depend on how
  // the release wrote its digits.
  out.sha256 = util::ascii_lower(d.substr(7));
  // When no usable size is given, out.size stays empty: progress then has no total and the byte
  // count is not compared, leaving the digest to decide.
  if (const auto* size = asset->if_contains("size")) {
    if (size->is_uint64()) out.size = size->as_uint64();
    if (size->is_int64() && size->as_int64() >= 0)
      out.size = static_cast<std::uint64_t>(size->as_int64());
  }
  return out;
}

namespace {

// Steps 9 to 19: lock, staging, download with its checks, unpack. The leftovers are the
// caller's to drop.
std::expected<void, CodexInstallError> download_and_unpack(const CodexInstallation& at,
                                                           const std::string& version,
                                                           const CodexAsset& asset,
                                                           const CodexInstallSettings& settings,
                                                           Leftovers& left) {
  // Taken before anything is created and handed to `left` at once, so each return below keeps the
  // lock until the leftovers are dropped.
  auto lock = lock_codex_install(at.root);
  if (!lock) return std::unexpected(lock.error());
  left.lock = std::move(*lock);
  auto id = util::new_uuid();
  left.id = id;
  // Staging lies in `releases`, beside the final folder, so placing it later is a rename and not a
  // copy. Version 0.177.3 gives ".0.177.3-TARGET-ID.partial".
  auto staging = at.root / "releases" / fmt::format(".{}-{}-{}.partial", version, at.target, id);
  // One folder, made only inside an existing `releases`; it becomes a release folder of the
  // user's own Codex installation, so it gets the user's usual folder mode.
  if (::mkdir(staging.c_str(), 0777) != 0) return failed(Case::NotStaged, last_errno());
  // Recorded only after mkdir succeeded, so the cleanup cannot remove a folder this install did
  // not make. The archive path is recorded before its file exists, which also covers a
  // half-written one.
  left.staging = staging;
  auto archive = at.root / fmt::format(".rovedizi-codex-{}.tar.gz", id);
  left.archive = archive;
  auto message = fmt::format("Downloading Codex {}", version);
  if (settings.progress) settings.progress(0, asset.size, message);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  int fd = -1;
  std::optional<CodexInstallError> file_failure;
  std::uint64_t count = 0;
  util::http::Sink sink;
  // Opens the file only when the response starts. A refusal is kept in file_failure and returning
  // false stops the transfer.
  sink.on_start = [&](std::optional<std::uint64_t>) {
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) file_failure = CodexInstallError::os(Case::ArchiveNotCreated, last_errno());
    return fd >= 0;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    // Bytes are hashed only after they have been written, in the order they arrive, so the digest
    // covers the archive without reading it again.
    if (!util::write_all(fd, chunk)) {
      file_failure = CodexInstallError::os(Case::ArchiveNotWritten, last_errno());
      return false;
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    // Stops at the largest value instead of wrapping, so a huge count cannot come round to match
    // the expected size.
    count = count + chunk.size() < count ? UINT64_MAX : count + chunk.size();
    if (settings.progress) settings.progress(count, asset.size, message);
    return true;
  };
  // A copy, so that the download's own time limit does not alter the settings used for the lookup.
  util::http::Options http = settings.http;
  http.total_timeout = settings.download_limit;
  http.cancel = settings.cancel;
  auto got = util::http::get_blocking(asset.url, http, sink);
  if (fd >= 0) {
    bool synced = ::fsync(fd) == 0;
    // Saved before close, which may set errno itself. The value means something only when the sync
    // failed.
    auto sync_error = last_errno();
    bool closed = ::close(fd) == 0;
    // Close and sync errors count only after a complete transfer; otherwise the failure that ended
    // the transfer is the one to report.
    if (got && !closed) return failed(Case::ArchiveNotFinished, last_errno());
    if (got && !synced) return failed(Case::ArchiveNotSynced, sync_error);
  }
  // Comes before the HTTP result: a sink that returned false also ends the request, and the full
  // disk or refused open is the real cause, not a failed download.
  if (file_failure) return std::unexpected(*file_failure);
  if (!got) {
    if (got.error().kind == util::http::Failure::Kind::Cancelled) return failed(Case::Cancelled);
    CodexInstallError error{Case::DownloadFailed};
    error.http = std::move(got.error());
    return std::unexpected(std::move(error));
  }
  if (fd < 0) {
    // An empty body never opened the file.
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed(Case::ArchiveNotCreated, last_errno());
    ::close(fd);
  }
  // Gives a short transfer its own message with both numbers, where the digest check below would
  // only say that the archive is wrong.
  if (asset.size && count != *asset.size) {
    CodexInstallError error{Case::DownloadIncomplete};
    error.got = count;
    error.size = *asset.size;
    return std::unexpected(std::move(error));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha.get(), out, &size);
  // Nothing is unpacked before this comparison holds, so tar does not see an archive that differs
  // from the release's digest.
  if (util::to_hex(std::string_view(reinterpret_cast<const char*>(out), size)) != asset.sha256)
    return failed(Case::DigestMismatch);
  // The transfer no longer watches the cancel token here, so it is asked once more before the
  // unpacking starts.
  if (settings.cancel.cancelled()) return failed(Case::Cancelled);
  if (settings.progress) settings.progress(count, asset.size, "Unpacking verified update");
  auto tar = system_tar();
  if (!tar) return failed(Case::NoTar);
  process::UpdaterCommand unpack{tar->string(),
                                 {"-xzf", archive.string(), "-C", staging.string()},
                                 {},
                                 settings.tar_limit,
                                 {}};
  auto unpacked = process::run_updater_blocking(unpack);
  if (!unpacked) {
    auto refused = CodexInstallError::of(Case::UnpackFailed);
    refused.unpack = std::move(unpacked.error());
    return std::unexpected(std::move(refused));
  }
  // Checks the unpacked files while they still have their staging name; a package that fails is
  // removed with the leftovers and never gets a release name.
  return check_codex_package(staging, version, at.target);
}

}  // namespace

// Parameters are taken by value because the coroutine suspends and outlives the caller's
// arguments. Nothing is written before the guard and the lookup have succeeded.
boost::asio::awaitable<std::expected<void, CodexInstallError>> install_codex_release(
    CodexInstallation installation, std::optional<std::string> version,
    CodexInstallSettings settings) {
  // Both texts are checked before they go into the tag, the asset name and folder names. A missing
  // version gives the same error as one with a character that is not accepted.
  if (!version || !is_safe_release_name(*version)) co_return failed(Case::NoVersion);
  if (!is_safe_release_name(installation.target)) co_return failed(Case::BadTarget);
  auto guard = [root = installation.root, wanted = *version]() -> std::optional<CodexInstallError> {
    auto running = read_codex_manifest(root / "current");
    // Refuses the same version as well as an older one: with 0.177.3 running, neither 0.177.3 nor
    // 0.160.1 goes on. If the current manifest cannot be read there is nothing to compare, and the
    // install proceeds.
    if (running && !is_newer_version(wanted, running->version)) {
      auto error = CodexInstallError::saying(Case::AlreadyInstalled, running->version);
      error.wanted = wanted;
      return error;
    }
    return std::nullopt;
  };
  auto guarding = util::run_blocking(guard);
  auto refused = co_await std::move(guarding);
  if (refused) co_return std::unexpected(*refused);

  auto tag = "rust-v" + *version;
  auto asset_name = fmt::format("codex-package-{}.tar.gz", installation.target);
  util::http::Options lookup_http = settings.http;
  lookup_http.cancel = settings.cancel;
  auto looking = util::http::get_text(
      util::http::join_url(settings.github_api, "/repos/openai/codex/releases/tags/" + tag),
      lookup_http);
  auto body = co_await std::move(looking);
  if (!body) {
    // Asks the token too, since a request may fail in some other way just as the user cancels;
    // that should read as a cancellation, not as a failed lookup.
    if (body.error().kind == util::http::Failure::Kind::Cancelled || settings.cancel.cancelled())
      co_return failed(Case::Cancelled);
    CodexInstallError error{Case::LookupFailed};
    error.http = std::move(body.error());
    co_return std::unexpected(std::move(error));
  }
  // The prefix is built from the configured web address and ends in a slash, so an asset URL must
  // lie below the download path of this repository on that host.
  auto trusted = util::http::join_url(settings.github_web, "/openai/codex/releases/download/");
  auto asset = read_codex_release(*body, asset_name, trusted);
  if (!asset) co_return std::unexpected(asset.error());

  // Shared by the coroutine and both pieces of work, so the cleanup runs when the last of them
  // lets go, also when the install returns early.
  auto left = std::make_shared<Leftovers>();
  auto prepare = [installation, wanted = *version, chosen = *asset, settings, left] {
    return download_and_unpack(installation, wanted, chosen, settings, *left);
  };
  auto preparing = util::run_blocking(prepare);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The caller's last chance to stop: the package is checked but not yet placed, and the lock is
  // still held. After this, cancelling is not looked at again.
  if (settings.checkpoint && settings.checkpoint() == CodexCheckpoint::Cancelled)
    co_return std::unexpected(CodexInstallError::of(Case::Cancelled));
  auto place = [installation, wanted = *version, left]() -> std::expected<void, CodexInstallError> {
    auto final_dir =
        installation.root / "releases" / fmt::format("{}-{}", wanted, installation.target);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present and has to
    // pass the check. A release already there is reused if it is sound, and the fresh staging copy
    // goes with the leftovers.
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
      if (auto ok = check_codex_package(final_dir, wanted, installation.target); !ok)
        return std::unexpected(ok.error());
    } else {
      fs::rename(left->staging, final_dir, ec);
      if (ec) return failed(Case::NotPlaced, ec);
      // The folder is now a release. With the path emptied, the cleanup has no staging folder left
      // to remove, even if the activation fails next.
      left->staging.clear();
    }
    // Still under the install lock, which `left` holds until this work is done, so no other
    // install that takes the lock can switch `current` in between.
    return activate_codex_release(installation.root, final_dir, left->id);
  };
  auto placing = util::run_blocking(place);
  co_return co_await std::move(placing);
}

}  // namespace rovedizi::harness::install
