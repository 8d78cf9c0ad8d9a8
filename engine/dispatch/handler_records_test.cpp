/*
 * Checks both list filters on small built lists, including the size limits and the order of the
 * two avatar steps.
 */
#include "engine/dispatch/handler_records.h"

#include <gtest/gtest.h>

namespace rovedizi::dispatch {
namespace {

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
  // 250 authors are cut to 200, then entries 3 and 4 drop out, leaving 198; filtering first would
  // give 200.
  EXPECT_EQ(kept.size(), 198u);
  // A sha of exactly 64 bytes stays, and moves from index 5 to 3.
  EXPECT_EQ(kept[3].sha, std::string(64, 'f'));
}

}  // namespace
}  // namespace rovedizi::dispatch
