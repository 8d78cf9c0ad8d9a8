// The checkout diff methods over the engine's RPC service on a real core: a chat in a linked
// worktree of a real repository, a chat of another device, and the core's own diff-sync loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fstream>

#include "engine/chats/sessions/sessions_engine.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/diffs/sha256.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "engine/dispatch/testing/files.h"
#include "engine/registry_replica/registry_replica.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

using testing::write;

// Sets up a main checkout with a linked worktree and two chats that both point at the worktree,
// one of this device and one of another, so the tests can tell refusals by device from refusals by
// folder.
class DiffsRpc : public testing::CoreRpc {
 protected:
  void SetUp() override {
    // Done before the core starts and before the first git command, so that both run in the
    // isolated environment.
    repos::testing::isolate_git_env();
    start_core();

    // Resolved through symlinks, because the tests compare the paths in replies with this spelling
    // character by character.
    repo_ = fs::canonical(dir_.path()) / "repo";
    repos::testing::init_repo(repo_);
    repos::testing::commit(repo_, "first", "README.md");
    worktree_ = fs::canonical(dir_.path()) / "wt";
    // The file a.txt is committed on the branch "side" only, so a comparison with "main" sees it
    // as added.
    repos::testing::git(repo_, {"worktree", "add", "-q", "-b", "side", worktree_.string()});
    write(worktree_ / "a.txt", "one\ntwo\n");
    repos::testing::git(worktree_, {"add", "a.txt"});
    repos::testing::git(worktree_, {"commit", "-q", "-m", "a"});
    // An empty folder, which git does not report, used to ask for diffs from below the worktree's
    // root.
    fs::create_directories(worktree_ / "sub");

    registry::Chat chat;
    chat.id = "chat";
    chat.device_id = core_->device_id();
    chat.cwd = worktree_.string();
    // Differs from the first chat only in its id and device, so a refusal of it can rest on
    // nothing but the device.
    registry::Chat foreign = chat;
    foreign.id = "foreign";
    foreign.device_id = "other-device";
    {
      auto& shared = core_->host->registry();
      std::lock_guard lock(shared.mutex);
      for (const auto* c : {&chat, &foreign})
        registry::write_field(shared.replica, "chats", c->id, registry::OpKind::Upsert,
                              registry::chat_row_fields(*c));
    }
    // Called after the block above has released the registry lock.
    core_->host->notify_changed();
  }
  // Lets a refusal and a reply be compared in the same way: a refusal arrives as a string such as
  // "error: chat not found" and is returned unquoted, everything else as compact JSON.
  std::string text(const std::string& method, const std::string& params) {
    auto value = call(method, params);
    return value.is_string() ? std::string(value.as_string()) : util::json_compact(value);
  }
  // Items of `stream` until one satisfies `done` (or the deadline passes).
  std::optional<json::value> next_until(rpc::RpcStream& stream,
                                        const std::function<bool(const json::value&)>& done) {
    // Checked between items only. A single wait may itself take 15 seconds, so a failing call can
    // last almost twice that. Items that do not satisfy the condition are consumed and lost to the
    // caller.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto item = next(stream, 15s);
      if (!item) return std::nullopt;
      if (done(*item)) return item;
    }
    return std::nullopt;
  }
  // The extra text is pasted before the closing brace, so it must begin with a comma, as in
  // ,"mode":"commit".
  std::string cwd_params(const std::string& extra = "") {
    return R"({"cwd":)" + util::json_compact(json::value((worktree_ / "sub").string())) + extra +
           "}";
  }

  fs::path repo_, worktree_;
};

