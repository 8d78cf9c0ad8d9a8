#include "engine/accounts/credentials/git_files.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/credentials/credential_file.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string helper_key() {
  return std::string("credential.https://") + kGithubHost + ".helper";
}

std::string helper_value(const fs::path& store) {
  return "store --file=\"" + store.string() + "\"";
}

std::string store_line(const Grant& grant) {
  return "https://x-access-token:" + grant.access_token + "@" + kGithubHost + "\n";
}

std::string gh_user(const Grant& grant) {
  if (!grant.account) return "x-access-token";
  const std::string& account = *grant.account;
  if (util::is_blank(account, util::WhiteSpace::Ascii)) return "x-access-token";
  if (account.find_first_of("\n:\"") != std::string::npos) return "x-access-token";
  return account;
}

// The store file when it differs from the wanted line; an error text on failure.
std::optional<std::string> write_store(const fs::path& path, const std::string& line) {
  auto current = util::read_file(path);
  if (current && *current == line) return std::nullopt;
  if (auto made = ensure_private_dir(path.parent_path()); !made) return made.error().message();
  if (auto written = write_atomic_file(path, line); !written) {
    return engine::to_string(written.error());
  }
  return std::nullopt;
}

std::string stderr_text(const repos::GitExit& exit) {
  return repos::lossy_trimmed(exit.err);
}

// The two values of the helper key, set when they differ; true when they are in place.
asio::awaitable<bool> configure_helper(CredentialsStatePtr state, fs::path store) {
  const std::string key = helper_key();
  const std::string value = helper_value(store);
  std::vector<std::string> check{"config", "--global", "--get-all", key};
  auto checking = git_command(state->home, check);
  auto checked = co_await std::move(checking);
  if (checked && checked->success() && checked->out == "\n" + value + "\n") co_return true;
  std::vector<std::string> clear{"config", "--global", "--replace-all", key, ""};
  std::vector<std::string> add{"config", "--global", "--add", key, value};
  for (const auto* args : {&clear, &add}) {
    auto running = git_command(state->home, *args);
    auto ran = co_await std::move(running);
    if (!ran) {
      spdlog::warn("credentials: git is not runnable error={}", ran.error().message());
      co_return false;
    }
    if (!ran->success()) {
      spdlog::warn("credentials: git config failed stderr={}", stderr_text(*ran));
      co_return false;
    }
  }
  spdlog::info("credentials: git credential helper configured for {}", kGithubHost);
  co_return true;
}

}  // namespace

fs::path git_store_path(const fs::path& data_dir) {
  return data_dir / "cloud" / "git-credentials";
}

fs::path gh_hosts_path(const fs::path& home) {
  return home / ".config" / "gh" / "hosts.yml";
}

