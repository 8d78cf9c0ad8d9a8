#include "harness/jsonrpc/peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/json_read.h"

namespace rovedizi::harness::jsonrpc {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::ChildCommand;
using process::OwnedChild;
using testing::run_async;

const fs::path kScript = fs::path(ROVEDIZI_SOURCE_DIR) / "harness/testdata/jsonrpc_peer.py";

struct Started {
  OwnedChild child;
  JsonRpcPeer peer;
  PeerReceiver inbox;
};

Started start(asio::any_io_executor ex, ChildCommand command,
              std::function<void(std::string)> sign_in = {}, std::vector<PeerPick> picks = {}) {
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;
  command.new_process_group = true;
  auto spawned = process::spawn_process(command);
  EXPECT_TRUE(spawned) << spawned.error().message();
  auto [peer, inbox] =
      spawn_peer(ex, std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe),
                 std::move(sign_in), std::move(picks));
  return {OwnedChild::from_spawned(ex, *spawned), std::move(peer), std::move(inbox)};
}

Started start_script(asio::any_io_executor ex, std::function<void(std::string)> sign_in = {},
                     std::vector<PeerPick> picks = {}) {
  ChildCommand command("python3");
  command.arg(kScript.string());
  return start(ex, std::move(command), std::move(sign_in), std::move(picks));
}

// Coroutine bodies here avoid braced lists (GCC 12 rejects their backing arrays in coroutine
// frames), so the lines come as one text, one line per "\n".
void emit(const JsonRpcPeer& peer, std::string_view lines) {
  json::array array;
  std::size_t i = 0;
  while (i <= lines.size()) {
    std::size_t nl = lines.find('\n', i);
    if (nl == std::string_view::npos) nl = lines.size();
    array.emplace_back(lines.substr(i, nl - i));
    i = nl + 1;
  }
  send_notification(peer, "emit", json::value(json::object{{"lines", std::move(array)}}));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the child's messages until it has said `method` `count` times: a request the child
// said it holds ("hanging", "seen") is in flight, not yet sent or answered. False when its
// messages end, or 20 s pass, before that (the test goes on, so that its requests end).
asio::awaitable<bool> until_said(PeerReceiver& inbox, std::string method, int count = 1) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
  for (int said = 0; said < count;) {
    auto next = co_await (inbox.next() || limit.async_wait(asio::use_awaitable));
    if (next.index() == 1 || !std::get<0>(next)) co_return false;
    if (std::get<0>(next)->method == method) ++said;
  }
  co_return true;
}

std::string failure_text(const std::expected<json::value, HarnessError>& r) {
  return r ? "ok: " + json::serialize(*r) : r.error().to_string();
}

// Starts a request in a task of its own: `outcome` gets its `failure_text` and `done` is set
// when it ends.
void spawn_request(asio::any_io_executor ex, const JsonRpcPeer& peer, std::string method,
                   std::string& outcome, bool& done) {
  asio::co_spawn(ex, testing::hold([peer, method, &outcome, &done]() -> asio::awaitable<void> {
                   outcome = failure_text(co_await request(peer, method, json::value()));
                   done = true;
                 }),
                 asio::detached);
}

// Starts a request in a task of its own; `reply` gets what it ends with.
void spawn_request(asio::any_io_executor ex, const JsonRpcPeer& peer, std::string method,
                   std::optional<std::expected<json::value, HarnessError>>& reply) {
  asio::co_spawn(ex, testing::hold([peer, method, &reply]() -> asio::awaitable<void> {
                   reply = co_await request(peer, method, json::value());
                 }),
                 asio::detached);
}

