// Table tests of the shared rules: gh failure classification, canonical pull-request URLs,
// cursors and owner/name texts, null stripping, board records, CI summaries, search nodes and
// the lookup cache's freshness windows.
#include <gtest/gtest.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/checkouts/source_control/board.h"
#include "engine/checkouts/source_control/board_records.h"
#include "engine/checkouts/source_control/checks.h"
#include "engine/checkouts/source_control/detail.h"
#include "engine/checkouts/source_control/lookup_cache.h"
#include "engine/checkouts/source_control/repository.h"
#include "engine/checkouts/source_control/rules.h"
#include "engine/checkouts/source_control/search.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::source_control {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Kind = GithubErrorKind;

// The order of the tests matters when one text matches several of them: the second row holds both
// "rate limit" and "authentication" and has to come out as RateLimited. A text that matches
// nothing, the empty one included, falls through to RequestFailed.
TEST(GhRules, ClassifiesStandardErrorInItsOrder) {
  for (const auto& [text, kind] : std::vector<std::pair<std::string, Kind>>{
           {"API RATE LIMIT exceeded", Kind::RateLimited},
           {"You have exceeded a secondary rate limit; authentication", Kind::RateLimited},
           {"To get started with GitHub CLI, please run:  gh auth login", Kind::NotAuthenticated},
           {"HTTP 401: Bad credentials", Kind::NotAuthenticated},
           {"the diff exceeded the maximum number of files", Kind::InvalidResponse},
           {"HTTP 404: Not Found", Kind::RequestFailed},
           {"", Kind::RequestFailed}}) {
    EXPECT_EQ(classify_gh_failure(text), kind) << text;
  }
  // The bare gh command that requests build on. The environment pair keeps gh from stopping at an
  // interactive prompt and fixes the host it talks to; 20 seconds and 1048576 bytes (1024 * 1024)
  // bound how long a run lasts and how much output is taken.
  auto command = gh_command();
  EXPECT_EQ(command.program, "gh");
  EXPECT_TRUE(command.args.empty());
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                             {"GH_PROMPT_DISABLED", "1"}, {"GH_HOST", "github.com"}}));
  EXPECT_FALSE(command.stdin_bytes);
  EXPECT_FALSE(command.cwd);
  EXPECT_EQ(command.timeout, std::chrono::seconds(20));
  EXPECT_EQ(command.max_output, 1048576u);
  EXPECT_EQ(github_error_code(Kind::Unavailable), "pull_requests.command_failed");
  // The cast builds a kind from a bare number instead of a named enumerator; even then a general
  // text has to come back.
  EXPECT_EQ(github_error_text(static_cast<Kind>(9)), "GitHub request failed");
}

TEST(GhRules, CanonicalPullRequestUrls) {
  // An empty second text marks a URL that must be refused. Leading zeros are kept ("007" stays
  // "007"), yet a number of 0 is refused. Dot segments change the segment count:
  // "/../widgets/pull/7" leaves three segments and fails, while "pull/x/%2E%2e/7" loses "x" and
  // leaves the four that are needed. Port "0443" is read as the number 443 and so counts as the
  // default.
  for (const auto& [url, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"https://github.com/octo/widgets/pull/7/", "https://github.com/octo/widgets/pull/7"},
           // Spaces and controls at the ends and tabs and line breaks inside are no part of it.
           {" \x01https://github.com/octo/widgets/pull/7\n",
            "https://github.com/octo/widgets/pull/7"},
           {"https://git\thub.com/octo/wid\r\ngets/pull/7",
            "https://github.com/octo/widgets/pull/7"},
           {"https://github.com/octo/wid gets/pull/7", ""},
           {"https://GitHub.com/octo/widgets/pull/7?x=1#y",
            "https://github.com/octo/widgets/pull/7"},
           {"https://github.com:443/o.x/r_e-p/pull/007", "https://github.com/o.x/r_e-p/pull/007"},
           {"https://github.com/octo/widgets/pull/7/files", ""},
           {"https://github.com/octo/widgets/pulls/7", ""},
           {"https://github.com/octo/widgets/pull/0", ""},
           {"https://github.com/octo/widgets/pull/x", ""},
           {"http://github.com/octo/widgets/pull/7", ""},
           {"https://gitlab.com/octo/widgets/pull/7", ""},
           {"https://github.com:8443/octo/widgets/pull/7", ""},
           {"https://me@github.com/octo/widgets/pull/7", ""},
           {"https://github.com/%6Fcto/widgets/pull/7", ""},
           // Dot segments are resolved before the path is read, so none becomes a name.
           {"https://github.com/../widgets/pull/7", ""},
           {"https://github.com/./widgets/pull/7", ""},
           {"https://github.com/octo/./widgets/pull/7", "https://github.com/octo/widgets/pull/7"},
           {"https://github.com/octo/widgets/pull/x/%2E%2e/7",
            "https://github.com/octo/widgets/pull/7"},
           {"https://github.com/octo/widgets/pull/7/..", ""},
           // An empty user name or password is no user information; a default port stays one.
           {"https://@github.com/octo/widgets/pull/7", "https://github.com/octo/widgets/pull/7"},
           {"https://:@github.com/octo/widgets/pull/7", "https://github.com/octo/widgets/pull/7"},
           {"https://:pw@github.com/octo/widgets/pull/7", ""},
           {"https://github.com:0443/octo/widgets/pull/7",
            "https://github.com/octo/widgets/pull/7"},
           {"https://github.com:/octo/widgets/pull/7", "https://github.com/octo/widgets/pull/7"}}) {
    // The error is read only after the assertion has shown that there is one. On the accepting
    // side value_or turns an unexpected refusal into the text "refused", so the row fails with a
    // readable message.
    auto got = canonical_pr_url(url);
    if (canonical.empty()) {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error(), Kind::Unavailable);
    } else {
      EXPECT_EQ(got.value_or("refused"), canonical) << url;
    }
  }
}

