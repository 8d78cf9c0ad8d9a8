#include "sync/registry_room/frames.h"

#include <gtest/gtest.h>

namespace rovedizi::sync::registry_room {
namespace {

std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "[";
  for (int i = 0; i < levels; ++i) text += "]";
  return text;
}

TEST(ServerFrames, DecodeOrFailAsTheRoomRulesSay) {
  struct Case {
    std::string text;
    bool decodes;
  };
  // The frame object is level 1, "rows" level 2, the row level 3, "fields" level 4, so a
  // field value of n levels reaches 4 + n in all.
  const std::string deep_ok =
      R"({"t":"rows","seq":1,"rows":[{"kind":"chats","id":"c","fields":{"f":)" + nested(123) +
      "}}]}";
  const std::string deep_bad =
      R"({"t":"rows","seq":1,"rows":[{"kind":"chats","id":"c","fields":{"f":)" + nested(124) +
      "}}]}";
  const Case cases[] = {
      {R"({"seq":7,"rows":[],"t":"rows"})", true},
      {R"({"t":"state","seq":1,"rows":[]})", false},  // no "full"
      {R"({"t":"ack","batch":"b-1","seq":2,"applied":1,"extra":true})", true},
      {R"({"t":"ack","batch":"b-1","seq":2})", false},
      {R"({"t":"ping"})", false},
      {R"({"seq":1})", false},
      {R"({"t":"rows","seq":-1,"rows":[]})", false},
      {R"({"t":"rows","seq":1.0,"rows":[]})", false},
      {R"({"t":"presence","device":"d2","at":-5})", true},
      {R"({"t":"presence","device":"d2","at":18446744073709551615})", false},
      {R"({"t":"probe-ok","seq":3,"seq":4})", false},
      {R"({"t":"probe-ok","seq":3} {"t":"probe-ok","seq":3})", false},
      {R"({"t":7,"seq":3})", false},
      {R"(["probe-ok",3])", true},
      {R"(["ack","b-1",2])", false},  // required "applied" missing
      {R"(["rows",5,[["chats","c1",4,true,"h1",{},{}]]])", true},
      {R"({"t":"error","code":"bad","message":"no"})", true},
      {deep_ok, true},
      {deep_bad, false},
      {"pong", false},
  };
  for (const Case& c : cases) {
    auto frame = read_server_frame(c.text);
    EXPECT_EQ(frame.has_value(), c.decodes)
        << c.text.substr(0, 80) << (frame ? "" : " error: " + to_string(frame.error()));
  }
}

TEST(ServerFrames, EachFailureHasItsText) {
  // The reader's words for frames that fail so.
  const struct {
    std::string frame;
    std::string text;
  } frames[] = {
      {R"({"t":"ping"})", R"(unknown frame tag "ping")"},
      {R"({"seq":1})", R"(frame without "t")"},
      {R"({"t":7})", R"("t": expected a string)"},
      {"[]", "array frame without a tag"},
      {"7", "frame is neither an object nor an array"},
      {R"({"t":"state","full":true})", R"(missing key "rows")"},
      {R"({"t":"rows","seq":1,"rows":[{"id":"c1"}]})",
       "row: " + util::missing_field("kind").message},
  };
  for (const auto& f : frames) {
    auto frame = read_server_frame(f.frame);
    ASSERT_FALSE(frame) << f.frame;
    EXPECT_EQ(to_string(frame.error()), f.text) << f.frame;
  }
  auto body = read_state_body("[]");
  ASSERT_FALSE(body);
  EXPECT_EQ(to_string(body.error()), "body is not an object");
}

TEST(ServerFrames, StateAndRowDefaults) {
  auto frame =
      read_server_frame(R"({"t":"state","seq":9,"full":true,"rows":[{"kind":"chats","id":"c1"},)"
                        R"({"kind":"chats","id":"c2","delHlc":null,"seq":3}]})");
  ASSERT_TRUE(frame) << to_string(frame.error());
  const auto& state = std::get<State>(*frame);
  EXPECT_EQ(state.seq, 9u);
  EXPECT_TRUE(state.full);
  EXPECT_EQ(state.gc_floor, 0u);
  EXPECT_TRUE(state.presence.empty());
  ASSERT_EQ(state.rows.size(), 2u);
  EXPECT_EQ(state.rows[0].seq, 0u);
  EXPECT_FALSE(state.rows[0].deleted);
  EXPECT_FALSE(state.rows[0].del_hlc);
  EXPECT_TRUE(state.rows[0].fields.empty());
  EXPECT_TRUE(state.rows[0].clocks.empty());
  EXPECT_FALSE(state.rows[1].del_hlc);
  EXPECT_EQ(state.rows[1].seq, 3u);

  auto rows = read_server_frame(R"(["rows",5,[["chats","c1",4,true,"h1"]]])");
  ASSERT_TRUE(rows) << to_string(rows.error());
  const auto& r = std::get<Rows>(*rows);
  EXPECT_EQ(r.seq, 5u);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(r.rows[0].deleted);
  EXPECT_EQ(r.rows[0].del_hlc, "h1");

  auto presence = read_server_frame(
      R"({"t":"state","seq":1,"full":false,"rows":[],"presence":{"d1":5,"d2":-1}})");
  ASSERT_TRUE(presence);
  EXPECT_EQ(std::get<State>(*presence).presence,
            (std::vector<std::pair<std::string, std::int64_t>>{{"d1", 5}, {"d2", -1}}));
}

// Only a key the decoder reads may not repeat: unknown keys, and the keys of "fields",
// "clocks" and "presence" (which keep their last value), may.
TEST(ServerFrames, RepeatedKeysFailOnlyWhereTheDecoderReadsThem) {
  const std::string row_error = "row: " + util::duplicate_field("kind").message;
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"t":"ack","batch":"b","seq":1,"applied":1,"x":1,"x":2})", ""},
      {R"({"t":"probe-ok","seq":3,"x":{"seq":1,"seq":2}})", ""},
      {R"({"t":"ack","batch":"b","seq":1,"applied":1,"rows":[{"kind":1,"kind":2}]})", ""},
      {R"({"t":"rows","seq":1,"rows":[{"kind":"chats","id":"c","z":1,"z":2}]})", ""},
      {R"({"t":"rows","seq":1,"rows":[{"kind":"chats","id":"c","fields":{"f":{"a":1,"a":2}}}]})",
       ""},
      {R"(["rows",5,[{"kind":"chats","id":"c1","q":1,"q":2}]])", ""},
      {R"(["probe-ok",3,{"seq":1,"seq":2}])", ""},
      {R"({"t":"probe-ok","seq":3,"seq":4})", R"(duplicate key "seq")"},
      {R"({"t":"rows","t":"rows","seq":1,"rows":[]})", R"(duplicate key "t")"},
      {R"({"t":"state","seq":1,"full":true,"rows":[],"gcFloor":0,"gcFloor":1})",
       R"(duplicate key "gcFloor")"},
      {R"({"t":"state","seq":1,"full":true,"rows":[],"presence":{},"presence":{}})",
       R"(duplicate key "presence")"},
      {R"({"t":"rows","seq":1,"rows":[{"kind":"chats","kind":"chats","id":"c"}]})", row_error},
      {R"(["rows",5,[{"kind":"chats","id":"c1","kind":"x"}]])", row_error},
      {R"({"t":"rows","seq":1,"rows":[{"kind":"chats","id":"c","fields":{},"fields":{}}]})",
       "row: " + util::duplicate_field("fields").message},
  };
  for (const Case& c : cases) {
    auto frame = read_server_frame(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(frame) << c.text << " error: " << to_string(frame.error());
    } else {
      ASSERT_FALSE(frame) << c.text;
      EXPECT_EQ(to_string(frame.error()), c.error) << c.text;
    }
  }
}