TEST(JsonRpcPeer, RequestsGetIdsFromOneAndRepliesWithoutVersionKeyResolveThem) {
  std::vector<json::value> results;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    // Two requests in flight at once, from two copies of the handle.
    JsonRpcPeer copy = s.peer;
    std::vector<std::expected<json::value, HarnessError>> got(2, json::value());
    int done = 0;
    asio::co_spawn(ex, testing::hold([&]() -> asio::awaitable<void> {
                     got[0] = co_await request(s.peer, "ping", json::parse(R"({"n":1})"));
                     ++done;
                   }),
                   asio::detached);
    asio::co_spawn(ex, testing::hold([&]() -> asio::awaitable<void> {
                     got[1] = co_await request(copy, "ping", json::parse("[2]"));
                     ++done;
                   }),
                   asio::detached);
    while (done < 2) co_await pause(5ms);
    for (auto& g : got) {
      EXPECT_TRUE(g) << failure_text(g);
      if (g) results.push_back(*g);
    }
    co_await s.child.terminate({}, 500ms);
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], json::parse(R"({"id":1,"params":{"n":1}})"));
  EXPECT_EQ(results[1], json::parse(R"({"id":2,"params":[2]})"));
}

TEST(JsonRpcPeer, FramesAreCompactWithKeysInOrder) {
  std::vector<std::string> seen;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    send_notification(s.peer, "frame", json::parse(R"({"x":1,"a":"/"})"));
    send_notification(s.peer, "frame", std::nullopt);
    build_response(s.peer, json::value("abc"), json::value(true));
    encode_response(s.peer, json::value(7), -32601, "nope");
    while (seen.size() < 4) {
      auto m = co_await s.inbox.next();
      if (!m || m->kind == PeerMessage::Kind::Closed) break;
      seen.emplace_back(m->params.at("raw").as_string());
    }
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"jsonrpc":"2.0","method":"frame","params":{"x":1,"a":"/"}})",
                      R"({"jsonrpc":"2.0","method":"frame"})",
                      R"({"jsonrpc":"2.0","id":"abc","result":true})",
                      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope"}})",
                  }));
}

TEST(JsonRpcPeer, ReplyIdsAndReplyShapes) {
  std::vector<std::string> outcomes(6);
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    int done = 0;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(ex, testing::hold([&, i]() -> asio::awaitable<void> {
                       outcomes[i] =
                           failure_text(co_await request(s.peer, "hang", json::value(i + 1)));
                       ++done;
                     }),
                     asio::detached);
    }
    EXPECT_TRUE(co_await until_said(s.inbox, "hanging", 6));
    emit(s.peer, R"({"id":"1","result":"one"})"
                 "\n"
                 R"({"id":2.0,"result":"two"})"
                 "\n"
                 R"({"id":-3,"result":"wrong"})"
                 "\n"
                 R"({"id":"x3","result":"wrong"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":3})"
                 "\n"
                 R"({"id":4,"other":1})"
                 "\n"
                 R"({"id":5,"result":1,"error":{"code":-32000,"message":"M","data":"D"}})"
                 "\n"
                 R"({"id":6,"error":{"code":"x"}})"
                 "\n"
                 R"({"jsonrpc":"1.0","id":4,"result":"old"})"
                 "\n"
                 R"({"id":4,"result":"four"})");
    while (done < 6) co_await pause(5ms);
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(outcomes[0], R"(ok: "one")");
  EXPECT_EQ(outcomes[1], R"(ok: "two")");
  EXPECT_EQ(outcomes[2], "ok: null");
  EXPECT_EQ(outcomes[3], R"(ok: "four")");
  EXPECT_EQ(outcomes[4], "harness protocol error: hang: M (code -32000): D");
  EXPECT_EQ(outcomes[5], R"(harness protocol error: hang: {"code":"x"})");
}

