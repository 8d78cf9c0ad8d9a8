// The design broker and the HTML page methods in a real engine process, with WebSocket clients
// on 127.0.0.1 playing the application's Design surface: requests reach every watcher, answers
// are matched by request id, the page state follows the application's reports, and a page is
// published only inside a running turn.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/testing/chat_engine.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tests::create_chat_in;
using tests::Engine;
using tests::eventually;
using tests::TempDir;

// What the application answers to one request: the DesignRespond params, or nothing (silence).
using Answer = std::function<std::optional<json::object>(const json::object& request)>;

// Filled in by with_surface. When a connection or a watch can't be set up, only `reply` is set,
// starting with "connect: " or "watch: ", and `requests` stays empty; that is why the tests print
// `reply` when the request count is wrong.
struct SurfaceRun {
  std::vector<json::object> requests;  // what each watcher received
  std::string reply;                   // the call's reply, or "error: " and its text
  std::string respond;                 // DesignRespond's reply, when the surface answered
};

// Folds success and failure into one string so that a test compares either with a single
// expectation. A success is the compact JSON; a failure carries the "error: " prefix, which
// error_text below does not add.
std::string text_of(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? util::json_compact(*reply) : "error: " + reply.error().display();
}

// `watchers` surfaces watch; another client makes the call; when `expect_request`, every
// watcher reads one request and the first answers it by `answer`. Inputs are parameters.
asio::awaitable<SurfaceRun> with_surface(std::uint16_t port, std::string token, int watchers,
                                         bool expect_request, std::string method,
                                         json::value params, Answer answer) {
  auto executor = co_await asio::this_coro::executor;
  // Every connection made here is registered with this tracker, which is waited on at the end so
  // that none is still running when the coroutine returns.
  util::TaskTracker connections(executor);
  SurfaceRun run;
  std::vector<std::shared_ptr<rpc::client::RpcClient>> clients;
  std::vector<rpc::client::ClientStream> streams;
  for (int i = 0; i < watchers; ++i) {
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, connections);
    if (!client) co_return SurfaceRun{{}, "connect: " + client.error().display(), {}};
    auto stream = co_await (*client)->start_call("WatchDesignRequests", nullptr);
    if (!stream) co_return SurfaceRun{{}, "watch: " + stream.error().display(), {}};
    // The connection's calls are taken in order: once this one is answered, the watch above
    // holds its receiver.
    json::value probe = json::parse(R"({"chatId":""})");
    // Only the fact that an answer came back matters; its content is ignored. Without this round
    // trip the call under test could reach the engine before a watcher is registered and be
    // treated as if no surface were open.
    auto settled = co_await (*client)->call_remote("DesignSelection", probe);
    if (!settled) co_return SurfaceRun{{}, "watch: " + settled.error().display(), {}};
    // Clients and streams are pushed together, so index i of both belongs to the same watcher, and
    // clients.front() is the connection that later answers.
    clients.push_back(*client);
    streams.push_back(std::move(*stream));
  }
  auto caller = co_await rpc::client::connect("127.0.0.1", port, token, connections);
  if (!caller) co_return SurfaceRun{{}, "connect: " + caller.error().display(), {}};
  // The slot is shared by this coroutine and the detached one below, so it stays valid whichever
  // of them ends first. It is empty until the reply has been turned into text.
  auto result = std::make_shared<std::optional<std::string>>();
  // The call runs beside this coroutine because its reply can depend on an answer sent further
  // down; awaiting it here would leave the request unread until the engine gave up. The lambda
  // captures nothing: a coroutine's captures live in the closure object, a temporary that is gone
  // after this statement, while its parameters are kept in the coroutine frame.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<rpc::client::RpcClient> client, std::string method, json::value params,
         std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
        auto reply = co_await client->call_remote(method, params);
        *out = text_of(reply);
      }(*caller, method, params, result),
      asio::detached);
  // Reading a stream waits for an item, so it is done only when the call is expected to produce
  // one. With the flag false the streams go unread and `requests` stays empty.
  if (expect_request) {
    for (auto& stream : streams) {
      auto item = co_await stream.next();
      if (item && item->is_object()) run.requests.push_back(item->as_object());
    }
    // Silence has two forms: an empty Answer, as when surface() is called without one, and an
    // Answer that returns nothing. Either way `respond` stays empty and the call ends by itself.
    if (!run.requests.empty() && answer) {
      if (auto response = answer(run.requests.front())) {
        auto responded = co_await clients.front()->call_remote("DesignRespond", *response);
        run.respond = text_of(responded);
      }
    }
  }
  asio::steady_timer timer(executor);
  // Polls every 10 ms until the detached call has stored its text. The loop has no limit of its
  // own; the 90 seconds that surface() gives to tests::run are the bound.
  while (!*result) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  run.reply = **result;
  // Every handle held here is released before the tracker is waited on: first the streams, then
  // the clients they came from, then the caller. caller->reset() empties the shared_ptr inside the
  // expected, not the expected itself.
  streams.clear();
  clients.clear();
  caller->reset();
  co_await connections.wait_for(std::chrono::seconds(10));
  co_return run;
}

