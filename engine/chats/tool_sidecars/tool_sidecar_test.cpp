// Tool sidecar addresses and blob references, the edge failure text, and the upload and the
// fetch against a real HTTP server on 127.0.0.1.

#include "engine/chats/tool_sidecars/tool_sidecar.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/http/testing/http_server.h"
#include "util/testing/log_capture.h"

namespace rovedizi::tool_sidecars {
namespace {

using dochost::DocHost;
using dochost::DocHostOptions;
using dochost::edge_error_text;
using dochost::EdgeSyncSettings;
using dochost::EdgeTokens;
using dochost::HostResult;

namespace asio = boost::asio;
using sync::ChatClientError;
using util::http::Failure;
using util::http::testing::HttpServer;
using util::http::testing::Route;
using util::testing::LogCapture;

// The bearer secret behind the default token source. The upload tests look for it in the request's
// header and check that it stays out of the log.
constexpr std::string_view kToken = "tok-7f3a";

// Builds a token source that gives the same answer, token or error, each time it is awaited. The
// coroutine reads `answer` from the closure, so the EdgeTokens object has to outlive the awaitable
// it returned.
EdgeTokens tokens_of(std::expected<std::string, ChatClientError> answer) {
  return [answer]() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    co_return answer;
  };
}

// Runs each reference through `parse_blob_ref` and, when it is accepted, through `sidecar_url`, so
// what the parser lets in is also checked in its encoded form.
TEST(BlobRef, ReferencesAreCheckedAndTheirNamesEncoded) {
  struct Case {
    std::string ref;
    std::optional<std::string> path;  // the GET's path on the edge; none: refused
  };
  // The pairs sit on the limits: 128 and 200 characters pass, 129 and 201 do not. A dot is fine in
  // a name but not in a chat id, so "c1/a.b~c-d_e" passes and "a.b/c" fails. ":" and "#" are
  // accepted yet encoded, since a bare "#" would start a URL fragment, and ".." becomes "%2E%2E"
  // so that it is not taken as a step up the path.
  const std::vector<Case> cases = {
      {"abc/def", "/blob/abc/def"},
      {"c1/x:y#z", "/blob/c1/x%3Ay%23z"},
      {"c1--sub--tool_1/c1--sub--tool_1", "/blob/c1--sub--tool_1/c1--sub--tool_1"},
      {"c1/a.b~c-d_e", "/blob/c1/a.b~c-d_e"},
      {"c1/..", "/blob/c1/%2E%2E"},
      {std::string(128, 'a') + "/" + std::string(200, 'b'),
       "/blob/" + std::string(128, 'a') + "/" + std::string(200, 'b')},
      {"abc", std::nullopt},
      {"/def", std::nullopt},
      {"abc/", std::nullopt},
      {std::string(129, 'a') + "/x", std::nullopt},
      {"a/" + std::string(201, 'b'), std::nullopt},
      {"a.b/c", std::nullopt},
      {"a/b/c", std::nullopt},
      {"a b/c", std::nullopt},
      {"a/b c", std::nullopt},
      {"a/b?c", std::nullopt},
      {"a/b%2F", std::nullopt},
      {"a/\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = parse_blob_ref(c.ref);
    // ASSERT ends the test on a mismatch, so `*c.path` below is read only when a path is there.
    ASSERT_EQ(ref.has_value(), c.path.has_value()) << c.ref;
    if (!ref) continue;
    // Joining the two parts again must give the input, which shows that the split drops or changes
    // nothing.
    EXPECT_EQ(ref->chat_id + "/" + ref->name, c.ref);
    EXPECT_EQ(sidecar_url("https://edge.example", ref->chat_id, ref->name),
              "https://edge.example" + *c.path);
  }
}

// `sidecar_url` is called here without `parse_blob_ref` before it: it encodes ids the parser would
// refuse, so its result does not depend on an earlier check.
TEST(SidecarUrl, OneSlashBeforeBlobAndEverySegmentEncoded) {
  EXPECT_EQ(sidecar_url("https://edge.example/", "c1", "a b/c"),
            "https://edge.example/blob/c1/a%20b%2Fc");
  // All trailing slashes of the base go, not just one.
  EXPECT_EQ(sidecar_url("https://edge.example///", "c1", "n"), "https://edge.example/blob/c1/n");
  // A chat id from another device cannot step out of the blob route or add a query.
  EXPECT_EQ(sidecar_url("https://edge.example", "../x?y", "n"),
            "https://edge.example/blob/..%2Fx%3Fy/n");
}

TEST(EdgeErrorText, NamesTheOriginOnly) {
  struct Case {
    std::string url;
    std::string message;
    std::string text;
  };
  // Port 443 for https and 80 for http are left out of the origin, while 8443 stays. URLs inside
  // the message are cut to their origin as well, so a path or query cannot come back through the
  // library's own text. A URL without a host origin, such as mailto, reads "null", and an empty
  // URL adds no prefix at all.
  const std::vector<Case> cases = {
      {"https://edge.example/blob/c1/secret-name?token=abc", "Could not resolve host: edge.example",
       "https://edge.example: Could not resolve host: edge.example"},
      {"https://edge.example:8443/chat2/c1/rows?after=3&device=d",
       "HTTP status 404 for url (https://edge.example:8443/chat2/c1/rows)",
       "https://edge.example:8443: HTTP status 404 for url (https://edge.example:8443)"},
      {"https://edge.example:443/x?token=abc", "failed at https://edge.example:443/x?token=abc",
       "https://edge.example: failed at https://edge.example"},
      {"http://127.0.0.1:80/blob/c/n", "Connection refused",
       "http://127.0.0.1: Connection refused"},
      {"mailto:someone@example.com", "unsupported", "null: unsupported"},
      {"", "Connection refused", "Connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edge_error_text(Failure{Failure::Kind::Transport, c.message, 0}, c.url), c.text)
        << c.url;
  }
}

// The third field of Failure carries the system's error number. EMFILE, the process's descriptor
// limit, logs the pause, while ECONNREFUSED does not; the returned text has the same form either
// way.
TEST(EdgeErrorText, DescriptorExhaustionPausesSyncAdmissions) {
  LogCapture log;
  (void)edge_error_text(Failure{Failure::Kind::Transport, "Connection refused", ECONNREFUSED},
                        "https://edge.example/x");
  EXPECT_EQ(log.count("sync admission paused: process file descriptors exhausted"), 0u);
  EXPECT_EQ(edge_error_text(Failure{Failure::Kind::Transport, "socket failed", EMFILE},
                            "https://edge.example/x"),
            "https://edge.example: socket failed");
  EXPECT_EQ(log.count("sync admission paused: process file descriptors exhausted"), 1u);
}

// Runs uploads and fetches against `server_`. The members below are settings that `options()`
// reads when a host is built, so a test that changes one for a fetch must call `rebuild_host()`
// afterwards. `upload` takes `tokens_` directly and needs no rebuild.
class ToolSidecar : public dochost::testing::HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    if (with_edge_) {
      EdgeSyncSettings edge;
      // The added slash makes each fetch start from a base that ends in "/", and the routes still
      // have to match with a single slash before "blob".
      edge.edge_base = edge_base_.value_or(base()) + "/";
      edge.tokens = tokens_;
      o.edge_sync = std::move(edge);
    }
    return o;
  }
  // A new host with the current settings.
  void rebuild_host() {
    // The new host is constructed before the assignment destroys the old one, so the old one is
    // shut down first and the two are not at work together.
    run(host_->shutdown());
    host_ = std::make_unique<DocHost>(io_.get_executor(), options());
  }
  std::string base() const { return server_.base(); }
  // The name goes in as it stands, so a caller passes it already encoded, as in "n%3A1".
  std::string blob_url(const std::string& name) const { return base() + "/blob/c1/" + name; }

  void upload(const std::string& url, std::optional<std::string> text,
              util::CancelToken cancel = {}) {
    run(upload_tool_sidecar(url, std::move(text), tokens_, std::move(cancel)));
  }
  // Turns both outcomes into one string: the reply as JSON, or "error: " and the error's text. A
  // test can then compare the whole result at once.
  std::string fetch(const std::string& ref) {
    auto reply = run(handle_fetch_tool_blob(*host_, rpc_types::FetchToolBlobParams{ref}));
    if (!reply) return "error: " + engine::to_string(reply.error());
    return boost::json::serialize(*reply);
  }

  HttpServer server_;
  bool with_edge_ = true;
  std::optional<std::string> edge_base_;  // the edge's base instead of the server's
  EdgeTokens tokens_ = tokens_of(std::string(kToken));
};

TEST_F(ToolSidecar, UploadPutsTheTextWithItsTypeAndTheBearerOnce) {
  // Routes are registered under the encoded path, so a request that decoded "%3A" or encoded it
  // twice would miss this one.
  server_.route("/blob/c1/n%3A1", Route(200, "{}"));
  LogCapture log;
  upload(blob_url("n%3A1"), "line one\nline two \xe2\x80\x94 done");
  const auto got = server_.received();
  // Exactly one request: a successful upload is not repeated.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/blob/c1/n%3A1");
  EXPECT_EQ(got[0].headers.at("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(got[0].headers.at("content-type"), "text/plain; charset=utf-8");
  // The body must arrive byte for byte, including the three UTF-8 bytes of the dash.
  EXPECT_EQ(got[0].body, "line one\nline two \xe2\x80\x94 done");
  EXPECT_EQ(log.text(), "");
}

TEST_F(ToolSidecar, RefusedAndFailedUploadsAreLoggedWithoutTheToken) {
  server_.route("/blob/c1/big", Route(413, "{}"));
  LogCapture log;
  upload(blob_url("big"), "x");
  // A refusal is final: the 413 is not followed by a second attempt.
  EXPECT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(log.count("tool sidecar upload rejected"), 1u);
  EXPECT_NE(log.text().find("status=413"), std::string::npos) << log.text();

  // Nothing listens on the port of a server that is gone.
  const std::string gone = util::http::testing::closed_base() + "/blob/c1/lost?q=1";
  upload(gone, "x");
  EXPECT_EQ(log.count("tool sidecar upload failed (best-effort)"), 1u);
  const std::string text = log.text();
  // The search for "error=" starts at the failure's own message, so the earlier 413 entry cannot
  // satisfy it. The blob name must be missing from the error onwards, the query and the token from
  // the entire log.
  const auto error = text.find("error=", text.find("tool sidecar upload failed"));
  ASSERT_NE(error, std::string::npos) << text;
  EXPECT_EQ(text.find("lost", error), std::string::npos) << text;
  EXPECT_EQ(text.find("q=1"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

// Three uploads share one server and one log, so the two checks at the end cover them all: no
// request was made, and none of the three cases counts as a failure worth logging.
TEST_F(ToolSidecar, NoTokenNoTextOrACancelledEngineSendNothing) {
  server_.route("/blob/c1/n", Route(200, "{}"));
  LogCapture log;
  tokens_ = tokens_of(std::unexpected(ChatClientError::auth("signed out")));
  upload(blob_url("n"), "x");
  tokens_ = tokens_of(std::string(kToken));
  upload(blob_url("n"), std::nullopt);
  // Cancelled before the upload starts, so the request must not even be opened.
  util::CancelToken cancelled;
  cancelled.cancel();
  upload(blob_url("n"), "x", cancelled);
  EXPECT_TRUE(server_.received().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(ToolSidecar, FetchReadsTheBlobWithTheBearer) {
  // The byte 0xff cannot occur in UTF-8. The fetch must replace it with U+FFFD, the bytes ef bf
  // bd, instead of failing or passing it on into the JSON.
  Route blob(200, "diff --git a b\n\xff!", "text/plain");
  server_.route("/blob/c1/x%3Ay%23z", blob);
  // The expected text is in three pieces because a raw string keeps "\n" as the two characters
  // JSON writes, while the replacement character needs an ordinary literal for its escapes.
  EXPECT_EQ(fetch("c1/x:y#z"), R"({"text":"diff --git a b\n)"
                               "\xef\xbf\xbd"
                               R"(!"})");
  const auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].headers.at("authorization"), "Bearer " + std::string(kToken));
}

TEST_F(ToolSidecar, FetchFailuresHaveTheirOwnTexts) {
  server_.route("/blob/c1/gone", Route(404, R"({"error":"not_found"})"));
  EXPECT_EQ(fetch("c1/gone"), "error: sidecar fetch: HTTP 404");
  EXPECT_EQ(fetch("abc"), "error: bad blob ref: abc");
  EXPECT_EQ(fetch("a/b/c"), "error: bad blob ref: a/b/c");
  // Still the one request for "c1/gone": the two malformed references were refused before anything
  // was sent.
  EXPECT_EQ(server_.received().size(), 1u);

  tokens_ = tokens_of(std::unexpected(ChatClientError::auth("signed out")));
  rebuild_host();
  EXPECT_EQ(fetch("c1/gone"), "error: signed out");
  // Without a token the fetch ends before the request, so the count does not move.
  EXPECT_EQ(server_.received().size(), 1u);
}

// A fetch that gets no answer keeps the request's failure whole, named by the edge's origin.
TEST_F(ToolSidecar, FetchWithoutAnAnswerKeepsTheRequestsFailure) {
  edge_base_ = util::http::testing::closed_base();
  rebuild_host();
  auto reply = run(handle_fetch_tool_blob(*host_, rpc_types::FetchToolBlobParams{"c1/lost"}));
  ASSERT_FALSE(reply);
  // The engine's error holds the SidecarError itself and not just its text, so a caller can get
  // back to the case and the failure behind it.
  const auto* kept = std::get_if<engine::EngineError::Kept>(&reply.error().value);
  ASSERT_NE(kept, nullptr);
  const auto* error = kept->error.get_if<SidecarError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->which, SidecarError::Case::FetchFailed);
  ASSERT_TRUE(error->failure);
  EXPECT_EQ(error->failure->failure.kind, Failure::Kind::Transport);
  // The kept failure has the full URL; the path is cut off when the text is made, as the last
  // check shows.
  EXPECT_EQ(error->failure->url, *edge_base_ + "/blob/c1/lost");
  EXPECT_EQ(engine::to_string(reply.error()),
            "sidecar fetch failed: " + *edge_base_ + ": " + error->failure->failure.message);
}

// A fetch answered 200 whose body breaks off says the body could not be read, with the edge's
// origin only.
TEST_F(ToolSidecar, FetchWhoseBodyBreaksOffSaysTheBodyWasNotRead) {
  // Held by pointer so that the test can destroy the server in the middle of its answer.
  auto cutting = std::make_unique<HttpServer>();
  cutting->route("/blob/c1/cut", Route(200, "0123456789abcdef", "text/plain", 4));
  edge_base_ = cutting->base();
  rebuild_host();
  std::optional<HostResult<boost::json::value>> reply;
  // Spawned and not passed to `run`, because the test has to act while the fetch is in flight. The
  // lambda takes pointers as parameters: those are copied into the coroutine's frame, while
  // captures would be gone with the temporary lambda.
  boost::asio::co_spawn(
      io_,
      [](DocHost* host,
         std::optional<HostResult<boost::json::value>>* out) -> boost::asio::awaitable<void> {
        auto fetching = handle_fetch_tool_blob(*host, rpc_types::FetchToolBlobParams{"c1/cut"});
        out->emplace(co_await std::move(fetching));
      }(host_.get(), &reply),
      boost::asio::detached);
  // The server must have the request before it goes away. Otherwise the connection itself would
  // fail, and the fetch would report another case.
  ASSERT_TRUE(run_until([&] { return !cutting->received().empty(); }));
  cutting.reset();  // hangs up after the first bytes of the body
  ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
  ASSERT_FALSE(*reply);
  const std::string text = engine::to_string(reply->error());
  EXPECT_TRUE(text.starts_with("sidecar body read failed: " + *edge_base_ + ": ")) << text;
  EXPECT_EQ(text.find("/blob"), std::string::npos) << text;
}

TEST_F(ToolSidecar, FetchWithoutAnEdgeAnswersOffline) {
  with_edge_ = false;
  rebuild_host();
  EXPECT_EQ(fetch("c1/n"), "error: offline: no edge configured");
  // The reference is checked before the edge settings, so a malformed one is reported as such even
  // with no edge.
  EXPECT_EQ(fetch("c1"), "error: bad blob ref: c1");
  EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace rovedizi::tool_sidecars
