/*
 * Runs both readers on real files in a temporary folder and checks two things side by side: what
 * was kept, and whether the file is marked damaged. The move itself is tested through
 * `before_rewrite`, since reading alone must leave the folder as it was.
 */
#include "engine/core/state_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/testing/temp_store.h"
#include "util/time.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// The temporary stream closes at the end of the statement, so a reader called next sees the whole
// text. An existing file is replaced.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Counts direct entries only, enough to notice a file set aside next to the original.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

// One fixed `now` is used for the stored times and for the read, so the results do not depend on
// how long the test runs. Three entries cover an implausible time while waiting, the same time
// after giving up, and a past time.
TEST(LimitResumes, NormalisesEveryEntryAgainstTheStartTime) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto in_days = [&](int days) {
    return util::format_rfc3339_utc(now + std::chrono::hours(24 * days));
  };
  write(
      dir.path() / "limit-resumes.json",
      R"({"far":{"messageId":"m","harness":"codex","state":"waiting","stoppedAt":1,"resetsAt":")" +
          in_days(40) +
          R"("},"gave":{"messageId":"m","harness":"codex","state":"gaveUp","stoppedAt":1,"resetsAt":")" +
          in_days(40) +
          R"("},"past":{"messageId":"m","harness":"pi","state":"overdue","stoppedAt":1,"resetsAt":")" +
          in_days(-1) + R"(","resumingSince":")" + in_days(-1) + R"(","extra":[1]}})");
  auto file = read_limit_resumes(dir.path(), now);
  ASSERT_EQ(file.records.size(), 3u);
  EXPECT_FALSE(file.file.damaged());
  EXPECT_EQ(file.records.at("far").state, LimitResumeState::NoResetTime);
  // 40 days ahead is not plausible, so the time is dropped and the state above moved from waiting
  // to NoResetTime.
  EXPECT_FALSE(file.records.at("far").resets_at);
  // The same 40 days, but a state that is not waiting for a time survives the loss of it.
  EXPECT_EQ(file.records.at("gave").state, LimitResumeState::GaveUp);
  EXPECT_FALSE(file.records.at("gave").resets_at);
  EXPECT_TRUE(file.records.at("past").resets_at);
  // Stored as yesterday, yet exactly `now` after the read, because the reader replaces it.
  EXPECT_EQ(file.records.at("past").resuming_since, now);
  EXPECT_TRUE(file.records.at("past").rest.contains("extra"));
}

// One entry without a harness once voided the whole file, and the next save replaced it.
TEST(LimitResumes, ABadEntryCostsOnlyItselfAndTheFileIsSetAsideBeforeARewrite) {
  TempDir dir;
  const fs::path path = dir.path() / "limit-resumes.json";
  // Both entries are alike except for the missing harness, so that alone explains why "bad" is
  // skipped.
  const std::string text =
      R"({"good":{"messageId":"m","harness":"codex","state":"waiting","stoppedAt":1},)"
      R"("bad":{"messageId":"m","state":"waiting","stoppedAt":1}})";
  write(path, text);
  auto file = read_limit_resumes(dir.path(), std::chrono::system_clock::now());
  EXPECT_EQ(file.records.size(), 1u);
  EXPECT_TRUE(file.records.contains("good"));
  EXPECT_TRUE(file.file.damaged());
  ASSERT_TRUE(file.file.before_rewrite());
  ASSERT_TRUE(file.file.set_aside());
  EXPECT_FALSE(fs::exists(path));
  std::ifstream aside(*file.file.set_aside());
  // Compares the whole text: the moved file must still hold the entry that was skipped.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text);
  // Moved once only.
  write(path, "{}");
  // The object is still marked damaged, so only the remembered move keeps this second call from
  // taking the new file away.
  ASSERT_TRUE(file.file.before_rewrite());
  EXPECT_TRUE(fs::exists(path));
}

TEST(LimitResumes, MissingAndUnreadableFilesStartEmpty) {
  TempDir dir;
  auto missing = read_limit_resumes(dir.path(), std::chrono::system_clock::now());
  EXPECT_TRUE(missing.records.empty());
  EXPECT_FALSE(missing.file.damaged());
  // Valid JSON of the wrong shape: it parses, but holds no object, and so counts as damage, unlike
  // the missing file above.
  write(dir.path() / "limit-resumes.json", "[1,2]");
  auto array = read_limit_resumes(dir.path(), std::chrono::system_clock::now());
  EXPECT_TRUE(array.records.empty());
  EXPECT_TRUE(array.file.damaged());
  // A clean file is never moved.
  ASSERT_TRUE(missing.file.before_rewrite());
  // `missing` was read before the file existed and keeps its undamaged mark, so the array file
  // written since then is left alone.
  EXPECT_FALSE(missing.file.set_aside());
}

// A project-actions.json that existed but could not be read once ended the store opening, and
// the engine never became ready.
TEST(ProjectActions, AnUnreadableFileStartsEmptyInsteadOfEndingTheStart) {
  TempDir dir;
  // A folder in the file's place makes the read fail with something other than "no such file".
  fs::create_directories(dir.path() / "project-actions.json");
  auto unreadable = read_project_actions(dir.path());
  EXPECT_TRUE(unreadable.projects.empty());
  EXPECT_TRUE(unreadable.file.damaged());
}

TEST(ProjectActions, VersionsAndEntries) {
  TempDir dir;
  const fs::path path = dir.path() / "project-actions.json";
  // The entry itself is well formed, so only the version can be the reason that no project is
  // read.
  write(path, R"({"version":2,"projects":[{"projectRoot":"/a","actions":[]}]})");
  EXPECT_TRUE(read_project_actions(dir.path()).projects.empty());
  EXPECT_TRUE(fs::exists(path));
  write(path,
        R"({"version":1,"projects":[{"projectRoot":"/a","actions":[{"id":"x"}]},{"actions":[]}]})");
  auto file = read_project_actions(dir.path());
  ASSERT_EQ(file.projects.size(), 1u);
  EXPECT_EQ(file.projects[0].project_root, "/a");
  // The entry without a projectRoot is dropped and marks the file, while "/a" is still read.
  EXPECT_TRUE(file.file.damaged());
  // Damage was found, but no `before_rewrite` was called, so no second file may have appeared.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace rovedizi::engine
