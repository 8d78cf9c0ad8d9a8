#include "engine/chats/voice/attempts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <boost/asio/io_context.hpp>

namespace rovedizi::voice {
namespace {

std::string key(int i) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

AttemptParams params(std::optional<std::string> voice = std::nullopt) {
  AttemptParams p;
  p.voice = std::move(voice);
  p.config.harness = proto::HarnessKind::Codex;
  return p;
}

VoiceGrant grant_for(const std::string& session) {
  VoiceGrant g;
  g.lease = voice_media::Lease{"device", {session, 1, "token"}};
  return g;
}

class Attempts : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  std::set<std::string> current_;  // session ids still current
  AttemptRegistry registry_{io_.get_executor(), [this](const voice_media::Lease& l) {
                              return current_.contains(l.voice.sessionId);
                            }};
  Clock::time_point t0_ = Clock::now();
};

TEST_F(Attempts, JoinRefuseAndCancelBeforePrepare) {
  auto first = registry_.prepare(key(1), params(), t0_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_new);
  auto joined = registry_.prepare(key(1), params(), t0_);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->is_new);
  EXPECT_EQ(joined->state, first->state);
  EXPECT_EQ(registry_.prepare(key(1), params("alloy"), t0_).error(), VoiceReason::Protocol);
  // A cancellation that overtakes its PrepareVoiceV2 still wins.
  EXPECT_TRUE(registry_.cancel(key(2), t0_));
  EXPECT_EQ(registry_.prepare(key(2), params(), t0_).error(), VoiceReason::InvalidLease);
  // Cancelling a granted attempt hands back its lease and fails its state.
  first->state->sender.send(grant_for("s1"));
  auto cancelled = registry_.cancel(key(1), t0_);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->voice.sessionId, "s1");
  EXPECT_EQ(std::get<VoiceReason>(first->state->sender.borrow()), VoiceReason::InvalidLease);
}

// Successful sessions used to keep their entries for the life of the engine, so 256 of them
// locked voice out. An ended session's entry is stale 300 s later.
TEST_F(Attempts, GrantedEntriesOfEndedSessionsBecomeStale) {
  for (int i = 0; i < 256; ++i) {
    auto r = registry_.prepare(key(i), params(), t0_);
    ASSERT_TRUE(r);
    r->state->sender.send(grant_for("s" + std::to_string(i)));
    if (i % 2 == 0) {
      r->token.cancel();  // the driver cancels the attempt's token when the session ends
    } else {
      current_.insert("s" + std::to_string(i));
    }
  }
  EXPECT_EQ(registry_.prepare(key(1000), params(), t0_ + std::chrono::seconds(299)).error(),
            VoiceReason::Overflow);
  EXPECT_EQ(registry_.cancel(key(1001), t0_ + std::chrono::seconds(299)).error(),
            VoiceReason::Overflow);
  // After 300 s the ended sessions' entries go; the current sessions' stay.
  auto later = registry_.prepare(key(1000), params(), t0_ + std::chrono::seconds(300));
  ASSERT_TRUE(later);
  EXPECT_EQ(registry_.size(), 129u);
  // Once the other sessions are gone too, their granted entries are stale as well.
  current_.clear();
  EXPECT_TRUE(registry_.prepare(key(1002), params(), t0_ + std::chrono::seconds(301)));
  EXPECT_EQ(registry_.size(), 2u);
  // A pending entry is never stale.
  EXPECT_TRUE(registry_.prepare(key(1000), params(), t0_ + std::chrono::hours(1)));
}

}  // namespace
}  // namespace rovedizi::voice
