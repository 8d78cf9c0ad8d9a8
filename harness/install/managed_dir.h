#pragma once

// The managed adapters folder: where it is, how installs are laid out in it, the install
// marker `.rovedizi-install-ok` that alone makes an install count, the read-only lookups, the
// engine-wide install lock and the publishing of a finished staging folder by one rename.
//
// Lookups never fail and take no lock: every error reads as "not installed". Publishing runs
// with the install lock held. Blocking (file-system calls): run on the blocking pool or in
// short sections of an install task.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harness/harness_error.h"
#include "harness/managed_install.h"
#include "util/env.h"
#include "util/shared_async_mutex.h"

namespace rovedizi::harness::install {

// An npm package of an adapter: name with its scope, and the version or dist-tag.
struct NpmPackageSpec {
  std::string name;
  std::string version;
  bool operator==(const NpmPackageSpec&) const = default;
};

// The package name without leading "@"s and with each "/" as "__" ("xai-official__grok").
std::string package_dir_name(std::string_view name);
// Splits at the last "@" that is not the first character; the version defaults to "latest".
NpmPackageSpec split_package_spec(std::string_view spec);
// <managed>/<package folder name>/<version>.
std::filesystem::path package_install_dir(const std::filesystem::path& managed,
                                          const NpmPackageSpec& spec);
// <managed>/.tmp-<name>-<version>-<pid>: the staging folder of this process's install.
std::filesystem::path staging_dir(const std::filesystem::path& managed, std::string_view name,
                                  std::string_view version);

// The package's runnable entry under <install>/node_modules/<package>: "bin" as a string, or
// its member named `bin_name` (else its first member). The entry must be a regular file that
// stays inside the package folder; an entry that leads out of it counts as none.
std::optional<std::filesystem::path> resolve_package_bin(const std::filesystem::path& install_dir,
                                                         const std::string& package,
                                                         const std::string& bin_name);

// The entry of a finished npm install: the marker is a regular file and the bin resolves.
std::optional<std::filesystem::path> installed_entry(
    const NpmPackageSpec& spec, const std::string& bin_name,
    const util::EnvLookup& env = util::process_env());

// The one engine-wide lock every write into the managed folder holds.
util::SharedAsyncMutex& install_lock();

using InstallLookup = std::function<std::optional<std::filesystem::path>()>;

// Writes the marker into `staging`, then moves `staging` to `final_dir` by one rename. When the
// rename fails and `lookup` now finds an install (another process published first), the staged
// copy is dropped. Otherwise whatever occupies `final_dir` is moved aside, the rename is
// repeated, and the folder moved aside is put back when that fails too, so a failed publish
// never leaves less than there was. The answer is `lookup`'s after publishing (none when it
// misses: the caller names the miss).
std::expected<std::optional<std::filesystem::path>, HarnessError> publish_staged_install(
    const std::filesystem::path& staging, const std::filesystem::path& final_dir,
    std::string_view marker_text, const InstallLookup& lookup);

// Creates or truncates `path` (close-on-exec, `mode` before the umask) and writes all of `bytes`.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode = 0666);

// Removes a folder with everything in it, ignoring failures.
void remove_tree(const std::filesystem::path& path);

}  // namespace rovedizi::harness::install
