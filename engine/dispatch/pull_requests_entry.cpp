// The pull-request methods: ListChangeRequestPage (the board), GetChangeRequest and
// GetChangeRequestDiff (one pull request, through the lookup cache), PostChangeRequestComment,
// GetChangeRequestRepository (the GitHub repository of a known checkout),
// WatchCheckoutChangeRequest (the pull request of a checkout's branch, kept current) and
// WatchWorkspaceGitStatus (the published git status of one checkout). GitHub failures answer
// as capability errors carrying their "pull_requests.*" code.
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "engine/checkouts/change_requests/watch.h"
#include "engine/checkouts/diffs/git_status.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/source_control/board.h"
#include "engine/checkouts/source_control/detail.h"
#include "engine/checkouts/source_control/repository.h"
#include "engine/checkouts/workspace/known_checkout.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/dispatch/workspace_target.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;
using source_control::GithubErrorKind;

namespace {

RpcReply source_control_unavailable() {
  return error_reply(EngineError::unavailable("source-control service is unavailable"));
}

RpcReply github_failure(GithubErrorKind kind) {
  return error_reply(EngineError::capability(std::string(source_control::github_error_code(kind))));
}

RpcReply answer_of(const source_control::Answer& answer) {
  if (!answer) return github_failure(answer.error());
  return RpcReply::value(*answer);
}

asio::awaitable<RpcReply> list_change_request_page(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListChangeRequestPageParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (auto refused = source_control::board_params_error(*params))
    co_return error_reply(EngineError::from(*refused, EngineError::Call::Kind::BadParams));
  auto service = call.rpc->core().source_control;
  if (!service) co_return source_control_unavailable();
  auto listing = source_control::list_change_request_page(*service, std::move(*params));
  auto page = co_await std::move(listing);
  co_return answer_of(page);
}

asio::awaitable<RpcReply> change_request(Call call, bool diff) {
  auto params = rpc_types::read_params<rpc_types::ChangeRequestLookupParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = call.rpc->core().source_control;
  if (!service) co_return source_control_unavailable();
  auto getting = source_control::get_change_request(*service, std::move(*params), diff);
  auto answer = co_await std::move(getting);
  co_return answer_of(answer);
}

asio::awaitable<RpcReply> get_change_request(Call call) {
  auto running = change_request(std::move(call), false);
  co_return co_await std::move(running);
}

asio::awaitable<RpcReply> get_change_request_diff(Call call) {
  auto running = change_request(std::move(call), true);
  co_return co_await std::move(running);
}

asio::awaitable<RpcReply> post_change_request_comment(Call call) {
  auto params = rpc_types::read_params<rpc_types::ChangeRequestCommentParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (auto refused = source_control::comment_body_error(params->body))
    co_return error_reply(EngineError::from(*refused, EngineError::Call::Kind::BadParams));
  auto service = call.rpc->core().source_control;
  if (!service) co_return source_control_unavailable();
  auto posting = source_control::post_issue_comment(*service, std::move(*params));
  auto answer = co_await std::move(posting);
  co_return answer_of(answer);
}

asio::awaitable<RpcReply> get_change_request_repository(Call call) {
  auto params = rpc_types::read_params<rpc_types::ChangeRequestRepositoryParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto service = core.source_control;
  if (!service) co_return source_control_unavailable();
  if (!core.host) co_return source_control_unavailable();
  auto checking = workspace::require_known_checkout({core.host->chats(), core.host->spaces()},
                                                    core.device_id(), params->cwd);
  auto folder = co_await std::move(checking);
  if (!folder) co_return error_reply(EngineError::from(folder.error()));
  std::optional<std::string> repository;
  if (params->repository) {
    auto discovering = source_control::discover_remotes(*service, *folder, *params->repository);
    repository = co_await std::move(discovering);
  } else {
    auto finding = source_control::github_repository_for(service->runner(), *folder);
    repository = co_await std::move(finding);
  }
  if (!repository) co_return RpcReply::value(json::value(nullptr));
  co_return RpcReply::value(json::value(*repository));
}

// The items of one checkout change-request watch; the watch's entry is released with the
// stream.
class CheckoutChangeRequestStream final : public rpc::RpcStream {
 public:
  explicit CheckoutChangeRequestStream(std::unique_ptr<change_requests::CheckoutWatch> watch)
      : watch_(std::move(watch)) {}

