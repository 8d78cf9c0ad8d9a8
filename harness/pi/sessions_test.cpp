// Session records and the resume arguments on real files: the record's file, the search of
// Pi's session folders (two levels, the "sessionDir" settings, the entry limit), headers that
// name another session, and a recorded empty session.

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness/pi/sessions.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::pi::sessions {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class PiSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.home = dir_.path() / "home";
    f_.agent = f_.home / ".pi" / "agent";
    f_.records = f_.agent / "rovedizi-sessions";
    cwd_ = dir_.path() / "project";
    fs::create_directories(cwd_);
    fs::create_directories(f_.agent / "sessions");
  }
  fs::path session_file(const fs::path& dir, const std::string& id, const std::string& name) {
    fs::create_directories(dir);
    auto path = dir / name;
    std::ofstream(path) << R"({"type":"session","id":")" << id << "\"}\n{\"type\":\"message\"}\n";
    return path;
  }
  std::vector<std::string> found(const fs::path& file) {
    return {"--session", fs::canonical(file).string()};
  }
  harness::testing::TempDir dir_;
  Folders f_;
  fs::path cwd_;
};

TEST_F(PiSessions, RecordedFileWinsAndHeadersMustNameTheSession) {
  auto file = session_file(dir_.path() / "elsewhere", "s1", "a.jsonl");
  ASSERT_TRUE(record_session_file(f_.records, "s1", file.string()));
  session_file(f_.agent / "sessions" / "p", "s1", "b.jsonl");
  EXPECT_EQ(resume_args(f_, "s1", cwd_.string()), found(file));
  // A file whose header names another session is never used, whatever its name.
  session_file(f_.agent / "sessions", "other", "s2.jsonl");
  EXPECT_EQ(to_string(resume_args(f_, "s2", cwd_.string()).error()),
            "native session file for s2 was not found");
  EXPECT_EQ(record_session_file(f_.records, "s1", "relative.jsonl").error().to_string(),
            "harness protocol error: Pi returned a non-absolute session file");
}

TEST_F(PiSessions, SearchGoesTwoLevelsDownAndFollowsSessionDirSettings) {
  auto two = session_file(f_.agent / "sessions" / "project" / "2024", "deep", "x.jsonl");
  EXPECT_EQ(resume_args(f_, "deep", cwd_.string()), found(two));
  session_file(f_.agent / "sessions" / "a" / "b" / "c", "deeper", "x.jsonl");
  EXPECT_FALSE(resume_args(f_, "deeper", cwd_.string()));
  std::ofstream(f_.agent / "settings.json") << R"({"sessionDir":"~/kept"})";
  auto home = session_file(f_.home / "kept", "h", "h.jsonl");
  EXPECT_EQ(resume_args(f_, "h", cwd_.string()), found(home));
  fs::create_directories(cwd_ / ".pi");
  std::ofstream(cwd_ / ".pi" / "settings.json") << R"({"sessionDir":"local"})";
  auto local = session_file(cwd_ / "local", "l", "l.jsonl");
  EXPECT_EQ(resume_args(f_, "l", cwd_.string()), found(local));
}

TEST_F(PiSessions, SearchStopsAfterTwentyThousandEntries) {
  auto crowded = f_.agent / "sessions" / "crowded";
  fs::create_directories(crowded);
  for (int i = 0; i < 20001; ++i) std::ofstream(crowded / ("f" + std::to_string(i)));
  EXPECT_EQ(to_string(resume_args(f_, "x", cwd_.string()).error()),
            "Pi session search exceeded 20000 entries");
}

TEST_F(PiSessions, EmptySessionRestartsUnderItsIdInTheSameFolderOnly) {
  auto never_written = (f_.agent / "sessions" / "p" / "never.jsonl").string();
  ASSERT_TRUE(record_session_file(f_.records, "e1", never_written));
  auto state = json::parse(
      R"({"sessionId":"e1","model":{"provider":"fake","id":"fake-model"},"thinkingLevel":"off"})");
  ASSERT_TRUE(record_empty_state(f_.records, state, cwd_.string()));
  EXPECT_EQ(resume_args(f_, "e1", cwd_.string()),
            (std::vector<std::string>{"--session-id", "e1", "--session-dir",
                                      (f_.agent / "sessions" / "p").string(), "--provider", "fake",
                                      "--model", "fake-model", "--thinking", "off"}));
  auto other = dir_.path() / "other";
  fs::create_directories(other);
  EXPECT_FALSE(resume_args(f_, "e1", other.string()));
  // A prompt clears the mark; writing an equal record leaves the file alone.
  ASSERT_TRUE(clear_empty_state(f_.records, "e1"));
  EXPECT_FALSE(resume_args(f_, "e1", cwd_.string()));
  ASSERT_TRUE(record_session_file(f_.records, "e1", never_written));
  auto path = record_path(f_.records, "e1");
  auto before = fs::last_write_time(path);
  ASSERT_TRUE(record_session_file(f_.records, "e1", never_written));
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Each reason keeps what it needs as a value, and its text is written by the error type alone:
// a recorded empty session whose folder is gone keeps the system's error itself.
TEST_F(PiSessions, ResumeFailuresAreCasesWithTheirTexts) {
  auto never_written = (f_.agent / "sessions" / "p" / "gone.jsonl").string();
  ASSERT_TRUE(record_session_file(f_.records, "g1", never_written));
  auto state = json::parse(R"({"sessionId":"g1"})");
  ASSERT_TRUE(record_empty_state(f_.records, state, cwd_.string()));
  auto moved = resume_args(f_, "g1", (dir_.path() / "moved").string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().which, ResumeError::Case::Io);
  EXPECT_EQ(moved.error().code, std::errc::no_such_file_or_directory);

  auto missing = resume_args(f_, "none", cwd_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().which, ResumeError::Case::NotFound);

  using Case = ResumeError::Case;
  const struct {
    ResumeError error;
    std::string text;
  } rows[] = {
      {{Case::NotFound, "s9", {}}, "native session file for s9 was not found"},
      {{Case::TooManyEntries, {}, {}}, "Pi session search exceeded 20000 entries"},
      {{Case::Io, {}, std::make_error_code(std::errc::no_such_file_or_directory)},
       "io: No such file or directory"},
      {moved.error(), "io: No such file or directory"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

}  // namespace
}  // namespace rovedizi::harness::pi::sessions