TEST_F(DiffsRpc, GetCheckoutDiffByModeFromASubfolder) {
  // Replacing one line of two counts as one addition and one deletion.
  write(worktree_ / "a.txt", "one\nTWO\n");
  auto diff = call("GetCheckoutDiff", cwd_params());
  ASSERT_TRUE(diff.is_object()) << diff;
  std::vector<std::string> keys;
  for (const auto& kv : diff.as_object()) keys.emplace_back(kv.key());
  // The order of the keys is checked too, as the JSON object keeps them in the order they were
  // read.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkoutId", "deviceId", "cwd", "patch", "files",
                                            "additions", "deletions", "truncated", "checksum",
                                            "updatedAt"}));
  // The request named the subfolder; the reply names the root of the worktree.
  EXPECT_EQ(diff.at("cwd").as_string(), worktree_.string());
  EXPECT_EQ(diff.at("deviceId").as_string(), core_->device_id());
  EXPECT_EQ(util::json_compact(diff.at("files")),
            R"([{"path":"a.txt","status":"modified","additions":1,"deletions":1,"binary":false}])");

  // Each case leaves out what its mode needs. The last one names a chat, but no turn of it has
  // begun.
  struct Case {
    std::string extra;
    std::string expected;
  } cases[] = {
      {R"(,"mode":"commit")", "error: commitSha required"},
      {R"(,"mode":"branch")", "error: baseRef required"},
      {R"(,"mode":"turn")", "error: chatId required"},
      {R"(,"mode":"turn","chatId":"chat")", "error: no turn recorded"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("GetCheckoutDiff", cwd_params(c.extra)), c.expected);
  // Mode names are case-sensitive: "Commit" is not taken for the commit mode, so no commitSha is
  // demanded and the checksum equals that of the plain diff.
  auto other_case = call("GetCheckoutDiff", cwd_params(R"(,"mode":"Commit")"));
  EXPECT_EQ(other_case.at("checksum"), diff.at("checksum"));
  // The commit on "side" and the uncommitted edit touch the same file, so the comparison with
  // "main" lists it once, as added.
  auto branch = call("GetCheckoutDiff", cwd_params(R"(,"mode":"branch","baseRef":"main")"));
  ASSERT_TRUE(branch.is_object()) << branch;
  EXPECT_EQ(branch.at("files").as_array().size(), 1u);
  EXPECT_EQ(branch.at("files").at(0).at("status").as_string(), "added");
  // HEAD is the commit that introduced a.txt.
  auto commit = call("GetCheckoutDiff", cwd_params(R"(,"mode":"commit","commitSha":"HEAD")"));
  ASSERT_TRUE(commit.is_object()) << commit;
  EXPECT_EQ(commit.at("files").at(0).at("path").as_string(), "a.txt");
}

// A turn handed to an agent snapshots the chat's checkout through the core's hook; the turn mode
// then shows only what changed since.
TEST_F(DiffsRpc, TurnModeShowsWhatChangedSinceTheChatsLastTurnBegan) {
  // Edited before the turn, so that the snapshot has to hold uncommitted content; a comparison
  // with HEAD would give different results below.
  write(worktree_ / "a.txt", "before the turn\n");
  // Calls the hook directly, without running an agent, and from the subfolder, so the snapshot has
  // to find the worktree's root by itself.
  core_->sessions->options().turn_started("chat", (worktree_ / "sub").string(), false);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // The snapshot is recorded asynchronously, so the event loop is run in short steps until the
  // chat has a turn or 15 seconds have passed.
  while (!core_->diff_sync->turns.contains("chat") && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(10ms);
  ASSERT_TRUE(core_->diff_sync->turns.contains("chat"));
  const std::string turn = R"(,"mode":"turn","chatId":"chat")";
  // Empty although a.txt differs from HEAD, because nothing has changed since the turn began.
  EXPECT_EQ(util::json_compact(call("GetCheckoutDiff", cwd_params(turn)).at("files")), "[]");

  write(worktree_ / "a.txt", "during the turn\n");
  auto diff = call("GetCheckoutDiff", cwd_params(turn));
  EXPECT_EQ(util::json_compact(diff.at("files")),
            R"([{"path":"a.txt","status":"modified","additions":1,"deletions":1,"binary":false}])");
  auto texts = call("GetCheckoutFileDiffText",
                    R"({"checkoutId":")" + std::string(diff.at("checkoutId").as_string()) +
                        R"(","cwd":")" + worktree_.string() +
                        R"(","path":"a.txt","mode":"turn","chatId":"chat","diffChecksum":")" +
                        std::string(diff.at("checksum").as_string()) + R"("})");
  // The old side is the text of the snapshot, not the committed "one\ntwo\n".
  EXPECT_EQ(texts.at("oldText"), "before the turn\n");
  EXPECT_EQ(texts.at("newText"), "during the turn\n");

  // The record belongs to the worktree: the main checkout has no turn of this chat.
  EXPECT_EQ(text("GetCheckoutDiff",
                 R"({"cwd":)" + util::json_compact(json::value(repo_.string())) + turn + "}"),
            "error: no turn recorded");
}

