#include "harness/codex/realtime/bridge.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/testing/temp_dir.h"
#include "process/child_handle.h"
#include "process/spawn.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::harness::codex::realtime {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// The scripted app server playing a ChatGPT login with realtime voice, one thread started, and
// a bridge serving `link` for that thread.
class Bridge : public ::testing::Test {
 protected:
  // The scripted server's options.json.
  virtual std::string options() const { return R"({"realtime":true})"; }

  void SetUp() override {
    std::ofstream(dir_.path() / "options.json") << options();
    process::ChildCommand command("/usr/bin/python3");
    command.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_app_server.py")
        .arg("app-server");
    command.set_env("FAKE_APP_SERVER_DIR", dir_.path().string());
    command.stdin_mode = process::Stdio::Pipe;
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Null;
    command.cwd = dir_.path().string();
    auto spawned = process::spawn_process(command);
    ASSERT_TRUE(spawned);
    child_.emplace(io_.get_executor(), spawned->pid);
    auto [peer, receiver] = jsonrpc::spawn_peer(io_.get_executor(), std::move(spawned->stdin_pipe),
                                                std::move(spawned->stdout_pipe));
    peer_.emplace(peer);
    receiver_.emplace(std::move(receiver));
    auto opened = run(open_thread(*peer_));
    ASSERT_FALSE(opened.empty());
    link_ = std::make_shared<voice_link::VoiceLink>(io_.get_executor());
    events_.emplace(link_->events->subscribe());
    BridgeParams params{opened, make_package(), {dir_.path().string(), "openai"},
                        *peer_, link_,          shutdown_};
    start_voice_router(io_.get_executor(), tasks_, std::move(params));
  }
  void TearDown() override {
    shutdown_->store(true);
    if (link_) link_->commands->close();
    run(tasks_.wait_for(10s));
    if (peer_) jsonrpc::stop(*peer_);
    if (child_) child_->signal(SIGKILL);
  }

