#include "process/git_guard.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "process/blocking_child.h"
#include "util/ascii.h"

namespace rovedizi::process {

namespace {

// Given to every git the engine runs, on its command line or, for the gits another program
// runs, in the environment.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSettings = {{
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    // The transports the engine reaches repositories over, and no other: every remote helper
    // ("fd::", "ext::", "<name>::"), and every scheme git hands to a helper of that name, is
    // refused. A local path keeps git's own rule (allowed where the engine names it, not where a
    // submodule does).
    {"protocol.allow", "never"},
    {"protocol.ext.allow", "never"},
    {"protocol.https.allow", "always"},
    {"protocol.http.allow", "always"},
    {"protocol.ssh.allow", "always"},
    {"protocol.git.allow", "always"},
    {"protocol.file.allow", "user"},
    {"log.showSignature", "false"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
    {"push.recurseSubmodules", "no"},
}};

constexpr std::array<std::string_view, 3> kShowsChanges = {"diff", "log", "show"};

// The commands that compare a work tree with the index or a commit: for a submodule git runs
// a status of its own, under the submodule's configuration, which names its own drivers.
constexpr std::array<std::string_view, 13> kLooksIntoSubmodules = {
    "status",   "diff",   "diff-files", "diff-index", "commit", "stash", "describe",
    "checkout", "switch", "merge",      "pull",       "reset",  "rebase"};
// How deep submodules within submodules are followed.
constexpr int kSubmoduleDepth = 8;

// What a merge driver of the repository's gives way to: git's own line merge, written as a
// driver, since no setting takes a driver back.
constexpr std::string_view kLineMerge =
    "git merge-file --marker-size=%L -L ours -L base -L theirs %A %O %B";
// What a command listing an alternate's refs gives way to: git's own listing.
constexpr std::string_view kAlternateRefs =
    "f() { git --git-dir=\"$1\" for-each-ref --format='%(objectname)'; }; f";

// A key (in lower case) whose repository value names a program, and what stands for it when
// the user's own configuration has no value: git's default, or where git has no way back to
// "unset", a value that starts nothing. `same` is a second name git reads as the same setting.
struct Guarded {
  std::string_view key;
  std::string_view fallback;
  std::string_view same = {};
};
constexpr std::array<Guarded, 12> kGuarded = {{
    {"core.sshcommand", "ssh"},
    {"core.askpass", ""},  // no askpass program: git asks nothing without a terminal
    {"core.alternaterefscommand", kAlternateRefs},
    {"core.editor", ":"},  // ":" keeps the text as it is, as a non-interactive run wants
    {"sequence.editor", ":"},
    {"gpg.program", "gpg", "gpg.openpgp.program"},
    {"gpg.openpgp.program", "gpg", "gpg.program"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},  // no key command: signing without a key fails as unset
    {"http.cookiefile", ""},            // no cookie file: nothing read, nothing written
    {"http.savecookies", "false"},
}};
// The http keys that also come per URL, "http.<url>.<name>", each standing for its general key.
constexpr std::array<std::string_view, 2> kPerUrl = {"http.cookiefile", "http.savecookies"};

// The commands of a driver: a driver the repository names loses every one of them.
struct DriverKind {
  std::string_view section;  // "filter."
  std::array<Guarded, 4> keys;
};
constexpr std::array<DriverKind, 2> kDrivers = {{
    {"filter.", {{{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}}},
    {"merge.", {{{"driver", kLineMerge}}}},
}};

constexpr std::size_t kMaxListing = 1 << 20;
// An index lists every file; far above any the engine works in.
constexpr std::size_t kMaxIndexListing = std::size_t{1} << 28;
// Reading configuration waits on nothing but the files.
constexpr std::chrono::seconds kReadLimit{30};
constexpr std::chrono::milliseconds kExitPoll{10};
constexpr std::string_view kValueVariable = "ROVEDIZI_GIT_GUARD_";

// The keys whose repository value is overridden, as the pattern `git config --get-regexp`
// takes (git matches section and name in lower case): the rows above, the proxy command, the
// work tree, the remote programs, the credential helpers and the per-URL cookie keys.
std::string overridden_keys() {
  const auto escaped = [](std::string_view key) {
    std::string out;
    for (char c : key) {
      if (c == '.') out += '\\';
      out += c;
    }
    return out;
  };
  std::string pattern =
      "^(core\\.gitproxy|core\\.worktree|remote\\..+\\.(uploadpack|receivepack)|"
      "credential\\.(.+\\.)?helper|http\\..+\\.(cookiefile|savecookies)";
  for (const auto& row : kGuarded) pattern += "|" + escaped(row.key);
  for (const auto& kind : kDrivers) {
    pattern += "|" + escaped(kind.section) + ".+\\.(";
    for (const auto& row : kind.keys) {
      if (row.key.empty()) continue;
      if (pattern.back() != '(') pattern += '|';
      pattern += row.key;
    }
    pattern += ')';
  }
  return pattern + ")$";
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

// The user's own last value of `row`, or its fallback.
std::string users_value(const std::vector<ConfigEntry>& entries, const std::string& key,
                        const Guarded& row) {
  std::string value(row.fallback);
  for (const auto& e : entries) {
    if (!e.repository && (e.key == key || (!row.same.empty() && e.key == row.same)))
      value = e.value.value_or("true");
  }
  return value;
}

// The row of `key`; a per-URL http key reads the user's general key too.
std::optional<Guarded> guarded_row(std::string_view key) {
  if (const auto* row = std::ranges::find(kGuarded, key, &Guarded::key); row != kGuarded.end())
    return *row;
  for (std::string_view general : kPerUrl) {
    const std::string_view name = general.substr(general.find('.'));  // ".cookiefile"
    if (key.starts_with("http.") && key.ends_with(name)) {
      Guarded row = *std::ranges::find(kGuarded, general, &Guarded::key);
      row.same = general;
      return row;
    }
  }
  return std::nullopt;
}

bool is_helper(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

// The kind of driver `key` belongs to, and "<section><name>." of that driver.
std::pair<const DriverKind*, std::string_view> driver_of(std::string_view key) {
  for (const auto& kind : kDrivers) {
    if (!key.starts_with(kind.section)) continue;
    for (const auto& row : kind.keys) {
      if (!row.key.empty() && key.ends_with(row.key) &&
          key.size() > kind.section.size() + row.key.size() &&
          key[key.size() - row.key.size() - 1] == '.')
        return {&kind, key.substr(0, key.size() - row.key.size())};
    }
  }
  return {nullptr, {}};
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
      case GitGuardError::OwnWorkTree:
        return "the repository's git configuration names a work tree of its own";
    }
    return "the repository's git configuration could not be read";
  }
};

}  // namespace

std::error_code make_error_code(GitGuardError error) {
  static const GitGuardCategory category;
  return {static_cast<int>(error), category};
}

std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    at += args[at] == "-C" || args[at] == "-c" ? 2 : 1;
  }
  return at;
}