TEST_F(DiffsRpc, FileDiffTextAnswersTextsStaleOrItsRefusals) {
  write(worktree_ / "a.txt", "one\nTWO\n");
  // Created before the diff is taken, so that the link is part of the snapshot and the refusal at
  // the end comes from its file type, not from a missing path.
  fs::create_symlink("a.txt", worktree_ / "link.txt");
  auto diff = call("GetCheckoutDiff", cwd_params());
  const std::string id(diff.at("checkoutId").as_string());
  const std::string sum(diff.at("checksum").as_string());
  // Pastes the values without JSON escaping, which works as long as the paths hold no quotes or
  // backslashes.
  auto params = [&](const std::string& path, const std::string& checksum,
                    const std::string& checkout) {
    return R"({"checkoutId":")" + checkout + R"(","cwd":")" + worktree_.string() + R"(","path":")" +
           path + R"(","diffChecksum":")" + checksum + R"("})";
  };
  // Each content hash is the SHA-256 of the text beside it, so both can be computed here from the
  // known contents.
  auto texts = call("GetCheckoutFileDiffText", params("a.txt", sum, id));
  EXPECT_EQ(util::json_compact(texts),
            R"({"diffChecksum":")" + sum + R"(","oldText":"one\ntwo\n","newText":"one\nTWO\n",)" +
                R"("oldContentHash":")" + diff_sync::sha256_hex("one\ntwo\n") +
                R"(","newContentHash":")" + diff_sync::sha256_hex("one\nTWO\n") +
                R"(","binary":false,"truncated":false,"stale":false})");
  // Neither the checksum nor the path fits the diff, and the answer is "stale" rather than an
  // error: the checksum is judged before the path. The reply repeats the checksum that was sent.
  EXPECT_EQ(text("GetCheckoutFileDiffText", params("nowhere", "0000", id)),
            R"({"diffChecksum":"0000","binary":false,"truncated":false,"stale":true})");
  EXPECT_EQ(text("GetCheckoutFileDiffText", params("a.txt", sum, "other")),
            "error: checkoutId does not match cwd");
  // With the current checksum the same kind of unknown path is an error.
  EXPECT_EQ(text("GetCheckoutFileDiffText", params("zzz", sum, id)),
            "error: path is not part of diff snapshot");
  EXPECT_EQ(text("GetCheckoutFileDiffText", params("link.txt", sum, id)),
            "error: diff source is not a regular checkout file");
}

