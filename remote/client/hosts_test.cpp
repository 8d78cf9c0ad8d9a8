/*
 * Exercises the paired-hosts store end to end on real files in a temporary directory. The first
 * test writes two hosts and compares the file byte for byte, checks its permission bits, then
 * loads it back and expects equal values. The second feeds damaged files to the loader and expects
 * an empty list, a kept error and an unchanged file. The last works purely in memory on the
 * address list of one host.
 */
#include "remote/client/hosts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/testing/child.h"
#include "util/read_file.h"

namespace rovedizi::remote_client {
namespace {
namespace fs = std::filesystem;

KnownHost host(std::string id) {
  KnownHost h;
  h.id = std::move(id);
  h.name = "Alpha Host";
  // Aggregate initialisation sets the first byte to 7 and zero-fills the other 31.
  h.host_key = Key32{7};
  h.addrs = {"127.0.0.1:28655"};
  h.paired_at = 1700000000;
  return h;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(KnownHosts, FirstSaveCreatesThePrivateFileInItsExactForm) {
  app::testing::TempDir dir;
  auto store = hosts::load(dir.path());
  EXPECT_TRUE(store.hosts.empty());
  EXPECT_FALSE(store.load_error);
  KnownHost a = host("a");
  // Inserted review first, while the expected text lists observe first: the written order must not
  // depend on the insertion order.
  a.scopes.insert(remote_link::RemoteScope::review);
  a.scopes.insert(remote_link::RemoteScope::observe);
  KnownHost b = host("b");
  b.last_connected_at = 1700000005;
  b.revoked = true;
  const fs::path path = hosts::hosts_path(dir.path());
  EXPECT_EQ(store.path, path);
  ASSERT_TRUE(hosts::write_known_hosts(store.path, {a, b}));
  EXPECT_EQ(*util::read_file(path),
            "{\n  \"version\": 1,\n  \"hosts\": [\n    {\n      \"id\": \"a\",\n"
            "      \"name\": \"Alpha Host\",\n"
            "      \"hostKey\": \"BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
            "      \"addrs\": [\n        \"127.0.0.1:28655\"\n      ],\n"
            "      \"scopes\": [\n        \"observe\",\n        \"review\"\n      ],\n"
            "      \"pairedAt\": 1700000000,\n      \"revoked\": false\n    },\n"
            "    {\n      \"id\": \"b\",\n      \"name\": \"Alpha Host\",\n"
            "      \"hostKey\": \"BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
            "      \"addrs\": [\n        \"127.0.0.1:28655\"\n      ],\n"
            "      \"scopes\": [],\n      \"pairedAt\": 1700000000,\n"
            "      \"lastConnectedAt\": 1700000005,\n      \"revoked\": true\n    }\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = hosts::load(dir.path());
  EXPECT_EQ(again.hosts, (std::vector<KnownHost>{a, b}));
}

TEST(KnownHosts, AnUnreadableFileLeavesAnEmptyListAndStaysOnDisk) {
  app::testing::TempDir dir;
  const fs::path path = hosts::hosts_path(dir.path());
  // Encoding 31 bytes takes 42 characters where 32 bytes take 43, so this is well-formed base64url
  // text of the wrong length.
  const std::string key31 = "BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":2,"hosts":[]})", path.string() + ": unknown version 2"},
      // A damaged file is named as damaged, whatever version it names.
      {R"({"version":2,"hosts":[{"id":"a"}]})", path.string() + ": missing field `name`"},
      {"{broken", path.string() + ": "},
      {R"({"version":1,"hosts":[{"id":"a","name":"n","hostKey":")" + key31 +
           R"(","addrs":[],"scopes":[],"pairedAt":1}]})",
       path.string() + ": not a 32-byte base64url key"},
  };
  for (const auto& [text, error] : cases) {
    write(path, text);
    auto store = hosts::load(dir.path());
    EXPECT_TRUE(store.hosts.empty());
    ASSERT_TRUE(store.load_error) << text;
    // rfind with position 0 matches only at the start, so this is a prefix test. The "{broken"
    // case needs that, since it pins the path but not the parser's own wording.
    EXPECT_EQ(store.load_error->rfind("io: " + error, 0), 0u) << *store.load_error;
    EXPECT_EQ(*util::read_file(path), text);
  }
}

TEST(KnownHosts, WorkingAddressesMoveToTheFrontAndTheListKeepsEight) {
  KnownHost h = host("a");
  h.addrs.clear();
  // Nine addresses go into a list of eight: each goes to the front, so the ninth ends up first,
  // the first one falls off the end and the second is left last.
  for (int i = 1; i <= 9; ++i) hosts::record_address(h, "10.0.0." + std::to_string(i) + ":1", 50);
  ASSERT_EQ(h.addrs.size(), 8u);
  EXPECT_EQ(h.addrs.front(), "10.0.0.9:1");
  EXPECT_EQ(h.addrs.back(), "10.0.0.2:1");
  // This address is already listed, so it must move rather than be added again, and the size stays
  // at eight.
  hosts::record_address(h, "10.0.0.5:1", 60);
  EXPECT_EQ(h.addrs.front(), "10.0.0.5:1");
  EXPECT_EQ(h.addrs.size(), 8u);
  EXPECT_EQ(h.last_connected_at, 60u);
}

}  // namespace
}  // namespace rovedizi::remote_client
