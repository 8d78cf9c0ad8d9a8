#include "engine/checkouts/repos/avatars.h"

#include <spdlog/spdlog.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/remote_address.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/hex.h"
#include "util/http/client.h"
#include "util/json_read.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::repos {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kMaxImageBytes = 2 * 1024 * 1024;

// The git history client: every commit page and picture request of this service goes out with
// its own user agent and ends after one overall time limit, so a GitHub that never answers
// costs a call at most that long.
util::http::Options git_history_client() {
  util::http::Options options;
  options.user_agent = "Vexil-Git-History";
  options.total_timeout = std::chrono::seconds(6);
  return options;
}

std::string normalized_email(std::string_view email) {
  return util::ascii_lower(util::trim(email));
}

struct Commit {
  std::string sha;
  std::string email;
  std::string avatar;
};

std::optional<std::vector<Commit>> read_commits(std::string_view body) {
  auto parsed = util::json_parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Commit> out;
  for (const auto& item : parsed->get_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& object = item.get_object();
    const auto* sha = object.if_contains("sha");
    const auto* commit = object.if_contains("commit");
    if (sha == nullptr || !sha->is_string() || commit == nullptr || !commit->is_object()) {
      return std::nullopt;
    }
    const auto* author = commit->get_object().if_contains("author");
    if (author == nullptr || !author->is_object()) return std::nullopt;
    const auto* email = author->get_object().if_contains("email");
    if (email == nullptr || !email->is_string()) return std::nullopt;
    Commit entry{std::string(sha->get_string()), std::string(email->get_string()), {}};
    // The GitHub user may be null, and its picture address absent or null; any other shape is
    // not a commit record.
    if (const auto* user = object.if_contains("author"); user && !user->is_null()) {
      if (!user->is_object()) return std::nullopt;
      if (const auto* url = user->get_object().if_contains("avatar_url"); url && !url->is_null()) {
        if (!url->is_string()) return std::nullopt;
        entry.avatar = std::string(url->get_string());
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string digest_of(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The cached file of one image, downloading it when it is not there yet.
asio::awaitable<std::optional<std::filesystem::path>> cached_image(std::filesystem::path folder,
                                                                   std::string sized_url) {
  const std::filesystem::path file =
      folder / (util::to_hex(digest_of(sized_url).substr(0, 16)) + ".img");
  auto check = [file] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return !ec && size > 0;
  };
  const bool present = co_await util::run_blocking(check);
  if (present) co_return file;
  util::http::Request request;
  request.url = sized_url;
  request.max_body_bytes = kMaxImageBytes;
  auto fetching = util::http::send(std::move(request), git_history_client());
  auto reply = co_await std::move(fetching);
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body.empty()) {
    co_return std::nullopt;
  }
  auto write = [folder, file, bytes = std::move(reply->body)] {
    if (auto made = util::create_private_dirs(folder); !made) return false;
    return util::write_file_atomic(file, bytes, util::kPrivateFileMode).has_value();
  };
  const bool written = co_await util::run_blocking(std::move(write));
  if (!written) co_return std::nullopt;
  co_return file;
}

// The pictures of one page, downloaded by a few workers that each take the next address.
struct Downloads {
  std::filesystem::path folder;
  std::vector<std::string> urls;
  std::vector<std::optional<std::filesystem::path>> files;  // by address
  std::size_t next = 0;
};

asio::awaitable<void> download_worker(std::shared_ptr<Downloads> downloads) {
  while (downloads->next < downloads->urls.size()) {
    const std::size_t i = downloads->next++;
    auto caching = cached_image(downloads->folder, downloads->urls[i]);
    auto file = co_await std::move(caching);
    downloads->files[i] = std::move(file);
  }
}

// Fetches one page of commits and caches its pictures; false when the page gave nothing.
asio::awaitable<bool> fetch_page(RepoContext context, OwnerRepo repo, std::string repo_key,
                                 std::size_t per_page, std::size_t page) {
  util::http::Request request;
  request.url = util::http::join_url(context.github_api_base,
                                     "/repos/" + repo.owner + "/" + repo.repo + "/commits") +
                "?per_page=" + std::to_string(per_page) + "&page=" + std::to_string(page);
  request.headers.emplace_back("accept", "application/vnd.github+json");
  request.headers.emplace_back("x-github-api-version", "2022-11-28");
  if (context.github_token) {
    request.headers.emplace_back("authorization", "Bearer " + *context.github_token);
  }
  auto fetching = util::http::send(std::move(request), git_history_client());
  auto reply = co_await std::move(fetching);
  if (!reply || reply->status < 200 || reply->status > 299) co_return false;
  auto commits = read_commits(reply->body);
  if (!commits) co_return false;

  // One download per picture address; each holds the (sha, email) pairs that use it.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;
  for (const auto& commit : *commits) {
    if (!commit.avatar.starts_with("https://")) continue;
    const std::string sized = sized_avatar_url(commit.avatar);
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == sized; });
    if (group == groups.end()) {
      groups.emplace_back(sized, std::vector<std::pair<std::string, std::string>>{});
      group = groups.end() - 1;
    }
    group->second.emplace_back(util::ascii_lower(commit.sha), normalized_email(commit.email));
  }
  auto downloads = std::make_shared<Downloads>();
  downloads->folder = context.data_dir / "cache" / "git-avatars";
  for (const auto& group : groups) downloads->urls.push_back(group.first);
  downloads->files.resize(groups.size());
  co_await (download_worker(downloads) && download_worker(downloads) &&
            download_worker(downloads) && download_worker(downloads) &&
            download_worker(downloads) && download_worker(downloads) &&
            download_worker(downloads) && download_worker(downloads));
  // Every picture of the page is recorded at once, later entries over earlier ones.
  std::lock_guard lock(context.avatars->mutex);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& file = downloads->files[i];
    if (!file) continue;
    for (const auto& [sha, email] : groups[i].second) {
      context.avatars->index[repo_key + "|sha|" + sha] = *file;
      if (!email.empty()) context.avatars->index[repo_key + "|email|" + email] = *file;
    }
  }
  co_return true;
}

}  // namespace