bool is_plain_token(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    const bool ok = util::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_shell_safe_path(std::string_view path) {
  return path.find_first_of("\"\\$`\n") == std::string_view::npos;
}

bool is_github_login(std::string_view text) {
  if (text.empty() || text.size() > 39) return false;
  for (unsigned char c : text) {
    const bool ok = util::is_ascii_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::error_code> ensure_private_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

bool gh_hosts_managed(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return false;
  return std::string_view(*text).substr(0, text->find('\n')) == kGhMarker;
}

std::string gh_hosts_text(const Grant& grant) {
  const std::string user = gh_user(grant);
  std::string text;
  text += std::string(kGhMarker) + "\n";
  text += std::string(kGithubHost) + ":\n";
  text += "    users:\n";
  text += "        " + user + ":\n";
  text += "            oauth_token: " + grant.access_token + "\n";
  text += "    git_protocol: https\n";
  text += "    oauth_token: " + grant.access_token + "\n";
  text += "    user: " + user + "\n";
  return text;
}

void write_gh_hosts(const fs::path& home, const Grant& grant) {
  const fs::path path = gh_hosts_path(home);
  std::error_code ec;
  if (fs::exists(path, ec) && !gh_hosts_managed(path)) return;
  const std::string text = gh_hosts_text(grant);
  if (auto current = util::read_file(path); current && *current == text) return;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    spdlog::warn("credentials: cannot create the gh config dir error={}", ec.message());
    return;
  }
  if (auto written = write_atomic_file(path, text); !written) {
    spdlog::warn("credentials: failed to write gh hosts.yml error={}",
                 engine::to_string(written.error()));
  }
}

asio::awaitable<std::expected<repos::GitExit, std::error_code>> git_command(
    fs::path home, std::vector<std::string> args) {
  repos::GitRunOptions options;
  options.env.emplace_back("HOME", home.string());
  options.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  // The home's own global file, never one the engine's environment points elsewhere.
  options.env.emplace_back("GIT_CONFIG_GLOBAL", std::nullopt);
  options.env.emplace_back("XDG_CONFIG_HOME", std::nullopt);
  auto running = repos::run_git_exit(std::move(args), std::nullopt, std::move(options));
  co_return co_await std::move(running);
}

asio::awaitable<void> install_git_credentials(CredentialsStatePtr state, Grant grant) {
  // The token goes into git's URL line and gh's YAML as it stands.
  if (!is_plain_token(grant.access_token)) {
    spdlog::warn(
        "credentials: the GitHub grant's token has characters git and gh cannot take as they "
        "stand; not writing it");
    co_return;
  }
  auto locking = state->file_lock.lock();
  auto held = co_await std::move(locking);
  const fs::path store = git_store_path(state->data_dir);
  auto writing =
      util::run_blocking([store, line = store_line(grant)] { return write_store(store, line); });
  if (auto failed = co_await std::move(writing)) {
    spdlog::warn("credentials: failed to write git credentials error={}", *failed);
  }
  if (!state->git_helper_configured) {
    // git runs a helper value through the shell: a path it would read as code is never named.
    if (!is_shell_safe_path(store.string())) {
      spdlog::warn(
          "credentials: the git credential store's path holds a quote, backslash, dollar sign, "
          "backtick or line feed, which git's shell would run; not configuring the helper "
          "path={}",
          store.string());
    } else {
      auto configuring = configure_helper(state, store);
      state->git_helper_configured = co_await std::move(configuring);
    }
  }
  auto hosts = util::run_blocking([home = state->home, grant] { write_gh_hosts(home, grant); });
  co_await std::move(hosts);
}

asio::awaitable<void> remove_git_credentials(CredentialsStatePtr state) {
  auto locking = state->file_lock.lock();
  auto held = co_await std::move(locking);
  auto removing = util::run_blocking([store = git_store_path(state->data_dir), home = state->home] {
    std::error_code ec;
    if (fs::exists(store, ec)) {
      fs::remove(store, ec);
      spdlog::info("credentials: removed git credentials (GitHub not connected)");
    }
    const fs::path hosts = gh_hosts_path(home);
    if (gh_hosts_managed(hosts)) fs::remove(hosts, ec);
  });
  co_await std::move(removing);
}

asio::awaitable<void> apply_github_outcome(CredentialsStatePtr state, GrantOutcome outcome) {
  if (auto* granted = std::get_if<Granted>(&outcome)) {
    auto installing = install_git_credentials(state, granted->grant);
    co_await std::move(installing);
  } else if (std::holds_alternative<NotConnected>(outcome)) {
    auto removing = remove_git_credentials(state);
    co_await std::move(removing);
  }
}

asio::awaitable<std::optional<std::string>> vault_grant_task(CredentialsStatePtr state) {
  auto fetching = fetch_vault_grant(state, VaultProvider::Github, 300s);
  GrantOutcome outcome = co_await std::move(fetching);
  std::optional<std::string> reason;
  if (auto* refused = std::get_if<NotConnected>(&outcome)) reason = refused->reason;
  if (auto* failed = std::get_if<Unavailable>(&outcome)) reason = to_string(*failed);
  auto applying = apply_github_outcome(state, outcome);
  co_await std::move(applying);
  co_return reason;
}

}  // namespace rovedizi::credentials
