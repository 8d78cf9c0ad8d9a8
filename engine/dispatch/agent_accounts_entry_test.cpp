// The agent-account methods over the engine's RPC service on a real core: the service the
// assembly builds, the requester of a sign-in from a paired device, and the shutdown ending
// pending sign-ins.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fstream>

#include "engine/accounts/agent_accounts/logins/pending.h"
#include "engine/accounts/agent_accounts/service.h"
#include "engine/core/assembly/assemble.h"
#include "engine/core/assembly/shutdown.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "engine/dispatch/testing/files.h"
#include "preview/login_relay/login_relay.h"
#include "store/testing/temp_store.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

using testing::write;

// Tells whether something listens on a loopback port by making a real connection. Any failure to
// connect reads as closed.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The address and the port both go into the structure in network byte order, hence the two
  // conversions.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// Runs one real core over a seeded home folder and reaches it through two RPC services: one local
// and one that acts for the paired device "paired-device". Both share the core, so a sign-in
// started through one is visible in the state the other uses.
class AgentAccountsRpc : public testing::CoreRpc {
 protected:
  // The files are written before the core starts, because the first test expects the start itself
  // to find the login and to remove the folder left behind.
  void SetUp() override {
    home_ = home();
    // This profile and the credentials file below together make up the one live login. The first
    // test expects its plan fields to come back as the label "Max 20×".
    write(
        home_ / ".claude.json",
        R"({"oauthAccount":{"accountUuid":"u-1","emailAddress":"c@example.com","organizationType":"claude_max","organizationRateLimitTier":"default_claude_max_20x"}})");
    write(home_ / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"a"}})");
    // A sign-in the previous engine left behind.
    write(dir_.path() / "data" / "agent-accounts" / ".login-left" / "auth.json", "{}");
    // The two services are set only after this call, since they are taken from the running core.
    start_core();
    local_ = rpc_;
    paired_ = EngineRpc::for_paired_device(core_, "paired-device");
  }
  // The fixture gives up its own handles before the core stops, so that neither of them keeps the
  // core in use past that point.
  void TearDown() override {
    local_.reset();
    paired_.reset();
    stop_core();
  }
  // Folds a refusal into a JSON string holding its text. A test can then assert is_object() for
  // success, and a failed assertion prints the reason.
  json::value call(const EngineRpcPtr& rpc, const std::string& method, const json::value& params) {
    auto reply = raw(method, params, rpc);
    if (reply.is_error())
      return json::value(std::get<rpc::RpcClientError>(reply.outcome).display());
    return std::get<json::value>(reply.outcome);
  }

  fs::path home_;
  EngineRpcPtr local_;
  EngineRpcPtr paired_;
};

// Shows that the assembled core carries the service, that it lists the seeded login without
// warnings, and that starting it cleared the old sign-in folder.
TEST_F(AgentAccountsRpc, TheAssembledServiceListsTheLiveLogin) {
  ASSERT_TRUE(core_->agent_accounts);
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "agent-accounts" / ".login-left"));
  auto listed = call(local_, "ListAgentAccounts", json::object{});
  ASSERT_TRUE(listed.is_object()) << listed;
  const auto& first = listed.at("accounts").at(0);
  EXPECT_EQ(first.at("harness"), "claude-code");
  // The escape is the multiplication sign, not the letter x.
  EXPECT_EQ(first.at("planLabel"), "Max 20\u00d7");
  EXPECT_EQ(listed.at("warnings"), json::array());
  // An id that was never issued is still answered with ok, which fixes the rule that cancelling
  // can be repeated.
  EXPECT_EQ(call(local_, "CancelAgentLogin", json::object{{"loginId", "unknown"}}),
            json::value(json::object{{"ok", true}}));
}

