// Workspace search on real folders and git repositories: the query checks, the index and its
// eviction, name search in both modes, content search with its limits and its cancel flag,
// and the home index.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/workspace/search/device_search.h"
#include "engine/checkouts/workspace/search/fuzzy.h"
#include "engine/checkouts/workspace/search/home_index.h"
#include "engine/checkouts/workspace/search/requests.h"
#include "engine/checkouts/workspace/testing/files.h"
#include "store/testing/temp_store.h"
#include "util/lower_case.h"

namespace rovedizi::workspace::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rpc_types::EntryKind;

using testing::write;

// Keeps the order of the hits, so comparing the result with a literal list checks the ranking as
// well as the set of paths.
std::vector<std::string> paths_of(const std::vector<rpc_types::WorkspaceFileHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.path);
  return out;
}

// Gives each test its own temporary folder and, on request, a service. `service_` is declared
// after `dir_`, so it is destroyed first, before the folder it indexes.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    // The path is resolved because roots are compared component by component. A temporary folder
    // reached through a link would otherwise differ in spelling from the canonical `home_root` the
    // config asks for.
    root_ = fs::canonical(dir_.path());
  }
  // Each call replaces the fixture's service, so a reference from an earlier call dangles
  // afterwards. A test that calls it twice must go on with the newer reference.
  WorkspaceSearch& service(WorkspaceSearchConfig config = {}) {
    service_ = std::make_unique<WorkspaceSearch>(std::move(config));
    return *service_;
  }
  store::testing::TempDir dir_;
  fs::path root_;
  std::unique_ptr<WorkspaceSearch> service_;
  // Stays down for the whole test. Tests of cancelling raise a flag of their own, so this one can
  // be shared by the other calls.
  std::atomic<bool> no_cancel_{false};
};

// The first query is 256 characters in 512 bytes and must pass, so a limit counted in bytes would
// fail here. One more "e" makes 257 characters and is refused.
TEST(SearchQuery, ChecksEmptinessAndLengthInScalarValues) {
  std::string accents;
  for (int i = 0; i < 256; ++i) accents += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string query;
    // Decides whether a blank query is an error: three spaces are refused with true and accepted
    // with false.
    bool include_ignored;
    std::optional<SearchError::Kind> error;  // none: accepted
  } cases[] = {
      {accents, false, {}},
      {accents + "e", false, SearchError::Kind::QueryTooLong},
      {"   ", true, SearchError::Kind::EmptyQuery},
      {"\xE3\x80\x80 \t", true, SearchError::Kind::EmptyQuery},  // ideographic space
      {"   ", false, {}},  // the index answers a blank name query
      {"", false, {}},
      {"x", true, {}},
  };
  for (const auto& c : cases) {
    auto result = validate_files_query(c.query, c.include_ignored);
    // Stays empty when the query is accepted, so the one comparison below covers acceptance,
    // refusal and the kind of error.
    std::optional<SearchError::Kind> got;
    if (!result) got = result.error().kind;
    EXPECT_EQ(got, c.error) << c.query.substr(0, 10);
  }
  // `validate_query` takes no mode and refuses a blank text outright. Trimming removes a no-break
  // space (two bytes, C2 A0) at the front and the newline at the end, but keeps the space between
  // the words.
  EXPECT_EQ(validate_query("   ").error().kind, SearchError::Kind::EmptyQuery);
  EXPECT_EQ(trim_query("\xC2\xA0 ab c\n"), "ab c");
}

