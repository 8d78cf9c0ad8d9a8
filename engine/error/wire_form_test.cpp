/*
 * Checks the mapping of engine errors to RPC errors with one table, and the keeping of a module's
 * own error value with a second test. Each table row is run through call_kind, to_rpc_error and
 * error_reply, so the in-process kind, the wire kind and the text are held to the same row.
 * RefError stands in for a module's error type and reaches the engine error through
 * EngineError::from.
 */
#include "engine/error/wire_form.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace rovedizi::engine {
namespace {

using rpc::RpcClientError;
using Kind = EngineError::Call::Kind;

// A part's own error type, as a module would write one: its cases and their texts.
struct RefError {
  enum class Case { Missing, Unsafe };
  Case which;
  std::string ref;
};
// Supplies the text of a held RefError: {Missing, "main"} gives "no such ref: main", which the
// table expects unchanged when no kind is attached and behind "bad params: " when the kind is
// BadParams.
std::string to_string(const RefError& e) {
  return (e.which == RefError::Case::Missing ? "no such ref: " : "unsafe ref: ") + e.ref;
}

// What a caller reads from the reply's err text, and the kind a caller on this side decides on.
TEST(WireForm, EachCaseReachesTheCallerAsItsOwnErrorText) {
  struct Case {
    EngineError error;
    // Empty for errors that are not a Call and were given no kind, such as io, token and a plain
    // kept value.
    std::optional<Kind> kind;
    RpcClientError::Kind wire;
    std::string err;
  };
  // The system's wording of ENOENT differs between platforms, so the expected text is built from
  // message() rather than spelled out.
  const std::error_code missing(ENOENT, std::system_category());
  const std::vector<Case> cases = {
      {EngineError::bad_params("title is empty"), Kind::BadParams, RpcClientError::Kind::BadParams,
       "bad params: title is empty"},
      {EngineError::refused("Not allowed"), Kind::Refused, RpcClientError::Kind::Message,
       "Not allowed"},
      {EngineError::not_found("chat not found"), Kind::NotFound, RpcClientError::Kind::Message,
       "chat not found"},
      {EngineError::busy("the checkout is busy"), Kind::Busy, RpcClientError::Kind::Message,
       "the checkout is busy"},
      {EngineError::unavailable("the design broker is unavailable"), Kind::Unavailable,
       RpcClientError::Kind::Message, "the design broker is unavailable"},
      {EngineError::capability("github_rate_limited"), Kind::Capability,
       RpcClientError::Kind::Capability, "capability error: github_rate_limited"},
      {EngineError::unknown_method("Nope"), Kind::UnknownMethod,
       RpcClientError::Kind::UnknownMethod, "unknown method: Nope"},
      {EngineError::transport("dial failed"), Kind::Transport, RpcClientError::Kind::Transport,
       "transport: dial failed"},
      {EngineError::closed(), Kind::Closed, RpcClientError::Kind::Closed, "connection closed"},
      {EngineError::refused("Invalid upload id"), Kind::Refused, RpcClientError::Kind::Message,
       "Invalid upload id"},
      {EngineError::io(missing), std::nullopt, RpcClientError::Kind::Message,
       "io: " + missing.message()},
      {EngineError::token(AccessTokenError::signed_out()), std::nullopt,
       RpcClientError::Kind::Message, "signed out"},
      {EngineError::from(RefError{RefError::Case::Missing, "main"}), std::nullopt,
       RpcClientError::Kind::Message, "no such ref: main"},
      {EngineError::from(RefError{RefError::Case::Unsafe, "-x"}, Kind::BadParams), Kind::BadParams,
       RpcClientError::Kind::BadParams, "bad params: unsafe ref: -x"},
      {EngineError::from(RefError{RefError::Case::Missing, "dev"}, Kind::NotFound), Kind::NotFound,
       RpcClientError::Kind::Message, "no such ref: dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.call_kind(), c.kind) << c.err;
    const RpcClientError wire = to_rpc_error(c.error);
    EXPECT_EQ(wire.kind(), c.wire) << c.err;
    EXPECT_EQ(wire.display(), c.err);
    const rpc::RpcReply reply = error_reply(c.error);
    const auto* sent = std::get_if<RpcClientError>(&reply.outcome);
    // Ends the test here on a null pointer, since the next line dereferences it.
    ASSERT_NE(sent, nullptr) << c.err;
    EXPECT_EQ(*sent, wire);
  }
}

// A caller decides on the part's own value, which survives the engine error's copies.
TEST(WireForm, AKeptErrorKeepsItsValueForTheCallersThatDecideOnIt) {
  const EngineError error = EngineError::from(RefError{RefError::Case::Unsafe, "-x"});
  // The checks below look at the copy, so they fail if copying loses the held value or its type.
  const EngineError copy = error;
  const auto* held = copy.kept_if<RefError>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->which, RefError::Case::Unsafe);
  // Asking for a type other than the held one, or asking an error that holds no value, gives null
  // rather than a failure.
  EXPECT_EQ(copy.kept_if<std::string>(), nullptr);
  EXPECT_EQ(EngineError::refused("x").kept_if<RefError>(), nullptr);
  EXPECT_EQ(debug_form(copy), R"(Kept("unsafe ref: -x"))");
}

}  // namespace
}  // namespace rovedizi::engine
