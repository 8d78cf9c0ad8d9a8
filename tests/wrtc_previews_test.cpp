// Previews from devices played by libwebrtc (tests/fakes/wrtc_preview_device.js under node), an
// independent WebRTC stack, through the fake coordinator: a real engine A offers to a device
// above its id and answers one below it, serves or resets the streams each opens, refuses the
// signals and data channels the negotiation rules forbid (logged, unanswered, the waiting peer
// kept), holds at most sixteen peers, and never connects with a wrong DTLS fingerprint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/preview_engines.h"
#include "tests/testing/preview_port.h"
#include "util/json_write.h"

namespace rovedizi::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Child;

// Another device played by libwebrtc: tests/fakes/wrtc_preview_device.js under node, its
// signals relayed by the test between its JSON lines and the fake coordinator; `options` is the
// script's JSON options object.
class WrtcDevice {
 public:
  WrtcDevice(const std::string& role, const TempDir& dir, const json::object& options = {})
      : child_(
            std::vector<std::string>{
                "node", std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/wrtc_preview_device.js",
                role, util::json_compact(options)},
            app::testing::environment_with({{"ROVEDIZI_WRTC_MODULE", module().string()}}),
            dir.path(), true) {}

  static fs::path module() {
    return fs::path(ROVEDIZI_WRTC_NPM_DIR) / "node_modules" / "@roamhq" / "wrtc";
  }
  // Installs the module into the build tree once (shared with the WebRTC stack's interop tests,
  // under their install lock); false when that fails.
  static bool install() {
    Child npm(
        {"/bin/sh", std::string(ROVEDIZI_SOURCE_DIR) + "/preview/webrtc/testdata/install_wrtc.sh",
         ROVEDIZI_WRTC_NPM_DIR},
        app::testing::environment_with({}), fs::temp_directory_path());
    return npm.wait_exit(std::chrono::seconds(600)) == 0 && fs::exists(module());
  }

  void send(const json::object& message) { child_.write_stdin(util::json_compact(message) + "\n"); }
  // The first line of `type` that `match` accepts, waiting for it (null when none comes).
  json::value wait(const std::string& type,
                   const std::function<bool(const json::object&)>& match = {}) {
    json::value found;
    eventually(
        [&] {
          std::istringstream lines(child_.out());
          for (std::string line; std::getline(lines, line);) {
            boost::system::error_code ec;
            auto value = json::parse(line, ec);
            if (ec || !value.is_object() || value.at("type") != json::value(type)) continue;
            if (match && !match(value.as_object())) continue;
            found = value;
            return true;
          }
          return false;
        },
        60s);
    return found;
  }
  // Opens stream `id` to `service` with an HTTP request and waits for its end.
  json::value open(std::uint32_t id, const std::string& service, const std::string& request) {
    send({{"type", "open"}, {"stream", id}, {"service", service}, {"request", request}});
    return wait("stream", [id](const json::object& line) { return line.at("stream") == id; });
  }
  std::string log() { return child_.out() + child_.err(); }

 private:
  Child child_;
};

// The signal a device sends, as the coordinator relays it to the engine.
std::string signal_from(const std::string& device, const std::string& kind,
                        const std::string& session, const std::string& sdp) {
  json::object signal{{"kind", kind}, {"session", session}};
  signal["sdp"] = json::object{{"type", kind}, {"sdp", sdp}};
  return util::json_compact(json::object{{"type", "signal"}, {"from", device}, {"signal", signal}});
}