// Each case's text is what the search calls answer with.
TEST(SearchError, EachCaseWritesItsFixedText) {
  using Kind = SearchError::Kind;
  // The expected text for `FolderUnresolved` is built from this code's own message, so that row
  // does not depend on how the platform words it.
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // Rows that differ by detail show the rules for composing a text: `MatcherRejected` answers with
  // its detail, or with a fixed text when it has none. `FolderUnresolved` puts a prefix before the
  // system's message while `WalkFailed` gives the message alone, and `unavailable` appends the
  // text of its cause.
  const struct {
    SearchError error;
    std::string text;
  } cases[] = {
      {SearchError::of(Kind::EmptyQuery), "query must not be empty"},
      {SearchError::of(Kind::QueryTooLong), "query must not exceed 256 characters"},
      {SearchError::of(Kind::FileSystemRoot), "cannot index the file-system root"},
      {SearchError::of(Kind::HomeFolder), "cannot index the home folder"},
      {SearchError::of(Kind::NotAFolder, "/tmp/f"), "cannot index /tmp/f: not a folder"},
      {SearchError::of(Kind::MatcherRejected, "bad literal"), "bad literal"},
      {SearchError::of(Kind::MatcherRejected), "content matcher failed"},
      {SearchError::of(Kind::NoScratchSpace), "content matcher has no scratch space"},
      {SearchError::of(Kind::Cancelled), "workspace search cancelled"},
      {SearchError::os(Kind::FolderUnresolved, missing),
       "could not search workspace: " + missing.message()},
      {SearchError::os(Kind::WalkFailed, std::make_error_code(std::errc::permission_denied)),
       "Permission denied"},
      {SearchError::unavailable(SearchError::of(Kind::HomeFolder)),
       "workspace search is unavailable: cannot index the home folder"},
      {SearchError::of(Kind::Stopping), "the search service is stopping"},
      {SearchError::of(Kind::ThreadNotStarted, "Resource temporarily unavailable"),
       "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// The third argument is the offset at which the file name starts in the path: 4 for
// "src/main.cpp", 9 for "src/deep/main.cpp", 0 for a path without folders.
TEST(Fuzzy, PrefersNameStartsAndRunsAndRefusesOutOfOrder) {
  // Both letters occur in the path, but its x comes before its z and none follows, so "zx" cannot
  // be read from left to right.
  EXPECT_FALSE(fuzzy_score("zx", "src/x/z.md", 6));
  auto name_start = fuzzy_score("main", "src/main.cpp", 4);
  auto scattered = fuzzy_score("main", "m/a/i/notes.txt", 6);
  ASSERT_TRUE(name_start && scattered);
  EXPECT_GT(*name_start, *scattered);
  EXPECT_GT(*fuzzy_score("main", "main.cpp", 0), *fuzzy_score("main", "src/deep/main.cpp", 9));
  // The mask ignores case and order and tells only which characters occur. Passing it does not
  // make a match; failing it, as "q" does here, rules the path out before any scoring.
  EXPECT_TRUE(mask_admits(char_mask("Src/Main.cpp"), char_mask("smc")));
  EXPECT_FALSE(mask_admits(char_mask("src/main.cpp"), char_mask("q")));
}

// The fifth argument, true, selects the walk that also reports ignored entries. The expected list
// is exact, so an entry from either git folder would fail it.
TEST_F(Search, WalkModeOrdersByScoreAndReportsHiddenAndIgnoredButNeverGit) {
  write(root_ / "README.md", "r");
  write(root_ / "docs/already.txt", "a");
  write(root_ / "read/x.txt", "x");
  write(root_ / ".hidden-read", "h");
  write(root_ / "ignored-read.log", "i");
  write(root_ / ".gitignore", "*.log\n");
  // The git folder is skipped whatever its case and at any depth. Both files below have "read" in
  // their names and would be hits if the walk went in.
  write(root_ / ".GIT/read-me", "never");
  write(root_ / "sub/.git/read-too", "never");
  auto& search = service();
  auto hits = search_workspace_files(search, root_, "read", 200, true, no_cancel_);
  ASSERT_TRUE(hits) << to_string(hits.error());
  EXPECT_EQ(paths_of(*hits),
            (std::vector<std::string>{"read", "README.md", ".hidden-read", "docs/already.txt",
                                      "ignored-read.log", "read/x.txt"}));
  EXPECT_EQ((*hits)[0].kind, EntryKind::directory);
  // The scores step down with the place of the match: 2 for the folder named exactly "read", 1 for
  // "already.txt", whose name merely contains it, and 0 for "read/x.txt", where only the folder
  // above matches.
  EXPECT_EQ((*hits)[0].score, 2);
  EXPECT_EQ((*hits)[3].score, 1);
  EXPECT_EQ((*hits)[5].score, 0);
  // A root written with its separator, as "/" always is, names the same entries.
  auto separated =
      search_workspace_files(search, root_.string() + "/", "read", 200, true, no_cancel_);
  ASSERT_TRUE(separated) << to_string(separated.error());
  EXPECT_EQ(paths_of(*separated), paths_of(*hits));

  // A limit of 0 is a valid request that yields an empty success, not an error and not a default
  // limit.
  auto none = search_workspace_files(search, root_, "read", 0, true, no_cancel_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // These 230 files together with the earlier hits exceed 200, so the request for 500 shows that
  // the limit is cut to 200.
  for (int i = 0; i < 230; ++i) write(root_ / "many" / ("read" + std::to_string(i)), "");
  auto capped = search_workspace_files(search, root_, "read", 500, true, no_cancel_);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 200u);
  // The flag is up before the call starts. The answer must then be the `Cancelled` error, not a
  // partial or empty list that a caller could take for a complete result.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(search_workspace_files(search, root_, "read", 10, true, cancelled).error().kind,
            SearchError::Kind::Cancelled);
}

TEST_F(Search, IndexModeFollowsIgnoreRulesAndAnswersFilesAndFolders) {
  repos::testing::init_repo(root_);
  write(root_ / ".gitignore", "build/\n");
  write(root_ / "src/components/Button.tsx", "b");
  write(root_ / "src/main.cpp", "m");
  // Has "main" in its name too, so its absence from the hits below comes from the ignore rule and
  // not from the query.
  write(root_ / "build/main.o", "o");
  // Files with such a name stay out of the index even though no ignore rule lists them. The blank
  // query further down would count 6 entries instead of 5 if this one got in.
  write(root_ / ".rovedizi-save-0000.tmp", "s");
  auto& search = service();
  auto hits = search_workspace_files(search, root_, "main", 200, false, no_cancel_);
  ASSERT_TRUE(hits) << to_string(hits.error());
  EXPECT_EQ(paths_of(*hits), std::vector<std::string>{"src/main.cpp"});
  EXPECT_EQ((*hits)[0].name, "main.cpp");

  // The trailing "/" restricts the answer to folders, so "Button.tsx" is left out although "comp"
  // occurs in its path. The two seconds allow a scan to finish, hence `indexing` is expected to be
  // false.
  auto folders = query_index(search, root_, "comp/", 10, QueryKind::any, 2s);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->hits.size(), 1u);
  EXPECT_EQ(folders->hits[0].path, "src/components");
  EXPECT_TRUE(folders->hits[0].is_directory);
  EXPECT_FALSE(folders->indexing);
  // Only a query that ends in "/" asks for folders alone; one with blanks after it asks both.
  auto spaced = query_index(search, root_, "comp/ ", 10, QueryKind::any, 2s);
  ASSERT_TRUE(spaced);
  std::vector<std::string> spaced_paths;
  for (const auto& hit : spaced->hits) spaced_paths.push_back(hit.path);
  EXPECT_EQ(spaced_paths,
            (std::vector<std::string>{"src/components", "src/components/Button.tsx"}));

  // `HEAD` lies in the repository's own git folder, which the index must not enter, so a search
  // for it succeeds with no hits.
  auto git = search_workspace_files(search, root_, "HEAD", 200, false, no_cancel_);
  ASSERT_TRUE(git);
  EXPECT_TRUE(git->empty());
  auto blank = search_workspace_files(search, root_, "", 200, false, no_cancel_);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->size(), 5u);  // .gitignore, the two files and the two folders

  // A file created later is found once the index followed the change.
  write(root_ / "src/later_main.rs", "l");
  // The index follows changes on its own time, so the test asks again every 20 ms for up to 10
  // seconds. A failed search counts as not seen yet and is retried.
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !seen && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    auto again = search_workspace_files(search, root_, "later", 10, false, no_cancel_);
    seen = again && !again->empty();
  }
  EXPECT_TRUE(seen);
}

