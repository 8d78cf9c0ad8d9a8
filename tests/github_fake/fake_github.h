#pragma once

// A fake GitHub for tests that run the real `gh`: an HTTP proxy on 127.0.0.1 that answers
// "CONNECT api.github.com:443" itself, with a certificate for api.github.com signed by a private
// CA made when the fake starts, and hands every HTTPS request inside the tunnel to the test's
// handler. gh is pointed at it through the environment: HTTPS_PROXY (the proxy), SSL_CERT_FILE
// (the private CA) and a private GH_CONFIG_DIR whose hosts.yml `sign_in` writes.
//
//   FakeGithub github(temp_dir);
//   github.sign_in("octocat");
//   github.apply_env();                       // or pass github.env() to a child
//   github.set_handler([](const GithubRequest& request) {
//     if (request.is_graphql("PullRequestByNumber")) return GithubResponse::json(...);
//     return GithubResponse::not_found();
//   });
//
// Like GitHub, the fake answers 401 to a request without credentials (gh signed out) before
// the handler sees it. The handler runs on the fake's connection threads; it must be thread-safe.
// Requests are recorded in arrival order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::testing {

struct GithubRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // "/graphql", "/repos/o/r/pulls/1", with any query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  boost::json::value json;  // the body when it is JSON, else null

  // The path of `target` without its query.
  std::string path() const;
  // A GraphQL POST whose query text contains `needle` (gh's own operation names such as
  // "PullRequestByNumber" or a distinctive piece of a query).
  bool is_graphql(std::string_view needle = {}) const;
  std::string query() const;
  boost::json::object variables() const;
  std::string header(const std::string& lower_name) const;
};

struct GithubResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;

  static GithubResponse json(const boost::json::value& value, unsigned status = 200);
  static GithubResponse text(std::string body, std::string content_type = "text/plain");
  static GithubResponse not_found();
  // GitHub's 403 for an exhausted rate limit.
  static GithubResponse rate_limited();
  // GitHub's 401 for a request without credentials.
  static GithubResponse unauthorized();
};

using GithubHandler = std::function<GithubResponse(const GithubRequest&)>;

// gh's PullRequestList query (`gh pr list`): one pull-request node with the fields gh reads,
// and the answer holding such nodes.
boost::json::object pull_request_list_node(int number, const std::string& state,
                                           const std::string& head, const std::string& owner);
GithubResponse pull_request_list_answer(boost::json::array nodes);

class FakeGithub {
 public:
  // Makes the CA, the certificate and the config folder under `dir` and starts listening.
  explicit FakeGithub(std::filesystem::path dir);
  ~FakeGithub();
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  // Every request goes to `handler` (answering 404 until one is set).
  void set_handler(GithubHandler handler);
  // Writes hosts.yml: gh is signed in to github.com as `user` with `token`.
  void sign_in(const std::string& user, const std::string& token = "gho_fake_token");
  // Removes hosts.yml: gh is signed out.
  void sign_out();

  std::uint16_t port() const;
  const std::filesystem::path& config_dir() const;
  // HTTPS_PROXY, SSL_CERT_FILE, GH_CONFIG_DIR and GH_NO_UPDATE_NOTIFIER.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Sets env() in this process and removes GH_TOKEN, GITHUB_TOKEN and NO_PROXY.
  void apply_env() const;

  std::vector<GithubRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::testing
