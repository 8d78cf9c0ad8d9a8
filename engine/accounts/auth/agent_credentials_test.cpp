/*
 * Drives the credential store against a real temporary folder, checking what lands on disk as well
 * as what the lookups answer. The first test follows tokens from issue through reuse and lookup to
 * revocation and clearing; the second counts callbacks to show which watchers are told and how
 * often. Each begins with `clear`, which creates the folder the rest relies on.
 */
#include "engine/accounts/auth/agent_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/testing/temp_dir.h"

namespace rovedizi::auth {
namespace {
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  // Trailing newlines are stripped so that the result can be compared with the token itself, whose
  // length is checked below.
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits, so a folder compares equal to plain 0700.
  return info.st_mode & 0777;
}

TEST(AgentCredentials, IssuesOnePrivateCredentialPerChatUntilRevokedOrCleared) {
  util::testing::TempDir dir;
  AgentCredentials credentials(dir / "mcp-credentials");
  credentials.clear();
  EXPECT_EQ(mode_of(credentials.folder()), 0700u);
  auto first = credentials.issue("chat-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(credentials.issue("chat-a"), first);  // later runs reuse it
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(first->filename().string().find("chat-a"), std::string::npos);
  const auto token = contents(*first);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(credentials.chat_of(token), "chat-a");
  // One extra character gives a different digest, so a token with a valid prefix is no match.
  EXPECT_EQ(credentials.chat_of(token + "0"), std::nullopt);
  auto second = credentials.issue("chat-b");
  ASSERT_TRUE(second);
  EXPECT_NE(contents(*second), token);

  credentials.revoke("chat-a");
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(credentials.chat_of(token), std::nullopt);
  EXPECT_FALSE(credentials.live("chat-a"));
  EXPECT_TRUE(credentials.live("chat-b"));

  credentials.clear();
  EXPECT_TRUE(fs::is_empty(credentials.folder()));
  EXPECT_FALSE(credentials.live("chat-b"));
}

TEST(AgentCredentials, TellsTheWatchersOfARevokedOrClearedChatOnce) {
  util::testing::TempDir dir;
  AgentCredentials credentials(dir / "mcp-credentials");
  credentials.clear();
  ASSERT_TRUE(credentials.issue("chat-a"));
  ASSERT_TRUE(credentials.issue("chat-b"));
  int a = 0, b = 0, stopped = 0, never = 0;
  credentials.watch("chat-a", [&] { ++a; });
  credentials.watch("chat-b", [&] { ++b; });
  // The watch is stopped before any revoke, so its counter must still be 0 after `clear`.
  credentials.unwatch(credentials.watch("chat-a", [&] { ++stopped; }));
  credentials.revoke("chat-b");
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0, 1));
  credentials.revoke("chat-b");  // a second revoke tells no one
  EXPECT_EQ(b, 1);
  // A chat that holds no credential is told at once.
  credentials.watch("chat-b", [&] { ++never; });
  EXPECT_EQ(never, 1);
  // Only the first watch on chat-a is still stored here: chat-b's was used up by the revoke, and
  // the last one ran without being stored.
  credentials.clear();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(stopped, 0);
}

}  // namespace
}  // namespace rovedizi::auth