TEST_F(DiffsRpc, DiscardWorkingTreeGuardsThenDiscards) {
  write(worktree_ / "a.txt", "changed\n");
  // An untracked file in a new folder: restoring tracked files alone would leave it behind.
  write(worktree_ / "fresh" / "new.txt", "new\n");
  auto diff = call("GetCheckoutDiff", cwd_params());
  const std::string id(diff.at("checkoutId").as_string());
  const std::string sum(diff.at("checksum").as_string());
  auto params = [&](const std::string& chat, const std::string& checkout,
                    const std::string& checksum) {
    return R"({"chatId":")" + chat + R"(","checkoutId":")" + checkout +
           R"(","expectedChecksum":")" + checksum + R"("})";
  };
  // Each of the four refused calls has one wrong value and is otherwise valid, so each message can
  // be traced to its own guard.
  EXPECT_EQ(text("DiscardWorkingTree", params("nope", id, sum)), "error: chat not found");
  EXPECT_EQ(text("DiscardWorkingTree", params("foreign", id, sum)),
            "error: chat is not hosted by this device");
  EXPECT_EQ(text("DiscardWorkingTree", params("chat", "elsewhere", sum)),
            "error: chat checkout changed since the confirmation was opened");
  EXPECT_EQ(text("DiscardWorkingTree", params("chat", id, "stale")),
            "error: working tree changed since the confirmation was opened");
  // The refused calls must not have removed anything.
  EXPECT_TRUE(fs::exists(worktree_ / "fresh" / "new.txt"));
  auto done = call("DiscardWorkingTree", params("chat", id, sum));
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done.at("ok"), json::value(true));
  auto clean = call("GetCheckoutDiff", cwd_params());
  // The checksum in the reply describes the tree after the discard, so it matches a diff taken
  // afresh.
  EXPECT_EQ(done.at("checksum"), clean.at("checksum"));
  EXPECT_FALSE(fs::exists(worktree_ / "fresh"));
  // Empty output means that neither changed nor untracked files remain, and the emptied folder is
  // gone as well.
  EXPECT_EQ(repos::testing::git(worktree_, {"status", "--porcelain"}), "");
}

// Both streams are opened before the first item is awaited, and follow the same change from the
// service's own loop.
TEST_F(DiffsRpc, StreamsFollowTheChatsCheckoutLive) {
  auto reply = raw("WatchCheckoutDiffs", json::object());
  ASSERT_TRUE(reply.is_stream());
  auto& diffs = *std::get<rpc::RpcStreamPtr>(reply.outcome);
  auto stats_reply = raw("WatchCheckoutDiffStats", json::object());
  ASSERT_TRUE(stats_reply.is_stream());
  auto& stats = *std::get<rpc::RpcStreamPtr>(stats_reply.outcome);

  // The first items may be empty lists, sent before the service has begun to follow the chat's
  // checkout.
  auto listed = next_until(diffs, [](const json::value& v) { return !v.as_array().empty(); });
  ASSERT_TRUE(listed);
  auto quiet = call("GetCheckoutDiff", cwd_params());
  EXPECT_EQ(listed->at(0).at("checkoutId"), quiet.at("checkoutId"));
  EXPECT_EQ(listed->at(0).at("checksum"), quiet.at("checksum"));
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    // Following the checkout also stores its id in the chat's row.
    auto row = registry::get_chat(shared.replica, "chat");
    ASSERT_TRUE(row && row->checkout_id);
    EXPECT_EQ(*row->checkout_id, std::string(quiet.at("checkoutId").as_string()));
  }
  auto first_stats = next_until(stats, [](const json::value& v) { return !v.as_array().empty(); });
  ASSERT_TRUE(first_stats);
  // Compared as text, which fixes the key order of the stats items. The unchanged worktree is
  // listed with zero totals rather than left out.
  EXPECT_EQ(util::json_compact(first_stats->at(0)),
            R"({"checkoutId":)" + util::json_compact(quiet.at("checkoutId")) + R"(,"deviceId":")" +
                core_->device_id() + R"(","cwd":")" + worktree_.string() +
                R"(","additions":0,"deletions":0,"files":0})");

  // Another program edits the linked worktree: a new item follows without any call.
  write(worktree_ / "a.txt", "one\ntwo\nthree\n");
  // Waits for a different checksum instead of taking the next item, since an item with the old
  // content may still arrive first.
  auto edited = next_until(diffs, [&](const json::value& v) {
    return !v.as_array().empty() && v.at(0).at("checksum") != quiet.at("checksum");
  });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->at(0).at("additions").as_int64(), 1);
  // A plain next is enough here: the item before it had zero totals, and lists that leave the
  // totals equal are not sent.
  auto edited_stats = next(stats);
  ASSERT_TRUE(edited_stats);
  EXPECT_EQ(edited_stats->at(0).at("files").as_int64(), 1);
}

