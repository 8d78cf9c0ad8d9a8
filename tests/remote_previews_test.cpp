// Previews from another device, between two real engines: A (the smaller device id) holds the
// preview port, B runs a development server in its chat's folder, and the fake preview
// coordinator relays their catalogs and signals. A lists B's server under its own label for B
// and serves it through the WebRTC data channel the two negotiate on 127.0.0.1, again after its
// coordinator session is dropped and after B restarts; the server stopping takes it off A's
// list, and each engine stops cleanly on SIGTERM. A coordinator that misbehaves ends the session
// and the engine dials again; a second network namespace gives B a loopback of its own for the
// sign-in callback tunnel. (The devices played by libwebrtc are in wrtc_previews_test.cpp.)
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "preview/messages.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/paired_engines.h"
#include "tests/testing/preview_engines.h"
#include "tests/testing/preview_port.h"
#include "tests/testing/stream_reader.h"
#include "tests/testing/url_query.h"
#include "util/json_write.h"
#include "util/testing/executable_copy.h"

namespace rovedizi::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Child;

// What an engine logs for each peer connection it closes.
constexpr const char* kPeerClosed = "preview: peer connection ended: state=closed";
constexpr const char* kNotRunning =
    "This preview is not running. Start the project's dev server and try again.";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

// Whether `line` is one of the lines after the first of the dev server's /headers answer.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(RemotePreviews, AnotherDevicesServerIsListedAndServedThroughThePreviewPort) {
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  const std::string big = random_bytes(std::size_t(4) << 20, 46);
  std::ofstream(site / "big.bin", std::ios::binary) << big;

  // A first, so that it takes the preview port; its row of B's chat names B and B's folder.
  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_EQ(a_->process().device_id(), kIdA);
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-site", kIdB, site));
  json::value held = previews_when(*a_, "chat-site", listens_on_own_port);
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  ASSERT_TRUE(listens_on_own_port(held)) << util::json_compact(held);

  b_ = start_engine(dir_b_, kIdB, coordinator_.base_url());
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*b_, "chat-site", kIdB, site));
  auto server = dev_server(site, dir_);

  // B lists its server; A lists the same record under its own label for B ("mac" is its own).
  json::value on_b = previews_when(*b_, "chat-site", services_are(1));
  ASSERT_EQ(on_b.at("services").as_array().size(), 1u) << util::json_compact(on_b);
  EXPECT_EQ(on_b.at("remote"), false);
  json::object expected = on_b.at("services").as_array()[0].as_object();
  EXPECT_EQ(expected.at("hostname"), "mac.site.localhost");
  expected["hostname"] = "mac-2.site.localhost";
  json::value on_a = previews_when(*a_, "chat-site", services_are(1));
  ASSERT_EQ(on_a.at("services").as_array().size(), 1u) << util::json_compact(on_a);
  EXPECT_EQ(on_a.at("remote"), true);
  EXPECT_EQ(on_a.at("projectName"), "site");
  EXPECT_EQ(on_a.at("services").as_array()[0].as_object(), expected);
  EXPECT_EQ(expected.at("deviceId"), json::value(kIdB));

  // Both dialled the coordinator with the bearer and advertised first (A has no server).
  for (const auto& reason : coordinator_.refused())
    EXPECT_FALSE(reason == "authorization" || reason.starts_with("target /preview/")) << reason;
  auto a_sent = coordinator_.sent_by(kIdA);
  ASSERT_FALSE(a_sent.empty());
  EXPECT_EQ(a_sent.front(), R"({"type":"catalog","services":[]})");
  auto b_sent = coordinator_.sent_by(kIdB);
  ASSERT_FALSE(b_sent.empty());
  EXPECT_TRUE(b_sent.front().starts_with(R"({"type":"catalog","services":)")) << b_sent.front();

  // Through A's preview port, over the data channel: the development server sees the
  // browser's host as Host and x-forwarded-host.
  const std::string host = preview_host("mac-2.site.localhost", held);
  auto heads = proxy_request(host, "/headers?x=1");
  ASSERT_EQ(heads.status, 200u) << heads.error << heads.body;
  EXPECT_TRUE(heads.body.starts_with("GET /headers?x=1\n")) << heads.body;
  EXPECT_TRUE(has_line(heads.body, "host: " + host)) << heads.body;
  EXPECT_TRUE(has_line(heads.body, "x-forwarded-host: " + host)) << heads.body;
  EXPECT_TRUE(has_line(heads.body, "x-forwarded-proto: http")) << heads.body;

  // The smaller id offered (a version-4 session, its loopback candidates in the description)
  // and B answered that session.
  auto offers = coordinator_.signals(kIdA, kIdB);
  auto answers = coordinator_.signals(kIdB, kIdA);
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(offers[0].at("kind"), "offer");
  const std::string session(offers[0].at("session").as_string());
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(session[14], '4');
  EXPECT_EQ(offers[0].at("sdp").at("type"), "offer");
  const std::string sdp(offers[0].at("sdp").at("sdp").as_string());
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
  EXPECT_EQ(answers[0].at("kind"), "answer");
  EXPECT_EQ(answers[0].at("session"), json::value(session));
  EXPECT_EQ(answers[0].at("sdp").at("type"), "answer");

  // 4 MiB down and 1 MiB up, byte-exact.
  auto down = proxy_request(host, "/big.bin");
  ASSERT_EQ(down.status, 200u) << down.error << down.body.substr(0, 200);
  EXPECT_EQ(down.body.size(), big.size());
  EXPECT_TRUE(down.body == big);
  const std::string upload = random_bytes(std::size_t(1) << 20, 47);
  auto up = proxy_request(host, "/echo", upload, boost::beast::http::verb::post);
  ASSERT_EQ(up.status, 200u) << up.error << up.body.substr(0, 200);
  EXPECT_EQ(up.body.size(), upload.size());
  EXPECT_TRUE(up.body == upload);

  // Six at once, as a browser opens them, each on a stream of its own over the one link.
  {
    std::vector<ProxyReply> replies(6);
    std::vector<std::thread> browsers;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      browsers.emplace_back([&, i] {
        replies[i] = i % 2 == 0
                         ? proxy_request(host, "/big.bin")
                         : proxy_request(host, "/echo", upload, boost::beast::http::verb::post);
      });
    }
    for (auto& browser : browsers) browser.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, 200u) << i << " " << replies[i].error;
      EXPECT_TRUE(replies[i].body == (i % 2 == 0 ? big : upload)) << i;
    }
  }

  // A browser that leaves in the middle of a download: its stream is reset, the link stays.
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_of(host)});
    const std::string head = "GET /big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string first(64 * 1024, '\0');
    asio::read(socket, asio::buffer(first));
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 100);
    socket.close();
  }
  auto after_leaving = proxy_request(host, "/big.bin");
  EXPECT_EQ(after_leaving.status, 200u) << after_leaving.error;
  EXPECT_TRUE(after_leaving.body == big);

  // A WebSocket, text and binary messages echoed through the same link.
  std::string ws_error;
  const std::vector<std::string> texts{"hello", "over the data channel"};
  EXPECT_EQ(websocket_echoes(host, "/ws", texts, false, ws_error), texts) << ws_error;
  const std::vector<std::string> blobs{random_bytes(200 * 1024, 48), random_bytes(10, 49)};
  EXPECT_EQ(websocket_echoes(host, "/ws", blobs, true, ws_error), blobs) << ws_error;
  EXPECT_EQ(coordinator_.signals(kIdA, kIdB).size(), 1u) << "a second negotiation";

  // The coordinator drops A: A dials again and advertises first, and its next request reaches
  // B over a new negotiation (the session's end closed the peers).
  coordinator_.drop(kIdA);
  ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == 2; }, 60s));
  ASSERT_TRUE(eventually([&] { return !coordinator_.sent_on_latest(kIdA).empty(); }, 30s));
  EXPECT_EQ(coordinator_.sent_on_latest(kIdA).front(), R"({"type":"catalog","services":[]})");
  json::value redialled = previews_when(*a_, "chat-site", services_are(1));
  ASSERT_EQ(redialled.at("services").as_array().size(), 1u) << util::json_compact(redialled);
  EXPECT_EQ(redialled.at("services").as_array()[0].as_object(), expected);
  auto relinked = proxy_request(host, "/headers");
  ASSERT_EQ(relinked.status, 200u) << relinked.error << relinked.body;
  EXPECT_EQ(coordinator_.signals(kIdA, kIdB).size(), 2u);

  // B restarts: its service leaves A's list when it goes; back, the same record returns under
  // the same label and is reached over a new negotiation.
  EXPECT_NE(terminate(*b_, kIdB).find(kPeerClosed), std::string::npos);
  json::value left = previews_when(*a_, "chat-site", services_are(0));
  EXPECT_TRUE(left.at("services").as_array().empty()) << util::json_compact(left);
  auto away = proxy_request(host, "/headers");
  EXPECT_EQ(away.status, 502u) << away.error;
  EXPECT_EQ(away.body, kNotRunning);
  b_ = start_engine(dir_b_, kIdB, coordinator_.base_url());
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  json::value back = previews_when(*a_, "chat-site", services_are(1));
  ASSERT_EQ(back.at("services").as_array().size(), 1u) << util::json_compact(back);
  EXPECT_EQ(back.at("services").as_array()[0].as_object(), expected);
  auto again = proxy_request(host, "/headers");
  ASSERT_EQ(again.status, 200u) << again.error << again.body;
  EXPECT_TRUE(has_line(again.body, "x-forwarded-host: " + host)) << again.body;
  offers = coordinator_.signals(kIdA, kIdB);
  answers = coordinator_.signals(kIdB, kIdA);
  ASSERT_EQ(offers.size(), 3u);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i = 0; i < offers.size(); ++i) {
    EXPECT_EQ(answers[i].at("session"), offers[i].at("session")) << i;
    if (i > 0) {
      EXPECT_NE(offers[i].at("session"), offers[i - 1].at("session")) << i;
    }
  }

  // The server stops: B advertises none, A's list empties and its proxy says so.
  server.reset();
  json::value after = previews_when(*a_, "chat-site", services_are(0));
  EXPECT_TRUE(after.at("services").as_array().empty()) << util::json_compact(after);
  auto gone = proxy_request(host, "/headers");
  EXPECT_EQ(gone.status, 502u) << gone.error;
  EXPECT_EQ(gone.body, kNotRunning);

  // A stops with its link to B up, then B.
  EXPECT_NE(terminate(*a_, kIdA).find(kPeerClosed), std::string::npos);
  terminate(*b_, kIdB);
}

