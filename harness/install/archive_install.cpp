#include "harness/install/archive_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "harness/install/managed_dir.h"
#include "harness/install/zip_extract.h"
#include "util/blocking.h"
#include "util/hex.h"
#include "util/http/client.h"
#include "util/private_files.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

struct DigestCloser {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestCloser>;

Digest new_sha512() {
  Digest ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out, &size);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(out), size));
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<std::string, std::error_code> sha512_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto ctx = new_sha512();
  char buffer[16 * 1024];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return finish_hex(ctx.get());
}

std::expected<void, HarnessError> download_archive_blocking(
    const std::string& url, const fs::path& destination, const std::optional<std::string>& digest,
    std::string_view label, const DownloadOptions& options) {
  const std::string download = fmt::format("download of the {} ACP server ({}) failed", label, url);
  auto failed = [&](std::string_view detail) {
    return std::unexpected(HarnessError::adapter_install(fmt::format("{}: {}", download, detail)));
  };
  auto limit_mib = options.max_bytes / (1024 * 1024);
  int fd = -1;
  std::optional<std::error_code> file_error;
  std::optional<std::string> refusal;
  std::uint64_t total = 0;
  auto ctx = new_sha512();

  util::http::Sink sink;
  sink.on_start = [&](std::optional<std::uint64_t> declared) {
    if (declared && *declared > options.max_bytes) {
      refusal = fmt::format("server reported an archive larger than the {} MiB limit", limit_mib);
      return false;
    }
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      file_error = last_error();
      return false;
    }
    return true;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    total = total + chunk.size() < total ? UINT64_MAX : total + chunk.size();
    if (total > options.max_bytes) {
      refusal = fmt::format("archive exceeded the {} MiB limit", limit_mib);
      return false;
    }
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    std::size_t done = 0;
    while (done < chunk.size()) {
      auto n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        file_error = last_error();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  util::http::Options http;
  http.connect_timeout = options.connect_timeout;
  http.silence_limit = options.silence_limit;
  http.cancel = options.cancel;
  auto got = util::http::get_blocking(url, http, sink);
  if (fd >= 0 && ::close(fd) != 0 && !file_error) file_error = last_error();
  if (file_error) return std::unexpected(HarnessError::io(*file_error));
  if (refusal) return failed(*refusal);
  if (!got) {
    switch (got.error().kind) {
      case util::http::Failure::Kind::Silence: {
        auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(options.silence_limit).count();
        return failed(fmt::format("no data for {}s — check your network", seconds));
      }
      case util::http::Failure::Kind::Cancelled:
        return failed("cancelled");
      default:
        return std::unexpected(HarnessError::adapter_install(download, std::move(got.error())));
    }
  }
  auto actual = finish_hex(ctx.get());
  if (digest && actual != *digest) {
    return failed(fmt::format("SHA-512 mismatch (expected {}, got {})", *digest, actual));
  }
  return {};
}

namespace {

// The extractor's own failures come back as its errors; one that escapes it as an exception (the
// worker itself failing) is the install's failure all the same, never a throw into the caller.
std::expected<void, HarnessError> extract_on_worker(const fs::path& archive,
                                                    const fs::path& staging) {
  try {
    return extract_zip(archive, staging);
  } catch (const std::exception& failure) {
    return std::unexpected(HarnessError::adapter_install(
        fmt::format("archive extraction task failed: {}", failure.what())));
  }
}

// With the lock held: a fresh staging folder, the download, extraction and the checks.
std::expected<fs::path, HarnessError> stage_release(const ServerRelease& release,
                                                    const std::string& label,
                                                    const DownloadOptions& options,
                                                    const StagingCheck& check,
                                                    const fs::path& staging) {
  remove_tree(staging);
  std::error_code ec;
  util::create_private_dirs(staging, ec);
  if (ec) return std::unexpected(HarnessError::io(ec));
  spdlog::info("install: installing {} ACP server url={} dir={}", label, release.url,
               staging.string());
  auto archive = staging / "download.zip";
  if (auto got = download_archive_blocking(release.url, archive, release.digest, label, options);
      !got)
    return std::unexpected(got.error());
  if (auto unpacked = extract_on_worker(archive, staging); !unpacked)
    return std::unexpected(unpacked.error());
  fs::remove(archive, ec);
  auto entry = staging / release.executable;
  if (!fs::is_regular_file(entry, ec)) {
    return std::unexpected(HarnessError::adapter_install(
        fmt::format("the {} archive ({}) has no {}", label, release.url, release.executable)));
  }
  // The extra verification may run the server, so it sees the files already executable.
  if (auto marked = make_files_executable(staging); !marked)
    return std::unexpected(HarnessError::io(marked.error()));
  if (check) {
    if (auto checked = check(staging); !checked) return std::unexpected(checked.error());
  }
  return entry;
}

}  // namespace

boost::asio::awaitable<std::expected<fs::path, HarnessError>> install_acp_server(
    ServerRelease release, std::string label, DownloadOptions options, StagingCheck check,
    util::EnvLookup env) {
  auto lookup = [release, env] {
    return read_install_marker(release.agent_folder, release.version, release.executable,
                               release.stamp, env);
  };
  if (auto found = lookup()) co_return *found;
  auto locking = install_lock().lock();
  auto guard = co_await std::move(locking);
  if (auto found = lookup()) co_return *found;
  auto managed = adapters_dir(env);
  if (!managed) {
    co_return std::unexpected(
        HarnessError::adapter_install("cannot locate an adapters directory (HOME is unset)"));
  }
  auto final_dir = *managed / release.agent_folder / release.version;
  auto staging = staging_dir(*managed, release.agent_folder, release.version);
  auto job = [release, label, options, check, staging, final_dir,
              lookup]() -> std::expected<fs::path, HarnessError> {
    auto staged = stage_release(release, label, options, check, staging);
    if (!staged) {
      remove_tree(staging);
      return std::unexpected(staged.error());
    }
    auto published = publish_staged_install(staging, final_dir, release.stamp + "\n", lookup);
    if (!published) return std::unexpected(published.error());
    if (!*published) {
      return std::unexpected(HarnessError::adapter_install(
          fmt::format("install of the {} ACP server {} finished but {} did not resolve", label,
                      release.version, release.executable)));
    }
    return **published;
  };
  auto running = util::run_blocking(job);
  co_return co_await std::move(running);
}

}  // namespace rovedizi::harness::install
