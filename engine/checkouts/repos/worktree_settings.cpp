#include "engine/checkouts/repos/worktree_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/worker.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;

namespace {

constexpr std::chrono::seconds kFolderCheckLimit{6};

std::string lossy(const fs::path& path) {
  return util::utf8_lossy(path.string());
}

bool inside_git_folder(const fs::path& path) {
  for (const auto& part : path) {
    if (util::ascii_iequals(part.string(), ".git")) return true;
  }
  return false;
}

std::string replace_all(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// A drive ("C:\"), a share ("\\server\share") or a verbatim ("\\?\...") path.
bool is_windows_absolute(std::string_view home) {
  if (home.size() >= 3 && util::is_ascii_alpha(home[0]) && home[1] == ':' && home[2] == '\\')
    return true;
  if (home.starts_with("\\\\?\\")) return home.size() > 4;
  if (home.starts_with("\\\\")) {
    std::string_view rest = home.substr(2);
    std::size_t sep = rest.find('\\');
    return sep != std::string_view::npos && sep > 0 && sep + 1 < rest.size();
  }
  return false;
}

std::string expand_tilde(std::string_view text, const fs::path& home_path) {
  std::string home = lossy(home_path);
  if (text == "~") return home;
  std::string windows_home = replace_all(home, '/', '\\');
  if (is_windows_absolute(windows_home) && (text.starts_with("~/") || text.starts_with("~\\"))) {
    while (windows_home.ends_with('\\')) windows_home.pop_back();
    return windows_home + "\\" + replace_all(std::string(text.substr(2)), '/', '\\');
  }
  if (text.starts_with("~/")) {
    std::string rest(text.substr(2));
    return home.ends_with('/') ? home + rest : home + "/" + rest;
  }
  return std::string(text);
}

std::string random_alnum(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = util::random_bytes(count);
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::expected<void, EngineError> prove_writable(const fs::path& folder) {
  for (;;) {
    fs::path probe = folder / (".rovedizi-write-check-" + random_alnum(6));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(EngineError::last_os_error());
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
  }
}

rpc_types::WorktreeSettings wire_settings(const StoredWorktreeSettings& settings) {
  rpc_types::WorktreeSettings wire;
  wire.useCustomDirectory = settings.use_custom_directory;
  if (settings.custom_directory) wire.customDirectory = *settings.custom_directory;
  return wire;
}

fs::path root_for(const WorktreeSettingsState& state, const StoredWorktreeSettings& settings) {
  if (state.environment_override) return *state.environment_override;
  if (settings.use_custom_directory && settings.custom_directory) {
    return fs::path(*settings.custom_directory);
  }
  return state.default_root;
}

rpc_types::WorktreeSettingsResult view_of(const WorktreeSettingsState& state,
                                          const StoredWorktreeSettings& settings) {
  rpc_types::WorktreeSettingsResult view;
  view.settings = wire_settings(settings);
  view.defaultDirectory = lossy(state.default_root);
  view.effectiveDirectory = lossy(root_for(state, settings));
  if (state.environment_override) view.environmentOverride = lossy(*state.environment_override);
  return view;
}

std::expected<void, EngineError> write_settings_file(const fs::path& file,
                                                     const StoredWorktreeSettings& settings) {
  std::error_code ec;
  util::create_private_dirs(file.parent_path(), ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  auto written =
      util::write_file_atomic(file, worktree_settings_text(settings), util::kPrivateFileMode);
  if (!written) return std::unexpected(EngineError::io(written.error()));
  return {};
}

}  // namespace

fs::path home_dir(const util::EnvLookup& env) {
  return util::home_folder(env);
}

StoredWorktreeSettings load_worktree_settings(const fs::path& settings_file) {
  auto bytes = util::read_file(settings_file);
  if (!bytes) return {};
  util::JsonReadOptions options = util::kStoredJsonRead;
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(*bytes, options);
  if (!parsed) return {};
  // The members, from an object (where other keys are skipped, repeated or not, but a member
  // given twice spoils the file) or from an array of them in their order.
  const boost::json::value* use = nullptr;
  const boost::json::value* custom = nullptr;
  if (parsed->is_object()) {
    if (util::json_repeated_member(*bytes, options.max_depth, {},
                                   {"useCustomDirectory", "customDirectory"}))
      return {};
    use = parsed->as_object().if_contains("useCustomDirectory");
    custom = parsed->as_object().if_contains("customDirectory");
  } else if (parsed->is_array() && parsed->as_array().size() <= 2) {
    const auto& members = parsed->as_array();
    if (members.size() > 0) use = &members[0];
    if (members.size() > 1) custom = &members[1];
  } else {
    return {};
  }
  StoredWorktreeSettings settings;
  if (use) {
    if (!use->is_bool()) return {};
    settings.use_custom_directory = use->as_bool();
  }
  if (custom && !custom->is_null()) {
    if (!custom->is_string()) return {};
    settings.custom_directory = std::string(custom->as_string());
  }
  if (settings.use_custom_directory &&
      (!settings.custom_directory || !settings.custom_directory->starts_with('/'))) {
    return {};
  }
  return settings;
}

std::string worktree_settings_text(const StoredWorktreeSettings& settings) {
  boost::json::object object;
  object["useCustomDirectory"] = settings.use_custom_directory;
  object["customDirectory"] = settings.custom_directory
                                  ? boost::json::value(*settings.custom_directory)
                                  : boost::json::value(nullptr);
  return util::json_pretty(object) + "\n";
}

void init_worktree_settings(WorktreeSettingsState& state, const fs::path& data_dir,
                            const util::EnvLookup& env) {
  state.settings_file = data_dir / kWorktreeSettingsFile;
  state.default_root = home_dir(env) / ".rovedizi" / "worktrees";
  state.environment_override.reset();
  if (auto value = env(std::string(kWorktreesDirVariable)); value && !value->empty()) {
    state.environment_override = fs::path(*value);
  }
  StoredWorktreeSettings loaded = load_worktree_settings(state.settings_file);
  std::lock_guard lock(state.mutex);
  state.settings = std::move(loaded);
}

fs::path effective_root(const WorktreeSettingsState& state) {
  std::lock_guard lock(state.mutex);
  return root_for(state, state.settings);
}

rpc_types::WorktreeSettingsResult worktree_settings_view(const WorktreeSettingsState& state) {
  std::lock_guard lock(state.mutex);
  return view_of(state, state.settings);
}

std::expected<fs::path, EngineError> check_worktree_folder(std::string_view requested,
                                                           const fs::path& home) {
  std::string expanded = expand_tilde(util::trim(requested), home);
  if (expanded.empty() || !expanded.starts_with('/')) {
    return std::unexpected(EngineError::from(RepoError::of(RepoError::Kind::FolderNotAbsolute)));
  }
  const auto outside_git = EngineError::from(RepoError::of(RepoError::Kind::FolderInsideGit));
  fs::path folder(expanded);
  if (inside_git_folder(folder)) return std::unexpected(outside_git);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (inside_git_folder(canonical)) return std::unexpected(outside_git);
  if (auto writable = prove_writable(canonical); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  return canonical;
}

boost::asio::awaitable<std::expected<rpc_types::WorktreeSettingsResult, EngineError>>
set_worktree_settings(std::shared_ptr<WorktreeSettingsState> state,
                      rpc_types::WorktreeSettings requested, fs::path home) {
  if (state->environment_override) {
    co_return std::unexpected(
        EngineError::from(RepoError::of(RepoError::Kind::LocationFromEnvironment)));
  }
  StoredWorktreeSettings wanted;
  wanted.use_custom_directory = *requested.useCustomDirectory;
  if (requested.customDirectory) wanted.custom_directory = *requested.customDirectory;
  if (wanted.use_custom_directory) {
    if (!wanted.custom_directory) {
      co_return std::unexpected(
          EngineError::from(RepoError::of(RepoError::Kind::NoWorktreeFolder)));
    }
    std::function<std::expected<fs::path, EngineError>()> check =
        [folder = *wanted.custom_directory, home] { return check_worktree_folder(folder, home); };
    WorkerPlace place{"worktree-folder-check"};
    auto checked = co_await run_on_worker(std::move(place), std::move(check),
                                          std::chrono::milliseconds(kFolderCheckLimit));
    if (!checked) {
      switch (checked.error().kind) {
        case RepoWorkerFailure::TimedOut:
          co_return std::unexpected(
              EngineError::from(RepoError::of(RepoError::Kind::FolderCheckTimedOut)));
        case RepoWorkerFailure::Exited:
          co_return std::unexpected(
              EngineError::from(RepoError::of(RepoError::Kind::FolderCheckFailed)));
        case RepoWorkerFailure::StartFailed:
          co_return std::unexpected(EngineError::io(checked.error().start_error));
      }
    }
    if (!*checked) co_return std::unexpected(std::move(checked->error()));
    wanted.custom_directory = lossy(**checked);
  }
  // The lock is held across the file write (on the pool), so concurrent calls are serialised
  // there and the last writer wins.
  auto store = [state,
                wanted]() mutable -> std::expected<rpc_types::WorktreeSettingsResult, EngineError> {
    std::lock_guard lock(state->mutex);
    if (!wanted.use_custom_directory && wanted.custom_directory) {
      wanted.custom_directory = state->settings.custom_directory;
    }
    if (auto written = write_settings_file(state->settings_file, wanted); !written) {
      return std::unexpected(std::move(written.error()));
    }
    state->settings = wanted;
    return view_of(*state, state->settings);
  };
  co_return co_await util::run_blocking(std::move(store));
}

}  // namespace rovedizi::repos