// Devices played by libwebrtc through the coordinator: D (an id above A's) is offered to when
// A's preview port asks for D's server, over the channel "rovedizi-preview-v1", ordered and
// reliable, and A opens odd streams to it carrying the service id; the streams D opens to A for
// an unknown service or for a sign-in nobody waits for are reset and the link stays up.
TEST_F(RemotePreviews, ALibwebrtcDeviceIsOfferedToAndItsStreamsAreServedOrReset) {
  if (!WrtcDevice::install()) GTEST_SKIP() << "@roamhq/wrtc could not be installed from npm";
  const std::string id_d = "d4d4d4d4-0000-4000-8000-00000000000d";
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-d", id_d, site));
  json::value held = previews_when(*a_, "chat-d", listens_on_own_port);
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  ASSERT_TRUE(listens_on_own_port(held)) << util::json_compact(held);

  ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == 1; }, 60s));
  coordinator_.send_text(
      kIdA,
      catalog_message(id_d, {service_record(id_d, "svc-d", site.string(), "mac.site.localhost")}));
  json::value listed = previews_when(*a_, "chat-d", services_are(1));
  ASSERT_EQ(listed.at("services").as_array().size(), 1u) << util::json_compact(listed);

  WrtcDevice d("answer", dir_);
  const std::string host = preview_host("mac-2.site.localhost", held);
  ProxyReply first;
  std::jthread browser([&] { first = proxy_request(host, "/hello"); });
  // A offers (the smaller id); D answers through the coordinator.
  ASSERT_TRUE(eventually([&] { return coordinator_.signals(kIdA, id_d).size() == 1; }, 60s));
  auto offer = coordinator_.signals(kIdA, id_d)[0];
  EXPECT_EQ(offer.at("kind"), "offer");
  d.send({{"type", "offer"}, {"sdp", offer.at("sdp").at("sdp")}});
  auto answer = d.wait("answer");
  ASSERT_TRUE(answer.is_object()) << d.log();
  coordinator_.send_text(kIdA,
                         signal_from(id_d, "answer", std::string(offer.at("session").as_string()),
                                     std::string(answer.at("sdp").as_string())));
  browser.join();
  auto channel = d.wait("channel");
  ASSERT_TRUE(channel.is_object()) << d.log();
  EXPECT_EQ(first.status, 200u) << first.error << first.body << d.log();
  EXPECT_EQ(first.body, "served by the other device: svc-d");

  EXPECT_EQ(channel.at("label"), "rovedizi-preview-v1");
  EXPECT_EQ(channel.at("ordered"), true);
  // wrtc reports a limit the channel does not have as 65535 (its "unset").
  for (const char* limit : {"maxRetransmits", "maxPacketLifeTime"}) {
    const json::value& value = channel.at(limit);
    EXPECT_TRUE(value.is_null() || (value.is_number() && value.to_number<int>() == 65535))
        << util::json_compact(channel);
  }
  auto opened = d.wait("opened");
  ASSERT_TRUE(opened.is_object()) << d.log();
  EXPECT_EQ(opened.at("stream"), 1);
  EXPECT_EQ(opened.at("service"), "svc-d");

  // D's streams (even ids) for nothing A serves are reset; the link stays.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto [id, service] :
       {std::pair<std::uint32_t, std::string>{2, "no-such-service"}, {4, "agent-login:nobody"}}) {
    auto result = d.open(id, service, request);
    EXPECT_EQ(result.at("result"), "reset") << service << " " << util::json_compact(result);
  }
  auto second = proxy_request(host, "/again");
  EXPECT_EQ(second.status, 200u) << second.error << second.body;
  auto reopened = d.wait("opened", [](const json::object& line) { return line.at("stream") == 3; });
  EXPECT_EQ(reopened.at("service"), "svc-d") << d.log();
  EXPECT_EQ(coordinator_.signals(kIdA, id_d).size(), 1u) << "a second negotiation";

  // Every frame A sent was 5 to 8,197 bytes, every credit 1 to 65,536.
  d.send({{"type", "report"}});
  auto report = d.wait("report");
  ASSERT_TRUE(report.is_object()) << d.log();
  EXPECT_GT(report.at("frames").as_int64(), 0);
  EXPECT_TRUE(report.at("badFrames").as_array().empty()) << util::json_compact(report);
  EXPECT_TRUE(report.at("badCredits").as_array().empty()) << util::json_compact(report);
  terminate(*a_, kIdA);
}

