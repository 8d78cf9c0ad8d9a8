#include "update/stage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "process/blocking_child.h"
#include "process/updater_runner.h"
#include "update/layout.h"
#include "update/version.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace rovedizi::update {

namespace fs = std::filesystem;
using process::BlockingChild;
using process::ChildCommand;
using process::Stdio;

namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(30);

std::error_code errno_code(int error) {
  return std::error_code(error, std::generic_category());
}

// Links followed: a link that leads nowhere is no executable to start.
bool present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Flushes a file or folder to disk; a folder's entries (a rename into it) included.
std::expected<void, std::error_code> sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) return std::unexpected(errno_code(error));
  return {};
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Streams the download to `partial`, hashing every byte; the lower-case hex SHA-256.
std::expected<std::string, UpdateError> download(const std::string& url, const fs::path& partial,
                                                 util::CancelToken cancel) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  int fd = -1;
  std::optional<UpdateError> file_failure;
  util::http::Sink sink;
  sink.on_start = [&](std::optional<std::uint64_t>) {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) file_failure = UpdateError("creating " + partial.string(), errno_code(errno));
    return fd >= 0;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (!util::write_all(fd, chunk)) {
      file_failure = UpdateError("writing download", errno_code(errno));
      return false;
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    return true;
  };
  auto got = util::http::get_blocking(url, http_options(std::move(cancel)), sink);
  std::optional<UpdateError> close_failure;
  if (fd >= 0) {
    if (::fsync(fd) != 0) close_failure = UpdateError("flushing download", errno_code(errno));
    if (::close(fd) != 0 && !close_failure)
      close_failure = UpdateError("flushing download", errno_code(errno));
  }
  if (file_failure) return std::unexpected(*file_failure);
  if (!got) {
    const bool head = got.error().kind == util::http::Failure::Kind::Status || fd < 0;
    if (head)
      return std::unexpected(
          UpdateError("downloading " + util::http::loggable_url(url), std::move(got.error())));
    return std::unexpected(UpdateError("reading download stream", std::move(got.error())));
  }
  if (close_failure) return std::unexpected(*close_failure);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &size);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Runs the staged executable with --version under its time limit.
std::expected<void, UpdateError> check_version(const fs::path& executable,
                                               const std::string& version) {
  ChildCommand command(executable.string());
  command.arg("--version");
  command.stdin_mode = Stdio::Null;
  command.new_process_group = true;
  auto child = BlockingChild::start(std::move(command));
  if (!child)
    return std::unexpected(
        UpdateError("running " + executable.string() + " --version", child.error()));
  const auto deadline = BlockingChild::Clock::now() + kVersionCheckLimit;
  auto exited = child->wait_exit(deadline);
  if (!exited || !child->wait_output(deadline)) {
    child->kill_group();
    child->reap();
    return std::unexpected(UpdateError("staged binary version check timed out"));
  }
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = child->outcome();
  if (!outcome)
    return std::unexpected(
        UpdateError("running " + executable.string() + " --version", outcome.error()));
  const int status = *outcome;
  const std::string out(util::trim(util::utf8_lossy(child->output(BlockingChild::Stream::Stdout))));
  const std::string expected = "rovedizi " + version;
  // This engine's own program prints its name as "rovedizi-engine".
  const bool matches = out == expected || out == "rovedizi-engine " + version;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && matches) return {};
  return std::unexpected(UpdateError("staged binary reported " + out + " (" +
                                     process::exit_status_words(status) + "), expected \"" +
                                     expected + "\""));
}

