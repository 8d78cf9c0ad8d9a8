// Claude Code's updates: `claude update` unless a system package manager owns the install, and
// the npm feed of its release channel, read from a Homebrew path or from `claude doctor`.

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::harness::install::updates {

namespace fs = std::filesystem;

namespace {

// A claude-code install owned by a system package manager, as a manual line.
std::optional<std::string> package_manager_hint(const fs::path& executable) {
  if (auto brew = homebrew_install_of(executable)) return brew_upgrade_line(*brew);
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  if (ec) canonical = executable;
  auto text = executable.string() + "\n" + canonical.string();
  text = util::ascii_lower(text);
  std::ranges::replace(text, '\\', '/');
  if (text.find("/winget/") != std::string::npos) return "winget upgrade Anthropic.ClaudeCode";
  for (const fs::path root : {"/usr/bin", "/nix/store", "/snap"}) {
    auto r = root.begin();
    auto c = canonical.begin();
    for (; r != root.end() && c != canonical.end() && *r == *c; ++r, ++c) {
    }
    if (r == root.end())
      return "Update Claude Code with the system package manager that installed it";
  }
  return std::nullopt;
}

// Claude Code's channel from a Homebrew path: the claude-code@latest cask or formula is
// "latest", the plain one "stable".
std::optional<std::string> channel_from_path(const fs::path& executable) {
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  auto text = (ec ? executable : canonical).string();
  text = util::ascii_lower(text);
  std::ranges::replace(text, '\\', '/');
  for (std::string_view prefix : {"/caskroom/", "/cellar/"}) {
    if (text.find(std::string(prefix) + "claude-code@latest/") != std::string::npos)
      return "latest";
    if (text.find(std::string(prefix) + "claude-code/") != std::string::npos) return "stable";
  }
  return std::nullopt;
}

// The first "Auto-update channel:" line of `claude doctor` that names "stable" or "latest".
std::optional<std::string> doctor_channel(std::string_view rest) {
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = util::trim(rest.substr(0, nl));
    if (line.starts_with("Auto-update channel:")) {
      auto value = util::trim(line.substr(20));
      if (value == "stable" || value == "latest") return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::expected<UpdatePlan, UpdateFault> claude_plan(const fs::path& executable) {
  if (package_manager_hint(executable))
    return std::unexpected(UpdateFault::of(UpdateFault::Kind::PackageManager));
  return self_update(executable, {"update"});
}

// The channel from the install path, else from `claude doctor`; without one there is no feed.
boost::asio::awaitable<FeedAnswer> claude_feed(CheckInputs inputs) {
  auto path_rule = [path = inputs.executable] { return channel_from_path(path); };
  auto reading = util::run_blocking(path_rule);
  std::optional<std::string> channel = co_await std::move(reading);
  if (!channel) {
    auto asking = inputs.run({"doctor"});
    auto text = co_await std::move(asking);
    if (text) channel = doctor_channel(*text);
  }
  if (!inputs.show_channel(channel) || !channel) co_return FeedAnswer{};
  auto feed = fetch_npm_latest(inputs.feeds, inputs.http, "@anthropic-ai/claude-code", *channel);
  co_return answer_of(latest_of(co_await std::move(feed)));
}

std::string claude_manual_text(const fs::path& executable) {
  return package_manager_hint(executable).value_or("claude update");
}

}  // namespace

FamilyUpdates claude_code_updates() {
  return FamilyUpdates{.plan = claude_plan,
                       .feed = claude_feed,
                       .channel_of_path = channel_from_path,
                       .manual_text = claude_manual_text,
                       .command = "claude update",
                       .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates
