/*
 * Finds the installed SDK together with its shim, or installs both, and turns the result into a
 * command line for node. The first lookup takes no lock; when it finds nothing, the coroutine
 * takes the install lock, looks again, and only then runs npm. npm fills a staging folder, the
 * shim is written into it, and the folder is published to its final place afterwards. File and
 * process work is handed to util::run_blocking rather than done in the coroutine body.
 */
#include "harness/install/cursor_sdk.h"

#include <fmt/format.h>

#include "harness/cursor/digest.h"
#include "harness/executable/search.h"
#include "harness/install/managed_dir.h"
#include "harness/managed_install.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/uuid.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

const NpmPackageSpec kCursorSdk{std::string(cursor::kSdkPackage), std::string(cursor::kSdkVersion)};

// A file that cannot be read counts as not holding the text, so the caller goes on to write it.
bool holds(const fs::path& file, std::string_view text) {
  auto bytes = util::read_file(file);
  return bytes && *bytes == text;
}

std::optional<fs::path> marker_shim(const fs::path& folder, std::string_view text) {
  std::error_code ec;
  // Only the marker's presence counts here, not its content. With `ec` a file system error reads
  // as "no install" instead of throwing.
  if (!fs::is_regular_file(folder / std::string(kInstallMarker), ec)) return std::nullopt;
  // A shim that cannot be written also ends as "none", so the caller cannot tell it from a missing
  // install.
  auto shim = materialize_shim(folder, "rovedizi-cursor-shim", "mjs", text);
  if (!shim) return std::nullopt;
  return *shim;
}

}  // namespace

std::expected<fs::path, std::error_code> materialize_shim(const fs::path& folder,
                                                          std::string_view stem,
                                                          std::string_view extension,
                                                          std::string_view text) {
  auto file = folder / fmt::format("{}-{}.{}", stem, cursor::sha256_hex(text), extension);
  // The hash in the name is not enough: a file edited after it was written keeps its name, so the
  // content is compared too.
  if (holds(file, text)) return file;
  // A temporary of its own per write, so concurrent writers never share one.
  const auto temporary = folder / (".shim-" + util::new_uuid());
  // The temporary lies in the target's own folder, which keeps the rename within one file system.
  if (auto written = util::write_file_through(file, temporary, text, util::kPrivateFileMode);
      !written) {
    // Another writer may have put the same shim there first.
    if (holds(file, text)) return file;
    return std::unexpected(written.error());
  }
  return file;
}

std::optional<fs::path> cursor_shim_marker(std::string_view text, const util::EnvLookup& env) {
  auto managed = adapters_dir(env);
  if (!managed) return std::nullopt;
  return marker_shim(package_install_dir(*managed, kCursorSdk), text);
}

boost::asio::awaitable<HarnessResult<cursor::ShimCommand>> install_cursor_sdk(
    NpmInstallSettings settings, util::EnvLookup env) {
  const std::string_view text = cursor::shim_text();
  auto check = [text, env] { return cursor_shim_marker(text, env); };
  auto shim = co_await util::run_blocking(check);
  if (!shim) {
    auto locking = install_lock().lock();
    // The guard lives to the end of this block, across the wait for the job, so a second caller
    // that found no shim waits here until the first is done.
    auto guard = co_await std::move(locking);
    auto job = [text, env, settings]() -> HarnessResult<fs::path> {
      // A caller that waited for the lock finds the other's install here; without this second look
      // npm would run twice.
      if (auto found = cursor_shim_marker(text, env)) return *found;
      const std::string package = kCursorSdk.name + "@" + kCursorSdk.version;
      auto npm = settings.npm ? settings.npm : executable::node_manager_dirs();
      if (!npm)
        return std::unexpected(HarnessError::binary_not_found(
            fmt::format("npm (required to install the {} SDK {}; searched PATH, the login "
                        "shell's PATH, and fnm/nvm/volta/pnpm/bun install dirs)",
                        "Cursor", package)));
      auto managed = adapters_dir(env);
      if (!managed)
        return std::unexpected(HarnessError::adapter_install(
            "cannot locate a platform data directory for managed adapters"));
      auto final_dir = package_install_dir(*managed, kCursorSdk);
      auto staging = staging_dir(*managed, package_dir_name(kCursorSdk.name), kCursorSdk.version);
      if (auto installed = npm_install_blocking(*npm, staging, *managed / ".npm-cache", "Cursor",
                                                kCursorSdk, settings);
          !installed) {
        // The steps before publishing remove the staging folder when they fail, so a failed npm
        // run leaves no partial tree.
        remove_tree(staging);
        return std::unexpected(installed.error());
      }
      // Written before publishing, so the folder arrives with its shim. The staging path is
      // dropped, as `lookup` finds the shim again under the final folder.
      if (auto staged = materialize_shim(staging, "rovedizi-cursor-shim", "mjs", text); !staged) {
        remove_tree(staging);
        return std::unexpected(HarnessError::io(staged.error()));
      }
      std::error_code ec;
      util::create_private_dirs(final_dir.parent_path(), ec);
      if (ec) {
        remove_tree(staging);
        return std::unexpected(HarnessError::io(ec));
      }
      auto lookup = [text, env] { return cursor_shim_marker(text, env); };
      auto published = publish_staged_install(staging, final_dir, kCursorSdk.version, lookup);
      if (!published) return std::unexpected(published.error());
      // Two layers: an error means publishing failed, an empty optional means the lookup found no
      // shim afterwards.
      if (!*published)
        return std::unexpected(HarnessError::adapter_install(
            fmt::format("install of {} finished but its shim did not resolve", package)));
      return **published;
    };
    auto installed = co_await util::run_blocking(job);
    if (!installed) co_return std::unexpected(installed.error());
    shim = *installed;
  }
  // Node is looked up on each call, also when the SDK was already installed.
  auto find = [] { return executable::find_program("node"); };
  auto node = co_await util::run_blocking(find);
  if (!node) co_return std::unexpected(node_not_found());
  co_return cursor::ShimCommand{node->string(), {shim->string()}};
}

boost::asio::awaitable<HarnessResult<ShimCommand>> cursor_shim_command(util::EnvLookup env) {
  // Named: the coroutine keeps references to its arguments until it is awaited.
  const cursor::ShimInstaller installer = [env] { return install_cursor_sdk({}, env); };
  auto installing = cursor::install_shim(env, installer);
  co_return co_await std::move(installing);
}

}  // namespace rovedizi::harness::install