// The index filters by the characters of the whole path: letters that only the folders above
// a file hold, at any depth and after other folders were walked, still find it.
TEST_F(Search, IndexFindsFilesByTheLettersOfEveryFolderAbove) {
  // The folders share few letters with their files, so a filter that forgot a parent's letters, or
  // kept those of the wrong folder, would drop the expected hit. For "abgx" the letters come from
  // alpha, beta, gamma and x.txt in turn.
  for (const char* file : {"alpha/beta/gamma/x.txt", "alpha/beta/y.txt", "alpha/zeta.md",
                           "delta/kappa/q.txt", "omega/w.txt"})
    write(root_ / file, "f");
  struct Case {
    const char* query;
    const char* top;  // the best hit
  } cases[] = {
      {"abgx", "alpha/beta/gamma/x.txt"}, {"betagx", "alpha/beta/gamma/x.txt"},
      {"alby", "alpha/beta/y.txt"},       {"azm", "alpha/zeta.md"},
      {"dkq", "delta/kappa/q.txt"},       {"omw", "omega/w.txt"},
  };
  for (const auto& c : cases) {
    // Calling `service()` in the loop builds a new service for each case, so each query meets a
    // freshly scanned index and no state from the case before.
    auto found = query_index(service(), root_, c.query, 10, QueryKind::files, 2s);
    ASSERT_TRUE(found) << c.query;
    ASSERT_FALSE(found->hits.empty()) << c.query;
    EXPECT_EQ(found->hits[0].path, c.top) << c.query;
  }
}