// Compares what the relay stored with what the caller claimed. It asks the relay directly for the
// owner, then goes through the RPC method, then repeats the start as a local call, where the given
// id does count.
TEST_F(AgentAccountsRpc, APairedDeviceSignsInUnderItsOwnIdAndALocalCallUnderTheGivenOne) {
  auto& relay = core_->agent_accounts->relay();
  auto paired = call(paired_, "StartAgentLogin",
                     json::object{{"harness", "claude-code"}, {"requesterDeviceId", "spoofed"}});
  ASSERT_TRUE(paired.is_object()) << paired;
  // The relay files agent sign-ins under this prefix followed by the login id, so the key has to
  // be spelled in exactly this form for the lookups below.
  const std::string key = "agent-login:" + std::string(paired.at("loginId").as_string());
  const auto port = static_cast<std::uint16_t>(paired.at("callbackPort").as_int64());
  // The right requester gets the port of the sign-in's listener, which must be the same one the
  // start reply announced.
  auto mine = relay.handle_callback(std::string("paired-device"), key);
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(mine));
  EXPECT_EQ(std::get<std::uint16_t>(mine), port);
  // The claimed id gets the other-device error. If the relay returned a port instead, std::get
  // would throw and fail the test.
  auto spoofed = relay.handle_callback(std::string("spoofed"), key);
  EXPECT_EQ(std::get<preview::LoginRelayError>(spoofed),
            preview::LoginRelayError{preview::LoginRelayError::Case::OtherDevice});
  // The relay method, called by the paired device naming another device, still acts for it.
  auto relayed = call(paired_, "RelayAgentLoginCallback",
                      json::object{{"loginId", paired.at("loginId")},
                                   {"requesterDeviceId", "spoofed"},
                                   {"path", "/favicon.ico"}});
  // An object rather than a message shows that the requester check passed. The 404 then is an
  // answer about the path /favicon.ico, which is not the callback the sign-in waits for.
  ASSERT_TRUE(relayed.is_object()) << relayed;
  EXPECT_EQ(relayed.at("status"), 404);

  // No paired device stands behind this call, so "laptop" is taken as given and the relay accepts
  // it as the owner.
  auto local = call(local_, "StartAgentLogin",
                    json::object{{"harness", "claude-code"}, {"requesterDeviceId", "laptop"}});
  ASSERT_TRUE(local.is_object()) << local;
  const std::string local_key = "agent-login:" + std::string(local.at("loginId").as_string());
  EXPECT_TRUE(std::holds_alternative<std::uint16_t>(
      relay.handle_callback(std::string("laptop"), local_key)));
}

// A refused account or sign-in call answers as a plain message carrying its case's text.
TEST_F(AgentAccountsRpc, RefusalsAnswerAsMessagesWithTheirTexts) {
  // Each row is a method, its params and the exact text expected. The rows cover an unknown login,
  // harnesses that do not support the operation, an unknown account and a callback nobody waits
  // for.
  const struct {
    std::string method;
    json::object params;
    std::string text;
  } cases[] = {
      {"CompleteAgentLogin",
       {{"loginId", "unknown"}, {"code", "x"}},
       "This sign-in attempt expired — start again."},
      {"PollAgentLogin", {{"loginId", "unknown"}}, "This sign-in attempt expired — start again."},
      {"StartAgentLogin", {{"harness", "mock"}}, "agent logins are not supported for Mock"},
      {"StartAgentLogin",
       {{"harness", "pi"}, {"provider", "anthropic"}},
       "Claude logins for Pi stay with pi's own /login — rovedizi only mints Claude Code logins "
       "for Claude Code."},
      {"ForgetAgentAccount", {{"harness", "codex"}, {"accountId", "nope"}}, "Unknown account."},
      {"ActivateAgentAccount",
       {{"harness", "hermes"}, {"accountId", "0123456789abcdef"}},
       "Hermes picks from its own credential pool — rovedizi doesn't reorder it. Use `hermes "
       "auth` to manage it."},
      {"RelayAgentLoginCallback",
       {{"loginId", "unknown"}, {"requesterDeviceId", "laptop"}, {"path", "/callback"}},
       "no sign-in is waiting for this callback"},
  };
  // The rows share one core and are all refused, so none of them leaves a sign-in behind for the
  // next.
  for (const auto& c : cases) {
    auto reply = raw(c.method, c.params, local_);
    ASSERT_TRUE(reply.is_error()) << c.method;
    const auto& error = std::get<rpc::RpcClientError>(reply.outcome);
    // The kind is checked besides the text, because a client treats a plain message differently
    // from a transport or decoding failure.
    EXPECT_EQ(error.kind(), rpc::RpcClientError::Kind::Message) << c.method;
    EXPECT_EQ(error.display(), c.text) << c.method;
  }
}

// A pending sign-in holds a listening port, so shutdown has to release the port as well as forget
// the attempt.
TEST_F(AgentAccountsRpc, ShutdownEndsPendingSignIns) {
  auto started = call(local_, "StartAgentLogin", json::object{{"harness", "claude-code"}});
  ASSERT_TRUE(started.is_object()) << started;
  const auto port = static_cast<std::uint16_t>(started.at("callbackPort").as_int64());
  // Seeing the port open first is what gives the closed check at the end its meaning: it shows
  // that the shutdown closed it.
  EXPECT_TRUE(port_open(port));
  // This pointer keeps the service alive past the shutdown, so its pending list can still be read
  // afterwards.
  auto accounts = core_->agent_accounts;
  // The shutdown is a coroutine, so the io context has to be driven until it has finished before
  // its effects are checked.
  util::testing::run_until_done(io_, engine::shutdown_core(core_));
  EXPECT_TRUE(accounts->pending().ids().empty());
  EXPECT_FALSE(port_open(port));
}

}  // namespace
}  // namespace rovedizi::dispatch
