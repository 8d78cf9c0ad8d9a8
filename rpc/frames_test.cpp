#include "rpc/frames.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "rpc/rpc_error.h"

namespace rovedizi::rpc {
namespace {

namespace json = boost::json;

std::string nested(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += '[';
  for (std::size_t i = 0; i < levels; ++i) s += ']';
  return s;
}

TEST(ClientFrameRead, RequestKinds) {
  struct Case {
    const char* line;
    bool call;
    bool cancel;
  };
  const Case cases[] = {
      {R"({"id":1})", false, false},
      {R"({"id":1,"cancel":false})", false, false},
      {R"({"id":1,"method":null})", false, false},
      {R"({"id":1,"method":"EngineInfo"})", true, false},
      {R"({"id":1,"method":"EngineInfo","cancel":true})", false, true},
      {R"({"cancel":true,"id":7,"extra":{"a":[1,2]}})", false, true},
  };
  for (const auto& c : cases) {
    auto frame = read_client_frame(c.line);
    ASSERT_TRUE(frame) << c.line << ": " << to_string(frame.error());
    EXPECT_EQ(frame->is_call(), c.call) << c.line;
    EXPECT_EQ(frame->is_cancel(), c.cancel) << c.line;
  }
}

TEST(ClientFrameRead, RefusedFrames) {
  const char* cases[] = {
      R"({"id":-1,"method":"A"})",
      R"({"id":1.5,"method":"A"})",
      R"({"id":1e3,"method":"A"})",
      R"({"id":"1","method":"A"})",
      R"({"id":null,"method":"A"})",
      R"({"id":18446744073709551616,"method":"A"})",
      R"({"method":"A"})",
      R"({"id":1,"cancel":null})",
      R"({"id":1,"method":"A","method":"B"})",
      R"({"id":1,"method":5})",
      R"({"id":1} trailing)",
      R"([1])",
      "not json",
  };
  for (const char* line : cases) EXPECT_FALSE(read_client_frame(line)) << line;
}

TEST(ClientFrameRead, LargestIdAndParams) {
  auto frame = read_client_frame(R"({"id":18446744073709551615,"method":"A"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 18446744073709551615ull);

  auto without = read_client_frame(R"({"id":1,"method":"A"})");
  auto with_null = read_client_frame(R"({"id":1,"method":"A","params":null})");
  ASSERT_TRUE(without && with_null);
  EXPECT_TRUE(without->params.is_null());
  EXPECT_TRUE(with_null->params.is_null());
}

TEST(ClientFrameRead, DepthLimitCountsTheFrameObject) {
  std::string ok = R"({"id":1,"method":"A","params":)" + nested(126) + "}";
  std::string deep = R"({"id":1,"method":"A","params":)" + nested(127) + "}";
  EXPECT_TRUE(read_client_frame(ok));
  EXPECT_FALSE(read_client_frame(deep));
}

TEST(ClientFrameRead, RefusedFramesKeepTheirIdWhenItCanBeRead) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"method":"A","params":1,"params":2})", 7},
      {R"({"id":8,"method":"A","params":)" + nested(5000) + "}", 8},
      {R"({"method":"A","method":"B","id":9})", 9},
      {R"({"id":1,"method":5})", 1},
      {R"({"id":18446744073709551615,"x":1,"x":1})", 18446744073709551615ull},
      {R"({"id":0,"cancel":null})", 0},
      {R"({"id":7,"id":7,"method":"A"})", std::nullopt},
      {R"({"params":{"id":3},"method":"A","method":"B"})", std::nullopt},
      {R"({"id":{"id":3},"x":1,"x":1})", std::nullopt},
      {R"({"id":-1,"method":"A"})", std::nullopt},
      {R"({"id":1.5,"method":"A"})", std::nullopt},
      {R"({"id":"1","method":"A"})", std::nullopt},
      {R"({"id":18446744073709551616,"method":"A"})", std::nullopt},
      {R"({"id":1,"method":"A"} trailing)", std::nullopt},
      {R"({"id":1,"method":"A")", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"{\"id\":1,\"method\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_client_frame(c.line)) << c.line.substr(0, 80);
    EXPECT_EQ(refused_frame_id(c.line), c.id) << c.line.substr(0, 80);
  }
  EXPECT_EQ(refused_frame_text("duplicate key"), "malformed frame: duplicate key");
}

