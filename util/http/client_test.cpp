#include "util/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "util/http/http_client.h"
#include "util/http/status.h"
#include "util/http/testing/http_server.h"
#include "util/testing/descriptor_limit.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::util::http {
namespace {

using testing::HttpServer;
using testing::Route;

TEST(HttpClient, PostSendsMethodHeadersAndBodyAndReadsAnyStatus) {
  HttpServer server;
  server.route("/v1/things", Route{422, R"({"error":"bad"})"});
  Request request;
  request.method = "POST";
  request.url = server.base() + "/v1/things";
  request.headers = {{"Content-Type", "application/json"}, {"X-Trace", "7"}};
  request.body = R"({"name":"a"})";

  boost::asio::io_context io;
  auto reply = util::testing::run_until_done(io, send(request, Options{}));

  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 422);
  EXPECT_EQ(reply->body, R"({"error":"bad"})");
  EXPECT_EQ(reply->header("content-type"), "application/json");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"name":"a"})");
  EXPECT_EQ(got[0].headers["x-trace"], "7");
}

// A body carries no header its caller did not ask for: no "Expect: 100-continue" however
// large it is, and no form type when it is sent untyped.
TEST(HttpClient, ABodyCarriesNoHeaderItsCallerDidNotAsk) {
  struct Case {
    const char* name;
    std::size_t size;
    bool untyped;
  };
  for (const auto& c : {Case{"large", 2'000'000, false}, Case{"untyped", 10, true}}) {
    HttpServer server;
    server.route("/up", Route{200, ""});
    Request request;
    request.method = "POST";
    request.url = server.base() + "/up";
    request.body = std::string(c.size, 'x');
    request.untyped_body = c.untyped;
    auto reply = send_blocking(request, Options{});
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message;
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].body.size(), c.size) << c.name;
    EXPECT_FALSE(got[0].headers.contains("expect")) << c.name;
    EXPECT_EQ(got[0].headers.contains("content-type"), !c.untyped) << c.name;
  }
}

TEST(HttpClient, CustomMethodCarriesItsBody) {
  HttpServer server;
  server.route("/item", Route{204, ""});
  Request request;
  request.method = "PATCH";
  request.url = server.base() + "/item";
  request.body = "x=1";
  auto reply = send_blocking(request, Options{});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(server.received().at(0).method, "PATCH");
  EXPECT_EQ(server.received().at(0).body, "x=1");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWithoutAuthorization) {
  HttpServer server;
  Route moved{302, ""};
  moved.headers = {"Location: /there"};
  server.route("/here", moved);
  server.route("/there", Route{200, "arrived"});

  Request plain;
  plain.url = server.base() + "/here";
  auto followed = send_blocking(plain, Options{});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");

  Request authenticated = plain;
  authenticated.headers = {{"Authorization", "Bearer secret"}};
  auto stopped = send_blocking(authenticated, Options{});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->header("location"), "/there");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/here", "/there", "/here"}));
}

// A kept connection carries the next requests to the same server: one connection, three
// requests, each answered in full.
TEST(HttpClient, RequestsFromOneThreadReuseTheirConnection) {
  HttpServer server;
  server.keep_alive(true);
  server.route("/a", Route{200, "one"});
  server.route("/b", Route{201, "two"});
  const std::pair<std::string, std::string> cases[] = {{"/a", "one"}, {"/b", "two"}, {"/a", "one"}};
  for (const auto& [path, body] : cases) {
    Request request;
    request.url = server.base() + path;
    request.headers = {{"Authorization", "Bearer t"}};
    auto reply = send_blocking(request, Options{});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, BodyPastItsLimitFails) {
  HttpServer server;
  server.route("/big", Route{200, std::string(5000, 'x')});
  Request request;
  request.url = server.base() + "/big";
  request.max_body_bytes = 4096;
  auto reply = send_blocking(request, Options{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Failure::Kind::TooLarge);
  EXPECT_EQ(reply.error().message, "reply body exceeds 4096 bytes");

  request.max_body_bytes = 5000;
  EXPECT_TRUE(send_blocking(request, Options{}).has_value());

  // The driver's whole answers keep the same limit.
  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  request.max_body_bytes = 4096;
  auto driven = util::testing::run_until_done(io, send(driver, request));
  ASSERT_FALSE(driven.has_value());
  EXPECT_EQ(driven.error().kind, Failure::Kind::TooLarge);
  EXPECT_EQ(driven.error().message, "reply body exceeds 4096 bytes");
  EXPECT_TRUE(driven.error().after_head);
  request.max_body_bytes = 5000;
  auto whole = util::testing::run_until_done(io, send(driver, request));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 5000u);
}

// A request's own User-Agent takes the place of the client's in both clients; an empty one
// sends none.
TEST(HttpClient, RequestsOwnUserAgentReplacesTheClients) {
  HttpServer server;
  server.route("/ua", Route{200, "ok"});
  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  const struct {
    std::optional<std::string> agent;
    std::optional<std::string> sent;
  } rows[] = {
      {std::nullopt, "rovedizi/0.4.0"},
      {"", std::nullopt},
      {"tool/2", "tool/2"},
  };
  for (const auto& row : rows) {
    Request request;
    request.url = server.base() + "/ua";
    request.user_agent = row.agent;
    ASSERT_TRUE(send_blocking(request, Options{}).has_value());
    ASSERT_TRUE(util::testing::run_until_done(io, send(driver, request)).has_value());
  }
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2 * std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& expected = rows[i / 2].sent;
    const auto found = got[i].headers.find("user-agent");
    SCOPED_TRACE(i);
    if (!expected) {
      EXPECT_EQ(found, got[i].headers.end());
    } else {
      ASSERT_NE(found, got[i].headers.end());
      EXPECT_EQ(found->second, *expected);
    }
  }
}