bool allowed_git_url(std::string_view url) {
  if (url.empty() || url.starts_with('-')) return false;
  // git's own reading: letters, digits and "+-." (a letter or digit first) before "::" name a
  // remote helper; before "://" a scheme.
  const auto scheme_char = [](char c, bool first) {
    const bool alnum = util::is_ascii_alnum(c);
    return alnum || (!first && (c == '+' || c == '-' || c == '.'));
  };
  std::size_t end = 0;
  while (end < url.size() && scheme_char(url[end], end == 0)) ++end;
  const std::string_view rest = url.substr(end);
  if (rest.starts_with("::")) return false;
  if (!rest.starts_with("://") || end == 0) return true;  // a local path or "user@host:path"
  constexpr std::array<std::string_view, 7> kSchemes = {"https", "http",    "ssh",    "git",
                                                        "file",  "git+ssh", "ssh+git"};
  return std::ranges::find(kSchemes, url.substr(0, end)) != kSchemes.end();
}

std::vector<std::string> guarded_git_args(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(2 * kSettings.size() + args.size() + 2);
  for (const auto& [key, value] : kSettings) {
    out.emplace_back("-c");
    out.push_back(std::string(key) + "=" + std::string(value));
  }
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
  std::map<std::string, const DriverKind*, std::less<>> drivers;
  std::set<std::string, std::less<>> keys;
  bool helpers = false;
  bool own_proxy = false;
  bool users_proxy = false;
  RepositoryOverrides overrides;
  for (const auto& e : entries) {
    if (e.key == "core.gitproxy") {
      (e.repository ? own_proxy : users_proxy) = true;
      continue;
    }
    if (!e.repository) continue;
    if (auto [kind, driver] = driver_of(e.key); kind) {
      drivers.emplace(driver, kind);
    } else if (is_helper(e.key)) {
      helpers = true;
    } else {
      keys.insert(e.key);
    }
  }
  std::vector<GitSetting>& out = overrides.settings;
  for (const auto& [driver, kind] : drivers) {
    for (const auto& row : kind->keys) {
      if (row.key.empty()) continue;
      std::string key = driver + std::string(row.key);
      std::string value = users_value(entries, key, row);
      out.push_back({std::move(key), std::move(value)});
    }
  }
  for (const auto& key : keys) {
    // git takes the first of these a remote is given, so only a switch overrides them.
    if (key.ends_with(".uploadpack")) {
      overrides.upload_pack = true;
    } else if (key.ends_with(".receivepack")) {
      overrides.receive_pack = true;
    } else if (key == "core.worktree") {
      overrides.own_work_tree = true;
    } else if (const auto row = guarded_row(key)) {
      out.push_back({key, users_value(entries, key, *row)});
    }
  }
  // An empty helper empties the list so far; the user's own helpers follow in their order.
  if (helpers) {
    out.push_back({"credential.helper", ""});
    for (const auto& e : entries) {
      if (!e.repository && is_helper(e.key)) out.push_back({e.key, e.value.value_or("")});
    }
  }
  // git takes the first proxy command that matches the host, and the user's own come before
  // the repository's: past one of the user's, only refusing the git protocol keeps the
  // repository's from running; without any, git connects directly (GIT_PROXY_COMMAND="").
  if (own_proxy && users_proxy) out.push_back({"protocol.git.allow", "never"});
  overrides.direct_connect = own_proxy && !users_proxy;
  return overrides;
}

