// The chat edge requests under the sync budget, against a real HTTP server on 127.0.0.1: each
// waits for an HTTP admission, holds it until the request ends, and fails with the budget's
// error when the admission queue is full.

#include "engine/chats/chat_sync/edge_requests.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sync/budget/sync_budget.h"
#include "util/base64.h"
#include "util/http/testing/http_server.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::chat_sync {
namespace {

namespace asio = boost::asio;
using sync::ChatClientError;
using sync::budget::Admitted;
using sync::budget::SyncBudget;
using Answer = std::expected<std::string, ChatClientError>;

// A room whose ids need no percent-encoding, so the tests can write route targets literally. It
// has no host device, and its token source answers "tok" at once, which the server sees as "Bearer
// tok".
RoomAddress room_at(const std::string& base) {
  RoomAddress room;
  room.edge_base = base;
  room.chat_id = "c1";
  room.device_id = "d1";
  room.tokens = []() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    co_return std::string("tok");
  };
  return room;
}

// Runs the requests on an io_context that moves only when the test drives it, which lets a test
// look at a request halfway. The budget is global to the process, so each test has to leave it
// empty for the next one.
class EdgeRequestsTest : public ::testing::Test {
 protected:
  // Held admissions go first, then the waiters are cancelled. A waiter that gets a freed slot
  // before its cancellation drops it in its handler, so both ways lead to an empty queue. The last
  // check catches an admission that a request failed to give back.
  void TearDown() override {
    held_.clear();
    for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return SyncBudget::global().snapshot().waiting == 0; }));
    EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
  }

  // Drives the context until the condition holds or 30 seconds have passed. The condition is
  // tested first, so one that already holds returns true without running a handler.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // An io_context that ran out of work stays stopped, and run calls then return at once, until
      // it is restarted.
      io_.restart();
      // The short limit gets the condition tested again even when no handler runs, for example
      // while waiting for the server to record a request.
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Takes n admissions one after another and keeps them. A failed ASSERT_TRUE leaves only this
  // helper, not the test that called it.
  void hold_http(int n) {
    for (int i = 0; i < n; ++i) {
      auto admitting = SyncBudget::global().admit_http(false);
      auto admitted = util::testing::run_until_complete(io_, std::move(admitting));
      ASSERT_TRUE(admitted);
      held_.push_back(std::move(*admitted));
    }
  }

  // Starts a request; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Answer>> start(asio::awaitable<Answer> request) {
    // An empty slot means the request is still running; a filled one holds its bytes or its error.
    // Test and completion handler share ownership, so the slot is there for whichever uses it
    // last.
    auto answer = std::make_shared<std::optional<Answer>>();
    asio::co_spawn(io_, std::move(request),
                   [answer](std::exception_ptr, Answer a) { answer->emplace(std::move(a)); });
    return answer;
  }

  // Starts an admission that waits and is cancelled at the end of the test.
  void start_waiter() {
    // The signal must outlive the operation connected to its slot, so the handler keeps a
    // reference beside the one in signals_. The handler ignores its result, and an admission
    // granted after all is given back at once.
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    asio::co_spawn(
        io_, SyncBudget::global().admit_http(false),
        asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr, Admitted) {}));
  }

  asio::io_context io_;
  // Slots taken by the test itself; removing an element frees its slot.
  std::vector<sync::budget::Admission> held_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// Follows the admission count through one pull that has to queue and one that breaks off in
