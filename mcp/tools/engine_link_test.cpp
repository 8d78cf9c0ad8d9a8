// The tools' link to the engine against a stand-in engine: what a dropped connection sends again,
// a refused token, the snapshots it reads and the transcript stream.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/engine/lookups.h"
#include "mcp/engine/snapshot_error.h"
#include "mcp/tools/testing/engine_link_fixture.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "mcp/transcript/watch.h"
#include "rpc/rpc_error.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::CuttingRelay;
using testing::link_to;
using testing::shown;
using testing::StandInEngine;

// A call whose connection drops before the engine saw it is sent again only when its method only
// reads; one that changes anything fails, so a drop never carries out a change twice.
TEST(EngineLink, SendsAgainAfterADropOnlyWhatOnlyReads) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    std::string method;
    std::string shown;
    std::size_t received;
  };
  const Case cases[] = {
      {"ListModels", "[]", 1},
      {"GetCommitCredit", "[]", 1},
      {"QueueMessage", "error: QueueMessage: connection closed", 0},
      {"FetchAll", "error: FetchAll: connection closed", 0},
      {"ResolveAutomationChange", "error: ResolveAutomationChange: connection closed", 0},
  };
  for (const Case& c : cases) {
    engine.answer(c.method, json::array());
    boost::asio::io_context io;
    CuttingRelay relay(io, engine.port());
    ASSERT_NE(relay.port(), 0);
    auto link = link_to(io, relay.port());
    auto future =
        boost::asio::co_spawn(io, link->call(c.method, json::object()), boost::asio::use_future);
    ASSERT_TRUE(rpc::testing::run_until(io, [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << c.method;
    EXPECT_EQ(shown(future.get()), c.shown);
    std::size_t received = 0;
    for (const auto& call : engine.calls()) received += call.method == c.method ? 1 : 0;
    EXPECT_EQ(received, c.received) << c.method;
    link.reset();
    rpc::testing::run_ready(io);
  }
}

// A closed or failed link the engine answers with (a device it passed the call on to) is the
// engine's reply: the link's own connection stays, and nothing is sent again.
TEST(EngineLink, AClosedLinkTheEngineAnswersWithIsNoDroppedConnection) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    rpc::RpcClientError answer;
    std::string shown;
  };
  const Case cases[] = {
      {rpc::RpcClientError::closed(), "error: ListModels: connection closed"},
      {rpc::RpcClientError::transport("device link reset"),
       "error: ListModels: transport: device link reset"},
  };
  for (const Case& c : cases) {
    engine.refuse("ListModels", c.answer);
    auto link = engine.context().link;
    auto connected = engine.run(link->connect());
    ASSERT_TRUE(connected && *connected) << c.shown;
    const std::size_t before = engine.calls().size();
    auto reply = engine.run(link->call("ListModels", json::object()));
    ASSERT_TRUE(reply) << c.shown;
    EXPECT_EQ(shown(*reply), c.shown);
    ASSERT_FALSE(*reply);
    ASSERT_NE(reply->error().refusal(), nullptr);
    EXPECT_EQ(reply->error().refusal()->kind(), c.answer.kind()) << c.shown;
    EXPECT_TRUE(reply->error().refusal()->answered()) << c.shown;
    EXPECT_EQ(engine.calls().size(), before + 1) << c.shown;
    // The connection the call went out on is still the link's.
    auto after = engine.run(link->connect());
    ASSERT_TRUE(after && *after) << c.shown;
    EXPECT_EQ(**after, **connected) << c.shown;
  }
}

// An engine that refuses every token the link holds: the call says which token file it must
// match, as a refusal of the connection rather than of a call, and the engine runs nothing.
TEST(EngineLinkTokens, AnEngineRefusingEveryTokenIsSaidAsSuch) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("LocalDevice", json::object{{"deviceId", "dev-1"}});
  boost::asio::io_context io;
  auto link = link_to(io, engine.port(), "not-the-engines-token");
  auto future =
      boost::asio::co_spawn(io, link->call("LocalDevice", json::object()), boost::asio::use_future);
  ASSERT_TRUE(rpc::testing::run_until(
      io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto reply = future.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().which, engine::EngineLinkError::Case::TokensRefused);
  EXPECT_EQ(reply.error().refusal(), nullptr);
  EXPECT_EQ(engine::to_string(reply.error()),
            "no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(engine.port()) +
                " (transport: the engine on 127.0.0.1:" + std::to_string(engine.port()) +
                " rejected this client's IPC token (401) — it must match /nonexistent/ipc-token "
                "of the running engine) — is Rovedizi running?");
  EXPECT_TRUE(engine.calls().empty());
  link.reset();
  rpc::testing::run_ready(io);
}