TEST(GhRules, CursorsOwnerNamesAndCommitIds) {
  // Both sides of the length limit are tried: 256 bytes pass here and 257 fail below. The last bad
  // text is a two-byte UTF-8 letter, refused because each byte is tested as ASCII.
  EXPECT_TRUE(is_cursor_token(std::string(256, 'a')));
  EXPECT_TRUE(is_cursor_token("Y3Vy+/=_-:"));
  for (const std::string& bad :
       {std::string(), std::string(257, 'a'), std::string("a b"), std::string("\xc3\xa9")})
    EXPECT_FALSE(is_cursor_token(bad)) << bad;
  EXPECT_TRUE(parse_owner_repo("octo/wid.gets"));
  for (const char* bad : {"octo", "octo/widgets/extra", "octo/..", "./x", "/x", "o o/x"})
    EXPECT_FALSE(parse_owner_repo(bad)) << bad;
  // Upper-case digits count too. The two refusals separate the two conditions: 39 valid digits are
  // one short, and 39 digits plus "g" have the right length but a character that is not
  // hexadecimal.
  EXPECT_TRUE(is_commit_id(std::string(40, 'A')));
  EXPECT_FALSE(is_commit_id(std::string(39, 'a')));
  EXPECT_FALSE(is_commit_id(std::string(39, 'a') + "g"));
}

TEST(GhRules, StripNullsKeepsArrayNullsAndMemberOrder) {
  auto value = json::parse(R"({"a":null,"b":{"x":null,"n":1},"c":[null,{"z":null}],"d":2})");
  strip_nulls(value);
  // The texts are compared, not the values, because equality of Boost.JSON objects ignores member
  // order. The object inside the array loses its only member and stays behind as {}, so the array
  // keeps its length.
  EXPECT_EQ(util::json_compact(value), R"({"b":{"n":1},"c":[null,{}],"d":2})");
}

TEST(BoardRecords, ItemDefaultsFaultsAndInstants) {
  // The members an item needs, without the enclosing braces, so that each case can append its own
  // members before closing the object. The two instants are written differently on purpose: one
  // has an offset, the other a fraction of a second.
  const std::string base =
      R"("provider":"github","repository":"a/b","number":1,"title":"t","url":"u","state":"open",)"
      R"("isDraft":false,"additions":1,"deletions":2,"mergeability":"unknown",)"
      R"("createdAt":"2024-05-01T11:30:00+02:00","updatedAt":"2024-05-01T09:30:00.25Z")";
  // An unknown member such as "extra" is ignored and does not appear in the text written back.
  auto item = read_item_text("{" + base + ",\"extra\":[1]}");
  ASSERT_TRUE(item) << to_string(item.error());
  // Members that were absent are written with their defaults: empty texts, an unknown CI state
  // with count 0, and null for the two viewer flags. Instants are normalised to UTC: 11:30 at
  // +02:00 becomes 09:30Z, and the fraction .25 is padded to .250.
  EXPECT_EQ(item_text(*item),
            R"({"provider":"github","author":{"login":""},"repository":"a/b","headRefOid":"",)"
            R"("ci":{"state":"unknown","totalCount":0},"viewerDidAuthor":null,)"
            R"("viewerReviewRequested":null,"number":1,"title":"t","url":"u","state":"open",)"
            R"("isDraft":false,"reviewDecision":"unknown","additions":1,"deletions":2,)"
            R"("mergeability":"unknown","createdAt":"2024-05-01T09:30:00Z",)"
            R"("updatedAt":"2024-05-01T09:30:00.250Z"})");
  // An unfamiliar CI state is softened to unknown, unlike an unfamiliar reviewDecision, which
  // makes the whole item fail in the list below.
  auto running = read_item_text("{" + base + R"(,"ci":{"state":"running"}})");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->ci.state, rpc_types::CiState::unknown);
  // Each text breaks one rule: a word outside the known set, a repeated member (the base already
  // has a title), a null where a boolean is needed, a negative number, and missing members.
  for (const std::string& bad :
       {"{" + base + R"(,"reviewDecision":"APPROVED"})", "{" + base + R"(,"title":"again"})",
        "{" + base + R"(,"isDraft":null})", "{" + base + R"(,"number":-1})",
        std::string(R"({"provider":"github"})")}) {
    EXPECT_FALSE(read_item_text(bad)) << bad;
  }
  // Every member of a page is optional on reading, but all three are present on writing: an empty
  // list, and null for the cursor and the total.
  auto page = read_page(json::parse("{}"));
  ASSERT_TRUE(page);
  EXPECT_EQ(util::json_compact(write_page(*page)),
            R"({"items":[],"nextCursor":null,"totalCount":null})");
}