// The id of a refused frame is found at any nesting the line can hold, without the reader's
// stack growing with it; what is not one JSON object by the frames' grammar has none.
TEST(ClientFrameRead, RefusedFrameIdAtAnyDepthAndByTheGrammar) {
  const auto open = [](std::size_t levels) { return std::string(levels, '['); };
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
  };
  std::vector<Case> cases;
  for (std::size_t levels : {10'000u, 100'000u, 1'000'000u}) {
    cases.push_back({open(levels), std::nullopt});
    cases.push_back({nested(levels), std::nullopt});
    cases.push_back({R"({"x":)" + open(levels), std::nullopt});
    cases.push_back({R"({"id":4,"x":)" + open(levels), std::nullopt});
    cases.push_back({R"({"id":4,"x":)" + nested(levels) + "}", 4});
    cases.push_back({R"({"x":)" + nested(levels) + R"(,"id":5})", 5});
    cases.push_back({R"({"id":6,"x":)" + std::string(levels, '{'), std::nullopt});
  }
  const Case grammar[] = {
      {R"({"\u0069d":7,"a":1,"a":1})", 7},
      {R"({"id":-0,"a":1,"a":1})", 0},
      {R"({"id":8,"a":"\ud800","a":1})", 8},
      {R"({"id":9,"b":{"b":[1,{"c":null}]},"b":true})", 9},
      {R"( {"id":10,"a":1,"a":1} )", 10},
      {R"({"id":01,"a":1,"a":1})", std::nullopt},
      {R"({"id":1,"a":[1,],"a":1})", std::nullopt},
      {R"({"id":1,,"a":1})", std::nullopt},
      {R"({"id":1 "a":2})", std::nullopt},
      {R"({"id":1,"a":tru})", std::nullopt},
      {R"({"id":1,"a":[}]})", std::nullopt},
      {R"({"id":1,"a":"\q"})", std::nullopt},
      {R"({"id":1,"a":"\u12G4"})", std::nullopt},
      {R"({"id":1,"a":1.})", std::nullopt},
      {R"({"id":1,"a":1e})", std::nullopt},
      {R"({"id":1,"a":-})", std::nullopt},
      {R"({"id":1,1:2})", std::nullopt},
      {"{\"id\":1,\"a\":\"\x01\"}", std::nullopt},
      {"{\"id\":1,\"a\":\"\xc0\xaf\"}", std::nullopt},
      {R"({"id":1.0,"a":1,"a":1})", std::nullopt},
      {R"({"id":1,"id":{"x":1},"a":1,"a":1})", std::nullopt},
  };
  cases.insert(cases.end(), std::begin(grammar), std::end(grammar));
  for (const auto& c : cases) {
    EXPECT_FALSE(read_client_frame(c.line)) << c.line.substr(0, 80);
    EXPECT_EQ(refused_frame_id(c.line), c.id) << c.line.substr(0, 80);
  }
}

