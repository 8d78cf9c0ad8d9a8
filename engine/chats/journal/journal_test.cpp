#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/journal_line.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/journal_reader.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/run_journal.h"
#include "engine/chats/journal/testing/events.h"
#include "harness/testing/temp_dir.h"
#include "util/read_file.h"
#include "util/testing/file_size_limit.h"
#include "util/testing/log_capture.h"
#include "util/testing/umask.h"

namespace rovedizi::run_journal {
namespace {

using harness::AgentEvent;
using testing::done;
using testing::text;

std::string read(const std::filesystem::path& path) {
  return util::read_file(path).value_or("");
}

void write(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every readable line of the chat's journal, oldest first.
std::vector<JournalLine> lines_of(const std::filesystem::path& folder, std::string_view chat) {
  auto reader = open_reader(folder, chat);
  EXPECT_TRUE(reader.has_value());
  std::vector<JournalLine> out;
  if (!reader || !*reader) return out;
  while (true) {
    auto line = (*reader)->read();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    out.insert(out.begin(), std::move(**line));
  }
  return out;
}

std::vector<std::uint64_t> seqs(const std::vector<JournalLine>& lines) {
  std::vector<std::uint64_t> out;
  for (const auto& l : lines) out.push_back(l.seq);
  return out;
}

std::string line_text(std::uint64_t seq, const AgentEvent& event) {
  std::string out;
  append_line_json(out, seq, event);
  return out + "\n";
}

// ---- names ----

TEST(JournalStem, KeepsPlainIdsAndEscapesEverythingElse) {
  EXPECT_EQ(journal_stem("0b6e2c1a-9f4d-4c2e-8f1a-7d3b5e9c0a12"),
            "0b6e2c1a-9f4d-4c2e-8f1a-7d3b5e9c0a12");
  EXPECT_EQ(journal_stem("a.b"), "a_2eb");
  EXPECT_EQ(journal_stem("a_b"), "a_5fb");
  EXPECT_EQ(journal_stem("é"), "_c3_a9");
}

TEST(JournalStem, TwoChatIdsNeverShareAJournal) {
  for (std::string id : {"a.b", "a_b", "a/b", "a b", "é", "..", "_2e", "x_5f"}) {
    auto stem = journal_stem(id);
    EXPECT_EQ(chat_id_from_stem(stem), id) << id;
    EXPECT_EQ(stem.find_first_of("./ "), std::string::npos) << stem;
  }
  EXPECT_NE(journal_path("/j", "a.b"), journal_path("/j", "a_b"));
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  EXPECT_EQ(journal.append("a.b", text("one")), 1u);
  EXPECT_EQ(journal.append("a_b", text("two")), 1u);
  EXPECT_EQ(journal.append("a.b", text("three")), 2u);
  EXPECT_EQ(seqs(lines_of(dir.path(), "a_b")), (std::vector<std::uint64_t>{1}));
}

TEST(JournalStem, NamesNotMadeByTheStemDecodeToNothing) {
  for (std::string stem : {"a_b", "a_", "a_2", "a_2E", "a_61", "a.b"}) {
    EXPECT_EQ(chat_id_from_stem(stem), std::nullopt) << stem;
  }
}

TEST(JournalPaths, FourFilesPerChat) {
  std::filesystem::path f = "/j";
  EXPECT_EQ(journal_path(f, "c-1"), "/j/c-1.jsonl");
  EXPECT_EQ(shutdown_marker_path(f, "c-1"), "/j/c-1.shutdown");
  EXPECT_EQ(stopped_marker_path(f, "c-1"), "/j/c-1.stopped");
  EXPECT_EQ(resume_marker_path(f, "c-1"), "/j/c-1.resume");
}

// ---- reader ----

TEST(JournalReader, MissingFileIsNoneAndEmptyFileEndsAtOnce) {
  harness::testing::TempDir dir;
  auto missing = open_reader(dir.path(), "c");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  write(journal_path(dir.path(), "c"), "");
  auto empty = open_reader(dir.path(), "c");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  auto first = (*empty)->read();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
}

TEST(JournalReader, NewestFirstWithOrWithoutFinalLineFeed) {
  harness::testing::TempDir dir;
  std::string body = line_text(1, text("a")) + line_text(2, text("b")) + line_text(3, done());
  write(journal_path(dir.path(), "c"), body);
  EXPECT_EQ(seqs(lines_of(dir.path(), "c")), (std::vector<std::uint64_t>{1, 2, 3}));
  body.pop_back();
  write(journal_path(dir.path(), "c"), body);
  auto lines = lines_of(dir.path(), "c");
  EXPECT_EQ(seqs(lines), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(lines.back().event, done());
}

struct LineCase {
  const char* name;
  std::string line;
  bool readable;
};

TEST(JournalReader, JudgesEachLineByTheJournalRules) {
  const std::string ok = R"({"seq":1,"event":{"type":"textDelta","text":"x"}})";
  std::vector<LineCase> cases = {
      {"valid", ok, true},
      {"extra members", R"({"x":[1],"seq":1,"event":{"text":"x","type":"textDelta","y":null}})",
       true},
      {"cut short", R"({"seq":1,"event":{"type":"textDe)", false},
      {"invalid utf-8", "{\"seq\":1,\"event\":{\"type\":\"textDelta\",\"text\":\"\xff\"}}", false},
      {"unknown done status", R"({"seq":1,"event":{"type":"done","status":"finished"}})", false},
      {"unknown tool kind",
       R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"teleport"}}})", false},
      {"known tool kind",
       R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"exec","command":"ls"}}})",
       true},
      {"tool call without its kind's members",
       R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"exec"}}})", false},
      {"nested unknown tool kind",
       R"({"seq":1,"event":{"type":"subagent","parentToolUseId":"p","event":{"type":"toolCall","id":"t","call":{"kind":"nope"}}}})",
       false},
      {"unknown type", R"({"seq":1,"event":{"type":"teleported"}})", false},
      {"tools missing",
       R"({"seq":1,"event":{"type":"sessionStarted","harness":"mock","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"a"}})",
       true},
      {"tools null",
       R"({"seq":1,"event":{"type":"sessionStarted","harness":"mock","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"a","tools":null}})",
       false},
      {"output null",
       R"({"seq":1,"event":{"type":"toolResult","id":"t","isError":false,"output":null}})", true},
      {"question defaults",
       R"({"seq":1,"event":{"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"h","question":"?","options":[]}]}})",
       true},
      {"question multiSelect null",
       R"({"seq":1,"event":{"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"h","question":"?","options":[],"multiSelect":null}]}})",
       false},
      {"command without description",
       R"({"seq":1,"event":{"type":"availableCommands","commands":[{"name":"/x"}]}})", true},
      {"seq fraction", R"({"seq":1.0,"event":{"type":"textDelta","text":"x"}})", false},
      {"seq negative", R"({"seq":-1,"event":{"type":"textDelta","text":"x"}})", false},
      {"duplicate key", R"({"seq":1,"seq":2,"event":{"type":"textDelta","text":"x"}})", false},
      {"trailing text", ok + " x", false},
  };
  for (const auto& c : cases) {
    harness::testing::TempDir dir;
    write(journal_path(dir.path(), "c"), line_text(7, text("before")) + c.line + "\n");
    auto lines = lines_of(dir.path(), "c");
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().seq, c.readable ? 1u : 7u) << c.name;
  }
}