// A device played by libwebrtc with an id below A's: A answers its offer, serves the streams it
// opens (odd ids) to A's own server by service id, and resets one for an unknown service or a
// sign-in nobody waits for, the link staying up.
TEST_F(RemotePreviews, ALibwebrtcDeviceWithASmallerIdIsAnsweredAndReachesThisDevicesServer) {
  if (!WrtcDevice::install()) GTEST_SKIP() << "@roamhq/wrtc could not be installed from npm";
  const std::string id_c = "0c0c0c0c-0000-4000-8000-00000000000c";
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-own", kIdA, site));
  auto server = dev_server(site, dir_);
  json::value own = previews_when(*a_, "chat-own", services_are(1));
  ASSERT_EQ(own.at("services").as_array().size(), 1u) << util::json_compact(own);
  const std::string service(own.at("services").as_array()[0].at("id").as_string());
  ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == 1; }, 60s));

  WrtcDevice c("offer", dir_);
  auto offer = c.wait("offer");
  ASSERT_TRUE(offer.is_object()) << c.log();
  coordinator_.send_text(
      kIdA, signal_from(id_c, "offer", "c-session-1", std::string(offer.at("sdp").as_string())));
  ASSERT_TRUE(eventually([&] { return coordinator_.signals(kIdA, id_c).size() == 1; }, 60s));
  auto answer = coordinator_.signals(kIdA, id_c)[0];
  EXPECT_EQ(answer.at("kind"), "answer");
  EXPECT_EQ(answer.at("session"), "c-session-1");
  c.send({{"type", "answer"}, {"sdp", answer.at("sdp").at("sdp")}});
  ASSERT_TRUE(c.wait("channel").is_object()) << c.log();

  const std::string request = "GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto served = c.open(1, service, request);
  EXPECT_EQ(served.at("result"), "closed") << util::json_compact(served);
  EXPECT_TRUE(std::string(served.at("body").as_string()).starts_with("HTTP/1.1 200"))
      << util::json_compact(served);
  for (auto [id, name] :
       {std::pair<std::uint32_t, std::string>{3, "no-such-service"}, {5, "agent-login:nobody"}}) {
    auto result = c.open(id, name, request);
    EXPECT_EQ(result.at("result"), "reset") << name << " " << util::json_compact(result);
  }
  auto again = c.open(7, service, request);
  EXPECT_EQ(again.at("result"), "closed") << util::json_compact(again);
  EXPECT_EQ(coordinator_.signals(kIdA, id_c).size(), 1u) << "a second negotiation";
  terminate(*a_, kIdA);
}

// A signal as the coordinator relays it from `device`.
std::string relayed_from(const std::string& device, json::object signal) {
  return util::json_compact(
      json::object{{"type", "signal"}, {"from", device}, {"signal", std::move(signal)}});
}

// A "connect" of `session` as the coordinator relays it from `device`.
std::string connect_relayed(const std::string& device, const std::string& session) {
  return relayed_from(device, json::parse(connect_from(session)).as_object());
}

// How often `line` (a whole log line) is in the engine's log.
std::size_t logged_lines(Child& log, const std::string& line) {
  return count_of(log.err(), line + "\n");
}

