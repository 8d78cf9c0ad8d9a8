// Starting a Cloud session for a new chat: where the chat runs, the repository the Cloud can
// reach, the start request and the wait for the session's chat row to sync here.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "engine/accounts/cloud_client/cloud_replies.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "util/ascii.h"

namespace rovedizi::cloud_client {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

CloudStartError start_failed(CloudStartError::Case what) {
  return {what, {}, std::nullopt};
}
CloudStartError not_started(CloudError cloud) {
  return {CloudStartError::Case::NotStarted, {}, std::move(cloud)};
}

// The repository the Cloud can reach under the project's name, as listed; or the failure.
asio::awaitable<std::expected<json::object, CloudStartError>> reachable_repo(
    std::optional<CloudClient> client, std::string wanted) {
  const auto listing = [](CloudError cloud) {
    return std::unexpected(CloudStartError{CloudStartError::Case::Listing, {}, std::move(cloud)});
  };
  auto listing_repos = list_repos_via_cloud(std::move(client), std::nullopt);
  auto repos = co_await std::move(listing_repos);
  if (!repos) co_return listing(std::move(repos.error()));
  for (const auto& item : *repos) {
    const auto& repo = item.as_object();
    const auto* name = repo.if_contains("fullName");
    if (name && name->is_string() && util::ascii_iequals(name->as_string(), wanted)) {
      json::object picked;
      for (const char* key : {"fullName", "cloneUrl", "defaultBranch"}) {
        if (const auto* value = repo.if_contains(key)) picked[key] = *value;
      }
      co_return picked;
    }
  }
  co_return std::unexpected(
      CloudStartError{CloudStartError::Case::RepoUnreachable, std::move(wanted), std::nullopt});
}

}  // namespace

std::string to_string(const CloudStartError& error) {
  using Case = CloudStartError::Case;
  const std::string cloud = error.cloud ? to_string(*error.cloud) : std::string();
  switch (error.what) {
    case Case::MachineChildOnly:
      return "A Cloud machine starts Cloud chats only as children of its chat.";
    case Case::MachineOwnChildOnly:
      return "A Cloud machine starts Cloud chats only as children of the chat it runs.";
    case Case::NeedsProject:
      return "Cloud sessions run in a project.";
    case Case::ProjectGone:
      return "That project no longer exists.";
    case Case::NoRepository:
      return "This project has no GitHub repository for Cloud to clone.";
    case Case::RepoUnreachable:
      return "Cloud can't reach " + error.repo +
             " — install the Rovedizi GitHub App on it in Settings → Cloud.";
    case Case::Listing:
      return cloud;
    case Case::NotStarted:
      return "Couldn't start a Cloud session: " + cloud;
    case Case::NotSynced:
      return "The Cloud session started, but its chat hasn't synced here yet; try again shortly.";
  }
  return {};
}

asio::awaitable<std::expected<std::optional<CloudChatPlacement>, CloudStartError>>
start_cloud_session(CloudSessionStart start) {
  using Result = std::expected<std::optional<CloudChatPlacement>, CloudStartError>;
  if (!start.cloud) {
    // A child of a chat that runs on a Cloud machine runs there too.
    if (!start.parent_chat_id) co_return Result(std::nullopt);
    auto parent = start.read_chat(*start.parent_chat_id);
    if (!parent || !is_cloud_machine_id(parent->device_id)) co_return Result(std::nullopt);
    co_return Result(CloudChatPlacement{parent->device_id, parent->cwd, false});
  }
  if (auto existing = start.read_chat(start.chat_id);
      existing && is_cloud_machine_id(existing->device_id)) {
    co_return Result(
        CloudChatPlacement{existing->device_id, existing->cwd, start.machine_chat_id.has_value()});
  }
  json::object body;
  if (start.machine_chat_id) {
    if (!start.parent_chat_id)
      co_return std::unexpected(start_failed(CloudStartError::Case::MachineChildOnly));
    if (*start.parent_chat_id != *start.machine_chat_id)
      co_return std::unexpected(start_failed(CloudStartError::Case::MachineOwnChildOnly));
    if (auto valid = validate_id(start.chat_id, "chatId"); !valid)
      co_return std::unexpected(not_started(CloudError::failed(valid.error())));
    if (auto valid = validate_id(*start.parent_chat_id, "parentChatId"); !valid)
      co_return std::unexpected(not_started(CloudError::failed(valid.error())));
    body["chatId"] = start.chat_id;
    body["parentChatId"] = *start.parent_chat_id;
    if (start.branch) body["branch"] = *start.branch;
    if (start.config) body["config"] = *start.config;
  } else {
    if (!start.space_id)
      co_return std::unexpected(start_failed(CloudStartError::Case::NeedsProject));
    auto repo = start.read_space_repo(*start.space_id);
    if (!repo) co_return std::unexpected(start_failed(CloudStartError::Case::ProjectGone));
    if (!*repo) co_return std::unexpected(start_failed(CloudStartError::Case::NoRepository));
    auto finding = reachable_repo(start.client, **repo);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(found.error());
    body["chatId"] = start.chat_id;
    body["spaceId"] = *start.space_id;
    body["repo"] = std::move(*found);
    if (start.branch) body["branch"] = *start.branch;
  }
  auto session = require_session(start.client);
  if (!session) co_return std::unexpected(not_started(CloudError::failed(session.error())));
  const std::string action = "Start a Cloud session";
  auto sending =
      edge_request(route(*session, "POST", {"cloud", "sessions"}, action, std::move(body)));
  EdgeOutcome outcome = co_await std::move(sending);
  if (!std::holds_alternative<std::string>(outcome))
    co_return std::unexpected(not_started(CloudError::of_outcome(outcome)));
  auto record = read_cloud_session(std::get<std::string>(outcome), action);
  if (!record) co_return std::unexpected(not_started(std::move(record.error())));
  CloudChatPlacement placement{std::string((*record)["deviceId"].as_string()), std::nullopt, true};
  if (const json::value* path = record->if_contains("path"))
    placement.cwd = std::string(path->as_string());

  // The session's chat row comes through registry sync; the reply waits until it is here.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + start.sync_wait;
  for (;;) {
    if (start.read_chat(start.chat_id)) co_return Result(std::move(placement));
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(start.sync_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(start_failed(CloudStartError::Case::NotSynced));
}

}  // namespace rovedizi::cloud_client
