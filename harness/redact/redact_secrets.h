#pragma once

// The small credential scanner for agent stderr tails, unexpected-exit texts and install output:
// anything after a known credential prefix becomes "[REDACTED]". Pure; any thread.

#include <string>
#include <string_view>

namespace rovedizi::harness {

// `text` with each credential that follows "bearer ", "basic " or "api_key=" (kept), or that
// starts with "sk-", "ghp_" or "xox" (replaced with it), replaced by "[REDACTED]". Matching is
// case-insensitive and finds prefixes inside words too.
std::string redact_secrets(std::string_view text);

}  // namespace rovedizi::harness