// flight.
TEST_F(EdgeRequestsTest, RequestWaitsForAnAdmissionAndHoldsItUntilItEnds) {
  util::http::testing::HttpServer server;
  server.route("/chat2/c1/rows?after=0&device=d1", util::http::testing::Route{200, "rows"});
  // Eight admissions fill the budget for requests that are not bulk, so the pull that follows has
  // to wait.
  hold_http(8);
  auto pulled = start(pull_rows(room_at(server.base()), 0, false));
  // Taking the eight admissions may have left the context stopped. After the restart, poll runs
  // what is ready without blocking, which is enough to bring the pull into the queue.
  io_.restart();
  io_.poll();
  EXPECT_FALSE(*pulled);
  EXPECT_EQ(SyncBudget::global().snapshot().waiting, 1u);
  // The wait comes before the connection: the server has seen nothing yet.
  EXPECT_TRUE(server.requests().empty());

  // Frees one of the eight slots, which is what lets the waiting pull go on.
  held_.pop_back();
  ASSERT_TRUE(run_until([&] { return pulled->has_value(); }));
  ASSERT_TRUE(**pulled) << (*pulled)->error().display();
  // The three stars go through the shared pointer, the optional slot and the expected to reach the
  // string.
  EXPECT_EQ(***pulled, "rows");
  // Seven are the test's own remaining admissions; an eighth would mean that the finished pull had
  // kept its slot.
  EXPECT_EQ(SyncBudget::global().snapshot().http, 7u);
  held_.clear();

  // A request in flight holds its admission; its failure gives it back.
  auto stalled_server = std::make_unique<util::http::testing::HttpServer>();
  stalled_server->route("/chat2/c1/rows?after=5&device=d1",
                        util::http::testing::Route{200, "partial", "application/json", 2});
  auto stalled = start(pull_rows(room_at(stalled_server->base()), 5, false));
  // Once the server has the request, the pull is past its admission and waiting for the reply, so
  // the count of 1 below is its own.
  ASSERT_TRUE(run_until([&] { return !stalled_server->requests().empty(); }));
  EXPECT_EQ(SyncBudget::global().snapshot().http, 1u);
  // Destroying the server cuts the connection in the middle of the reply, which must surface as an
  // error rather than as the partial body.
  stalled_server.reset();
  ASSERT_TRUE(run_until([&] { return stalled->has_value(); }));
  EXPECT_FALSE(**stalled);
  EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
}

// With 8 admissions held and 128 waiters queued, the next request is refused at once instead of
// waiting.
TEST_F(EdgeRequestsTest, FullAdmissionQueueIsTheRequestsError) {
  util::http::testing::HttpServer server;
  hold_http(8);
  for (int i = 0; i < 128; ++i) start_waiter();
  // The waiters were only spawned so far. They have to run up to their wait before the push
  // starts, or the push could still find room in the queue.
  io_.restart();
  io_.poll();
  ASSERT_EQ(SyncBudget::global().snapshot().waiting, 128u);
  auto pushed = start(push_rows(room_at(server.base()), "b1", "bytes", false));
  ASSERT_TRUE(run_until([&] { return pushed->has_value(); }));
  ASSERT_FALSE(**pushed);
  // The budget's own refusal is what the caller sees, not wrapped as a WebSocket or protocol
  // failure.
  EXPECT_EQ((*pushed)->error().display(), "temporarily unavailable: sync admission queue full");
  // A refused push must not have reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// A rows reply outside 2xx is a protocol failure with its status kept as a number; a request
// without an answer is a WebSocket failure keeping the client's failure, shown by the edge's
// origin.
// A push carries the batch as it is, typed by nothing, with its query pairs in order (the host
// device only when there is one); an accepted push with an empty body answers empty bytes.
TEST_F(EdgeRequestsTest, APushSendsTheBatchAsItIsWithItsQueryPairs) {
  struct Case {
    std::optional<std::string> host_device;
    std::string target;
  };
  for (const auto& c : {Case{std::nullopt, "/chat2/c1/rows?batchId=b1&device=d1"},
                        Case{"h2", "/chat2/c1/rows?batchId=b1&device=d1&hostDevice=h2"}}) {
    // A new server for each case, so that its record holds exactly the one request of that case.
    util::http::testing::HttpServer server;
    server.route(c.target, util::http::testing::Route{200, ""});
    RoomAddress room = room_at(server.base());
    room.host_device = c.host_device;
    // The length is given because the batch starts with a zero byte, at which a plain C string
    // would end. The literal is split because "b" and "a" are hex digits and would be read into
    // the \x01 escape. Two bytes plus the five of "batch" make 7.
    const std::string batch(
        "\x00\x01"
        "batch",
        7);
    const Answer got =
        util::testing::run_until_complete(io_, push_rows(std::move(room), "b1", batch, false));
    ASSERT_TRUE(got) << c.target << ": " << got.error().display();
    // An empty body under a 200 is a success with empty bytes, not an error.
    EXPECT_EQ(*got, "") << c.target;
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u) << c.target;
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, c.target);
    EXPECT_EQ(received[0].body, batch) << c.target;
    EXPECT_EQ(received[0].headers.at("authorization"), "Bearer tok");
    // The streamed text is evaluated only when the check fails, so looking up the header there
    // does not throw when it is absent.
    EXPECT_FALSE(received[0].headers.contains("content-type"))
        << c.target << ": " << received[0].headers.at("content-type");
  }
}