// The first fault is a case naming its member, with its text.
TEST(BoardRecords, FaultIsACaseNamingItsMember) {
  using Case = BoardRecordError::Case;
  const std::string base =
      R"("provider":"github","repository":"a/b","number":1,"title":"t","url":"u","state":"open",)"
      R"("isDraft":false,"additions":1,"deletions":2,"mergeability":"unknown",)"
      R"("createdAt":"2024-05-01T11:30:00+02:00","updatedAt":"2024-05-01T09:30:00.25Z")";
  // One faulty item with the three things its error must give: the case, the member it is about
  // and the complete text.
  struct Row {
    std::string item;
    Case what;
    const char* key;
    const char* text;
  };
  // Reading stops at the first fault: with only "provider" present, several members are missing
  // but "repository" is the one reported. A nested state is named with its parent ("ci state"),
  // while the nested count is named alone. The last row overwrites the 25 characters of the
  // createdAt instant; searching for "2024-05-01T11" finds that one because updatedAt continues
  // with T09.
  const Row rows[] = {
      {"[]", Case::NotObject, "item", "item is not an object"},
      {R"({"provider":"github"})", Case::Missing, "repository", "repository is missing"},
      {"{" + base + R"(,"author":1})", Case::NotObject, "author", "author is not an object"},
      {"{" + base + R"(,"ci":{"state":3}})", Case::NotString, "ci state",
       "ci state is not a string"},
      {"{" + base + R"(,"ci":{"totalCount":-2}})", Case::NotUnsigned, "totalCount",
       "totalCount is not an unsigned integer"},
      {"{" + base + R"(,"viewerDidAuthor":"yes"})", Case::NotBoolean, "viewerDidAuthor",
       "viewerDidAuthor is not a boolean"},
      {"{" + base + R"(,"reviewDecision":"APPROVED"})", Case::UnknownWord, "reviewDecision",
       "reviewDecision has an unknown word"},
      {"{" + std::string(base).replace(base.find("2024-05-01T11"), 25, "then") + "}",
       Case::NotInstant, "createdAt", "createdAt is not an RFC 3339 instant"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item);
    // This goes through the overload for an already parsed value, so syntax faults cannot arise
    // here; they are tried separately below with read_item_text.
    auto item = read_item(json::parse(row.item));
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().what, row.what);
    EXPECT_EQ(item.error().key, row.key);
    EXPECT_EQ(to_string(item.error()), row.text);
  }
  // For text that is not JSON there is no member to name, so the error carries the parser's own
  // fault and its message is passed on unchanged.
  auto syntax = read_item_text("{");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().what, Case::Syntax);
  EXPECT_EQ(to_string(syntax.error()), syntax.error().syntax.message);
  auto page = read_page(json::parse(R"({"items":{}})"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().what, Case::NotArray);
  EXPECT_EQ(to_string(page.error()), "items is not an array");
}

// The refusals before GitHub is asked are cases, each with its text.
TEST(RequestRefusals, ParamsAndCommentBodies) {
  // The two inputs of a page request and the refusal expected; an empty refusal means the request
  // may go ahead.
  struct Row {
    const char* repository;
    std::optional<std::string> after;
    std::optional<RequestRefusal> refused;
  };
  // The second row has no "/" and so no owner. The third has a good repository but a cursor with
  // spaces and "!", characters that a cursor token may not contain.
  const Row rows[] = {
      {"octo/widgets", std::nullopt, std::nullopt},
      {"octo", std::nullopt, RequestRefusal::NotOwnerRepo},
      {"octo/widgets", std::string("not a cursor!"), RequestRefusal::BadCursor},
  };
  for (const auto& row : rows) {
    rpc_types::ListChangeRequestPageParams params;
    params.repository = row.repository;
    params.after = row.after;
    EXPECT_EQ(board_params_error(params), row.refused) << row.repository;
  }
  // A body of nothing but white space is refused with the same case as one that is too long. 60001
  // bytes is one past the limit named in the text below.
  EXPECT_EQ(comment_body_error("  \n"), RequestRefusal::CommentSize);
  EXPECT_EQ(comment_body_error(std::string(60001, 'x')), RequestRefusal::CommentSize);
  EXPECT_EQ(comment_body_error("looks good"), std::nullopt);
  EXPECT_EQ(to_string(RequestRefusal::NotOwnerRepo), "repository must be owner/repo");
  EXPECT_EQ(to_string(RequestRefusal::BadCursor), "invalid page cursor");
  EXPECT_EQ(to_string(RequestRefusal::CommentSize), "Comment must contain 1\u201360000 bytes");
}

// Reads metadata from a text that is expected to be valid. If the reader refuses it, value()
// throws and the calling test fails, so cases that must be refused call read_pr_metadata directly.
GhPrMetadata metadata(const std::string& text) {
  auto value = json::parse(text);
  return read_pr_metadata(value.as_object()).value();
}