TEST(JournalLineParse, AnUnreadableLineSaysWhichRuleItBrokeAndWithWhatText) {
  using Case = LineError::Case;
  struct Broken {
    std::string line;
    Case which;
    std::string text;
  };
  const std::vector<Broken> cases = {
      {"[1]", Case::NotAnObject, "invalid type: expected a journal line object"},
      {R"({"event":{}})", Case::NoSeq, "missing field `seq`"},
      {R"({"seq":-1,"event":{}})", Case::SeqNotUnsigned,
       "invalid type for `seq`: expected an unsigned integer"},
      {R"({"seq":1})", Case::NoEvent, "missing field `event`"},
      {R"({"seq":1,"event":[]})", Case::EventNotObject,
       "invalid type for `event`: expected object"},
      // A member given twice names the duplicate field, the line's own and the event's alike.
      {R"({"seq":1,"seq":1,"event":{"type":"textDelta","text":"x"}})", Case::Repeated,
       "duplicate field `seq`"},
      {R"({"seq":1,"event":{"type":"textDelta","text":"x","text":"y"}})", Case::Event,
       "duplicate field `text`"},
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"exec","command":"a","command":"b"}}})",
       Case::Event, "duplicate field `command`"},
      // A tool call is held to the chat document's rules, the members of its kind included,
      // also inside a sub-agent's event; the text starts with the rule it broke.
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{}}})", Case::ToolCall,
       "call: missing field `kind`"},
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":1}}})", Case::ToolCall,
       "call: invalid type"},
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"teleport"}}})",
       Case::ToolCall, "call: unknown variant `teleport`"},
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"exec"}}})", Case::ToolCall,
       "call: missing field `command`"},
      {R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"mcp","server":"s"}}})",
       Case::ToolCall, "call: missing field `tool`"},
      {R"({"seq":1,"event":{"type":"subagent","parentToolUseId":"p","event":)"
       R"({"type":"toolCall","id":"t","call":{"kind":"readFile","path":7}}}})",
       Case::ToolCall, "call: invalid type"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_line(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().which, c.which) << c.line;
    const std::string text = to_string(parsed.error());
    if (c.which == Case::ToolCall) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.line << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.line;
    }
  }
  // The same calls with their kind's members read; a member nothing reads may repeat.
  for (const auto* line :
       {R"({"seq":1,"x":1,"x":2,"event":{"type":"textDelta","text":"x","y":[],"y":{}}})",
        R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"exec","command":"ls"}}})",
        R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"mcp","server":"s",)"
        R"("tool":"t","extra":[1]}}})",
        R"({"seq":1,"event":{"type":"subagent","parentToolUseId":"p","event":)"
        R"({"type":"toolCall","id":"t","call":{"kind":"readFile","path":"a"}}}})"}) {
    EXPECT_TRUE(parse_line(line)) << line;
  }
  // The lower readers' failures keep their own texts.
  auto cut = parse_line(R"({"seq":1,"event":{"type":"textDe)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().which, Case::Json);
  const auto* json = std::get_if<util::JsonReadError>(&cut.error().cause);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(to_string(cut.error()), json->message);
  const auto event_text = R"({"type":"teleported"})";
  auto event = parse_line(std::string(R"({"seq":1,"event":)") + event_text + "}");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().which, Case::Event);
  const auto* read = std::get_if<harness::EventReadError>(&event.error().cause);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->kind, harness::EventReadError::Kind::UnknownVariant);
  EXPECT_EQ(to_string(event.error()), "unknown variant `teleported`");
}