  // A Codex package holding the scripted voice host (tests/fakes/fake_voice_host.py), which logs
  // every request to host.log, writes its process id to host.pid and plays the mode named in
  // host.mode (the happy path without it); the Codex executable's path.
  std::filesystem::path make_package() {
    const auto root = dir_.path() / "pkg";
    const auto voice = root / "codex-resources/voice";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(voice / "bin");
    std::ofstream(root / "bin/codex") << "#!/bin/sh\nexit 0\n";
    std::ofstream(root / "codex-package.json") << R"({"layoutVersion":1,"version":"0.177.3"})";
    const auto d = dir_.path().string();
    std::ofstream(voice / "bin/codex-voice-host")
        << "#!/bin/sh\n[ \"$1\" = --build-commit ] || echo $$ > " << d << "/host.pid\n"
        << "FAKE_VOICE_HOST_LOG=" << d << "/host.log exec /usr/bin/python3 " << ROVEDIZI_SOURCE_DIR
        << "/tests/fakes/fake_voice_host.py \"$@\" $(/bin/cat " << d << "/host.mode 2>/dev/null)\n";
    for (const auto& program : {root / "bin/codex", voice / "bin/codex-voice-host"})
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return root / "bin/codex";
  }
  void write_manifest(const std::string& app_version) {
    const auto manifest = dir_.path() / "pkg/codex-resources/voice/manifest.json";
    if (app_version.empty())
      std::filesystem::remove(manifest);
    else
      std::ofstream(manifest) << R"({"appVersion":")" << app_version << R"("})";
  }
  // The requests the scripted host received, one JSON object each.
  std::vector<json::object> host_requests() const {
    std::vector<json::object> out;
    std::ifstream in(dir_.path() / "host.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  // Waits until the latest host process has been reaped.
  bool host_gone() {
    std::ifstream in(dir_.path() / "host.pid");
    pid_t pid = 0;
    in >> pid;
    if (pid <= 0) return false;
    auto waiting = [](pid_t pid) -> asio::awaitable<bool> {
      for (int i = 0; i < 600; ++i) {
        if (::kill(pid, 0) != 0) co_return true;
        co_await sleep_for(50ms);
      }
      co_return false;
    };
    return run(waiting(pid));
  }

  static asio::awaitable<std::string> open_thread(jsonrpc::JsonRpcPeer peer) {
    auto initializing = jsonrpc::request(peer, "initialize", json::object{});
    (void)co_await std::move(initializing);
    auto starting = jsonrpc::request(peer, "thread/start", json::object{});
    auto started = co_await std::move(starting);
    if (!started) co_return "";
    co_return std::string(started->at("thread").at("id").as_string());
  }

  // Runs `task` to its end; the peer's reader and the bridge keep running on `io_` meanwhile,
  // so the context never runs out of work by itself.
  template <class T>
  T run(asio::awaitable<T> task) {
    return util::testing::run_until_complete(io_, std::move(task), 60s);
  }

  // Sends `command` and waits for its reply.
  template <class R, class C>
  std::optional<R> ask(C command, std::shared_ptr<util::OnceCell<R>> reply) {
    EXPECT_TRUE(link_->commands->try_send(std::move(command)));
    auto waiting =
        [](std::shared_ptr<util::OnceCell<R>> cell) -> asio::awaitable<std::optional<R>> {
      const R* got = co_await cell->wait();
      co_return got ? std::optional<R>(*got) : std::nullopt;
    };
    return run(waiting(std::move(reply)));
  }
  std::optional<voice_link::VoiceAvailability> probe() {
    auto reply = voice_link::make_reply<voice_link::VoiceAvailability>();
    return ask<voice_link::VoiceAvailability>(
        voice_link::ProbeCommand{true, std::move(reply.sender)}, reply.receiver);
  }
  // The reply of a command answered with an optional reason; a reply channel closed without an
  // answer fails the test and reads as Disabled, which the bridge never answers.
  static voice_link::OptionalReason answered(std::optional<voice_link::OptionalReason> reply) {
    EXPECT_TRUE(reply) << "no reply";
    return reply.value_or(voice_link::OptionalReason{VoiceReason::Disabled});
  }
  voice_link::OptionalReason run_local(std::uint64_t generation) {
    auto reply = voice_link::make_reply<voice_link::OptionalReason>();
    return answered(ask<voice_link::OptionalReason>(
        voice_link::RunCommand{"session-2", std::nullopt, generation, std::move(reply.sender)},
        reply.receiver));
  }
  voice_link::OptionalReason stop() {
    auto reply = voice_link::make_reply<voice_link::OptionalReason>();
    return answered(ask<voice_link::OptionalReason>(
        voice_link::StopCommand{std::move(reply.sender)}, reply.receiver));
  }
  voice_link::OptionalReason mute(bool muted) {
    auto reply = voice_link::make_reply<voice_link::OptionalReason>();
    return answered(ask<voice_link::OptionalReason>(
        voice_link::SetAudioControlsCommand{muted, std::move(reply.sender)}, reply.receiver));
  }
  std::optional<voice_link::StartReply> start(std::uint64_t generation) {
    auto reply = voice_link::make_reply<voice_link::StartReply>();
    return ask<voice_link::StartReply>(
        voice_link::StartCommand{"session-1", "v=0 offer", std::nullopt, generation,
                                 std::move(reply.sender)},
        reply.receiver);
  }
  // The events published until one is Closed, `most` have come or 20 s pass.
  std::vector<voice_link::RealtimeEvent> until_closed(std::size_t most = 100) {
    auto reading = [](voice_link::EventBroadcast::Receiver* events,
                      std::size_t most) -> asio::awaitable<std::vector<voice_link::RealtimeEvent>> {
      std::vector<voice_link::RealtimeEvent> out;
      while (true) {
        auto next = events->next();
        auto timer = sleep_for(20s);
        auto got = co_await (std::move(next) || std::move(timer));
        if (got.index() != 0) break;
        auto item = std::get<0>(std::move(got));
        if (item.status != voice_link::EventBroadcast::Receiver::Status::Event) break;
        out.push_back(*item.event);
        if (std::holds_alternative<voice_link::event::Closed>(out.back()) || out.size() >= most)
          break;
      }
      co_return out;
    };
    return run(reading(&*events_, most));
  }
  void cue(const std::string& word) { std::ofstream(dir_.path() / "cue") << word; }
  // The bridge ended without a login change: its last event closes `generation` with Protocol,
  // the slot stays open, the command queue is closed and the task is gone.
  void expect_bridge_ended(std::uint64_t generation) {
    auto events = until_closed();
    ASSERT_FALSE(events.empty());
    const auto* closed = std::get_if<voice_link::event::Closed>(&events.back());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, VoiceReason::Protocol);
    EXPECT_EQ(closed->generation, generation);
    EXPECT_FALSE(link_->slot->closed.load());
    EXPECT_TRUE(link_->commands->closed());
    EXPECT_TRUE(run(tasks_.wait_for(10s)));
  }

  asio::io_context io_;
  harness::testing::TempDir dir_;
  std::optional<process::ChildHandle> child_;
  std::optional<jsonrpc::JsonRpcPeer> peer_;
  std::optional<jsonrpc::PeerReceiver> receiver_;
  std::shared_ptr<voice_link::VoiceLink> link_;
  std::optional<voice_link::EventBroadcast::Receiver> events_;
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  util::TaskTracker tasks_{io_.get_executor()};
};

using Voices = std::vector<std::string>;

// The route's wake hook: the closed flag is raised whether or not a media session is in the
// slot, the session there is cancelled, and a second wake changes nothing more.
TEST(WakeDriver, RaisesTheClosedFlagAndCancelsTheSlotsSession) {
  asio::io_context io;
  voice_link::MediaSessionSlot idle;
  voice_link::wake_driver(idle);
  EXPECT_TRUE(idle.closed.load());
  EXPECT_FALSE(idle.token);

  voice_link::MediaSessionSlot busy;
  busy.generation = 3;
  busy.token.emplace(io.get_executor());
  voice_link::wake_driver(busy);
  EXPECT_TRUE(busy.closed.load());
  ASSERT_TRUE(busy.token);
  EXPECT_TRUE(busy.token->cancelled());
  EXPECT_EQ(busy.generation, 3u);
  voice_link::wake_driver(busy);
  EXPECT_TRUE(busy.closed.load());
  EXPECT_TRUE(busy.token->cancelled());
}

TEST_F(Bridge, ProbeStartEventsAndStop) {
  auto voices = probe();
  ASSERT_TRUE(voices);
  EXPECT_EQ(std::get<Voices>(*voices), (Voices{"alloy", "cedar"}));
  auto answer = start(3);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<std::string>(*answer), "answer-for:9");
  // Busy while a client-media session is active.
  EXPECT_EQ(std::get<VoiceReason>(*start(4)), VoiceReason::Busy);
  cue("speak");
  auto events = until_closed(6);
  ASSERT_EQ(events.size(), 6u);
  cue("close");
  auto closed = until_closed();
  ASSERT_EQ(closed.size(), 1u);
  events.push_back(closed.front());
  EXPECT_EQ(std::get<voice_link::event::TranscriptDelta>(events[0]).generation, 3u);
  EXPECT_EQ(std::get<voice_link::event::TranscriptFinal>(events[2]).realtime_session_id,
            "session-1");
  EXPECT_EQ(std::get<voice_link::event::TranscriptFinal>(events[4]).role,
            voice_link::TranscriptRole::Assistant);
  EXPECT_TRUE(std::holds_alternative<voice_link::event::InvalidatePlayout>(events[5]));
  // The app server's own end of the session: a closed notice without a reason.
  EXPECT_EQ(std::get<voice_link::event::Closed>(events[6]).reason, std::nullopt);
  EXPECT_EQ(std::get<voice_link::event::Closed>(events[6]).generation, 3u);
  // Idle again; a Stop with no open server session answers at once.
  EXPECT_EQ(stop(), std::nullopt);
}

