#pragma once

// The session operations of a run on its server: prompts and slash commands (bodies for both
// generations, message ids, the delivery task that retries once and asks whether the server
// already has the prompt), the status of a session, aborts, answers to permission requests and
// questions (tried up to three passes), and the sweep of requests the server still holds.
// Engine-thread use; detached operations report through the session's outcome sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/harness.h"
#include "harness/opencode/catalog.h"
#include "harness/opencode/client.h"
#include "harness/opencode/handler.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::opencode {

// Why a request to the server failed: its refusal, no answer within an attempt's limit, the
// client's own error kept whole, or a prompt delivery the turn cancelled.
struct RequestFailure {
  struct NoAnswer {
    std::string route;
    std::chrono::seconds limit{};
  };
  struct Cancelled {};
  std::variant<HttpRefusal, NoAnswer, HarnessError, Cancelled> cause;
};
// The refusal's text, "opencode POST <route>: no answer within <limit>s", the client error's
// display text, or "prompt delivery cancelled".
std::string to_string(const RequestFailure& failure);

struct RequestOutcome {
  enum class Kind { Delivered, PromptFailed, CommandFailed, ApprovalFailed, AnswerFailed };
  Kind kind = Kind::Delivered;
  std::optional<RequestFailure> failure;  // every kind but Delivered
  std::uint64_t generation = 0;
};
// The turn's error text: the failure's (empty without one), after "Could not approve an opencode
// permission request, so the agent cannot continue: " for an approval and "Could not deliver the
// answer to opencode, so the agent cannot continue: " for an answer to questions; a command
// the server never answered gives the client error's text without its protocol prefix.
std::string to_string(const RequestOutcome& outcome);
// Hands an outcome to the session; dropped when the session is gone.
using OutcomeSink = std::function<void(RequestOutcome)>;

// "msg_", 12 hex digits of (milliseconds × 4096 + counter) and 14 random base-62 characters.
std::string new_message_id();
std::string media_type(std::string_view path);
std::string file_url(std::string_view path);
std::string file_name(std::string_view path);
boost::json::object v1_prompt_body(const std::string& text, const std::vector<std::string>& files,
                                   const std::string& message_id, const ModelSelection& model);
boost::json::object v2_prompt_body(const std::string& text, const std::vector<std::string>& files,
                                   const std::optional<std::string>& message_id);
// The command's route body for the generation and version ("command" and "arguments"; "name"
// or "command" with "text").
boost::json::object command_body(ApiGeneration generation,
                                 const std::optional<ServerVersion>& version,
                                 const std::string& name, const std::string& arguments);

// Whether `prompt` (as the chat wrote it) starts with an OpenCode command: a leading slash
// command in `expanded` (the prompt with its mentions expanded for OpenCode), and a command or
// skill link of the prompt's own at its start (expanding turns the links into plain text, so
// they are read in the prompt as written).
bool prompt_starts_with_command(std::string_view prompt, std::string_view expanded);

struct PromptInput {
  OpencodeClient client;
  std::string session_id;
  std::optional<std::string> directory;
  std::vector<SlashCommand> commands;
  std::string text;
  std::vector<std::string> attachments;
  ModelSelection model;
  bool command_selected = false;
  std::uint64_t generation = 0;
  // Cancelled when the turn is; the delivery then reports nothing.
  std::shared_ptr<bool> cancelled;
};

// Starts the prompt or command in `tasks`; true when it went as a prompt, false as a command,
// or the refusal (attachments with a command, a selected command no longer offered).
boost::asio::awaitable<HarnessResult<bool>> send_prompt(PromptInput input, util::TaskTracker& tasks,
                                                        OutcomeSink sink);

// Busy by the status route's answer (a missing entry is not busy).
boost::asio::awaitable<HarnessResult<bool>> session_status(OpencodeClient client,
                                                           std::string session_id,
                                                           std::optional<std::string> directory);
bool busy_in(const boost::json::value& answer, const std::string& session_id);
boost::asio::awaitable<HarnessResult<boost::json::value>> abort_session(
    OpencodeClient client, std::string session_id, std::optional<std::string> directory);
// The abort bounded by `limit`; false when it failed or ran out.
boost::asio::awaitable<bool> abort_within(OpencodeClient client, std::string session_id,
                                          std::optional<std::string> directory,
                                          std::chrono::milliseconds limit);
// Aborts the children (on the first generation also those the server lists) within 15 s.
boost::asio::awaitable<void> abort_with_children(OpencodeClient client, std::string session_id,
                                                 std::vector<std::string> children,
                                                 std::optional<std::string> directory);

struct PostAttempt {
  std::string route;
  boost::json::value body;
};
// Up to three passes over the attempts (1 s and 2 s apart), each attempt limited to 10 s; a
// 404 on every route counts as done. The last failure otherwise.
boost::asio::awaitable<std::optional<RequestFailure>> post_with_deadline(
    OpencodeClient client, std::vector<PostAttempt> attempts, std::optional<std::string> directory);

// The routes of a permission answer; `reply` is "once" or "reject".
std::vector<PostAttempt> permission_attempts(ApiGeneration generation,
                                             const std::optional<ServerVersion>& version,
                                             const std::string& session_id,
                                             const std::string& request_id,
                                             const std::string& reply);
// The answer body for the questions, in the order asked.
PostAttempt question_attempt(ApiGeneration generation, const std::string& session_id,
                             const std::string& request_id,
                             const std::vector<FormQuestion>& questions,
                             const std::vector<UserInputAnswer>& answers);

// Every permission and question the server still holds for the sessions, as synthetic events.
boost::asio::awaitable<std::vector<boost::json::value>> fetch_pending_requests(
    OpencodeClient client, std::optional<std::string> directory, std::vector<std::string> sessions);

// The question a permission request puts to the user: "Allow OpenCode to use <permission>:
// <patterns, or the command>?".
std::string permission_text(const boost::json::object& properties);

inline constexpr const char* kAllow = "Allow";
inline constexpr const char* kDeny = "Deny";

// A question to the user still waiting for an answer; withdrawing it makes its task answer
// the server as the user's refusal.
struct OpenAsk {
  explicit OpenAsk(boost::asio::any_io_executor executor) : wake(executor) {}
  bool withdrawn = false;
  util::Notifier wake;
};

// Posts a permission answer (up to three passes); a failed approval is reported to the sink as
// an answer failure, a failed refusal only logged.
boost::asio::awaitable<void> reply_permission(OpencodeClient client,
                                              std::vector<PostAttempt> attempts,
                                              std::optional<std::string> directory,
                                              OutcomeSink sink, std::uint64_t generation,
                                              bool approve);

// Puts the permission question to the user as an approval and answers the server: `approve`
// when the user picked kAllow, else `reject` (also when the ask is withdrawn).
boost::asio::awaitable<void> ask_permission(std::shared_ptr<InputBridge> bridge,
                                            UserInputQuestion q, std::shared_ptr<OpenAsk> open,
                                            OpencodeClient client, std::vector<PostAttempt> approve,
                                            std::vector<PostAttempt> reject,
                                            std::optional<std::string> directory, OutcomeSink sink,
                                            std::uint64_t generation);

// Puts the server's questions to the user and delivers the answers; a withdrawn ask is
// rejected (the first generation only).
boost::asio::awaitable<void> ask_question(std::shared_ptr<InputBridge> bridge, QuestionAsk ask,
                                          std::shared_ptr<OpenAsk> open, OpencodeClient client,
                                          ApiGeneration generation_api,
                                          std::optional<std::string> directory, OutcomeSink sink,
                                          std::uint64_t generation);

}  // namespace rovedizi::harness::opencode
