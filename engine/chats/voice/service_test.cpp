#include "engine/chats/voice/service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "chat_doc/transcript_read.h"
#include "engine/chats/voice/promotion.h"
#include "harness/voice_link/voice_link.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::voice {
namespace {

namespace asio = boost::asio;

// A service without the engine around it, on a clock the test moves.
class VoiceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VoiceTimings timings;
    timings.now = [this] { return now_; };
    service_ = VoiceService::create(io_.get_executor(), VoiceDeps{"device-1", {}, {}, {}, {}, {}},
                                    timings);
  }
  void TearDown() override { util::testing::run_until_done(io_, service_->shutdown()); }

  // A granted session on `chat`; its lease.
  Lease granted(const std::string& chat = "voice-orchestrator-x") {
    auto lease = service_->register_session(service_->epoch(), chat);
    EXPECT_TRUE(lease);
    EXPECT_TRUE(service_->grant(*lease, nullptr, std::nullopt, {"alloy"}));
    return Lease{"device-1", *lease};
  }

  // After all voice activity ended: no session, `pending` failed with its token cancelled, and a
  // preparation that read `epoch` refuses to register.
  void expect_no_voice_left(const Registered& pending, std::uint64_t epoch) {
    EXPECT_EQ(service_->current(), nullptr);
    EXPECT_TRUE(pending.token.cancelled());
    const AttemptState& state = pending.state->sender.borrow();
    ASSERT_TRUE(std::holds_alternative<VoiceReason>(state));
    EXPECT_EQ(std::get<VoiceReason>(state), VoiceReason::InvalidLease);
    EXPECT_EQ(service_->register_session(epoch, "voice-orchestrator-b").error(),
              VoiceReason::InvalidLease);
  }

  // Every event the queue gives until it ends.
  std::vector<VoiceEvent> drain(std::shared_ptr<VoiceEventQueue> queue) {
    std::vector<VoiceEvent> out;
    auto reading = [](std::shared_ptr<VoiceEventQueue> queue,
                      std::vector<VoiceEvent>* out) -> asio::awaitable<void> {
      while (auto event = co_await queue->next()) out->push_back(std::move(*event));
    };
    util::testing::run_until_done(io_, reading(std::move(queue), &out));
    return out;
  }

  asio::io_context io_;
  Clock::time_point now_ = Clock::now();
  VoiceServicePtr service_;
};

TEST_F(VoiceServiceTest, AFullQueueEndsTheSessionAndItsStreamStillEnds) {
  Lease lease = granted();
  auto queue = service_->own_voice(lease);
  ASSERT_TRUE(queue);
  // The first snapshot is queued at registration; 31 more fill the queue.
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(service_->send_event(lease, rpc_types::VoicePartialEvent{1, std::nullopt, "x"}));
  }
  auto overflow = service_->send_event(lease, rpc_types::VoicePartialEvent{1, std::nullopt, "y"});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), VoiceReason::Overflow);
  EXPECT_EQ(service_->current(), nullptr);
  // The closed event found no room, yet the stream ends right after the last queued item.
  auto events = drain(*queue);
  EXPECT_EQ(events.size(), VoiceEventQueue::kCapacity);
  EXPECT_TRUE(std::holds_alternative<rpc_types::VoiceSnapshotEvent>(events.front()));
}

TEST_F(VoiceServiceTest, LeasesReportsAndEnds) {
  Lease lease = granted();
  Lease stale = lease;
  stale.voice.token = "another";
  EXPECT_EQ(service_->own_voice(stale).error(), VoiceReason::InvalidLease);
  EXPECT_EQ(service_->report_media(lease, 1, false, rpc_types::VoiceMediaState::ready).error(),
            VoiceReason::InvalidLease);  // not owned yet
  auto queue = service_->own_voice(lease);
  ASSERT_TRUE(queue);
  EXPECT_EQ(service_->own_voice(lease).error(), VoiceReason::InvalidLease);  // owned once
  EXPECT_EQ(*service_->report_media(lease, 7, true, rpc_types::VoiceMediaState::ready), 7u);
  EXPECT_EQ(*service_->report_media(lease, 5, false, rpc_types::VoiceMediaState::ready), 7u);
  EXPECT_TRUE(service_->current()->snapshot.muted);  // the late report changed nothing
  // Confirming before any negotiation is a protocol fault.
  EXPECT_EQ(service_->confirm_media(lease, "n", false).error(), VoiceReason::Protocol);
  // Ending with a stale lease leaves the session alone; a stop of it does nothing.
  EXPECT_EQ(service_->end_session(stale, std::nullopt).error(), VoiceReason::InvalidLease);
  EXPECT_TRUE(service_->stop_voice(stale));
  EXPECT_NE(service_->current(), nullptr);
  // A "closed" report ends the session; the stream gets the closed item and ends.
  EXPECT_EQ(*service_->report_media(lease, 8, false, rpc_types::VoiceMediaState::closed), 8u);
  EXPECT_EQ(service_->current(), nullptr);
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), 2u);
  const auto& closed = std::get<rpc_types::VoiceClosedEvent>(events.back());
  EXPECT_EQ(closed.generation, lease.voice.generation);
  EXPECT_FALSE(closed.reason);
  EXPECT_TRUE(service_->end_session(lease, std::nullopt));  // no session: nothing to do
}

