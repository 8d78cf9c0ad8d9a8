#include "process/git_guard.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "process/blocking_child.h"

namespace rovedizi::process {

namespace {

constexpr std::array<std::string_view, 10> kSettings = {
    "-c", "core.fsmonitor=false",     "-c", "core.hooksPath=/dev/null", "-c", "core.pager=cat",
    "-c", "protocol.ext.allow=never", "-c", "log.showSignature=false",
};

constexpr std::array<std::string_view, 3> kShowsChanges = {"diff", "log", "show"};

// The keys whose repository value is overridden (git matches section and name in lower case).
constexpr std::string_view kOverriddenKeys =
    "^(filter\\..+\\.(clean|smudge|process|required)|core\\.sshcommand|"
    "remote\\..+\\.(uploadpack|receivepack)|credential\\.(.+\\.)?helper)$";

constexpr std::size_t kMaxListing = 1 << 20;
// Reading configuration waits on nothing but the files.
constexpr std::chrono::seconds kReadLimit{30};
constexpr std::string_view kValueVariable = "ROVEDIZI_GIT_GUARD_";

// Where the subcommand stands in `args`: after git's own options, "-C" and "-c" with their value.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    at += args[at] == "-C" || args[at] == "-c" ? 2 : 1;
  }
  return at;
}

struct ConfigEntry {
  bool repository = false;  // local or worktree scope
  std::string key;
  std::optional<std::string> value;
};

std::vector<ConfigEntry> entries_of(std::string_view listing) {
  std::vector<ConfigEntry> out;
  while (!listing.empty()) {
    const auto scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    const auto scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const auto entry_end = std::min(listing.find('\0'), listing.size());
    const auto entry = listing.substr(0, entry_end);
    listing.remove_prefix(std::min(entry_end + 1, listing.size()));
    ConfigEntry e{scope == "local" || scope == "worktree", {}, std::nullopt};
    const auto newline = entry.find('\n');
    e.key = std::string(entry.substr(0, newline));
    if (newline != std::string_view::npos) e.value = std::string(entry.substr(newline + 1));
    out.push_back(std::move(e));
  }
  return out;
}

// The user's own last value of `key`, or `fallback`.
std::string users_value(const std::vector<ConfigEntry>& entries, const std::string& key,
                        std::string_view fallback) {
  std::string value(fallback);
  for (const auto& e : entries) {
    if (!e.repository && e.key == key) value = e.value.value_or("true");
  }
  return value;
}

std::string_view default_of(std::string_view key) {
  if (key == "core.sshcommand") return "ssh";
  if (key.ends_with(".required")) return "false";
  return "";
}

bool is_helper(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

// "filter.<name>." for a filter driver's key.
std::string_view driver_of(std::string_view key) {
  if (!key.starts_with("filter.")) return {};
  return key.substr(0, key.rfind('.') + 1);
}

class GitGuardCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "git-guard"; }
  std::string message(int error) const override {
    switch (static_cast<GitGuardError>(error)) {
      case GitGuardError::Unreadable:
        break;
      case GitGuardError::OwnUploadProgram:
        return "the repository names its own upload program: its remotes are fetched one at a "
               "time";
    }
    return "the repository's git configuration could not be read";
  }
};

}  // namespace

std::error_code make_error_code(GitGuardError error) {
  static const GitGuardCategory category;
  return {static_cast<int>(error), category};
}

std::vector<std::string> guarded_git_args(std::vector<std::string> args) {
  std::vector<std::string> out(kSettings.begin(), kSettings.end());
  out.reserve(out.size() + args.size() + 2);
  const std::size_t at = subcommand_at(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(std::move(args[i]));
    if (i == at && std::ranges::find(kShowsChanges, out.back()) != kShowsChanges.end()) {
      out.emplace_back("--no-ext-diff");
      out.emplace_back("--no-textconv");
    }
  }
  return out;
}