TEST(JsonRpcPeer, IncomingMessagesInOrderWithOddLinesSkipped) {
  std::vector<std::string> got;
  std::vector<std::string> links;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex, [&](std::string link) { links.push_back(std::move(link)); });
    emit(s.peer,
         "  {\"method\":\"note\",\"params\":{\"k\":1}}\t "
         "\n"
         R"({"method":"ask","id":null})"
         "\n"
         R"({"jsonrpc":"1.0","method":"old"})"
         "\n"
         "not json"
         "\n"
         "[1,2]"
         "\n"
         ""
         "\n"
         "{\"method\":\"bad\u00ff\"}"
         "\n"
         R"({"method":5,"id":9})"
         "\n"
         "Open the following link to authenticate the ACP server: https://x.test/a b"
         "\n"
         R"({"method":"ask2","id":{"deep":[1]},"params":[true]})"
         "\n"
         R"({"method":"last"})");
    while (true) {
      auto m = co_await s.inbox.next();
      if (!m) break;
      std::string kind = m->kind == PeerMessage::Kind::Request ? "request" : "notification";
      got.push_back(kind + " " + m->method + " id=" + json::serialize(m->id) +
                    " params=" + json::serialize(m->params));
      if (m->method == "last") break;
    }
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(notification note id=null params={"k":1})",
                     "request ask id=null params=null",
                     "notification bad\xEF\xBF\xBD id=null params=null",
                     R"(request ask2 id={"deep":[1]} params=[true])",
                     "notification last id=null params=null",
                 }));
  EXPECT_EQ(links, (std::vector<std::string>{"https://x.test/a b"}));
}

// The members of a picked notification, one word each.
std::string members_text(const std::vector<util::JsonPicked>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ' ';
    switch (m.kind) {
      case util::JsonKind::absent:
        out += '-';
        break;
      case util::JsonKind::null:
        out += "null";
        break;
      case util::JsonKind::string:
        out += "s:" + m.text;
        break;
      case util::JsonKind::int64:
        out += "i:" + std::to_string(m.int64);
        break;
      case util::JsonKind::uint64:
        out += "u:" + std::to_string(m.uint64);
        break;
      case util::JsonKind::object:
        out += "{}";
        break;
      case util::JsonKind::other:
        out += '?';
        break;
    }
  }
  return out;
}

// A message as the test below writes it: a picked notification by its members.
std::string picked_or_whole(const PeerMessage& m) {
  if (m.pick) {
    return "picked " + std::to_string(*m.pick) + " " + m.method + " [" + members_text(m.picked) +
           "] params=" + json::serialize(m.params);
  }
  std::string kind = m.kind == PeerMessage::Kind::Request ? "request" : "notification";
  return kind + " " + m.method + " id=" + json::serialize(m.id) +
         " params=" + json::serialize(m.params);
}

// A picked notification comes as its members, in line order with everything else; lines the
// picker gives up on, requests, other versions and other methods are read whole as before.
TEST(JsonRpcPeer, PickedNotificationsComeAsTheirMembers) {
  std::vector<PeerPick> picks;
  picks.push_back({"hot", {{{"k"}, "yes"}, {{"a"}, std::nullopt}, {{"b", "c"}, std::nullopt}}});
  std::vector<std::string> got;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex, {}, std::move(picks));
    emit(
        s.peer,
        R"({"jsonrpc":"2.0","method":"hot","params":{"a":"x\u00e9","b":{"z":[1],"c":-3},"extra":true,"k":"yes"}})"
        "\n"
        R"({"method":"hot","params":{"k":"no","a":"x"}})"
        "\n"
        R"({"method":"hot","id":3,"params":{"k":"yes"}})"
        "\n"
        R"({"jsonrpc":"1.0","method":"hot","params":{"k":"yes"}})"
        "\n"
        R"({"method":"hot","params":{"k":"yes","a":[1]}})"
        "\n"
        R"({"method":"hot","params":{"k":"yes","a":"1","a":"2"}})"
        "\n"
        R"({"method":"cold","params":{"k":"yes","a":"x"}})"
        "\n"
        R"({"method":"hot","params":{"k":"yes","x":0.5}})"
        "\n"
        R"({"method":"hot","params":{"k":"yes"}})"
        "\n"
        R"({"method":"last"})");
    for (auto m = co_await s.inbox.next(); m && m->method != "last"; m = co_await s.inbox.next())
      got.push_back(picked_or_whole(*m));
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "picked 0 hot [s:yes s:x\xC3\xA9 i:-3] params=null",
                     R"(notification hot id=null params={"k":"no","a":"x"})",
                     R"(request hot id=3 params={"k":"yes"})",
                     "picked 0 hot [s:yes ? -] params=null",
                     R"(notification hot id=null params={"k":"yes","a":"2"})",
                     R"(notification cold id=null params={"k":"yes","a":"x"})",
                     R"(notification hot id=null params={"k":"yes","x":5E-1})",
                     "picked 0 hot [s:yes - -] params=null",
                 }));
}

