/*
 * Checks the link's token order, the wording and kinds of its errors, and the matching of chat and
 * device references, all without an engine. Token tests use real files in a temporary directory
 * and a map in place of the environment. The other tests build errors and rows by hand and compare
 * exact texts, so rewording a message in the link or the lookups means changing the expected
 * strings here.
 */
#include "mcp/engine/engine_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/error.hpp>

#include <fstream>
#include <map>

#include "mcp/engine/lookups.h"
#include "rpc/rpc_error.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::mcp::engine {
namespace {
namespace fs = std::filesystem;

// The lambda owns a copy of the map, so the lookup stays valid after the temporary passed in is
// gone.
util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    // The explicit optional gives both branches a common type; nullopt and a plain string have
    // none.
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

TEST(EngineLink, TokenCandidatesAreDistinctTrimmedAndChatBoundOnesSkipTheAppToken) {
  util::testing::TempDir dir;
  dir.file("ipc-token", "app-token\n");
  dir.file("credential", "chat-token\n");
  LinkConfig config;
  config.data_dir = dir.path();
  // The variable and the data directory's file hold the same token apart from whitespace, so one
  // result proves both the trimming and the removal of duplicates.
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN", "  app-token\n"}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"app-token"});
  // Three different tokens show the order: variable, named file, data directory. A stale first
  // token does not hide the later ones.
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN", "stale"},
                       {"ROVEDIZI_IPC_TOKEN_FILE", (dir.path() / "credential").string()}});
  EXPECT_EQ(token_candidates(config),
            (std::vector<std::string>{"stale", "chat-token", "app-token"}));
  // An empty file variable acts as if it were not set and adds no candidate.
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", ""}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"app-token"});
  // An agent's server never falls back on the application's token.
  config.chat_bound = true;
  // The ipc-token file is still in the directory, so its absence from the result comes from
  // chat_bound alone.
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", (dir.path() / "credential").string()}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"chat-token"});
  // A file that cannot be read gives no candidate rather than an error. The list is then empty,
  // the case in which connect() dials without a token.
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", (dir.path() / "missing").string()}});
  EXPECT_TRUE(token_candidates(config).empty());
}

// The engine's errors as the link hands them on: the RPC error a tool decides on, kept as the
// RPC client gave it, and the text the agent reads when the tool passes it on.
TEST(EngineLinkError, KeepsTheKindOfEachErrorAndTheTextOfTheCall) {
  using rpc::RpcClientError;
  using Kind = RpcClientError::Kind;
  // One error and what must come out of it: its kind, the bare detail from text(), and the whole
  // sentence from to_string().
  struct Case {
    RpcClientError error;
    Kind kind;
    std::string detail;
    std::string text;
  };
  // Several kinds appear twice, once made directly and once parsed from the engine's text, and
  // both must give the same result. The row "a bad params: b" shows that the prefix counts only at
  // the start of a text.
  const Case cases[] = {
      {RpcClientError::unknown_method("X"), Kind::UnknownMethod, "X", "M: unknown method: X"},
      {RpcClientError::bad_params("missing field `a`"), Kind::BadParams, "missing field `a`",
       "M: bad params: missing field `a`"},
      // The engine's refusals and its forwarded links' failures, as the client reads them back.
      {rpc::parse_error_text("bad params: missing field `a`"), Kind::BadParams, "missing field `a`",
       "M: bad params: missing field `a`"},
      {RpcClientError::capability("no"), Kind::Capability, "no", "M: capability error: no"},
      {RpcClientError::transport("broken pipe"), Kind::Transport, "broken pipe",
       "M: transport: broken pipe"},
      {rpc::parse_error_text("transport: broken pipe"), Kind::Transport, "broken pipe",
       "M: transport: broken pipe"},
      {RpcClientError::closed(), Kind::Closed, "", "M: connection closed"},
      {rpc::parse_error_text("connection closed"), Kind::Closed, "", "M: connection closed"},
      {RpcClientError::message("chat not found"), Kind::Message, "chat not found",
       "M: chat not found"},
      {rpc::parse_error_text("a bad params: b"), Kind::Message, "a bad params: b",
       "M: a bad params: b"},
      // A text the client was given as a message stays one: the link reads no text.
      {RpcClientError::message("bad params: b"), Kind::Message, "bad params: b",
       "M: bad params: b"},
  };
  for (const Case& c : cases) {
    // The method is called "M", which is why every expected text starts with "M: ".
    const auto error = EngineLinkError::of_call("M", c.error);
    EXPECT_EQ(error.which, EngineLinkError::Case::CallFailed) << c.text;
    // An ASSERT, because the next lines dereference the pointer. The streamed text tells which row
    // failed.
    ASSERT_NE(error.refusal(), nullptr) << c.text;
    EXPECT_EQ(error.refusal()->kind(), c.kind) << c.text;
    EXPECT_TRUE(error.refused_as(c.kind)) << c.text;
    EXPECT_EQ(error.refusal()->text(), c.detail) << c.text;
    EXPECT_EQ(to_string(error), c.text);
  }
}

