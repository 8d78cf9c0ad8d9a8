/*
 * Checks the framing functions on their own, then runs whole exchanges against a Python child
 * process whose behaviour is picked by a mode argument. `Host` spawns the child, gives its pipe
 * ends to a `MediaSession` and drives each coroutine to its end on the test's io_context, so the
 * tests read like blocking calls.
 */
#include "voice_media/host_protocol.h"

#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "process/child_handle.h"
#include "process/spawn.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::voice_media {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

TEST(VoiceHostFrames, LengthsAreCheckedBothWays) {
  auto frame = encode_frame(json::object{{"type", "hello"}});
  ASSERT_TRUE(frame);
  // The body {"type":"hello"} is 16 bytes, hence 0x10 in the last header byte. The explicit count
  // of 4 keeps the string from ending at its first zero byte.
  EXPECT_EQ(frame->substr(0, 4), std::string("\0\0\0\x10", 4));
  EXPECT_EQ(frame->substr(4), R"({"type":"hello"})");
  // A message whose JSON would exceed 131,072 bytes is never written.
  EXPECT_EQ(encode_frame(json::object{{"type", std::string(131072, 'x')}}).error(),
            VoiceReason::Overflow);
  const unsigned char zero[4] = {0, 0, 0, 0};
  // Big-endian, this is 2 * 65,536 + 1 = 131,073, one byte over the limit, while `most` is exactly
  // 131,072 and must pass.
  const unsigned char over[4] = {0, 2, 0, 1};
  const unsigned char most[4] = {0, 2, 0, 0};
  EXPECT_EQ(frame_length(zero).error(), VoiceReason::Overflow);
  EXPECT_EQ(frame_length(over).error(), VoiceReason::Overflow);
  EXPECT_EQ(*frame_length(most), 131072u);
}

// The stand-in host in `mode` as a media session.
struct Host {
  asio::io_context& io;
  std::shared_ptr<MediaSession> session;
  // Optional because the handle can only be built once the spawn has given a pid.
  std::optional<process::ChildHandle> child;
  Host(asio::io_context& io, const std::string& mode) : io(io) {
    process::ChildCommand command("/usr/bin/python3");
    command.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_voice_host.py").arg(mode);
    command.stdin_mode = process::Stdio::Pipe;
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Null;
    auto spawned = process::spawn_process(command);
    if (!spawned) throw std::runtime_error("spawn failed");
    child.emplace(io.get_executor(), spawned->pid);
    session = std::make_shared<MediaSession>(io.get_executor(), std::move(spawned->stdin_pipe),
                                             std::move(spawned->stdout_pipe),
                                             MediaToken(io.get_executor()));
  }
  // SIGKILL ends the child whatever its mode, even if it does not react to its pipes closing.
  ~Host() {
    session.reset();
    child->signal(SIGKILL);
  }
  std::expected<json::object, VoiceReason> exchange(json::object message) {
    return util::testing::run_until_done(io,
                                         voice_media::exchange(session, std::move(message), 10));
  }
};

TEST(VoiceHostExchange, RepliesAndBrokenFrames) {
  asio::io_context io;
  {
    Host host(io, "host");
    auto reply = host.exchange(json::object{{"type", "inspectAudio"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("type"), "audioState");
    auto wrong = util::testing::run_until_done(
        io, request(host.session, json::object{{"type", "startTransport"}}, "answer", 10));
    EXPECT_EQ(wrong.error(), VoiceReason::Protocol);
    // A reply of the wrong type stops the host: its token is cancelled.
    EXPECT_TRUE(host.session->token().cancelled());
    EXPECT_EQ(host.exchange(json::object{{"type", "inspectAudio"}}).error(), VoiceReason::Protocol);
  }
  const std::pair<const char*, VoiceReason> broken[] = {
      {"zero", VoiceReason::Overflow},
      {"huge", VoiceReason::Overflow},
      {"early", VoiceReason::Protocol},
      {"garbage", VoiceReason::Protocol},
  };
  for (const auto& [mode, reason] : broken) {
    // A new child and session for each mode, since a session spoiled by one bad frame could not
    // show the next fault.
    Host host(io, mode);
    EXPECT_EQ(host.exchange(json::object{{"type", "hello"}}).error(), reason) << mode;
  }
}

}  // namespace
}  // namespace rovedizi::voice_media