// A chat stored as "~/proj" works in the home folder's "proj": diff sync follows that checkout
// (not a folder named "~" beside the engine), and a discard finds the checkout there.
TEST_F(DiffsRpc, AChatUnderTheHomeFolderIsFollowedAndDiscardedThere) {
  // The folder has to exist before its canonical path can be taken; "proj" is appended afterwards
  // because it does not exist yet.
  fs::create_directories(home());
  const fs::path project = fs::canonical(home()) / "proj";
  repos::testing::init_repo(project);
  repos::testing::commit(project, "first", "README.md");
  write(project / "README.md", "changed\n");
  registry::Chat chat;
  chat.id = "home-chat";
  chat.device_id = core_->device_id();
  // Stored unexpanded, so every part that uses the chat's folder has to resolve the "~" itself.
  chat.cwd = "~/proj";
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::write_field(shared.replica, "chats", chat.id, registry::OpKind::Upsert,
                          registry::chat_row_fields(chat));
  }
  core_->host->notify_changed();

  auto reply = raw("WatchCheckoutDiffs", json::object());
  ASSERT_TRUE(reply.is_stream());
  auto& diffs = *std::get<rpc::RpcStreamPtr>(reply.outcome);
  const json::value project_cwd(project.string());
  // The list can also hold the fixture's worktree, so the entry is found by its folder, and only
  // once it shows the edited file. The pointer refers into the given list, which must outlive it.
  auto project_diff = [&](const json::value& list) -> const json::value* {
    for (const auto& diff : list.as_array())
      if (diff.at("cwd") == project_cwd && !diff.at("files").as_array().empty()) return &diff;
    return nullptr;
  };
  auto listed =
      next_until(diffs, [&](const json::value& list) { return project_diff(list) != nullptr; });
  ASSERT_TRUE(listed) << "the home folder's checkout is followed";
  const json::value* followed = project_diff(*listed);
  // Takes the id and checksum from the watch item, showing that a streamed diff is enough to
  // confirm a discard.
  const std::string params =
      R"({"chatId":"home-chat","checkoutId":)" + util::json_compact(followed->at("checkoutId")) +
      R"(,"expectedChecksum":)" + util::json_compact(followed->at("checksum")) + "}";
  auto done = call("DiscardWorkingTree", params);
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done.at("ok"), json::value(true));
  EXPECT_EQ(repos::testing::git(project, {"status", "--porcelain"}), "");
}

// FetchAll wakes the publisher of every followed checkout, so each captures its diff again; a
// fetch that fails wakes nobody.
TEST_F(DiffsRpc, FetchAllWakesTheCheckoutPublishers) {
  auto reply = raw("WatchCheckoutDiffs", json::object());
  ASSERT_TRUE(reply.is_stream());
  auto& diffs = *std::get<rpc::RpcStreamPtr>(reply.outcome);
  // Waits until the chat's checkout is followed, since only then does it have an entry whose
  // wake-ups can be counted.
  auto listed = next_until(diffs, [](const json::value& v) { return !v.as_array().empty(); });
  ASSERT_TRUE(listed);
  auto entry = core_->diff_sync->checkout(std::string(listed->at(0).at("checkoutId").as_string()));
  ASSERT_TRUE(entry);

  // The temporary folder merely contains the repository and is none itself, so git fails there and
  // the count must stay the same.
  const auto before_failure = entry->nudge->count;
  auto refused = text(
      "FetchAll", R"({"repoPath":)" + util::json_compact(json::value(dir_.path().string())) + "}");
  EXPECT_TRUE(refused.starts_with("error: git: ")) << refused;
  EXPECT_EQ(entry->nudge->count, before_failure);

  // Read again, so that only wake-ups after the failed fetch count.
  const auto before = entry->nudge->count;
  auto fetched =
      call("FetchAll", R"({"repoPath":)" + util::json_compact(json::value(repo_.string())) + "}");
  EXPECT_EQ(util::json_compact(fetched), R"({"ok":true})");
  // The fetch ran in the main checkout, yet the publisher of the linked worktree is woken. Only
  // growth is checked, not an exact number.
  EXPECT_GT(entry->nudge->count, before);
}

}  // namespace
}  // namespace rovedizi::dispatch
