#include "process/git_guard.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace rovedizi::process {

namespace {

constexpr std::array<std::string_view, 10> kSettings = {
    "-c", "core.fsmonitor=false",     "-c", "core.hooksPath=/dev/null", "-c", "core.pager=cat",
    "-c", "protocol.ext.allow=never", "-c", "log.showSignature=false",
};

constexpr std::array<std::string_view, 3> kShowsChanges = {"diff", "log", "show"};

// Where the subcommand stands in `args`: after git's own options, "-C" and "-c" with their value.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    at += args[at] == "-C" || args[at] == "-c" ? 2 : 1;
  }
  return at;
}

}  // namespace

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

}  // namespace rovedizi::process