TEST_F(VoiceServiceTest, GenerationsGrowAndAStopOfTheChatMovesTheEpoch) {
  Lease first = granted("voice-orchestrator-a");
  service_->stop_voice_for_chat("some-other-chat");
  EXPECT_NE(service_->current(), nullptr);
  const auto epoch = service_->epoch();
  service_->stop_voice_for_chat("voice-orchestrator-a");
  EXPECT_EQ(service_->current(), nullptr);
  // A preparation that began before a stop refuses to register.
  EXPECT_EQ(service_->register_session(epoch - 1, "voice-orchestrator-b").error(),
            VoiceReason::InvalidLease);
  Lease second = granted("voice-orchestrator-b");
  EXPECT_GT(second.voice.generation, first.voice.generation);
  EXPECT_EQ(service_->register_session(service_->epoch(), "voice-orchestrator-c").error(),
            VoiceReason::Busy);
}

// An account change leaves no voice behind: the session on any chat, the attempts still being
// prepared, and the preparations that would register after it.
TEST_F(VoiceServiceTest, AnAccountChangeEndsAllVoiceActivity) {
  Lease first = granted("voice-orchestrator-a");
  auto pending = service_->attempts().prepare("attempt-1", AttemptParams{}, now_);
  ASSERT_TRUE(pending);
  const auto epoch = service_->epoch();
  service_->end_voice_activity();
  expect_no_voice_left(*pending, epoch);
  Lease second = granted("voice-orchestrator-b");
  EXPECT_GT(second.voice.generation, first.voice.generation + 1);
}

// A stopping engine grants no voice: the attempts still being prepared fail, and a preparation
// that began before the stop refuses to register after it.
TEST_F(VoiceServiceTest, ShutdownFailsThePendingAttemptsAndLateRegistrations) {
  Lease lease = granted();
  auto queue = service_->own_voice(lease);
  ASSERT_TRUE(queue);
  auto pending = service_->attempts().prepare("attempt-1", AttemptParams{}, now_);
  ASSERT_TRUE(pending);
  const auto epoch = service_->epoch();
  util::testing::run_until_done(io_, service_->shutdown());
  expect_no_voice_left(*pending, epoch);
  EXPECT_EQ(service_->current(), nullptr);
  auto events = drain(*queue);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<rpc_types::VoiceClosedEvent>(events.back()));
}

TEST_F(VoiceServiceTest, TheClientMustTakeTheStreamBeforeItsDeadline) {
  Lease lease = granted();
  now_ += std::chrono::seconds(15);
  EXPECT_EQ(service_->own_voice(lease).error(), VoiceReason::InvalidLease);
}

// A negotiation's answer that arrives after the session dropped that negotiation (here by a new
// grant) leaves the session's confirmation deadline alone.
TEST_F(VoiceServiceTest, AnAnswerForADroppedNegotiationStartsNoConfirmationClock) {
  auto link = std::make_shared<harness::voice_link::VoiceLink>(io_.get_executor());
  auto registered = service_->register_session(service_->epoch(), "voice-orchestrator-x");
  ASSERT_TRUE(registered);
  ASSERT_TRUE(service_->grant(*registered, link, std::nullopt, {"alloy"}));
  const Lease lease{"device-1", *registered};
  ASSERT_TRUE(service_->own_voice(lease));
  auto cell = service_->negotiate(lease, "negotiation-1", "offer");
  ASSERT_TRUE(cell);
  io_.restart();
  io_.poll();
  auto command = link->commands->try_next();
  ASSERT_TRUE(command);
  auto* start = std::get_if<harness::voice_link::StartCommand>(&*command);
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(service_->grant(*registered, link, std::nullopt, {"alloy"}));
  start->reply.send(std::string("answer"));
  io_.restart();
  io_.poll();
  EXPECT_TRUE(std::holds_alternative<Answer>((*cell)->sender.borrow()));
  ASSERT_NE(service_->current(), nullptr);
  EXPECT_FALSE(service_->current()->confirm_deadline);
}

TEST(VoicePromotion, SegmentsBecomeOneMessageEach) {
  EXPECT_EQ(promoted_message_id("abc", "i7"), "voice:3:abc:i7");
  chat_doc::ChatDoc doc;
  TranscriptSegment segment{"abc", "i7", SegmentRole::User, "hello there"};
  EXPECT_EQ(promote_transcript(segment, doc, "d", 1000), true);
  EXPECT_EQ(promote_transcript(segment, doc, "d", 2000), false);
  EXPECT_EQ(promote_transcript({"abc", "i8", SegmentRole::User, "   "}, doc, "d", 1), false);
  const TranscriptSegment out_of_limits[] = {
      {"abc", "i9", SegmentRole::User, std::string(32769, 'x')},
      {"abc", std::string(257, 'i'), SegmentRole::User, "x"},
      {"", "i", SegmentRole::User, "x"},
      {std::string(257, 's'), "i", SegmentRole::User, "x"},
      {"abc", "", SegmentRole::User, "x"},
  };
  for (const auto& bad : out_of_limits) {
    auto refused = promote_transcript(bad, doc, "d", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().which, PromotionError::Case::OutOfLimits);
    EXPECT_EQ(to_string(refused.error()), "invalid canonical transcript segment");
  }
  // A document failure is shown as the document's own text.
  const auto damaged = crdt::DocError::schema("no transcript");
  EXPECT_EQ(to_string(PromotionError{PromotionError::Case::Document, damaged}), damaged.message());
  auto messages = chat_doc::schema::read_messages(doc);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  const auto& m = messages->front();
  EXPECT_EQ(m.id, "voice:3:abc:i7");
  EXPECT_EQ(m.role, chat_doc::EntryRole::User);
  EXPECT_EQ(m.status, chat_doc::EntryStatus::Complete);
  EXPECT_EQ(m.created_at, 1000);
  EXPECT_EQ(m.device_id, "d");
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].id(), "t0");
  EXPECT_EQ(*m.parts[0].text(), "hello there");
}

}  // namespace
}  // namespace rovedizi::voice
