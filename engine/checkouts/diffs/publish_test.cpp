/*
 * Runs publish_capture on a real repository with a local HTTP server as the edge, once with a
 * changed diff and once more with the same diff. The test drives the io_context itself, so
 * coroutines advance only inside the helpers and loops that run it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "util/blocking.h"
#include "util/http/testing/http_server.h"

namespace rovedizi::diff_sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::finish;

// Runs the context in slices of 10 ms until the completion handler has filled `out`. The handler
// writes through a reference to this frame, so the function must not return earlier. A failed
// resolve makes value() throw.
repos::CheckoutIdentity finish_identity(asio::io_context& io, const fs::path& repo) {
  std::optional<repos::CheckoutIdentity> out;
  asio::co_spawn(
      io, repos::resolve_checkout("this-device", repo),
      [&](std::exception_ptr, std::expected<repos::CheckoutIdentity, engine::EngineError> r) {
        out = r.value();
      });
  while (!out) {
    // A context that ran out of work counts as stopped, and run_one_for would then return at once
    // without running anything.
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return *out;
}

TEST(DiffPublishing, UploadsEachLinkedChatsSidecarOnceAChangedDiffIsPublished) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  fs::path repo = fs::canonical(dir.path()) / "repo";
  testing::seed_repo(repo);
  testing::write_file(repo / "a.txt", "edited\n");
  util::http::testing::HttpServer edge;
  edge.route("/diff/one", {200, "{}"});
  edge.route("/diff/..%2Fthree%3Fx", {500, "{}"});

  asio::io_context io;
  DiffSyncConfig config;
  config.device_id = "this-device";
  EdgeSettings settings;
  // The added slash checks the trimming: untrimmed, the first target would be "//diff/one".
  settings.base_url = edge.base() + "/";
  // No token for chat "two": its upload is skipped, the later chat is still sent.
  auto asked = std::make_shared<int>(0);
  settings.token = [asked]() -> asio::awaitable<std::optional<std::string>> {
    // Called once per chat in list order, so the counter reads 1, 2, 3 and the second call belongs
    // to chat "two".
    const int n = ++*asked;
    if (n == 2) co_return std::nullopt;
    co_return std::string("tok");
  };
  config.edge = settings;
  auto service = DiffSyncService::create(io.get_executor(), config);
  auto identity = finish_identity(io, repo);
  auto entry = std::make_shared<WatchedCheckout>(identity, io.get_executor());
  // The last id is encoded into one path segment.
  for (const char* id : {"one", "two", "../three?x"}) {
    registry::Chat chat;
    chat.id = id;
    entry->chats.push_back(chat);
  }
  // publish_capture publishes and uploads only for a checkout found in `tracked`.
  service->tracked[identity.checkout_id] = entry;

  finish(io, publish_capture(service, entry));
  auto received = edge.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/diff/one");
  EXPECT_EQ(received[1].target, "/diff/..%2Fthree%3Fx");
  EXPECT_EQ(received[0].headers["authorization"], "Bearer tok");
  auto body = boost::json::parse(received[0].body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // The parsed object keeps the order in which its keys were read, so this compares the order on
  // the wire as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"chatId", "deviceId", "checkoutPath", "branch",
                                            "headSha", "patch", "files", "additions", "deletions",
                                            "truncated", "publishedAt"}));
  ASSERT_EQ(service->diff_list()->size(), 1u);

  // Unchanged: neither the watch nor the edge hears of it again (also after the 500).
  const auto version = service->diffs().version();
  // The entry's last_checksum now equals the new capture's, so the call returns before it touches
  // the diff watch or asks for a token.
  finish(io, publish_capture(service, entry));
  EXPECT_EQ(edge.received().size(), 2u);
  EXPECT_EQ(service->diffs().version(), version);
  finish(io, service->stop());
  while (!util::wait_for_blocking_jobs(10ms)) io.poll();
}

}  // namespace
}  // namespace rovedizi::diff_sync