// One engine and a coordinator that misbehaves in one way per case. Before each case another
// device (C) advertises a server of the chat's folder and a third (Z, a larger id) asks the
// engine to connect, so that it has a peer waiting for Z's answer. Each misbehaviour ends the
// session with its own error: the engine drops the connection, C's server leaves its list, the peer
// is closed, and it dials again, its first message the catalog. A silent STUN server holds each
// negotiation in candidate gathering until its requests time out (seconds), so that 16 of them
// are still running when the 17th signal comes.
TEST_F(RemotePreviews, EachCoordinatorMisbehaviourEndsTheSessionAndTheEngineDialsAgain) {
  const std::string id_c = "0c0c0c0c-0000-4000-8000-00000000000c";
  const std::string id_z = "f9f9f9f9-0000-4000-8000-00000000000f";
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  asio::io_context io;
  asio::ip::udp::socket stun(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string stun_url = "stun:127.0.0.1:" + std::to_string(stun.local_endpoint().port());

  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url(), stun_url);
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-c", id_c, site));
  auto& log = a_->process().child();

  const std::string record = service_record(id_c, "s1", site.string(), "mac.site.localhost");
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i)
    many.push_back(
        service_record(id_c, "s" + std::to_string(i), site.string(), "mac.site.localhost"));
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(R"({"type":"signal","from":"e5e5e5e5-0000-4000-8000-0000000000)" +
                        std::to_string(10 + i) + R"(","signal":)" +
                        connect_from("burst-" + std::to_string(i)) + "}");
  }

  struct Case {
    std::string name;
    std::function<void()> act;
    std::string error;  // what the engine logs as the session's end
  };
  auto text = [&](std::string message) {
    return [this, message] { coordinator_.send_text(kIdA, message); };
  };
  const std::vector<Case> cases = {
      {"closing handshake", [this] { coordinator_.close_with_frame(kIdA); },
       "preview coordinator closed"},
      {"binary message", [this] { coordinator_.send_binary(kIdA, "{}"); },
       "application traffic is not allowed on preview signaling"},
      {"bad JSON", text(R"({"type":)"),
       preview::to_string(preview::read_incoming(R"({"type":)").error())},
      {"the text ping", text("ping"), preview::to_string(preview::read_incoming("ping").error())},
      {"a text over 1 MiB", text(std::string(preview::kMaxIncomingMessage + 1, ' ')),
       boost::system::error_code(boost::beast::websocket::error::message_too_big).message()},
      {"an advertisement of its own id", text(catalog_message(kIdA, {})),
       "cannot replace the local device catalog"},
      {"257 records", text(catalog_message(id_c, many)), "too many advertised preview services"},
      {"a bad host name",
       text(catalog_message(id_c,
                            {service_record(id_c, "s1", site.string(), "Mac.site.localhost")})),
       "invalid peer service advertisement"},
      {"a 17th concurrent signal",
       [&] {
         for (const auto& signal : seventeen) coordinator_.send_text(kIdA, signal);
       },
       "too many concurrent preview negotiations"},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == i + 1; }, 60s));
    ASSERT_TRUE(eventually([&] { return !coordinator_.sent_on_latest(kIdA).empty(); }, 30s));
    EXPECT_EQ(coordinator_.sent_on_latest(kIdA).front(), R"({"type":"catalog","services":[]})");

    coordinator_.send_text(kIdA, catalog_message(id_c, {record}));
    json::value listed = previews_when(*a_, "chat-c", services_are(1));
    ASSERT_EQ(listed.at("services").as_array().size(), 1u) << util::json_compact(listed);
    EXPECT_EQ(listed.at("services").as_array()[0].at("hostname"), "mac-2.site.localhost");
    // Z's request: the engine offers once its gathering gives up on the silent STUN server.
    const std::size_t peers_closed = count_of(log.err(), kPeerClosed);
    coordinator_.send_text(kIdA, R"({"type":"signal","from":")" + id_z + R"(","signal":)" +
                                     connect_from("z-" + std::to_string(i)) + "}");
    ASSERT_TRUE(eventually([&] { return coordinator_.signals(kIdA, id_z).size() == i + 1; }, 30s));
    EXPECT_EQ(coordinator_.signals(kIdA, id_z).back().at("kind"), "offer");

    const std::size_t endings = count_of(log.err(), "preview coordinator disconnected");
    c.act();
    ASSERT_TRUE(eventually(
        [&] { return count_of(log.err(), "preview coordinator disconnected") > endings; }, 60s));
    EXPECT_TRUE(eventually([&] { return coordinator_.disconnected(kIdA); }, 30s));
    EXPECT_NE(log.err().find("preview coordinator disconnected: error=" + c.error + "\n"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return count_of(log.err(), kPeerClosed) > peers_closed; }, 30s));
    json::value cleared = previews_when(*a_, "chat-c", services_are(0));
    EXPECT_TRUE(cleared.at("services").as_array().empty()) << util::json_compact(cleared);
  }
  ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == cases.size() + 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return !coordinator_.sent_on_latest(kIdA).empty(); }, 30s));
  EXPECT_EQ(coordinator_.sent_on_latest(kIdA).front(), R"({"type":"catalog","services":[]})");
  // The bearer never reaches the log.
  EXPECT_EQ(log.err().find("Bearer"), std::string::npos);
  terminate(*a_, kIdA);
}

// Whether something accepts connections on 127.0.0.1 at `port`.
bool listens(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A and B paired and linked on one machine: a Claude Code sign-in that A starts for B runs on
// B, whose sign-in listener holds the callback port on this machine's loopback, so A's tunnel
// cannot listen there: A cancels the sign-in on B (its listener closes) and the start fails with
// the port's text.
TEST_F(RemotePreviews, ASignInForAnotherDeviceWhosePortIsHeldHereIsCancelledThere) {
  const fs::path home = dir_.path() / "home-b";
  fs::create_directories(home);
  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  b_ = start_engine(dir_b_, kIdB, coordinator_.base_url(), "", {{"HOME", home.string()}});
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(pair_with(*a_, *b_));

  auto started = a_->call("StartAgentLogin",
                          R"({"harness":"claude-code","targetDeviceId":")" + kIdB + R"("})");
  ASSERT_FALSE(started) << util::json_compact(*started);
  std::smatch match;
  const std::regex held(
      "Port ([0-9]+) is already in use on this device, so the sign-in can't finish here\\. Quit "
      "whatever is using it and try again\\.");
  ASSERT_TRUE(std::regex_match(started.error(), match, held)) << started.error();
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  EXPECT_GT(port, 1023);
  // The sign-in on B was cancelled before the start answered: nothing listens at its port.
  EXPECT_FALSE(listens(port));
  EXPECT_FALSE(a_->logged("cancelling the remote login failed"));

  terminate(*a_, kIdA);
  terminate(*b_, kIdB);
}

// B (the larger id) holds the preview port this time and wants A's server: B asks A to connect,
// A offers under the session B named and B answers it, and B's proxy serves A's page.
TEST_F(RemotePreviews, TheLargerIdAsksTheSmallerToConnectWhenItWantsItsServer) {
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  b_ = start_engine(dir_b_, kIdB, coordinator_.base_url());
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*b_, "chat-site", kIdA, site));
  json::value held = previews_when(*b_, "chat-site", listens_on_own_port);
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  ASSERT_TRUE(listens_on_own_port(held)) << util::json_compact(held);

  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-site", kIdA, site));
  auto server = dev_server(site, dir_);
  json::value on_b = previews_when(*b_, "chat-site", services_are(1));
  ASSERT_EQ(on_b.at("services").as_array().size(), 1u) << util::json_compact(on_b);
  EXPECT_EQ(on_b.at("remote"), true);
  EXPECT_EQ(on_b.at("services").as_array()[0].at("hostname"), "mac-2.site.localhost");

  const std::string host = preview_host("mac-2.site.localhost", held);
  auto heads = proxy_request(host, "/headers?from=b");
  ASSERT_EQ(heads.status, 200u) << heads.error << heads.body;
  EXPECT_TRUE(heads.body.starts_with("GET /headers?from=b\n")) << heads.body;
  EXPECT_TRUE(has_line(heads.body, "x-forwarded-host: " + host)) << heads.body;

  auto from_b = coordinator_.signals(kIdB, kIdA);
  auto from_a = coordinator_.signals(kIdA, kIdB);
  ASSERT_EQ(from_b.size(), 2u);
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_b[0].at("kind"), "connect");
  EXPECT_FALSE(from_b[0].contains("sdp"));
  EXPECT_EQ(from_a[0].at("kind"), "offer");
  EXPECT_EQ(from_a[0].at("session"), from_b[0].at("session"));
  EXPECT_EQ(from_b[1].at("kind"), "answer");
  EXPECT_EQ(from_b[1].at("session"), from_b[0].at("session"));
  terminate(*a_, kIdA);
  terminate(*b_, kIdB);
}