TEST(CiSummary, RollupsAndReviewRequests) {
  using rpc_types::CiState;
  // This prefix opens the rollup and gives it the same commit id as the head, so its state may be
  // used. It leaves the outer object and the rollup open, and each row that uses it closes both.
  const std::string oid = R"("headRefOid":"h","statusCheckRollup":{"commit":{"oid":"h"},)";
  // The counts refine the overall state. One neutral and two skipped check runs make up all 3, so
  // SUCCESS becomes skipped; 3 neutral status contexts still pass. One ERROR overrules SUCCESS,
  // but a FAILURE with count 0 changes nothing and PENDING stands. A null rollup means no checks,
  // a missing one means unknown, and a rollup for another commit than the head is not used at all.
  for (
      const auto& [text, state] : std::vector<std::pair<std::string, CiState>>{
          {R"({"statusCheckRollup":null})", CiState::noChecks},
          {R"({})", CiState::unknown},
          {"{" + oid + R"("state":"SUCCESS","contexts":{"totalCount":0}}})", CiState::noChecks},
          {"{" + oid +
               R"("state":"SUCCESS","contexts":{"totalCount":3,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":2}]}}})",
           CiState::skipped},
          {"{" + oid +
               R"("state":"SUCCESS","contexts":{"totalCount":3,"statusContextCountsByState":[{"state":"NEUTRAL","count":3}]}}})",
           CiState::passed},
          {"{" + oid +
               R"("state":"SUCCESS","contexts":{"totalCount":1,"statusContextCountsByState":[{"state":"ERROR","count":1}]}}})",
           CiState::failed},
          {"{" + oid +
               R"("state":"PENDING","contexts":{"totalCount":1,"checkRunCountsByState":[{"state":"FAILURE","count":0}]}}})",
           CiState::pending},
          {"{" + oid + R"("state":"EXPECTED","contexts":{"totalCount":1}}})", CiState::pending},
          {"{" + oid + R"("state":"WEIRD","contexts":{"totalCount":1}}})", CiState::unknown},
          {R"({"headRefOid":"h","statusCheckRollup":{"commit":{"oid":"other"},"state":"SUCCESS","contexts":{"totalCount":2}}})",
           CiState::unknown}}) {
    EXPECT_EQ(summarize_pr_metadata(metadata(text)).ci.state, state) << text;
  }
  // A rollup that gives no state is refused as a whole. The one at the end of this test has a
  // state but no commit and does read.
  EXPECT_FALSE(read_pr_metadata(
      json::parse(R"({"statusCheckRollup":{"contexts":{"totalCount":1}}})").as_object()));
  // The answer has three values. EXPECT_FALSE on the optional demands that it is empty, that is,
  // unknown; comparing it with false demands a definite no.
  EXPECT_FALSE(summarize_pr_metadata(metadata(R"({"reviewRequests":null})")).viewerReviewRequested);
  // The text stops just before the value of hasNextPage. Each case adds false or true and the
  // three braces that close pageInfo, reviewRequests and the outer object.
  const std::string requests =
      R"("reviewRequests":{"nodes":[{"id":"a"},null],"pageInfo":{"hasNextPage":)";
  // The id of the viewer's latest request is looked up among the nodes; "a" is there, so the
  // answer is yes, and the null node beside it does no harm.
  EXPECT_EQ(summarize_pr_metadata(
                metadata(R"({"viewerLatestReviewRequest":{"id":"a"},)" + requests + "false}}}"))
                .viewerReviewRequested,
            true);
  // With no latest request of the viewer and no further page of requests, the answer is a definite
  // no.
  EXPECT_EQ(summarize_pr_metadata(metadata("{" + requests + "false}}}")).viewerReviewRequested,
            false);
  // "b" is not among these nodes, but another page exists that could hold it, so the answer stays
  // open instead of becoming no.
  EXPECT_FALSE(summarize_pr_metadata(
                   metadata(R"({"viewerLatestReviewRequest":{"id":"b"},)" + requests + "true}}}"))
                   .viewerReviewRequested);
  // Three nodes give two entries: one of the two that are not objects is dropped and the other
  // keeps its place, which puts the proper check at index 1. Its state is a number, not a text,
  // and is read as empty instead of failing the list.
  auto checks = check_list(metadata(
      R"({"statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":2,"nodes":[null,"x",{"context":"c","state":1}]}}})"));
  ASSERT_TRUE(checks);
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ(checks->at(1).context, "c");
  EXPECT_EQ(checks->at(1).state, "");
}

// A pull-request node that reads without fault, with the members of `changes` put over it. A
// member of the same name is replaced and a new one added; none can be removed, so a case that
// needs an absent value has to set it to something else. The title and URL carry stray white space
// for the tests of trimming.
json::object node(const std::string& changes) {
  auto base = json::parse(
      R"({"number":3,"title":"a\t b  ","url":" https://github.com/a/b/pull/3 ","state":"OPEN",)"
      R"("repository":{"nameWithOwner":"a/b"},"mergeable":"UNKNOWN","createdAt":"2024-05-01T00:00:00Z",)"
      R"("updatedAt":"2024-05-01T00:00:00Z","isDraft":false,"additions":0,"deletions":0})");
  auto overrides = json::parse(changes);
  for (const auto& m : overrides.as_object()) base.as_object()[m.key()] = m.value();
  return base.as_object();
}