// A refusal of the availability check keeps its reason: a provider other than "openai" is
// ChatgptRequired, not the check's time limit.
TEST_F(Bridge, AProbeRefusalKeepsItsReason) {
  auto refused = run(realtime::probe(true, {}, {dir_.path().string(), "fake"}, *peer_));
  ASSERT_TRUE(std::holds_alternative<VoiceReason>(refused));
  EXPECT_EQ(std::get<VoiceReason>(refused), VoiceReason::ChatgptRequired);
}

TEST_F(Bridge, AStopOfAnOpenSessionIsConfirmedAndTheLoginChangeClosesTheSlot) {
  ASSERT_TRUE(start(5));
  EXPECT_EQ(stop(), std::nullopt);
  auto events = until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason, std::nullopt);
  cue("account");
  events = until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason,
            VoiceReason::ChatgptRequired);
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).generation, 5u);
  EXPECT_TRUE(link_->slot->closed.load());
  EXPECT_EQ(std::get<VoiceReason>(*probe()), VoiceReason::InvalidLease);
  EXPECT_EQ(std::get<VoiceReason>(*start(6)), VoiceReason::InvalidLease);
}

// A local media session: the host is greeted with its build commit, walked through its
// transport set-up with the app server relaying the SDP, polled for levels, muted, and stopped
// with the session. "selection" goes with openDevices only from a host of 0.161.0 on.
TEST_F(Bridge, ARunBringsUpTheLocalHostAndAStopEndsIt) {
  const std::pair<std::string, bool> manifests[] = {
      {"", false}, {"0.160.9", false}, {"0.161.0", true}, {"1.0.0", true}};
  std::uint64_t generation = 10;
  for (const auto& [app_version, selection] : manifests) {
    SCOPED_TRACE(app_version.empty() ? "no manifest" : app_version);
    std::filesystem::remove(dir_.path() / "host.log");
    write_manifest(app_version);
    auto ran = run_local(++generation);
    ASSERT_EQ(ran, std::nullopt) << display(*ran);
    // Busy while the local session runs.
    EXPECT_EQ(run_local(generation + 100), voice_link::OptionalReason{VoiceReason::Busy});
    // The 100 ms level poll.
    auto events = until_closed(1);
    ASSERT_EQ(events.size(), 1u);
    const auto& levels = std::get<voice_link::event::Levels>(events[0]);
    EXPECT_EQ(levels.generation, generation);
    EXPECT_EQ(levels.microphone, 120);
    EXPECT_EQ(levels.speaker, 65535);
    EXPECT_EQ(mute(true), voice_link::OptionalReason{});

    auto requests = host_requests();
    std::vector<std::string> types;
    for (const auto& r : requests) types.emplace_back(r.at("type").as_string());
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5),
              (std::vector<std::string>{"hello", "initializeRuntime", "startTransport",
                                        "applyAnswer", "openDevices"}));
    EXPECT_EQ(requests[0].at("protocol"), 1);
    EXPECT_EQ(requests[0].at("buildCommit"), "0123456789abcdef0123456789abcdef01234567");
    // The app server's answer to the host's offer ("v=0 host-offer", 14 bytes).
    EXPECT_EQ(requests[3].at("sdp"), "answer-for:14");
    EXPECT_EQ(requests[4].contains("selection"), selection);
    auto controls = std::find_if(requests.begin(), requests.end(), [](const json::object& r) {
      return r.at("type") == "setAudioControls";
    });
    ASSERT_NE(controls, requests.end());
    EXPECT_EQ(controls->at("controls"),
              (json::object{{"microphoneMuted", true}, {"speakerSuppressed", false}}));

    EXPECT_EQ(stop(), std::nullopt);
    events = until_closed();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason, std::nullopt);
    EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).generation, generation);
    EXPECT_TRUE(host_gone());
  }
}

