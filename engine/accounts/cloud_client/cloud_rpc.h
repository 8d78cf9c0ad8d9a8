// The Cloud, vault and GitHub-connect RPC methods: each reads its params, makes one request
// through the edge client (or answers its default without one) and answers one JSON value or
// one sentence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/accounts/cloud_client/edge_request.h"
#include "rpc/service.h"
#include "util/json_read.h"

namespace rovedizi::cloud_client {

// What is wrong with the record of a 2xx reply: a field that is absent, holds the wrong type or
// a word the field does not know, or an array element that is not the field's record.
struct ShapeFault {
  enum class Case {
    Missing,       // "missing field `<field>`"
    WrongType,     // "invalid type for field `<field>`"
    UnknownWord,   // "unknown word in field `<field>`"
    WrongElement,  // "invalid type in field `<field>`"
    OutOfRange,    // "invalid value for field `<field>`": a whole number outside its range
  };
  Case which = Case::Missing;
  std::string field;

  bool operator==(const ShapeFault&) const = default;
};
std::string to_string(const ShapeFault& fault);

// Why a Cloud call failed: the edge request's own failure or refusal (its message), a 2xx reply
// that does not read as the record (the JSON reader's error kept whole when it is not JSON), or a
// refusal of what the call names.
struct CloudError {
  enum class Case {
    Failed,              // the request's failure: its own text
    Refused,             // the edge's refusal: message, status
    UnexpectedReply,     // "<action>: unexpected reply from Rovedizi's servers (<why>)", the
                         // why being the record's fault, the JSON reader's error or the
                         // form the reply lacks
    NotKeyProvider,      // "<subject> is not an API-key provider (use anthropic-key or
                         // openai-key)"
    NoKey,               // "Paste an API key first."
    KeyHasSpaces,        // "That doesn't look like an API key (it contains spaces)."
    Required,            // "<subject> is required"
    GithubNotConnected,  // "github_not_connected: GitHub isn't connected for this device —
                         // connect it in Settings → Cloud"
  };
  Case what;
  std::string message;  // Refused
  long status = 0;      // Refused
  std::string subject;  // UnexpectedReply: the action; NotKeyProvider: the provider; Required:
                        // the field
  // UnexpectedReply, when the reply is JSON but not of the form the call reads at all.
  enum class Form { Object, RepositoryList, GithubRepo };
  std::optional<Form> form;
  std::optional<ShapeFault> shape;               // UnexpectedReply: what is wrong with the record
  std::optional<Failed> failure;                 // Failed: the request's own failure, kept whole
  std::optional<util::JsonReadError> json = {};  // UnexpectedReply: the body is not JSON

  static CloudError of(Case what) { return made(what); }
  static CloudError failed(Failed failed) {
    CloudError error = made(Case::Failed);
    error.failure = std::move(failed);
    return error;
  }
  static CloudError unexpected_reply(std::string_view action, Form lacked) {
    CloudError error = made(Case::UnexpectedReply, std::string(action));
    error.form = lacked;
    return error;
  }
  static CloudError not_json(std::string_view action, util::JsonReadError reply) {
    CloudError error = made(Case::UnexpectedReply, std::string(action));
    error.json = std::move(reply);
    return error;
  }
  static CloudError misshapen(std::string_view action, ShapeFault fault) {
    CloudError error = made(Case::UnexpectedReply, std::string(action));
    error.shape = std::move(fault);
    return error;
  }
  static CloudError about(Case what, std::string subject) { return made(what, std::move(subject)); }
  // A non-body outcome of edge_request.
  static CloudError of_outcome(const EdgeOutcome& outcome);

