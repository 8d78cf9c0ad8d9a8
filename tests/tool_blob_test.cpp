// Tool sidecars through the fake edge: a mock run on engine A with two subagents PUTs each
// finished subagent's transcript as text under the chat's blob route with A's bearer;
// FetchToolBlob reads it back on A and on B (it does not matter which device hosts the chat),
// answers a missing blob with its HTTP status, and an engine without an edge server answers
// offline. Neither the token nor a URL carrying one is logged.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/synced_engines.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class ToolBlobs : public SyncedEngines {
 protected:
  ToolBlobs() { extra_env_["ROVEDIZI_MOCK_SUBAGENT"] = "1"; }

  static std::string fetch(RunningEngine& e, const std::string& ref) {
    return call(e, "FetchToolBlob", json::object{{"blobRef", ref}});
  }
  // The PUTs of `path` the fake edge received.
  std::vector<json::object> puts(const std::string& path) const {
    std::vector<json::object> out;
    for (auto& r : edge_->requests(path)) {
      if (r.at("method") == "PUT") out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(ToolBlobs, SubagentTranscriptsArePutAndReadBackOnEveryDevice) {
  create_chat(*a_, "c-side");
  ASSERT_EQ(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-side","text":"fan out"})"))
                .find("\"id\""),
            1u);

  // Each subagent's document id names its sidecar; the second scout finishes last.
  const std::string second = "/blob/c-side/c-side--sub--mock-sub-2";
  ASSERT_TRUE(app::testing::eventually([&] { return !puts(second).empty(); }, 90s))
      << a_->child().err().substr(a_->child().err().size() > 4000 ? a_->child().err().size() - 4000
                                                                  : 0);
  const json::object put = puts(second).back();
  const std::string auth(put.at("auth").as_string());
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  const std::string token = auth.substr(7);
  ASSERT_FALSE(token.empty());
  const auto& body = put.at("body").as_object();
  EXPECT_EQ(body.at("contentType"), json::value("text/plain; charset=utf-8"));
  const std::string text(body.at("text").as_string());
  // The whole subagent transcript: its prompt and its closing words.
  auto messages = json::parse(text);
  ASSERT_TRUE(messages.is_array()) << text;
  EXPECT_NE(text.find("Measure the 120ms coalesced commit cadence"), std::string::npos) << text;
  EXPECT_NE(text.find("the cadence held."), std::string::npos) << text;
  // The first scout finished earlier, but each transcript's upload is a task of its own: its
  // put may still be on its way.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return !puts("/blob/c-side/c-side--sub--mock-sub-1").empty(); }, 30s));

  const std::string expected = util::json_compact(json::object{{"text", text}});
  EXPECT_EQ(fetch(*a_, "c-side/c-side--sub--mock-sub-2"), expected);
  EXPECT_EQ(fetch(*b_, "c-side/c-side--sub--mock-sub-2"), expected);
  EXPECT_EQ(fetch(*b_, "c-side/missing"), "error: sidecar fetch: HTTP 404");
  EXPECT_EQ(fetch(*b_, "c-side"), "error: bad blob ref: c-side");
  const auto gets = edge_->requests("/blob/c-side/c-side--sub--mock-sub-2");
  std::size_t fetched = 0;
  for (const auto& r : gets) {
    if (r.at("method") != "GET") continue;
    ++fetched;
    EXPECT_TRUE(std::string(r.at("auth").as_string()).starts_with("Bearer ")) << r;
  }
  EXPECT_EQ(fetched, 2u);

  for (auto* engine : {a_.get(), b_.get()}) {
    const std::string log = engine->child().err();
    EXPECT_EQ(log.find(token), std::string::npos) << "the edge token was logged";
    EXPECT_EQ(log.find("token="), std::string::npos) << "a URL with a token was logged";
  }
}

TEST_F(ToolBlobs, ABlobTheEdgeHoldsIsFetchedWithItsNameEncoded) {
  edge_->configure(json::object{{"blobs", json::object{{"c9/x:y#z", "kept \xe2\x80\x94 text"}}}});
  EXPECT_EQ(fetch(*a_, "c9/x:y#z"), R"({"text":"kept )"
                                    "\xe2\x80\x94"
                                    R"( text"})");
  const auto got = edge_->requests("/blob/c9/x%3Ay%23z");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("method"), json::value("GET"));
}

TEST_F(ToolBlobs, AnEngineWithoutAnEdgeAnswersOffline) {
  app::testing::TempDir dir;
  RunningEngine local(dir);
  ASSERT_TRUE(local.listening()) << local.child().err();
  EXPECT_EQ(fetch(local, "c1/name"), "error: offline: no edge configured");
  EXPECT_EQ(fetch(local, "c1/a/b"), "error: bad blob ref: c1/a/b");
}

}  // namespace
}  // namespace rovedizi::tests