TEST(BoardSearch, NodesSortingAndSearchTexts) {
  auto item = board_item_from_node(node("{}"));
  ASSERT_TRUE(item);
  // The tab and space between the words collapse to one space, and the trailing spaces go.
  EXPECT_EQ(item->title, "a b");
  // Unicode's white space collapses like ASCII's; a title of nothing else is empty.
  auto spaced = board_item_from_node(node(R"({"title":"\u00a0a\u3000\u2003b\u00a0"})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->title, "a b");
  EXPECT_FALSE(board_item_from_node(node(R"({"title":"\u00a0\u3000"})")));
  EXPECT_EQ(item->url, "https://github.com/a/b/pull/3");
  // A fault in any of these members rejects the node: a title of spaces only, a scheme other than
  // http or https, number 0, a repository of three parts, and a space inside an owner.
  for (const char* bad : {R"({"title":"   "})", R"({"url":"ftp://x/y"})", R"({"number":0})",
                          R"({"repository":{"nameWithOwner":"a/b/c"}})",
                          R"({"repository":{"nameWithOwner":"a /b"}})"})
    EXPECT_FALSE(board_item_from_node(node(bad))) << bad;
  // Port 443 is the default for https and disappears, while 8080 stays for http. When the address
  // has no path, "/" is put in before the query.
  for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{
           {" HTTPS://GitHub.com:443/a/b/pull/3 ", "https://github.com/a/b/pull/3"},
           {"http://github.com", "http://github.com/"},
           {"http://github.com:8080?q#f", "http://github.com:8080/?q#f"}}) {
    // The address goes through a JSON object so that it is escaped properly before node() parses
    // it again.
    auto read = board_item_from_node(node(util::json_compact(json::object{{"url", given}})));
    ASSERT_TRUE(read) << given;
    EXPECT_EQ(read->url, written);
  }
  // Three copies of one item, of which the first keeps number 3 from the node. They have to come
  // out by repository and then by rising number: a/b 2, a/b 9, b/c 3.
  std::vector<rpc_types::ChangeRequestListItem> items(3, *item);
  items[0].repository = "b/c";
  items[1].repository = "a/b";
  items[1].number = 9;
  items[2].repository = "a/b";
  items[2].number = 2;
  sort_board_items(items);
  EXPECT_EQ(items[0].number, 2u);
  EXPECT_EQ(items[1].number, 9u);
  EXPECT_EQ(items[2].repository, "b/c");
  EXPECT_EQ(search_text("a/b", ChangeRequestFilter::reviewing, ChangeRequestStateFilter::closed),
            "is:pr is:closed review-requested:@me repo:a/b sort:updated-desc");
  // Without a cursor there are 10 arguments. With one, the cursor's value stands at index 11,
  // after those ten, so the cursor is appended and the earlier positions do not move.
  EXPECT_EQ(
      search_args("a/b", std::nullopt, ChangeRequestFilter::all, ChangeRequestStateFilter::all)
          .size(),
      10u);
  EXPECT_EQ(search_args("a/b", "c", ChangeRequestFilter::all, ChangeRequestStateFilter::all)[11],
            "after=c");

  // A merged node on an open board fails; "errors" blanks the metadata but the filter sets its
  // flag.
  CommandOutput out;
  out.success = true;
  out.stdout_bytes = util::json_compact(json::object{
      {"data",
       json::object{
           {"search", json::object{{"nodes", json::array{node(R"({"state":"MERGED"})")}}}}}}});
  auto merged =
      read_search_reply(out, ChangeRequestFilter::all, ChangeRequestStateFilter::open, {});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), Kind::InvalidResponse);
  // A reply may carry "errors" next to usable data, and its page is still read. The end cursor is
  // 257 bytes, one more than a cursor token allows, so the page is left without a next cursor
  // although hasNextPage is true.
  out.stdout_bytes = util::json_compact(json::object{
      {"errors", json::array{1}},
      {"data", json::object{{"search",
                             json::object{{"nodes", json::array{node("{}")}},
                                          {"pageInfo", json::object{{"hasNextPage", true},
                                                                    {"endCursor",
                                                                     std::string(257, 'a')}}}}}}}});
  auto flagged =
      read_search_reply(out, ChangeRequestFilter::authored, ChangeRequestStateFilter::all, {});
  ASSERT_TRUE(flagged);
  // The flag comes from the filter: whatever an "authored" search returns was written by the
  // viewer. The search says nothing about review requests, so that flag stays empty.
  EXPECT_EQ(flagged->page.items[0].viewerDidAuthor, true);
  EXPECT_FALSE(flagged->page.items[0].viewerReviewRequested);
  EXPECT_EQ(flagged->page.items[0].ci.state, rpc_types::CiState::unknown);
  EXPECT_FALSE(flagged->page.nextCursor);
}

TEST(BoardSearch, IssueCountIsTheTotalOfAllPagesAndNeverCutsThePage) {
  // Two nodes under the count given (none: no "issueCount" key).
  auto reply = [](std::optional<json::value> count) {
    // The second node gets number 4, so the page holds two different pull requests.
    json::object search{{"nodes", json::array{node("{}"), node(R"({"number":4})")}}};
    if (count) search["issueCount"] = *count;
    CommandOutput out;
    out.success = true;
    out.stdout_bytes = util::json_compact(json::object{{"data", json::object{{"search", search}}}});
    return read_search_reply(out, ChangeRequestFilter::all, ChangeRequestStateFilter::all, {});
  };
  auto counted = reply(72);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->page.totalCount, 72u);
  EXPECT_EQ(counted->page.items.size(), 2u);
  // A total below the number of nodes is passed on as it came, and both items stay on the page.
  auto fewer = reply(1);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->page.totalCount, 1u);
  EXPECT_EQ(fewer->page.items.size(), 2u);
  // The two values differ: the first optional holds a JSON null, which writes "issueCount":null,
  // and the second is empty, which leaves the key out. Both must read as an unknown total.
  for (std::optional<json::value> unknown :
       {std::optional<json::value>(nullptr), std::optional<json::value>()}) {
    auto page = reply(unknown);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->page.totalCount);
    EXPECT_EQ(page->page.items.size(), 2u);
  }
  // A count that is present but negative, a text or a fraction fails the whole page, unlike a null
  // or missing one.
  for (json::value bad : {json::value(-1), json::value("72"), json::value(1.5)}) {
    auto page = reply(bad);
    ASSERT_FALSE(page) << json::serialize(bad);
    EXPECT_EQ(page.error(), Kind::InvalidResponse);
  }
}