constexpr const char* kNamespaceRun = "ROVEDIZI_PREVIEW_NAMESPACE_RUN";
constexpr const char* kHereAddress = "10.46.0.1";
constexpr const char* kThereAddress = "10.46.0.2";

// Runs `ip` with `args`; whether it exited 0.
bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  Child child(std::move(args), app::testing::environment_with({}), fs::temp_directory_path());
  const int status = child.wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A second network namespace for an engine, linked to the test's own by a veth pair (pv0 at
// 10.46.0.1 here, pv1 at 10.46.0.2 there), each with its own loopback. What a thread starts
// after entering it runs there; forward() relays 127.0.0.1:<port> here to the same port there,
// so that the test reaches that engine's IPC port as it reaches any other.
class SecondNamespace {
 public:
  SecondNamespace() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      ok_ = fd_ >= 0 && run_ip({"link", "set", "lo", "up"}) &&
            run_ip({"link", "add", "pv1", "type", "veth", "peer", "name", "pv0", "netns",
                    std::to_string(::getpid())}) &&
            run_ip({"addr", "add", std::string(kThereAddress) + "/24", "dev", "pv1"}) &&
            run_ip({"link", "set", "pv1", "up"});
    }).join();
    ok_ = ok_ && run_ip({"link", "set", "lo", "up"}) &&
          run_ip({"addr", "add", std::string(kHereAddress) + "/24", "dev", "pv0"}) &&
          run_ip({"link", "set", "pv0", "up"});
    if (!ok_) return;
    // The relays' connections out are opened on this thread, inside.
    relays_ = std::thread([this] {
      ::setns(fd_, CLONE_NEWNET);
      io_.run();
    });
  }
  ~SecondNamespace() {
    work_.reset();
    asio::post(io_, [this] { io_.stop(); });
    if (relays_.joinable()) relays_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }

  // Runs `f` on a thread inside the namespace and waits for it.
  void inside(const std::function<void()>& f) {
    std::thread([&] {
      if (::setns(fd_, CLONE_NEWNET) == 0) f();
    }).join();
  }

  void forward(std::uint16_t port) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(io_, accept(acceptor, port), asio::detached);
  }

 private:
  using Socket = asio::ip::tcp::socket;
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  static asio::awaitable<void> pipe(Socket& from, Socket& to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (n > 0) {
        auto [write_error, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
        if (write_error) break;
      }
      if (read_error) break;
    }
    boost::system::error_code ignored;
    to.shutdown(Socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> relay(Socket in, std::uint16_t port) {
    using asio::experimental::awaitable_operators::operator&&;
    Socket out(co_await asio::this_coro::executor);
    auto [error] = co_await out.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (error) co_return;
    co_await (pipe(in, out) && pipe(out, in));
  }

  static asio::awaitable<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                      std::uint16_t port) {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(acceptor->get_executor(), relay(std::move(socket), port), asio::detached);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread relays_;
};

// One GET on a connection of its own to 127.0.0.1:`port`; the whole answer, or the error.
std::string raw_get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  const std::string head = "GET " + target +
                           " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  std::string answer;
  std::array<char, 4096> buffer;
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer.data(), n);
  }
  return answer;
}