TEST(RunJournal, AFailedAppendIsWrittenWithWhatFailedAndTheSystemsError) {
  using Case = AppendError::Case;
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const std::string os = denied.message();
  struct Written {
    AppendError error;
    std::string text;
  };
  const std::vector<Written> cases = {
      {{Case::OpenJournal, denied}, "open journal: " + os},
      {{Case::StatJournal, denied}, "stat journal: " + os},
      {{Case::ReadTail, denied}, "read journal tail: " + os},
      {{Case::TailShrank, {}}, "read journal tail: file shrank"},
      {{Case::ReadNewest, JournalError::io(denied)}, "io: " + os},
      {{Case::OpenForAppending, denied}, "open journal for appending: " + os},
      {{Case::WriteLine, denied}, "write journal line: " + os},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(JournalReader, LinesDeeperThan128LevelsAreMalformed) {
  auto nested = [](int depth) {
    std::string input;
    for (int i = 0; i < depth; ++i) input += "[";
    for (int i = 0; i < depth; ++i) input += "]";
    return R"({"seq":1,"event":{"type":"toolCall","id":"t","call":{"kind":"mcp","server":"s","tool":"t","a":)" +
           input + "}}}";
  };
  // The line, its event and the call are three levels: 125 arrays make 128, one more 129.
  EXPECT_TRUE(parse_line(nested(125)).has_value());
  EXPECT_FALSE(parse_line(nested(126)).has_value());
}

TEST(JournalReader, ReadsALongLineAcrossBlocks) {
  harness::testing::TempDir dir;
  std::string big(200 * 1024, 'x');
  write(journal_path(dir.path(), "c"),
        line_text(1, text("a")) + line_text(2, text(big)) + line_text(3, text("c")));
  auto lines = lines_of(dir.path(), "c");
  ASSERT_EQ(seqs(lines), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(lines[1].event, text(big));
}

TEST(JournalReader, NeverSeesLinesAppendedAfterItOpened) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  journal.append("c", text("a"));
  auto reader = open_reader(dir.path(), "c");
  ASSERT_TRUE(reader && *reader);
  journal.append("c", text("b"));
  auto first = (*reader)->read();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 1u);
  auto end = (*reader)->read();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// ---- append ----

TEST(RunJournal, FirstLineOfANewChatIsSeqOneInTheLineFormat) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  EXPECT_EQ(journal.append("c", text("hi")), 1u);
  EXPECT_EQ(journal.append("c", done()), 2u);
  EXPECT_EQ(read(journal_path(dir.path(), "c")),
            "{\"seq\":1,\"event\":{\"type\":\"textDelta\",\"text\":\"hi\"}}\n"
            "{\"seq\":2,\"event\":{\"type\":\"done\",\"status\":\"completed\",\"result\":null,"
            "\"error\":null,\"sessionId\":null}}\n");
}

TEST(RunJournal, NumberingContinuesAcrossRestartsAfterTheNewestReadableLine) {
  harness::testing::TempDir dir;
  auto path = journal_path(dir.path(), "c");
  write(path, line_text(41, text("a")) + "{\"seq\":99,\"event\":{\"type\":\"nope\"}}\n");
  {
    RunJournal journal(dir.path());
    EXPECT_EQ(journal.append("c", text("b")), 42u);
  }
  RunJournal restarted(dir.path());
  EXPECT_EQ(restarted.append("c", text("c")), 43u);

  // Nothing readable at all: the numbering starts again at 1 after the damaged lines.
  auto damaged = journal_path(dir.path(), "d");
  write(damaged, "{\"seq\":9,\"event\":{\"type\":\"nope\"}}\n\xff\n{\"seq\":10,\n");
  RunJournal fresh(dir.path());
  EXPECT_EQ(fresh.append("d", text("x")), 1u);
}

TEST(RunJournal, AnIncompleteLastLineGetsALineFeedExactlyOnce) {
  harness::testing::TempDir dir;
  auto path = journal_path(dir.path(), "c");
  std::string cut = R"({"seq":6,"event":{"type":"textDe)";
  write(path, line_text(5, text("a")) + cut);
  RunJournal journal(dir.path());
  EXPECT_EQ(journal.append("c", text("b")), 6u);
  EXPECT_EQ(journal.append("c", text("c")), 7u);
  EXPECT_EQ(read(path), line_text(5, text("a")) + cut + "\n" + line_text(6, text("b")) +
                            line_text(7, text("c")));
}