TEST(JsonRpcPeer, ChildExitFailsWaitersAndLaterRequests) {
  std::string pending, later;
  bool closed_last = false;
  bool gone = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    bool done = false;
    asio::co_spawn(ex, testing::hold([&]() -> asio::awaitable<void> {
                     auto r = co_await request(s.peer, "hang", json::value());
                     pending = failure_text(r);
                     gone = !r && is_peer_gone(r.error());
                     done = true;
                   }),
                   asio::detached);
    EXPECT_TRUE(co_await until_said(s.inbox, "hanging"));
    send_notification(s.peer, "exit", std::nullopt);
    std::optional<PeerMessage> last;
    while (auto m = co_await s.inbox.next()) last = std::move(m);
    closed_last = last && last->kind == PeerMessage::Kind::Closed;
    while (!done) co_await pause(5ms);
    later = failure_text(co_await request(s.peer, "ping", json::value()));
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(pending, "harness protocol error: hang: app-server exited before responding");
  EXPECT_EQ(later, "harness protocol error: ping: app-server exited before responding");
  EXPECT_TRUE(closed_last);
  EXPECT_TRUE(gone);
}

TEST(JsonRpcPeer, FailedWriteFailsWaitersWithTheWriteError) {
  std::string outcome;
  bool gone = false;
  std::optional<PeerGone> cause;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    send_notification(s.peer, "close-stdin", std::nullopt);
    auto said = co_await s.inbox.next();
    EXPECT_TRUE(said && said->method == "stdin-closed");
    auto reply = co_await request(s.peer, "ping", json::value());
    outcome = failure_text(reply);
    if (!reply) {
      const auto* protocol = reply.error().as<HarnessError::Protocol>();
      gone = protocol != nullptr && protocol->peer_gone;
      const auto* kept = protocol ? std::get_if<util::KeptError>(&protocol->cause) : nullptr;
      if (kept && kept->get_if<PeerGone>()) cause = *kept->get_if<PeerGone>();
    }
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(outcome, "harness protocol error: ping: app-server stdin closed (Broken pipe)");
  // A peer whose input is closed is gone, as one that exited is, and the write's error is kept.
  EXPECT_TRUE(gone);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->reason, PeerGone::Reason::StdinClosed);
  EXPECT_EQ(cause->write_error, boost::asio::error::broken_pipe);
}

TEST(JsonRpcPeer, RequestKeepsItsOwnHandleWhenTheCallersCopiesAreGone) {
  std::string outcome;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    // The request is made from a temporary copy and awaited only after every other copy is
    // gone: the coroutine must hold its own handle.
    auto pending = request(JsonRpcPeer(s.peer), "ping", json::value(1));
    { JsonRpcPeer last = std::move(s.peer); }
    outcome = failure_text(co_await std::move(pending));
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(outcome, R"(ok: {"id":1,"params":1})");
}

