// The cleanup wait before a voice session starts its orchestrator chat's agent, over a real
// sessions engine whose stand-in agent is asked to stop just before the wait looks.
#include "engine/chats/voice/orchestrator.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "engine/wire/rpc_types/voice_results.h"

namespace rovedizi::voice {
namespace {

namespace asio = boost::asio;
using sessions::testing::SessionsTest;

// "ok", or the reason's wire word.
std::string outcome_of(const std::expected<void, VoiceReason>& outcome) {
  return outcome ? "ok" : std::string(rpc_types::word_of(outcome.error()));
}

class VoiceCleanupTest : public SessionsTest {
 protected:
  VoiceServicePtr voice_service(std::chrono::milliseconds cleanup_wait) {
    VoiceTimings timings;
    timings.cleanup_wait = cleanup_wait;
    VoiceDeps deps;
    deps.device_id = "device-a";
    // Not owned: the fixture's engine outlives the service.
    deps.sessions =
        std::shared_ptr<sessions::SessionsEngine>(std::shared_ptr<void>(), engine_.get());
    return VoiceService::create(io_.get_executor(), deps, timings);
  }

  // Asks for the chat's stop and waits for the cleanup while the stopped session is still in
  // the table (its run has had no turn to end yet).
  std::expected<void, VoiceReason> stop_then_wait(VoiceServicePtr service, std::string chat_id) {
    auto both = [](sessions::SessionsEngine* engine, VoiceServicePtr service,
                   std::string chat_id) -> asio::awaitable<std::expected<void, VoiceReason>> {
      using namespace asio::experimental::awaitable_operators;
      auto stopping = engine->stop_live_session(chat_id);
      auto waiting = wait_for_chat_cleanup(service, chat_id);
      auto together = std::move(stopping) && std::move(waiting);
      auto ended = co_await std::move(together);
      co_return std::get<1>(ended);
    };
    return run(both(engine_.get(), std::move(service), std::move(chat_id)));
  }
};

TEST_F(VoiceCleanupTest, AStoppedSessionIsWaitedForOnlyWhileItHasWorkOutstanding) {
  auto fake = build_with_fake(proto::HarnessKind::Codex);
  struct Case {
    std::string chat;
    bool turn_running;
    std::uint64_t background_work;
    std::chrono::milliseconds cleanup_wait;
    std::string want;
  };
  const Case cases[] = {
      // Nothing outstanding: the stop is finished and the preparation goes on, whatever time
      // is left.
      {"parked", false, 0, std::chrono::milliseconds(0), "ok"},
      // Work still outstanding once the time is up.
      {"busy", false, 1, std::chrono::milliseconds(0), "unsupported"},
      // A turn still running fails at once, not once the time is up.
      {"turn", true, 0, std::chrono::milliseconds(8000), "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    fake->first_turn = {harness::mock::text_delta("one")};
    if (!c.turn_running) fake->first_turn.push_back(harness::mock::done_event());
    create_chat(c.chat, proto::HarnessKind::Codex);
    queue(c.chat, "hello");
    const auto shown =
        c.turn_running ? dochost::SessionStatus::Working : dochost::SessionStatus::Idle;
    ASSERT_TRUE(run_until(
        [&] { return engine_->session_status(c.chat) == shown && engine_->live_session(c.chat); }));
    fake->background_work->store(c.background_work);
    auto service = voice_service(c.cleanup_wait);
    EXPECT_EQ(outcome_of(stop_then_wait(service, c.chat)), c.want);
    if (c.want == "ok") {
      EXPECT_FALSE(engine_->live_session(c.chat).has_value());
    }
    run(service->shutdown());
  }
}

}  // namespace
}  // namespace rovedizi::voice