// The state of a "state" frame or of a pull body.
std::expected<State, RegistryFrameError> state_of(const std::string& text, bool body) {
  if (body) return read_state_body(text);
  auto frame = read_server_frame(text);
  if (!frame) return std::unexpected(frame.error());
  return std::get<State>(std::move(*frame));
}

TEST(ServerFrames, AKeyRepeatedInsideFieldsClocksOrPresenceKeepsItsLastValue) {
  const std::string rows =
      R"("rows":[{"kind":"chats","id":"c1","fields":{"title":"a","pinned":true,"title":"b"},)"
      R"("clocks":{"title":"h1","title":"h2"}}],"presence":{"d1":5,"d2":6,"d1":7}})";
  for (const bool body : {false, true}) {
    SCOPED_TRACE(body ? "pull body" : "state frame");
    const std::string head =
        body ? R"({"seq":2,"full":true,"gcFloor":0,)" : R"({"t":"state","seq":2,"full":true,)";
    auto state = state_of(head + rows, body);
    ASSERT_TRUE(state) << to_string(state.error());
    ASSERT_EQ(state->rows.size(), 1u);
    const reg::RegistryRow& row = state->rows[0];
    ASSERT_NE(reg::find_field(row, "title"), nullptr);
    EXPECT_EQ(*reg::find_field(row, "title"), "b");
    EXPECT_EQ(row.fields.size(), 2u);
    ASSERT_EQ(row.clocks.size(), 1u);
    EXPECT_EQ(row.clocks.begin()->second, std::string("h2"));
    EXPECT_EQ(state->presence,
              (std::vector<std::pair<std::string, std::int64_t>>{{"d1", 7}, {"d2", 6}}));
  }
}