// If links were followed, "linkdir/target.txt" would appear as a further hit. The exact set at the
// end rules that out and also proves that the link was seen, since the check of its kind runs only
// when it is found.
TEST_F(Search, LinksAreReportedAsLinksAndNeverFollowed) {
  write(root_ / "real/target.txt", "t");
  fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
  fs::create_symlink(root_ / "real/target.txt", root_ / "target-link");
  auto& search = service();
  auto hits = search_workspace_files(search, root_, "target", 10, false, no_cancel_);
  ASSERT_TRUE(hits);
  std::set<std::string> found;
  for (const auto& hit : *hits) {
    found.insert(hit.path);
    if (hit.path == "target-link") {
      EXPECT_EQ(hit.kind, EntryKind::symlink);
    }
  }
  EXPECT_EQ(found, (std::set<std::string>{"real/target.txt", "target-link"}));
}

TEST_F(Search, WarmAnswersBuildingThenReady) {
  // Spreads the files over 40 folders of 50 each; number 85 goes to "d5/85". The size gives the
  // first scan some work, so the warm call can return before it is over.
  for (int i = 0; i < 2000; ++i)
    write(root_ / ("d" + std::to_string(i % 40)) / std::to_string(i), "");
  auto& search = service();
  auto first = warm_workspace_search(search, root_);
  ASSERT_TRUE(first);
  // The scan may finish first on a fast machine; what is asked is that it ends "ready".
  auto index = search.checkout_index(root_, false);
  ASSERT_TRUE(index);
  // Waiting here fixes the order: once the scan has ended, the second warm call has to answer
  // `ready`.
  EXPECT_TRUE((*index)->wait_scanned(10s));
  EXPECT_EQ(warm_workspace_search(search, root_)->state, rpc_types::SearchIndexState::ready);
  EXPECT_EQ(search.checkout_index("/", false).error().kind, SearchError::Kind::FileSystemRoot);
  // A device search over a folder the index refuses is unavailable, and says why.
  auto refused = search_device_files(search, "/", "x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SearchError::Kind::Unavailable);
  // Must hold before the cause is dereferenced below. The outer error says that search is
  // unavailable, and the cause carries the refusal from creating the index.
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(refused.error().cause->kind, SearchError::Kind::FileSystemRoot);
  EXPECT_EQ(to_string(refused.error()),
            "workspace search is unavailable: cannot index the file-system root");
}

// Time is moved by hand through the injected clock. Roots r0 to r6 are used at seconds 0 to 6, r0
// again at 7 and r7 at 8. That leaves r1, last used at second 1, as the one to go when r7 needs a
// place.
TEST_F(Search, EighthRootEvictsTheLeastRecentlyUsedAndIdleEntriesGo) {
  auto now = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::string>> evicted;
  WorkspaceSearchConfig config;
  config.clock = [&] { return now; };
  config.on_evicted = [&](const fs::path& root, std::string_view reason) {
    // The callback may run on another thread than the test, so the list it fills is guarded.
    std::lock_guard lock(mutex);
    evicted.emplace_back(root, reason);
  };
  auto& search = service(config);
  std::vector<fs::path> roots;
  for (int i = 0; i < 8; ++i) {
    roots.push_back(root_ / ("r" + std::to_string(i)));
    write(roots.back() / "f", "");
  }
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(search.checkout_index(roots[i], false));
    now += 1s;
  }
  ASSERT_TRUE(search.checkout_index(roots[0], false));  // r1 is now the oldest
  now += 1s;
  ASSERT_TRUE(search.checkout_index(roots[7], false));
  EXPECT_EQ(search.checkout_count(), 7u);
  EXPECT_FALSE(search.holds_checkout(roots[1]));
  // An evicted root leaves the table at once, but the notice comes after the eviction, so the test
  // has to wait for it. The deadline uses the real clock because the injected one stands still,
  // and the lock ends with each round, before the sleep, so the callback can get in.
  auto wait_for = [&](std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mutex);
      if (evicted.size() >= count) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(evicted[0], (std::pair<fs::path, std::string>{roots[1], "capacity"}));

  // r7 was used last, at `now`; everything else at least a second earlier.
  now += 899s;
  search.reap();
  EXPECT_TRUE(search.holds_checkout(roots[7]));
  EXPECT_FALSE(search.holds_checkout(roots[2]));
  // Brings r7 to exactly 900 idle seconds, which is enough to evict it: the limit is inclusive.
  now += 1s;
  search.reap();
  EXPECT_EQ(search.checkout_count(), 0u);
  // Eight notices in total: r1 for capacity, six roots from the first pass and r7 from the second.
  ASSERT_TRUE(wait_for(8));
  std::lock_guard lock(mutex);
  EXPECT_EQ(evicted.back().second, "idle");
}