// Signals A refuses while its peer for D (a libwebrtc device above A's id that asked A to
// connect) waits for D's answer: each is logged at debug level as "preview negotiation failed"
// with its error and answered with nothing, and the waiting peer stays: D's answer of the
// session afterwards opens the preview channel without a second offer.
TEST_F(RemotePreviews, RefusedSignalsAreLoggedUnansweredAndLeaveTheWaitingPeer) {
  if (!WrtcDevice::install()) GTEST_SKIP() << "@roamhq/wrtc could not be installed from npm";
  const std::string id_d = "d4d4d4d4-0000-4000-8000-00000000000d";
  const std::string id_e = "e5e5e5e5-0000-4000-8000-00000000000e";
  ASSERT_NO_FATAL_FAILURE(start_a_alone());
  auto& log = a_->process().child();

  coordinator_.send_text(kIdA, connect_relayed(id_d, "d-1"));
  ASSERT_TRUE(eventually([&] { return coordinator_.signals(kIdA, id_d).size() == 1; }, 60s));
  auto offer = coordinator_.signals(kIdA, id_d)[0];
  EXPECT_EQ(offer.at("kind"), "offer");
  EXPECT_EQ(offer.at("session"), "d-1");
  WrtcDevice d("answer", dir_);
  d.send({{"type", "offer"}, {"sdp", offer.at("sdp").at("sdp")}});
  auto answer = d.wait("answer");
  ASSERT_TRUE(answer.is_object()) << d.log();
  const json::value sdp = answer.at("sdp");
  const json::object described{{"type", "answer"}, {"sdp", sdp}};

  struct Case {
    std::string name;
    std::string from;
    json::object signal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an answer of another session",
       id_d,
       {{"kind", "answer"}, {"session", "d-0"}, {"sdp", described}},
       "stale preview answer"},
      {"an answer from a device without a peer",
       id_e,
       {{"kind", "answer"}, {"session", "d-1"}, {"sdp", described}},
       "unexpected preview answer"},
      {"an answer without a description",
       id_d,
       {{"kind", "answer"}, {"session", "d-1"}},
       "missing answer"},
      {"an offer from a larger id",
       id_d,
       {{"kind", "offer"}, {"session", "d-2"}, {"sdp", {{"type", "offer"}, {"sdp", sdp}}}},
       "invalid preview offer sender"},
      {"connect with a description",
       id_d,
       {{"kind", "connect"}, {"session", "d-1"}, {"sdp", described}},
       "invalid preview initiator"},
      {"a kind in other letter case",
       id_d,
       {{"kind", "Answer"}, {"session", "d-1"}, {"sdp", described}},
       "unknown preview signaling message"},
      {"a session of 129 bytes",
       id_d,
       {{"kind", "answer"}, {"session", std::string(129, 's')}, {"sdp", described}},
       "invalid preview pairing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "preview negotiation failed: error=" + c.error;
    const std::size_t before = logged_lines(log, line);
    coordinator_.send_text(kIdA, relayed_from(c.from, c.signal));
    EXPECT_TRUE(eventually([&] { return logged_lines(log, line) > before; }, 30s));
  }
  // Nothing went back and the session stayed up.
  EXPECT_EQ(coordinator_.signals(kIdA, id_d).size(), 1u);
  EXPECT_TRUE(coordinator_.signals(kIdA, id_e).empty());
  EXPECT_EQ(coordinator_.connections(kIdA), 1u);

  coordinator_.send_text(
      kIdA, relayed_from(id_d, {{"kind", "answer"}, {"session", "d-1"}, {"sdp", described}}));
  auto channel = d.wait("channel");
  ASSERT_TRUE(channel.is_object()) << d.log();
  EXPECT_EQ(channel.at("label"), "rovedizi-preview-v1");
  auto reset = d.open(2, "no-such-service", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reset.at("result"), "reset") << util::json_compact(reset);
  EXPECT_EQ(coordinator_.signals(kIdA, id_d).size(), 1u) << "a second offer";
  terminate(*a_, kIdA);
}

// Sixteen devices above A's id ask it to connect and A offers to each, which fills its peer
// table; a seventeenth, C (libwebrtc, below A's id), offers and is refused as "too many preview
// peers" with nothing answered, while one of the sixteen asking again under a new session is
// offered to anew.
TEST_F(RemotePreviews, ASeventeenthDeviceIsRefusedButOneOfTheSixteenIsOfferedToAgain) {
  if (!WrtcDevice::install()) GTEST_SKIP() << "@roamhq/wrtc could not be installed from npm";
  const std::string id_c = "0c0c0c0c-0000-4000-8000-00000000000c";
  ASSERT_NO_FATAL_FAILURE(start_a_alone());
  auto& log = a_->process().child();

  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back("e5e5e5e5-0000-4000-8000-0000000000" + std::to_string(10 + i));
    coordinator_.send_text(kIdA, connect_relayed(sixteen.back(), "full-" + std::to_string(i)));
    ASSERT_TRUE(
        eventually([&] { return coordinator_.signals(kIdA, sixteen.back()).size() == 1; }, 60s))
        << i;
  }

  WrtcDevice c("offer", dir_);
  auto offer = c.wait("offer");
  ASSERT_TRUE(offer.is_object()) << c.log();
  const std::string refused = "preview negotiation failed: error=too many preview peers";
  coordinator_.send_text(
      kIdA, signal_from(id_c, "offer", "c-1", std::string(offer.at("sdp").as_string())));
  EXPECT_TRUE(eventually([&] { return logged_lines(log, refused) == 1; }, 30s));

  coordinator_.send_text(kIdA, connect_relayed(sixteen[0], "again"));
  ASSERT_TRUE(eventually([&] { return coordinator_.signals(kIdA, sixteen[0]).size() == 2; }, 60s));
  auto again = coordinator_.signals(kIdA, sixteen[0]).back();
  EXPECT_EQ(again.at("kind"), "offer");
  EXPECT_EQ(again.at("session"), "again");
  EXPECT_EQ(logged_lines(log, refused), 1u);
  EXPECT_TRUE(coordinator_.signals(kIdA, id_c).empty());
  terminate(*a_, kIdA);
}

