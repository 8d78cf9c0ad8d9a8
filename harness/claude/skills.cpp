/*
 * Serves a folder's command list from a one-entry cache and filters scanned skills against such a
 * list; the two functions share no state.
 */
#include "harness/claude/skills.h"

#include <algorithm>

#include "harness/model_catalog/catalog_records.h"
#include "proto/invocation.h"

namespace rovedizi::harness::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<CommandList> FolderCommandCache::commands(fs::path cwd, CommandProbe probe) {
  // Taken before waiting for the lock: a call begun at 10 that queues behind a probe ending at 15
  // reuses its list, while one begun at 20 probes again.
  auto began = std::chrono::steady_clock::now();
  auto guard = co_await lock_.lock();
  // fs::path equality compares element by element, so "a//b" and "a/b" are one folder.
  if (entry_ && entry_->cwd == cwd && entry_->completed >= began) co_return entry_->commands;
  auto probed = co_await probe(cwd);
  // A failure leaves the earlier entry in place.
  if (!probed) co_return probed;
  entry_ = Entry{cwd, *probed, std::chrono::steady_clock::now()};
  co_return probed;
}

std::vector<SkillInfo> runnable_skills(std::vector<SkillInfo> scanned,
                                       const std::vector<SlashCommand>& commands) {
  std::vector<SkillInfo> kept;
  for (auto& skill : scanned) {
    if (model_catalog::is_agents_skills_dir(fs::path(skill.path))) {
      kept.push_back(std::move(skill));
      continue;
    }
    // Checked before the listing, so a listed "two words" is still dropped.
    if (!proto::invocation::is_valid_command_name(skill.name)) continue;
    bool listed =
        std::ranges::any_of(commands, [&](const auto& c) { return c.name == skill.name; });
    if (!listed) continue;
    // Replaces any command the scan had set, even one for another harness.
    skill.command = proto::SkillCommand{skill.name, proto::HarnessKind::ClaudeCode};
    kept.push_back(std::move(skill));
  }
  return kept;
}

}  // namespace rovedizi::harness::claude