// A whole answer may come compressed: the driver offers the encodings curl decodes, as the
// blocking client does.
TEST(HttpClient, WholeAnswersOfferTheEncodingsTheClientDecodes) {
  HttpServer server;
  server.route("/enc", Route{200, "ok"});
  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  Request request;
  request.url = server.base() + "/enc";
  ASSERT_TRUE(send_blocking(request, Options{}).has_value());
  ASSERT_TRUE(util::testing::run_until_done(io, send(driver, request)).has_value());
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& received : got) {
    const auto found = received.headers.find("accept-encoding");
    ASSERT_NE(found, received.headers.end());
    EXPECT_NE(found->second.find("gzip"), std::string::npos) << found->second;
  }
}

TEST(HttpClient, TextGetFailsOnErrorStatusWithoutTheQueryInItsMessage) {
  HttpServer server;
  auto text = get_text_blocking(server.base() + "/missing?token=s3cret", Options{});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, Failure::Kind::Status);
  EXPECT_EQ(text.error().message, "HTTP status 404 for url (" + server.base() + "/missing)");
}

TEST(HttpClient, StreamingGetHandsNoErrorPageToTheSink) {
  HttpServer server;
  server.route("/gone", Route{410, std::string(100000, 'e')});
  std::string seen;
  Sink sink;
  sink.on_chunk = [&seen](std::string_view chunk) {
    seen.append(chunk);
    return true;
  };
  auto done = get_blocking(server.base() + "/gone", Options{}, sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, Failure::Kind::Status);
  EXPECT_TRUE(seen.empty());
}

// A streamed request carries its own headers; the sink sees the final reply's head before the
// body, whatever the status, and keeps the chunks that arrived before a body broke off.
TEST(HttpClient, StreamedRequestSendsItsHeadersAndShowsTheHeadBeforeTheBody) {
  struct Case {
    std::string name;
    Route route;
    bool ok;
    std::string body;  // what the sink holds at the end
  };
  Route whole{206, "0123456789", "application/octet-stream"};
  whole.headers.push_back("X-Seq: 7");
  Route empty{200, "", "application/octet-stream"};
  empty.headers.push_back("X-Seq: 8");
  Route broken{200, "01234", "application/octet-stream"};
  broken.omit_length = true;
  broken.headers = {"Content-Length: 10", "X-Seq: 9"};
  Route missing{416, "beyond", "text/plain"};
  missing.headers.push_back("X-Seq: 10");
  const std::vector<Case> cases = {
      {"whole", whole, true, "0123456789"},
      {"empty", empty, true, ""},
      {"broken", broken, false, "01234"},
      {"error status", missing, false, ""},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.route("/cp", c.route);
    Request request;
    request.url = server.base() + "/cp";
    request.headers = {{"range", "bytes=5-"}, {"accept-encoding", "identity"}};
    std::vector<std::string> calls;
    std::string body;
    Sink sink;
    sink.on_head = [&](const Response& head) {
      calls.push_back("head " + std::to_string(head.status) + " " +
                      std::string(head.header("x-seq").value_or("-")));
      EXPECT_TRUE(head.body.empty());
      return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
      if (calls.back() != "chunk") calls.push_back("chunk");
      body.append(chunk);
      return true;
    };
    boost::asio::io_context io;
    auto done = util::testing::run_until_done(io, stream(request, Options{}, sink));
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls[0],
              "head " + std::to_string(c.route.status) + " " + c.route.headers.back().substr(7))
        << c.name;
    EXPECT_EQ(calls.size(), c.body.empty() ? 1u : 2u) << c.name;
    if (c.name == "error status") {
      EXPECT_EQ(done.error().kind, Failure::Kind::Status);
    }
    if (c.name == "broken") {
      EXPECT_EQ(done.error().kind, Failure::Kind::Transport);
    }
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.at("range"), "bytes=5-");
    EXPECT_EQ(got[0].headers.at("accept-encoding"), "identity");
  }
}

