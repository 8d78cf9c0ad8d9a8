#include "chat_doc/session_command.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "chat_doc/meta.h"
#include "crdt/value.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/testing/nested_json.h"

namespace rovedizi::chat_doc::schema {
namespace {

SessionCommandPayload run_payload() {
  RunRequest r;
  r.prompt = "do it";
  r.cwd = "/w";
  r.sandbox = SandboxMode::ReadOnly;
  return SessionCommandPayload{SessionCommandPayload::Run{r, "msg-1"}};
}

SessionCommandEntry command(std::string id, SessionCommandPayload payload, std::int64_t issued_at,
                            SessionCommandStatus status = SessionCommandStatus::Pending) {
  SessionCommandEntry e;
  e.id = std::move(id);
  e.payload = std::move(payload);
  e.issued_by = "dev";
  e.issued_at = issued_at;
  e.status = status;
  return e;
}

SessionCommandEntry interrupt(std::string id, std::int64_t issued_at,
                              std::optional<std::string> turn = std::nullopt) {
  auto e =
      command(std::move(id), SessionCommandPayload{SessionCommandPayload::Interrupt{}}, issued_at);
  if (turn) e.based_on = CommandBasedOn{turn, std::nullopt};
  return e;
}

TEST(SessionCommandTest, WrittenEntriesReadBack) {
  auto doc = write_schema_version("c").value();
  auto full = command("c1", run_payload(), 100);
  full.based_on = CommandBasedOn{"m9", "f"};
  full.expires_at = 5000;
  full.agent = AgentOrigin{"dev-2", "chat-2"};
  full.resolution = "not stored";
  auto bare = interrupt("c2", 200);
  ASSERT_TRUE(write_command(*doc, full).has_value());
  ASSERT_TRUE(write_command(*doc, bare).has_value());
  auto read = read_commands(*doc).value();
  ASSERT_EQ(read.size(), 2u);
  auto expected = full;
  expected.resolution.reset();
  EXPECT_EQ(read[0], expected) << "a resolution is never written by the command writer";
  EXPECT_EQ(read[1], bare);
  auto map = doc->commands().get_container<crdt::MapHandle>(0);
  EXPECT_EQ(map->keys(),
            (std::vector<std::string>{"agent", "basedOn", "expiresAt", "id", "issuedAt", "issuedBy",
                                      "kind", "payload", "status"}));
  EXPECT_EQ(std::get<crdt::Value>(*map->get("kind")), crdt::Value("run"));

  EXPECT_EQ(util::json_compact(SessionCommandEntry::serialize(bare)),
            R"({"id":"c2","payload":{"kind":"interrupt"},"issuedBy":"dev","issuedAt":200,)"
            R"("basedOn":null,"expiresAt":null,"status":"pending","resolution":null})");
  EXPECT_EQ(SessionCommandEntry::deserialize(SessionCommandEntry::serialize(full)).value(), full);
}

// A run's model options are kept in the document as deep as a call may give them and deeper: the
// snapshot written with them reads back into another document; past the document's own bound
// the command is refused and the document stays writable.
TEST(SessionCommandTest, DeepModelOptionsAreSavedAndReadBack) {
  struct Case {
    std::size_t levels;
    bool kept;
  };
  const Case cases[] = {{60, true},
                        {util::kMaxKeptJsonDepth, true},
                        {123, true},
                        {crdt::kMaxValueDepth - 2, true},
                        {crdt::kMaxValueDepth - 1, false},
                        {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    auto doc = write_schema_version("c").value();
    auto payload = run_payload();
    std::get<SessionCommandPayload::Run>(payload.value).request.model_options =
        util::testing::nested_json(c.levels).as_object();
    auto entry = command("c1", payload, 100);
    auto written = write_command(*doc, entry);
    EXPECT_EQ(written.has_value(), c.kept);
    ASSERT_TRUE(write_command(*doc, interrupt("c2", 200)).has_value());
    auto bytes = export_snapshot(*doc);
    ASSERT_TRUE(bytes) << bytes.error().message();
    ChatDoc copy(2);
    ASSERT_TRUE(import_with_origin(copy, *bytes, "test"));
    auto read = read_commands(copy).value();
    ASSERT_EQ(read.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      EXPECT_EQ(read[0], entry);
    }
  }
}

TEST(SessionCommandTest, MalformedEntriesAreSkippedWithAWarning) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  auto doc = write_schema_version("c").value();
  const char* stored[] = {
      R"({"id":"ok","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"pending","kind":"interrupt","basedOn":null,"expiresAt":null,"resolution":null,"agent":null})",
      R"({"id":"a","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"Pending"})",
      R"({"id":"b","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"paused"})",
      R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1,"status":"pending","agent":{"chatId":"x"}})",
      R"({"id":"d","payload":{"kind":"interrupt"},"issuedBy":"d","issuedAt":1.5,"status":"pending"})",
      R"({"id":"e","payload":{"kind":"fly"},"issuedBy":"d","issuedAt":1,"status":"pending"})",
      R"("text")",
  };
  auto list = doc->commands();
  for (const char* s : stored) {
    ASSERT_TRUE(list.push(crdt::from_json(util::json_parse(s).value())).has_value());
  }
  commit(*doc);
  auto read = read_commands(*doc).value();
  spdlog::set_default_logger(previous);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, "ok");
  EXPECT_EQ(sink->last_formatted().size(), 6u);
  for (const auto& line : sink->last_formatted()) {
    EXPECT_NE(line.find("skipping malformed command entry"), std::string::npos) << line;
  }
}

