#pragma once

// The provider session of a chat's last run, found by walking its journal back from the end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/harness_kind.h"

namespace rovedizi::run_journal {

struct HarnessSession {
  std::string session_id;
  std::string cwd;
  std::optional<proto::HarnessKind> harness;
  bool operator==(const HarnessSession&) const = default;
};

// The newest Done's non-empty session id (else the newest SessionStarted's) with the folder and
// family of the SessionStarted before it; none for a missing journal or when no line names a
// session. Read failures are logged and answer none. Blocking file I/O.
std::optional<HarnessSession> find_harness_session(const std::filesystem::path& folder,
                                                   std::string_view chat_id);

}  // namespace rovedizi::run_journal
