// Workspace search, image previews and the device pickers over the engine's RPC service on a
// real core, real git repositories and real folders.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "engine/checkouts/workspace/search/search_service.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/dispatch/testing/files.h"
#include "engine/dispatch/testing/workspace_rpc.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::WorkspaceRpc;

using testing::write;

// A string is returned without JSON quotes and anything else as compact JSON, so one comparison
// can cover either a refusal's text or a reply's whole shape, and a failed assertion shows what
// really came back.
std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : util::json_compact(value);
}

// Indexes are built in the background, so the first answers to a search can be early or partial.
// Tests that depend on a finished index poll through this fixture instead of trusting a single
// call.
class SearchRpc : public WorkspaceRpc {
 protected:
  // Calls until `done` accepts the answer or 10 seconds pass; the last answer.
  json::value call_until(const std::string& method, const std::string& params,
                         const std::function<bool(const json::value&)>& done) {
    json::value value;
    // Running out of time isn't reported: the last answer is returned either way, so the caller
    // still has to assert on it. `done` also sees error strings, and must check the value's type
    // before reading fields.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      value = call(method, params);
      if (done(value)) break;
    }
    return value;
  }
};

TEST_F(SearchRpc, FileAndContentSearchAnswerTheirShapesAndChecks) {
  // Written before the index is warmed, so that the finished index contains it. The exact line and
  // column are checked in the content search further down.
  write(worktree_ / "src/widget.cpp", "int main() {\n    return widget_count;\n}\n");
  auto warm = call_until("WarmWorkspaceSearch", R"({"chatId":"chat"})", [](const json::value& v) {
    return v.is_object() && v.at("state") == "ready";
  });
  EXPECT_EQ(text_of(warm), R"({"state":"ready"})");

  auto files = call("SearchWorkspaceFiles", R"({"chatId":"chat","query":"widg"})");
  ASSERT_TRUE(files.is_array()) << text_of(files);
  ASSERT_FALSE(files.as_array().empty());
  const auto& first = files.as_array()[0].as_object();
  EXPECT_EQ(first.at("path"), "src/widget.cpp");
  EXPECT_EQ(first.at("name"), "widget.cpp");
  EXPECT_EQ(first.at("kind"), "file");
  EXPECT_TRUE(first.at("score").is_int64());
  // A limit of 0 is taken literally and gives an empty array, neither an error nor the default
  // count.
  EXPECT_EQ(text_of(call("SearchWorkspaceFiles", R"({"chatId":"chat","query":"w","limit":0})")),
            "[]");
  json::object too_long{{"chatId", "chat"}, {"query", std::string(257, 'q')}};
  EXPECT_EQ(text_of(call("SearchWorkspaceFiles", util::json_compact(too_long))),
            "error: bad params: query must not exceed 256 characters");
  EXPECT_EQ(text_of(call("SearchWorkspaceContent", R"({"chatId":"chat","query":"  "})")),
            "error: bad params: query must not be empty");
  // A blank name query runs on the index, but not as a walk of everything.
  EXPECT_TRUE(call("SearchWorkspaceFiles", R"({"chatId":"chat","query":"  "})").is_array());
  EXPECT_EQ(text_of(call("SearchWorkspaceFiles",
                         R"({"chatId":"chat","query":" ","includeIgnored":true})")),
            "error: bad params: query must not be empty");
  // The query is checked before the target is read.
  EXPECT_EQ(text_of(call("SearchWorkspaceContent", R"({"chatId":"nobody","query":""})")),
            "error: bad params: query must not be empty");
  // 200 is both the default and the most a name search answers.
  for (int i = 0; i < 250; ++i) write(worktree_ / "many" / ("hit-" + std::to_string(i)), "");
  // 250 matching files exist, so a result of 200 can only come from the cap: once with no limit
  // given and once with 500 asked for and cut down.
  for (const char* params :
       {R"({"chatId":"chat","query":"hit-","includeIgnored":true})",
        R"({"chatId":"chat","query":"hit-","includeIgnored":true,"limit":500})"}) {
    auto many = call("SearchWorkspaceFiles", params);
    ASSERT_TRUE(many.is_array()) << text_of(many);
    EXPECT_EQ(many.as_array().size(), 200u) << params;
  }

  // Line and column count from 1: four spaces and "return " are 11 characters, so the match starts
  // at column 12. The preview drops the indentation and its ranges count from 0 with the end
  // excluded: 7 characters of "return ", then 12 of the name, gives [7,19].
  auto content = call("SearchWorkspaceContent", R"({"chatId":"chat","query":"widget_count"})");
  EXPECT_EQ(text_of(content),
            R"({"matches":[{"path":"src/widget.cpp","line":2,"column":12,)"
            R"("preview":"return widget_count;","ranges":[[7,19]]}],"truncated":false,)"
            R"("indexing":false})");
}