TEST(JsonRpcPeer, DeepRepliesAreReadAndUnreadableRepliesFailTheirRequest) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string reply;  // the child's answer to request 1
    std::string outcome;
    bool unreadable;  // the request fails with the JSON reader's error kept
  } cases[] = {
      {R"({"id":1,"result":)" + nested(200) + "}", "ok: " + nested(200), false},
      {R"({"id":1,"result":)" + nested(5000) + "}",
       "harness protocol error: hang: app-server reply unreadable: ", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x", oops}})",
       "harness protocol error: hang: app-server reply unreadable: ", true},
      // A request from the child with the same id is not a reply, readable or not.
      {R"({"id":1,"method":"ask","params":)" + nested(5000) + "}\n" + R"({"id":1,"result":2})",
       "ok: 2", false},
  };
  for (const auto& c : cases) {
    std::optional<std::expected<json::value, HarnessError>> reply;
    std::string outcome;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto s = start_script(ex);
      spawn_request(ex, s.peer, "hang", reply);
      EXPECT_TRUE(co_await until_said(s.inbox, "hanging"));
      emit(s.peer, c.reply);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!reply && std::chrono::steady_clock::now() < deadline) co_await pause(5ms);
      outcome = reply ? failure_text(*reply) : "still waiting after 10 s";
      co_await s.child.terminate({}, 500ms);
    });
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome.substr(0, 200);
    if (!c.unreadable || !reply || *reply) continue;
    const auto* protocol = reply->error().as<HarnessError::Protocol>();
    ASSERT_NE(protocol, nullptr) << outcome.substr(0, 200);
    const auto* read = std::get_if<util::JsonReadError>(&protocol->cause);
    ASSERT_NE(read, nullptr) << outcome.substr(0, 200);
    EXPECT_EQ(protocol->message, "hang: app-server reply unreadable");
    // The peer is still there: only this reply failed.
    EXPECT_FALSE(protocol->peer_gone);
    EXPECT_EQ(outcome, c.outcome + read->message);
  }
}

TEST(JsonRpcPeer, StopEndsBothTasksFailsWaitersAndClosesTheChildsStdin) {
  std::string pending, later;
  bool closed_seen = false;
  bool stopped = false;
  std::optional<int> exit_status;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    bool done = false;
    spawn_request(ex, s.peer, "hang", pending, done);
    EXPECT_TRUE(co_await until_said(s.inbox, "hanging"));
    stop(s.peer);
    auto m = co_await s.inbox.next();
    closed_seen = m && m->kind == PeerMessage::Kind::Closed;
    stopped = co_await wait_stopped(s.peer, 5s);
    while (!done) co_await pause(5ms);
    later = failure_text(co_await request(s.peer, "ping", json::value()));
    // The script ends on its own once its stdin is closed.
    auto exiting = s.child.child().wait_for(10s);
    exit_status = co_await std::move(exiting);
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(pending, "harness protocol error: hang: app-server exited before responding");
  EXPECT_EQ(later, "harness protocol error: ping: app-server exited before responding");
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(exit_status);
  EXPECT_TRUE(WIFEXITED(*exit_status));
}

TEST(JsonRpcPeer, DroppingPeerAndReceiverEndsTheReader) {
  std::optional<int> exit_status;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Ignores its stdin and writes lines that are no JSON for as long as someone reads them.
    ChildCommand command("/bin/sh");
    command.args = {"-c", "while :; do echo tick || exit 3; sleep 0.02; done"};
    auto s = start(ex, std::move(command));
    { auto gone = std::move(s.peer); }
    { auto gone = std::move(s.inbox); }
    // With the reader ended, the engine's end of the child's stdout is closed and the child's
    // next write fails.
    auto exiting = s.child.child().wait_for(10s);
    exit_status = co_await std::move(exiting);
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_TRUE(exit_status) << "the reader still reads after peer and receiver were dropped";
}

