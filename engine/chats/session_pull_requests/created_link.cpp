/*
 * Finds the pull request of the branch checked out in a folder by asking gh, then passes the chat
 * id and the reference parsed from gh's address to the caller's callback.
 */
#include "engine/chats/session_pull_requests/created_link.h"

#include <spdlog/spdlog.h>

#include "engine/checkouts/source_control/pr_view.h"
#include "registry/preferences.h"

namespace rovedizi::session_pull_requests {

boost::asio::awaitable<void> link_created_pull_request(
    source_control::RunnerPtr runner, std::string chat_id, std::string folder,
    std::function<void(const std::string& chat_id, const proto::PullRequestRef& pr)> link) {
  // No address is given, so gh goes by the folder. The parameters are taken by value and therefore
  // outlive the await.
  auto viewing = source_control::gh_pr_view(std::nullopt, std::filesystem::path(folder), runner);
  auto viewed = co_await std::move(viewing);
  if (!viewed) {
    spdlog::debug("created pull request not found chat={} error={}", chat_id,
                  source_control::github_error_text(viewed.error()));
    co_return;
  }
  auto pr = proto::parse_github_pr_url(viewed->summary.url);
  if (!pr) {
    spdlog::warn("pull request link failed chat={} error={}", chat_id,
                 registry::sentence(registry::PreferenceRefusal::NotPullRequestUrl));
    co_return;
  }
  link(chat_id, *pr);
}

}  // namespace rovedizi::session_pull_requests