namespace {

// The child's value of `name`: its own change, else the engine's environment.
std::optional<std::string> child_env(const ChildCommand& command, const std::string& name) {
  if (const auto* change = command.env_change(name)) return *change;
  if (const char* own = std::getenv(name.c_str())) return std::string(own);
  return std::nullopt;
}

// What git, run where `command` runs as `program` with `args` (and the settings above), writes
// to its output; empty when it fails as a configuration git refuses to read (which the
// command itself then refuses too, before it runs anything). Exit 1 is a search that found
// nothing. Blocking.
std::expected<std::string, std::error_code> read_listing(const ChildCommand& command,
                                                         std::string program,
                                                         std::vector<std::string> args,
                                                         std::size_t cap) {
  ChildCommand read = command;
  read.program = std::move(program);
  read.args = guarded_git_args(std::move(args));
  read.stdin_mode = Stdio::Null;
  read.stdout_mode = Stdio::Pipe;
  read.stderr_mode = Stdio::Null;
  BlockingChildOptions child_options{cap, "git-config"};
  child_options.drain_past_cap = true;
  child_options.ends_at_stop = true;
  auto child = BlockingChild::start(std::move(read), child_options);
  if (!child) return std::unexpected(child.error());
  // The listing ends as git exits, which wakes this at once (a poll for the exit alone would
  // cost more than the read); a process git left holding the pipe shows as git's exit.
  const auto deadline = BlockingChild::Clock::now() + kReadLimit;
  bool ended = false;
  bool exited = false;
  while (!ended && !exited && BlockingChild::Clock::now() < deadline) {
    ended = child->wait_output(std::min(deadline, BlockingChild::Clock::now() + kExitPoll));
    exited = !ended && child->exit_status().has_value();
  }
  if (!ended && !exited) child->kill_group();
  // Reaping kills what is left of git's group, which ends the listing.
  child->reap();
  if (!ended) child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(2));
  using Stream = BlockingChild::Stream;
  if ((!ended && !exited) || child->overflowed(Stream::Stdout) || child->read_error(Stream::Stdout))
    return std::unexpected(make_error_code(GitGuardError::Unreadable));
  // A status someone else took is unknown: no listing, and no "found nothing" either.
  const auto status = child->outcome(BlockingChild::Reads::Ignored);
  if (!status) return std::unexpected(status.error());
  const bool listed =
      WIFEXITED(*status) && (WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 1);
  return listed ? child->output(Stream::Stdout) : std::string();
}