TEST_F(EdgeRequestsTest, RowsFailuresKeepTheirStatusAndTheClientsFailure) {
  using Kept = EdgeRequestError::Case;
  struct Case {
    bool push;
    int status;
    Kept kept;
  };
  // Both ends of the failing 5xx range, a 4xx and a redirect. The 302 shows that redirects are not
  // followed: it ends the pull as PullStatus 302.
  const std::vector<Case> cases = {
      {true, 500, Kept::PushStatus},
      {true, 599, Kept::PushStatus},
      {false, 404, Kept::PullStatus},
      {false, 302, Kept::PullStatus},
  };
  for (const auto& c : cases) {
    util::http::testing::HttpServer server;
    server.route(
        c.push ? "/chat2/c1/rows?batchId=b1&device=d1" : "/chat2/c1/rows?after=7&device=d1",
        util::http::testing::Route{c.status, "{}"});
    const Answer got = c.push ? util::testing::run_until_complete(
                                    io_, push_rows(room_at(server.base()), "b1", "bytes", false))
                              : util::testing::run_until_complete(
                                    io_, pull_rows(room_at(server.base()), 7, false));
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, ChatClientError::Kind::Protocol) << c.status;
    ASSERT_TRUE(got.error().cause) << c.status;
    // The typed cause survives in the chat client's error, so the status can be compared as a
    // number.
    const auto* cause = got.error().cause->get_if<EdgeRequestError>();
    ASSERT_NE(cause, nullptr) << c.status;
    EXPECT_EQ(cause->which(), c.kept) << c.status;
    EXPECT_EQ(cause->status(), c.status) << c.status;
  }

  // The second half needs a request that gets no reply at all, which takes the Unanswered path and
  // has no status.
  const std::string base = util::http::testing::closed_base();
  const Answer got = util::testing::run_until_complete(io_, pull_rows(room_at(base), 7, false));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ChatClientError::Kind::WebSocket);
  EXPECT_TRUE(got.error().display().starts_with("websocket: " + base + ": "))
      << got.error().display();
  // The shown text stops at the origin, so neither the chat id nor the query reaches a log through
  // it.
  EXPECT_EQ(got.error().display().find("/chat2/"), std::string::npos) << got.error().display();
  ASSERT_TRUE(got.error().cause);
  const auto* cause = got.error().cause->get_if<EdgeRequestError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->which(), Kept::Unanswered);
  ASSERT_TRUE(cause->failure());
  // The full URL is still kept in the failure for code that needs it; leaving out the path is a
  // matter of the text alone.
  EXPECT_EQ(cause->failure()->url, base + "/chat2/c1/rows?after=7&device=d1");
}