// Steps after the staging folder exists; the caller removes it whatever happens.
std::expected<fs::path, UpdateError> stage_into(const fs::path& root, const fs::path& stage,
                                                const Manifest& release, const std::string& feed,
                                                util::CancelToken cancel) {
  const std::string& version = release.version;
  const std::string archive = asset_name(version);
  const std::string url = feed + "/" + archive;
  std::optional<std::string> expected;
  if (auto entry = release.files.find(archive); entry != release.files.end())
    expected = entry->second.sha256;
  if (!expected)
    return std::unexpected(UpdateError("no checksum in release metadata for " + archive));

  fs::path partial = stage / archive;
  partial.replace_extension("partial");
  auto digest = download(url, partial, std::move(cancel));
  if (!digest) return std::unexpected(digest.error());
  if (util::ascii_lower(util::trim(*expected)) != *digest) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(UpdateError("checksum mismatch for " + archive + ": expected " +
                                       *expected + ", got " + *digest));
  }
  const fs::path verified = stage / archive;
  if (::rename(partial.c_str(), verified.c_str()) != 0)
    return std::unexpected(
        UpdateError("moving " + verified.string() + " into place", errno_code(errno)));
  const fs::path unpacked = stage / "unpacked";
  std::error_code ec;
  fs::create_directories(unpacked, ec);
  if (ec) return std::unexpected(UpdateError(ec));
  auto extracted = run_command(
      "tar", {"-xzf", verified.string(), "-C", unpacked.string(), "--strip-components=1"});
  if (!extracted) return std::unexpected(extracted.error());
  const fs::path program = unpacked / "rovedizi";
  if (!present(program))
    return std::unexpected(
        UpdateError("tarball " + archive + " did not contain a rovedizi binary"));
  if (auto checked = check_version(program, version); !checked)
    return std::unexpected(checked.error());

  // The folder becomes "staged" by the rename below and is trusted from then on, so its
  // executable and its entries reach the disk first.
  for (const auto& path : {program, unpacked}) {
    if (auto synced = sync_path(path); !synced)
      return std::unexpected(UpdateError("syncing " + path.string(), synced.error()));
  }
  const fs::path target = root / version;
  if (::rename(unpacked.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (present(target / "rovedizi")) return target;
    return std::unexpected(
        UpdateError("moving " + target.string() + " into place", errno_code(error)));
  }
  (void)sync_path(root);
  return target;
}

}  // namespace

std::expected<fs::path, UpdateError> download_and_stage_blocking(const fs::path& root,
                                                                 const Manifest& release,
                                                                 const std::string& feed,
                                                                 util::CancelToken cancel) {
  const std::string& version = release.version;
  if (!parse_version(version))
    return std::unexpected(UpdateError("invalid release version " + version));
  // A version name must stay one folder under the root.
  if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos)
    return std::unexpected(UpdateError("invalid release version " + version));
  const fs::path target = root / version;
  if (present(target / "rovedizi")) return target;
  const fs::path stage = root / (".stage-" + version + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(stage, ec);
  ec.clear();
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(UpdateError("creating " + stage.string(), ec));
  auto staged = stage_into(root, stage, release, feed, std::move(cancel));
  fs::remove_all(stage, ec);
  return staged;
}

std::expected<void, UpdateError> swap_current(const fs::path& root, const std::string& version) {
  const fs::path target = root / version;
  if (!present(target / "rovedizi"))
    return std::unexpected(UpdateError(target.string() + " is not a staged install"));
  const fs::path temporary = root / (".current-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(temporary, ec);
  const fs::path absolute = fs::absolute(target, ec);
  if (::symlink((ec ? target : absolute).c_str(), temporary.c_str()) != 0)
    return std::unexpected(UpdateError("creating current symlink", errno_code(errno)));
  const fs::path current = root / "current";
  if (::rename(temporary.c_str(), current.c_str()) != 0)
    return std::unexpected(UpdateError("swapping current symlink", errno_code(errno)));
  (void)sync_path(root);
  return {};
}

std::expected<void, UpdateError> run_command(const std::string& program,
                                             const std::vector<std::string>& args) {
  ChildCommand command(program);
  command.args = args;
  command.new_process_group = true;
  auto child = BlockingChild::start(std::move(command));
  if (!child) return std::unexpected(UpdateError("running " + program, child.error()));
  // A status someone else took is unknown, not a success; the error output is only the detail.
  const auto outcome = child->outcome(BlockingChild::Reads::Ignored);
  if (!outcome) return std::unexpected(UpdateError("running " + program, outcome.error()));
  const int status = *outcome;
  (void)child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(5));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string line = program;
  for (const auto& arg : args) line += " " + arg;
  const std::string err(util::trim(util::utf8_lossy(child->output(BlockingChild::Stream::Stderr))));
  return std::unexpected(
      UpdateError(line + " failed (" + process::exit_status_words(status) + "): " + err));
}

}  // namespace rovedizi::update
