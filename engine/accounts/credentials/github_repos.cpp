#include "engine/accounts/credentials/github_repos.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/credentials/git_files.h"
#include "util/http/client.h"
#include "util/json_read.h"
#include "util/lower_case.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxPages = 10;

struct Repo {
  std::string full_name;
  json::object wire;
  std::int64_t pushed_at = 0;
};

std::optional<Repo> repo_of(const json::value& item) {
  if (!item.is_object()) return std::nullopt;
  const json::object& o = item.as_object();
  const json::value* name = o.if_contains("full_name");
  if (!name || !name->is_string()) return std::nullopt;
  Repo repo;
  repo.full_name = std::string(name->as_string());
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  const json::value* is_private = o.if_contains("private");
  if (auto pushed = text("pushed_at")) {
    if (auto when = util::parse_rfc3339(*pushed)) {
      repo.pushed_at =
          std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
    }
  }
  repo.wire["fullName"] = repo.full_name;
  repo.wire["cloneUrl"] =
      text("clone_url").value_or("https://github.com/" + repo.full_name + ".git");
  repo.wire["defaultBranch"] = text("default_branch").value_or("main");
  repo.wire["private"] = is_private && is_private->is_bool() && is_private->as_bool();
  // A repository without a description says so with null, as the edge's listing does.
  auto description = text("description");
  if (description && !util::trim(*description).empty()) {
    repo.wire["description"] = *description;
  } else {
    repo.wire["description"] = nullptr;
  }
  repo.wire["pushedAt"] = repo.pushed_at;
  return repo;
}

}  // namespace

std::string to_string(const GithubReposError& error) {
  using Case = GithubReposError::Case;
  switch (error.what) {
    case Case::NotConnected:
      return "github_not_connected: GitHub isn't connected for this device — connect it in "
             "Settings → Cloud";
    case Case::VaultUnreachable:
      return "Couldn't reach the credential vault: " +
             (error.vault ? to_string(*error.vault) : std::string());
    case Case::Rejected:
      return "GitHub rejected this device's token — reconnect GitHub in Settings → Cloud";
    case Case::Unreachable:
      return "GitHub is unreachable: " + error.detail;
    case Case::Failed:
      return "GitHub request failed (" + std::to_string(error.status) + ")";
    case Case::Malformed:
      return "malformed GitHub reply: " + error.detail;
  }
  return {};
}

asio::awaitable<std::variant<json::value, Unauthorized, GithubReposError>> github_get(
    std::string url, std::string token) {
  util::http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("authorization", "Bearer " + token);
  request.headers.emplace_back("accept", "application/vnd.github+json");
  request.headers.emplace_back("x-github-api-version", "2022-11-28");
  // The bearer never follows a redirect to another host.
  request.max_redirects = 0;
  request.max_body_bytes = 64 * 1024 * 1024;
  auto sending = util::http::send(std::move(request), util::http::Options{});
  auto sent = co_await std::move(sending);
  if (!sent) {
    std::string text = sent.error().message;
    const std::string origin = auth::url_origin(url);
    for (const std::string& form : {url, util::http::loggable_url(url)}) {
      for (auto at = text.find(form); !form.empty() && form != origin && at != std::string::npos;
           at = text.find(form, at + origin.size())) {
        text.replace(at, form.size(), origin);
      }
    }
    co_return GithubReposError{
        GithubReposError::Case::Unreachable, std::move(text), {}, std::nullopt};
  }
  if (sent->status == 401) co_return Unauthorized{};
  if (sent->status < 200 || sent->status > 299) {
    co_return GithubReposError{GithubReposError::Case::Failed, {}, sent->status, std::nullopt};
  }
  auto parsed = util::json_parse(sent->body);
  if (!parsed)
    co_return GithubReposError{
        GithubReposError::Case::Malformed, parsed.error().message, {}, std::nullopt};
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<json::array, GithubReposError>> list_github_repos(
    CredentialsStatePtr state, std::optional<std::string> query) {
  auto fetching = fetch_vault_grant(state, VaultProvider::Github, 300s);
  GrantOutcome outcome = co_await std::move(fetching);
  if (std::holds_alternative<NotConnected>(outcome))
    co_return std::unexpected(
        GithubReposError{GithubReposError::Case::NotConnected, {}, {}, std::nullopt});
  if (auto* failed = std::get_if<Unavailable>(&outcome)) {
    co_return std::unexpected(
        GithubReposError{GithubReposError::Case::VaultUnreachable, {}, {}, *failed});
  }
  const Grant grant = std::get<Granted>(outcome).grant;
  auto installing = install_git_credentials(state, grant);
  co_await std::move(installing);
  std::string base = state->github_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/installation/repositories?per_page=100";
  std::vector<Repo> repos;
  std::set<std::string> seen;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto getting = github_get(base + "&page=" + std::to_string(page), grant.access_token);
    auto reply = co_await std::move(getting);
    if (std::holds_alternative<Unauthorized>(reply)) {
      {
        std::lock_guard lock(state->cache_mutex);
        state->cache.erase(VaultProvider::Github);
      }
      co_return std::unexpected(
          GithubReposError{GithubReposError::Case::Rejected, {}, {}, std::nullopt});
    }
    if (auto* error = std::get_if<GithubReposError>(&reply))
      co_return std::unexpected(std::move(*error));
    const json::value& body = std::get<json::value>(reply);
    const json::value* items =
        body.is_object() ? body.as_object().if_contains("repositories") : nullptr;
    std::size_t count = 0;
    if (items && items->is_array()) {
      count = items->as_array().size();
      for (const auto& item : items->as_array()) {
        auto repo = repo_of(item);
        if (!repo || !seen.insert(util::unicode_lower(repo->full_name)).second) continue;
        repos.push_back(std::move(*repo));
      }
    }
    if (count < 100) break;
  }
  const std::string wanted = query ? util::unicode_lower(util::trim(*query)) : "";
  if (!wanted.empty()) {
    std::erase_if(repos, [&](const Repo& repo) {
      return util::unicode_lower(repo.full_name).find(wanted) == std::string::npos;
    });
  }
  std::sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) {
    if (a.pushed_at != b.pushed_at) return a.pushed_at > b.pushed_at;
    return a.full_name < b.full_name;
  });
  json::array out;
  for (auto& repo : repos) out.push_back(std::move(repo.wire));
  co_return out;
}

}  // namespace rovedizi::credentials