TEST(EdgeRequestError, EachCaseWritesItsText) {
  // The path stands in the URL and again inside the client's message, so the expected text proves
  // that both are cut back to the origin.
  const dochost::EdgeFailure refused{
      util::http::Failure{util::http::Failure::Kind::Transport,
                          "Failed to connect to http://127.0.0.1:1/chat2/c1/rows?after=7", 0},
      "http://127.0.0.1:1/chat2/c1/rows?after=7"};
  struct Written {
    EdgeRequestError error;
    std::string text;
  };
  // Exhausted appears with and without a last failure, because the colon must go when there is
  // none. A status of 599 is written bare for a checkpoint but with the unknown-code text for
  // rows.
  const std::vector<Written> cases = {
      {EdgeRequestError::unanswered(refused),
       "http://127.0.0.1:1: Failed to connect to http://127.0.0.1:1"},
      {EdgeRequestError::exhausted(refused),
       "checkpoint fetch exhausted resume attempts: http://127.0.0.1:1: Failed to connect to "
       "http://127.0.0.1:1"},
      {EdgeRequestError::exhausted(std::nullopt), "checkpoint fetch exhausted resume attempts"},
      {EdgeRequestError::no_checkpoint(), "no checkpoint"},
      {EdgeRequestError::range_beyond_end(), "checkpoint range beyond end"},
      {EdgeRequestError::checkpoint_status(599), "checkpoint HTTP 599"},
      {EdgeRequestError::push_status(503), "chat push http 503 Service Unavailable"},
      {EdgeRequestError::push_status(500), "chat push http 500 Internal Server Error"},
      {EdgeRequestError::pull_status(599), "chat pull http 599 <unknown status code>"},
      {EdgeRequestError::pull_status(404), "chat pull http 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text) << c.text;
}

TEST(RoomRequests, WebSocketAddressAndRowStatusTexts) {
  // The trailing slash of the base must not lead to a double slash before "chat2", and https has
  // to turn into wss.
  EXPECT_EQ(room_ws_url("https://edge.example/", "c1", "tok", "d1", std::nullopt),
            "wss://edge.example/chat2/c1/ws?token=tok&device=d1");
  // An empty device leaves out its whole pair rather than sending "&device=" without a value.
  EXPECT_EQ(room_ws_url("http://127.0.0.1:9", "c1", "tok", "", std::nullopt),
            "ws://127.0.0.1:9/chat2/c1/ws?token=tok");
  // A blank in a query value is written as %20, not as a plus sign.
  EXPECT_EQ(room_ws_url("https://edge.example", "c1", "tok", "d1", std::string_view("h 2")),
            "wss://edge.example/chat2/c1/ws?token=tok&device=d1&hostDevice=h%202");
  EXPECT_EQ(row_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(row_status_text(599), "599 <unknown status code>");
}

TEST(CheckpointRequest, UrlHeadersAndBody) {
  struct Case {
    std::string base;
    std::uint64_t seq;
    std::string url;
  };
  // The chat id "c/1" has to stay one path segment, c%2F1. The bases end in no, two and one slash
  // and give the same form. The last sequence is the largest 64-bit unsigned value, which a signed
  // conversion would print as -1.
  const std::vector<Case> cases = {
      {"https://edge.example", 0, "https://edge.example/chat2/c%2F1/checkpoint?seqCovered=0"},
      {"https://edge.example//", 42, "https://edge.example/chat2/c%2F1/checkpoint?seqCovered=42"},
      {"http://127.0.0.1:9/", 18446744073709551615ull,
       "http://127.0.0.1:9/chat2/c%2F1/checkpoint?seqCovered=18446744073709551615"},
  };
  // Three bytes 01 85 03 encode to "AYUD" and the remaining FE to "/g==", so the four bytes cover
  // both the slash of the standard alphabet and the padding.
  const std::string frontier("\x01\x85\x03\xfe", 4);
  for (const auto& c : cases) {
    const auto request = checkpoint_request(c.base, "c/1", c.seq, "snap", frontier);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, c.url);
    // The frontier is the only header at this point; the Authorization header comes with the
    // sending.
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].first, "x-chat2-frontier");
    EXPECT_EQ(request.headers[0].second, "AYUD/g==");
    EXPECT_EQ(request.body, "snap");
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(300));
  }
}

// Posts one checkpoint per status and checks both the outcome and what the server received.
TEST_F(EdgeRequestsTest, CheckpointPostOutcomes) {
  struct Case {
    int status;
    CheckpointOutcome::Kind kind;
  };
  // 204 shows that success is the whole 2xx range and does not depend on a body. 409 and 500 are
  // both rejected, and the kept status tells them apart.
  const std::vector<Case> cases = {{200, CheckpointOutcome::Kind::posted},
                                   {204, CheckpointOutcome::Kind::posted},
                                   {409, CheckpointOutcome::Kind::rejected},
                                   {500, CheckpointOutcome::Kind::rejected}};
  for (const auto& c : cases) {
    util::http::testing::HttpServer server;
    server.route("/chat2/c1/checkpoint?seqCovered=7", util::http::testing::Route{c.status, "{}"});
    auto posting = post_checkpoint(room_at(server.base()), 7, "snapshot", "front");
    const auto outcome = util::testing::run_until_complete(io_, std::move(posting));
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(outcome.status, c.status);
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(got[0].headers.at("x-chat2-frontier"), util::base64_encode("front"));
    // The snapshot goes as it is, typed by nothing: no form type the client would add itself.
    EXPECT_FALSE(got[0].headers.contains("content-type")) << got[0].headers.at("content-type");
    EXPECT_EQ(got[0].body, "snapshot");
  }
  // Four uploads, accepted and rejected, have each returned their admission.
  EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
}