// Blocking form of with_surface for use in a test body. `params` must be valid JSON text, since
// json::parse throws on anything else. The 90 seconds have to exceed the time the engine itself
// waits for a silent surface, or the silence test would end here instead of with the engine's
// error.
SurfaceRun surface(Engine& engine, int watchers, bool expect_request, const std::string& method,
                   std::string_view params, Answer answer = {}) {
  return tests::run(with_surface(engine.process().port(), engine.process().token(), watchers,
                                 expect_request, method, json::parse(params), std::move(answer)),
                    std::chrono::seconds(90));
}

// Boost.JSON iterates an object in insertion order, so comparing this list pins the order of the
// keys as well as their presence. Comparing two json::object values with == ignores order.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> out;
  for (const auto& entry : object) out.emplace_back(entry.key());
  return out;
}

// The request in its order without its random id.
json::object without_id(const json::object& request) {
  // Builds a new object instead of erasing the key: erase() moves the last member into the gap,
  // and as requestId comes first that would disturb the order the tests compare.
  json::object out;
  for (const auto& entry : request) {
    if (entry.key() != "requestId") out[entry.key()] = entry.value();
  }
  return out;
}

// An answer to the request it is given.
Answer answering(std::string_view fields) {
  // The text is copied into the closure because a std::function can outlive the buffer behind the
  // string_view. It is parsed anew on each call, so one Answer can serve several requests.
  // `fields` must be a JSON object, otherwise as_object() throws.
  return [fields = std::string(fields)](const json::object& request) {
    auto response = json::parse(fields).as_object();
    // The id is random for each request, so it can't be part of the fixed fields; it is copied
    // from the request, which is what ties the answer to the waiting call.
    response["requestId"] = request.at("requestId");
    return std::optional<json::object>(std::move(response));
  };
}

// Despite the name it also returns successes, as compact JSON such as "{}". Errors come back
// without a prefix, so expectations here read "bad params: ..." where those on surface() read
// "error: ...".
std::string error_text(Engine& engine, const std::string& method, std::string_view params) {
  auto reply = engine.call(method, params);
  return reply ? util::json_compact(*reply) : reply.error();
}

TEST(DesignBroker, WithoutTheApplicationRenderRequestsFailAtOnce) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  EXPECT_EQ(error_text(engine, "DesignOpen", R"({"chatId":"c","canvas":true})"),
            "Open Rovedizi to render designs");
  EXPECT_EQ(error_text(engine, "DesignScreenshot", R"({"chatId":"c"})"),
            "Open Rovedizi to render designs");
  EXPECT_EQ(error_text(engine, "PreviewHtml", R"({"chatId":"c","html":"<p>hi</p>"})"),
            "Open Rovedizi to preview pages");
  // The checks come first.
  EXPECT_EQ(error_text(engine, "DesignOpen", R"({"chatId":"c","path":"   "})"),
            "bad params: A design path is required (or canvas: true)");
  // A page of nothing but whitespace counts as empty.
  EXPECT_EQ(error_text(engine, "PreviewHtml", R"({"chatId":"c","html":" \n "})"),
            "bad params: The page is empty.");
  // 239 and 1601 lie one step outside the two ends of the accepted range.
  EXPECT_EQ(error_text(engine, "PreviewHtml", R"({"chatId":"c","html":"<p>","width":239})"),
            "bad params: width must be 240 to 1600 CSS px");
  EXPECT_EQ(error_text(engine, "PreviewHtml", R"({"chatId":"c","html":"<p>","width":1601})"),
            "bad params: width must be 240 to 1600 CSS px");
  // The match is case-sensitive: "Dark" is refused although "dark" is accepted in the next test.
  EXPECT_EQ(error_text(engine, "PreviewHtml", R"({"chatId":"c","html":"<p>","appearance":"Dark"})"),
            "bad params: appearance must be light or dark");
  // 4 MiB is 4,194,304 bytes, so this page is over by a single byte. The size in the message is
  // rounded up to the next tenth, 4.1, and so doesn't read as equal to the limit.
  const std::string big(4'194'305, 'a');
  EXPECT_EQ(error_text(engine, "PreviewHtml",
                       util::json_compact(json::object{{"chatId", "c"}, {"html", big}})),
            "bad params: This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use "
            "smaller images or fewer libraries.");
  // An answer nobody waits for is dropped.
  EXPECT_EQ(error_text(engine, "DesignRespond", R"({"requestId":"design-nope","ok":true})"), "{}");
  // Leaving out the id is an error, whereas an id nobody waits for gets the plain "{}" above.
  EXPECT_EQ(error_text(engine, "DesignRespond", R"({"ok":true})"),
            "bad params: missing field `requestId`");
  EXPECT_TRUE(engine.stop());
}

