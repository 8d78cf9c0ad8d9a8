#pragma once

// The dry run of a visual script: a fresh sandboxed VM runs the top level, renders the view,
// reads it, and replays up to 24 control interactions (buttons, tabs, toggles, sliders), each
// followed by a fresh render. The first failure is the answer, as one line. Blocking: run it
// on the blocking pool. The stop flag (the call's cancellation, the engine's shutdown) ends a
// running script at its next clock read.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::visual {

inline constexpr std::size_t kScriptLimit = 262'144;
inline constexpr std::size_t kMaxInteractions = 24;

struct VisualRunResult {
  std::vector<std::string> printed;
  std::uint32_t checked_interactions = 0;
};

using AssetTable = std::map<std::string, std::string>;

std::expected<VisualRunResult, std::string> run_script(
    std::string_view script, std::uint64_t seed, std::shared_ptr<const AssetTable> assets,
    std::shared_ptr<const std::atomic<bool>> stop);

// The standard 64-bit FNV-1a hash of the id: the run's random seed.
std::uint64_t seed_of(std::string_view id);

}  // namespace rovedizi::visual