TEST(HttpClient, StreamedHeadRefusedEndsTheRequestBeforeTheBody) {
  HttpServer server;
  server.route("/cp", Route{200, std::string(100000, 'b'), "application/octet-stream"});
  Request request;
  request.url = server.base() + "/cp";
  std::size_t chunks = 0;
  Sink sink;
  sink.on_head = [](const Response&) { return false; };
  sink.on_chunk = [&chunks](std::string_view) {
    ++chunks;
    return true;
  };
  auto done = stream_blocking(request, Options{}, sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(chunks, 0u);
}

// Callers act on the OS error behind a failed transfer (a sync pause on EMFILE), so both clients
// report it.
TEST(HttpClient, FailedTransfersCarryTheirOsError) {
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(util::testing::refusing_port()) + "/x";
  request.no_proxy = true;
  auto blocking = send_blocking(request, Options{});
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().kind, Failure::Kind::Transport);
  EXPECT_EQ(blocking.error().os_errno, ECONNREFUSED);

  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  auto driven = util::testing::run_until_done(io, send(driver, request));
  ASSERT_FALSE(driven.has_value());
  EXPECT_EQ(driven.error().os_errno, ECONNREFUSED);

  std::expected<Response, Failure> exhausted;
  {
    util::testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    exhausted = send_blocking(request, Options{});
  }
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().os_errno, EMFILE) << exhausted.error().message;

  // A later failure that has no OS error of its own does not repeat the last one (libcurl
  // keeps it on the reused handle).
  Request unsupported;
  unsupported.url = "nosuchscheme://127.0.0.1/x";
  unsupported.no_proxy = true;
  auto refused = send_blocking(unsupported, Options{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_errno, 0) << refused.error().message;
}

// Whether a transfer failed before its connection was made: a refused port is, a server that
// takes the connection and closes it without an answer is not.
// A failed transfer says whether it ended while connecting, and whether after the reply's head:
// a server that closes at once, one refused, and one that cuts its body short.
TEST(HttpClient, AFailureSaysWhetherItCameWhileConnectingOrAfterTheHead) {
  // A listener on a free loopback port whose every connection gets `reply` and is closed.
  struct Closer {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    std::thread thread;
    explicit Closer(std::string reply) {
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
      EXPECT_EQ(::listen(listener, 8), 0);
      EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
      thread = std::thread([this, reply] {
        for (;;) {
          int accepted = ::accept(listener, nullptr, nullptr);
          if (accepted < 0) return;
          char buffer[1024];
          (void)::recv(accepted, buffer, sizeof buffer, 0);
          if (!reply.empty()) (void)::send(accepted, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(accepted);
        }
      });
    }
    ~Closer() {
      ::shutdown(listener, SHUT_RDWR);  // ends the accept
      thread.join();
      ::close(listener);
    }
    Request request() const {
      Request r;
      r.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
      r.no_proxy = true;
      return r;
    }
  };
  Closer at_once("");
  Closer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfive!");
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(util::testing::refusing_port()) + "/x";
  refused.no_proxy = true;
  const struct {
    const char* name;
    Request request;
    bool connecting;
    bool after_head;
  } cases[] = {
      {"closed at once", at_once.request(), false, false},
      {"refused", refused, true, false},
      {"body cut short", cut_short.request(), false, true},
  };
  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  for (const auto& c : cases) {
    auto blocking = send_blocking(c.request, Options{});
    auto driven = util::testing::run_until_done(io, send(driver, c.request));
    for (const auto* failed : {&blocking, &driven}) {
      ASSERT_FALSE(failed->has_value()) << c.name;
      EXPECT_EQ(failed->error().connecting, c.connecting) << c.name << failed->error().message;
      EXPECT_EQ(failed->error().after_head, c.after_head) << c.name << failed->error().message;
    }
  }
}

TEST(HttpClient, AnsweredRequestsCarryNoOsError) {
  HttpServer server;
  auto text = get_text_blocking(server.base() + "/missing", Options{});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().os_errno, 0);
}