TEST(JsonRpcPeer, VoiceRouteTakesRealtimeNotificationsWhileInstalled) {
  std::vector<std::string> route_got, adapter_got;
  int notified = 0;
  bool lost_after_refusal = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    bool accept = true;
    auto lost = std::make_shared<std::atomic<bool>>(false);
    VoiceRoute route{[&](const PeerMessage& m) {
                       if (!accept) return false;
                       route_got.push_back(m.method);
                       return true;
                     },
                     lost, [&] { ++notified; }, [] {}};
    auto adapter_next = [&]() -> asio::awaitable<void> {
      auto m = co_await s.inbox.next();
      if (m) adapter_got.push_back(m->method);
    };
    {
      auto guard = install_voice_route(s.peer, route);
      emit(s.peer, R"({"method":"thread/realtime/audio"})"
                   "\n"
                   R"({"method":"account/updated"})"
                   "\n"
                   R"({"method":"mark1"})");
      co_await adapter_next();
      co_await adapter_next();
      accept = false;
      emit(s.peer, R"({"method":"thread/realtime/dropped"})"
                   "\n"
                   R"({"method":"mark2"})");
      co_await adapter_next();
      lost_after_refusal = lost->load();
    }
    emit(s.peer, R"({"method":"thread/realtime/after"})");
    co_await adapter_next();
    co_await s.child.terminate({}, 500ms);
  });
  EXPECT_EQ(route_got, (std::vector<std::string>{"thread/realtime/audio", "account/updated"}));
  EXPECT_EQ(adapter_got, (std::vector<std::string>{"account/updated", "mark1", "mark2",
                                                   "thread/realtime/after"}));
  EXPECT_TRUE(lost_after_refusal);
  EXPECT_EQ(notified, 2);  // account/updated, and the refused realtime offer
}

// A voice route hears that nothing more will come: it is closed once when another route takes
// its place or when the reader ends, while its wake hook stays for failed offers and login
// changes.
TEST(JsonRpcPeer, AVoiceRouteIsClosedWhenReplacedAndWhenTheReaderEnds) {
  int first_closed = 0, second_closed = 0, notified = 0;
  int second_closed_while_reading = -1;
  bool closed_seen = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    auto offer = [](const PeerMessage&) { return true; };
    VoiceRoute first{offer, std::make_shared<std::atomic<bool>>(false), [&] { ++notified; },
                     [&] { ++first_closed; }};
    VoiceRoute second{offer, std::make_shared<std::atomic<bool>>(false), [&] { ++notified; },
                      [&] { ++second_closed; }};
    auto first_guard = install_voice_route(s.peer, first);
    auto second_guard = install_voice_route(s.peer, second);
    second_closed_while_reading = second_closed;
    // The script's end ends the reader.
    co_await s.child.terminate({}, 500ms);
    for (;;) {
      auto m = co_await s.inbox.next();
      if (!m) break;
      if (m->kind == PeerMessage::Kind::Closed) {
        closed_seen = true;
        break;
      }
    }
  });
  EXPECT_TRUE(closed_seen);
  EXPECT_EQ(first_closed, 1);
  EXPECT_EQ(second_closed_while_reading, 0);
  EXPECT_EQ(second_closed, 1);
  EXPECT_EQ(notified, 0);
}

TEST(JsonRpcPeer, ResponseIdConversionAndPeerGoneTest) {
  EXPECT_EQ(response_id(json::value("3")), 3u);
  EXPECT_EQ(response_id(json::value(3.0)), 3u);
  EXPECT_EQ(response_id(json::value(3.5)), std::nullopt);
  EXPECT_EQ(response_id(json::value(-3.0)), 0u);
  EXPECT_EQ(response_id(json::value("-3")), std::nullopt);
  EXPECT_EQ(response_id(json::value(nullptr)), std::nullopt);
  EXPECT_EQ(response_id(json::value(18446744073709551615ull)), std::nullopt);
  // Gone is the case, never the wording.
  EXPECT_TRUE(is_peer_gone(HarnessError::peer_gone("m: app-server stdin closed (Broken pipe)")));
  EXPECT_FALSE(is_peer_gone(HarnessError::protocol("m: app-server exited before responding")));
  EXPECT_FALSE(is_peer_gone(HarnessError::other("m: app-server exited before responding")));
  EXPECT_EQ(HarnessError::peer_gone("m: app-server exited before responding").to_string(),
            "harness protocol error: m: app-server exited before responding");
  EXPECT_EQ(error_text(json::parse(R"({"message":"boom","code":1,"data":{"a":[1]}})")),
            R"(boom (code 1): {"a":[1]})");
  EXPECT_EQ(error_text(json::parse(R"({"message":"boom","code":1.5,"data":null})")), "boom");
  EXPECT_EQ(error_text(json::value("flat")), R"("flat")");
}

