#pragma once

// Command and skill discovery for one folder: the per-folder command cache in front of the
// discovery probe, and the filter that keeps only the skills Claude Code can run.
//
// Engine-thread use. The cache holds one entry behind an asynchronous lock held across a probe,
// so probes for any folder are serialized and callers for one folder that queue behind a probe
// share its list.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/agent_event.h"
#include "harness/harness_error.h"
#include "harness/model.h"
#include "util/async_mutex.h"

namespace rovedizi::harness::claude {

using CommandList = std::expected<std::vector<SlashCommand>, HarnessError>;
using CommandProbe = std::function<boost::asio::awaitable<CommandList>(std::filesystem::path)>;

class FolderCommandCache {
 public:
  explicit FolderCommandCache(boost::asio::any_io_executor executor) : lock_(std::move(executor)) {}

  // The commands of `cwd`: the stored list when it was filled for the same folder at or after
  // the moment this call began, else the probe's list (stored with the time it completed; a
  // failure is returned and not stored).
  boost::asio::awaitable<CommandList> commands(std::filesystem::path cwd, CommandProbe probe);

 private:
  struct Entry {
    std::filesystem::path cwd;
    std::vector<SlashCommand> commands;
    std::chrono::steady_clock::time_point completed;
  };
  util::AsyncMutex lock_;
  std::optional<Entry> entry_;
};

// The scanned skills Claude Code can run, in scan order: every skill inside a `.agents/skills`
// folder as it is; any other skill only when its name is a valid command name and the program
// lists a command of exactly that name, with its command set to that name.
std::vector<SkillInfo> runnable_skills(std::vector<SkillInfo> scanned,
                                       const std::vector<SlashCommand>& commands);

}  // namespace rovedizi::harness::claude
