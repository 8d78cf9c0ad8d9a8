#pragma once

// The app server's own requests: approvals of commands and file changes, permission grants,
// questions a tool asks and MCP elicitation forms. Each is answered at once (automatic
// approval, nothing to ask, an unsupported method or form) or handed to an answer task that
// asks the user through the run's input bridge. At most 32 requests wait for the user at a
// time. An open request is withdrawn (its task cancelled, which withdraws the questions) when
// the app server resolves it itself, and answered with its negative outcome when the turn is
// interrupted or ends. Session-task use only.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/jsonrpc/peer.h"
#include "harness/run_context.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::codex {

inline constexpr std::size_t kMaxOpenRequests = 32;

// The permits of one session: how many requests wait for the user now.
struct RequestPermits {
  std::size_t in_use = 0;
};

// The requests waiting for the user, keyed by the compact JSON of their id.
struct OpenRequest {
  util::TaskTracker::TaskId task = 0;
  boost::json::value id;
  boost::json::value negative;  // the answer when it is withdrawn without the user
};
using OpenRequests = std::map<std::string, OpenRequest>;

struct RequestContext {
  jsonrpc::JsonRpcPeer peer;
  bool auto_approve = false;
  std::shared_ptr<InputBridge> input;
  std::shared_ptr<RequestPermits> permits;
  std::shared_ptr<OpenRequests> open;
  util::TaskTracker* tasks = nullptr;
  // The paths of each file change item seen started, by item id: a file-change approval
  // carries no list of its own.
  std::map<std::string, std::vector<std::string>> file_change_paths;
};

// Remembers the paths of a started file change item (kept until the turn ends).
void remember_file_change(RequestContext& context, const boost::json::value& item);

// Handles one server request; never waits.
void answer_server_request(RequestContext& context, const boost::json::value& id,
                           const std::string& method, const boost::json::value& params);

// The app server resolved request `id` on its own ("serverRequest/resolved"): withdraw it.
void withdraw_request(RequestContext& context, const boost::json::value& id);
// Answers every open request with its negative outcome and withdraws it.
void decline_open_requests(RequestContext& context);

// The pieces, exposed for tests.
std::string approval_question_text(std::string_view method, const boost::json::value& params);
// The permissions the user is shown: network, write and read folders, and entries that are
// not "deny"; all a grant may give.
boost::json::value shown_permissions(const boost::json::value& permissions);
// What a "Yes" grants: what the question showed, and every entry of the request that denies
// access (an entry that denies only narrows the grant; leaving it out would widen it).
boost::json::value granted_permissions(const boost::json::value& permissions);
bool approves(const std::optional<std::vector<UserInputAnswer>>& answers,
              const std::string& question_id);

struct CodexQuestion {
  std::string codex_id;
  UserInputQuestion question;
};
std::vector<CodexQuestion> read_questions(const boost::json::value& params);
boost::json::value question_answers(const std::vector<CodexQuestion>& questions,
                                    const std::optional<std::vector<UserInputAnswer>>& answers);

}  // namespace rovedizi::harness::codex
