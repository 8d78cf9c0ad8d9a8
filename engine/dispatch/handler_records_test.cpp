#include "engine/dispatch/handler_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "util/json_write.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;

std::string text(const json::object& object) {
  return util::json_compact(json::value(object));
}

TEST(HandlerRecords, EditOutcomesKeepTheirKeyOrder) {
  const std::pair<json::object, std::string> cases[] = {
      {write_begin_edit(edit::Acquired{"l", "hi", {"a.png", "b.txt"}, "h", 5}),
       R"({"outcome":"acquired","leaseId":"l","text":"hi","attachments":["a.png","b.txt"],)"
       R"("baseTextHash":"h","expiresAtMs":5})"},
      {write_begin_edit(edit::Locked{"d2", 9}),
       R"({"outcome":"locked","ownerDeviceId":"d2","expiresAtMs":9})"},
      {write_begin_edit(edit::Missing{}), R"({"outcome":"missing"})"},
      {write_renew_edit(edit::Renewed{7}), R"({"outcome":"renewed","expiresAtMs":7})"},
      {write_renew_edit(edit::Lost{}), R"({"outcome":"lost"})"},
      {write_finish_edit(edit::Conflict{"now"}), R"({"outcome":"conflict","currentText":"now"})"},
      {write_finish_edit(edit::Released{}), R"({"outcome":"released"})"},
      {write_finish_edit(edit::Discarded{}), R"({"outcome":"discarded"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(text(written), expected);
}

TEST(HandlerRecords, GithubRepoWithoutADescriptionWritesNull) {
  auto out = write_github_repos({{"o/a", "https://x/a.git", "main", true, std::nullopt, 0},
                                 {"o/b", "u", "dev", false, std::string("d"), 12}});
  EXPECT_EQ(text(out),
            R"({"repos":[{"fullName":"o/a","cloneUrl":"https://x/a.git","defaultBranch":"main",)"
            R"("private":true,"description":null,"pushedAt":0},)"
            R"({"fullName":"o/b","cloneUrl":"u","defaultBranch":"dev","private":false,)"
            R"("description":"d","pushedAt":12}]})");
}

TEST(HandlerRecords, StatusFilesAndViewport) {
  json::object item;
  item["id"] = 1;
  append_status_files(item,
                      {{"new.txt", std::nullopt, FileStatus::Added, FileStatus::Unchanged},
                       {"b", std::string("a"), FileStatus::Renamed, FileStatus::TypeChanged}});
  EXPECT_EQ(
      text(item),
      R"({"id":1,"files":[{"path":"new.txt","oldPath":null,"index":"added","worktree":"unchanged"},)"
      R"({"path":"b","oldPath":"a","index":"renamed","worktree":"typeChanged"}]})");

  const std::pair<Viewport, std::string> viewports[] = {
      {std::nullopt, "null"}, {ViewportPreset::Mobile, R"("mobile")"}, {std::uint64_t{800}, "800"}};
  for (const auto& [viewport, expected] : viewports) {
    json::object request;
    append_viewport(request, viewport);
    EXPECT_EQ(text(request), R"({"viewport":)" + expected + "}");
  }
}

TEST(HandlerRecords, ConsoleReportKeys) {
  EXPECT_EQ(match_console_report_key("line"), ConsoleReportKey::Line);
  EXPECT_EQ(match_console_report_key("stack"), ConsoleReportKey::Stack);
  EXPECT_FALSE(match_console_report_key("Line"));
  EXPECT_FALSE(match_console_report_key("column"));
}

TEST(HandlerRecords, HubErrorsInBothForms) {
  auto read = read_hub_errors(json::parse(
      R"([{"message":"m","error":"e","extra":1},["n",null],["o","f"],{"message":"p"}])"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (std::vector<HubError>{{"m", "e"}, {"n", std::nullopt}, {"o", "f"}, {"p", {}}}));

  const std::pair<const char*, const char*> refused[] = {
      {R"([{"error":"e"}])", "missing field `message`"},
      {R"([["a","b","c"]])", "invalid length 3, expected struct HubError with 2 elements"},
      {R"({"message":"m"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [input, message] : refused) {
    auto failed = read_hub_errors(json::parse(input));
    ASSERT_FALSE(failed) << input;
    EXPECT_EQ(failed.error().message, message) << input;
  }
}

TEST(HandlerRecords, ChatWorkingDirsSkipChatsWithoutOne) {
  std::vector<registry::Chat> chats(3);
  chats[0].cwd = "/a";
  chats[2].cwd = "/c";
  EXPECT_EQ(chat_working_dirs(chats), (std::vector<std::string>{"/a", "/c"}));
}

TEST(HandlerRecords, AvatarAuthorsAreCappedThenFiltered) {
  std::vector<GitAvatarAuthor> authors(250, GitAvatarAuthor{"abc", "a@b"});
  authors[3].email = std::string(600, 'e');
  authors[4].sha = std::string(65, 'f');
  authors[5].sha = std::string(64, 'f');
  auto kept = cap_avatar_authors(authors);
  EXPECT_EQ(kept.size(), 198u);
  EXPECT_EQ(kept[3].sha, std::string(64, 'f'));
}

}  // namespace
}  // namespace rovedizi::dispatch
