#include "engine/chats/sessions/run_helpers.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "chat_doc/tool_call.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/sessions/live_session.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/segments.h"
#include "harness/testing/temp_dir.h"
#include "util/read_file.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
namespace fs = std::filesystem;

MessagePart unknown_tool(std::string name, std::optional<boost::json::value> input = std::nullopt) {
  MessagePart::Tool tool;
  tool.id = "t1";
  tool.call.value = chat_doc::ToolCall::Unknown{std::move(name), std::move(input)};
  return MessagePart{tool};
}

std::string stored_name(const MessagePart& part) {
  auto out = stored_parts({part});
  const auto& tool = std::get<MessagePart::Tool>(out[0].value);
  return std::get<chat_doc::ToolCall::Unknown>(tool.call.value).name;
}

// What a provider session has seen: the turn's message at its start, the newest entry at the
// turn's end, never a position before the one recorded for the same session, and nothing in a
// chat that never changed provider.
TEST(ProviderSessionMark, RecordsWhatTheSessionHasSeen) {
  using chat_doc::EntryRole;
  const proto::HarnessKind kind = proto::HarnessKind::Codex;
  auto transcript = [](chat_doc::ChatDoc& doc, std::vector<std::string> ids, bool switched) {
    for (const auto& id : ids) {
      chat_doc::SessionMessageEntry e;
      e.id = id;
      e.role = id.starts_with("u") ? EntryRole::User : EntryRole::Assistant;
      e.parts.push_back(MessagePart{MessagePart::Text{"t0", id}});
      ASSERT_TRUE(chat_doc::schema::append_message(doc, e).has_value());
    }
    if (switched) {
      ASSERT_TRUE(chat_doc::schema::set_provider_switched(doc, true).has_value());
    }
  };
  struct Step {
    std::string session;
    std::optional<std::string> message;
  };
  struct Case {
    const char* name;
    bool switched;
    std::vector<Step> steps;
    std::optional<std::string> seen;  // none: no mark at all when `written` is false
    bool written;
  };
  const std::vector<Case> cases = {
      {"turn start", true, {{"s1", "u2"}}, "u2", true},
      {"turn end", true, {{"s1", std::nullopt}}, "a2", true},
      {"start of a message not in the transcript", true, {{"s1", "gone"}}, std::nullopt, true},
      {"never back for the same session", true, {{"s1", std::nullopt}, {"s1", "u1"}}, "a2", true},
      {"forward for the same session", true, {{"s1", "u1"}, {"s1", std::nullopt}}, "a2", true},
      {"a new session starts over", true, {{"s1", std::nullopt}, {"s2", "u1"}}, "u1", true},
      {"kept when nothing new is known", true, {{"s1", "u1"}, {"s1", "gone"}}, "u1", true},
      {"never switched", false, {{"s1", std::nullopt}}, std::nullopt, false},
      {"no session id", true, {{"", std::nullopt}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_doc::ChatDoc doc;
    transcript(doc, {"u1", "a1", "u2", "a2"}, c.switched);
    for (const Step& step : c.steps)
      write_provider_session(doc, "c1", kind, step.session, "/w", step.message);
    auto mark = chat_doc::schema::read_provider_session(doc, kind.wire_name());
    ASSERT_EQ(mark.has_value(), c.written);
    if (!mark) continue;
    EXPECT_EQ(mark->session_id, c.steps.back().session);
    EXPECT_EQ(mark->cwd, "/w");
    EXPECT_EQ(mark->seen, c.seen);
  }
}

// A turn is on its way while a pending run or steer command names a message the transcript
// does not hold yet (a steer without a message id goes by its command's id); a command that was
// carried out, or whose message is in the transcript, is not.
TEST(PromptOnItsWay, PendingRunsAndSteersWhoseMessageIsNotInTheTranscript) {
  using chat_doc::SessionCommandPayload;
  using chat_doc::SessionCommandStatus;
  auto run = [](std::string id) {
    SessionCommandPayload::Run r;
    r.message_id = std::move(id);
    return SessionCommandPayload{r};
  };
  auto steer = [](std::optional<std::string> id) {
    SessionCommandPayload::Steer s;
    s.prompt = "more";
    s.message_id = std::move(id);
    return SessionCommandPayload{s};
  };
  struct Case {
    const char* name;
    SessionCommandPayload payload;
    SessionCommandStatus status;
    bool on_its_way;
  };
  const std::vector<Case> cases = {
      {"pending run of a new message", run("m-new"), SessionCommandStatus::Pending, true},
      {"pending run of a message already there", run("u1"), SessionCommandStatus::Pending, false},
      {"carried out run", run("m-new"), SessionCommandStatus::Applied, false},
      {"pending steer of a new message", steer("m-new"), SessionCommandStatus::Pending, true},
      {"pending steer already there", steer("u1"), SessionCommandStatus::Pending, false},
      {"pending steer without a message id", steer(std::nullopt), SessionCommandStatus::Pending,
       true},
      {"stop", SessionCommandPayload{SessionCommandPayload::Interrupt{}},
       SessionCommandStatus::Pending, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_doc::ChatDoc doc;
    chat_doc::SessionMessageEntry said;
    said.id = "u1";
    said.role = chat_doc::EntryRole::User;
    said.parts.push_back(MessagePart{MessagePart::Text{"t0", "hi"}});
    ASSERT_TRUE(chat_doc::schema::append_message(doc, said).has_value());
    EXPECT_FALSE(prompt_on_its_way(doc));
    chat_doc::SessionCommandEntry command;
    command.id = "cmd-1";
    command.payload = c.payload;
    command.status = c.status;
    ASSERT_TRUE(chat_doc::schema::write_command(doc, command).has_value());
    EXPECT_EQ(prompt_on_its_way(doc), c.on_its_way);
  }
}

chat_doc::SessionMessageEntry entry_of(std::string id, chat_doc::EntryRole role,
                                       std::vector<MessagePart> parts) {
  chat_doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.status = chat_doc::EntryStatus::Complete;
  e.parts = std::move(parts);
  return e;
}

MessagePart switch_to(std::optional<std::string> harness) {
  return MessagePart{MessagePart::Switch{"s", "A", "B", "codex", std::move(harness)}};
}

// The newest switch or fork part decides, within a message the first of its parts.
TEST(LastSwitchedHarness, TheNewestMarkerDecides) {
  using chat_doc::EntryRole;
  using Found = LastSwitch::Found;
  const MessagePart text{MessagePart::Text{"t", "hi"}};
  const MessagePart fork{MessagePart::Fork{"f", "chat-0", "Plan"}};
  struct Case {
    const char* name;
    std::vector<chat_doc::SessionMessageEntry> messages;
    Found found;
    proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  };
  const std::vector<Case> cases = {
      {"no messages", {}, Found::Unknown},
      {"no marker", {entry_of("u", EntryRole::User, {text})}, Found::Unknown},
      {"a switch",
       {entry_of("s", EntryRole::System, {switch_to("pi")}),
        entry_of("u", EntryRole::User, {text})},
       Found::Harness,
       proto::HarnessKind::Pi},
      {"the newest switch",
       {entry_of("s1", EntryRole::System, {switch_to("pi")}),
        entry_of("s2", EntryRole::System, {switch_to("codex")})},
       Found::Harness,
       proto::HarnessKind::Codex},
      {"a fork after a switch",
       {entry_of("s", EntryRole::System, {switch_to("pi")}),
        entry_of("f", EntryRole::System, {fork})},
       Found::Unknown},
      {"a switch after a fork",
       {entry_of("f", EntryRole::System, {fork}),
        entry_of("s", EntryRole::System, {switch_to("pi")})},
       Found::Harness,
       proto::HarnessKind::Pi},
      {"the first part of one message",
       {entry_of("m", EntryRole::System, {fork, switch_to("pi")})},
       Found::Unknown},
      {"a switch to no family",
       {entry_of("s", EntryRole::System, {switch_to(std::nullopt)})},
       Found::None},
      {"a switch to an unknown family",
       {entry_of("s", EntryRole::System, {switch_to("nobody")})},
       Found::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LastSwitch got = last_switched_harness(c.messages);
    EXPECT_EQ(got.found, c.found);
    if (c.found == Found::Harness) {
      EXPECT_EQ(got.harness, c.harness);
    }
  }
}

// A switch decides on the messages as they stand when it inserts its marker: a marker written
// after the start read the transcript (a peer's, or another start's) is read again, so the
// switch sees the family it names instead of writing a second marker.
TEST(SwitchReading, AWriteSinceTheReadIsReadAgain) {
  using chat_doc::EntryRole;
  chat_doc::ChatDoc doc;
  for (const auto& e :
       {entry_of("u1", EntryRole::User, {MessagePart{MessagePart::Text{"t", "hello"}}}),
        entry_of("a1", EntryRole::Assistant, {MessagePart{MessagePart::Text{"t", "hi"}}})})
    ASSERT_TRUE(chat_doc::schema::append_message(doc, e).has_value());
  StartTranscript read;
  read.version = doc.document().version();
  chat_doc::SharedEntryList entries;
  auto messages = chat_doc::schema::read_messages(doc);
  ASSERT_TRUE(messages.has_value());
  for (auto& m : *messages)
    entries.push_back(std::make_shared<const chat_doc::SessionMessageEntry>(std::move(m)));
  read.entries = std::move(entries);

  // Unchanged: the read's own entries, from the last reply on.
  auto tail = switch_reading(doc, read);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].id, "a1");
  EXPECT_EQ(last_switched_harness(tail).found, LastSwitch::Found::Unknown);

  ASSERT_TRUE(chat_doc::schema::append_message(
                  doc, entry_of("switch:1", EntryRole::System, {switch_to("pi")}))
                  .has_value());
  tail = switch_reading(doc, read);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().id, "switch:1");
  const LastSwitch now = last_switched_harness(tail);
  EXPECT_EQ(now.found, LastSwitch::Found::Harness);
  EXPECT_EQ(now.harness, proto::HarnessKind::Pi);
}

// The latest marked entry by a walk back through every entry.
std::optional<std::size_t> latest_marked_whole(const chat_doc::SharedEntryList& list) {
  for (std::size_t i = list.size(); i-- > 0;) {
    if (holds_switch_mark(*list[i])) return i;
  }
  return std::nullopt;
}

// Every image and tool call id of the list, in order, by a walk through every entry.
ShownIds shown_whole(const chat_doc::SharedEntryList& list) {
  return shown_ids(list, 0, list.size());
}

// The ids kept per chunk, in list order.
ShownIds flattened(const std::vector<ShownIds>& chunks) {
  ShownIds out;
  for (const auto& ids : chunks) {
    out.images.insert(out.images.end(), ids.images.begin(), ids.images.end());
    out.tools.insert(out.tools.end(), ids.tools.begin(), ids.tools.end());
  }
  return out;
}

// The markers and the shown ids kept per chunk answer as a walk through the whole list does,
// through a long list's life as the change tracker's lists change: appends across chunk ends, a
// marker added, one replaced by an unmarked entry, a list read afresh with every chunk new, a
// shorter list.
TEST(TranscriptMarks, AnswerAsTheWholeWalkAsTheListChanges) {
  using chat_doc::EntryRole;
  using chat_doc::SharedEntryList;
  const MessagePart text{MessagePart::Text{"t", "hi"}};
  const MessagePart fork{MessagePart::Fork{"f", "chat-0", "Plan"}};
  auto shared = [](chat_doc::SessionMessageEntry e) {
    return std::make_shared<const chat_doc::SessionMessageEntry>(std::move(e));
  };
  // A reply shows a tool call, and every seventh entry an image.
  auto plain = [&](std::size_t i) {
    std::vector<MessagePart> parts{text};
    if (i % 2 == 1) {
      MessagePart::Tool tool;
      tool.id = "tool-" + std::to_string(i);
      parts.push_back(MessagePart{std::move(tool)});
    }
    if (i % 7 == 0)
      parts.push_back(MessagePart{MessagePart::Image{"img-" + std::to_string(i), "p", "n", "m"}});
    return shared(entry_of("e" + std::to_string(i),
                           i % 2 == 0 ? EntryRole::User : EntryRole::Assistant, std::move(parts)));
  };
  using Edit = std::function<void(SharedEntryList&)>;
  auto append = [&](std::size_t n) {
    return Edit([&, n](SharedEntryList& l) {
      for (std::size_t i = 0; i < n; ++i) l.push_back(plain(l.size()));
    });
  };
  auto mark_at = [&](std::size_t at, MessagePart part) {
    return Edit([&, at, part](SharedEntryList& l) {
      l.set(at, shared(entry_of("m" + std::to_string(at), EntryRole::System, {text, part})));
    });
  };
  auto unmark_at = [&](std::size_t at) {
    return Edit([&, at](SharedEntryList& l) { l.set(at, plain(at)); });
  };
  auto read_afresh = Edit([&](SharedEntryList& l) {
    SharedEntryList fresh;
    for (const auto& e : l) fresh.push_back(shared(*e));
    l = std::move(fresh);
  });
  auto keep_first = [&](std::size_t n) {
    return Edit([&, n](SharedEntryList& l) {
      SharedEntryList shorter;
      for (std::size_t i = 0; i < n; ++i) shorter.push_back(l[i]);
      l = std::move(shorter);
    });
  };
  const struct Step {
    const char* name;
    Edit edit;
  } steps[] = {
      {"empty", [](SharedEntryList&) {}},
      {"no marker in three chunks", append(150)},
      {"a switch in the first chunk", mark_at(3, switch_to("pi"))},
      {"appends across a chunk end", append(100)},
      {"a fork in the last chunk", mark_at(249, fork)},
      {"the newest marker taken out", unmark_at(249)},
      {"a marker in a middle chunk", mark_at(130, switch_to("codex"))},
      {"read afresh", read_afresh},
      {"the older marker taken out", unmark_at(3)},
      {"one entry more", append(1)},
      {"a shorter list", keep_first(100)},
      {"no marker left", unmark_at(3)},
      {"a fork at the shorter list's end", mark_at(99, fork)},
  };
  TranscriptMarks marks;
  SharedEntryList list;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit(list);
    EXPECT_EQ(marks.switches.latest(list), latest_marked_whole(list));
    const ShownIds kept = flattened(marks.shown.of(list, shown_ids));
    const ShownIds whole = shown_whole(list);
    EXPECT_EQ(kept.images, whole.images);
    EXPECT_EQ(kept.tools, whole.tools);
  }
}