// A Watch snapshot or device id that could not be had is a case naming its method, with the
// rows' own read error when they do not read.
TEST(Snapshots, FailuresAreCasesNamingTheMethod) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  auto& link = *engine.context().link;
  using Case = engine::SnapshotError::Case;
  auto kept = [](const engine::ToolError& error) {
    const auto* snapshot = error.kept_if<engine::SnapshotError>();
    return snapshot ? std::optional<engine::SnapshotError>(*snapshot) : std::nullopt;
  };

  engine.answer("WatchSpaces", json::parse(R"({"spaces":[]})"));
  auto spaces = engine.run(engine::list_spaces(link));
  ASSERT_TRUE(spaces && !*spaces);
  auto unreadable = kept(spaces->error());
  ASSERT_TRUE(unreadable) << spaces->error().text();
  EXPECT_EQ(unreadable->which, Case::Unreadable);
  EXPECT_EQ(unreadable->method, "WatchSpaces");
  ASSERT_TRUE(unreadable->rows);
  EXPECT_EQ(unreadable->rows->message, "invalid type: map, expected a sequence");

  engine.answer_stream("WatchChats", {});
  auto chats = engine.run(engine::list_chats(link));
  ASSERT_TRUE(chats && !*chats);
  auto ended = kept(chats->error());
  ASSERT_TRUE(ended) << chats->error().text();
  EXPECT_EQ(ended->which, Case::EndedEarly);
  EXPECT_EQ(chats->error().text(), "WatchChats: stream ended before its first snapshot");

  engine.answer("LocalDevice", json::object{{"id", "dev-1"}});
  auto local = engine.run(engine::fetch_local_device_id(link));
  ASSERT_TRUE(local && !*local);
  auto missing = kept(local->error());
  ASSERT_TRUE(missing) << local->error().text();
  EXPECT_EQ(missing->which, Case::NoDeviceId);
  EXPECT_EQ(local->error().text(), "LocalDevice reply missing deviceId");
}

