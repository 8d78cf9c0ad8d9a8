// The usage-limit table on its own: its file, its load rules, the marks of a resend attempt
// and the error texts that count as a usage limit. Real files in a temp folder.

#include "engine/chats/sessions/limit_resume.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "engine/chats/sessions/limit_resume_task.h"
#include "store/testing/temp_store.h"
#include "util/blocking.h"
#include "util/read_file.h"
#include "util/testing/run_until_done.h"
#include "util/time.h"

namespace rovedizi::sessions {
namespace {

using namespace std::chrono_literals;

LimitTime at(std::string_view text) {
  return *util::parse_rfc3339(text);
}

LimitResumeRecord waiting(std::string message) {
  LimitResumeRecord r;
  r.message_id = std::move(message);
  r.harness = proto::HarnessKind::ClaudeCode;
  r.stopped_at = at("2026-01-02T03:04:05Z");
  r.state = LimitState::Waiting;
  return r;
}

chat_doc::SessionMessageEntry entry(std::string id, chat_doc::EntryRole role,
                                    std::vector<chat_doc::MessagePart> parts) {
  chat_doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts = std::move(parts);
  return e;
}

// The message a wait is kept for is the newest user message, with its first text; a newest
// user message without text gives none, however many older ones there are.
TEST(LastUserMessage, TheNewestUserMessageWithItsFirstText) {
  using chat_doc::EntryRole;
  using chat_doc::MessagePart;
  const MessagePart text{MessagePart::Text{"t0", "hello"}};
  const MessagePart second{MessagePart::Text{"t1", "later"}};
  const MessagePart image{MessagePart::Image{"i0", "/tmp/a.png", "a.png", "image/png"}};
  const MessagePart reply{MessagePart::Text{"t0", "answer"}};
  struct Case {
    const char* name;
    std::vector<chat_doc::SessionMessageEntry> messages;
    std::optional<std::string> id;
    std::string text;
    std::vector<std::string> attachments;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt, "", {}},
      {"text then reply",
       {entry("u1", EntryRole::User, {text, second}), entry("a1", EntryRole::Assistant, {reply})},
       "u1",
       "hello",
       {}},
      {"image and text",
       {entry("u1", EntryRole::User, {image, text})},
       "u1",
       "hello",
       {"/tmp/a.png"}},
      {"image only after an older text",
       {entry("u0", EntryRole::User, {text}), entry("u1", EntryRole::User, {image}),
        entry("a1", EntryRole::Assistant, {reply})},
       std::nullopt,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = last_user_message(c.messages);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    EXPECT_EQ(found->text, c.text);
    EXPECT_EQ(found->attachments, c.attachments);
  }
}

class LimitTable : public ::testing::Test {
 protected:
  // Every save a test left queued lands before the folder goes: a write that failed on the
  // missing folder would log from the pool while the process exits.
  void TearDown() override {
    util::testing::run_until_done(io_, table_->flush());
    util::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  LimitResumes& table() { return *table_; }
  std::string saved() {
    util::testing::run_until_done(io_, table_->flush());
    return util::read_file(dir_.path() / "limit-resumes.json").value_or("<missing>");
  }
  void write_file(std::string_view text) {
    std::ofstream(dir_.path() / "limit-resumes.json") << text;
  }

  store::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::unique_ptr<LimitResumes> table_ =
      std::make_unique<LimitResumes>(io_.get_executor(), dir_.path() / "limit-resumes.json");
};

TEST_F(LimitTable, FileFormAndReloadAcrossARestart) {
  table().clear_all();
  EXPECT_EQ(saved(), "{}");

  LimitResumeRecord plain = waiting("m1");
  table().put("a", plain);
  const std::string one = saved();
  // resetsAt is always written (null without one); attachments and resumingSince only when set.
  EXPECT_NE(one.find("\"resetsAt\": null"), std::string::npos) << one;
  EXPECT_EQ(one.find("attachments"), std::string::npos) << one;
  EXPECT_EQ(one.find("resumingSince"), std::string::npos) << one;
  EXPECT_NE(one.find("\"stoppedAt\": \"2026-01-02T03:04:05"), std::string::npos) << one;
  EXPECT_NE(one.find("\"harness\": \"claude-code\""), std::string::npos) << one;
  EXPECT_NE(one.back(), '\n');
  // The table goes through its "json.tmp" sibling, which a killed save may have left behind:
  // the next save replaces it and leaves only the table.
  std::ofstream(dir_.path() / "limit-resumes.json.tmp") << "half a table";
  table().put("a", plain);
  EXPECT_EQ(saved(), one);
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(file.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"limit-resumes.json"});
  EXPECT_EQ(std::filesystem::status(dir_.path() / "limit-resumes.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const LimitTime boot = at("2026-01-02T04:00:00Z");
  LimitResumeRecord busy = waiting("m2");
  busy.resets_at = boot + 1h;
  busy.attachments = {"/tmp/a.png"};
  busy.resuming_since = at("2026-01-02T03:30:00Z");
  busy.resumes = 2;
  busy.attempt = 9;
  busy.started = true;
  table().put("b", busy);
  LimitResumeRecord far = waiting("m3");
  far.resets_at = boot + kResetHorizon + 24h;  // 36 days ahead
  table().put("c", far);
  saved();

  auto loaded = load_limit_records(dir_.path(), boot);
  EXPECT_FALSE(loaded.damaged);
  ASSERT_EQ(loaded.records.size(), 3u);
  const auto& b = loaded.records.at("b");
  EXPECT_EQ(b.message_id, "m2");
  EXPECT_EQ(b.resets_at, boot + 1h);
  EXPECT_EQ(b.attachments, std::vector<std::string>{"/tmp/a.png"});
  EXPECT_EQ(b.resumes, 2u);
  EXPECT_EQ(b.resuming_since, boot);  // the attempt clock restarts at boot
  EXPECT_FALSE(b.attempt.has_value());
  EXPECT_FALSE(b.started);
  const auto& c = loaded.records.at("c");
  EXPECT_FALSE(c.resets_at.has_value());
  EXPECT_EQ(c.state, LimitState::NoResetTime);
  EXPECT_EQ(loaded.records.at("a").stopped_at, plain.stopped_at);
}

TEST_F(LimitTable, UnreadableFilesStartEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {"not json", true},
      {"[]", true},
      {R"({"a":{"messageId":"m","harness":"claude-code","stoppedAt":"2026-01-01T00:00:00Z"}})",
       true},  // no state
      {R"({"a":{"messageId":"m","harness":"nobody","stoppedAt":"2026-01-01T00:00:00Z","state":"waiting"}})",
       true},
      {R"({"a":{"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"gaveUp","extra":1}})",
       false},
      // A key a record does not read may repeat, with any value; a member of its own may not,
      // nor may a chat.
      {R"({"a":{"x":1,"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"gaveUp","x":{"k":1,"k":2}}})",
       false},
      {R"({"a":{"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"gaveUp","state":"gaveUp"}})",
       true},
      {R"({"a":{"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"gaveUp"},"a":{"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"gaveUp"}})",
       true},
  };
  for (const auto& [text, damaged] : cases) {
    write_file(text);
    auto loaded = load_limit_records(dir_.path(), std::chrono::system_clock::now());
    EXPECT_EQ(loaded.damaged, damaged) << text;
    EXPECT_EQ(loaded.records.size(), damaged ? 0u : 1u) << text;
  }
  std::filesystem::remove(dir_.path() / "limit-resumes.json");
  auto missing = load_limit_records(dir_.path(), std::chrono::system_clock::now());
  EXPECT_FALSE(missing.damaged);
  EXPECT_TRUE(missing.records.empty());
}

