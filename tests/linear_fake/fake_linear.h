#pragma once

// A fake Linear for tests: plain HTTP/1.1 on 127.0.0.1 (port 0), one connection at a time from
// a thread of its own, every reply closing its connection.
//
//   FakeLinear linear;
//   linear.add_api_key("lin_api_1");
//   ::setenv("ROVEDIZI_LINEAR_API_URL", linear.base().c_str(), 1);
//   auto code = linear.authorize(url);        // what the browser would do with the authorize URL
//
// /graphql needs a known API key or "Bearer <access token>"; /oauth/token checks the PKCE S256
// verifier of the code it issued, the client id and the redirect URI; /oauth/revoke records the
// token. State is guarded by one mutex: tests may change it while the engine calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

namespace rovedizi::testing {

struct FakeLinearIssue {
  std::string id;
  std::string identifier;
  std::string title;
  std::string createdAt;  // RFC 3339
  std::string teamKey = "ENG";
  std::string teamName = "Engineering";
  std::vector<std::string> labels;
  std::optional<std::string> description;
  std::optional<std::string> project;
};

struct FakeLinearRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeLinear {
 public:
  FakeLinear();
  ~FakeLinear();
  FakeLinear(const FakeLinear&) = delete;
  FakeLinear& operator=(const FakeLinear&) = delete;

  std::string base() const;

  void add_api_key(const std::string& key);
  void set_viewer(std::optional<std::string> name, std::optional<std::string> email);
  void set_team_count(int count);
  void add_issue(FakeLinearIssue issue);
  // The expires_in of the tokens it issues (none: left out of the reply).
  void set_expires_in(std::optional<std::int64_t> seconds);
  // Refuse every token request with this status and error code.
  void refuse_tokens(std::optional<std::pair<int, std::string>> refusal);
  // Holds the next token request until `released` is ready; `held` is called (from the fake's
  // thread) once that request waits.
  void hold_next_token(std::shared_future<void> released, std::function<void()> held);

  // Reads client_id, redirect_uri, state and code_challenge of an authorize URL and issues a
  // code for them; none when the URL lacks them or the method is not S256.
  std::optional<std::string> authorize(const std::string& url);
  // The state parameter of an authorize URL.
  static std::optional<std::string> query_value(const std::string& url, const std::string& name);

  std::vector<FakeLinearRequest> requests() const;
  std::vector<std::string> revoked() const;
  int token_requests() const;
  // The variables of the last NewIssues query.
  boost::json::value last_issue_variables() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply handle(const FakeLinearRequest& request);
  Reply graphql(const FakeLinearRequest& request);
  Reply token(const FakeLinearRequest& request);
  Reply issue_tokens(const std::string& client_id);
  void serve();
  void answer(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // One per accepted connection, so a held reply does not hold up the others.
  std::vector<std::thread> clients_;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::set<std::string> api_keys_;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };
  std::map<std::string, Grant> codes_;
  std::optional<std::string> viewer_name_ = "Ada Lovelace";
  std::optional<std::string> viewer_email_ = "ada@example.com";
  int team_count_ = 2;
  std::vector<FakeLinearIssue> issues_;
  std::optional<std::int64_t> expires_in_ = 3600;
  std::optional<std::pair<int, std::string>> refusal_;
  std::optional<std::pair<std::shared_future<void>, std::function<void()>>> token_hold_;
  std::vector<FakeLinearRequest> requests_;
  std::vector<std::string> revoked_;
  int token_requests_ = 0;
  int next_ = 0;
  boost::json::value last_issue_variables_;
};

}  // namespace rovedizi::testing
