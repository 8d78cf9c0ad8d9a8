#include "engine/error/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/error/boxed_error.h"

namespace rovedizi::engine {
namespace {

const std::error_code kNotFound(ENOENT, std::system_category());

TEST(EngineError, DisplaysEachCaseWithItsPrefix) {
  struct Case {
    EngineError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {EngineError::token(AccessTokenError::signed_out()), "signed out"},
      {EngineError::token(AccessTokenError::temporarily_unavailable("refresh failed")),
       "access token temporarily unavailable: refresh failed"},
      {EngineError::doc(crdt::DocError::schema("bad")), "doc: schema: bad"},
      {EngineError::doc(crdt::DocError::crdt({crdt::CrdtErrorCode::malformed, ""})),
       "doc: " + crdt::CrdtError{crdt::CrdtErrorCode::malformed, ""}.message()},
      {EngineError::journal(JournalError::io(kNotFound)), "journal: io: " + kNotFound.message()},
      {EngineError::journal(JournalError::json("expected value")), "journal: json: expected value"},
      {EngineError::store(StoreError::sqlite({5, 5, "database is locked"})),
       "store: sqlite: database is locked"},
      {EngineError::store(StoreError::io(kNotFound)), "store: io: " + kNotFound.message()},
      {EngineError::harness(HarnessError::protocol("bad frame")),
       "harness: harness protocol error: bad frame"},
      {EngineError::io(kNotFound), "io: " + kNotFound.message()},
      {EngineError::refused("Invalid upload id"), "Invalid upload id"},
      {EngineError::bad_params("title is empty"), "title is empty"},
      {EngineError::not_found("chat not found"), "chat not found"},
      {EngineError::unknown_method("Nope"), "Nope"},
      {EngineError::closed(), "connection closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.display);
}

TEST(EngineError, DebugFormNamesTheCaseAndItsPayload) {
  struct Case {
    EngineError error;
    std::string compact;
  };
  const std::string os =
      "Os { code: " + std::to_string(ENOENT) + ", message: \"" + kNotFound.message() + "\" }";
  const std::vector<Case> cases = {
      {EngineError::token(AccessTokenError::signed_out()), "Token(SignedOut)"},
      {EngineError::token(AccessTokenError::temporarily_unavailable("say \"hi\" \\ now")),
       R"(Token(TemporarilyUnavailable("say \"hi\" \\ now")))"},
      {EngineError::journal(JournalError::io(kNotFound)), "Journal(Io(" + os + "))"},
      {EngineError::journal(JournalError::json("bad\nline")), R"(Journal(Json("bad\nline")))"},
      {EngineError::io(kNotFound), "Io(" + os + ")"},
      {EngineError::refused("plain"), R"(Refused("plain"))"},
      {EngineError::doc(crdt::DocError::schema("no meta")), R"(Doc(Schema("no meta")))"},
      {EngineError::store(StoreError::sqlite({5, 517, "locked"})),
       R"(Store(Sqlite(SqliteError { code: 5, extended_code: 517, message: "locked" })))"},
      {EngineError::store(StoreError::io(kNotFound)), "Store(Io(" + os + "))"},
      {EngineError::harness(HarnessError::binary_not_found("codex")),
       R"(Harness(BinaryNotFound("codex")))"},
      {EngineError::bad_params("width"), R"(BadParams("width"))"},
      {EngineError::busy("held"), R"(Busy("held"))"},
      {EngineError::closed(), "Closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.error), c.compact);
}

TEST(EngineError, PrettyDebugFormIndentsThePayload) {
  EXPECT_EQ(debug_form(EngineError::token(AccessTokenError::signed_out()), DebugStyle::Pretty),
            "Token(\n    SignedOut,\n)");
  EXPECT_EQ(debug_form(EngineError::token(AccessTokenError::temporarily_unavailable("x")),
                       DebugStyle::Pretty),
            "Token(\n    TemporarilyUnavailable(\n        \"x\",\n    ),\n)");
  EXPECT_EQ(debug_form(EngineError::io(kNotFound), DebugStyle::Pretty),
            "Io(\n    Os {\n        code: " + std::to_string(ENOENT) + ",\n        message: \"" +
                kNotFound.message() + "\",\n    },\n)");
}

TEST(EngineError, SourceIsTheInnerErrorExceptForTokenAndCall) {
  EXPECT_FALSE(source(EngineError::token(AccessTokenError::signed_out())).has_value());
  EXPECT_FALSE(source(EngineError::refused("x")).has_value());
  EXPECT_TRUE(cause_chain(EngineError::refused("x")).empty());

  const auto io = EngineError::io(kNotFound);
  const auto io_source = source(io);
  ASSERT_TRUE(io_source.has_value());
  ASSERT_TRUE(std::holds_alternative<const std::error_code*>(*io_source));
  EXPECT_EQ(*std::get<const std::error_code*>(*io_source), kNotFound);
  EXPECT_EQ(cause_chain(io), std::vector<std::string>{kNotFound.message()});

  const auto journal = EngineError::journal(JournalError::io(kNotFound));
  EXPECT_EQ(cause_chain(journal),
            (std::vector<std::string>{"io: " + kNotFound.message(), kNotFound.message()}));
  const auto store = EngineError::store(StoreError::sqlite({11, 11, "malformed"}));
  ASSERT_TRUE(source(store).has_value());
  EXPECT_TRUE(std::holds_alternative<const StoreError*>(*source(store)));
  EXPECT_EQ(cause_chain(store), (std::vector<std::string>{"sqlite: malformed", "malformed"}));
  // A schema refusal has no cause below the document error itself.
  EXPECT_EQ(cause_chain(EngineError::doc(crdt::DocError::schema("x"))),
            std::vector<std::string>{"schema: x"});
}

TEST(BoxedError, YieldsTheEngineErrorItWasMadeFrom) {
  const auto error = EngineError::journal(JournalError::io(kNotFound));
  const BoxedError boxed = error;
  ASSERT_NE(boxed.get_if<EngineError>(), nullptr);
  EXPECT_EQ(debug_form(*boxed.get_if<EngineError>()), debug_form(error));
  EXPECT_EQ(boxed.get_if<std::string>(), nullptr);
  EXPECT_EQ(boxed.get_if<JournalError>(), nullptr);
  EXPECT_EQ(boxed.display(), "journal: io: " + kNotFound.message());
  EXPECT_EQ(boxed.display_alternate(), "journal: io: " + kNotFound.message() + ": io: " +
                                           kNotFound.message() + ": " + kNotFound.message());
  EXPECT_FALSE(boxed.backtrace().frames.empty());
}

TEST(BoxedError, PlainMessageHoldsNoEngineErrorAndContextChainsCauses) {
  const BoxedError plain("lock failed", {"busy"});
  EXPECT_EQ(plain.get_if<EngineError>(), nullptr);
  const auto wrapped = plain.context("boot failed");
  EXPECT_EQ(wrapped.display(), "boot failed");
  EXPECT_EQ(wrapped.display_alternate(), "boot failed: lock failed: busy");
}

}  // namespace
}  // namespace rovedizi::engine