// The io_context driver's whole answers carry the reply's headers too, names lower-cased.
TEST(HttpDriver, WholeAnswerCarriesItsHeaders) {
  HttpServer server;
  Route limited{429, "{}"};
  limited.headers = {"Retry-After: 17", "X-Extra:  spaced  "};
  server.route("/limited", limited);
  boost::asio::io_context io;
  auto driver = make_driver(io.get_executor());
  Request request;
  request.url = server.base() + "/limited";
  auto reply = util::testing::run_until_done(io, send(driver, request));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->header("retry-after"), "17");
  EXPECT_EQ(reply->header("x-extra"), "spaced");
  EXPECT_EQ(reply->header("content-type"), "application/json");
  EXPECT_EQ(reply->retry_after(), std::chrono::seconds(17));
}

// Requests one after another on one context, each through the context's shared driver, travel
// over one kept connection; another context has a driver of its own.
TEST(HttpDriver, SharedDriverKeepsOneConnectionForRequestsOneAfterAnother) {
  HttpServer server;
  server.keep_alive(true);
  server.route("/a", Route{200, "one"});
  server.route("/b", Route{201, "two"});
  boost::asio::io_context io;
  const std::pair<std::string, std::string> cases[] = {
      {"/a", "one"}, {"/b", "two"}, {"/a", "one"}, {"/b", "two"}};
  for (const auto& [path, body] : cases) {
    Request request;
    request.url = server.base() + path;
    request.headers = {{"Authorization", "Bearer t"}};
    auto reply = util::testing::run_until_done(io, send(shared_driver(io.get_executor()), request));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_EQ(shared_driver(io.get_executor()), shared_driver(io.get_executor()));
  boost::asio::io_context other;
  EXPECT_NE(shared_driver(other.get_executor()), shared_driver(io.get_executor()));
}

// A context that goes away while a request of its shared driver waits for the rest of a reply
// ends that request with it; nothing is left touching the gone context.
TEST(HttpDriver, ContextGoesAwayWithASharedDriversRequestInFlight) {
  HttpServer server;
  server.route("/slow", Route{200, std::string(1000, 'x'), "text/plain", 10});
  bool ended = false;
  {
    boost::asio::io_context io;
    Request request;
    request.url = server.base() + "/slow";
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto reply = co_await send(shared_driver(io.get_executor()), request);
          ended = true;
        },
        boost::asio::detached);
    while (server.received().empty()) io.run_one();
  }
  EXPECT_FALSE(ended);
}

TEST(HttpClient, RetryAfterReadsSecondsAndDates) {
  using namespace std::chrono;
  auto now = system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    std::optional<seconds> expected;
  };
  std::vector<Case> cases = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"Tue, 14 Nov 2023 22:14:20 GMT", seconds(60)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", seconds(0)},  // already past
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"+120", seconds(120)},
      {"12\x01", std::nullopt},                   // a control byte
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    Response reply;
    reply.headers = {{"retry-after", c.value}};
    EXPECT_EQ(reply.retry_after(now), c.expected) << c.value;
  }
  EXPECT_EQ(Response{}.retry_after(now), std::nullopt);
}

TEST(HttpClient, LoggableUrlDropsCredentialsQueryAndFragment) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://example.com/a?code=x&state=y", "https://example.com/a"},
      {"https://example.com/a#frag", "https://example.com/a"},
      {"https://user:pass@example.com/a", "https://example.com/a"},
      {"https://example.com/a/@b", "https://example.com/a/@b"},
      {"https://user@example.com", "https://example.com"},
      {"not a url?x", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.in), c.out) << c.in;
}

TEST(HttpClient, UrlOriginKeepsSchemeHostAndOnlyAPortThatIsNotTheDefault) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {
      {"https://edge.example/blob/c1/x?token=t", "https://edge.example"},
      {"https://edge.example:443/a", "https://edge.example"},
      {"https://127.0.0.1:8443/a#f", "https://127.0.0.1:8443"},
      {"http://h:80/", "http://h"},
      {"http://h:8080", "http://h:8080"},
      {"wss://h:443/chat2/c/ws?token=t", "wss://h"},
      {"ws://h:9000/x", "ws://h:9000"},
      {"https://user:pass@h/a", "https://h"},
      {"mailto:someone@example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.in), c.out) << c.in;
}

TEST(HttpClient, StatusTextNamesTheCodeAndItsReason) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(501), "501 Not Implemented");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace rovedizi::util::http
