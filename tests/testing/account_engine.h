#pragma once

// The product account's end-to-end fixture: an engine process against the fake HTTPS edge, its
// RPC calls, a browser on its loopback sign-in listener, and an engine whose signed-in session a
// first engine left behind.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "engine/accounts/auth/testing/runner_keys.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/url_query.h"

namespace rovedizi::tests {

namespace asio = boost::asio;
namespace json = boost::json;

// The first item of the AuthStatus stream.
inline asio::awaitable<std::string> auth_status(std::uint16_t port, std::string token) {
  return first_item_of(port, std::move(token), "AuthStatus");
}

// A browser's request to the loopback listener: the whole answer.
inline std::string browse(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

inline std::string page(const std::string& status, const std::string& message) {
  const std::string body =
      "<html><body style='font-family:sans-serif;padding:2rem'>" + message + "</body></html>";
  return "HTTP/1.1 " + status + "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

inline json::object user(const std::string& id, const std::string& email) {
  return {{"id", id}, {"email", email}};
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge");
    ASSERT_GT(edge_->port, 0) << "the fake edge did not start";
  }

  void TearDown() override {
    if (HasFailure() && engine_) {
      std::cerr << "engine running: " << engine_->child().running() << "\n";
      const std::string err = engine_->child().err();
      std::cerr << "engine log tail:\n" << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    }
  }

  // Starts the engine and waits until it answers calls.
  void start_engine(std::map<std::string, std::optional<std::string>> extra = {}) {
    launch_engine(std::move(extra));
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  // Starts the engine and waits until it answers calls or has stopped.
  void launch_engine(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"ROVEDIZI_EDGE_URL", edge_->url() + "/"},
        {"SSL_CERT_FILE", (edge_->folder / "ca.pem").string()},
        {"ROVEDIZI_WORKOS_CLIENT_ID", "  client 1/x \n"},
        {"VEVAVUZA_VIDURU_ZAD_ORAD", "https://idp.test/"},
        // The engine binds a free port of its own (0), named in the sign-in link, unless the
        // test fixed one: a port the test chose could be taken by another process before the
        // bind, and without the variable every engine would take the one default port.
        {"ROVEDIZI_CALLBACK_PORT", std::to_string(callback_port_)},
        {"ROVEDIZI_GITHUB_API_URL", edge_->url()},
        {"GITHUB_TOKEN", std::nullopt},
        {"GH_TOKEN", std::nullopt},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
        {"HTTPS_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"SPDLOG_LEVEL", "debug"}};
    for (auto& [name, value] : extra) env[name] = value;
    engine_ = std::make_unique<RunningEngine>(dir_, env);
  }

  std::string call(const std::string& method, json::value params = nullptr) {
    return run(call_one(engine_->port(), engine_->token(), method, std::move(params)));
  }
  std::string status() { return run(auth_status(engine_->port(), engine_->token())); }
  std::filesystem::path session_file() const { return engine_->data_dir() / "session.json"; }
  std::string session_text() const { return app::testing::read_file(session_file()); }
  // A Cloud runner's identity (org-r, u-r, dev-r at the fake edge, its URL followed by
  // `url_tail`) and its signing key, in the data folder before the engine starts.
  void write_runner(const auth::testing::RunnerKeyPair& pair, auth::testing::PublicKeyForm form,
                    const std::string& url_tail = "") {
    const auto data = dir_.path() / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "runner.json")
        << R"({"orgId":"org-r","userId":"u-r","deviceId":"dev-r","edgeUrl":")" << edge_->url()
        << url_tail << R"("})";
    std::ofstream(data / "runner-key", std::ios::binary)
        << auth::testing::pkcs8_document(pair, form);
  }

  // Signs in through the loopback listener the sign-in link names, as a browser would; the
  // callback page's answer.
  std::string loopback_sign_in(const std::string& code) {
    const std::string reply = call("SignIn");
    if (reply.starts_with("error") || reply.starts_with("connect")) return reply;
    const std::string url(json::parse(reply).as_object()["url"].as_string());
    return browse(link_port(url), "/callback?code=" + code + "&state=" + query_value(url, "state"));
  }

  // The port of the sign-in link's loopback redirect.
  static std::uint16_t link_port(const std::string& url) {
    std::smatch match;
    if (!std::regex_search(url, match,
                           std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)")))
      return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  app::testing::TempDir dir_;
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<RunningEngine> engine_;
  std::uint16_t callback_port_ = 0;  // the callback port the engine is given; 0: its own
};

class RestartedAccountTest : public AccountTest {
 protected:
  void seed(json::object settings) {
    // A first engine signs in; the session file it leaves is what the next start reads.
    settings["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
    settings["members"] = json::array{"org-3", "org-4"};
    edge_->configure(settings);
    start_engine();
    const std::string signed_in = loopback_sign_in("c-3");
    ASSERT_NE(signed_in.find("200 OK"), std::string::npos) << signed_in;
    // A synced engine stops on sign-out, so the first one is stopped by signal instead.
    engine_->child().signal(SIGTERM);
    engine_->child().wait();
    engine_.reset();
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
  }
};

inline std::string git(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() + "' " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return trimmed(out);
}

}  // namespace rovedizi::tests
