#pragma once

// What the agent-account tests share: a temporary home and data folder, an environment table,
// an injected clock, provider endpoints pointed at a local fake, and JWTs to stand for tokens.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/accounts/agent_accounts/service.h"
#include "preview/login_relay/login_relay.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/http/testing/http_server.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::agent_accounts::testing {

namespace fs = std::filesystem;

inline std::string jwt(const boost::json::object& claims) {
  return util::base64url_encode(R"({"alg":"none"})") + "." +
         util::base64url_encode(util::json_compact(claims)) + ".sig";
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A Codex ID token for a ChatGPT login.
inline std::string codex_id_token(const std::string& email, const std::string& plan,
                                  const std::string& account = "acct-1",
                                  const std::string& user = "user-1") {
  boost::json::object auth;
  auth["chatgpt_account_id"] = account;
  auth["chatgpt_user_id"] = user;
  auth["chatgpt_plan_type"] = plan;
  boost::json::object claims;
  claims["email"] = email;
  claims["name"] = "Codex User";
  claims["https://api.openai.com/auth"] = std::move(auth);
  return jwt(claims);
}

struct Fixture {
  Fixture() {
    fs::create_directories(home);
    fs::create_directories(data);
    vars["HOME"] = home.string();
    vars["USER"] = "tester";
  }
  ~Fixture() {
    service.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    util::wait_for_blocking_jobs(std::chrono::seconds(5));
  }

  util::EnvLookup env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  AccountSettings settings_for(const std::string& base) {
    AccountSettings s;
    auto& e = s.endpoints;
    e.claude_usage_url = base + "/api/oauth/usage";
    e.claude_refresh_url = base + "/console/v1/oauth/token";
    e.claude_profile_url = base + "/api/oauth/profile";
    e.claude_token_url = base + "/platform/v1/oauth/token";
    e.claude_console_token_url = base + "/console/v1/oauth/token";
    e.chatgpt_usage_url = base + "/backend-api/wham/usage";
    e.grok_billing_url = base + "/v1/billing?format=credits";
    e.github_api_url = base + "/github-api";
    e.github_web_url = base + "/github";
    e.openai_issuer = base + "/openai/";
    e.nous_portal_url = base + "/nous";
    e.cursor_api_url = base + "/cursor";
    e.devin_api_url = base + "/devin";
    s.allow_loopback_endpoints = true;
    s.now_ms = [this] { return now_ms.load(); };
    s.steady_now = [this] {
      return steady_base + std::chrono::milliseconds(now_ms.load() - start_ms);
    };
    s.env = env();
    return s;
  }

  AgentAccountsPtr build() {
    service = build_agent_accounts(
        io.get_executor(), data, env(), std::make_shared<preview::LoginRelayRegistry>([this] {
          return steady_base + std::chrono::milliseconds(now_ms.load() - start_ms);
        }),
        settings_for(fake.base()));
    return service;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return util::testing::run_until_complete(io, std::move(task), std::chrono::seconds(60));
  }

  util::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path home = root / "home";
  fs::path data = root / "data";
  std::map<std::string, std::string> vars;
  static constexpr std::int64_t start_ms = 1'800'000'000'000;
  std::atomic<std::int64_t> now_ms{start_ms};
  std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  util::http::testing::HttpServer fake;
  boost::asio::io_context io;
  AgentAccountsPtr service;
};

}  // namespace rovedizi::agent_accounts::testing