// Adds 40 files of five matching lines each: 200 matching lines in all, or 120 when a file may
// give three. The limits tested below are chosen against these numbers.
class ContentSearch : public Search {
 protected:
  void SetUp() override {
    Search::SetUp();
    for (int f = 0; f < 40; ++f) {
      std::string text;
      for (int l = 0; l < 5; ++l) text += "needle " + std::to_string(l) + "\n";
      write(root_ / "files" / ("f" + std::to_string(f) + ".txt"), text);
    }
  }
};

// Empty limits mean the defaults. Three lines from each of 40 files would give 120, more than the
// 100 allowed, which is why `truncated` must be set.
TEST_F(ContentSearch, LimitsDefaultTo100And3PerFile) {
  auto& search = service();
  auto result = search_workspace_content(search, root_, "needle", {}, {}, no_cancel_);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->matches.size(), 100u);
  EXPECT_TRUE(result->truncated);
  std::map<std::string, int> per_file;
  for (const auto& m : result->matches) ++per_file[m.path];
  for (const auto& [path, count] : per_file) EXPECT_LE(count, 3) << path;

  auto two = search_workspace_content(search, root_, "needle", 2, 5, no_cancel_);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->matches.size(), 2u);
  EXPECT_EQ(two->matches[0].path, two->matches[1].path);
  EXPECT_EQ(two->matches[1].line, 2u);
  // Reaching 200 takes all five lines of all 40 files, so the requested per-file limit must not be
  // cut below five.
  auto capped = search_workspace_content(search, root_, "needle", 1000, 1000, no_cancel_);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->matches.size(), 200u);
}

TEST_F(ContentSearch, PreviewDropsLeadingWhiteSpaceAndShiftsRanges) {
  write(root_ / "indent.py", "def f():\n    return Target + target\n");
  // An ideographic space and a vertical tab before the word: white space too.
  write(root_ / "wide.txt", "\xE3\x80\x80\vmarker here\n");
  auto& search = service();
  auto result = search_workspace_content(search, root_, "target", {}, {}, no_cancel_);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->matches.size(), 1u);
  const auto& m = result->matches[0];
  EXPECT_EQ(m.path, "indent.py");
  EXPECT_EQ(m.line, 2u);
  // The column counts from 1 in the line as stored, before white space is dropped: four spaces and
  // "return " take 11 bytes, so the word starts at 12. The ranges, in contrast, count from 0 in
  // the preview and exclude their end.
  EXPECT_EQ(m.column, 12u);
  EXPECT_EQ(m.preview, "return Target + target");
  // Caseless: both spellings, each 4 bytes left of its place in the line.
  EXPECT_EQ(m.ranges, (std::vector<std::array<std::uint32_t, 2>>{{7, 13}, {16, 22}}));

  auto exact = search_workspace_content(search, root_, "Target", {}, {}, no_cancel_);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->matches.size(), 1u);
  EXPECT_EQ(exact->matches[0].ranges.size(), 1u);  // smart case: an upper-case letter is exact

  // Three bytes of ideographic space and one of vertical tab are dropped, so the range moves from
  // 4..10 to 0..6.
  auto wide = search_workspace_content(search, root_, "marker", {}, {}, no_cancel_);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->matches.size(), 1u);
  EXPECT_EQ(wide->matches[0].preview, "marker here");
  EXPECT_EQ(wide->matches[0].ranges, (std::vector<std::array<std::uint32_t, 2>>{{0, 6}}));
}