// Separates the two ways to end without a status: failed, where a request was tried, and not_sent,
// where none was.
TEST_F(EdgeRequestsTest, CheckpointPostWithoutReplyOrToken) {
  const std::string base = util::http::testing::closed_base();
  auto posting = post_checkpoint(room_at(base), 3, "snapshot", "front");
  const auto failed = util::testing::run_until_complete(io_, std::move(posting));
  EXPECT_EQ(failed.kind, CheckpointOutcome::Kind::failed);
  ASSERT_TRUE(failed.failure);
  const std::string error = to_string(*failed.failure);
  EXPECT_TRUE(error.starts_with(base + ": ")) << error;
  // The request's path contains the word checkpoint, so its absence shows that the text names just
  // the origin.
  EXPECT_EQ(error.find("checkpoint"), std::string::npos) << error;

  // No token: nothing is sent.
  util::http::testing::HttpServer server;
  auto room = room_at(server.base());
  room.tokens = []() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    co_return std::unexpected(ChatClientError::auth("signed out"));
  };
  auto refused = post_checkpoint(room, 3, "snapshot", "front");
  // The token source's "signed out" error does not come through; the caller learns only that
  // nothing was sent.
  EXPECT_EQ(util::testing::run_until_complete(io_, std::move(refused)).kind,
            CheckpointOutcome::Kind::not_sent);
  EXPECT_TRUE(server.requests().empty());
}

// Checks how the first reply's status alone decides a download when nothing has been received
// before.
TEST_F(EdgeRequestsTest, CheckpointDownloadByStatus) {
  using Kept = EdgeRequestError::Case;
  struct Case {
    int status;
    std::optional<std::string> body;  // the download's bytes, or none for its error
    Kept kept = Kept::Unanswered;     // the error's cause
    long kept_status = 0;
  };
  // 404 and 416 have cases of their own and keep 0 as their status; 503 goes to the general case,
  // which keeps the number. A 503 is not tried again, although a broken body would be.
  const std::vector<Case> cases = {
      {200, "snapshot bytes"},
      {404, std::nullopt, Kept::NoCheckpoint},
      {416, std::nullopt, Kept::RangeBeyondEnd},
      {503, std::nullopt, Kept::CheckpointStatus, 503},
  };
  for (const auto& c : cases) {
    util::http::testing::HttpServer server;
    // Every status is served with the same body, so a download that accepted an error reply's body
    // would be noticed.
    server.route("/chat2/c1/checkpoint", util::http::testing::Route{c.status, "snapshot bytes",
                                                                    "application/octet-stream"});
    auto downloading = download_checkpoint(room_at(server.base()), false);
    const Answer got = util::testing::run_until_complete(io_, std::move(downloading));
    if (c.body) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ChatClientError::Kind::Protocol);
      ASSERT_TRUE(got.error().cause) << c.status;
      const auto* cause = got.error().cause->get_if<EdgeRequestError>();
      ASSERT_NE(cause, nullptr) << c.status;
      EXPECT_EQ(cause->which(), c.kept) << c.status;
      EXPECT_EQ(cause->status(), c.kept_status) << c.status;
    }
    // One attempt, asking for the bytes as stored.
    const auto received = server.received();
    // A second request would mean that a final status had been retried.
    ASSERT_EQ(received.size(), 1u) << c.status;
    EXPECT_EQ(received[0].headers.at("accept-encoding"), "identity");
    EXPECT_EQ(received[0].headers.at("authorization"), "Bearer tok");
  }
}