TEST(DesignBroker, TwoSurfacesSeeThePreviewAndTheAnswerBecomesTheReply) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  // 250 entries, m0 to m249, exceed the 200 that a reply carries, so the cut shows. The newest are
  // kept: 250 - 200 = 50, which makes m50 the first line of the reply.
  json::array console;
  for (int i = 0; i < 250; ++i)
    console.push_back(json::object{{"level", "log"}, {"message", "m" + std::to_string(i)}});
  // The long message sits in the last entry so that it survives the cut and lands at index 199.
  console.back().as_object()["message"] = std::string(2500, 'x');
  console.back().as_object()["source"] = "page.js";
  console.back().as_object()["line"] = 7;
  json::object fields{{"ok", true},
                      {"base64", "iVBORw0KGgo="},
                      {"width", 640},
                      {"height", 480},
                      {"contentHeight", 812.2},
                      {"console", console},
                      {"unknownKey", "kept out"}};
  auto run = surface(engine, 2, true, "PreviewHtml",
                     R"({"chatId":"c","html":"<h1>hi</h1>","width":640,"appearance":"dark"})",
                     answering(util::json_compact(fields)));
  ASSERT_EQ(run.requests.size(), 2u) << run.reply;
  // Both watchers receive the same request, id included, so either could answer; with_surface lets
  // the first do it.
  EXPECT_EQ(run.requests[0], run.requests[1]);
  EXPECT_EQ(keys_of(run.requests[0]), (std::vector<std::string>{"requestId", "chatId", "kind",
                                                                "html", "width", "appearance"}));
  EXPECT_EQ(run.requests[0].at("kind"), "htmlPreview");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(run.requests[0].at("requestId").as_string()).rfind("design-", 0), 0u);
  EXPECT_EQ(run.respond, "{}");
  auto reply = json::parse(run.reply);
  ASSERT_TRUE(reply.is_object()) << run.reply;
  // The answer named no mime, so the default is filled in.
  EXPECT_EQ(reply.at("mime"), "image/png");
  EXPECT_EQ(reply.at("base64"), "iVBORw0KGgo=");
  EXPECT_EQ(reply.at("width"), 640);
  // A fractional height is rounded up, 812.2 to 813.
  EXPECT_EQ(reply.at("contentHeight"), 813);
  const auto& lines = reply.at("console").as_array();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0].at("message"), "m50");
  // Of the 2500 characters 2000 are kept, and the ellipsis is added after them rather than counted
  // among them.
  EXPECT_EQ(lines[199].at("message").as_string(), std::string(2000, 'x') + "\u2026");
  // An entry reported without source and line has neither key in the reply, not null values.
  EXPECT_EQ(util::json_compact(lines[198]), R"({"level":"log","message":"m248"})");
  EXPECT_EQ(lines[199].at("line"), 7);

  // Without width and appearance the request carries neither key.
  run = surface(engine, 1, true, "PreviewHtml", R"({"chatId":"c","html":"<p>"})",
                answering(R"({"ok":true,"base64":"AA==","width":1,"height":1})"));
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  EXPECT_EQ(keys_of(run.requests[0]),
            (std::vector<std::string>{"requestId", "chatId", "kind", "html"}));
  // This answer has an image, a width and a height but no contentHeight, and a preview is refused
  // without it. A screenshot accepts the same fields, as the next test shows.
  EXPECT_EQ(run.reply, "error: The preview answered without an image");

  // A height past what 64 bits hold is the largest they hold; one below 0 is 0.
  for (const auto& [given, whole] :
       {std::pair<std::string, std::string>{"3.4e38", "18446744073709551615"}, {"-5.5", "0"}}) {
    // The number is spliced in as raw JSON text, so the engine has to parse exactly what is
    // written here.
    run = surface(engine, 1, true, "PreviewHtml", R"({"chatId":"c","html":"<p>"})",
                  answering(R"({"ok":true,"base64":"AA==","width":1,"height":1,"contentHeight":)" +
                            given + "}"));
    // Comparing the printed text checks every digit of 2^64 - 1.
    EXPECT_EQ(util::json_compact(json::parse(run.reply).at("contentHeight")), whole) << run.reply;
  }
  EXPECT_TRUE(engine.stop());
}