TEST(StoredParts, UnknownToolNamesAreGivenTheirDisplayName) {
  const std::string long_name(300, 'x');
  const std::string agent_long = "Agent: " + std::string(293, 'h') + "html";
  struct Case {
    MessagePart part;
    std::string expected;
  } cases[] = {
      {unknown_tool("mcp__srv__show_html_v2"), "show_html"},
      {unknown_tool("x_html_preview"), "html_preview"},
      {unknown_tool("render", boost::json::parse(R"({"html":"<p>"})")), "show_html"},
      {unknown_tool("render", boost::json::parse(R"({"text":"a"})")), "render"},
      {unknown_tool("tool \"html\" thing"), "show_html"},
      {unknown_tool(long_name), std::string(200, 'x')},
      {unknown_tool(agent_long), agent_long.substr(0, 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_name(c.part), c.expected);
}

TEST(Segments, SegmentTextJoinsTextPartsOnly) {
  std::vector<MessagePart> parts{MessagePart{MessagePart::Text{"a1", "a"}}, unknown_tool("x"),
                                 MessagePart{MessagePart::Text{"b1", "b"}}};
  EXPECT_EQ(segment_text(parts), "a\nb");
}

TEST(Segments, EmptySegmentWritesNothing) {
  auto doc = chat_doc::schema::write_schema_version("c1").value();
  Segment segment;
  segment.restart("s1", 1);
  EXPECT_TRUE(sync_segment(*doc, segment, "d").has_value());
  EXPECT_TRUE(
      finish_segment(*doc, segment, "d", chat_doc::schema::EntryOutcome::Complete).has_value());
  EXPECT_FALSE(segment.entry.has_value());
}

TEST(SubagentDocId, PlainIdsStandHashedOnesAreSixteenHexDigits) {
  EXPECT_EQ(subagent_doc_id("c1", "tool_A-1"), "c1--sub--tool_A-1");
  auto hashed = subagent_doc_id("c1", "a/b");
  EXPECT_EQ(hashed.size(), std::string("c1--sub--").size() + 16);
  EXPECT_NE(hashed, subagent_doc_id("c1", "a/c"));
  auto long_id = subagent_doc_id("c1", std::string(125, 'a'));
  EXPECT_EQ(long_id.size(), std::string("c1--sub--").size() + 16);
}

TEST(GitConfigCount, ReadsOnlyPlainDecimals) {
  std::map<std::string, std::uint64_t> cases{{"+1", 1},
                                             {" 1 ", 1},
                                             {"-1", 0},
                                             {"+", 0},
                                             {"x", 0},
                                             {"12", 12},
                                             {"99999999999999999999999", 0}};
  for (const auto& [text, value] : cases) EXPECT_EQ(git_config_count(text), value) << text;
}

TEST(CommitHooks, PointGitAtTheHooksAfterTheEnginesOwnPairs) {
  harness::testing::TempDir dir;
  const fs::path hooks = dir.path() / "git-hooks";
  std::map<std::string, std::string> engine_env{{"GIT_CONFIG_COUNT", "2"},
                                                {"GIT_CONFIG_KEY_0", "a.b"},
                                                {"GIT_CONFIG_VALUE_0", "1"},
                                                {"GIT_CONFIG_KEY_1", "c.d"},
                                                {"GIT_CONFIG_VALUE_1", "2"}};
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = engine_env.find(k);
    return it == engine_env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  harness::RunConfig config;
  install_commit_hooks(config, hooks, lookup);
  EXPECT_EQ(config.environment["GIT_CONFIG_COUNT"], "3");
  EXPECT_EQ(config.environment["GIT_CONFIG_KEY_0"], "a.b");
  EXPECT_EQ(config.environment["GIT_CONFIG_KEY_2"], "core.hooksPath");
  EXPECT_EQ(config.environment["GIT_CONFIG_VALUE_2"], hooks.string());
  EXPECT_EQ(util::read_file(hooks / "commit-msg").value(), hook_script(kCommitTrailer));
  EXPECT_EQ(fs::status(hooks / "pre-push").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Without any variable the hooks path is pair 0.
  harness::RunConfig bare;
  install_commit_hooks(bare, hooks, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(bare.environment["GIT_CONFIG_COUNT"], "1");
  EXPECT_EQ(bare.environment["GIT_CONFIG_KEY_0"], "core.hooksPath");
}

// The hooks' pair follows the pairs the environment holds from 0 on, whatever the count claims:
// git stops at the same place, and a count near 2^64 is not walked.
TEST(CommitHooks, TheHooksPairFollowsThePairsPresentNotTheClaimedCount) {
  harness::testing::TempDir dir;
  const fs::path hooks = dir.path() / "git-hooks";
  struct Case {
    const char* count;
    std::vector<std::uint64_t> pairs;  // indexes with a key and a value
    std::uint64_t hooks_pair;
  };
  const Case cases[] = {
      {"1000", {0, 1}, 2},
      {"3", {0, 2}, 1},
      {"2", {0, 1, 2}, 2},
      {"18446744073709551609", {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::map<std::string, std::string> engine_env{{"GIT_CONFIG_COUNT", c.count}};
    for (std::uint64_t i : c.pairs) {
      engine_env["GIT_CONFIG_KEY_" + std::to_string(i)] = "k.v" + std::to_string(i);
      engine_env["GIT_CONFIG_VALUE_" + std::to_string(i)] = std::to_string(i);
    }
    auto lookup = [&](const std::string& k) -> std::optional<std::string> {
      auto it = engine_env.find(k);
      return it == engine_env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    harness::RunConfig config;
    install_commit_hooks(config, hooks, lookup);
    const std::string at = std::to_string(c.hooks_pair);
    EXPECT_EQ(config.environment["GIT_CONFIG_COUNT"], std::to_string(c.hooks_pair + 1));
    EXPECT_EQ(config.environment["GIT_CONFIG_KEY_" + at], "core.hooksPath");
    EXPECT_EQ(config.environment["GIT_CONFIG_VALUE_" + at], hooks.string());
    for (std::uint64_t i = 0; i < c.hooks_pair; ++i)
      EXPECT_EQ(config.environment["GIT_CONFIG_KEY_" + std::to_string(i)],
                "k.v" + std::to_string(i));
  }
}

chat_doc::SessionMessageEntry entry(std::string id, chat_doc::EntryRole role, std::string text) {
  chat_doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts.push_back(MessagePart{MessagePart::Text{"t0", std::move(text)}});
  return e;
}

TEST(Handover, NothingWithoutASwitchOrAParentAndNothingForSlashCommands) {
  HandoverInput input;
  input.transcript = {entry("u1", chat_doc::EntryRole::User, "hi")};
  EXPECT_FALSE(handover_prompt(input, "next", std::nullopt, false, std::nullopt));
  input.provider_switched = true;
  EXPECT_FALSE(handover_prompt(input, "/compact", std::nullopt, false, std::nullopt));
  EXPECT_TRUE(handover_prompt(input, "next", std::nullopt, false, std::nullopt));
}

TEST(Handover, MatchingMarkHandsOverOnlyWhatTheSessionMissed) {
  HandoverInput input;
  input.provider_switched = true;
  input.transcript = {entry("u1", chat_doc::EntryRole::User, "old"),
                      entry("a1", chat_doc::EntryRole::Assistant, "seen"),
                      entry("u2", chat_doc::EntryRole::User, "missed")};
  input.has_mark = true;
  input.mark_session = "s1";
  input.mark_seen = "a1";
  auto text = handover_prompt(input, "now", std::nullopt, true, std::string("s1"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("While you were away"));
  EXPECT_NE(text->find(R"([{"role":"user","text":"missed"}])"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with("</conversation>\n\nnow"));
  // Seen is the newest entry: nothing is left to hand over.
  input.mark_seen = "u2";
  EXPECT_FALSE(handover_prompt(input, "now", std::nullopt, true, std::string("s1")));
}

TEST(Handover, LongEntriesAreCutByCharacters) {
  HandoverInput input;
  input.side_chat = true;
  input.transcript = {entry("u1", chat_doc::EntryRole::User, std::string(9000, 'e'))};
  auto text = handover_prompt(input, "now", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(std::string(8000, 'e') + "… [truncated]"), std::string::npos);
  EXPECT_EQ(cut_text("héllo", 2), "hé… [truncated]");
}

TEST(PendingTurns, AClosedListRefusesNewTurns) {
  PendingTurns pending;
  EXPECT_TRUE(pending.push(PendingTurn{"a", "m1", std::nullopt, false, false}));
  auto taken = pending.close_and_take();
  ASSERT_EQ(taken.size(), 1u);
  // A turn offered after the end of the run took the list is refused, not swallowed.
  EXPECT_FALSE(pending.push(PendingTurn{"b", "m2", std::nullopt, false, false}));
  EXPECT_TRUE(pending.turns.empty());
}

}  // namespace
}  // namespace rovedizi::sessions