// A search's refusal and a repository's refusal of the folder reach the caller with their own
// texts: a query fault as bad params, the others as the text alone.
TEST_F(SearchRpc, SearchAndFolderRefusalsAnswerWithTheirOwnTextAndKind) {
  // A plain file sits where the chat's folder should be, so creating that folder has to fail.
  write(core_->data_dir / "scratch" / "blocked", "x");
  add_chat("at-root", "/");
  add_chat("blocked", "~/.rovedizi/scratch/blocked");
  EXPECT_EQ(text_of(call("SearchWorkspaceContent", R"({"chatId":"at-root","query":"x"})")),
            "error: workspace search is unavailable: cannot index the file-system root");
  // The same chat with a blank query gets the query's fault, not the root's, which fixes the order
  // of the two checks.
  EXPECT_EQ(text_of(call("SearchWorkspaceContent", R"({"chatId":"at-root","query":"  "})")),
            "error: bad params: query must not be empty");
  const std::string refused =
      text_of(call("SearchWorkspaceFiles", R"({"chatId":"blocked","query":"x"})"));
  // Only the start is compared. What follows the colon is the underlying cause, and this test
  // leaves its wording open.
  EXPECT_TRUE(refused.starts_with(
      "error: could not create the chat's folder ~/.rovedizi/scratch/blocked: "))
      << refused;
}

TEST_F(SearchRpc, ImageChunksOverRpcCheckTheCheckout) {
  // Ten letters are no real PNG, so the type must come from the file name, and the upper-case
  // extension has to count as well. All ten bytes fit in one chunk, which makes `done` true at
  // offset 0.
  write(worktree_ / "logo.PNG", std::string(10, 'p'));
  auto listing = call("ListWorkspaceDirectory", R"({"chatId":"chat"})");
  std::string checkout(listing.at("checkoutId").as_string());
  auto image = call("ReadWorkspaceImage", R"({"chatId":"chat","path":"logo.PNG","offset":0,)"
                                          R"("expectedCheckoutId":")" +
                                              checkout + R"("})");
  ASSERT_TRUE(image.is_object()) << text_of(image);
  EXPECT_EQ(image.at("mimeType"), "image/png");
  EXPECT_EQ(image.at("done"), true);
  EXPECT_EQ(image.at("data"), "cHBwcHBwcHBwcA==");
  EXPECT_EQ(
      text_of(call("ReadWorkspaceImage",
                   R"({"chatId":"chat","path":"logo.PNG","offset":0,"expectedCheckoutId":"x"})")),
      "error: Workspace changed before image read");

  // A chat's absolute path outside its workspace is read without an expected checkout id; a
  // space has no absolute paths, so the same request meets the identity check; so does a
  // chat's absolute path inside the workspace.
  write(plain_ / "pic.png", std::string(4, 'q'));
  // `target` is a piece of JSON without braces, put in front of the path. `expected` is either the
  // base64 data of a successful read or the error text, and the comparison below picks whichever
  // the reply holds.
  struct Case {
    std::string target;
    fs::path path;
    std::string expected;
  } cases[] = {
      {R"("chatId":"chat")", plain_ / "pic.png", "cXFxcQ=="},
      {R"("spaceId":"space")", plain_ / "pic.png", "error: Workspace changed before image read"},
      {R"("chatId":"chat")", worktree_ / "logo.PNG", "error: Workspace changed before image read"},
  };
  for (const auto& c : cases) {
    auto read = call("ReadWorkspaceImage", "{" + c.target + R"(,"path":")" + c.path.string() +
                                               R"(","offset":0,"expectedCheckoutId":""})");
    EXPECT_EQ(read.is_object() ? text_of(read.at("data")) : text_of(read), c.expected)
        << c.target << " " << c.path;
  }
}