// Each way a line fails to be a frame is its own case, with the member it names; the text of
// each is what the log and a refused frame's answer show, the JSON reader's own error whole.
TEST(FrameReadErrors, EachCaseWithItsText) {
  using Case = FrameError::Case;
  struct Row {
    bool client;  // read as a client frame, else as a server frame
    const char* line;
    Case which;
    const char* member;
    const char* text;
  };
  const Row rows[] = {
      {true, "not json", Case::Json, "",
       "invalid json at line 1, column 1: unexpected character 'n'"},
      {true, R"({"id":1,"a":1,"a":2})", Case::Json, "",
       R"(invalid json at line 1, column 17: duplicate key "a")"},
      {false, R"({"id":1} x)", Case::Json, "",
       "invalid json at line 1, column 10: unexpected characters after the value"},
      {true, R"([1])", Case::NotAnObject, "", "expected a JSON object"},
      {false, R"("id")", Case::NotAnObject, "", "expected a JSON object"},
      {true, R"({"method":"A"})", Case::NoId, "", "missing field `id`"},
      {false, R"({"ok":1})", Case::NoId, "", "missing field `id`"},
      {true, R"({"id":-1})", Case::InvalidId, "",
       "invalid `id`: expected an unsigned 64-bit integer"},
      {false, R"({"id":1.5,"ok":1})", Case::InvalidId, "",
       "invalid `id`: expected an unsigned 64-bit integer"},
      {true, R"({"id":1,"method":5})", Case::NotAString, "method",
       "invalid `method`: expected a string"},
      {false, R"({"id":1,"err":{}})", Case::NotAString, "err", "invalid `err`: expected a string"},
      {true, R"({"id":1,"cancel":"yes"})", Case::NotABoolean, "cancel",
       "invalid `cancel`: expected a boolean"},
      {false, R"({"id":1,"done":1})", Case::NotABoolean, "done",
       "invalid `done`: expected a boolean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto client = read_client_frame(row.line);
    auto server = read_server_frame(row.line);
    ASSERT_FALSE(row.client ? client.has_value() : server.has_value());
    const FrameError& error = row.client ? client.error() : server.error();
    EXPECT_EQ(error.which, row.which);
    EXPECT_EQ(error.member, row.member);
    EXPECT_EQ(to_string(error), row.text);
    if (row.which == Case::Json) {
      EXPECT_EQ(error.json.message, row.text);
    }
  }
}

TEST(ServerFrameRead, KindOrderAndNulls) {
  struct Case {
    const char* line;
    std::optional<ServerFrame::Kind> kind;
  };
  const Case cases[] = {
      {R"({"id":1,"ok":null})", ServerFrame::Kind::Ok},
      {R"({"id":1,"ok":1,"err":"x"})", ServerFrame::Kind::Err},
      {R"({"id":1,"err":null,"ok":2})", ServerFrame::Kind::Ok},
      {R"({"id":1,"item":null})", std::nullopt},
      {R"({"id":1,"item":3,"done":true})", ServerFrame::Kind::Item},
      {R"({"id":1,"done":true})", ServerFrame::Kind::Done},
      {R"({"id":1,"done":false})", std::nullopt},
      {R"({"id":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = read_server_frame(c.line);
    ASSERT_TRUE(frame) << c.line;
    EXPECT_EQ(frame->kind, c.kind) << c.line;
  }
  EXPECT_FALSE(read_server_frame(R"({"id":1,"err":3})"));
  EXPECT_FALSE(read_server_frame(R"({"id":1,"done":null})"));
  EXPECT_FALSE(read_server_frame(R"({"id":1,"ok":1,"ok":2})"));
}

// A key of the frame's own object given twice refuses a frame of any peer but the local
// engine, whose frames keep the last value; inside the values the last of a repeated key is
// kept for every peer. Every other check stays.
TEST(ServerFrameRead, RepeatedKeysByTrust) {
  struct Case {
    const char* line;
    const char* outside_value;  // nullptr: refused
    const char* local_value;    // nullptr: refused
  };
  const Case cases[] = {
      {R"({"id":1,"ok":1,"ok":2})", nullptr, "2"},
      {R"({"id":1,"id":1,"ok":2})", nullptr, "2"},
      {R"({"id":1,"item":{"reset":[{"id":"a","id":"b"}]}})", R"({"reset":[{"id":"b"}]})",
       R"({"reset":[{"id":"b"}]})"},
      {R"({"id":1,"ok":{"a":1,"a":2}})", R"({"a":2})", R"({"a":2})"},
      {R"({"id":1,"item":{"a":1,"a":2},})", nullptr, nullptr},
      {R"({"id":1,"ok":{"a":1,"a":2}} x)", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const auto& [trust, value] : {std::pair{ServerTrust::Outside, c.outside_value},
                                       std::pair{ServerTrust::LocalEngine, c.local_value}}) {
      auto read = read_server_frame(c.line, trust);
      ASSERT_EQ(read.has_value(), value != nullptr);
      if (read) {
        EXPECT_EQ(boost::json::serialize(read->value), value);
      }
    }
    EXPECT_EQ(read_server_frame(c.line).has_value(), c.outside_value != nullptr);
  }
}

// Only the frame's own keys are refused when repeated: a params object, at any depth inside,
// reaches the method holding the last value of a repeated key, as a parsed value holds each key
// once.
TEST(ClientFrameRead, RepeatedKeysInsideParamsKeepTheLastValue) {
  auto frame = read_client_frame(
      R"({"id":1,"method":"QueueCommand","params":{"chatId":"c1","command":{"env":{"A":"1","A":"2"}},"chatId":"c2"}})");
  ASSERT_TRUE(frame) << to_string(frame.error());
  EXPECT_EQ(json::serialize(frame->params), R"({"chatId":"c2","command":{"env":{"A":"2"}}})");
  for (const char* line :
       {R"({"id":1,"method":"A","params":{},"params":{}})",
        R"({"id":1,"cancel":false,"cancel":true})", R"({"id":1,"id":2,"method":"A"})"}) {
    auto refused = read_client_frame(line);
    ASSERT_FALSE(refused) << line;
    EXPECT_NE(to_string(refused.error()).find("duplicate key"), std::string::npos) << line;
  }
}

// Large frames are read into an arena of their own; what is taken out of them must stay whole
// after the frame is gone, and moving it on must keep it (the sanitizer build checks the memory).
TEST(ServerFrameRead, LargeFramesKeepTheirValueAfterTheFrame) {
  boost::json::array rows;
  for (int i = 0; i < 4000; ++i)
    rows.push_back(boost::json::object{{"id", "row-" + std::to_string(i)},
                                       {"text", std::string(90, 'a' + i % 26)}});
  const boost::json::value expected = std::move(rows);
  for (const char* key : {"ok", "item"}) {
    const std::string line =
        std::string(R"({"id":7,")") + key + R"(":)" + boost::json::serialize(expected) + "}";
    ASSERT_GT(line.size(), 256u * 1024) << key;
    boost::json::value taken;
    {
      auto frame = read_server_frame(line);
      ASSERT_TRUE(frame) << key;
      EXPECT_EQ(frame->id, 7u);
      std::vector<boost::json::value> queue;
      queue.push_back(std::move(frame->value));
      taken = boost::json::value(std::move(queue.front()));
    }
    EXPECT_EQ(taken, expected) << key;
    taken.as_array().emplace_back("one more");
    EXPECT_EQ(taken.as_array().size(), 4001u) << key;
  }
}

TEST(FrameWrite, CompactFormsInDeclaredOrder) {
  ClientFrame call{3, "QueueMessage", json::parse(R"({"chatId":"c/1","text":"a\nb"})"), false};
  EXPECT_EQ(write_client_frame(call),
            R"({"id":3,"method":"QueueMessage","params":{"chatId":"c/1","text":"a\nb"}})");
  ClientFrame bare{4, "EngineInfo", nullptr, false};
  EXPECT_EQ(write_client_frame(bare), R"({"id":4,"method":"EngineInfo"})");
  ClientFrame cancel{5, "Ignored", nullptr, true};
  EXPECT_EQ(write_client_frame(cancel), R"({"id":5,"cancel":true})");

  EXPECT_EQ(write_server_frame(ServerFrame::ok(1, nullptr)), R"({"id":1,"ok":null})");
  EXPECT_EQ(write_server_frame(ServerFrame::err(2, "bad params: x")),
            R"({"id":2,"err":"bad params: x"})");
  EXPECT_EQ(write_server_frame(ServerFrame::item(3, json::value(1.5))), R"({"id":3,"item":1.5})");
  EXPECT_EQ(write_server_frame(ServerFrame::done(4)), R"({"id":4,"done":true})");
}

TEST(FrameLines, SplitsTrimsAndSkipsBlankLines) {
  auto lines = frame_lines("  {\"id\":1}\r\n\n   \n\t{\"id\":2}  \n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"id\":1}");
  EXPECT_EQ(lines[1], "{\"id\":2}");
  EXPECT_TRUE(frame_lines(" \n\r\n").empty());
}

TEST(RpcClientErrorText, ReadsBackEveryCaseItDisplays) {
  struct Case {
    std::string text;
    RpcClientError::Kind kind;
    std::string carried;
  };
  const Case cases[] = {
      {"unknown method: Foo", RpcClientError::Kind::UnknownMethod, "Foo"},
      {"unknown method:Foo", RpcClientError::Kind::Message, "unknown method:Foo"},
      {"unknown method", RpcClientError::Kind::Message, "unknown method"},
      {"capability error: no", RpcClientError::Kind::Capability, "no"},
      {"bad params: missing field `chatId`", RpcClientError::Kind::BadParams,
       "missing field `chatId`"},
      {"bad params:x", RpcClientError::Kind::Message, "bad params:x"},
      {"transport: x", RpcClientError::Kind::Transport, "x"},
      {"transport:", RpcClientError::Kind::Message, "transport:"},
      {"connection closed", RpcClientError::Kind::Closed, ""},
      {"connection closed.", RpcClientError::Kind::Message, "connection closed."},
      {"", RpcClientError::Kind::Message, ""},
  };
  for (const auto& c : cases) {
    RpcClientError error = parse_error_text(c.text);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(error.text(), c.carried) << c.text;
    EXPECT_EQ(error.display(), c.text);
    EXPECT_TRUE(error.answered()) << c.text;
    EXPECT_FALSE(error.connection_failed()) << c.text;
  }
  EXPECT_EQ(RpcClientError::closed().display(), "connection closed");
  EXPECT_EQ(RpcClientError::bad_params("x").display(), "bad params: x");
  EXPECT_EQ(RpcClientError::transport("x").display(), "transport: x");
  // What one end writes, the other reads back as the same case.
  for (const auto& built : {RpcClientError::unknown_method("a"), RpcClientError::bad_params("b"),
                            RpcClientError::capability("c"), RpcClientError::message("d"),
                            RpcClientError::transport("e"), RpcClientError::closed()}) {
    const RpcClientError read = parse_error_text(built.display());
    EXPECT_EQ(read.kind(), built.kind()) << built.display();
    EXPECT_EQ(read.text(), built.text()) << built.display();
    EXPECT_FALSE(built.answered()) << built.display();
  }
}

}  // namespace
}  // namespace rovedizi::rpc