// A host that answers "hello" with an error is stopped at once; the Run fails with
// NativeRuntimeUnavailable and a Closed event says so.
TEST_F(Bridge, ARunWhoseHostRefusesTheGreetingLeavesNoHost) {
  std::ofstream(dir_.path() / "host.mode") << "wrong";
  EXPECT_EQ(run_local(4), voice_link::OptionalReason{VoiceReason::NativeRuntimeUnavailable});
  auto events = until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason,
            VoiceReason::NativeRuntimeUnavailable);
  EXPECT_TRUE(host_gone());
  // SetAudioControls without a local session.
  EXPECT_EQ(mute(false), voice_link::OptionalReason{VoiceReason::Busy});
}

// The app server's end is the bridge's: its route closes, it ends the realtime session with a
// closing notice for the current generation and refuses every later command. The login did
// not change, so the slot stays open.
TEST_F(Bridge, TheAppServersEndClosesTheBridgeWithProtocol) {
  auto answer = start(5);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<std::string>(*answer));
  child_->signal(SIGKILL);
  expect_bridge_ended(5u);
}

// The client's media belongs to the client: a mute has no local host to go to, so it is refused
// Busy and the session's generation is closed with Protocol. The reserved command kind is
// always Unsupported.
TEST_F(Bridge, AMuteWithOnlyClientMediaIsBusyAndTheReservedKindUnsupported) {
  auto answer = start(8);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<std::string>(*answer));
  EXPECT_EQ(mute(true), voice_link::OptionalReason{VoiceReason::Busy});
  auto events = until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason, VoiceReason::Protocol);
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).generation, 8u);
  auto reply = voice_link::make_reply<voice_link::OptionalReason>();
  EXPECT_EQ(answered(ask<voice_link::OptionalReason>(
                voice_link::ReservedCommand{std::move(reply.sender)}, reply.receiver)),
            voice_link::OptionalReason{VoiceReason::Unsupported});
}