// Covers the order and flags of one listing, its cap, a missing folder and the fallback to the
// home folder. Within each group names sort without regard to case: "link-to-folder" comes before
// "Notes.md", where plain byte order would put the capital N first.
TEST_F(SearchRpc, ListFoldersOrdersFoldersFirstAndHidesDotEntries) {
  const fs::path pick = plain_ / "pick";
  fs::create_directories(pick / ".git");
  write(pick / ".hidden", "");
  // A .git entry inside a folder is what marks it as a repository, so "src" gets isRepo and "apps"
  // does not. The .git directly under the listed folder is hidden like other dot entries.
  fs::create_directories(pick / "src/.git");
  write(pick / "Notes.md", "");
  fs::create_directories(pick / "apps");
  // A link to a folder is reported with isDir false and so sorts among the files, after the real
  // folders.
  fs::create_directory_symlink(pick / "apps", pick / "link-to-folder");
  json::object params{{"path", pick.string()}};
  EXPECT_EQ(text_of(call("ListFolders", util::json_compact(params))),
            R"({"path":")" + pick.string() +
                R"(","entries":[{"name":"apps","isDir":true,"isRepo":false},)"
                R"({"name":"src","isDir":true,"isRepo":true},)"
                R"({"name":"link-to-folder","isDir":false,"isRepo":false},)"
                R"({"name":"Notes.md","isDir":false,"isRepo":false}],"truncated":false})");

  // One folder more than the cap of 500, the smallest number that must set `truncated`.
  for (int i = 0; i < 501; ++i) fs::create_directories(plain_ / "many" / std::to_string(i));
  json::object many{{"path", (plain_ / "many").string()}};
  auto listed = call("ListFolders", util::json_compact(many));
  EXPECT_EQ(listed.at("entries").as_array().size(), 500u);
  EXPECT_EQ(listed.at("truncated"), true);
  json::object missing{{"path", (plain_ / "nope").string()}};
  EXPECT_EQ(text_of(call("ListFolders", util::json_compact(missing))),
            "error: could not read that folder: No such file or directory");

  fs::create_directories(home() / "Projects");
  // A missing path, an empty one and one of spaces alone all mean the home folder, and the reply
  // names the folder that was really listed.
  for (const char* blank : {R"({})", R"({"path":""})", R"({"path":"   "})"}) {
    auto home_list = call("ListFolders", blank);
    ASSERT_TRUE(home_list.is_object()) << text_of(home_list);
    EXPECT_EQ(home_list.at("path").as_string(), home().string()) << blank;
  }
}