// git's own options `options` followed by the read of the keys above.
std::vector<std::string> config_read(std::vector<std::string> options) {
  for (std::string_view arg : std::initializer_list<std::string_view>{
           "config", "-z", "--show-scope", "--includes", "--get-regexp"})
    options.emplace_back(arg);
  options.push_back(overridden_keys());
  return options;
}

// The folder git starts in: the command's, moved by each "-C" among `options`.
std::filesystem::path folder_of(const ChildCommand& command,
                                const std::vector<std::string>& options) {
  std::error_code ec;
  std::filesystem::path folder =
      command.cwd ? std::filesystem::path(*command.cwd) : std::filesystem::current_path(ec);
  for (std::size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == "-C") folder /= options[++i];
  }
  return std::filesystem::absolute(folder, ec).lexically_normal();
}

// Appends to `listing` the configuration of every submodule (and, `depth` levels down, of
// theirs) whose work tree is there in the repository git finds with `options`: the listing of
// each is read as the listing of the repository is, so that their drivers are overridden too
// (the settings reach a submodule's git through the environment git gives it). Blocking.
std::expected<void, std::error_code> add_submodules(const ChildCommand& command,
                                                    const std::string& program,
                                                    const std::vector<std::string>& options,
                                                    int depth, std::string& listing) {
  std::vector<std::string> args = options;
  for (std::string_view arg :
       std::initializer_list<std::string_view>{"ls-files", "-z", "--stage", "--", ":/"})
    args.emplace_back(arg);
  auto index = read_listing(command, program, std::move(args), kMaxIndexListing);
  if (!index) return std::unexpected(index.error());
  const std::filesystem::path folder = folder_of(command, options);
  std::string_view rest = *index;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const auto tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    const std::string path(entry.substr(tab + 1));
    std::error_code ec;
    if (!std::filesystem::exists(folder / path / ".git", ec)) continue;
    std::vector<std::string> inner = options;
    inner.emplace_back("-C");
    inner.push_back(path);
    auto own = read_listing(command, program, config_read(inner), kMaxListing);
    if (!own) return std::unexpected(own.error());
    listing += *own;
    if (depth > 1) {
      auto deeper = add_submodules(command, program, inner, depth - 1, listing);
      if (!deeper) return deeper;
    }
  }
  return {};
}

// What the repository's configuration, read where `command` runs (with git's own options
// `options`), must be overridden with; with `submodules`, that of its submodules too. Blocking.
std::expected<RepositoryOverrides, std::error_code> read_overrides(
    const ChildCommand& command, const std::string& program,
    const std::vector<std::string>& options, bool submodules) {
  auto listing = read_listing(command, program, config_read(options), kMaxListing);
  if (!listing) return std::unexpected(listing.error());
  if (submodules) {
    auto added = add_submodules(command, program, options, kSubmoduleDepth, *listing);
    if (!added) return std::unexpected(added.error());
  }
  RepositoryOverrides overrides = repository_overrides(*listing);
  // Without an askpass setting git asks the one SSH_ASKPASS names: the default stays.
  const auto ssh_askpass = child_env(command, "SSH_ASKPASS");
  for (auto& setting : overrides.settings) {
    if (setting.key == "core.askpass" && setting.value.empty() && ssh_askpass)
      setting.value = *ssh_askpass;
  }
  return overrides;
}

// GIT_WORK_TREE, when the repository names a work tree of its own, as the folder holding the
// ".git" git finds from where it starts: a submodule's own names just that folder; any other
// would have the engine's checkouts and writes land outside the folder it means. Without such a
// folder (git told where its repository is) the git is refused.
std::expected<void, std::error_code> add_work_tree(
    const ChildCommand& command, const std::vector<std::string>& options,
    const RepositoryOverrides& overrides, std::vector<std::pair<std::string, std::string>>& env) {
  if (!overrides.own_work_tree || child_env(command, "GIT_WORK_TREE")) return {};
  const bool told =
      child_env(command, "GIT_DIR") || std::ranges::any_of(options, [](const std::string& option) {
        return option.starts_with("--git-dir") || option.starts_with("--work-tree");
      });
  if (!told) {
    std::error_code ec;
    for (std::filesystem::path at = folder_of(command, options);; at = at.parent_path()) {
      if (std::filesystem::exists(at / ".git", ec)) {
        env.emplace_back("GIT_WORK_TREE", at.string());
        return {};
      }
      if (at == at.parent_path()) break;
    }
  }
  return std::unexpected(make_error_code(GitGuardError::OwnWorkTree));
}

