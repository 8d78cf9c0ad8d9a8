// The workspace file methods over the engine's RPC service on a real core: a space on a git
// repository with a worktree, a chat in it, a projectless chat in a plain folder.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/dispatch/testing/workspace_rpc.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using testing::WorkspaceRpc;

// Each case goes through the same listing call, where a refusal comes back as a JSON string
// starting with "error: " and a success as an object. The target rules are therefore checked by
// their exact texts, and an accepted target shows as "ok".
TEST_F(WorkspaceRpc, TargetsResolveOrRefuseWithTheirTexts) {
  struct Case {
    std::string params;
    std::string expected;  // an error text, or "ok"
  } cases[] = {
      {R"({"chatId":"chat","spaceId":"space"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {R"({})", "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {R"({"chatId":"chat","checkoutPath":"/x"})",
       "error: bad params: checkoutPath applies only to a space target"},
      {R"({"chatId":"nope"})", "error: chat not found"},
      {R"({"spaceId":"nope"})", "error: space not found"},
      {R"({"chatId":"foreign"})", "error: chat belongs to another device"},
      {R"({"spaceId":"space","checkoutPath":")" + (repo_ / "sub").string() + R"("})",
       "error: bad params: checkoutPath is not a workspace checkout"},
      {R"({"spaceId":"space","checkoutPath":")" + worktree_.string() + R"("})", "ok"},
      {R"({"chatId":"chat"})", "ok"},
      {R"({"chatId":"loose"})", "ok"},
  };
  // The subfolder has to exist when the cases run, so that its refusal is about not being a
  // checkout rather than about a missing folder. A folder inside the repository is refused, while
  // the worktree's own root is accepted.
  fs::create_directories(repo_ / "sub");
  for (const auto& c : cases) {
    auto value = call("ListWorkspaceDirectory", c.params);
    std::string got = value.is_string() ? std::string(value.as_string()) : "ok";
    EXPECT_EQ(got, c.expected) << c.params;
  }
  auto worktree = call("ListWorkspaceDirectory",
                       R"({"spaceId":"space","checkoutPath":")" + worktree_.string() + R"("})");
  auto chat = call("ListWorkspaceDirectory", R"({"chatId":"chat"})");
  // The id belongs to the folder and not to the way it was named: the space with a checkoutPath
  // and the chat both lead to the same worktree and must get equal ids, or an id read through one
  // target would fail the checks made through the other.
  EXPECT_EQ(worktree.at("checkoutId"), chat.at("checkoutId"));
  EXPECT_EQ(chat.at("checkoutId").as_string().size(), 64u);
  auto loose = call("ListWorkspaceDirectory", R"({"chatId":"loose"})");
  std::string id(loose.at("checkoutId").as_string());
  EXPECT_TRUE(id.starts_with("folder-"));
  // A plain folder's id is the 7 characters of "folder-" followed by 64 more, so 71 in all. The
  // prefix keeps it distinct from a git checkout's bare 64 characters.
  EXPECT_EQ(id.size(), 71u);
  EXPECT_EQ(util::json_compact(loose.at("mutationCapabilities")),
            R"({"moveEntry":true,"deleteEntry":true})");
}

TEST_F(WorkspaceRpc, ReadSaveMoveDeleteRoundTrip) {
  // Binary mode keeps the bytes exactly as given, since the read below has to detect "crlf" from
  // them.
  std::ofstream(worktree_ / "notes.txt", std::ios::binary) << "one\r\ntwo\r\n";
  auto read = call("ReadWorkspaceFile", R"({"chatId":"chat","path":"notes.txt"})");
  ASSERT_TRUE(read.is_object()) << util::json_compact(read);
  EXPECT_EQ(read.at("lineEnding"), "crlf");
  std::string hash(read.at("contentHash").as_string());
  std::string checkout(read.at("checkoutId").as_string());

  // The text is given with LF endings and lineEnding names what goes on disk. Only the text, the
  // hash and the checkout id vary, so each refusal below is caused by the one argument that
  // differs from the good write.
  auto write_params = [&](const std::string& text, const std::string& expected_hash,
                          const std::string& checkout_id) {
    json::object p;
    p["chatId"] = "chat";
    p["path"] = "notes.txt";
    p["text"] = text;
    p["lineEnding"] = "crlf";
    p["encoding"] = "utf8";
    p["expectedContentHash"] = expected_hash;
    p["expectedCheckoutId"] = checkout_id;
    return util::json_compact(p);
  };
  EXPECT_EQ(error("WriteWorkspaceFile", write_params("a\r\n", hash, checkout)),
            "error: bad params: write text must use normalized LF line endings");
  EXPECT_EQ(error("WriteWorkspaceFile", write_params("a\n", "", checkout)),
            "error: bad params: expectedContentHash must not be empty");
  // The limit counts the bytes as they would be stored: 600 * 1024 newlines are 614400 bytes with
  // LF, which would fit, but 1228800 as CRLF, which is over 1048576.
  EXPECT_EQ(
      error("WriteWorkspaceFile", write_params(std::string(600 * 1024, '\n'), hash, checkout)),
      "error: write exceeds the 1048576-byte editable limit");
  EXPECT_EQ(error("WriteWorkspaceFile", write_params("a\n", hash, "other")),
            "error: Workspace changed since this file was opened. Switch back to save your edits.");
  // A hash that doesn't match the file is an ordinary reply with status "conflict", not an error.
  // It carries the current hash, which still equals the one first read, showing that none of the
  // refused writes touched the file.
  auto stale = call("WriteWorkspaceFile", write_params("a\n", std::string(64, '0'), checkout));
  EXPECT_EQ(stale.at("status"), "conflict");
  EXPECT_EQ(stale.at("currentContentHash"), json::value(hash));
  auto written = call("WriteWorkspaceFile", write_params("three\nfour\n", hash, checkout));
  ASSERT_EQ(written.at("status"), "written") << util::json_compact(written);
  // Read back in binary to see the stored endings: "three\nfour\n" was sent and each LF became
  // CRLF.
  std::ifstream in(worktree_ / "notes.txt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "three\r\nfour\r\n");

  auto listing = call("ListWorkspaceDirectory", R"({"chatId":"chat"})");
  // The revision is taken after the write, because the move must name the entry as it is now. An
  // empty string after the loop means the file wasn't listed.
  std::string revision;
  for (const auto& e : listing.at("entries").as_array())
    if (e.at("name") == "notes.txt") revision = e.at("mutationRevision").as_string();
  ASSERT_FALSE(revision.empty());

  // Both moves below send the same operation id and revision, and differ only in the checkout id.
  // The rejected one must not use up "op-1" or disturb the source, or the second could not be
  // applied.
  auto move_params = [&](const std::string& checkout_id) {
    json::object p;
    p["chatId"] = "chat";
    p["operationId"] = "op-1";
    p["sourcePath"] = "notes.txt";
    p["destinationPath"] = "moved.txt";
    p["expectedCheckoutId"] = checkout_id;
    p["expectedSourceRevision"] = revision;
    p["expectedKind"] = "file";
    return util::json_compact(p);
  };
  // A wrong checkout id is a "rejected" status with a message here, where WriteWorkspaceFile
  // answers the same mismatch with an error text.
  auto changed = call("MoveWorkspaceEntry", move_params(""));
  EXPECT_EQ(changed.at("status"), "rejected");
  EXPECT_EQ(changed.at("message"), "Workspace changed; refresh before moving");

  // A watcher of the checkout sees the engine's own move with its operation id.
  auto watch = raw("WatchWorkspaceFiles", json::parse(R"({"chatId":"chat"})"));
  ASSERT_TRUE(watch.is_stream());
  // The stream is borrowed from the reply, so `watch` has to stay alive for as long as items are
  // read.
  auto& stream = *std::get<rpc::RpcStreamPtr>(watch.outcome);
  // The opening item asks for a resync and carries no changes. Taking it before the move puts the
  // move's own change among the items that follow.
  EXPECT_EQ(util::json_compact(*next(stream)),
            R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  auto moved = call("MoveWorkspaceEntry", move_params(checkout));
  ASSERT_EQ(moved.at("status"), "applied") << util::json_compact(moved);
  bool saw_operation = false;
  // Other changes may be reported ahead of the move, so up to five items are looked through. The
  // operation id is optional on a change, hence the check that it is there before it is compared.
  for (int i = 0; i < 5 && !saw_operation; ++i) {
    auto item = next(stream);
    ASSERT_TRUE(item && !item->is_null());
    for (const auto& c : item->at("changes").as_array())
      if (c.as_object().if_contains("operationId") && c.at("operationId") == "op-1") {
        saw_operation = true;
        EXPECT_EQ(c.at("kind"), "renamed");
      }
  }
  EXPECT_TRUE(saw_operation);

  json::object del;
  del["chatId"] = "chat";
  del["operationId"] = "op-2";
  del["path"] = "moved.txt";
  del["recursive"] = false;
  del["expectedCheckoutId"] = checkout;
  // The move's reply already holds the moved entry's revision, so the delete can name it without
  // another listing.
  del["expectedSourceRevision"] = moved.at("entry").at("mutationRevision");
  del["expectedKind"] = "file";
  auto deleted = call("DeleteWorkspaceEntry", util::json_compact(del));
  ASSERT_TRUE(deleted.is_object()) << util::json_compact(deleted);
  EXPECT_EQ(deleted.at("status"), "applied") << util::json_compact(deleted);
  EXPECT_FALSE(fs::exists(worktree_ / "moved.txt"));
}

TEST_F(WorkspaceRpc, ChatWhoseWorktreeWasRemovedStillOpensItsTranscript) {
  // The folder goes from disk while the chat stays registered. Listing must then fail on the
  // folder, not with "chat not found", and the transcript must still open because it doesn't
  // depend on the checkout.
  fs::remove_all(worktree_);
  EXPECT_EQ(error("ListWorkspaceDirectory", R"({"chatId":"chat"})"),
            "error: chat folder is not a workspace checkout");
  auto reply = raw("WatchDocMessages", json::parse(R"({"chatId":"chat"})"));
  EXPECT_TRUE(reply.is_stream());
}

}  // namespace
}  // namespace rovedizi::dispatch