TEST(DesignBroker, ScreenshotAnswersBecomeTheirTexts) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  // Each pair is the surface's answer and the reply the caller then gets. An empty image and a
  // missing height end in the same error; a failure passes on the surface's own text, or a general
  // one when it gave none.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":true,"base64":"AA==","width":3,"height":2})",
       R"({"mime":"image/png","base64":"AA==","width":3,"height":2})"},
      {R"({"ok":true,"mime":"image/jpeg","base64":"AA==","width":3,"height":2})",
       R"({"mime":"image/jpeg","base64":"AA==","width":3,"height":2})"},
      {R"({"ok":true,"base64":"","width":3,"height":2})",
       "error: The Design surface answered without an image"},
      {R"({"ok":true,"base64":"AA==","width":3})",
       "error: The Design surface answered without an image"},
      {R"({"ok":false})", "error: The Design surface could not render the design"},
      {R"({"ok":false,"error":"the page threw"})", "error: the page threw"},
  };
  for (const auto& [answer, expected] : cases) {
    auto run = surface(engine, 1, true, "DesignScreenshot", R"({"chatId":"c","fullPage":true})",
                       answering(answer));
    ASSERT_EQ(run.requests.size(), 1u) << run.reply;
    // No page was reported as loaded for this chat, so the request has no path.
    EXPECT_EQ(keys_of(run.requests[0]),
              (std::vector<std::string>{"requestId", "chatId", "kind", "fullPage"}));
    EXPECT_EQ(run.reply, expected) << answer;
  }
  // A preview answer that is not ok.
  auto run = surface(engine, 1, true, "PreviewHtml", R"({"chatId":"c","html":"<p>"})",
                     answering(R"({"ok":false})"));
  // The fallback text depends on the method: a preview speaks of the page, a screenshot of the
  // design.
  EXPECT_EQ(run.reply, "error: The page could not be rendered");
  EXPECT_TRUE(engine.stop());
}

TEST(DesignBroker, SilenceEndsTheWaitAndTheLateAnswerIsDropped) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  // Written through the lambda's reference capture. That holds because surface() returns only
  // after the exchange is over, while `id` is still in scope.
  std::string id;
  auto run = surface(engine, 1, true, "DesignScreenshot", R"({"chatId":"c"})",
                     [&](const json::object& request) {
                       id = std::string(request.at("requestId").as_string());
                       return std::optional<json::object>();
                     });
  EXPECT_EQ(run.reply, "error: The Design surface did not answer in time");
  ASSERT_FALSE(id.empty());
  // With the call already ended, the surface gets the same "{}" as for an answer in time, so it
  // can't tell from the reply that it was late.
  EXPECT_EQ(error_text(engine, "DesignRespond",
                       R"({"requestId":")" + id + R"(","ok":true,"base64":"AA=="})"),
            "{}");
  EXPECT_TRUE(engine.stop());
}