// gh's search answering by the repository of the search text: `reported` names the repository
// GitHub reports, `nodes` says whether the page holds a pull request.
class RenamedRepositoryGh final : public CommandRunner {
 public:
  // Keeps the search argument of each run, so that a test can count the searches and read their
  // texts. A run without such an argument is recorded as an empty text, which keeps the count
  // right.
  asio::awaitable<RunResult> run(CommandSpec spec) override {
    std::string search;
    for (const auto& arg : spec.args)
      if (arg.starts_with("search=")) search = arg;
    searches.push_back(search);
    // The space after the name makes this match the whole name only, not a longer one that starts
    // with it. A search under any other name gets a page without nodes.
    const bool renamed = search.find("repo:new/name ") != std::string::npos;
    json::array nodes;
    if (renamed) nodes.push_back(node("{}"));
    CommandOutput out;
    out.success = true;
    out.stdout_bytes = util::json_compact(json::object{
        {"data", json::object{{"repository", json::object{{"nameWithOwner", reported}}},
                              {"search", json::object{{"nodes", nodes}}}}}});
    co_return out;
  }
  std::string reported;
  std::vector<std::string> searches;
};

TEST(BoardSearch, AnEmptyFirstPageOfARenamedRepositoryIsSearchedOnceMoreUnderItsNewName) {
  asio::io_context io;
  // A clock that stands still at the epoch, so that nothing in these pages depends on when the
  // test runs.
  auto wall = [] { return std::chrono::system_clock::time_point{}; };
  // The board asks for "Old/Name". A reported "new/name" is another repository name and leads to a
  // second search; "old/name" differs in letter case only and must not.
  for (const auto& [reported, searched] :
       std::vector<std::pair<std::string, std::size_t>>{{"new/name", 2}, {"old/name", 1}}) {
    auto gh = std::make_shared<RenamedRepositoryGh>();
    gh->reported = reported;
    auto page = util::testing::run_until_done(
        io, fetch_board_page(gh, "Old/Name", std::nullopt, ChangeRequestFilter::all,
                             ChangeRequestStateFilter::all, wall));
    ASSERT_TRUE(page) << reported;
    // This has to be an assertion: the next lines read searches[1], which exists only if the
    // second search was made.
    ASSERT_EQ(gh->searches.size(), searched) << reported;
    if (searched == 2) {
      EXPECT_NE(gh->searches[1].find("repo:new/name sort:updated-desc"), std::string::npos);
      EXPECT_EQ(page->at("items").as_array().size(), 1u);
    }
  }
  // A later page is never searched again, whatever name GitHub reports.
  auto gh = std::make_shared<RenamedRepositoryGh>();
  // The setup matches the renamed case above, with an empty page and a different reported name, so
  // the cursor passed below is the only reason to stop after one search.
  gh->reported = "new/name";
  ASSERT_TRUE(util::testing::run_until_done(
      io, fetch_board_page(gh, "Old/Name", "Y3Vyc29y", ChangeRequestFilter::all,
                           ChangeRequestStateFilter::all, wall)));
  EXPECT_EQ(gh->searches.size(), 1u);
}

TEST(BoardSearch, AFailedExitIsReadOnlyWhenTheReplyNamesTheRepository) {
  CommandOutput out;
  out.success = false;
  out.stderr_bytes = "HTTP 401: Bad credentials";
  // Changes only the standard output; the failed exit and its 401 message stay in place for each
  // call.
  auto reply = [&](json::value repository) {
    out.stdout_bytes = util::json_compact(json::object{
        {"data", json::object{{"repository", repository},
                              {"search", json::object{{"nodes", json::array{node("{}")}}}}}}});
    return read_search_reply(out, ChangeRequestFilter::all, ChangeRequestStateFilter::all, {});
  };
  // The reply holds a complete node, but its repository is null, so the exit counts and the kind
  // is taken from standard error.
  auto unnamed = reply(nullptr);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), Kind::NotAuthenticated);
  auto named = reply(json::object{{"nameWithOwner", "a/b"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->page.items.size(), 1u);
  EXPECT_EQ(named->reportedRepository, "a/b");
  // A name of three parts is a fault of the reply itself. It gives InvalidResponse, not the
  // NotAuthenticated that standard error would suggest.
  auto odd = reply(json::object{{"nameWithOwner", "a/b/c"}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), Kind::InvalidResponse);
  // Output that does not read takes the kind of the failed exit.
  out.stdout_bytes = "{";
  auto cut = read_search_reply(out, ChangeRequestFilter::all, ChangeRequestStateFilter::all, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), Kind::NotAuthenticated);
}

// gh answering every run with one fixed output; the arguments of each run are kept.
class CannedGh final : public CommandRunner {
 public:
  explicit CannedGh(CommandOutput out) : out_(std::move(out)) {}
  asio::awaitable<RunResult> run(CommandSpec spec) override {
    runs.push_back(spec.args);
    // The member is copied into the result, so it is still whole for the next run.
    co_return out_;
  }
  std::vector<std::vector<std::string>> runs;

 private:
  CommandOutput out_;
};