 private:
  static CloudError made(Case what, std::string subject = {}) {
    return {what, {}, 0, std::move(subject), {}, std::nullopt, std::nullopt};
  }
};
// Every text of a CloudError.
std::string to_string(const CloudError& error);

// None for a method of the Cloud set that this handler does not serve.
boost::asio::awaitable<std::optional<rpc::RpcReply>> handle_cloud_rpc(
    std::string method, boost::json::value params, std::optional<CloudClient> client);

// ListGithubRepos and ListCloudBranches, which this handler also serves.
bool is_edge_listing_method(std::string_view method);

// Where a chat asked for on the Cloud runs: the Cloud machine's device id and its working
// folder; `settled` when the chat's row needs no writing here.
struct CloudChatPlacement {
  std::string device_id;
  std::optional<std::string> cwd;
  bool settled = false;
};

// The host and folder of a registry chat.
struct CloudChatRow {
  std::string device_id;
  std::optional<std::string> cwd;
};

// The createChat fields the Cloud step reads, and what it reads of this engine.
struct CloudSessionStart {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> branch;
  std::optional<boost::json::value> config;  // the chat config as written
  bool cloud = false;
  // The chat this engine runs on a Cloud machine for, when it does.
  std::optional<std::string> machine_chat_id;
  std::optional<CloudClient> client;
  // The registry's chat row of an id, when it has one.
  std::function<std::optional<CloudChatRow>(const std::string&)> read_chat;
  // A project's GitHub repository: none for a project that does not exist, an empty inner
  // value for one without a repository.
  std::function<std::optional<std::optional<std::string>>(const std::string&)> read_space_repo;
  // How long the new chat may take to reach this engine, and how often it is looked for.
  std::chrono::milliseconds sync_wait{30000};
  std::chrono::milliseconds sync_poll{100};
};

// Why the Cloud step of createChat failed.
struct CloudStartError {
  enum class Case {
    MachineChildOnly,     // "A Cloud machine starts Cloud chats only as children of its chat."
    MachineOwnChildOnly,  // "A Cloud machine starts Cloud chats only as children of the chat it
                          // runs."
    NeedsProject,         // "Cloud sessions run in a project."
    ProjectGone,          // "That project no longer exists."
    NoRepository,         // "This project has no GitHub repository for Cloud to clone."
    RepoUnreachable,      // "Cloud can't reach <repo> — install the Rovedizi GitHub App on it in
                          // Settings → Cloud."
    Listing,              // the repository listing's error, by its own text
    NotStarted,           // "Couldn't start a Cloud session: " + the Cloud's error
    NotSynced,            // "The Cloud session started, but its chat hasn't synced here yet; try
                          // again shortly."
  };
  Case what;
  std::string repo;                 // RepoUnreachable
  std::optional<CloudError> cloud;  // Listing, NotStarted
};
// Every text of a CloudStartError.
std::string to_string(const CloudStartError& error);

// The Cloud step of createChat: nothing when no Cloud session is involved; the placement of a
// child of a Cloud chat, of a chat already on a Cloud machine, or of a session started now
// (after its chat has reached this engine); or why it failed.
boost::asio::awaitable<std::expected<std::optional<CloudChatPlacement>, CloudStartError>>
start_cloud_session(CloudSessionStart start);

// Whether a device id is a Cloud machine's.
bool is_cloud_machine_id(std::string_view device_id);

// The organization's Cloud machine as the edge reports it, read as its record (a reply without
// `state`, or with a word outside the Cloud states, is an unexpected reply); the default status
// without a client or where the edge has no Cloud (404, 501); a 503 or any other failure is its
// sentence.
boost::asio::awaitable<std::expected<boost::json::object, CloudError>> cloud_status(
    std::optional<CloudClient> client);

// The Cloud status default:
// {"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false}.
boost::json::object default_cloud_status();
// {"connections":[],"devices":[],"available":false}.
boost::json::object default_vault_status();

// A vault reply read as its record: the vault status, or the accounts of one provider (the
// list of `accounts`, empty when absent, each entry read as a vault account); a reply that is
// not the record is the unexpected reply of `action`.
std::expected<boost::json::object, CloudError> read_vault_status(const std::string& body,
                                                                 std::string_view action);
std::expected<boost::json::array, CloudError> read_account_list(const std::string& body,
                                                                std::string_view action);

// Makes `slot` the provider's active vault account, or leaves the provider without one: the
// accounts the edge then lists.
boost::asio::awaitable<std::expected<boost::json::array, CloudError>> switch_cloud_account(
    std::optional<CloudClient> client, std::string provider, std::optional<std::string> slot);

}  // namespace rovedizi::cloud_client