TEST(DesignBroker, OpenChecksThePathAgainstTheChatsCheckout) {
  TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  fs::create_directories(checkout / "designs");
  std::ofstream(checkout / "designs" / "home.html") << "<h1>home</h1>";
  // This file exists but lies outside designs/, so its refusal below depends on where it is and
  // not on its absence.
  std::ofstream(checkout / "notes.html") << "<p>";
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  create_chat_in(engine, "chat-1", checkout);

  // No Answer is passed: DesignOpen replies "{}" without waiting for DesignRespond.
  auto run = surface(engine, 1, true, "DesignOpen",
                     R"({"chatId":"chat-1","path":" designs/home.html ","viewport":"Desktop"})");
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  EXPECT_EQ(run.reply, "{}");
  auto request = without_id(run.requests[0]);
  // The path arrives trimmed and the viewport name in lower case.
  EXPECT_EQ(util::json_compact(request),
            R"({"chatId":"chat-1","kind":"open","path":"designs/home.html","viewport":"desktop"})");
  // With canvas set, a blank path is left out of the request instead of being refused, and a
  // numeric viewport stays a number.
  run = surface(engine, 1, true, "DesignOpen",
                R"({"chatId":"chat-1","path":"  ","canvas":true,"viewport":390})");
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  request = without_id(run.requests[0]);
  EXPECT_EQ(util::json_compact(request),
            R"({"chatId":"chat-1","kind":"open","viewport":390,"canvas":true})");

  // Refused paths never reach the surface.
  for (const char* path : {"../x.html", "notes.html", "designs/missing.html"}) {
    // One path climbs out of the checkout, one exists outside designs/, and one is in designs/ but
    // doesn't exist.
    run = surface(engine, 1, false, "DesignOpen",
                  R"({"chatId":"chat-1","path":")" + std::string(path) + R"("})");
    EXPECT_TRUE(run.requests.empty());
    EXPECT_EQ(run.reply.rfind("error: ", 0), 0u) << path << " " << run.reply;
  }
  EXPECT_EQ(surface(engine, 1, false, "DesignOpen",
                    R"({"chatId":"chat-1","path":"designs/missing.html"})")
                .reply,
            "error: designs/missing.html does not exist in the checkout");

  // A screenshot without a path captures the page the application reported as loaded.
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"loaded","path":"designs/home.html"})"),
            "{}");
  run = surface(engine, 1, true, "DesignScreenshot", R"({"chatId":"chat-1"})",
                answering(R"({"ok":true,"base64":"AA==","width":1,"height":1})"));
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  EXPECT_EQ(run.requests[0].at("path"), "designs/home.html");
  // A blank path counts as none; a loaded page that no longer passes the path check is left
  // out and the pane captures what it shows.
  run = surface(engine, 1, true, "DesignScreenshot", R"({"chatId":"chat-1","path":"  "})",
                answering(R"({"ok":true,"base64":"AA==","width":1,"height":1})"));
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  EXPECT_EQ(run.requests[0].at("path"), "designs/home.html");
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"loaded","path":"designs/gone.html"})"),
            "{}");
  run = surface(engine, 1, true, "DesignScreenshot", R"({"chatId":"chat-1"})",
                answering(R"({"ok":true,"base64":"AA==","width":1,"height":1})"));
  ASSERT_EQ(run.requests.size(), 1u) << run.reply;
  // The latest report replaced home.html as the loaded page. When gone.html fails the check, the
  // engine neither returns to the earlier page nor fails the call.
  EXPECT_FALSE(run.requests[0].contains("path"));
  EXPECT_EQ(run.reply, R"({"mime":"image/png","base64":"AA==","width":1,"height":1})");
  EXPECT_TRUE(engine.stop());
}

