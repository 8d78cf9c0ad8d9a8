#pragma once

// The watch budget probe: whether a workspace tree has too many folders for a native watch.

#include <cstddef>
#include <filesystem>

namespace rovedizi::workspace {

inline constexpr std::size_t kWatchBudget = 8000;

// True as soon as a breadth-first walk finds more than `budget` folders below `root` (the root
// not counted; links neither counted nor entered; unreadable folders counted but not entered).
// Never fails. Blocking.
bool exceeds_watch_budget(const std::filesystem::path& root, std::size_t budget = kWatchBudget);

}  // namespace rovedizi::workspace