TEST(RepositoryLookup, TheReportedNameIsTheValueFoundAtItsPath) {
  // One output of gh and the answer expected from it. The flags default to a successful, complete
  // run.
  struct Case {
    std::string stdout_bytes;
    bool success = true;
    bool truncated = false;
    std::string stderr_bytes;
    Answer answer;
  };
  const std::string named = R"({"data":{"repository":{"nameWithOwner":"new/name"}}})";
  // The value is handed on without a type check, so 7 stays 7, and a missing path gives null.
  // Truncated output is refused even when its text would parse. In the last row the output names
  // the repository, yet the failed exit decides; read_search_reply, by contrast, accepts such a
  // reply.
  for (const auto& c : std::vector<Case>{
           {named, true, false, "", json::value("new/name")},
           {R"({"data":{"repository":null}})", true, false, "", json::value(nullptr)},
           {R"({"errors":[{"message":"x"}]})", true, false, "", json::value(nullptr)},
           {R"({"data":{"repository":{"nameWithOwner":7}}})", true, false, "", json::value(7)},
           // A generic reply: a repeated member is read as its last occurrence.
           {R"({"data":{"repository":{"nameWithOwner":"old/name","nameWithOwner":"new/name"}}})",
            true, false, "", json::value("new/name")},
           {"not json", true, false, "", std::unexpected(Kind::InvalidResponse)},
           {"not json", false, false, "API rate limit exceeded",
            std::unexpected(Kind::RateLimited)},
           {named, true, true, "", std::unexpected(Kind::InvalidResponse)},
           {named, false, false, "HTTP 401: Bad credentials",
            std::unexpected(Kind::NotAuthenticated)}}) {
    CommandOutput out;
    out.stdout_bytes = c.stdout_bytes;
    out.success = c.success;
    out.truncated = c.truncated;
    out.stderr_bytes = c.stderr_bytes;
    auto gh = std::make_shared<CannedGh>(out);
    asio::io_context io;
    // The name is split at its first "/", so "a/b/c" becomes owner "a" and name "b/c". This lookup
    // does not refuse the extra part; it leaves that to gh's answer.
    auto answer = util::testing::run_until_done(io, lookup_repository(gh, "a/b/c"));
    EXPECT_EQ(answer, c.answer) << c.stdout_bytes << " " << c.stderr_bytes;
    ASSERT_EQ(gh->runs.size(), 1u);
    const auto& args = gh->runs[0];
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[5], "owner=a");
    EXPECT_EQ(args[7], "name=b/c");
  }
  auto gh = std::make_shared<CannedGh>(CommandOutput{});
  asio::io_context io;
  // Without a "/" there is no owner to ask for, so the lookup ends as Unavailable before gh is
  // started.
  EXPECT_EQ(util::testing::run_until_done(io, lookup_repository(gh, "ab")),
            Answer(std::unexpected(Kind::Unavailable)));
  EXPECT_TRUE(gh->runs.empty());
}

TEST(LookupCacheWindows, ValuesFailuresRefreshAndTheCap) {
  // The order of declaration counts: destruction runs backwards, so the cache goes first, then the
  // tracker, and last the io_context whose executor both were given.
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  // The cache reads this variable through the clock passed to it, so adding to it moves time
  // forward without waiting.
  Clock::duration now{std::chrono::hours(1)};
  LookupCache cache(io.get_executor(), tasks, [&] { return Clock::time_point(now); });
  int fetches = 0;
  // Runs one lookup to its end. `fetches` rises only when the cache really calls the fetch, so an
  // unchanged count means that a kept answer was used. The fetch is a coroutine lambda that reads
  // its captures from the lambda object, which therefore has to live until the coroutine has
  // ended.
  auto lookup = [&](std::string key, bool refresh, Answer answer = json::value(1)) {
    LookupCache::Fetch fetch = [&fetches, answer]() -> asio::awaitable<Answer> {
      ++fetches;
      co_return answer;
    };
    return util::testing::run_until_done(io, cache.lookup(std::move(key), refresh, fetch));
  };
  lookup("a", false);
  // After 299 seconds the answer is still fresh. One second later, 300 after the first fetch, it
  // is not, which also shows that the hit in between did not extend its life.
  now += std::chrono::seconds(299);
  lookup("a", false);
  EXPECT_EQ(fetches, 1);
  now += std::chrono::seconds(1);
  lookup("a", false);
  EXPECT_EQ(fetches, 2);
  // The second answer is only 15 seconds old, so an ordinary lookup would still use it; asking for
  // a refresh fetches anew.
  now += std::chrono::seconds(15);
  lookup("a", true);
  EXPECT_EQ(fetches, 3);
  // A failure is kept as well: the second lookup of "f" at the same moment does not fetch. A
  // refresh passes over it at once, without any time going by.
  lookup("f", false, std::unexpected(Kind::RequestFailed));
  lookup("f", false);
  EXPECT_EQ(fetches, 4);
  lookup("f", true);
  EXPECT_EQ(fetches, 5);
  // With "a" and "f" these 25 keys make 27, more than the cache keeps, so the count stops at the
  // cap.
  for (int i = 0; i < 25; ++i) lookup("k" + std::to_string(i), false);
  EXPECT_EQ(cache.result_count(), LookupCache::kMaxResults);
  // The oldest of the 25 keys was dropped and needs a new fetch. The newest is still there, even
  // after "k0" has been stored again, so the count rises by one only.
  const int before = fetches;
  lookup("k0", false);
  EXPECT_EQ(fetches, before + 1);
  lookup("k24", false);
  EXPECT_EQ(fetches, before + 1);
}