// The stream's frames applied until the first frame with "reset": a reset whose list reads is
// the transcript; any other frame is read as a delta (absent lists empty, members beside the
// transcript unread), and one that has "reset" still ends the read. Both readers agree.
TEST(WatchTranscript, AppliesFramesUntilTheFirstWithReset) {
  auto entry = [](std::string id) {
    return R"({"id":")" + id + R"(","role":"user","parts":[],"createdAt":0,"deviceId":"d"})";
  };
  const std::string a = entry("A");
  const std::string b = entry("B");
  struct Case {
    std::vector<std::string> items;
    std::string result;  // the ids read, or "error: " and the error
  };
  const std::vector<Case> cases = {
      {{"{\"reset\":[" + a + "," + b + "]}", "{\"count\":5}"}, "A,B"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}", "{\"reset\":[" + b + "]}"}, "B"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}", R"({"reset":"x","count":1})"}, "A"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}",
        R"({"reset":[{"id":"x"}],"upsert":[],"count":1})"},
       "A"},
      {{R"({"count":0})", "{\"reset\":[" + a + "]}"}, "A"},
      {{"{\"reset\":[" + a + R"(],"contextUsage":"full","replayBaseline":5})"}, "A"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":2}"},
       "error: transcript: count mismatch: have 1, expected 2"},
      {{"{\"upsert\":[{\"entry\":" + a + R"(,"after":"A"}],"count":1})"},
       "error: transcript: missing anchor A"},
      {{"5"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":"x"})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"count":0,"remove":null})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"count":0})"}, "error: WatchDocMessages: stream ended before the transcript arrived"},
      // Entries are read strictly, parts by their kind, unknown keys ignored.
      {{R"({"reset":[{"id":"A","role":"user","createdAt":0,"status":null,)"
        R"("continuationOf":null,"deviceId":"d","parts":[{"kind":"tool","id":"t",)"
        R"("call":{"kind":"exec","command":"ls"}},{"kind":"input","id":"i","requestId":"r",)"
        R"("questions":[]},{"kind":"switch","id":"s","from":"a","to":"b","fromProvider":"x",)"
        R"("toProvider":"y"},{"kind":"text","id":"p","text":"t","path":"/x"}]}]})"},
       "A"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[],"createdAt":0}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[],"createdAt":1.5,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[{"kind":"bogus","id":"x"}],)"
        R"("createdAt":0,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[{"kind":"tool","id":"t","call":)"
        R"({"kind":"frobnicate"}}],"createdAt":0,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
  };
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  auto& link = *engine.context().link;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.front());
    std::vector<json::value> items;
    for (const auto& item : c.items) items.push_back(json::parse(item));
    engine.answer_stream("WatchDocMessages", items);
    auto whole = engine.run(transcript::watch_transcript(link, "c1", std::nullopt));
    ASSERT_TRUE(whole);
    std::string ids;
    if (*whole) {
      for (const auto& read : **whole) ids += (ids.empty() ? "" : ",") + read.id;
    } else {
      ids = "error: " + whole->error().text();
    }
    EXPECT_EQ(ids, c.result);

    engine.answer_stream("WatchDocMessages", items);
    auto outlined = engine.run(transcript::watch_transcript_outline(link, "c1", std::nullopt));
    ASSERT_TRUE(outlined);
    ids.clear();
    if (*outlined) {
      for (const auto& read : (*outlined)->entries)
        ids += (ids.empty() ? "" : ",") + std::string(read.id);
    } else {
      ids = "error: " + outlined->error().text();
    }
    EXPECT_EQ(ids, c.result);
  }
  // A stream the engine fails before the transcript is whole says the engine's error, kept as
  // the call's; so does a snapshot stream that fails before its first item.
  engine.answer_stream_then_fail("WatchDocMessages", {json::parse(R"({"count":0})")});
  auto failed = engine.run(transcript::watch_transcript(link, "c1", std::nullopt));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().text(), "WatchDocMessages: internal error");
  const auto* kept = failed->error().kept_if<engine::EngineLinkError>();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->refused_as(rpc::RpcClientError::Kind::Message));
  engine.answer_stream_then_fail("WatchChats", {});
  auto chats = engine.run(engine::list_chats(link));
  ASSERT_TRUE(chats && !*chats);
  EXPECT_EQ(chats->error().text(), "WatchChats: internal error");
}

// A transcript stream the engine refuses says the engine's reason; one whose connection drops
// before the transcript is whole says only that the stream ended.
TEST(WatchTranscript, ADroppedConnectionEndsTheStreamAndARefusalSaysWhy) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    std::optional<rpc::RpcClientError> refusal;  // none: the connection drops
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "WatchDocMessages: stream ended before the transcript arrived"},
      {rpc::RpcClientError::message("no chat c1"), "WatchDocMessages: no chat c1"},
      {rpc::RpcClientError::closed(), "WatchDocMessages: connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.refusal) {
      engine.refuse("WatchDocMessages", *c.refusal);
    } else {
      engine.hold("WatchDocMessages");
    }
    boost::asio::io_context io;
    CuttingRelay relay(io, engine.port(), CuttingRelay::Cut::WhenTold);
    ASSERT_NE(relay.port(), 0);
    auto link = link_to(io, relay.port());
    auto future = boost::asio::co_spawn(io, transcript::watch_transcript(*link, "c1", std::nullopt),
                                        boost::asio::use_future);
    auto ready = [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (!c.refusal) {
      const std::size_t before = engine.calls().size();
      // The stream is open once the engine holds the call; then the link drops.
      ASSERT_TRUE(rpc::testing::run_until(io, [&] { return engine.calls().size() > before; }));
      relay.cut_now();
    }
    ASSERT_TRUE(rpc::testing::run_until(io, ready));
    auto watched = future.get();
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().text(), c.shown);
    link.reset();
    rpc::testing::run_ready(io);
  }
}

}  // namespace
}  // namespace rovedizi::mcp::tools