TEST(SessionCommandTest, Disposition) {
  const std::int64_t now = 1'000'000'000;
  const std::int64_t day = kCommandLifetimeMs;
  auto ctx = [&](std::vector<SessionCommandEntry> all, std::optional<std::string> last,
                 std::vector<std::string> transcript, std::vector<std::string> processed = {}) {
    struct Owned {
      std::vector<SessionCommandEntry> all;
      std::vector<std::string> transcript;
      std::vector<std::string> processed;
    };
    auto owned =
        std::make_shared<Owned>(Owned{std::move(all), std::move(transcript), std::move(processed)});
    DispositionContext c;
    c.commands = owned->all;
    c.now_ms = now;
    c.last_message_id = std::move(last);
    c.already_processed = [owned](std::string_view id) {
      return std::find(owned->processed.begin(), owned->processed.end(), id) !=
             owned->processed.end();
    };
    // A transcript entry is "id" or "id:user".
    c.newer_turn_after = [owned](std::string_view id) {
      bool after = false;
      for (const auto& e : owned->transcript) {
        const std::string_view entry = e;
        if (entry.substr(0, entry.find(':')) == id) {
          after = true;
        } else if (after && entry.ends_with(":user")) {
          return true;
        }
      }
      return false;
    };
    return std::pair{c, owned};
  };
  using D = CommandDisposition;
  struct Case {
    const char* name;
    SessionCommandEntry entry;
    std::vector<SessionCommandEntry> others;
    std::optional<std::string> last;
    std::vector<std::string> processed;
    D expected;
  };
  auto expired_run = command("r", run_payload(), now - day);
  auto future_deadline = command("r", run_payload(), now - 2 * day);
  future_deadline.expires_at = now + 1;
  auto done = interrupt("i", now - 2 * day);
  const Case cases[] = {
      {"processed beats expired", done, {}, {}, {"i"}, D::AlreadyProcessed},
      {"exactly a day old", expired_run, {}, {}, {}, D::Expired},
      {"own deadline", future_deadline, {}, {}, {}, D::Execute},
      {"runs are never superseded",
       command("r", run_payload(), now),
       {interrupt("x", now + 5), command("r2", run_payload(), now + 9)},
       {},
       {},
       D::Execute},
      {"later pending interrupt wins",
       interrupt("i", now - 10),
       {interrupt("j", now - 5)},
       {},
       {},
       D::Superseded},
      {"equal times do not supersede",
       interrupt("i", now - 10),
       {interrupt("j", now - 10)},
       {},
       {},
       D::Execute},
      {"later interrupt already applied",
       interrupt("i", now - 10),
       {[&] {
         auto j = interrupt("j", now - 5);
         j.status = SessionCommandStatus::Applied;
         return j;
       }()},
       {},
       {},
       D::Execute},
      {"based on the last message", interrupt("i", now, "m4"), {}, "m4", {}, D::Execute},
      {"a newer turn began after its base", interrupt("i", now, "m2"), {}, "m4", {}, D::Superseded},
      {"only its own turn's reply came after its base",
       interrupt("i", now, "m3"),
       {},
       "m4",
       {},
       D::Execute},
      {"based on an unknown message", interrupt("i", now, "m9"), {}, "m4", {}, D::Execute},
      {"no base", interrupt("i", now), {}, "m4", {}, D::Execute},
  };
  for (const auto& c : cases) {
    std::vector<SessionCommandEntry> all = c.others;
    all.push_back(c.entry);
    auto [context, owned] = ctx(all, c.last, {"m1:user", "m2", "m3:user", "m4"}, c.processed);
    EXPECT_EQ(command_disposition(c.entry, context), c.expected) << c.name;
  }
  // An issue time at the end of the range must not overflow the deadline.
  auto late = command("z", run_payload(), std::numeric_limits<std::int64_t>::max());
  auto [context, owned] = ctx({late}, {}, {});
  EXPECT_EQ(command_disposition(late, context), D::Execute);
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