// The pull body has no "t": it is an unknown key there, and may repeat.
TEST(ServerFrames, APullBodyFailsOnlyForARepeatOfItsOwnKeysOrARowKey) {
  const std::string tail = R"("full":true,"gcFloor":0,"rows":[{"kind":"chats","id":"c1"}]})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":1,"t":2,"seq":1,)" + tail, ""},
      {R"({"seq":1,"x":[{"y":0,"y":1}],)" + tail, ""},
      {R"({"seq":1,"seq":1,)" + tail, R"(duplicate key "seq")"},
      {R"({"seq":1,"full":true,"gcFloor":0,"rows":[{"kind":"chats","id":"c1","id":"c2"}]})",
       "row: " + util::duplicate_field("id").message},
  };
  for (const auto& [text, error] : cases) {
    auto body = read_state_body(text);
    if (error.empty()) {
      EXPECT_TRUE(body) << text << " error: " << to_string(body.error());
    } else {
      ASSERT_FALSE(body) << text;
      EXPECT_EQ(to_string(body.error()), error) << text;
    }
  }
}

TEST(ClientFrames, AreCompactWithTheTagFirst) {
  EXPECT_EQ(encode_client_frame(Probe{}), R"({"t":"probe"})");
  EXPECT_EQ(encode_client_frame(Hello{std::nullopt, "d1"}),
            R"({"t":"hello","cursor":null,"device":"d1"})");
  EXPECT_EQ(encode_client_frame(Hello{0, "d\"1"}), R"({"t":"hello","cursor":0,"device":"d\"1"})");
  EXPECT_EQ(encode_client_frame(PresenceStamp{-3}), R"({"t":"presence","at":-3})");
  reg::RowOp first;
  first.kind = "chats";
  first.id = "c1";
  first.op = reg::OpKind::Upsert;
  first.set = reg::FieldMap{{"title", boost::json::value("A")}};
  first.hlc = "h1";
  reg::RowOp second;
  second.kind = "chats";
  second.id = "c2";
  second.op = reg::OpKind::Delete;
  second.hlc = "h2";
  EXPECT_EQ(
      encode_client_frame(Push{"b-h1", {first, second}}),
      R"({"t":"push","batch":"b-h1","ops":[{"kind":"chats","id":"c1","op":"upsert",)"
      R"("set":{"title":"A"},"hlc":"h1"},{"kind":"chats","id":"c2","op":"delete","hlc":"h2"}]})");
}

}  // namespace
}  // namespace rovedizi::sync::registry_room