TEST_F(ContentSearch, SkipsBinaryLinksAndGitAndAnswersNothingOnHome) {
  // The length is given because a string built from the bare literal would end at the first zero
  // byte, leaving plain text without the bytes that mark it as binary.
  write(root_ / "blob.bin", std::string("needle\0\0", 8));
  fs::create_symlink(root_ / "files/f0.txt", root_ / "alias.txt");
  auto& search = service();
  // One match per file makes the count equal the number of files searched. The binary file or the
  // link would raise it above 40.
  auto result = search_workspace_content(search, root_, "needle", 200, 1, no_cancel_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->matches.size(), 40u);
  for (const auto& m : result->matches) EXPECT_TRUE(m.path.starts_with("files/")) << m.path;

  WorkspaceSearchConfig config;
  // On the home folder a content search succeeds with nothing. `indexing` is false as well, so a
  // caller is not led to ask again for results that will not come.
  config.home_root = root_;
  auto& home = service(config);
  auto none = search_workspace_content(home, root_, "needle", {}, {}, no_cancel_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  EXPECT_FALSE(none->indexing);
}

// Regression: a content search kept scanning after its call ended, holding a pool thread.
// The call's flag, raised when the call ends, stops it between files.
TEST_F(ContentSearch, RaisedCancelFlagStopsTheScanBetweenFiles) {
  auto& search = service();
  auto index = search.checkout_index(root_, false);
  // The scan is finished first, so the cancelled answer below cannot be put down to an index that
  // was still being built.
  ASSERT_TRUE(index && (*index)->wait_scanned(10s));
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(search_workspace_content(search, root_, "needle", {}, {}, cancelled).error().kind,
            SearchError::Kind::Cancelled);
  // A content search answers again once the next call's flag is down.
  auto again = search_workspace_content(search, root_, "needle", 1, 1, no_cancel_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->matches.size(), 1u);
}

TEST(HomeFilter, SkipsBulkySystemAndCloudFolders) {
  struct Case {
    std::string name;
    // Depth 1 is an entry directly in the home folder. "Library" is skipped there but kept one
    // level deeper, while "node_modules" is skipped even at depth 4, provided it is a folder.
    std::size_t depth;
    bool dir;
    bool kept;
  } cases[] = {
      {"Library", 1, true, false},
      {"Library", 2, true, true},
      {"Dropbox (Personal)", 1, true, false},
      {"Dropbox-old", 1, true, false},
      {"Dropboxes", 1, true, true},
      {"node_modules", 4, true, false},
      {"node_modules", 4, false, true},
      {".git", 3, true, false},
      {"Projects", 1, true, true},
      {"AppData", 1, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(home_entry_filter(c.name, c.depth, c.dir), c.kept) << c.name << " " << c.depth;
}

// The home walk on eight workers indexes what the one-worker walk does, in the same order, on
// a tree of many folders (more than any one worker lists), with skipped folders, hidden and
// ignored entries, and a cap that cuts the walk in the middle of a folder.
TEST_F(Search, HomeWalkOnWorkersMatchesTheOneWorkerWalk) {
  for (int a = 0; a < 40; ++a) {
    const fs::path top = root_ / ("dir" + std::to_string(a));
    // The capitals in the folder and file names make the lower-cased path differ from the path, so
    // the check of `lower_path` further down has something to prove.
    for (int b = 0; b < 8; ++b) {
      const fs::path mid = top / ("Sub" + std::to_string(b));
      for (int f = 0; f < 14; ++f) write(mid / ("File" + std::to_string(f) + ".txt"), "");
      write(mid / ".hidden", "");
    }
    write(top / "node_modules/pkg/index.js", "");
  }
  write(root_ / "repo/.git/HEAD", "ref: refs/heads/main\n");
  write(root_ / "repo/.gitignore", "*.log\n");
  write(root_ / "repo/kept.txt", "");
  write(root_ / "repo/dropped.log", "");
  write(root_ / "Library/skipped/x", "");
  write(root_ / "Dropbox (Personal)/y", "");

  // Marks folders with a "/", so that comparing rows compares the kind of each entry along with
  // its path and position.
  const auto as_rows = [](const std::vector<HomeEntry>& entries) {
    std::vector<std::string> rows;
    for (const auto& e : entries) rows.push_back(e.path + (e.is_directory ? "/" : ""));
    return rows;
  };
  // The walk with one worker is the reference for the others. Its own content is checked first,
  // since equal but wrong walks would otherwise pass.
  const auto one = scan_home_entries(root_, no_cancel_, kHomeEntryCap, 1);
  // 40 folders of 8 folders of 14 files each, the folders themselves, the repository and its
  // file: enough entries that their paths are lower-cased on several threads.
  ASSERT_EQ(one.size(), 40u * (1 + 8 * 15) + 2) << "tree not walked as expected";
  const auto rows = as_rows(one);
  EXPECT_NE(std::ranges::find(rows, "repo/kept.txt"), rows.end());
  for (const auto& row : rows) {
    EXPECT_EQ(row.find("hidden"), std::string::npos) << row;
    EXPECT_EQ(row.find("node_modules"), std::string::npos) << row;
    EXPECT_FALSE(row.ends_with(".log") || row.starts_with("Library") || row.starts_with("Dropbox"))
        << row;
  }
  for (std::size_t workers : {2, 8}) {
    const auto walked = scan_home_entries(root_, no_cancel_, kHomeEntryCap, workers);
    EXPECT_EQ(as_rows(walked), rows) << workers << " workers";
    // Checks each entry against its own path, so a lower-cased path stored with the wrong entry by
    // a parallel step would show.
    for (const auto& e : walked) ASSERT_EQ(e.lower_path, util::unicode_lower(e.path)) << e.path;
    // A cap inside a folder keeps the one-worker walk's first entries.
    const auto capped = scan_home_entries(root_, no_cancel_, 700, workers);
    EXPECT_EQ(as_rows(capped), std::vector<std::string>(rows.begin(), rows.begin() + 700))
        << workers << " workers, capped";
  }
  EXPECT_GE(home_walk_workers(), 1u);
  EXPECT_LE(home_walk_workers(), 8u);
}

// A repository above the home folder lends it no rules; one inside it keeps its own.
TEST_F(Search, HomeWalkReadsNoRuleFilesAboveTheHomeFolder) {
  fs::create_directories(root_ / ".git");
  // "skipme/" applies at any depth below its rule file, whereas "keep/y" is tied to that file's
  // folder. The second would hide "home/keep/y" only if the rules were read as though they lay in
  // the home folder, so the pair covers both mistakes.
  write(root_ / ".gitignore", "skipme/\nkeep/y\n");
  const fs::path home = root_ / "home";
  write(home / "skipme" / "x", "");
  write(home / "keep" / "y", "");
  // An empty `.git` folder is enough for the walk to honour the rule file beside it: "build" must
  // be missing from the expected paths.
  fs::create_directories(home / "proj" / ".git");
  write(home / "proj" / ".gitignore", "build/\n");
  write(home / "proj" / "build" / "z", "");
  write(home / "proj" / "main.c", "");
  const std::atomic<bool> no_cancel{false};
  for (std::size_t workers : {1u, 4u}) {
    std::set<std::string> paths;
    for (const auto& e : scan_home_entries(home, no_cancel, 100, workers)) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{"keep", "keep/y", "proj", "proj/main.c", "skipme",
                                            "skipme/x"}))
        << workers;
  }
}

// A home folder of "/" gives its entries whole names, each naming what lies below "/".
TEST(HomeWalk, AHomeOfTheRootKeepsWholeNames) {
  const std::atomic<bool> no_cancel{false};
  // For most roots the part to cut from a path is the root plus a separator, but "/" is its own
  // separator: cutting two bytes from "/usr" would leave "sr". The cap of 5 keeps the walk of a
  // real file system short.
  const auto entries = scan_home_entries("/", no_cancel, 5, 1);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_FALSE(e.path.starts_with('/')) << e.path;
    std::error_code ec;
    // Looks at the entry itself and not at what it points to, so a link whose target is gone still
    // counts as existing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path("/") / e.path, ec))) << e.path;
  }
}