// Data channels that a libwebrtc device C (below A's id, so C offers and opens them) brings and
// A refuses: beside the preview channel a second one is closed and the first still carries A's
// streams; an only channel that is unordered, limited in retransmits or in lifetime, or named
// otherwise is closed. An offer whose DTLS fingerprint is not C's certificate's is answered but
// never connects.
TEST_F(RemotePreviews, RefusedDataChannelsAreClosedAndAWrongFingerprintNeverConnects) {
  if (!WrtcDevice::install()) GTEST_SKIP() << "@roamhq/wrtc could not be installed from npm";
  const std::string id_c = "0c0c0c0c-0000-4000-8000-00000000000c";
  ASSERT_NO_FATAL_FAILURE(start_a_alone());
  auto& log = a_->process().child();

  // C offers under `session` and applies A's answer.
  auto negotiate = [&](WrtcDevice& c, const std::string& session) {
    auto offer = c.wait("offer");
    ASSERT_TRUE(offer.is_object()) << c.log();
    const std::size_t answers = coordinator_.signals(kIdA, id_c).size();
    coordinator_.send_text(
        kIdA, signal_from(id_c, "offer", session, std::string(offer.at("sdp").as_string())));
    ASSERT_TRUE(
        eventually([&] { return coordinator_.signals(kIdA, id_c).size() == answers + 1; }, 60s));
    auto answer = coordinator_.signals(kIdA, id_c).back();
    EXPECT_EQ(answer.at("kind"), "answer");
    EXPECT_EQ(answer.at("session"), json::value(session));
    c.send({{"type", "answer"}, {"sdp", answer.at("sdp").at("sdp")}});
  };

  struct Case {
    std::string name;
    json::array channels;  // as C creates them
    int closed;            // the index of the one A closes
    bool carries;          // whether the other still carries A's streams
  };
  const json::object preview{{"label", "rovedizi-preview-v1"}};
  const std::vector<Case> cases = {
      {"a second channel", {preview, preview}, 1, true},
      {"an unordered channel", {{{"label", "rovedizi-preview-v1"}, {"ordered", false}}}, 0, false},
      {"a retransmit limit", {{{"label", "rovedizi-preview-v1"}, {"maxRetransmits", 0}}}, 0, false},
      {"a lifetime limit",
       {{{"label", "rovedizi-preview-v1"}, {"maxPacketLifeTime", 500}}},
       0,
       false},
      {"another label", {{{"label", "rovedizi-preview-v2"}}}, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WrtcDevice device("offer", dir_, {{"channels", c.channels}});
    ASSERT_NO_FATAL_FAILURE(negotiate(device, "c-" + std::to_string(i)));
    auto closed = device.wait("channel-closed");
    ASSERT_TRUE(closed.is_object()) << device.log();
    EXPECT_EQ(closed.at("index"), c.closed) << device.log();
    if (c.carries) {
      auto reset = device.open(1, "no-such-service", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(reset.at("result"), "reset") << util::json_compact(reset) << device.log();
    }
  }

  const std::string failed = "preview: peer connection ended: state=failed";
  const std::size_t before = logged_lines(log, failed);
  WrtcDevice forged("offer", dir_, {{"wrongFingerprint", true}});
  ASSERT_NO_FATAL_FAILURE(negotiate(forged, "c-forged"));
  EXPECT_TRUE(eventually([&] { return logged_lines(log, failed) > before; }, 60s));
  const std::string out = forged.log();
  EXPECT_EQ(out.find(R"("type":"channel")"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("state":"connected")"), std::string::npos) << out;
  terminate(*a_, kIdA);
}
}  // namespace
}  // namespace rovedizi::tests
