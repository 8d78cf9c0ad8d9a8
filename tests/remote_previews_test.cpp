// Previews from another device, between two real engines: A (the smaller device id) holds the
// preview port, B runs a development server in its chat's folder, and the fake preview
// coordinator relays their catalogs and signals. A lists B's server under its own label for B
// and serves it through the WebRTC data channel the two negotiate on 127.0.0.1, again after its
// coordinator session is dropped and after B restarts; the server stopping takes it off A's
// list, and each engine stops cleanly on SIGTERM. Devices played by libwebrtc check the
// negotiation rules, the refusals and the stream frames against an independent stack, and a
// second network namespace gives B a loopback of its own for the sign-in callback tunnel.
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
#include "tests/fakes/fake_coordinator.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/paired_engines.h"
#include "tests/testing/preview_port.h"
#include "tests/testing/stream_reader.h"
#include "util/json_write.h"

namespace rovedizi::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Child;
using Env = std::map<std::string, std::optional<std::string>>;

// Written before the engines first start, so that A's id is the smaller.
const std::string kIdA = "1a1a1a1a-0000-4000-8000-00000000000a";
const std::string kIdB = "b2b2b2b2-0000-4000-8000-00000000000b";
// What an engine logs for each peer connection it closes.
constexpr const char* kPeerClosed = "preview: peer connection ended: state=closed";
constexpr const char* kNotRunning =
    "This preview is not running. Start the project's dev server and try again.";

// The fake coordinator on a thread of its own; the test reads its state by posting there.
class CoordinatorThread {
 public:
  explicit CoordinatorThread(const std::string& address = "127.0.0.1")
      : fake_(std::make_shared<FakeCoordinator>(io_.get_executor(), "org-x", "dev@org-x",
                                                asio::ip::make_address(address))),
        base_url_(fake_->base_url()) {
    fake_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Runs `f` on the coordinator's thread and returns its result.
  template <class F>
  auto on(F f) {
    return asio::post(io_, asio::use_future([&] { return f(*fake_); })).get();
  }

  ~CoordinatorThread() {
    on([](FakeCoordinator& fake) {
      fake.stop();
      return true;
    });
    io_.stop();
    thread_.join();
  }

  const std::string& base_url() const { return base_url_; }

  // The text messages `device` sent, over all its connections, in order.
  std::vector<std::string> sent_by(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      std::vector<std::string> out;
      for (const auto& d : fake.devices())
        if (d->id == device) out.insert(out.end(), d->received.begin(), d->received.end());
      return out;
    });
  }
  // The signals `from` sent to `to`, in order.
  std::vector<json::object> signals(const std::string& from, const std::string& to) {
    std::vector<json::object> out;
    for (const auto& text : sent_by(from)) {
      boost::system::error_code ec;
      auto value = json::parse(text, ec);
      if (ec || !value.is_object() || value.at("type") != "signal" ||
          value.at("to") != json::value(to))
        continue;
      out.push_back(value.at("signal").as_object());
    }
    return out;
  }
  // Whether `device` was admitted and none of its connections is open any more.
  bool disconnected(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      bool seen = false;
      for (const auto& d : fake.devices()) {
        if (d->id != device) continue;
        if (d->open) return false;
        seen = true;
      }
      return seen;
    });
  }
  // The connections the coordinator admitted for `device`.
  std::size_t connections(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      std::size_t n = 0;
      for (const auto& d : fake.devices()) n += d->id == device ? 1 : 0;
      return n;
    });
  }
  // The text messages `device` sent over its latest connection.
  std::vector<std::string> sent_on_latest(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      auto latest = fake.latest(device);
      return latest ? latest->received : std::vector<std::string>{};
    });
  }
  // Closes `device`'s latest connection without a closing handshake.
  void drop(const std::string& device) {
    on([&](FakeCoordinator& fake) {
      fake.drop(fake.latest(device));
      return true;
    });
  }
  std::vector<std::string> refused() {
    return on([](FakeCoordinator& fake) { return fake.refused(); });
  }
  // Speaks to `device`'s latest connection for a device of the test's own.
  void send_text(const std::string& device, std::string text) {
    on([&](FakeCoordinator& fake) {
      fake.send_text(fake.latest(device), std::move(text));
      return true;
    });
  }
  void send_binary(const std::string& device, std::string bytes) {
    on([&](FakeCoordinator& fake) {
      fake.send_binary(fake.latest(device), std::move(bytes));
      return true;
    });
  }
  // Starts a closing handshake on `device`'s latest connection.
  void close_with_frame(const std::string& device) {
    on([&](FakeCoordinator& fake) {
      fake.close_with_frame(fake.latest(device));
      return true;
    });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<FakeCoordinator> fake_;
  std::string base_url_;
  std::thread thread_;
};

