// A workspace handler's failure as the call's error: the handler's value stays whole, its kind
// says how the call answers.
#include "engine/dispatch/workspace_target.h"

#include <gtest/gtest.h>

#include "engine/error/wire_form.h"

namespace rovedizi::dispatch {
namespace {

using workspace::HandlerError;
using workspace::HandlerErrorKind;
using CallKind = engine::EngineError::Call::Kind;

TEST(WorkspaceError, EachKindAnswersAsItsCallKindWithTheHandlersText) {
  const struct {
    HandlerErrorKind kind;
    std::optional<CallKind> call;
    rpc::RpcClientError::Kind wire;
    std::string shown;
  } cases[] = {
      {HandlerErrorKind::InvalidRequest, CallKind::BadParams, rpc::RpcClientError::Kind::BadParams,
       "bad params: the text"},
      {HandlerErrorKind::NotFound, CallKind::NotFound, rpc::RpcClientError::Kind::Message,
       "the text"},
      {HandlerErrorKind::Forbidden, CallKind::Refused, rpc::RpcClientError::Kind::Message,
       "the text"},
      {HandlerErrorKind::Refused, CallKind::Refused, rpc::RpcClientError::Kind::Message,
       "the text"},
      {HandlerErrorKind::Internal, std::nullopt, rpc::RpcClientError::Kind::Message, "the text"},
  };
  for (const auto& c : cases) {
    const HandlerError handler{c.kind, "the text"};
    const engine::EngineError error = workspace_error(handler);
    EXPECT_EQ(error.call_kind(), c.call) << static_cast<int>(c.kind);
    ASSERT_NE(error.kept_if<HandlerError>(), nullptr) << static_cast<int>(c.kind);
    EXPECT_EQ(*error.kept_if<HandlerError>(), handler);
    const rpc::RpcClientError wire = engine::to_rpc_error(error);
    EXPECT_EQ(wire.kind(), c.wire) << static_cast<int>(c.kind);
    EXPECT_EQ(wire.display(), c.shown) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace rovedizi::dispatch