TEST_F(SearchRpc, HomeFolderSearchRanksSegmentsAndReleaseFreesAnUnwarmedIndex) {
  // Four folders that tell the ranking rules apart: an exact last segment, a longer name that
  // starts with it, the same one deeper down, and "other/components", which has no "src" above it.
  fs::create_directories(home() / "work/src/comp");
  fs::create_directories(home() / "deep/a/b/src/components");
  fs::create_directories(home() / "other/components");
  fs::create_directories(home() / "repo/src/components/.git");
  // Matches can be incomplete while the scan runs, so the order is judged only once `indexing` is
  // false.
  auto found =
      call_until("SearchHomeFolders", R"({"query":"src/comp","limit":10})",
                 [](const json::value& v) { return v.is_object() && v.at("indexing") == false; });
  ASSERT_TRUE(found.is_object()) << text_of(found);
  std::vector<std::string> relative;
  for (const auto& m : found.at("matches").as_array())
    relative.emplace_back(m.at("relative").as_string());
  // The exact "src/comp" comes first, then the folders whose last segment only begins with "comp",
  // with the deepest one at the end. "other/components" must be absent, because each part of the
  // query has to match a segment in turn.
  EXPECT_EQ(relative, (std::vector<std::string>{"work/src/comp", "repo/src/components",
                                                "deep/a/b/src/components"}));
  EXPECT_EQ(found.at("matches").as_array()[1].at("isRepo"), true);
  json::object too_long{{"query", std::string(257, 'q')}, {"limit", 1}};
  EXPECT_EQ(text_of(call("SearchHomeFolders", util::json_compact(too_long))),
            "error: bad params: SearchHomeFolders query must not exceed 256 characters");

  auto& search = *core_->workspace_files->search();
  // The reply to a release is a bare "{}" and says nothing about the index, so the service is
  // asked directly, with no waiting time. This first lookup proves that there was an index to
  // free.
  EXPECT_TRUE(search.home_index(false, 0ms));
  EXPECT_EQ(text_of(call("ReleaseHomeFolderSearch", "{}")), "{}");
  EXPECT_FALSE(search.home_index(false, 0ms));  // gone; that lookup started a new scan
}

TEST_F(SearchRpc, SearchFilesAnswersIndexHitsAndChecksItsQuery) {
  write(worktree_ / "lib/parser.rs", "");
  // An empty array may only mean that the index isn't ready, so polling goes on until there is a
  // hit.
  auto hits =
      call_until("SearchFiles", R"({"chatId":"chat","query":"parser"})",
                 [](const json::value& v) { return v.is_array() && !v.as_array().empty(); });
  EXPECT_EQ(text_of(hits), R"([{"path":"lib/parser.rs","isDir":false}])");
  json::object too_long{{"chatId", "chat"}, {"query", std::string(257, 'q')}};
  EXPECT_EQ(text_of(call("SearchFiles", util::json_compact(too_long))),
            "error: bad params: SearchFiles query must not exceed 256 characters");
  // Counted in characters: 256 two-byte characters are accepted.
  std::string longest;
  // Each round adds one character of two bytes, so the query ends at 512 bytes but 256 characters.
  // A limit counted in bytes would refuse it.
  for (int i = 0; i < 256; ++i) longest += "\xc3\xa9";
  json::object at_limit{{"chatId", "chat"}, {"query", longest}};
  EXPECT_TRUE(call("SearchFiles", util::json_compact(at_limit)).is_array());
  EXPECT_EQ(text_of(call("SearchFiles", R"({"chatId":"nope","query":"x"})")),
            "error: chat not found");
}

// Only the first entry is fixed. What follows the root depends on the machine the test runs on.
TEST_F(SearchRpc, ListDrivesPutsTheRootFirst) {
  auto drives = call("ListDrives", "null");
  ASSERT_TRUE(drives.is_object()) << text_of(drives);
  const auto& list = drives.at("drives").as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(text_of(list[0]), R"({"name":"/","path":"/"})");
}