TEST(LimitRecordRead, ARecordThatDoesNotReadNamesItsCase) {
  using Case = LimitRecordError::Case;
  const struct {
    std::string_view text;
    Case which;
    std::string_view message;
  } rows[] = {
      {"[]", Case::NotObject, "not an object"},
      {R"({"harness":"codex"})", Case::MissingField, "missing field `messageId`"},
      {R"({"messageId":"m","harness":"nobody"})", Case::MissingField, "missing field `harness`"},
      {R"({"messageId":"m","harness":"codex","stoppedAt":"soon"})", Case::MissingField,
       "missing field `stoppedAt`"},
      {R"({"messageId":"m","harness":"codex","stoppedAt":"2026-01-01T00:00:00Z","state":"x"})",
       Case::MissingField, "missing field `state`"},
  };
  for (const auto& row : rows) {
    auto read = read_record(boost::json::parse(row.text));
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().which, row.which) << row.text;
    EXPECT_EQ(to_string(read.error()), row.message) << row.text;
  }
}

TEST_F(LimitTable, AttemptMarksDecideWhatALaterStepMayDo) {
  // take_for_chat: 1 for a waiting record, 2 for one whose resend started, 0 when superseded.
  table().put("a", waiting("m"));
  EXPECT_EQ(table().take_for_chat("a"), 1);
  EXPECT_EQ(table().take_for_chat("a"), 0);
  auto started = waiting("m");
  started.attempt = 4;
  started.started = true;
  table().put("b", started);
  EXPECT_FALSE(table().cancel("b"));  // a started resend is kept
  EXPECT_EQ(table().take_for_chat("b"), 2);
  auto superseded = waiting("m");
  superseded.superseded = true;
  table().put("c", superseded);
  EXPECT_EQ(table().take_for_chat("c"), 0);
  EXPECT_FALSE(table().wait_for_chat("c").has_value());
  EXPECT_TRUE(table().drop_superseded("c"));

  // mark_started and mark_failed apply only to the attempt the record carries.
  auto flight = waiting("m");
  flight.attempt = 5;
  flight.resuming_since = at("2026-01-02T03:04:05Z");
  table().put("d", flight);
  EXPECT_FALSE(table().mark_started("d", 6));
  EXPECT_TRUE(table().mark_started("d", 5));
  EXPECT_FALSE(table().wait_for_chat("d").has_value());  // in flight: the row shows no wait
  table().mark_failed("d", 6);
  EXPECT_EQ(table().find("d")->state, LimitState::Waiting);
  table().mark_failed("d", 5);
  EXPECT_EQ(table().find("d")->state, LimitState::Failed);
  EXPECT_EQ(table().wait_for_chat("d")->state, LimitState::Failed);

  // A rolled-back attempt takes its resend back, never below 0.
  auto rolled = waiting("m");
  rolled.attempt = 8;
  rolled.resumes = 0;
  table().put("e", rolled);
  table().roll_back("e", 8);
  EXPECT_EQ(table().find("e")->resumes, 0u);
  EXPECT_FALSE(table().find("e")->attempt.has_value());
  EXPECT_TRUE(table().cancel("e"));
  EXPECT_EQ(table().find("e"), nullptr);
}

}  // namespace
}  // namespace rovedizi::sessions
