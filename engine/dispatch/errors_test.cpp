#include "engine/dispatch/errors.h"

#include <gtest/gtest.h>

namespace rovedizi::dispatch {
namespace {

using Kind = rpc::RpcClientError::Kind;

TEST(DispatchErrors, AMutationRefusalKeepsItsKindAndTextOnTheWire) {
  using Mutation = registry::MutationError;
  struct Case {
    Mutation error;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {{Mutation::Kind::BadParams, "unknown op `x`"},
       Kind::BadParams,
       "bad params: unknown op `x`"},
      {{Mutation::Kind::Message, "chat not found"}, Kind::Message, "chat not found"},
      {{Mutation::Kind::Message, "bad params: a message that only looks like one"},
       Kind::Message,
       "bad params: a message that only looks like one"},
  };
  for (const auto& c : cases) {
    const auto wire = to_rpc_error(c.error);
    EXPECT_EQ(wire.kind(), c.kind) << c.display;
    EXPECT_EQ(wire.display(), c.display);
  }
}

TEST(DispatchErrors, AResultThatCannotBeWrittenStaysItsOwnErrorUntilTheWire) {
  const rpc_types::SerializeError error{"key must be a string"};
  const EngineError engine = engine_error(error);
  const auto* kept = engine.kept_if<rpc_types::SerializeError>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, error);
  const auto wire = to_rpc_error(error);
  EXPECT_EQ(wire.kind(), Kind::Message);
  EXPECT_EQ(wire.display(), "serialize response: key must be a string");
}

}  // namespace
}  // namespace rovedizi::dispatch