// An error answer keeps the peer's code as a number beside its text; our own failures (the
// child gone) carry no reply at all.
TEST(JsonRpcPeer, ErrorAnswersCarryThePeersCode) {
  struct Case {
    const char* error;
    std::optional<std::int64_t> code;
    const char* text;
  } cases[] = {
      {R"({"code":-32000,"message":"M","data":"D"})", -32000, "M (code -32000): D"},
      {R"({"code":-32601,"message":"nope"})", -32601, "nope (code -32601)"},
      {R"({"code":1.5,"message":"boom"})", std::nullopt, "boom"},
      {R"({"code":"x"})", std::nullopt, R"({"code":"x"})"},
      {R"({"code":7})", std::nullopt, R"({"code":7})"},
  };
  for (const auto& c : cases) {
    auto reply = peer_reply(json::parse(c.error));
    EXPECT_EQ(reply.code, c.code) << c.error;
    EXPECT_EQ(reply.text, c.text) << c.error;
  }

  std::optional<HarnessError> answered, gone;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = start_script(ex);
    asio::co_spawn(ex, testing::hold([&]() -> asio::awaitable<void> {
                     auto r = co_await request(s.peer, "ask", json::value(1));
                     if (!r) answered = r.error();
                   }),
                   asio::detached);
    EXPECT_TRUE(co_await until_said(s.inbox, "seen"));
    emit(s.peer, R"({"id":1,"error":{"code":-32002,"message":"gone"}})");
    while (!answered) co_await pause(5ms);
    co_await s.child.terminate({}, 500ms);
    auto r = co_await request(s.peer, "late", json::value(2));
    if (!r) gone = r.error();
  });
  ASSERT_TRUE(answered && answered->peer_reply());
  EXPECT_EQ(answered->peer_reply()->code, -32002);
  EXPECT_EQ(answered->to_string(), "harness protocol error: ask: gone (code -32002)");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->peer_reply(), nullptr);
  EXPECT_TRUE(is_peer_gone(*gone));
}

// The Codex app server, installed from the npm registry into the build folder once.
std::optional<fs::path> codex_program() {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path cache = exe.parent_path().parent_path() / "agent-cache" / "codex";
  fs::path program = cache / "node_modules/.bin/codex";
  if (fs::exists(program)) return program;
  fs::create_directories(cache);
  ChildCommand npm("npm");
  npm.args = {"install", "--prefix", cache.string(), "@openai/codex"};
  npm.stdout_mode = process::Stdio::Null;
  npm.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(npm);
  if (!child) return std::nullopt;
  int status = child->reap();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(program)) return std::nullopt;
  return program;
}

TEST(JsonRpcPeer, CodexAppServerAnswersInitialize) {
  auto program = codex_program();
  if (!program) GTEST_SKIP() << "the @openai/codex package could not be installed from npm";
  testing::TempDir home;
  std::expected<json::value, HarnessError> reply = json::value();
  bool timed_out = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ChildCommand command(program->string());
    command.arg("app-server");
    command.set_env("CODEX_HOME", home.path().string());
    command.set_env("HOME", home.path().string());
    auto s = start(ex, std::move(command));
    json::value params = json::parse(
        R"({"clientInfo":{"name":"rovedizi-native","title":"Rovedizi","version":"0.4.0"},)"
        R"("capabilities":{"experimentalApi":true}})");
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, 60s);
    auto outcome = co_await (request(s.peer, "initialize", std::move(params)) ||
                             limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
      reply = std::get<0>(std::move(outcome));
    } else {
      timed_out = true;
    }
    co_await s.child.terminate({}, 1s);
  });
  ASSERT_FALSE(timed_out) << "codex app-server did not answer initialize within 60 s";
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE(reply->is_object()) << json::serialize(*reply);
}

}  // namespace
}  // namespace rovedizi::harness::jsonrpc