// A checkpoint download against a server answering from a script, one reply per request: a
// body that breaks off is resumed with a Range request, a 206 reply is appended, a 200 reply
// replaces what arrived, a changed sequence header restarts from the first byte (using up an
// attempt), and 404 and 416 end the download at once.
TEST_F(EdgeRequestsTest, CheckpointDownloadResumesAndRestarts) {
  // The two contents share no character, so bytes of an old and a new checkpoint mixed together
  // could not pass for either.
  const std::string whole = "0123456789abcdefghij";
  const std::string fresh = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Reply {
    int status;
    std::string body;
    std::optional<std::string> seq;
    std::optional<std::size_t> declared;  // a Content-Length past the body: it breaks off
  };
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::optional<std::string> bytes;  // the download's result, or none for its error
    std::string error;                 // the error's display text ("{base}" the server's)
    std::vector<std::string> ranges;   // each request's Range header ("" for none)
  };
  // In the last case attempt 1 breaks after 10 bytes of sequence 1. Attempt 2 answers with
  // sequence 2, so its body is refused though it is a complete 200. Attempt 3 asks without a Range
  // and breaks after 10 bytes; attempt 4 brings sequence 3 and is dropped too. That makes four,
  // and the error shows attempt 3's failure, the last one recorded. The empty and "bytes=10-"
  // ranges alternate accordingly.
  const std::vector<Case> cases = {
      {"206 resumes a broken body",
       {{200, whole.substr(0, 10), "5", 20}, {206, whole.substr(10), "5", std::nullopt}},
       whole,
       "",
       {"", "bytes=10-"}},
      {"200 on a resumed attempt replaces the bytes",
       {{200, whole.substr(0, 10), "5", 20}, {200, whole, "5", std::nullopt}},
       whole,
       "",
       {"", "bytes=10-"}},
      {"two breaks resume twice",
       {{200, whole.substr(0, 10), std::nullopt, 20},
        {206, whole.substr(10, 4), std::nullopt, 10},
        {206, whole.substr(14), std::nullopt, std::nullopt}},
       whole,
       "",
       {"", "bytes=10-", "bytes=14-"}},
      {"a replaced checkpoint restarts from the first byte",
       {{200, whole.substr(0, 10), "5", 20},
        {206, fresh.substr(10), "9", std::nullopt},
        {200, fresh, "9", std::nullopt}},
       fresh,
       "",
       {"", "bytes=10-", ""}},
      {"a sequence first seen on a resumed attempt is no replacement",
       {{200, whole.substr(0, 10), std::nullopt, 20}, {206, whole.substr(10), "5", std::nullopt}},
       whole,
       "",
       {"", "bytes=10-"}},
      {"a sequence of other than visible ASCII counts as none",
       {{200, whole.substr(0, 10), "5", 20}, {206, whole.substr(10), "\xc3\xa9", std::nullopt}},
       whole,
       "",
       {"", "bytes=10-"}},
      {"416 on a resumed attempt ends at once",
       {{200, whole.substr(0, 10), "5", 20}, {416, "", "5", std::nullopt}},
       std::nullopt,
       "protocol: checkpoint range beyond end",
       {"", "bytes=10-"}},
      {"404 on a resumed attempt ends at once",
       {{200, whole.substr(0, 10), "5", 20}, {404, "{}", std::nullopt, std::nullopt}},
       std::nullopt,
       "protocol: no checkpoint",
       {"", "bytes=10-"}},
      {"a replacement uses up an attempt",
       {{200, whole.substr(0, 10), "1", 20},
        {200, whole, "2", std::nullopt},
        {200, whole.substr(0, 10), "2", 20},
        {206, whole.substr(10), "3", std::nullopt}},
       std::nullopt,
       "protocol: checkpoint fetch exhausted resume attempts: {base}: ",
       {"", "bytes=10-", "", "bytes=10-"}},
  };
  for (const auto& c : cases) {
    util::http::testing::HttpServer server;
    // Shared, so that the count stays one and the same however often the handler holding it is
    // copied.
    auto served = std::make_shared<std::size_t>(0);
    util::http::testing::Route route;
    route.on_request = [served, replies = c.replies](const util::http::testing::Received&,
                                                     util::http::testing::Route& r) {
      // Past the end of the script the last reply is repeated. An unexpected extra request then
      // shows up in the request count below instead of throwing inside the server.
      const Reply& reply = replies.at(std::min(*served, replies.size() - 1));
      ++*served;
      r.status = reply.status;
      r.body = reply.body;
      r.content_type = "application/octet-stream";
      if (reply.seq) r.headers.push_back("x-chat2-checkpoint-seq: " + *reply.seq);
      // The true length is left out and a larger one announced. With 20 declared and 10 bytes
      // sent, the client sees the connection end too early and reports a broken body.
      if (reply.declared) {
        r.omit_length = true;
        r.headers.push_back("Content-Length: " + std::to_string(*reply.declared));
      }
    };
    server.route("/chat2/c1/checkpoint", route);
    auto downloading = download_checkpoint(room_at(server.base()), false);
    const Answer got = util::testing::run_until_complete(io_, std::move(downloading));
    if (c.bytes) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string error = c.error;
      // The server's address is known only at run time, so the table holds a mark of six
      // characters that is replaced here.
      if (auto at = error.find("{base}"); at != std::string::npos) {
        error.replace(at, 6, server.base());
      }
      // Only the start is compared, since the text after the origin comes from the HTTP client.
      EXPECT_TRUE(got.error().display().starts_with(error))
          << c.name << ": " << got.error().display();
    }
    const auto received = server.received();
    ASSERT_EQ(received.size(), c.ranges.size()) << c.name;
    for (std::size_t i = 0; i < received.size(); ++i) {
      const auto range = received[i].headers.find("range");
      // The script writes "" for a request that must carry no Range header; a restart is
      // recognised by exactly that.
      EXPECT_EQ(range == received[i].headers.end() ? "" : range->second, c.ranges[i])
          << c.name << ", request " << i;
      EXPECT_EQ(received[i].headers.at("accept-encoding"), "identity") << c.name;
      EXPECT_EQ(received[i].headers.at("authorization"), "Bearer tok") << c.name;
    }
  }
  // Resumed, restarted and failed downloads alike have given back the admission of each attempt.
  EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
}