// A fetch that throws answers RequestFailed like any failure: the key is not left to a fetch that
// will never answer, so a later lookup fetches again.
TEST(LookupCacheWindows, AFetchThatThrowsIsAFailureOfItsOwn) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  LookupCache cache(io.get_executor(), tasks);
  LookupCache::Fetch throwing = []() -> asio::awaitable<Answer> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of being raised while the cache awaits the fetch.
    co_return json::value(0);
  };
  auto first = util::testing::run_until_done(io, cache.lookup("k", false, throwing));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Kind::RequestFailed);
  LookupCache::Fetch answering = []() -> asio::awaitable<Answer> { co_return json::value(7); };
  // A refresh is asked for because the failure just recorded could otherwise be the answer.
  auto again = util::testing::run_until_done(io, cache.lookup("k", true, answering));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, json::value(7));
}

// A kept answer reads back as it came, whatever its kind: objects and arrays are kept as text.
TEST(LookupCacheWindows, AKeptAnswerReadsBackAsItCame) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  LookupCache cache(io.get_executor(), tasks);
  // Values that a trip through text could damage: the largest unsigned 64-bit integer, which must
  // not turn into a floating-point number, escaped quotes and line breaks, a non-ASCII letter, a
  // fraction, a long plain string and an array of mixed kinds.
  const json::value answers[] = {
      json::parse(R"({"items":[{"n":1,"big":18446744073709551615,"ok":true,"x":null,)"
                  R"("t":"\u00e9\n\"q\"","f":0.1}],"next":"c2"})"),
      json::value(std::string(3000, 'd') + "\n+added"),
      json::array{1, "two", json::object{{"three", 3.5}}},
  };
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    int fetches = 0;
    LookupCache::Fetch fetch = [&fetches, answer = answers[i]]() -> asio::awaitable<Answer> {
      ++fetches;
      co_return answer;
    };
    const std::string key = "k" + std::to_string(i);
    auto first = util::testing::run_until_done(io, cache.lookup(key, false, fetch));
    auto again = util::testing::run_until_done(io, cache.lookup(key, false, fetch));
    // A single fetch proves that the second answer came from the cache, so comparing it below
    // really tests what was kept.
    EXPECT_EQ(fetches, 1) << i;
    ASSERT_TRUE(first && again) << i;
    EXPECT_EQ(*first, answers[i]) << i;
    EXPECT_EQ(*again, answers[i]) << json::serialize(*again);
  }
}

// A fetch whose registration was dropped and taken again while it ran keeps its answer for its own
// waiters only: the newer registration's result stays cached, and a rate limit still closes
// every lookup.
TEST(LookupCacheWindows, AnOutdatedFetchAnswersItsWaitersAndRecordsOnlyItsRateLimit) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  LookupCache cache(io.get_executor(), tasks);
  // These timers never expire by themselves. Each holds one fetch back until the test cancels it,
  // which lets the test choose the order in which the two fetches end.
  asio::steady_timer hold_old(io, asio::steady_timer::time_point::max());
  asio::steady_timer hold_new(io, asio::steady_timer::time_point::max());
  // Makes a fetch that waits for its timer and then gives the answer. Cancelling ends the wait
  // with an error; redirect_error puts that error into a variable, since otherwise it would be
  // thrown and the fetch would fail instead of answering. The timer is held by reference and must
  // outlive the fetch.
  auto held = [](asio::steady_timer& hold, Answer answer) -> LookupCache::Fetch {
    return [&hold, answer]() -> asio::awaitable<Answer> {
      boost::system::error_code ignored;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return answer;
    };
  };
  // Empty until the lookup concerned has returned, so they also serve as the signals that the
  // loops below wait for.
  std::optional<Answer> outdated, newer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outdated =
            co_await cache.lookup("k", false, held(hold_old, std::unexpected(Kind::RateLimited)));
      },
      asio::detached);
  // Runs what is ready without blocking: the first lookup registers "k", starts its fetch and
  // stops at the timer. Only then is there a running fetch whose registration can be dropped.
  io.poll();
  util::testing::run_until_complete(io, [&]() -> asio::awaitable<bool> {
    co_await cache.invalidate_prefix("k");
    co_return true;
  }());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        newer = co_await cache.lookup("k", false, held(hold_new, json::value(2)));
      },
      asio::detached);
  // A stopped io_context runs no handlers until it is restarted. The poll then takes the second
  // lookup as far as its own timer, so both fetches are under way at once.
  io.restart();
  io.poll();
  // The outdated fetch ends while the newer registration is still running.
  hold_old.cancel();
  while (!outdated) io.run_one();
  ASSERT_FALSE(*outdated);
  EXPECT_EQ(outdated->error(), Kind::RateLimited);
  // Nothing is stored yet: the outdated fetch may not record its failure under "k", and the newer
  // one has not ended.
  EXPECT_EQ(cache.result_count(), 0u);
  hold_new.cancel();
  while (!newer) io.run_one();
  // The newer lookup succeeds although the rate limit was recorded while it was running: the limit
  // stops new fetches, not one already started.
  ASSERT_TRUE(*newer);
  int fetches = 0;
  LookupCache::Fetch answering = [&fetches]() -> asio::awaitable<Answer> {
    ++fetches;
    co_return json::value(3);
  };
  // The rate limit does not hide a kept answer: "k" still gives 2, the value of the newer fetch,
  // and not the 3 that a new fetch would bring.
  auto kept = util::testing::run_until_done(io, cache.lookup("k", false, answering));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, json::value(2));
  // This key was never asked for before, but it gets the rate limit that the outdated fetch met
  // under "k". The count of 0 shows that it was refused without a fetch.
  auto other = util::testing::run_until_done(io, cache.lookup("other", false, answering));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Kind::RateLimited);
  EXPECT_EQ(fetches, 0);
}

}  // namespace
}  // namespace rovedizi::source_control