// The canvas is written under a hash check: with no file yet, no hash is needed; over an existing
// file, a write without one is turned down; with the current hash it goes through. The asset and
// export calls then check their path, base64 and size rules.
TEST_F(SearchRpc, DesignFilesOverRpc) {
  auto first = call("WriteDesignCanvas", R"({"chatId":"chat","text":"{\"a\":1}"})");
  ASSERT_TRUE(first.is_object()) << text_of(first);
  EXPECT_EQ(first.at("written"), true);
  std::string hash(first.at("hash").as_string());
  // A refused overwrite is a normal reply with `written` false and the hash of what is stored,
  // which the caller can send back to overwrite on purpose, as the next call does.
  auto again = call("WriteDesignCanvas", R"({"chatId":"chat","text":"{\"a\":2}"})");
  EXPECT_EQ(text_of(again), R"({"written":false,"hash":")" + hash + R"("})");
  auto over = call("WriteDesignCanvas",
                   R"({"chatId":"chat","text":"{\"a\":3}","expectedHash":")" + hash + R"("})");
  EXPECT_EQ(over.at("written"), true);

  write(worktree_ / "designs/page.html", "<p>hi</p>");
  EXPECT_EQ(text_of(call("ReadDesignAsset", R"({"chatId":"chat","path":"designs/page.html"})")),
            R"({"mime":"text/html","base64":"PHA+aGk8L3A+"})");
  EXPECT_EQ(text_of(call("ReadDesignAsset", R"({"chatId":"chat","path":"../x"})")),
            "error: bad params: ../x leaves the checkout; `..` is not allowed");
  EXPECT_EQ(text_of(call("WriteDesignExport",
                         R"({"chatId":"chat","path":"designs/exports/a.png","base64":"cG5n"})")),
            R"({"path":"designs/exports/a.png"})");
  // An export outside designs/exports/ is refused for its folder, although the payload itself is
  // valid.
  EXPECT_EQ(text_of(call("WriteDesignExport",
                         R"({"chatId":"chat","path":"designs/a.gif","base64":"cG5n"})")),
            "error: bad params: Exports go in designs/exports/, not designs/a.gif");
  // The "*" is outside the base64 alphabet. The decoder's reason is passed on behind "invalid
  // base64".
  EXPECT_EQ(text_of(call("WriteDesignExport",
                         R"({"chatId":"chat","path":"designs/exports/b.png","base64":"cG5*"})")),
            "error: bad params: invalid base64: malformed base64 text");

  // Payloads over their size limit are refused before any file work, as plain failures.
  const std::string padding(1'048'576 - 8, 'x');
  // The canvas exists by now, so the write at the limit needs the latest hash. Its text is {"a":"
  // (6 bytes), the padding and "} (2 bytes), exactly 1048576 in all. The next call adds a single x
  // and sends no hash, yet gets the size error, so size is checked before the hash.
  const std::string latest(over.at("hash").as_string());
  auto at_limit = call("WriteDesignCanvas", R"({"chatId":"chat","expectedHash":")" + latest +
                                                R"(","text":"{\"a\":\")" + padding + R"(\"}"})");
  ASSERT_TRUE(at_limit.is_object()) << text_of(at_limit);
  EXPECT_EQ(at_limit.at("written"), true);
  EXPECT_EQ(text_of(call("WriteDesignCanvas",
                         R"({"chatId":"chat","text":"{\"a\":\")" + padding + R"(x\"}"})")),
            "error: designs/canvas.json is larger than 1 MiB");
  // 25 MiB is 26214400 bytes, which takes 34952536 base64 characters. The bound on the text is
  // 34952540, and this payload is one character above it.
  EXPECT_EQ(text_of(call("WriteDesignExport",
                         R"({"chatId":"chat","path":"designs/exports/big.png","base64":")" +
                             std::string(34'952'541, 'A') + R"("})")),
            "error: designs/exports/big.png is larger than 25 MiB");
  // At the text bound the payload goes on; the write itself bounds the decoded file.
  auto at_bound =
      call("WriteDesignExport", R"({"chatId":"chat","path":"designs/exports/big.png","base64":")" +
                                    std::string(34'952'540, 'A') + R"("})");
  // 34952540 characters are 8738135 groups of four and decode to 26214405 bytes, 5 over 25 MiB.
  // The text check lets that pass, so the refusal has to come from the check on the decoded size,
  // and no file may be left behind.
  EXPECT_NE(text_of(at_bound).find("larger than 25 MiB"), std::string::npos) << text_of(at_bound);
  EXPECT_FALSE(fs::exists(worktree_ / "designs/exports/big.png"));
}

}  // namespace
}  // namespace rovedizi::dispatch
