// A workspace handler's failure as the call's error: the handler's value stays whole, its kind
// says how the call answers.
#include "engine/dispatch/workspace_target.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/workspace/search/search_error.h"
#include "engine/error/wire_form.h"

namespace rovedizi::dispatch {
namespace {

using workspace::HandlerError;
using workspace::HandlerErrorKind;
using CallKind = engine::EngineError::Call::Kind;

// One failure of each handler kind, all with the same text, is followed through both steps:
// workspace_error picks the call kind, then to_rpc_error makes the form the client sees. With the
// text held constant, differences in the result come from the kind alone.
TEST(WorkspaceError, EachKindAnswersAsItsCallKindWithTheHandlersText) {
  const struct {
    HandlerErrorKind kind;
    // Empty for an internal failure, which carries no call kind.
    std::optional<CallKind> call;
    // Of these five only bad params keeps a kind of its own on the wire. Not found and refused
    // both arrive as a plain message and can be told apart only inside the engine.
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
    // An image worker's failure shows the exception's own text alone.
    const auto handler = HandlerError::from(
        c.kind, workspace::WorkerFailure{workspace::WorkerFailure::Stage::ImageRead, "the text"});
    const engine::EngineError error = workspace_error(handler);
    EXPECT_EQ(error.call_kind(), c.call) << static_cast<int>(c.kind);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(error.kept_if<HandlerError>(), nullptr) << static_cast<int>(c.kind);
    EXPECT_EQ(error.kept_if<HandlerError>()->kind, c.kind);
    EXPECT_EQ(to_string(*error.kept_if<HandlerError>()), "the text");
    const rpc::RpcClientError wire = engine::to_rpc_error(error);
    EXPECT_EQ(wire.kind(), c.wire) << static_cast<int>(c.kind);
    // The "bad params: " prefix is added by the wire form. The kept handler error still reads just
    // "the text", so the prefix must not be written into handler messages, or it would show twice.
    EXPECT_EQ(wire.display(), c.shown) << static_cast<int>(c.kind);
  }
}

// A search's or a repository's refusal reaches the call whole: its own type writes the text, the
// handler's kind says how the call answers.
TEST(WorkspaceError, AnotherModulesErrorAnswersWithItsOwnTextAndTheHandlersKind) {
  using workspace::search::SearchError;
  const engine::EngineError bad = workspace_error(HandlerError::from(
      HandlerErrorKind::InvalidRequest, SearchError::of(SearchError::Kind::QueryTooLong)));
  EXPECT_EQ(bad.call_kind(), CallKind::BadParams);
  const rpc::RpcClientError bad_wire = engine::to_rpc_error(bad);
  EXPECT_EQ(bad_wire.kind(), rpc::RpcClientError::Kind::BadParams);
  EXPECT_EQ(bad_wire.display(), "bad params: query must not exceed 256 characters");
  const auto* held = bad.kept_if<HandlerError>();
  ASSERT_NE(held, nullptr);
  // The search error sits two levels down: the engine error keeps the handler error, and that
  // one's cause keeps the SearchError. Each level is asserted before the next is read, and a
  // caller can still branch on the original kind instead of parsing text.
  ASSERT_TRUE(held->cause);
  ASSERT_NE(held->cause->get_if<SearchError>(), nullptr);
  EXPECT_EQ(held->cause->get_if<SearchError>()->kind, SearchError::Kind::QueryTooLong);

  const engine::EngineError missing = workspace_error(HandlerError::from(
      HandlerErrorKind::NotFound, repos::RepoError::of(repos::RepoError::Kind::NoHomeDir)));
  // Not found has no prefix on the wire, so the client sees the repository's own sentence
  // unchanged.
  EXPECT_EQ(missing.call_kind(), CallKind::NotFound);
  EXPECT_EQ(engine::to_rpc_error(missing).display(), repos::kNoHomeDir);
}

}  // namespace
}  // namespace rovedizi::dispatch
