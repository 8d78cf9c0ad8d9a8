#include "engine/checkouts/repos/avatars.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>

#include <boost/json/serialize.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/http/testing/http_server.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run;
using testing::TempDir;
using util::http::testing::HttpServer;
using util::http::testing::Route;

// A checkout whose origin is a GitHub repository, GitHub's API played by a local server, and
// pictures already in the cache folder (the cache is read before anything is downloaded).
class AvatarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "proj";
    testing::init_repo(repo);
    testing::git(repo, {"remote", "add", "origin", "git@github.com:Acme/Tool.git"});
    const std::string api = server.base();
    context = make_repo_context(tmp.path() / "data", "device-a",
                                [api](const std::string& name) -> std::optional<std::string> {
                                  if (name == "ROVEDIZI_GITHUB_API_URL") return api;
                                  return std::nullopt;
                                });
  }
  // Puts `bytes` in the cache as the picture of `sized_url`.
  void cache(const std::string& sized_url, const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(sized_url.data()), sized_url.size(), digest);
    const fs::path folder = tmp.path() / "data" / "cache" / "git-avatars";
    fs::create_directories(folder);
    std::ofstream(folder /
                  (util::to_hex(std::string_view(reinterpret_cast<char*>(digest), 16)) + ".img"))
        << bytes;
  }
  rpc_types::ResolveGitAvatarsParams params(std::vector<rpc_types::GitAvatarAuthor> authors,
                                            std::size_t cursor, std::size_t limit) {
    rpc_types::ResolveGitAvatarsParams p;
    p.cwd = repo.string();
    p.authors = std::move(authors);
    *p.cursor = cursor;
    *p.limit = limit;
    return p;
  }

  TempDir tmp;
  HttpServer server;
  fs::path repo;
  RepoContext context;
};

std::string commit_page(int count) {
  json::array page;
  for (int i = 0; i < count; ++i) {
    json::object entry;
    entry["sha"] = "ABC" + std::to_string(i);
    entry["commit"] =
        json::object{{"author", json::object{{"email", "U" + std::to_string(i) + "@Example.com"}}}};
    std::string avatar = "https://avatars.example/u/" + std::to_string(i);
    if (i == 1) avatar += "?v=4";
    if (i == 2) avatar = "http://avatars.example/u/2";
    entry["author"] = json::object{{"avatar_url", avatar}};
    page.push_back(std::move(entry));
  }
  return json::serialize(page);
}

TEST_F(AvatarsTest, PicturesOfAPageAreFoundBySha) {
  const int kCommits = 12;
  server.route("/repos/Acme/Tool/commits?per_page=5&page=3", Route(200, commit_page(kCommits)));
  for (int i = 0; i < kCommits; ++i) {
    if (i == 2) continue;
    const std::string url = "https://avatars.example/u/" + std::to_string(i);
    cache(url + (i == 1 ? "?v=4&s=40" : "?s=40"), "img" + std::to_string(i));
  }
  std::vector<rpc_types::GitAvatarAuthor> authors;
  for (int i = 0; i < kCommits; ++i)
    authors.push_back({"abc" + std::to_string(i), "me" + std::to_string(i) + "@x"});
  authors.push_back({"unknown", " U7@EXAMPLE.com "});  // known by its address only
  // Page 3 of 5 per page: cursor 10.
  auto found = run(resolve_git_avatars(context, params(authors, 10, 5)));
  for (int i = 0; i < kCommits; ++i) {
    const std::string key = "me" + std::to_string(i) + "@x";
    if (i == 2) {
      EXPECT_FALSE(found.contains(key)) << "an http:// picture is never used";
      continue;
    }
    ASSERT_TRUE(found.contains(key)) << key;
    EXPECT_EQ(found.at(key).as_string(), util::base64_encode("img" + std::to_string(i)));
  }
  EXPECT_EQ(found.at("u7@example.com").as_string(), util::base64_encode("img7"));
  // The page is asked for once in an engine run.
  run(resolve_git_avatars(context, params(authors, 10, 5)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.received()[0].headers.at("user-agent"), "Vexil-Git-History");
}

// A GitHub that answers a page's head and then nothing more: the request's overall time limit
// ends it, and the call answers from what is known.
TEST_F(AvatarsTest, APageThatNeverFinishesEndsTheCall) {
  server.route("/repos/Acme/Tool/commits?per_page=1&page=1",
               Route(200, "[]", "application/json", 0));
  EXPECT_TRUE(run(resolve_git_avatars(context, params({{"a", "b"}}, 0, 0))).empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AvatarsTest, AFailedPageIsAskedForAgainAndOtherHostsAskNothing) {
  int calls = 0;
  Route flaky(403, "{}");
  flaky.on_request = [&calls](const util::http::testing::Received&, Route& reply) {
    reply.status = ++calls == 1 ? 403 : 200;
    reply.body = calls == 1 ? "{}" : "[]";
  };
  server.route("/repos/Acme/Tool/commits?per_page=1&page=1", flaky);
  for (int i = 0; i < 3; ++i) run(resolve_git_avatars(context, params({{"a", "b"}}, 0, 0)));
  EXPECT_EQ(server.requests().size(), 2u);

  testing::git(repo, {"remote", "set-url", "origin", "https://gitlab.com/acme/tool.git"});
  EXPECT_TRUE(run(resolve_git_avatars(context, params({{"a", "b"}}, 0, 0))).empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

// A page whose body is not a list of commit records counts as not fetched and is asked for
// again; a record whose GitHub user is null or has no picture is a record without a picture.
TEST_F(AvatarsTest, APageOfMisshapenRecordsIsAskedForAgain) {
  const std::string email = R"("commit":{"author":{"email":"a@b"}})";
  const struct {
    std::string body;
    bool read;
  } pages[] = {
      {"[{\"sha\":\"s\"," + email + R"(,"author":null}])", true},
      {"[{\"sha\":\"s\"," + email + R"(,"author":{"login":"x"}}])", true},
      {"[{\"sha\":\"s\"," + email + R"(,"author":{"avatar_url":null}}])", true},
      {"[{\"sha\":\"s\"," + email + "}]", true},
      {"[{\"sha\":\"s\"," + email + R"(,"author":"x"}])", false},
      {"[{\"sha\":\"s\"," + email + R"(,"author":{"avatar_url":5}}])", false},
      {"[{\"sha\":\"s\"," + email + R"(,"author":[]}])", false},
      {R"([{"sha":"s","commit":null}])", false},
      {R"([{"sha":"s","commit":{"author":{"email":7}}}])", false},
      {R"([{"commit":{"author":{"email":"a@b"}}}])", false},
      {R"({"sha":"s"})", false},
  };
  std::size_t page = 0;
  for (const auto& p : pages) {
    ++page;
    const std::string path = "/repos/Acme/Tool/commits?per_page=1&page=" + std::to_string(page);
    server.route(path, Route(200, p.body));
    const std::size_t before = server.requests().size();
    for (int i = 0; i < 2; ++i)
      run(resolve_git_avatars(context, params({{"a", "b"}}, page - 1, 1)));
    EXPECT_EQ(server.requests().size() - before, p.read ? 1u : 2u) << p.body;
  }
}

}  // namespace
}  // namespace rovedizi::repos