// A server whose started notice names another realtime version.
class BridgeOfAnotherVersion : public Bridge {
 protected:
  std::string options() const override { return R"({"realtime":true,"realtime_version":"v2"})"; }
};

// A start the server reports in another version is refused: Unsupported on the reply and on a
// Closed event; the bridge is idle again and takes the next start.
TEST_F(BridgeOfAnotherVersion, AStartedNoticeOfAnotherVersionIsUnsupported) {
  auto answer = start(2);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<VoiceReason>(*answer));
  EXPECT_EQ(std::get<VoiceReason>(*answer), VoiceReason::Unsupported);
  auto events = until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).reason, VoiceReason::Unsupported);
  EXPECT_EQ(std::get<voice_link::event::Closed>(events.back()).generation, 2u);
  auto again = start(3);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<VoiceReason>(*again), VoiceReason::Unsupported);
}

// A server that exits on the stop request instead of confirming it.
class BridgeWhoseServerExitsOnStop : public Bridge {
 protected:
  std::string options() const override { return R"({"realtime":true,"realtime_stop_exits":true})"; }
};

// A stop whose server ends instead of confirming is unconfirmed: it is answered Protocol, the
// bridge closes with Protocol and ends.
TEST_F(BridgeWhoseServerExitsOnStop, AStopTheServerDiesOnEndsTheBridge) {
  ASSERT_TRUE(start(7));
  EXPECT_EQ(stop(), voice_link::OptionalReason{VoiceReason::Protocol});
  expect_bridge_ended(7u);
}

}  // namespace
}  // namespace rovedizi::harness::codex::realtime