// GIT_PROXY_COMMAND="" when the repository's proxy must give way to a direct connection and
// the child's environment names no proxy of its own (which git takes before any setting).
void add_direct_connect(const ChildCommand& command, const RepositoryOverrides& overrides,
                        std::vector<std::pair<std::string, std::string>>& env) {
  if (overrides.direct_connect && !child_env(command, "GIT_PROXY_COMMAND"))
    env.emplace_back("GIT_PROXY_COMMAND", "");
}

// GIT_ALLOW_PROTOCOL, when the child's environment names one: git then reads no protocol
// setting at all, so the list keeps only the transports the settings above allow (and file only
// where `file` says it is allowed).
void add_protocol_list(const ChildCommand& command, bool file,
                       std::vector<std::pair<std::string, std::string>>& env) {
  const auto given = child_env(command, "GIT_ALLOW_PROTOCOL");
  if (!given) return;
  constexpr std::array<std::string_view, 4> kAllowed = {"https", "http", "ssh", "git"};
  std::string kept;
  std::string_view rest = *given;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    if (std::ranges::find(kAllowed, name) != kAllowed.end() || (file && name == "file")) {
      if (!kept.empty()) kept += ':';
      kept += name;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  env.emplace_back("GIT_ALLOW_PROTOCOL", std::move(kept));
}

}  // namespace

std::expected<GuardedGit, std::error_code> guarded_git(const ChildCommand& command) {
  const std::size_t at = std::min(subcommand_at(command.args), command.args.size());
  const std::vector<std::string> options(command.args.begin(),
                                         command.args.begin() + static_cast<std::ptrdiff_t>(at));
  const bool submodules =
      at < command.args.size() &&
      std::ranges::find(kLooksIntoSubmodules, command.args[at]) != kLooksIntoSubmodules.end();
  auto read = read_overrides(command, command.program, options, submodules);
  if (!read) return std::unexpected(read.error());
  const RepositoryOverrides& overrides = *read;

  GuardedGit out;
  if (auto work_tree = add_work_tree(command, options, overrides, out.env); !work_tree)
    return std::unexpected(work_tree.error());
  std::vector<std::string> front;
  for (std::size_t i = 0; i < overrides.settings.size(); ++i) {
    std::string variable = std::string(kValueVariable) + std::to_string(i);
    front.push_back("--config-env=" + overrides.settings[i].key + "=" + variable);
    out.env.emplace_back(std::move(variable), overrides.settings[i].value);
  }
  add_direct_connect(command, overrides, out.env);
  add_protocol_list(command, true, out.env);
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

std::expected<std::vector<std::pair<std::string, std::string>>, std::error_code> guarded_git_env(
    const ChildCommand& command) {
  // gh's gits show changes too: its status and diff reach submodules.
  auto read = read_overrides(command, "git", {}, true);
  if (!read) return std::unexpected(read.error());
  const RepositoryOverrides& overrides = *read;
  std::vector<std::pair<std::string, std::string>> env;
  if (auto work_tree = add_work_tree(command, {}, overrides, env); !work_tree)
    return std::unexpected(work_tree.error());
  std::vector<GitSetting> settings;
  for (const auto& [key, value] : kSettings)
    settings.push_back({std::string(key), std::string(value)});
  settings.insert(settings.end(), overrides.settings.begin(), overrides.settings.end());
  // No switch reaches the gits another program runs: a repository that names its own upload or
  // receive program is reached by no local transport, the one that starts it here.
  if (overrides.upload_pack || overrides.receive_pack)
    settings.push_back({"protocol.file.allow", "never"});
  // After the settings the environment already gives, so that these are the later ones.
  std::size_t first = 0;
  if (auto count = child_env(command, "GIT_CONFIG_COUNT")) {
    const char* end = count->data() + count->size();
    if (std::from_chars(count->data(), end, first).ptr != end) first = 0;
  }
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), std::move(settings[i].key));
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), std::move(settings[i].value));
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  add_direct_connect(command, overrides, env);
  add_protocol_list(command, !overrides.upload_pack && !overrides.receive_pack, env);
  return env;
}

}  // namespace rovedizi::process