// A connection that could not be made, by why: no call was sent, and the agent reads where the
// engine was looked for and what the dial met.
TEST(EngineLinkError, SaysWhyNoConnectionWasMade) {
  using Dial = rpc::ws::DialFailure;
  struct Case {
    EngineLinkError error;
    EngineLinkError::Case which;
    std::string text;
  };
  // Port 9 is only a number to print; the errors are built by their factories and nothing is
  // dialled.
  const Case cases[] = {
      {EngineLinkError::dial_failed(
           9, {Dial::Kind::Transport, boost::asio::error::connection_refused, "ws://127.0.0.1:9"}),
       EngineLinkError::Case::DialFailed,
       "no Rovedizi engine reachable at ws://127.0.0.1:9 (transport: Connection refused) — is "
       "Rovedizi running?"},
      {EngineLinkError::token_rejected(9), EngineLinkError::Case::TokenRejected,
       "no Rovedizi engine reachable at ws://127.0.0.1:9 (transport: ws://127.0.0.1:9 rejected "
       "the IPC token (401 Unauthorized)) — is Rovedizi running?"},
      {EngineLinkError::tokens_refused(9, "/data/ipc-token"), EngineLinkError::Case::TokensRefused,
       "no Rovedizi engine reachable at ws://127.0.0.1:9 (transport: the engine on "
       "127.0.0.1:9 rejected this client's IPC token (401) — it must match /data/ipc-token of "
       "the running engine) — is Rovedizi running?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.which, c.which) << c.text;
    EXPECT_EQ(c.error.refusal(), nullptr) << c.text;
    // The sentence contains "transport:", yet this must not count as a transport error of a sent
    // call, because a tool would then take the call for one that went out.
    EXPECT_FALSE(c.error.refused_as(rpc::RpcClientError::Kind::Transport)) << c.text;
    EXPECT_EQ(to_string(c.error), c.text);
    // The wording changes only failed calls, so Pane gives the same sentence as the default here.
    EXPECT_EQ(to_string(c.error, LinkWording::Pane), c.text);
  }
}

TEST(Lookups, ChatReferencesResolveByIdPrefixAndTitle) {
  // The ids share "ab" three times and "abc" twice, and two titles differ only in case, so each
  // rule can be met alone or in conflict.
  const std::vector<Row> chats = {
      boost::json::object{{"id", "abc-111"}, {"title", "First"}},
      boost::json::object{{"id", "abc-222"}, {"title", "abc"}},
      boost::json::object{{"id", "abd-333"}, {"title", "Twin"}},
      boost::json::object{{"id", "xyz-444"}, {"title", "twin"}},
  };
  // Folds the found id or the error text into one string, so every expectation is a plain
  // comparison.
  auto id_of = [&](std::string_view text) {
    auto found = match_chat(chats, text);
    return found ? text_of(*found, "id").value_or("") : "error: " + found.error().text();
  };
  EXPECT_EQ(id_of("abc-111"), "abc-111");
  EXPECT_EQ(id_of("abd"), "abd-333");
  EXPECT_EQ(id_of("ABC"), "abc-222");  // prefixes are case-sensitive, titles are not
  // No title equals "ab", so the three prefix matches are reported. These ids have seven
  // characters and are shown whole, as the message cuts them only after eight.
  EXPECT_EQ(id_of("ab"),
            "error: 3 chats start with \"ab\"; be more specific: abc-111, abc-222, abd-333");
  // The surrounding spaces are gone from the quoted reference, since matching and messages both
  // use the trimmed text.
  EXPECT_EQ(id_of(" TWIN "), "error: 2 chats are titled \"TWIN\"; use an id: abd-333, xyz-444");
  EXPECT_EQ(id_of("n\"o"),
            "error: no chat matches \"n\\\"o\" (id, id prefix, or exact title); try list_chats");
}

// The chat and device references that name no one row, as the cases a caller decides on with
// the rows they could mean.
TEST(Lookups, ReferencesThatNameNoOneRowAreCases) {
  using Case = ReferenceError::Case;
  // Both rows share the prefix "abc" and, ignoring case, the title, so either kind of ambiguity
  // can be asked for.
  const std::vector<Row> chats = {
      boost::json::object{{"id", "abc-111"}, {"title", "Twin"}},
      boost::json::object{{"id", "abc-222"}, {"title", "twin"}},
  };
  const std::vector<Row> devices = {
      boost::json::object{{"id", "dev-aaaa"}, {"name", "Same"}},
      boost::json::object{{"id", "dev-bbbb"}, {"name", "same"}},
  };
  // Chat and device results are both reduced to an id or an error so that they fit in one table.
  struct Refusal {
    std::expected<std::string, ToolError> found;
    Case which;
    std::vector<std::string> ids;
  };
  auto chat = [&](std::string_view text) -> std::expected<std::string, ToolError> {
    auto found = match_chat(chats, text);
    if (!found) return std::unexpected(found.error());
    return text_of(*found, "id").value_or("");
  };
  // An unknown chat carries no candidates, while an unknown device carries each known one, because
  // its message lists them.
  const Refusal cases[] = {
      {chat("abc"), Case::ChatsSharePrefix, {"abc-111", "abc-222"}},
      {chat("TWIN"), Case::ChatsShareTitle, {"abc-111", "abc-222"}},
      {chat("x"), Case::NoChat, {}},
      {match_device(devices, "SAME"), Case::DevicesShareName, {"dev-aaaa", "dev-bbbb"}},
      {match_device(devices, "dev-"), Case::DeviceIdsSharePrefix, {"dev-aaaa", "dev-bbbb"}},
      {match_device(devices, "x"), Case::NoDevice, {"dev-aaaa", "dev-bbbb"}},
  };
  for (const Refusal& c : cases) {
    ASSERT_FALSE(c.found);
    const auto* kept = c.found.error().kept_if<ReferenceError>();
    ASSERT_NE(kept, nullptr) << c.found.error().text();
    const auto& reference = *kept;
    EXPECT_EQ(reference.which, c.which) << c.found.error().text();
    std::vector<std::string> ids;
    for (const auto& candidate : reference.candidates) ids.push_back(candidate.id);
    // Compares order as well as content: candidates are kept in the order of the rows.
    EXPECT_EQ(ids, c.ids) << c.found.error().text();
  }
}

TEST(Lookups, DeviceReferencesResolveByIdNameAndLongPrefix) {
  const std::vector<Row> devices = {
      boost::json::object{{"id", "dev-aaaa"}, {"name", "Laptop"}},
      boost::json::object{{"id", "dev-bbbb"}, {"name", "Desk"}},
  };
  auto id_of = [&](std::string_view text) {
    auto found = match_device(devices, text);
    return found ? *found : "error: " + found.error().text();
  };
  EXPECT_EQ(id_of("laptop"), "dev-aaaa");
  // Five characters that fit only one id.
  EXPECT_EQ(id_of("dev-b"), "dev-bbbb");
  // Both ids start with "dev", but three characters are too few to be tried as a prefix, so the
  // answer is no match rather than an ambiguity.
  EXPECT_EQ(id_of("dev"),
            "error: no device matches \"dev\"; known: Laptop (dev-aaaa), Desk (dev-bbbb)");
  // The fourth character makes the prefix rule apply, and now both ids match.
  EXPECT_EQ(id_of("dev-"),
            "error: 2 device ids start with \"dev-\"; use more of the id: dev-aaaa, dev-bbbb");
}

// A reference is named between double quotes with its quotes, backslashes and control
// characters escaped, C1 controls among them; other characters stay as they are.
TEST(Lookups, QuotedReferencesEscapeQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\u0085\u009f", "\"\\u{85}\\u{9f}\""},
      {"é ü", "\"é ü\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_text(text), quoted) << text;
  // With no chats the search falls through to its last error, which shows that messages go through
  // the same quoting.
  EXPECT_EQ(match_chat({}, "x\u0085y").error().text(),
            "no chat matches \"x\\u{85}y\" (id, id prefix, or exact title); try list_chats");
}

}  // namespace
}  // namespace rovedizi::mcp::engine