// Covers the limit when no attempt ever completes and the checkpoint has no sequence header.
TEST_F(EdgeRequestsTest, CheckpointDownloadGivesUpAfterFourBrokenBodies) {
  util::http::testing::HttpServer server;
  // Each reply sends 10 bytes and announces 100. As it is a 200 every time, each attempt replaces
  // the earlier bytes, and the download never gets past 10.
  util::http::testing::Route broken{200, "0123456789", "application/octet-stream"};
  broken.omit_length = true;
  broken.headers.push_back("Content-Length: 100");
  server.route("/chat2/c1/checkpoint", broken);
  auto downloading = download_checkpoint(room_at(server.base()), false);
  const Answer got = util::testing::run_until_complete(io_, std::move(downloading));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with(
      "protocol: checkpoint fetch exhausted resume attempts: " + server.base() + ": "))
      << got.error().display();
  // Exactly four: a fifth would break the limit, fewer would mean giving up early.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(TailRequest, UrlHeadersAndBody) {
  const auto request = tail_request("https://edge.example//", "c/1", R"({"chatId":"c/1"})");
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.url, "https://edge.example/chat2/c%2F1/tail");
  // Unlike the checkpoint upload, the tail names its content type itself. The bearer is again left
  // to the sending.
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "content-type");
  EXPECT_EQ(request.headers[0].second, "application/json");
  EXPECT_EQ(request.body, R"({"chatId":"c/1"})");
  EXPECT_EQ(request.total_timeout, kTailTimeout);
}

// The tail goes out with the bearer whatever the edge answers; without a token nothing is sent.
TEST_F(EdgeRequestsTest, TailUploadSendsTheSummaryAndIgnoresTheReply) {
  // A refused summary counts the same as an accepted one: the result says that it was sent, not
  // that the edge took it.
  for (int status : {200, 500}) {
    util::http::testing::HttpServer server;
    server.route("/chat2/c1/tail", util::http::testing::Route{status, "{}"});
    auto putting = put_tail(room_at(server.base()), R"({"chatId":"c1"})");
    EXPECT_TRUE(util::testing::run_until_complete(io_, std::move(putting))) << status;
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].target, "/chat2/c1/tail");
    EXPECT_EQ(got[0].headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(got[0].body, R"({"chatId":"c1"})");
  }
  util::http::testing::HttpServer server;
  auto room = room_at(server.base());
  // Replaces the token source with one that fails, which ends the upload before it asks for an
  // admission.
  room.tokens = []() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    co_return std::unexpected(ChatClientError::auth("signed out"));
  };
  auto refused = put_tail(room, "{}");
  // False is the one sign of an upload that was not sent; the reason is not passed on.
  EXPECT_FALSE(util::testing::run_until_complete(io_, std::move(refused)));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
}

}  // namespace
}  // namespace rovedizi::chat_sync