RepositoryOverrides repository_overrides(std::string_view listing) {
  const std::vector<ConfigEntry> entries = entries_of(listing);
  // A driver the repository names loses every command the repository gave it.
  std::set<std::string, std::less<>> drivers;
  std::set<std::string, std::less<>> keys;
  bool helpers = false;
  for (const auto& e : entries) {
    if (!e.repository) continue;
    if (auto driver = driver_of(e.key); !driver.empty()) {
      drivers.emplace(driver);
    } else if (is_helper(e.key)) {
      helpers = true;
    } else {
      keys.insert(e.key);
    }
  }
  RepositoryOverrides overrides;
  std::vector<GitSetting>& out = overrides.settings;
  for (const auto& driver : drivers) {
    for (std::string_view name : {"clean", "smudge", "process", "required"}) {
      std::string key = driver + std::string(name);
      std::string value = users_value(entries, key, default_of(key));
      out.push_back({std::move(key), std::move(value)});
    }
  }
  for (const auto& key : keys) {
    // git takes the first of these a remote is given, so only a switch overrides them.
    if (key.ends_with(".uploadpack")) {
      overrides.upload_pack = true;
    } else if (key.ends_with(".receivepack")) {
      overrides.receive_pack = true;
    } else {
      out.push_back({key, users_value(entries, key, default_of(key))});
    }
  }
  // An empty helper empties the list so far; the user's own helpers follow in their order.
  if (helpers) {
    out.push_back({"credential.helper", ""});
    for (const auto& e : entries) {
      if (!e.repository && is_helper(e.key)) out.push_back({e.key, e.value.value_or("")});
    }
  }
  return overrides;
}

std::expected<GuardedGit, std::error_code> guarded_git(const ChildCommand& command) {
  ChildCommand read = command;
  const std::size_t at = subcommand_at(command.args);
  read.args.assign(
      command.args.begin(),
      command.args.begin() + static_cast<std::ptrdiff_t>(std::min(at, command.args.size())));
  for (std::string_view arg : std::initializer_list<std::string_view>{
           "config", "-z", "--show-scope", "--includes", "--get-regexp", kOverriddenKeys})
    read.args.emplace_back(arg);
  read.args = guarded_git_args(std::move(read.args));
  read.stdin_mode = Stdio::Null;
  read.stdout_mode = Stdio::Pipe;
  read.stderr_mode = Stdio::Null;
  BlockingChildOptions options{kMaxListing, "git-config"};
  options.drain_past_cap = true;
  auto child = BlockingChild::start(std::move(read), options);
  if (!child) return std::unexpected(child.error());
  const auto exited = child->wait_exit(BlockingChild::Clock::now() + kReadLimit);
  if (!exited) child->kill_group();
  const int status = child->reap();
  child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(2));
  using Stream = BlockingChild::Stream;
  if (!exited || child->overflowed(Stream::Stdout) || child->read_error(Stream::Stdout))
    return std::unexpected(make_error_code(GitGuardError::Unreadable));
  // 1: nothing matched. Any other failure is a configuration git refuses to read, which the
  // command itself then refuses too, before it runs anything.
  const bool listed = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  const std::string listing = listed ? child->output(Stream::Stdout) : std::string();

  GuardedGit out;
  std::vector<std::string> front;
  const RepositoryOverrides overrides = repository_overrides(listing);
  for (std::size_t i = 0; i < overrides.settings.size(); ++i) {
    std::string variable = std::string(kValueVariable) + std::to_string(i);
    front.push_back("--config-env=" + overrides.settings[i].key + "=" + variable);
    out.env.emplace_back(std::move(variable), overrides.settings[i].value);
  }
  const std::size_t command_at = front.size() + at;
  front.insert(front.end(), command.args.begin(), command.args.end());
  if (command_at < front.size()) {
    const std::string_view name = front[command_at];
    const bool uploads = name == "fetch" || name == "pull" || name == "ls-remote";
    // A fetch of several remotes runs one fetch per remote, and the switch reaches none of them.
    const auto several = [&](const std::string& arg) {
      return arg == "--all" || arg == "--multiple";
    };
    if (overrides.upload_pack && uploads &&
        std::any_of(front.begin() + static_cast<std::ptrdiff_t>(command_at + 1), front.end(),
                    several))
      return std::unexpected(make_error_code(GitGuardError::OwnUploadProgram));
    std::vector<std::string> switches;
    if (overrides.upload_pack && uploads) switches.emplace_back("--upload-pack=git-upload-pack");
    if (overrides.receive_pack && name == "push")
      switches.emplace_back("--receive-pack=git-receive-pack");
    front.insert(front.begin() + static_cast<std::ptrdiff_t>(command_at + 1), switches.begin(),
                 switches.end());
  }
  out.args = guarded_git_args(std::move(front));
  return out;
}

}  // namespace rovedizi::process
