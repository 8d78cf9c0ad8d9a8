#pragma once

// Claude Code's saved transcript of a session, read once before the session is resumed: does
// it hold any conversation (the program cannot resume one without), and which subagent runs
// did its turns start (so that their later activity is shown under the right tool call).
// Blocking (reads a possibly large file): run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "harness/claude/normalize.h"

namespace rovedizi::harness::claude {

enum class TranscriptStatus { Conversation, Empty, Unavailable };

std::pair<NormalizerState, TranscriptStatus> read_transcript(
    const std::filesystem::path& config_dir, const std::string& session_id);

// The tool_use_id of the first tool result block whose id is in `ids`.
std::optional<std::string> find_subagent_result(const boost::json::array& blocks,
                                                const std::set<std::string>& ids);

}  // namespace rovedizi::harness::claude
