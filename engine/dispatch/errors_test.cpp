/*
 * Pins the kind and the exact text that callers receive for mutation, serialize and params
 * failures. Each test converts an error with to_rpc_error and compares the result's kind() and
 * display(), so a change of wording or prefix in the layers below shows up here. The serialize
 * test also looks at the step in between, the EngineError, before it becomes an RPC error.
 */
#include "engine/dispatch/errors.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::dispatch {
namespace {

using Kind = rpc::RpcClientError::Kind;

TEST(DispatchErrors, AMutationRefusalKeepsItsKindAndTextOnTheWire) {
  using Mutation = registry::MutationError;
  using Refusal = Mutation::Refusal;
  using Sidebar = registry::SidebarRefusal;
  using Preference = registry::PreferenceRefusal;
  struct Case {
    Mutation error;
    Kind kind;
    std::string display;
  };
  // Only RemovesThisDevice and MeshHalf are BadParams here. InvalidDeviceId and InvalidSessionId
  // stay Message, with "doc: schema: " before their text. A DocError made from a JSON error gets
  // "doc: " alone, and the SessionGone of Sidebar and of Preference must read the same.
  const Case cases[] = {
      {{Refusal::RemovesThisDevice}, Kind::BadParams, "bad params: cannot remove this device"},
      {{Refusal::MeshHalf},
       Kind::BadParams,
       "bad params: takesWork needs a deviceId, and a deviceId needs takesWork"},
      {{Refusal::TurnRunning},
       Kind::Message,
       "Wait for the current turn to finish before switching provider"},
      {{Refusal::NoProviderSwitch},
       Kind::Message,
       "This chat's computer needs a newer Rovedizi to switch provider"},
      {{Refusal::PinsSyncing}, Kind::Message, "Pins are still syncing"},
      {{Refusal::NotCloudProject}, Kind::Message, "Only Cloud projects name their repository."},
      {{Refusal::InvalidDeviceId}, Kind::Message, "doc: schema: Invalid device ID"},
      {{Preference::InvalidSessionId}, Kind::Message, "doc: schema: Invalid session ID"},
      {{Refusal::NotIdlePeriod}, Kind::Message, "doc: schema: Not an idle period we offer"},
      {{Preference::NotPullRequestUrl},
       Kind::Message,
       "doc: schema: Not a GitHub pull request URL"},
      {{Sidebar{Sidebar::Case::SessionGone}},
       Kind::Message,
       "doc: schema: Session no longer exists"},
      {{Preference::SessionGone}, Kind::Message, "doc: schema: Session no longer exists"},
      {{Sidebar{Sidebar::Case::TooManyPins}},
       Kind::Message,
       "doc: schema: You can pin up to 200 sessions"},
      {{crdt::DocError::schema("a refused write")}, Kind::Message, "doc: schema: a refused write"},
      {{crdt::DocError::json(util::JsonError{"expected a string"})},
       Kind::Message,
       "doc: expected a string"},
      {{registry::CreateChatError{registry::CreateChatError::Case::NoSuchSpace, "s", std::nullopt}},
       Kind::Message,
       "no such space: s"},
  };
  // The checks do not stop the loop, so one run reports every case that differs. The kind check
  // prints the expected text because a kind alone would not tell which case failed.
  for (const auto& c : cases) {
    const auto wire = to_rpc_error(c.error);
    EXPECT_EQ(wire.kind(), c.kind) << c.display;
    EXPECT_EQ(wire.display(), c.display);
  }
}

TEST(DispatchErrors, AResultThatCannotBeWrittenStaysItsOwnErrorUntilTheWire) {
  const rpc_types::SerializeError error{"key must be a string"};
  const EngineError engine = engine_error(error);
  // The engine error must still hold the typed error and not just its text. kept_if gives a null
  // pointer when it holds no such type, so the ASSERT has to come before the dereference.
  const auto* kept = engine.kept_if<rpc_types::SerializeError>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, error);
  // This converts the original error, not the engine value above, so it covers the overload that
  // calls engine_error itself.
  const auto wire = to_rpc_error(error);
  EXPECT_EQ(wire.kind(), Kind::Message);
  EXPECT_EQ(wire.display(), "serialize response: key must be a string");
}

// A params record that cannot be read is answered as bad params, its reader's message after
// "bad params: ".
TEST(DispatchErrors, AParamsRecordThatCannotBeReadIsAnsweredAsBadParams) {
  // The empty object has no chatId, so the reader fails with "missing field `chatId`", and the
  // conversion puts "bad params: " in front.
  const auto read = rpc_types::read_params<rpc_types::ChatParams>(boost::json::object{});
  ASSERT_FALSE(read);
  const auto wire = to_rpc_error(read.error());
  EXPECT_EQ(wire.kind(), Kind::BadParams);
  EXPECT_EQ(wire.display(), "bad params: missing field `chatId`");
  // The error is built by hand and no nested value is read, so this checks that the message passes
  // through unchanged after the prefix, not the 64-level limit itself.
  const auto deep = to_rpc_error(
      rpc_types::ParamsError{"invalid value: map, expected a value nesting at most 64 levels"});
  EXPECT_EQ(deep.kind(), Kind::BadParams);
  EXPECT_EQ(deep.display(),
            "bad params: invalid value: map, expected a value nesting at most 64 levels");
}

}  // namespace
}  // namespace rovedizi::dispatch