TEST(RunJournal, JournalsAreCreatedOwnerOnly) {
  harness::testing::TempDir dir;
  {
    const util::testing::UmaskFor open_mask(0);
    RunJournal journal(dir.path());
    journal.append("new", text("a"));
    write(journal_path(dir.path(), "old"), "");
    ::chmod(journal_path(dir.path(), "old").c_str(), 0644);
    journal.append("old", text("a"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(journal_path(dir.path(), "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(journal_path(dir.path(), "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunJournal, ADoneEventClearsTheStopMarkerOthersLeaveIt) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  write_stop_marker(dir.path(), "c");
  journal.append("c", text("a"));
  EXPECT_TRUE(has_stopped_marker(dir.path(), "c"));
  journal.append("c", done());
  EXPECT_FALSE(has_stopped_marker(dir.path(), "c"));
}

TEST(RunJournal, ADoneEventClearsTheStopMarkerEvenWhenItsLineFails) {
  harness::testing::TempDir dir;
  auto folder = dir.path() / "journals";
  std::filesystem::create_directories(folder);
  write_stop_marker(folder, "c");
  // A folder where the journal file should be makes the open fail.
  std::filesystem::create_directories(journal_path(folder, "c"));
  RunJournal journal(folder);
  EXPECT_EQ(journal.append("c", done()), 0u);
  EXPECT_FALSE(has_stopped_marker(folder, "c"));
}

TEST(RunJournal, KeepsAtMostSixteenFilesOpenEvictingTheLeastRecent) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  for (int i = 0; i < 16; ++i) journal.append("chat-" + std::to_string(i), text("a"));
  journal.append("chat-0", text("b"));  // chat-1 is now the least recently used
  journal.append("chat-16", text("a"));
  EXPECT_EQ(journal.open_files(), 16u);
  EXPECT_FALSE(journal.is_open("chat-1"));
  EXPECT_TRUE(journal.is_open("chat-0"));
  EXPECT_TRUE(journal.is_open("chat-2"));
  EXPECT_EQ(journal.append("chat-1", text("b")), 2u);
  EXPECT_EQ(journal.append("chat-0", text("c")), 3u);
  EXPECT_EQ(journal.open_files(), 16u);
}

TEST(RunJournal, AppendingOnlyIfOpenWritesAnOpenJournalAndLeavesAClosedOneUntouched) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path(), 1);
  const std::vector<AgentEvent> events{text("a"), text("b")};
  // Never opened, then closed to make room, then open: only the open one is written.
  EXPECT_EQ(journal.append_all_if_open("new", events), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(journal_path(dir.path(), "new")));
  EXPECT_EQ(journal.append("closed", text("x")), 1u);
  EXPECT_EQ(journal.append("open", text("x")), 1u);
  EXPECT_EQ(journal.append_all_if_open("closed", events), std::nullopt);
  EXPECT_EQ(journal.append_all_if_open("open", events), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(seqs(lines_of(dir.path(), "closed")), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(seqs(lines_of(dir.path(), "open")), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(journal.is_open("closed"));
}

TEST(RunJournal, AJournalClosedToMakeRoomIsOpenedAgainOrCreatedAgainWhenItWentAway) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path(), 1);
  const auto kept = journal_path(dir.path(), "kept");
  const auto gone = journal_path(dir.path(), "gone");
  journal.append("kept", text("a"));
  journal.append("gone", text("a"));
  journal.append("kept", text("b"));  // closes "gone"
  std::filesystem::remove(gone);
  {
    const util::testing::UmaskFor open_mask(0);
    EXPECT_EQ(journal.append("gone", text("b")), 2u);  // closes "kept"
    EXPECT_EQ(journal.append("kept", text("c")), 3u);
  }
  EXPECT_EQ(read(kept),
            line_text(1, text("a")) + line_text(2, text("b")) + line_text(3, text("c")));
  EXPECT_EQ(read(gone), line_text(2, text("b")));
  struct stat st {};
  ASSERT_EQ(::stat(gone.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunJournal, AShortWriteRestoresALineBoundarySoTheNextEventIsNotLost) {
  harness::testing::TempDir dir;
  RunJournal journal(dir.path());
  auto path = journal_path(dir.path(), "c");
  ASSERT_EQ(journal.append("c", text("first")), 1u);
  auto size = std::filesystem::file_size(path);
  {
    util::testing::FileSizeLimit limit(size + 10);
    EXPECT_EQ(journal.append("c", text("lost")), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), size + 10);
  EXPECT_EQ(journal.append("c", text("second")), 2u);
  auto lines = lines_of(dir.path(), "c");
  ASSERT_EQ(seqs(lines), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(lines[1].event, text("second"));
  // A fresh engine continues after the line that was written whole.
  RunJournal restarted(dir.path());
  EXPECT_EQ(restarted.append("c", text("third")), 3u);
}

TEST(RunJournal, LinesAppendedTogetherAreNumberedAndWrittenAsLoneAppendsWould) {
  harness::testing::TempDir dir;
  // Room for one open file: every call below that changes chat finds its file closed.
  RunJournal journal(dir.path(), 1);
  write_stop_marker(dir.path(), "a");
  ASSERT_EQ(journal.append("a", text("1")), 1u);
  std::vector<AgentEvent> three = {text("b1"), text("b2"), text("b3")};
  EXPECT_EQ(journal.append_all("b", three), (std::vector<std::uint64_t>{1, 2, 3}));
  std::vector<AgentEvent> turn_end = {text("2"), done(), text("3")};
  EXPECT_EQ(journal.append_all("a", turn_end), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(journal.open_files(), 1u);
  EXPECT_FALSE(has_stopped_marker(dir.path(), "a"));
  EXPECT_EQ(read(journal_path(dir.path(), "a")), line_text(1, text("1")) + line_text(2, text("2")) +
                                                     line_text(3, done()) +
                                                     line_text(4, text("3")));
  EXPECT_EQ(seqs(lines_of(dir.path(), "b")), (std::vector<std::uint64_t>{1, 2, 3}));

  // A write that stops part-way fails its line and the ones after it; the next call goes on
  // from the last whole line, on a line of its own.
  auto size = std::filesystem::file_size(journal_path(dir.path(), "b"));
  {
    util::testing::FileSizeLimit limit(size + line_text(4, text("b4")).size() + 10);
    std::vector<AgentEvent> cut = {text("b4"), text("b5"), text("b6")};
    EXPECT_EQ(journal.append_all("b", cut), (std::vector<std::uint64_t>{4, 0, 0}));
  }
  std::vector<AgentEvent> after = {text("b7")};
  EXPECT_EQ(journal.append_all("b", after), (std::vector<std::uint64_t>{5}));
  auto lines = lines_of(dir.path(), "b");
  ASSERT_EQ(seqs(lines), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(lines.back().event, text("b7"));
}

// ---- markers ----

TEST(JournalMarkers, WriteReadAndRemove) {
  harness::testing::TempDir dir;
  // A marker written again replaces the whole file, a shorter content included.
  write_shutdown_marker(dir.path(), "c", 1'700'000'000'000);
  write_shutdown_marker(dir.path(), "c", -5);
  EXPECT_EQ(read(shutdown_marker_path(dir.path(), "c")), "-5");
  remove_shutdown_marker(dir.path(), "c");
  remove_shutdown_marker(dir.path(), "c");
  EXPECT_FALSE(std::filesystem::exists(shutdown_marker_path(dir.path(), "c")));
  write_stop_marker(dir.path(), "c");
  EXPECT_EQ(read(stopped_marker_path(dir.path(), "c")), "");
  EXPECT_TRUE(has_stopped_marker(dir.path(), "c"));
  clear_stopped_marker(dir.path(), "c");
  EXPECT_FALSE(has_stopped_marker(dir.path(), "c"));
  EXPECT_FALSE(has_stopped_marker(dir.path() / "missing", "c"));
  write_resume_marker(dir.path(), "c", 1, 1'700'000'000'000);
  write_resume_marker(dir.path(), "c", 2, 1000);
  EXPECT_EQ(read(resume_marker_path(dir.path(), "c")), "2 1000");
  EXPECT_EQ(read_resume_marker(dir.path(), "c", 0), 2u);
  remove_resume_marker(dir.path(), "c");
  EXPECT_EQ(read_resume_marker(dir.path(), "c", 0), 0u);
}

TEST(JournalMarkers, AFailedMarkerWriteIsLoggedWithItsOwnText) {
  struct Case {
    void (*write)(const std::filesystem::path&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](const std::filesystem::path& f) { write_shutdown_marker(f, "c", 5); },
       "shutdown marker write failed (chat=c, error="},
      {[](const std::filesystem::path& f) { write_stop_marker(f, "c"); },
       "stop marker write failed (chat=c, error="},
      {[](const std::filesystem::path& f) { write_resume_marker(f, "c", 1, 5); },
       "resume-attempt ledger write failed (chat=c, error="},
  };
  harness::testing::TempDir dir;
  for (const auto& c : cases) {
    util::testing::LogCapture logs;
    c.write(dir.path() / "missing");
    // Its own text, not under the journal's prefix.
    EXPECT_EQ(logs.count(c.text), 1u) << logs.text();
    EXPECT_EQ(logs.count("journal: "), 0u) << logs.text();
  }
}

TEST(JournalMarkers, ResumeLedgerReading) {
  struct Case {
    std::string content;
    std::int64_t cutoff;
    std::uint32_t expected;
  };
  std::vector<Case> cases = {
      {"3 2000", 1000, 3},    {"3 500", 1000, 0},     {"3", 1000, 3},    {"+3 +2000", 1000, 3},
      {"x 2000", 0, 0},       {"3 later", 1000, 3},   {"-3 2000", 0, 0}, {"+ 2000", 0, 0},
      {"4294967296 1", 0, 0}, {"  2\n\t-7 ", -10, 2}, {"", 0, 0},        {"2 -20", -10, 0},
  };
  for (const auto& c : cases) {
    harness::testing::TempDir dir;
    write(resume_marker_path(dir.path(), "c"), c.content);
    EXPECT_EQ(read_resume_marker(dir.path(), "c", c.cutoff), c.expected) << c.content;
  }
}

TEST(JournalMarkers, ShutdownMarkersNameTheirChatOneToOne) {
  harness::testing::TempDir dir;
  write_shutdown_marker(dir.path(), "a.b", 10);
  write_shutdown_marker(dir.path(), "a_b", 20);
  write(dir.path() / "a_b.shutdown.tmp", "1");
  write(dir.path() / "legacy_x.shutdown", "30");
  write(shutdown_marker_path(dir.path(), "bad"), "soon");
  EXPECT_EQ(list_shutdown_markers(dir.path()),
            (std::vector<ShutdownMarker>{{"a.b", 10}, {"a_b", 20}, {"bad", 0}}));
}

}  // namespace
}  // namespace rovedizi::run_journal

namespace rovedizi::run_journal {
namespace {

TEST(FindHarnessSession, TakesTheNewestDoneSessionWithTheStartBeforeIt) {
  harness::testing::TempDir dir;
  auto kind = *proto::HarnessKind::from_wire_name("codex");
  AgentEvent started{harness::event::SessionStarted{kind, "m", {}, "/w", "a", "msg"}};
  AgentEvent finished{harness::event::Done{harness::DoneStatus::Completed, std::nullopt,
                                           std::nullopt, std::string("b")}};
  RunJournal journal(dir.path());
  journal.append("c", started);
  journal.append("c", finished);
  EXPECT_EQ(find_harness_session(dir.path(), "c"), (HarnessSession{"b", "/w", kind}));
  journal.append("only", finished);
  EXPECT_EQ(find_harness_session(dir.path(), "only"), (HarnessSession{"b", "", std::nullopt}));
  EXPECT_EQ(find_harness_session(dir.path(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::run_journal

namespace rovedizi::run_journal {
namespace {

using harness::DoneStatus;
using harness::event::Done;
using harness::event::SessionStarted;

proto::HarnessKind family(std::string_view name) {
  return *proto::HarnessKind::from_wire_name(name);
}

// One journal line as the writer writes it.
std::string line(std::uint64_t seq, const AgentEvent& event) {
  std::string out;
  append_line_json(out, seq, event);
  return out + "\n";
}
AgentEvent started(std::string_view kind, std::string cwd, std::string session) {
  return AgentEvent{SessionStarted{family(kind), "m", {}, std::move(cwd), std::move(session), "a"}};
}
AgentEvent done_in(std::optional<std::string> session) {
  return AgentEvent{Done{DoneStatus::Completed, std::nullopt, std::nullopt, std::move(session)}};
}

// A change to the chat's journal file, then a look through the kept findings.
struct Step {
  enum class Change { Append, Rewrite, Replace, Remove };
  Change change;
  std::string text;
  // What the look must read: the whole file, only what was appended, or nothing (no file).
  enum class Read { Whole, Appended, Nothing };
  Read read;
};

void apply(const std::filesystem::path& folder, const Step& step) {
  const auto path = journal_path(folder, "c");
  switch (step.change) {
    case Step::Change::Append:
      std::ofstream(path, std::ios::binary | std::ios::app) << step.text;
      break;
    case Step::Change::Rewrite:
      std::ofstream(path, std::ios::binary | std::ios::trunc) << step.text;
      break;
    case Step::Change::Replace: {
      const auto next = folder / "next";
      std::ofstream(next, std::ios::binary) << step.text;
      std::filesystem::rename(next, path);
      break;
    }
    case Step::Change::Remove:
      std::filesystem::remove(path);
      break;
  }
}

TEST(HarnessSessionScans, AnswerAsTheWholeWalkAfterEveryChange) {
  using C = Step::Change;
  using R = Step::Read;
  const std::string done_line = line(2, done_in("p"));
  const std::string cut_head = done_line.substr(0, done_line.size() / 2);
  const std::string cut_rest = done_line.substr(done_line.size() / 2);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<HarnessSession> last;  // the answer after the last step
  };
  const std::vector<Case> cases = {
      {"appended after a scan",
       {{C::Append, line(1, started("codex", "/a", "s1")) + line(2, done_in("d1")), R::Whole},
        {C::Append, line(3, text("x")) + line(4, done_in("d2")), R::Appended},
        {C::Append, line(5, started("claude", "/b", "")) + line(6, done_in(std::nullopt)),
         R::Appended},
        {C::Append, line(7, started("claude", "/c", "s3")), R::Appended}},
       HarnessSession{"s3", "/c", family("claude")}},
      {"a new tail with a Done that names a session and no SessionStarted",
       {{C::Append, line(1, started("codex", "/w", "")) + line(2, done_in(std::nullopt)), R::Whole},
        {C::Append, line(3, text("y")) + line(4, done_in("t1")), R::Appended}},
       HarnessSession{"t1", "/w", family("codex")}},
      {"a Done in the tail, then a SessionStarted without a session",
       {{C::Append, line(1, started("codex", "/a", "")), R::Whole},
        {C::Append, line(2, done_in("x")) + line(3, started("claude", "/b", "")), R::Appended}},
       HarnessSession{"x", "/a", family("codex")}},
      {"a tail whose SessionStarted names no session keeps the older answer",
       {{C::Append, line(1, started("codex", "/a", "s1")), R::Whole},
        {C::Append, line(2, started("claude", "/b", "")) + line(3, text("z")), R::Appended}},
       HarnessSession{"s1", "/a", family("codex")}},
      {"a Done with no SessionStarted anywhere",
       {{C::Append, line(1, text("a")), R::Whole},
        {C::Append, line(2, done_in("only")), R::Appended},
        {C::Append, line(3, done_in("newer")), R::Appended}},
       HarnessSession{"newer", "", std::nullopt}},
      {"rewritten shorter",
       {{C::Append,
         line(1, started("codex", "/a", "s1")) + line(2, done_in("d1")) + line(3, text("x")) +
             line(4, done_in("d2")),
         R::Whole},
        {C::Rewrite, line(1, started("pi", "/z", "")), R::Whole}},
       std::nullopt},
      {"rewritten shorter, then appended past the old length",
       {{C::Append, line(1, started("codex", "/a", "s1")) + line(2, done_in("d1")), R::Whole},
        {C::Rewrite, line(1, text("t")), R::Whole},
        {C::Append, line(2, started("pi", "/p", "")) + line(3, text(std::string(300, 'q'))),
         R::Appended},
        {C::Append, line(4, done_in("late")), R::Appended}},
       HarnessSession{"late", "/p", family("pi")}},
      {"rewritten in place at the same length",
       {{C::Append, line(1, started("codex", "/a", "aaaa")), R::Whole},
        {C::Rewrite, line(1, started("codex", "/b", "bbbb")), R::Whole}},
       HarnessSession{"bbbb", "/b", family("codex")}},
      {"replaced by another, longer file",
       {{C::Append, line(1, started("codex", "/a", "s1")), R::Whole},
        {C::Replace,
         line(1, started("claude", "/r", "")) + line(2, text(std::string(5000, 'r'))) +
             line(3, done_in("r1")),
         R::Whole},
        {C::Append, line(4, text("more")), R::Appended}},
       HarnessSession{"r1", "/r", family("claude")}},
      {"removed, then written again",
       {{C::Append, line(1, started("codex", "/a", "s1")), R::Whole},
        {C::Remove, "", R::Nothing},
        {C::Append, line(1, done_in("n")), R::Whole}},
       HarnessSession{"n", "", std::nullopt}},
      {"a line not ended yet, then ended",
       {{C::Append, line(1, started("codex", "/h", "")) + cut_head, R::Whole},
        {C::Append, cut_rest, R::Appended},
        {C::Append, line(3, text("after")), R::Appended}},
       HarnessSession{"p", "/h", family("codex")}},
      {"a whole last line without its line feed",
       {{C::Append, line(1, started("codex", "/f", "")) + done_line.substr(0, done_line.size() - 1),
         R::Whole},
        {C::Append, "\n" + line(3, done_in("g")), R::Appended}},
       HarnessSession{"g", "/f", family("codex")}},
      {"damaged lines and a line numbered 0",
       {{C::Append, "not json\n" + line(0, done_in("zero")) + line(1, started("codex", "/d", "")),
         R::Whole},
        {C::Append, "\xff\xfe\n" + line(0, done_in("zero")) + "\n\n", R::Appended},
        {C::Append, line(2, done_in("real")), R::Appended}},
       HarnessSession{"real", "/d", family("codex")}},
  };
  util::testing::LogCapture logs;  // the damaged and unended lines' warnings
  for (const auto& c : cases) {
    harness::testing::TempDir dir;
    HarnessSessionScans scans(dir.path());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(i + 1));
      apply(dir.path(), c.steps[i]);
      const auto reads = scans.reads();
      EXPECT_EQ(scans.find("c"), find_harness_session(dir.path(), "c"));
      const auto after = scans.reads();
      EXPECT_EQ(after.whole - reads.whole, c.steps[i].read == R::Whole ? 1u : 0u);
      EXPECT_EQ(after.appended - reads.appended, c.steps[i].read == R::Appended ? 1u : 0u);
    }
    EXPECT_EQ(scans.find("c"), c.last) << c.name;
  }
}

// Appends of random lines in random cuts, the same look repeated after each.
TEST(HarnessSessionScans, AnswerAsTheWholeWalkOverRandomAppends) {
  util::testing::LogCapture logs;  // the unended lines' warnings
  harness::testing::TempDir dir;
  HarnessSessionScans scans(dir.path());
  std::mt19937 random(7);
  const std::vector<std::string> kinds = {"codex", "claude", "pi"};
  std::string pending;
  std::uint64_t seq = 1;
  for (int step = 0; step < 400; ++step) {
    while (pending.size() < 200) {
      const auto pick = random() % 6;
      const std::string tag = std::to_string(random() % 5);
      if (pick == 0) pending += line(seq++, started(kinds[random() % 3], "/w" + tag, ""));
      if (pick == 1) pending += line(seq++, started(kinds[random() % 3], "/w" + tag, "s" + tag));
      if (pick == 2) pending += line(seq++, done_in("d" + tag));
      if (pick == 3)
        pending += line(seq++, done_in(random() % 2 ? std::optional<std::string>()
                                                    : std::optional<std::string>("")));
      if (pick >= 4) pending += line(seq++, text(std::string(random() % 300, 'x')));
    }
    const std::size_t cut = random() % pending.size() + 1;
    std::ofstream(journal_path(dir.path(), "c"), std::ios::binary | std::ios::app)
        << pending.substr(0, cut);
    pending.erase(0, cut);
    ASSERT_EQ(scans.find("c"), find_harness_session(dir.path(), "c")) << "step " << step;
  }
  EXPECT_EQ(scans.reads().whole, 1u);
}

// Findings past the bound are dropped, the least recently used first, and read whole again.
TEST(HarnessSessionScans, KeepsAtMostItsBoundOfChats) {
  harness::testing::TempDir dir;
  HarnessSessionScans scans(dir.path(), 2);
  for (const char* chat : {"a", "b", "c"}) {
    std::ofstream(journal_path(dir.path(), chat), std::ios::binary)
        << line(1, started("codex", "/", chat));
  }
  scans.find("a");
  scans.find("b");
  scans.find("a");
  scans.find("c");  // drops b
  const auto reads = scans.reads();
  EXPECT_EQ(scans.find("a"), (HarnessSession{"a", "/", family("codex")}));
  EXPECT_EQ(scans.find("b"), (HarnessSession{"b", "/", family("codex")}));
  EXPECT_EQ(scans.reads().appended - reads.appended, 1u);
  EXPECT_EQ(scans.reads().whole - reads.whole, 1u);
}

}  // namespace
}  // namespace rovedizi::run_journal
