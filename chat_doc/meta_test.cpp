/*
 * Exercises the meta readers and writers on in-memory documents, then a snapshot round trip and
 * the error texts. Values the writers would not produce are planted straight into the map, to show
 * how the readers treat them. Where a call must write nothing, the document version is taken
 * before it and compared afterwards, since reading the value back could not tell a repeated write
 * from none.
 */
#include "chat_doc/meta.h"

#include <gtest/gtest.h>

#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"

namespace rovedizi::chat_doc::schema {
namespace {

// value() throws when creation fails, which fails the test at once.
ChatDocPtr fresh(std::string_view id = "chat-1") {
  return write_schema_version(id).value();
}

// Goes around the schema writers, so a test can store a wrong type or broken text under any key.
// It returns void because ASSERT_TRUE needs that; a failed assertion leaves only this helper.
void put_meta(ChatDoc& doc, std::string_view key, crdt::Value value) {
  ASSERT_TRUE(doc.meta().insert(key, std::move(value)).has_value());
  commit(doc);
}

TEST(MetaTest, FreshDocumentReadsEmpty) {
  auto doc = fresh();
  EXPECT_EQ(read_chat_id(*doc), "chat-1");
  auto version = doc->meta().get("schemaVersion");
  ASSERT_TRUE(version.has_value());
  // The map holds the version as a 64-bit integer value, so the comparison checks the type as well
  // as the number.
  EXPECT_EQ(std::get<crdt::Value>(*version), crdt::Value(std::int64_t{1}));
  EXPECT_FALSE(read_context_usage(*doc).has_value());
  EXPECT_TRUE(read_provider_sessions(*doc).empty());
  EXPECT_FALSE(provider_switched(*doc));
  EXPECT_FALSE(fork_history_session(*doc).has_value());
  EXPECT_TRUE(read_messages(*doc).value().empty());
  EXPECT_TRUE(read_commands(*doc).value().empty());
  EXPECT_TRUE(read_queue(*doc).empty());
  EXPECT_EQ(doc->messages().size(), 0u);
}

TEST(MetaTest, ContextUsageMergesAndWritesOnlyChanges) {
  auto doc = fresh();
  ASSERT_TRUE(write_context_usage(*doc, 100, 2000).has_value());
  EXPECT_EQ(read_context_usage(*doc), (ContextUsage{100, 2000}));
  // Taken after the first write, so the two calls below must both leave it alone: one repeats the
  // stored counts, the other gives no tokens and a window of 0.
  auto version = doc->document().version();
  ASSERT_TRUE(write_context_usage(*doc, 100, 2000).has_value());
  ASSERT_TRUE(write_context_usage(*doc, std::nullopt, 0).has_value());
  EXPECT_EQ(doc->document().version(), version) << "unchanged counts write nothing";
  ASSERT_TRUE(write_context_usage(*doc, 150, 0).has_value());
  EXPECT_EQ(read_context_usage(*doc), (ContextUsage{150, 2000})) << "a window of 0 keeps the old";
  // Pins the stored form: a single JSON string with tokens before window.
  auto stored = doc->meta().get("contextUsage");
  EXPECT_EQ(std::get<crdt::Value>(*stored), crdt::Value(R"({"tokens":150,"window":2000})"));
}

TEST(MetaTest, ClearingContextUsageRemovesItAndCommitsOnlyWhenThereWasOne) {
  auto doc = fresh();
  auto version = doc->document().version();
  ASSERT_TRUE(clear_context_usage(*doc).has_value());
  EXPECT_EQ(doc->document().version(), version) << "nothing to clear writes nothing";
  ASSERT_TRUE(write_context_usage(*doc, 100, 2000).has_value());
  ASSERT_TRUE(clear_context_usage(*doc).has_value());
  EXPECT_FALSE(read_context_usage(*doc).has_value());
  // Checks the raw map as well, because the reader would also report absent for an entry that is
  // present but unreadable.
  EXPECT_FALSE(doc->meta().get("contextUsage").has_value());
}

TEST(MetaTest, ContextUsageReaderIsTolerant) {
  struct Case {
    crdt::Value stored;
    std::optional<ContextUsage> expected;
  };
  // A missing or null count reads as absent and the other count survives. A count that is
  // negative, fractional or too large rejects the whole usage, so window 9 is lost beside tokens
  // -1; 18446744073709551616 is one more than a 64-bit unsigned integer holds. Repeated keys,
  // trailing text, text that is not JSON and a non-string value are rejected too.
  const Case cases[] = {
      {crdt::Value(R"({"tokens":5})"), ContextUsage{5, std::nullopt}},
      {crdt::Value(R"({"tokens":null,"window":9})"), ContextUsage{std::nullopt, 9}},
      {crdt::Value(R"({"tokens":-1,"window":9})"), std::nullopt},
      {crdt::Value(R"({"tokens":1.5})"), std::nullopt},
      {crdt::Value(R"({"tokens":18446744073709551616})"), std::nullopt},
      {crdt::Value(R"({"tokens":1,"tokens":2})"), std::nullopt},
      {crdt::Value(R"({"tokens":1} x)"), std::nullopt},
      {crdt::Value(R"(not json)"), std::nullopt},
      {crdt::Value(std::int64_t{5}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = fresh();
    put_meta(*doc, "contextUsage", c.stored);
    EXPECT_EQ(read_context_usage(*doc), c.expected);
  }
}

TEST(MetaTest, ProviderSessions) {
  auto doc = fresh();
  ProviderSessionMark codex{"s-codex", "/w", std::nullopt};
  ProviderSessionMark claude{"s-claude", "", "m7"};
  ASSERT_TRUE(record_provider_session(*doc, "codex", codex).has_value());
  ASSERT_TRUE(record_provider_session(*doc, "claude-code", claude).has_value());
  EXPECT_EQ(read_provider_session(*doc, "codex"), codex);
  auto stored = std::get<crdt::Value>(*doc->meta().get("providerSessions"));
  // Codex was recorded first, yet claude-code comes first in the text because keys are written in
  // byte order. The empty cwd is written out, and the absent seen of codex is left out.
  EXPECT_EQ(stored, crdt::Value(R"({"claude-code":{"sessionId":"s-claude","cwd":"","seen":"m7"},)"
                                R"("codex":{"sessionId":"s-codex","cwd":"/w"}})"));
  auto version = doc->document().version();
  ASSERT_TRUE(record_provider_session(*doc, "codex", codex).has_value());
  EXPECT_EQ(doc->document().version(), version) << "an identical mark writes nothing";

  put_meta(*doc, "providerSessions", crdt::Value("{broken"));
  EXPECT_TRUE(read_provider_sessions(*doc).empty());
  // Broken text reads as no sessions, so this call starts from an empty map and the stored result
  // holds pi alone.
  ASSERT_TRUE(record_provider_session(*doc, "pi", codex).has_value());
  EXPECT_EQ(read_provider_sessions(*doc), (ProviderSessions{{"pi", codex}}));

  put_meta(*doc, "providerSessions", crdt::Value(R"({"a":{"sessionId":"x"}})"));
  // A mark with only sessionId is valid, and its missing cwd reads as an empty string.
  EXPECT_EQ(read_provider_session(*doc, "a"), (ProviderSessionMark{"x", "", std::nullopt}));
  // The mark under "a" is the one that was readable just before; it is dropped because "b" has no
  // sessionId.
  put_meta(*doc, "providerSessions", crdt::Value(R"({"a":{"sessionId":"x"},"b":{"cwd":"/"}})"));
  EXPECT_TRUE(read_provider_sessions(*doc).empty()) << "one mark without sessionId empties all";
}

TEST(MetaTest, FlagsAndForkHistory) {
  auto doc = fresh();
  // A string, not a boolean, so the flag reads as false and the setter below replaces the entry.
  put_meta(*doc, "providerSwitched", crdt::Value("true"));
  EXPECT_FALSE(provider_switched(*doc));
  ASSERT_TRUE(set_provider_switched(*doc, true).has_value());
  EXPECT_TRUE(provider_switched(*doc));

  ASSERT_TRUE(set_fork_history_session(*doc, "history").has_value());
  EXPECT_EQ(fork_history_session(*doc), "history");
  auto version = doc->document().version();
  ASSERT_TRUE(set_fork_history_session(*doc, "history").has_value());
  EXPECT_EQ(doc->document().version(), version);
}

TEST(MetaTest, SnapshotImportAndErrors) {
  auto doc = fresh("chat-9");
  ASSERT_TRUE(write_context_usage(*doc, 1, 2).has_value());
  auto bytes = export_snapshot(*doc);
  ASSERT_TRUE(bytes.has_value());
  // Does not go through write_schema_version, so the chatId read below can only come from the
  // imported snapshot.
  ChatDoc copy;
  auto status = import_with_origin(copy, *bytes, "replay");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // Nothing is left waiting for earlier changes, as the snapshot carries the whole document.
  EXPECT_FALSE(status->has_pending());
  EXPECT_EQ(read_chat_id(copy), "chat-9");
  EXPECT_EQ(read_context_usage(copy), (ContextUsage{1, 2}));

  // The failed result is kept, since its error is the cause used for the error checks below.
  auto bad = import_with_origin(copy, "not a document", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(read_chat_id(copy), "chat-9") << "a failed import changes nothing";

  EXPECT_EQ(crdt::DocError::schema("streaming entry map missing").message(),
            "schema: streaming entry map missing");
  // A wrapped library error shows its own text unchanged, while a schema error puts "schema: " in
  // front.
  crdt::DocError crdt_error = crdt::DocError::crdt(bad.error());
  EXPECT_EQ(crdt_error.message(), bad.error().message());
  // crdt_cause gives the library error for this kind and null for a schema error made from plain
  // text.
  ASSERT_NE(crdt_error.crdt_cause(), nullptr);
  EXPECT_EQ(crdt::DocError::schema("x").crdt_cause(), nullptr);
  // A schema error the library caused keeps the library's error itself and shows its text.
  const crdt::DocError refused = crdt::DocError::schema(bad.error());
  EXPECT_EQ(refused.message(), "schema: " + bad.error().message());
  ASSERT_TRUE(refused.is_schema());
  const auto& schema = std::get<crdt::DocError::Schema>(refused.value);
  ASSERT_TRUE(schema.cause);
  // The code survives the wrapping, so a caller can still tell library failures apart without
  // reading the message.
  EXPECT_EQ(schema.cause->code, bad.error().code);
  EXPECT_EQ(crdt::DocError::json(util::JsonError{"missing field `id`"}).message(),
            "missing field `id`");
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