TEST_F(Search, HomeIndexCapsReleasesUnlessWarmedAndAnswersIndexingFirst) {
  for (int i = 0; i < 30; ++i) write(root_ / "proj" / ("f" + std::to_string(i)), "");
  write(root_ / "Library/skipped/x", "");
  WorkspaceSearchConfig config;
  config.home_root = root_;
  // Below the 31 entries that "proj" and its 30 files would give, so the finished index must hold
  // exactly 12.
  config.home_cap = 12;
  auto& search = service(config);
  // With no time to wait, the query succeeds at once with `indexing` set, and the scan it started
  // goes on. The call to `home_index` then waits for that first result.
  auto missing = query_index(search, root_, "f", 10, QueryKind::files, 0ms);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->indexing);
  auto index = search.home_index(false, 10s);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entries.size(), 12u);
  for (const auto& e : index->entries) EXPECT_FALSE(e.path.starts_with("Library")) << e.path;

  search.release_home_folder(root_);
  EXPECT_FALSE(search.home_index(false, 0ms));  // evicted; a new scan started
  // The warm request both waits for the new scan and marks the index as warmed, which is what
  // makes the second release leave it in place.
  search.home_index(true, 10s);
  search.release_home_folder(root_);
  EXPECT_TRUE(search.home_index(false, 0ms));  // warmed: kept
}

