#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/user_input.h"
#include "proto/harness_kind.h"
#include "proto/run_settings.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

// The run settings of a request are the shared protocol types (words and readers there too).
using proto::ReasoningEffort;
using proto::SandboxMode;

// One extra MCP server given to the agent for a run.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const McpServer&) const = default;
};

// Run in a git worktree made or reused for the chat.
struct WorktreeSpec {
  std::string repo_path;
  std::string base;
  std::optional<std::string> space_id;

  bool operator==(const WorktreeSpec&) const = default;
};

// An attachment that is still being uploaded: "pending://<upload id>/<file name>".
inline constexpr std::string_view kPendingPrefix = "pending://";
struct PendingUpload {
  std::string upload_id;
  std::string file_name;
  bool operator==(const PendingUpload&) const = default;
};
// The upload an attachment entry names, or nothing for a path or a malformed reference.
std::optional<PendingUpload> parse_pending_upload(std::string_view attachment);

struct RunRequest {
  std::string prompt;
  std::optional<proto::HarnessKind> harness;
  std::optional<std::string> model;
  std::optional<ReasoningEffort> reasoning;
  boost::json::object model_options;
  std::string cwd;
  SandboxMode sandbox = SandboxMode::WorkspaceWrite;
  bool auto_approve = false;
  std::optional<std::string> resume;
  std::vector<std::string> attachments;
  std::optional<WorktreeSpec> worktree;
  std::optional<McpServer> mcp;

  bool operator==(const RunRequest&) const = default;

  static boost::json::value serialize(const RunRequest& request);
  static std::expected<RunRequest, util::JsonError> deserialize(const boost::json::value& v);
};

// What a session command asks the chat's agent session to do. JSON: tagged by "kind".
struct SessionCommandPayload {
  struct Run {
    RunRequest request;
    std::string message_id;
    bool operator==(const Run&) const = default;
  };
  struct Steer {
    std::string prompt;
    std::optional<std::string> message_id;
    // Set when an agent of another chat sends the steer: the sandbox that agent may act in.
    // The steer then reaches no turn that runs looser than this, and a turn it starts or waits
    // for runs within it without auto-approval. JSON: "sandboxCap", left out when none; a word
    // that does not read holds it to read-only.
    std::optional<proto::SandboxMode> sandbox_cap;
    bool operator==(const Steer&) const = default;
  };
  struct Interrupt {
    bool operator==(const Interrupt&) const = default;
  };
  struct RespondInput {
    std::string request_id;
    std::vector<UserInputAnswer> answers;
    // Set when an agent sends the answer: the sandbox that agent may act in. The answer then
    // reaches no turn that runs looser than this or answers approvals itself. JSON: "sandboxCap",
    // read and written as a steer's.
    std::optional<proto::SandboxMode> sandbox_cap;
    bool operator==(const RespondInput&) const = default;
  };

  using Variant = std::variant<Run, Steer, Interrupt, RespondInput>;
  Variant value;

  bool operator==(const SessionCommandPayload&) const = default;

  // "run", "steer", "interrupt" or "respondInput".
  std::string_view kind() const;
  bool is_interrupt() const { return std::holds_alternative<Interrupt>(value); }

  static boost::json::value serialize(const SessionCommandPayload& payload);
  static std::expected<SessionCommandPayload, util::JsonError> deserialize(
      const boost::json::value& v);
};

}  // namespace rovedizi::chat_doc
