#pragma once

// Where Pi keeps its sessions and how a chat finds its session again: one small record per
// Pi session id under "rovedizi-sessions" in the Pi agent folder (its session file, and while
// Pi has not written that file yet, the state the session was created with), and the
// command-line arguments that resume a session id ("--session" and its file, or
// "--session-id" for a session Pi created but never wrote). Blocking file work.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/harness_error.h"
#include "util/env.h"

namespace rovedizi::harness::pi::sessions {

struct Folders {
  std::filesystem::path home;
  std::filesystem::path agent;
  std::filesystem::path records;
};

// The agent folder (the configured one, else PI_CODING_AGENT_DIR, else ~/.pi/agent) and the
// record folder (the configured one, else "rovedizi-sessions" in the agent folder).
Folders folders(const std::optional<std::filesystem::path>& agent_dir,
                const std::optional<std::filesystem::path>& record_dir,
                const util::EnvLookup& env = util::process_env());

std::filesystem::path record_path(const std::filesystem::path& records,
                                  const std::string& session_id);

std::expected<void, HarnessError> record_session_file(const std::filesystem::path& records,
                                                      const std::string& session_id,
                                                      const std::string& session_file);
std::expected<void, HarnessError> record_empty_state(const std::filesystem::path& records,
                                                     const boost::json::value& state,
                                                     const std::string& cwd);
std::expected<void, HarnessError> clear_empty_state(const std::filesystem::path& records,
                                                    const std::string& session_id);
bool file_missing(const std::filesystem::path& path);
bool read_session_header(const std::filesystem::path& path, const std::string& session_id);

// Why a session's resume arguments cannot be built: no session file names the id, the search
// met too many entries, or a path could not be resolved (the system's error, kept).
struct ResumeError {
  enum class Case {
    NotFound,        // "native session file for <id> was not found"
    TooManyEntries,  // "Pi session search exceeded 20000 entries"
    Io,              // "io: <system error>"
  };
  Case which = Case::NotFound;
  std::string session_id;  // NotFound
  std::error_code code;    // Io
};

std::string to_string(const ResumeError& error);

// The arguments that resume `session_id` in `cwd`, or the reason they cannot be built.
std::expected<std::vector<std::string>, ResumeError> resume_args(const Folders& folders,
                                                                 const std::string& session_id,
                                                                 const std::string& cwd);

}  // namespace rovedizi::harness::pi::sessions