// A and B paired and linked, B in a network namespace of its own (so that each has its own
// loopback): a Claude Code sign-in that A starts for B runs on B, and A's tunnel at the sign-in's
// callback port on A's loopback carries a GET to B's sign-in listener over their data channel.
// A callback that fails the sign-in ends it with "error", and A's next poll closes the tunnel;
// CancelAgentLogin closes the tunnel of the next sign-in. Run inside a network namespace of its
// own by the test below.
TEST_F(RemotePreviews, InnerSignInTunnelAcrossNamespaces) {
  if (std::getenv(kNamespaceRun) == nullptr) GTEST_SKIP() << "run by the test below";
  SecondNamespace there;
  if (!there.ok()) GTEST_SKIP() << "no second network namespace with a veth pair here";
  CoordinatorThread coordinator(kHereAddress);
  const std::string no_proxy = std::string("127.0.0.1,") + kHereAddress + "," + kThereAddress;
  const fs::path home = dir_.path() / "home-b";
  fs::create_directories(home);
  a_ = start_engine(dir_a_, kIdA, coordinator.base_url(), "",
                    {{"ROVEDIZI_PREVIEW_UDP_ADDRESS", std::string(kHereAddress) + ":0"},
                     {"NO_PROXY", no_proxy},
                     {"no_proxy", no_proxy}});
  there.inside([&] {
    b_ = start_engine(dir_b_, kIdB, coordinator.base_url(), "",
                      {{"ROVEDIZI_PREVIEW_UDP_ADDRESS", std::string(kThereAddress) + ":0"},
                       {"HOME", home.string()},
                       {"NO_PROXY", no_proxy},
                       {"no_proxy", no_proxy}});
  });
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_TRUE(b_) << "B could not be started in the second namespace";
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  there.forward(b_->process().port());
  ASSERT_NO_FATAL_FAILURE(pair_with(*a_, *b_, kThereAddress));
  ASSERT_TRUE(eventually(
      [&] { return coordinator.connections(kIdA) == 1 && coordinator.connections(kIdB) == 1; },
      60s));

  struct Started {
    std::string login;
    std::uint16_t port = 0;
    std::string state;
  };
  auto start = [&]() -> Started {
    auto started = a_->call("StartAgentLogin",
                            R"({"harness":"claude-code","targetDeviceId":")" + kIdB + R"("})");
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    Started out;
    out.login = std::string(started->at("loginId").as_string());
    out.port = static_cast<std::uint16_t>(started->at("callbackPort").to_number<int>());
    out.state = query_value(std::string(started->at("url").as_string()), "state");
    EXPECT_FALSE(out.state.empty()) << util::json_compact(*started);
    return out;
  };
  const std::string login_params = R"(","targetDeviceId":")" + kIdB + R"("})";

  // The tunnel listens here and carries a GET to B's listener, which knows no such sign-in.
  Started first = start();
  ASSERT_GT(first.port, 0);
  EXPECT_TRUE(listens(first.port));
  const std::string unknown = raw_get(first.port, "/callback?code=x&state=not-this-one");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 400")) << unknown;
  EXPECT_TRUE(unknown.ends_with("Unknown sign-in.")) << unknown;
  EXPECT_EQ(coordinator.signals(kIdA, kIdB).front().at("kind"), "offer");

  // The provider's refusal reaches the sign-in: it ends with "error", and A's poll closes the
  // tunnel.
  raw_get(first.port, "/callback?error=access_denied&state=" + first.state);
  json::value polled;
  ASSERT_TRUE(eventually(
      [&] {
        auto reply = a_->call("PollAgentLogin", R"({"loginId":")" + first.login + login_params);
        if (!reply) return false;
        polled = *reply;
        return polled.at("status") != "pending";
      },
      60s))
      << util::json_compact(polled);
  EXPECT_EQ(polled.at("status"), "error") << util::json_compact(polled);
  EXPECT_TRUE(eventually([&] { return !listens(first.port); }, 30s));

  // The next sign-in's tunnel closes with CancelAgentLogin.
  Started second = start();
  ASSERT_GT(second.port, 0);
  EXPECT_TRUE(listens(second.port));
  auto reached = raw_get(second.port, "/callback?code=x&state=not-this-one");
  EXPECT_TRUE(reached.ends_with("Unknown sign-in.")) << reached;
  auto cancelled = a_->call("CancelAgentLogin", R"({"loginId":")" + second.login + login_params);
  EXPECT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(eventually([&] { return !listens(second.port); }, 30s));

  for (auto* engine : {a_.get(), b_.get()}) {
    engine->process().child().signal(SIGTERM);
    EXPECT_EQ(engine->process().child().wait_exit(std::chrono::seconds(60)), 0);
  }
}

TEST(RemotePreviewsAcrossNamespaces, ASignInTunnelReachesTheOtherDevicesListenerAndCloses) {
  if (std::getenv(kNamespaceRun) != nullptr) GTEST_SKIP() << "inner run";
  {
    Child probe({"/usr/bin/unshare", "-n", "true"}, app::testing::environment_with({}), ".");
    const int status = probe.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "unshare -n is refused here: no network namespace for the sign-in tunnel";
  }
  const util::testing::ExecutableCopy image;
  const std::string self = image.path().string();
  Child inner({"/usr/bin/unshare", "-n", self,
               "--gtest_filter=RemotePreviews.InnerSignInTunnelAcrossNamespaces"},
              app::testing::environment_with({{kNamespaceRun, "1"}}), ".");
  const int status = inner.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inner.out() << inner.err();
  if (inner.out().find("[  SKIPPED ] RemotePreviews.InnerSignInTunnelAcrossNamespaces") !=
      std::string::npos)
    GTEST_SKIP() << inner.out();
  EXPECT_NE(inner.out().find("[       OK ] RemotePreviews.InnerSignInTunnelAcrossNamespaces"),
            std::string::npos)
      << inner.out();
}

}  // namespace
}  // namespace rovedizi::tests