TEST_F(Search, HomeFolderSearchRanksBySegmentsOfTheTypedPath) {
  for (const char* folder :
       {"a/src/comp", "b/src/components", "c/other/components", "proj/src/lib", "proj/src/mysrc"})
    fs::create_directories(root_ / folder);
  // Here `.git` is a file, as in linked worktrees and submodules, and it must mark the folder as a
  // repository just as a `.git` folder would.
  write(root_ / "proj/src/lib/.git", "gitdir: elsewhere\n");
  WorkspaceSearchConfig config;
  config.home_root = root_;
  auto& search = service(config);
  // Waits for the first scan, so the rows below can insist that `indexing` is false and that the
  // lists are complete.
  ASSERT_TRUE(search.home_index(false, 10s));
  struct Row {
    std::string query;
    std::vector<std::string> relative;
  };
  // The order within each row is part of the expectation. "c/other/components" fits "comp" but not
  // "src/comp", as its parent is not "src". For "src/" the folders directly below a "src" are
  // listed, and the "src" folders themselves are not.
  const std::vector<Row> rows = {
      // The parent folder's segment must lead the path's; the last one decides 3 or 2.
      {"src/comp", {"a/src/comp", "b/src/components"}},
      // A trailing "/" is part of the typed path: no name merely containing "src" scores.
      {"src/", {"proj/src/lib", "a/src/comp", "proj/src/mysrc", "b/src/components"}},
      {"comp", {"a/src/comp", "b/src/components", "c/other/components"}},
  };
  for (const auto& row : rows) {
    auto found = search_home_folders(search, root_, row.query, 10);
    ASSERT_TRUE(found) << row.query;
    EXPECT_FALSE(found->indexing) << row.query;
    std::vector<std::string> relative;
    for (const auto& match : found->matches) {
      relative.push_back(match.relative);
      EXPECT_EQ(match.path, (root_ / match.relative).string());
      EXPECT_EQ(match.isRepo, match.relative == "proj/src/lib") << match.relative;
    }
    EXPECT_EQ(relative, row.relative) << row.query;
  }
}

}  // namespace
}  // namespace rovedizi::workspace::search