TEST(DesignBroker, PageStateFollowsReportsAndGoesWithTheChat) {
  TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  fs::create_directories(checkout);
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  create_chat_in(engine, "chat-1", checkout);
  // Before any report the answer has no `page` key at all, and the selection below is an empty
  // object.
  EXPECT_EQ(error_text(engine, "DesignConsole", R"({"chatId":"chat-1"})"), R"({"entries":[]})");
  EXPECT_EQ(error_text(engine, "DesignSelection", R"({"chatId":"chat-1"})"), "{}");
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"loaded","path":"designs/a.html"})"),
            "{}");
  // The level "warning" is stored as "warn", as the check on the first entry shows.
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"console","level":"warning","message":"w",)"
                       R"("source":"a.js","line":4})"),
            "{}");
  // A report of kind "error" joins the same console list as an entry with its stack and an
  // `uncaught` key.
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"error","message":"boom","stack":"at x"})"),
            "{}");
  EXPECT_EQ(error_text(engine, "DesignReport", R"({"chatId":"chat-1","kind":"zap"})"),
            "bad params: unknown design report kind: zap");
  // Only the start of the text is compared; what follows the prefix describes the bad field.
  // Neither this report nor the unknown kind above leaves an entry, which the count of 2 below
  // confirms.
  EXPECT_EQ(error_text(engine, "DesignReport", R"({"chatId":"chat-1","kind":"console","line":"4"})")
                .rfind("bad params: bad console report: ", 0),
            0u);
  EXPECT_EQ(error_text(engine, "DesignReport",
                       R"({"chatId":"chat-1","kind":"selection","selector":"#a","tag":"h1"})"),
            "{}");
  // The selection is given back without the chatId and kind that carried it.
  EXPECT_EQ(error_text(engine, "DesignSelection", R"({"chatId":"chat-1"})"),
            R"({"selection":{"selector":"#a","tag":"h1"}})");

  // `clear` takes effect after the entries are collected: this call still returns both, and the
  // next one finds none. The loaded page is not part of what is cleared.
  auto console = engine.value("DesignConsole", R"({"chatId":"chat-1","clear":true})");
  ASSERT_TRUE(console.is_object()) << util::json_compact(console);
  const auto& entries = console.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  auto first = entries[0].as_object();
  // `at` was not in the report; the engine adds it as the last key.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"level", "message", "source", "line", "at"}));
  EXPECT_EQ(first.at("level"), "warn");
  EXPECT_EQ(keys_of(entries[1].as_object()),
            (std::vector<std::string>{"level", "message", "stack", "uncaught", "at"}));
  EXPECT_EQ(console.at("page"), json::parse(R"({"path":"designs/a.html"})"));
  EXPECT_EQ(error_text(engine, "DesignConsole", R"({"chatId":"chat-1","clear":true})"),
            R"({"entries":[],"page":{"path":"designs/a.html"}})");

  // Deleting the chat drops its page state.
  EXPECT_EQ(error_text(engine, "Mutate", R"({"op":"deleteChat","chatId":"chat-1"})"),
            R"({"ok":true})");
  // A deleted chat answers like one that never had a report, not with an error, and the page that
  // survived `clear` is gone too.
  EXPECT_EQ(error_text(engine, "DesignConsole", R"({"chatId":"chat-1"})"), R"({"entries":[]})");
  EXPECT_EQ(error_text(engine, "DesignSelection", R"({"chatId":"chat-1"})"), "{}");
  EXPECT_TRUE(engine.stop());
}

TEST(PublishHtml, StoresThePageOnlyInsideARunningTurn) {
  TempDir dir;
  // The turn runs until the engine stops.
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "600000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  const std::string outside =
      "bad params: This chat has no running turn on this device; show_html only works from "
      "inside a turn.";
  EXPECT_EQ(error_text(engine, "PublishHtml",
                       R"({"chatId":"chat-1","title":"Report","html":"<h1>hi</h1>"})"),
            outside);
  // No turn is running here either, so getting this text shows that the title is checked before
  // the turn.
  EXPECT_EQ(error_text(engine, "PublishHtml", R"({"chatId":"chat-1","title":"  ","html":"<p>"})"),
            "bad params: title is empty");
  // Counts stored pages by the end of their file names anywhere under the data directory, so the
  // test needn't know the folder layout.
  auto uploads = [&] {
    std::size_t pages = 0;
    std::error_code ec;
    // The engine may change files during the walk. With the error_code forms a failure turns the
    // iterator into the end iterator and stops the loop, where the plain forms would throw.
    for (auto it = fs::recursive_directory_iterator(engine.process().data_dir(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().ends_with("-page.html")) ++pages;
    }
    return pages;
  };
  // The refused calls left nothing on disk.
  EXPECT_EQ(uploads(), 0u);

  engine.queue("chat-1", "work on it");
  // Queueing only asks for a turn. Publishing before the status is "working" would be refused like
  // the calls above.
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                         std::chrono::seconds(60)));
  // The title is sent with two leading spaces and 250 letters. Trimming comes before the cut to
  // 200: the other way round, only 198 letters would be left.
  const std::string title(250, 't');
  auto reply = engine.value(
      "PublishHtml",
      util::json_compact(json::object{
          {"chatId", "chat-1"}, {"title", "  " + title}, {"html", "<h1>published</h1>"}}));
  ASSERT_TRUE(reply.is_object()) << util::json_compact(reply);
  const std::string id(reply.at("id").as_string());
  EXPECT_EQ(id.rfind("h:", 0), 0u);
  EXPECT_EQ(reply.at("title").as_string(), std::string(200, 't'));
  // The size of the HTML in bytes: 4 for the opening tag, 9 for the word and 5 for the closing
  // tag.
  EXPECT_EQ(reply.at("bytes"), 18);
  EXPECT_EQ(uploads(), 1u);
  std::string path;
  // The chat's part may show up later than the reply, so its path is polled for until it is no
  // longer empty.
  ASSERT_TRUE(eventually([&] {
    path = tests::part_path(engine, "chat-1", id);
    return !path.empty();
  }));
  EXPECT_EQ(app::testing::read_file(path), "<h1>published</h1>");
  // The file is readable and writable by its owner alone. The mask with perms::all keeps just the
  // nine permission bits, so special bits don't affect the comparison.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi
