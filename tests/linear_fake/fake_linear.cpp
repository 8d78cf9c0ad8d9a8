#include "tests/linear_fake/fake_linear.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json.hpp>

#include "util/ascii.h"
#include "util/base64.h"
#include "util/percent_encode.h"
#include "util/time.h"

namespace rovedizi::testing {

namespace json = boost::json;

namespace {

std::map<std::string, std::string> read_form(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    auto pair = text.substr(start, end - start);
    auto eq = pair.find('=');
    out.try_emplace(util::form_decode_lenient(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string()
                                                 : util::form_decode_lenient(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string error_body(std::string message) {
  json::object error;
  error["message"] = std::move(message);
  json::array errors;
  errors.push_back(std::move(error));
  json::object o;
  o["errors"] = std::move(errors);
  return json::serialize(o);
}

std::string data_body(json::object data) {
  json::object o;
  o["data"] = std::move(data);
  return json::serialize(o);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    default:
      return "Error";
  }
}

}  // namespace

FakeLinear::FakeLinear() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeLinear::~FakeLinear() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  for (auto& client : clients_) client.join();
}

std::string FakeLinear::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeLinear::add_api_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  api_keys_.insert(key);
}
void FakeLinear::set_viewer(std::optional<std::string> name, std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  viewer_name_ = std::move(name);
  viewer_email_ = std::move(email);
}
void FakeLinear::set_team_count(int count) {
  std::lock_guard lock(mutex_);
  team_count_ = count;
}
void FakeLinear::add_issue(FakeLinearIssue issue) {
  std::lock_guard lock(mutex_);
  issues_.push_back(std::move(issue));
}
void FakeLinear::set_expires_in(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}
void FakeLinear::refuse_tokens(std::optional<std::pair<int, std::string>> refusal) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(refusal);
}

std::optional<std::string> FakeLinear::query_value(const std::string& url,
                                                   const std::string& name) {
  auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  auto form = read_form(std::string_view(url).substr(question + 1));
  auto found = form.find(name);
  if (found == form.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeLinear::authorize(const std::string& url) {
  auto client = query_value(url, "client_id");
  auto redirect = query_value(url, "redirect_uri");
  auto challenge = query_value(url, "code_challenge");
  auto method = query_value(url, "code_challenge_method");
  if (!client || !redirect || !challenge || method != "S256") return std::nullopt;
  std::lock_guard lock(mutex_);
  std::string code = "code-" + std::to_string(++next_);
  codes_[code] = Grant{*client, *redirect, *challenge};
  return code;
}

std::vector<FakeLinearRequest> FakeLinear::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> FakeLinear::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}
int FakeLinear::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}
json::value FakeLinear::last_issue_variables() const {
  std::lock_guard lock(mutex_);
  return last_issue_variables_;
}

FakeLinear::Reply FakeLinear::issue_tokens(const std::string& client_id) {
  (void)client_id;
  json::object o;
  const std::string access = "lin_oauth_access_" + std::to_string(++next_);
  const std::string refresh = "lin_oauth_refresh_" + std::to_string(next_);
  access_tokens_.insert(access);
  refresh_tokens_.insert(refresh);
  o["access_token"] = access;
  o["refresh_token"] = refresh;
  o["token_type"] = "Bearer";
  if (expires_in_) o["expires_in"] = *expires_in_;
  return Reply{200, json::serialize(o)};
}

FakeLinear::Reply FakeLinear::token(const FakeLinearRequest& request) {
  ++token_requests_;
  auto refuse = [](int status, std::string error) {
    json::object o;
    o["error"] = std::move(error);
    return Reply{status, json::serialize(o)};
  };
  if (refusal_) return refuse(refusal_->first, refusal_->second);
  auto form = read_form(request.body);
  const std::string grant = form["grant_type"];
  if (grant == "authorization_code") {
    auto found = codes_.find(form["code"]);
    if (found == codes_.end()) return refuse(400, "invalid_grant");
    const Grant issued = found->second;
    codes_.erase(found);
    if (challenge_of(form["code_verifier"]) != issued.challenge)
      return refuse(400, "invalid_grant");
    if (form["client_id"] != issued.client_id || form["redirect_uri"] != issued.redirect_uri)
      return refuse(400, "invalid_client");
    return issue_tokens(issued.client_id);
  }
  if (grant == "refresh_token") {
    auto found = refresh_tokens_.find(form["refresh_token"]);
    if (found == refresh_tokens_.end()) return refuse(400, "invalid_grant");
    refresh_tokens_.erase(found);
    return issue_tokens(form["client_id"]);
  }
  return refuse(400, "unsupported_grant_type");
}

FakeLinear::Reply FakeLinear::graphql(const FakeLinearRequest& request) {
  auto auth = request.headers.find("authorization");
  const std::string value = auth != request.headers.end() ? auth->second : std::string();
  const bool known = api_keys_.contains(value) ||
                     (value.starts_with("Bearer ") && access_tokens_.contains(value.substr(7)));
  if (!known) return Reply{400, error_body("Authentication required, not authenticated")};
  json::value body;
  try {
    body = json::parse(request.body);
  } catch (const std::exception&) {
    return Reply{400, error_body("bad request")};
  }
  const auto* o = body.if_object();
  const auto* q = o != nullptr ? o->if_contains("query") : nullptr;
  const std::string query = q != nullptr && q->is_string() ? std::string(q->get_string()) : "";
  json::object data;
  if (query.find("NewIssues") != std::string::npos) {
    const auto* vars = o->if_contains("variables");
    last_issue_variables_ = vars != nullptr ? *vars : json::value();
    std::optional<std::chrono::system_clock::time_point> since;
    if (vars != nullptr && vars->is_object()) {
      if (const auto* s = vars->get_object().if_contains("since"); s && s->is_string())
        since = util::parse_rfc3339(s->get_string());
    }
    std::vector<FakeLinearIssue> found;
    for (const auto& issue : issues_) {
      auto at = util::parse_rfc3339(issue.createdAt);
      if (!since || !at || *at > *since) found.push_back(issue);
    }
    json::array nodes;
    for (const auto& issue : found) {
      if (nodes.size() == 50) break;
      json::object n;
      n["id"] = issue.id;
      n["identifier"] = issue.identifier;
      n["title"] = issue.title;
      if (issue.description) {
        n["description"] = *issue.description;
      } else {
        n["description"] = nullptr;
      }
      n["url"] = "https://linear.app/acme/issue/" + issue.identifier;
      n["createdAt"] = issue.createdAt;
      n["priorityLabel"] = "High";
      json::object team;
      team["key"] = issue.teamKey;
      team["name"] = issue.teamName;
      n["team"] = std::move(team);
      if (issue.project) {
        json::object project;
        project["name"] = *issue.project;
        n["project"] = std::move(project);
      } else {
        n["project"] = nullptr;
      }
      json::object creator;
      creator["name"] = "Grace";
      n["creator"] = std::move(creator);
      json::array labels;
      for (const auto& label : issue.labels) {
        json::object l;
        l["name"] = label;
        labels.push_back(std::move(l));
      }
      json::object label_holder;
      label_holder["nodes"] = std::move(labels);
      n["labels"] = std::move(label_holder);
      nodes.push_back(std::move(n));
    }
    json::object issues;
    issues["nodes"] = std::move(nodes);
    data["issues"] = std::move(issues);
  } else if (query.find("teams(") != std::string::npos) {
    json::array teams;
    for (int i = 0; i < std::min(team_count_, 100); ++i) {
      json::object t;
      t["key"] = "T" + std::to_string(i);
      t["name"] = "Team " + std::to_string(i);
      teams.push_back(std::move(t));
    }
    json::object team_holder;
    team_holder["nodes"] = std::move(teams);
    data["teams"] = std::move(team_holder);
    json::array projects;
    json::object p;
    p["name"] = "Website";
    projects.push_back(std::move(p));
    json::object odd;
    odd["name"] = 7;
    projects.push_back(std::move(odd));
    json::object project_holder;
    project_holder["nodes"] = std::move(projects);
    data["projects"] = std::move(project_holder);
  } else if (query.find("viewer") != std::string::npos) {
    json::object viewer;
    if (viewer_name_) viewer["name"] = *viewer_name_;
    if (viewer_email_) viewer["email"] = *viewer_email_;
    data["viewer"] = std::move(viewer);
  } else {
    return Reply{400, error_body("unknown query")};
  }
  return Reply{200, data_body(std::move(data))};
}

void FakeLinear::hold_next_token(std::shared_future<void> released, std::function<void()> held) {
  std::lock_guard lock(mutex_);
  token_hold_.emplace(std::move(released), std::move(held));
}

FakeLinear::Reply FakeLinear::handle(const FakeLinearRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.path == "/oauth/token" && token_hold_) {
    auto hold = std::move(*token_hold_);
    token_hold_.reset();
    lock.unlock();
    if (hold.second) hold.second();
    hold.first.wait();
    lock.lock();
  }
  requests_.push_back(request);
  if (request.method != "POST") return Reply{404, "{}"};
  if (request.path == "/graphql") return graphql(request);
  if (request.path == "/oauth/token") return token(request);
  if (request.path == "/oauth/revoke") {
    auto form = read_form(request.body);
    revoked_.push_back(form["token"]);
    return Reply{200, "{}"};
  }
  return Reply{404, "{}"};
}

void FakeLinear::serve() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    clients_.emplace_back([this, client] { answer(client); });
  }
}

void FakeLinear::answer(int client) {
  std::string data;
  char buffer[4096];
  std::size_t body_start = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      std::string head = util::ascii_lower(data.substr(0, end));
      auto at = head.find("content-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
    }
    if (data.size() >= body_start + length) break;
  }
  FakeLinearRequest request;
  if (body_start != std::string::npos) {
    std::string_view head(data.data(), body_start - 4);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.path = target.substr(0, target.find('?'));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      auto header = head.substr(pos, end - pos);
      auto colon = header.find(':');
      if (colon != std::string_view::npos) {
        std::string name = util::ascii_lower(header.substr(0, colon));
        auto value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers[name] = std::string(value);
      }
      pos = end + 2;
    }
    request.body = data.substr(body_start, length);
  }
  Reply reply = handle(request);
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
      "\r\nConnection: close\r\n\r\n" + reply.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    auto n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(client);
}

}  // namespace rovedizi::testing
