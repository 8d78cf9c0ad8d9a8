#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>

#include "sync/socket/dial.h"
#include "sync/socket/testing/servers.h"
#include "tests/fakes/test_certificates.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

extern char** environ;

namespace rovedizi::sync::socket {
namespace {

using namespace testing;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawnp finds the end of the arguments by this null; the other pointers refer into argv,
  // which stays alive until the child is reaped.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit code and counts as a failure, like one that could not
  // be spawned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A per-run test certificate authority and a server certificate for localhost and 127.0.0.1.
class TestCa : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.string();
    if (run(tests::test_certificates_command(dir_, "localhost",
                                             {"DNS:localhost", "IP:127.0.0.1"})) != 0)
      GTEST_SKIP() << "python3 and openssl could not make the test certificates";
    const char* previous = std::getenv("SSL_CERT_FILE");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (previous) previous_ = previous;
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // Declared before dir_, whose initialiser reads its path.
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<std::string> previous_;
};

// A TLS WebSocket echo server with the test certificate.
Listener::Session tls_echo(std::shared_ptr<ssl::context> context) {
  return [context](tcp::socket s) -> asio::awaitable<void> {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), *context);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate ends the session here without an exception.
    if (tls_ec) co_return;
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::flat_buffer buffer;
    // One read holds the stream open until the client sends something or goes away.
    co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  };
}

// Ignores the host and port it is asked for, so even other.test reaches the local server.
Resolver loopback() {
  return [](std::string,
            std::uint16_t) -> asio::awaitable<std::expected<std::vector<Address>, DialError>> {
    co_return std::vector<Address>{{"127.0.0.1", false}};
  };
}

TEST_F(TestCa, WssChecksTheCertificateAndTheServerName) {
  asio::io_context io;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain_file((dir_ / "server.pem").string());
  context->use_private_key_file((dir_ / "server.key").string(), ssl::context::pem);
  Listener server(io, tls_echo(context));
  // The listener binds port 0 by default, so the port the system picked has to be read back.
  const std::string port = std::to_string(server.port());
  DialOptions options;
  options.resolver = loopback();
  struct Case {
    std::string host;
    bool opens;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"other.test", false}};
  for (const Case& c : cases) {
    auto result = util::testing::run_until_complete(
        io, connect_with_timeout("wss://" + c.host + ":" + port + "/room?token=secret", options));
    EXPECT_EQ(result.has_value(), c.opens) << c.host;
    if (!result) {
      // rfind with position 0 matches only at the start, making this a prefix check. The next line
      // makes sure the token in the URL's query does not leak into the error text.
      EXPECT_EQ(result.error().display().rfind("IO error: ", 0), 0u) << result.error().display();
      EXPECT_EQ(result.error().display().find("secret"), std::string::npos);
    }
  }
  // Without the test authority in the trust store the same server is refused.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = util::testing::run_until_complete(
      io, connect_with_timeout("wss://127.0.0.1:" + port + "/", options));
  EXPECT_FALSE(untrusted);
}

}  // namespace
}  // namespace rovedizi::sync::socket