  asio::awaitable<std::optional<json::value>> next() override {
    auto stepping = watch_->run_refresh_loop();
    auto item = co_await std::move(stepping);
    if (!item) co_return std::nullopt;
    json::value value = change_requests::serialize_checkout_change_request(*item);
    co_return value;
  }

 private:
  std::unique_ptr<change_requests::CheckoutWatch> watch_;
};

asio::awaitable<RpcReply> watch_checkout_change_request(Call call) {
  auto params = rpc_types::read_params<rpc_types::CheckoutChangeRequestParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto watcher = core.change_request_watcher;
  if (!watcher) co_return source_control_unavailable();
  if (!core.host) co_return source_control_unavailable();
  auto checking = workspace::require_known_checkout({core.host->chats(), core.host->spaces()},
                                                    core.device_id(), params->cwd);
  auto folder = co_await std::move(checking);
  if (!folder) co_return error_reply(EngineError::from(folder.error()));
  // The watch runs in the folder the check approved, not in the text it was given.
  params->cwd = folder->string();
  auto starting = change_requests::watch_checkout(std::move(*params), std::move(watcher));
  auto watch = co_await std::move(starting);
  if (!watch) co_return error_reply(EngineError::from(watch.error()));
  co_return RpcReply::stream(std::make_unique<CheckoutChangeRequestStream>(std::move(*watch)));
}

// One checkout's entry of the published git-status list: {"status": null} first when it has
// none, then each change of the entry (nothing for an identical republish).
class GitStatusStream final : public LatestStateStream {
 public:
  GitStatusStream(std::string checkout_id, util::WatchReceiver<diff_sync::StatusList> receiver)
      : checkout_id_(std::move(checkout_id)), receiver_(std::move(receiver)) {}

  asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    for (;;) {
      if (sent_) {
        const bool changed = co_await receiver_.changed();
        if (!changed) co_return std::nullopt;
      } else {
        receiver_.mark_seen();
      }
      std::optional<diff_sync::CheckoutGitStatus> current;
      if (const auto& list = receiver_.borrow()) {
        for (const auto& status : *list) {
          if (status.checkoutId == checkout_id_) current = status;
        }
      }
      if (sent_ && current == last_) continue;
      sent_ = true;
      last_ = current;
      std::string text = "{\"status\":";
      if (!current) {
        text += "null";
      } else {
        text += "{\"checkoutId\":";
        util::json_append_string(text, current->checkoutId);
        text += ",\"deviceId\":";
        util::json_append_string(text, current->deviceId);
        text += ",\"revision\":";
        util::json_append_string(text, current->revision);
        text += current->complete ? ",\"complete\":true" : ",\"complete\":false";
        text += ",\"files\":" + git_status::entries_json(current->entries) + "}";
      }
      text += "}";
      co_return std::make_shared<const std::string>(std::move(text));
    }
  }

 private:
  std::string checkout_id_;
  util::WatchReceiver<diff_sync::StatusList> receiver_;
  bool sent_ = false;
  std::optional<diff_sync::CheckoutGitStatus> last_;
};

asio::awaitable<RpcReply> watch_workspace_git_status(Call call) {
  auto params = rpc_types::read_params<rpc_types::WatchWorkspaceFilesRequest>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.workspace_files || !core.diff_sync)
    co_return error_reply(EngineError::unavailable("diff-sync service is unavailable"));
  auto resolving = resolve_workspace_target(core.workspace_files, *params->target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return error_reply(resolved.error());
  co_return RpcReply::stream(
      std::make_unique<GitStatusStream>(resolved->checkout_id, core.diff_sync->statuses()));
}

}  // namespace

void add_pull_request_handlers(HandlerMap& map) {
  map.emplace("ListChangeRequestPage", list_change_request_page);
  map.emplace("GetChangeRequest", get_change_request);
  map.emplace("GetChangeRequestDiff", get_change_request_diff);
  map.emplace("PostChangeRequestComment", post_change_request_comment);
  map.emplace("GetChangeRequestRepository", get_change_request_repository);
  map.emplace("WatchCheckoutChangeRequest", watch_checkout_change_request);
  map.emplace("WatchWorkspaceGitStatus", watch_workspace_git_status);
}

}  // namespace rovedizi::dispatch