// An engine of the development profile "dev@org-x" whose edge server is the fake coordinator,
// with no STUN server (or the `stun` URLs given) and only the loopback host candidate, under the
// device id `id`; `extra` adds to or overrides its environment.
std::unique_ptr<Engine> start_engine(const TempDir& dir, const std::string& id,
                                     const std::string& coordinator, const std::string& stun = "",
                                     const Env& extra = {}) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(data / "device-id") << id;
  fs::permissions(data / "device-id", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  Env env{{"ROVEDIZI_EDGE_URL", coordinator},
          {"REDUVUDA_ZAVA_VIRAZ", "dev@org-x"},
          {"ROVEDIZI_WORKOS_CLIENT_ID", std::nullopt},
          {"ROVEDIZI_DEVICE_NAME", "mac"},
          {"ROVEDIZI_PREVIEW_STUN", stun},
          {"ROVEDIZI_PREVIEW_UDP_ADDRESS", "127.0.0.1:0"},
          {"NO_PROXY", "127.0.0.1"},
          {"no_proxy", "127.0.0.1"},
          {"HTTPS_PROXY", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"http_proxy", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"SPDLOG_LEVEL", "info,preview=debug"}};
  for (const auto& [name, value] : extra) env[name] = value;
  return std::make_unique<Engine>(dir, env);
}

// The chat's WatchPreviews item once `ready` holds for it (the last one seen when it never
// does, null when none came).
json::value previews_when(Engine& engine, const std::string& chat,
                          const std::function<bool(const json::value&)>& ready,
                          std::chrono::seconds limit = 120s) {
  json::value item;
  eventually(
      [&] {
        auto got = engine.first("WatchPreviews", R"({"chatId":")" + chat + R"("})");
        if (!got || !got->is_object()) return false;
        item = *got;
        return ready(item);
      },
      limit);
  return item;
}

std::function<bool(const json::value&)> services_are(std::size_t count) {
  return
      [count](const json::value& item) { return item.at("services").as_array().size() == count; };
}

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

// The development server of tests/fakes/preview_dev_server.py, in `folder`.
std::unique_ptr<Child> dev_server(const fs::path& folder, const TempDir& dir) {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "cd '" + folder.string() + "' && exec /usr/bin/python3 -u '" +
                                   std::string(ROVEDIZI_SOURCE_DIR) +
                                   "/tests/fakes/preview_dev_server.py'"},
      app::testing::environment_with({}), dir.path());
  EXPECT_TRUE(eventually([&] { return child->out().find("Serving HTTP") != std::string::npos; },
                         std::chrono::seconds(30)))
      << child->err();
  return child;
}

class RemotePreviews : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* engine : {a_.get(), b_.get()}) {
      if (engine == nullptr) continue;
      const std::string err = engine->process().child().err();
      std::cerr << "engine log tail:\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
    }
  }

  // SIGTERM: the engine exits 0 and the coordinator sees its socket close. Returns what the
  // engine logged after the signal.
  std::string terminate(Engine& engine, const std::string& id) {
    auto& child = engine.process().child();
    const std::size_t before = child.err().size();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << id;
    EXPECT_TRUE(eventually([&] { return coordinator_.disconnected(id); }, 30s)) << id;
    return child.err().substr(before);
  }

  // A on its own, once its coordinator session is up.
  void start_a_alone() {
    a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
    ASSERT_TRUE(a_->listening()) << a_->process().child().err();
    ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == 1; }, 60s));
  }

  TempDir dir_, dir_a_, dir_b_;
  CoordinatorThread coordinator_;
  std::unique_ptr<Engine> a_, b_;
};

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
  json::value held = previews_when(*a_, "chat-site", [](const json::value& item) {
    return item.at("error").is_null() && item.at("proxyPort") == kPreviewPort;
  });
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  if (!held.at("error").is_null())
    GTEST_SKIP() << "another process holds the preview port: " << util::json_compact(held);
  ASSERT_EQ(held.at("proxyPort"), kPreviewPort) << util::json_compact(held);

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
  const std::string host = "mac-2.site.localhost:7331";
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
    socket.connect({asio::ip::make_address("127.0.0.1"), kPreviewPort});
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

// Occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A service record of `device` for the folder `cwd` under the host name `hostname`.
std::string service_record(const std::string& device, const std::string& id, const std::string& cwd,
                           const std::string& hostname) {
  return util::json_compact(json::object{{"id", id},
                                         {"projectId", "p-1"},
                                         {"projectName", "site"},
                                         {"projectCwd", cwd},
                                         {"deviceId", device},
                                         {"deviceName", "Mac"},
                                         {"hostname", hostname},
                                         {"name", "Vite"},
                                         {"port", 5173},
                                         {"pid", 4242},
                                         {"cwd", cwd},
                                         {"startedAt", 1700000000000},
                                         {"rovediziOwned", false}});
}

std::string catalog_message(const std::string& device, const std::vector<std::string>& records) {
  std::string text = R"({"type":"catalog","device":")" + device + R"(","services":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

std::string connect_from(const std::string& session) {
  return R"({"kind":"connect","session":")" + session + R"("})";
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
      {"bad JSON", text(R"({"type":)"), preview::read_incoming(R"({"type":)").error()},
      {"the text ping", text("ping"), preview::read_incoming("ping").error()},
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
  json::value held = previews_when(*a_, "chat-d", [](const json::value& item) {
    return item.at("error").is_null() && item.at("proxyPort") == kPreviewPort;
  });
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  if (!held.at("error").is_null())
    GTEST_SKIP() << "another process holds the preview port: " << util::json_compact(held);

  ASSERT_TRUE(eventually([&] { return coordinator_.connections(kIdA) == 1; }, 60s));
  coordinator_.send_text(
      kIdA,
      catalog_message(id_d, {service_record(id_d, "svc-d", site.string(), "mac.site.localhost")}));
  json::value listed = previews_when(*a_, "chat-d", services_are(1));
  ASSERT_EQ(listed.at("services").as_array().size(), 1u) << util::json_compact(listed);

  WrtcDevice d("answer", dir_);
  const std::string host = "mac-2.site.localhost:7331";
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

// B (the larger id) holds the preview port this time and wants A's server: B asks A to connect,
// A offers under the session B named and B answers it, and B's proxy serves A's page.
TEST_F(RemotePreviews, TheLargerIdAsksTheSmallerToConnectWhenItWantsItsServer) {
  const fs::path site = fs::canonical(dir_.path()) / "work" / "site";
  fs::create_directories(site);
  b_ = start_engine(dir_b_, kIdB, coordinator_.base_url());
  ASSERT_TRUE(b_->listening()) << b_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*b_, "chat-site", kIdA, site));
  json::value held = previews_when(*b_, "chat-site", [](const json::value& item) {
    return item.at("error").is_null() && item.at("proxyPort") == kPreviewPort;
  });
  ASSERT_TRUE(held.is_object()) << "no WatchPreviews item";
  if (!held.at("error").is_null())
    GTEST_SKIP() << "another process holds the preview port: " << util::json_compact(held);

  a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
  ASSERT_TRUE(a_->listening()) << a_->process().child().err();
  ASSERT_NO_FATAL_FAILURE(create_chat_in(*a_, "chat-site", kIdA, site));
  auto server = dev_server(site, dir_);
  json::value on_b = previews_when(*b_, "chat-site", services_are(1));
  ASSERT_EQ(on_b.at("services").as_array().size(), 1u) << util::json_compact(on_b);
  EXPECT_EQ(on_b.at("remote"), true);
  EXPECT_EQ(on_b.at("services").as_array()[0].at("hostname"), "mac-2.site.localhost");

  const std::string host = "mac-2.site.localhost:7331";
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

// The value of `name` in the query of `url`.
std::string query_value(const std::string& url, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(url, match, std::regex("[?&]" + name + "=([^&]*)"))) return {};
  return match[1].str();
}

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
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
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