std::string sized_avatar_url(std::string_view url) {
  return std::string(url) + (url.find('?') == std::string_view::npos ? "?s=40" : "&s=40");
}

asio::awaitable<json::object> resolve_git_avatars(RepoContext context,
                                                  rpc_types::ResolveGitAvatarsParams params) {
  json::object out;
  if (!context.avatars) co_return out;
  auto origin_lookup = git_at(std::filesystem::path(params.cwd), "remote", "get-url", "origin");
  auto origin = co_await std::move(origin_lookup);
  if (!origin) co_return out;
  auto repo = github_owner_repo(*origin);
  if (!repo) co_return out;
  const std::string repo_key = util::ascii_lower(repo->owner + "/" + repo->repo);
  std::size_t per_page = (*params.limit).value;
  per_page = std::clamp<std::size_t>(per_page, 1, 100);
  const std::size_t page = (*params.cursor).value / per_page + 1;
  const std::string page_key =
      repo_key + "|" + std::to_string(page) + "|" + std::to_string(per_page);
  bool fresh = false;
  {
    std::lock_guard lock(context.avatars->mutex);
    fresh = context.avatars->fetched_pages.insert(page_key).second;
  }
  if (fresh) {
    auto fetching = fetch_page(context, *repo, repo_key, per_page, page);
    const bool fetched = co_await std::move(fetching);
    if (!fetched) {
      // A later call tries the page again.
      std::lock_guard lock(context.avatars->mutex);
      context.avatars->fetched_pages.erase(page_key);
    }
  }
  std::map<std::string, std::filesystem::path> found;
  {
    std::lock_guard lock(context.avatars->mutex);
    for (const auto& author : params.authors) {
      const std::string email = normalized_email(author.email);
      auto hit = context.avatars->index.find(repo_key + "|sha|" + util::ascii_lower(author.sha));
      if (hit == context.avatars->index.end()) {
        hit = context.avatars->index.find(repo_key + "|email|" + email);
      }
      if (hit != context.avatars->index.end()) found[email] = hit->second;
    }
  }
  auto read_all = [found] {
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto& [email, file] : found) {
      if (auto bytes = util::read_file(file))
        images.emplace_back(email, util::base64_encode(*bytes));
    }
    return images;
  };
  auto images = co_await util::run_blocking(std::move(read_all));
  for (auto& [email, encoded] : images) out[email] = std::move(encoded);
  co_return out;
}

}  // namespace rovedizi::repos
