/*
 * Turns a package spec into folders under the managed adapters folder, finds the runnable entry of
 * an install there and swaps a finished staging folder into its final place. A lookup goes from
 * the spec to the install folder, its marker and then the package's own package.json; a miss at
 * any step is an empty optional without a reason. Publishing writes the marker while the tree is
 * still in staging, so the tree and its marker get the final name in one step. That rename works
 * only within one file system, which holds for folders built by staging_dir and
 * package_install_dir on the same root.
 */
#include "harness/install/managed_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "process/env_value.h"
#include "util/json_read.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
namespace json = boost::json;

// Flattening the scope means it adds no folder level of its own: "@@a/b/c" becomes the single
// component "a__b__c".
std::string package_dir_name(std::string_view name) {
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  std::string out;
  for (char c : name) {
    if (c == '/') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// An "@" at position 0 is the scope sign, so "@scope/tool" has no version part and gets "latest".
// "tool@" does have a separator and yields an empty version, not the default.
NpmPackageSpec split_package_spec(std::string_view spec) {
  auto at = spec.rfind('@');
  if (at == std::string_view::npos || at == 0) return {std::string(spec), "latest"};
  return {std::string(spec.substr(0, at)), std::string(spec.substr(at + 1))};
}

fs::path package_install_dir(const fs::path& managed, const NpmPackageSpec& spec) {
  return managed / package_dir_name(spec.name) / spec.version;
}

// `name` goes in as it stands, so callers pass the flattened folder name; a "/" in it would nest
// the staging folder. The pid keeps processes apart, while installs within one process rely on the
// install lock.
fs::path staging_dir(const fs::path& managed, std::string_view name, std::string_view version) {
  return managed / (".tmp-" + std::string(name) + "-" + std::string(version) + "-" +
                    std::to_string(::getpid()));
}

namespace {

bool is_regular(const fs::path& path) {
  // The error_code overload makes a missing or unreadable path read as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// True when `inner`, made canonical, lies inside canonical `outer` (component-wise).
bool stays_inside(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  // canonical() resolves links and needs the path to exist, so a path that cannot be resolved
  // counts as outside. Comparing components keeps "/p/tool2/x" out of "/p/tool", which a plain
  // string prefix test would let in.
  auto base = fs::canonical(outer, ec);
  if (ec) return false;
  auto target = fs::canonical(inner, ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> resolve_package_bin(const fs::path& install_dir, const std::string& package,
                                            const std::string& bin_name) {
  auto package_dir = install_dir / "node_modules" / package;
  auto text = util::read_file(package_dir / "package.json");
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  util::JsonReadOptions options;
  // A package.json that repeats a key still parses.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(*text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* bin = parsed->as_object().if_contains("bin");
  if (bin == nullptr) return std::nullopt;
  const json::value* chosen = nullptr;
  if (bin->is_string()) {
    chosen = bin;
  } else if (bin->is_object()) {
    const auto& table = bin->as_object();
    chosen = table.if_contains(bin_name);
    // Boost.JSON keeps members in document order, so "first" is the first one written:
    // {"other":"o.js"} asked for "tool" gives "o.js".
    if (chosen == nullptr && !table.empty()) chosen = &table.begin()->value();
  }
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  // An absolute "bin" replaces package_dir in this join, and normalizing works on the text alone
  // without following links. Both cases are left to stays_inside below.
  auto candidate = (package_dir / std::string(chosen->as_string())).lexically_normal();
  if (!is_regular(candidate)) return std::nullopt;
  // A "bin" that climbs out of the package ("../../x", an absolute path, a link outward)
  // would hand the engine a program the package does not own.
  if (!stays_inside(package_dir, candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> installed_entry(const NpmPackageSpec& spec, const std::string& bin_name,
                                        const util::EnvLookup& env) {
  auto managed = adapters_dir(env);
  if (!managed) return std::nullopt;
  auto dir = package_install_dir(*managed, spec);
  // A tree without its marker counts as absent even when its bin would resolve.
  if (!is_regular(dir / kInstallMarker)) return std::nullopt;
  return resolve_package_bin(dir, spec.name, bin_name);
}

// The lock lives in this process's memory and orders only its own tasks. A competing process is
// handled in publish_staged_install by the lookup after a failed rename.
util::SharedAsyncMutex& install_lock() {
  static util::SharedAsyncMutex* lock =
      new util::SharedAsyncMutex();  // never destroyed: lives as long as the process
  return *lock;
}

std::expected<void, std::error_code> write_whole_file(const fs::path& path, std::string_view bytes,
                                                      mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`; a signal before any
  // byte was written only repeats the call.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can report a write error that was delayed until now, so its result decides success
  // too.
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::expected<std::optional<fs::path>, HarnessError> publish_staged_install(
    const fs::path& staging, const fs::path& final_dir, std::string_view marker_text,
    const InstallLookup& lookup) {
  if (auto written = write_whole_file(staging / kInstallMarker, marker_text); !written)
    return std::unexpected(HarnessError::io(written.error()));
  std::error_code ec;
  if (final_dir.has_parent_path()) {
    // rename() does not create parent folders, and the package's folder does not exist before its
    // first version is published.
    util::create_private_dirs(final_dir.parent_path(), ec);
    if (ec) return std::unexpected(HarnessError::io(ec));
  }
  fs::rename(staging, final_dir, ec);
  if (!ec) return lookup();
  // A non-empty folder at final_dir makes the rename fail. If lookup accepts that folder, it is a
  // finished install and wins over the staged copy.
  if (auto found = lookup()) {
    remove_tree(staging);
    return found;
  }
  // Something that is not a usable install is in the way. Move it aside rather than delete
  // it, so that a second failure can put it back.
  auto aside =
      final_dir.parent_path() / (".old-" + final_dir.filename().string() + "-" + util::new_uuid());
  std::error_code aside_error;
  fs::rename(final_dir, aside, aside_error);
  if (aside_error) remove_tree(final_dir);
  fs::rename(staging, final_dir, ec);
  if (ec) {
    if (!aside_error) {
      std::error_code ignored;
      fs::rename(aside, final_dir, ignored);
    }
    return std::unexpected(HarnessError::io(ec));
  }
  // The old folder is deleted only once the new one is in its place.
  if (!aside_error) remove_tree(aside);
  return lookup();
}

}  // namespace rovedizi::harness::install
