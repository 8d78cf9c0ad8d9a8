/*
 * Runs the stdio loop in process over real pipes and compares the reply lines it writes, byte for
 * byte where the text is fixed. The usual path is a helper that feeds one string as a whole
 * session, waits for the loop to return and splits the output into lines, against a port with no
 * engine behind it. Two tests lay their own pipes because the output must already be broken when
 * the loop starts, and one calls the result shaping directly without a loop. Several tests have
 * the loop's return as their main check, so a regression there shows as a hang rather than a
 * failed comparison.
 */
#include "mcp/protocol/stdio_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "mcp/protocol/request.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "rpc/ws_pump.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::mcp::protocol {
namespace {
namespace json = boost::json;

// Feeds `input` to the loop over a real pipe and returns every line it wrote.
std::vector<std::string> serve(const std::string& input,
                               std::map<std::string, std::string> env = {},
                               std::optional<std::string> chat = std::nullopt) {
  // The loop reads in[0] and writes out[1]; the feeder thread holds in[1] and the reader thread
  // out[0].
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::FILE* input_file = ::fdopen(in[0], "r");
  std::FILE* output_file = ::fdopen(out[1], "w");
  std::string written;
  // The output is drained while the loop runs, because a pipe holds only a limited amount: without
  // this thread a long reply would block write_line and run_stdio would not return. `written`
  // belongs to this thread until it is joined, so it needs no lock.
  std::thread reader([&] {
    char buffer[65536];
    // Ends at 0, which read gives once the last write end is closed, or at -1 on an error.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  });
  StdioOptions options;
  options.rpc_port = util::testing::refusing_port();
  options.data_dir = "/nonexistent";
  options.chat_id = chat;
  // The map is captured by value, so the lookup stays valid in the copies the loop makes of it. A
  // name that is not in the map reads as unset, which differs from a name set to an empty string.
  options.env = [env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  // Fed from its own thread, since an input larger than the pipe blocks until the loop reads it.
  // Closing in[1] is what ends the input for the loop. The read end stays open until this thread
  // is joined, so whatever a loop that stops early leaves unread has to fit in the pipe.
  std::thread feeder([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  // run_stdio blocks the calling thread on futures, so the strand needs threads of its own to run
  // on.
  boost::asio::thread_pool runtime(2);
  run_stdio(runtime.get_executor(), options, input_file, output_file);
  runtime.join();
  feeder.join();
  std::fclose(input_file);
  // Closing the output must come before joining the reader: it is the last write end, and the
  // reader waits for its close.
  std::fclose(output_file);
  reader.join();
  ::close(out[0]);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\n" gives "a" and "b". Bytes after the last line feed are dropped, so a reply written
  // without its line feed shows up as a missing line.
  for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(written.substr(start, end - start));
  return lines;
}

TEST(StdioLoop, SortsLinesAndAnswersMalformedOnesItself) {
  struct Case {
    std::string line;
    std::string reply;  // empty: no reply
  };
  // An object with an id but no method counts as a response and gets silence, while one with
  // neither is an error. Method names are matched by exact case, so Tools/List is unknown.
  // show_visual is unknown here because the session has no chat id; with one, the same name is
  // served.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t ", ""},
      {"[1,2]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {"{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":3})", ""},
      {R"({"id":4,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"id":"a","method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      // A lone surrogate escape (a string cut inside an emoji) reads as U+FFFD.
      {R"({"id":"cut \ud83d","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"cut \xef\xbf\xbd\",\"result\":{}}"},
      {R"({"id":null,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"prompts":[]}})"},
      {R"({"id":6,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"resources":[]}})"},
      {R"({"id":7,"method":"Tools/List"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method: Tools/List"}})"},
      {R"({"id":8,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"show_visual"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown tool: show_visual"}})"},
  };
  for (const auto& c : cases) {
    // Each case is a session of its own, so a reply can only come from that line.
    const auto lines = serve(c.line + "\n");
    if (c.reply.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line << " -> " << (lines.empty() ? "" : lines[0]);
    } else {
      // A fatal check, because the next line indexes lines[0].
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0], c.reply) << c.line;
    }
  }
}

TEST(StdioLoop, ABadLineIsAnsweredAndServingGoesOn) {
  // Both replies are written by the reading thread itself, so their order is fixed.
  const auto lines = serve("{not json\n{\"id\":1,\"method\":\"ping\"}");
  ASSERT_EQ(lines.size(), 2u);
  auto frame = json::parse(lines[0]);
  EXPECT_EQ(frame.at("id"), json::value());
  EXPECT_EQ(frame.at("error").at("code"), -32700);
  // Only the prefix is compared; the rest is the JSON library's own error message.
  EXPECT_TRUE(frame.at("error").at("message").as_string().starts_with("parse error: "));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");  // a last line without "\n"
}

// A line is held up to the engine's bound on a frame: one at the bound is served, one past it is
// answered as a parse error and skipped to its end, and the lines after it are read.
TEST(StdioLoop, ALinePastTheBoundIsAnsweredAndTheNextLinesAreRead) {
  const std::string head = R"({"id":1,"method":"ping","pad":")";
  // The 2 taken off is the closing quote and brace added below. The head has 31 bytes, so the
  // padding is the bound less 33 and the line lands exactly on the bound.
  std::string at_bound = head + std::string(rpc::ws::kMaxIncomingMessage - head.size() - 2, 'x');
  at_bound += "\"}";
  ASSERT_EQ(at_bound.size(), rpc::ws::kMaxIncomingMessage);
  // One byte over: the reader refuses the line when it meets a further byte with its buffer
  // already at the bound.
  const std::string past(rpc::ws::kMaxIncomingMessage + 1, '[');
  // The second long line leaves "]]" and a carriage return to skip after it was reported, and the
  // ping behind it must still be read. The last one ends with the input instead of a line feed: it
  // is reported once, and the skip then meets the end.
  const auto lines = serve(at_bound + "\n" + past + "\n" + past + "]]\r\n" +
                           R"({"id":2,"method":"ping"})" + "\n" + past);
  const std::string too_long =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: line longer than )" +
      std::to_string(rpc::ws::kMaxIncomingMessage) + R"( bytes"}})";
  // The order can be compared because pings and length errors are both answered by the reading
  // thread.
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})", too_long, too_long,
                                      R"({"jsonrpc":"2.0","id":2,"result":{}})", too_long}));
}

// A line that is not UTF-8 ends the input without an answer: what came before is served, what
// comes after is not read.
TEST(StdioLoop, ALineThatIsNotUtf8EndsTheInput) {
  // The byte 0xff never occurs in UTF-8, so the loop stops at the second line before it is parsed.
  // The first ping's reply was already written by then, as the reading thread answers it before
  // reading on.
  const auto lines =
      serve("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// Lines answered by the reading thread and requests run on the strand write to one output:
// each request gets exactly one whole reply line, whichever way it went.
TEST(StdioLoop, RepliesOfBothWaysReachTheOutputWholeAndOnce) {
  enum class Kind { Pong, List, Refused, NoEngine };
  std::string input;
  // What was asked under each id, so that a reply can be checked whatever its place in the output.
  std::map<int, Kind> asked;
  for (int id = 1; id <= 240; ++id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    // Of the 240 ids, 30 ask for the list, 30 are refused for their arguments, 30 need the engine
    // and 150 are pings. Only the engine calls pass through the strand and the writer thread; the
    // others are written by the reading thread between them.
    switch (id % 8) {
      case 0:
        input += head + R"("method":"tools/list"})";
        asked[id] = Kind::List;
        break;
      case 3:
        input += head + R"("method":"tools/call","params":{"name":"read_chat","arguments":{}}})";
        asked[id] = Kind::Refused;
        break;
      case 5:
        input += head + R"("method":"tools/call","params":{"name":"list_devices"}})";
        asked[id] = Kind::NoEngine;
        break;
      default:
        input += head + R"("method":"ping"})";
        asked[id] = Kind::Pong;
    }
    // Ids 7, 14 and so on to 238 are followed by a broken line, 34 in all.
    input += id % 7 == 0 ? "\n{bad\n" : "\n";  // parse errors in between
  }
  const auto lines = serve(input);
  std::map<int, int> answered;
  int parse_errors = 0;
  for (const auto& line : lines) {
    auto frame = json::parse(line).as_object();  // a torn line would not parse
    // No request here sends a null id, so a null one marks the answer to a broken line.
    if (frame.at("id").is_null()) {
      EXPECT_EQ(frame.at("error").at("code"), -32700) << line;
      ++parse_errors;
      continue;
    }
    const int id = static_cast<int>(frame.at("id").as_int64());
    ++answered[id];
    switch (asked.at(id)) {
      case Kind::Pong:
        EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
        break;
      case Kind::List:
        EXPECT_EQ(frame.at("result").at("tools").as_array().size(), 43u);
        break;
      case Kind::Refused:
        // Bad arguments come back as a tool result with a text, unlike an unknown tool name, which
        // is a JSON-RPC error with code -32602.
        EXPECT_EQ(frame.at("result").at("content").at(0).at("text"),
                  "invalid arguments: missing field `chat`");
        break;
      case Kind::NoEngine:
        EXPECT_TRUE(frame.at("result").at("content").at(0).at("text").as_string().starts_with(
            "no Rovedizi engine reachable at ws://127.0.0.1:"))
            << line;
        break;
    }
  }
  EXPECT_EQ(parse_errors, 240 / 7);
  // asked.at() above throws for an id that was never sent, so equal sizes mean that no request
  // went unanswered, and the counts below rule out a second answer.
  EXPECT_EQ(answered.size(), asked.size());
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
}

// A client that stops reading: the replies are dropped, the loop still reads its input to the
// end and returns.
TEST(StdioLoop, AnOutputThatFailsEndsNothingButTheReplies) {
  // By default SIGPIPE would kill the test process at the first write. Ignored, it lets writev
  // fail with EPIPE, which write_line reports as false. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // every write fails with EPIPE
  std::FILE* input_file = ::fdopen(in[0], "r");
  std::FILE* output_file = ::fdopen(out[1], "w");
  std::string input;
  // Odd ids are pings and even ones tool calls. The first ping's write already fails; from then on
  // the queue drops lines instead of waiting for room, so the remaining requests cannot block on
  // an output nobody reads.
  for (int id = 1; id <= 200; ++id) {
    input +=
        R"({"id":)" + std::to_string(id) +
        (id % 2 ? R"(,"method":"ping"})" : R"(,"method":"tools/call","params":{"name":"mesh"}})");
    input += "\n";
  }
  std::thread feeder([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  StdioOptions options;
  options.rpc_port = util::testing::refusing_port();
  options.data_dir = "/nonexistent";
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  boost::asio::thread_pool runtime(2);
  run_stdio(runtime.get_executor(), options, input_file, output_file);
  runtime.join();
  feeder.join();
  // Everything was read: the input is at its end.
  EXPECT_EQ(std::fgetc(input_file), EOF);
  // fgetc also returns EOF for a read error; feof tells the end of the input apart from that.
  EXPECT_TRUE(std::feof(input_file));
  std::fclose(input_file);
  std::fclose(output_file);
}

// Once the output has failed no answer can reach the client: at the end of the input the loop
// ends without waiting for a request that the engine never answers.
TEST(StdioLoop, AFailedOutputCutsOffTheRequestsStillRunningAtTheEnd) {
  std::signal(SIGPIPE, SIG_IGN);
  tools::testing::StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // Keeps the engine's answer back, so the whoami call below is still running when the input ends.
  engine.hold("LocalDevice");
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // every write fails with EPIPE
  std::FILE* input_file = ::fdopen(in[0], "r");
  std::FILE* output_file = ::fdopen(out[1], "w");
  // The ping has to come first: the reading thread writes its reply itself, so the output is
  // marked as failed before the second line is read. At the end of the input the loop then cancels
  // the running call; without that it would wait for an answer that never comes.
  const std::string input = R"({"id":1,"method":"ping"})"
                            "\n"
                            R"({"id":2,"method":"tools/call","params":{"name":"whoami"}})"
                            "\n";
  std::thread feeder([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  StdioOptions options;
  options.rpc_port = engine.port();
  options.data_dir = "/nonexistent";
  options.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return tools::testing::StandInEngine::token();
    return std::nullopt;
  };
  boost::asio::thread_pool runtime(2);
  // Returning at all is the check, so nothing is compared afterwards.
  run_stdio(runtime.get_executor(), options, input_file, output_file);
  runtime.join();
  feeder.join();
  std::fclose(input_file);
  std::fclose(output_file);
}

TEST(StdioLoop, InitializeAnswersTheAskedVersionWhenSupported) {
  struct Case {
    std::string params;
    std::string version;
  };
  // A supported version is echoed. An unsupported one, even a later date such as 2025-11-25, gets
  // the default instead of an error, and so do a version that is no string and null params.
  for (const auto& c :
       {Case{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        Case{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        Case{R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
        Case{R"({"protocolVersion":7})", "2025-06-18"}, Case{"null", "2025-06-18"}}) {
    const auto lines = serve(R"({"id":1,"method":"initialize","params":)" + c.params + "}\n");
    ASSERT_EQ(lines.size(), 1u);
    const auto result = json::parse(lines[0]).at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion"), json::value(c.version)) << c.params;
    // A JSON object here iterates in the order its members were inserted, so this compares the
    // order of the keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& member : result) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                              "instructions"}));
    EXPECT_EQ(json::serialize(result.at("capabilities")), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::serialize(result.at("serverInfo")), R"({"name":"rovedizi","version":"0.4.0"})");
    EXPECT_TRUE(result.at("instructions")
                    .as_string()
                    .starts_with("Rovedizi runs coding agents in chats, each hosted on a device, "
                                 "optionally in a project "
                                 "(a folder on that specific device)."));
  }
}

TEST(StdioLoop, ShapesAToolsValueIntoTextImageAndStructuredContent) {
  struct Case {
    std::string value;
    std::string result;
  };
  // A value that is not an object is wrapped as {"result": value}, since the structured form is an
  // object. From an object, _mcpText and _mcpImage are taken out even when their types are wrong:
  // {"_mcpText":7,"a":1} leaves {"a":1}, and the text falls back to that remainder, indented by
  // two spaces. An image whose data is not a string is dropped, and one without a type becomes
  // image/png.
  const std::vector<Case> cases = {
      {R"("plain")",
       R"({"content":[{"type":"text","text":"plain"}],"structuredContent":{"result":"plain"},"isError":false})"},
      {R"({"_mcpText":"shown","a":1})",
       R"({"content":[{"type":"text","text":"shown"}],"structuredContent":{"a":1},"isError":false})"},
      {R"({"_mcpImage":{"data":"QUJD"},"a":1})",
       R"({"content":[{"type":"text","text":"{\n  \"a\": 1\n}"},{"type":"image","data":"QUJD","mimeType":"image/png"}],"structuredContent":{"a":1},"isError":false})"},
      {R"({"_mcpImage":{"data":"QUJD","mimeType":"image/jpeg"},"_mcpText":"t"})",
       R"({"content":[{"type":"text","text":"t"},{"type":"image","data":"QUJD","mimeType":"image/jpeg"}],"structuredContent":{},"isError":false})"},
      {R"({"_mcpImage":{"data":5},"a":1})",
       R"({"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"structuredContent":{"a":1},"isError":false})"},
      {R"({"_mcpText":7,"a":1})",
       R"({"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"structuredContent":{"a":1},"isError":false})"},
      {"[1]",
       R"({"content":[{"type":"text","text":"[\n  1\n]"}],"structuredContent":{"result":[1]},"isError":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::serialize(tool_result(json::parse(c.value))), c.result) << c.value;
  }
}

TEST(StdioLoop, ListsToolsByContextAndReportsAMissingEngineAsAToolFailure) {
  const std::string list = "{\"id\":1,\"method\":\"tools/list\"}\n";
  auto count = [](const std::vector<std::string>& lines) {
    return json::parse(lines.at(0)).at("result").at("tools").as_array().size();
  };
  // A chat id adds 6 tools to the 43, and an automation run 2 more. The variable is not read as a
  // truth value: "0" marks a run, while an empty one counts as none. These totals change with the
  // catalogue, as does the 43 in the test of both ways.
  EXPECT_EQ(count(serve(list)), 43u);
  EXPECT_EQ(count(serve(list, {}, "chat-1")), 49u);
  EXPECT_EQ(count(serve(list, {{"ROVEDIZI_AUTOMATION_RUN", "0"}}, "chat-1")), 51u);
  EXPECT_EQ(count(serve(list, {{"ROVEDIZI_AUTOMATION_RUN", ""}}, "chat-1")), 49u);

  const auto lines = serve(R"({"id":2,"method":"tools/call","params":{"name":"whoami"}})"
                           "\n");
  ASSERT_EQ(lines.size(), 1u);
  const auto result = json::parse(lines[0]).at("result").as_object();
  // An unreachable engine is a failed tool call, not a JSON-RPC error, so the frame still has a
  // result.
  EXPECT_EQ(result.at("isError"), true);
  EXPECT_FALSE(result.contains("structuredContent"));
  const std::string text(result.at("content").at(0).at("text").as_string());
  // The port and the transport's message vary between runs, so only the fixed parts of the text
  // are compared.
  EXPECT_TRUE(text.starts_with("no Rovedizi engine reachable at ws://127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with(") — is Rovedizi running?")) << text;
  EXPECT_NE(text.find("(transport: "), std::string::npos) << text;
}

TEST(StdioLoop, ToolsRefuseBadArgumentsBeforeAnyEngineCall) {
  // No engine listens here: each answer comes from the tool's own checks.
  auto text_of = [](const std::string& name, const std::string& arguments,
                    std::optional<std::string> chat) {
    // The arguments are spliced in as raw text, so a case can send an array or the same key twice,
    // which a built JSON object could not hold.
    const auto request = R"({"id":1,"method":"tools/call","params":{"name":")" + name +
                         R"(","arguments":)" + arguments + "}}";
    const auto lines = serve(request + "\n", {}, chat);
    return std::string(
        json::parse(lines.at(0)).at("result").at("content").at(0).at("text").as_string());
  };
  struct Case {
    std::string name;
    std::string arguments;
    // The chat id the session runs with; none leaves out the tools that need a chat.
    std::optional<std::string> chat;
    std::string text;
  };
  // Blank text counts as missing for a path, an app name and a message. Enum values are matched by
  // exact case, so Side is refused where side is known. In the wait_for_turn case the repeated x
  // passes unnoticed, and the error is about the type of chat. get_app_state refuses an array
  // outright, while read_chat refuses one for its length.
  const std::vector<Case> cases = {
      {"design_open", "{}", std::nullopt,
       "The design tools work only for an agent Rovedizi launched in a chat (ROVEDIZI_CHAT_ID "
       "is not set)"},
      {"design_open", R"({"path":"  "})", "chat-1",
       "design_open needs a path, e.g. designs/home.html (or canvas: true)"},
      {"get_app_state", "[]", std::nullopt, "get_app_state takes an object of arguments"},
      {"click", R"({"app":" "})", std::nullopt, "click needs `app`: the app's name"},
      {"simulator_screenshot", R"({"platform":"ios"})", std::nullopt,
       "id is required: an id or name from simulator_list"},
      {"show_html", "{}", "chat-1", "show_html's arguments are invalid: missing field `title`"},
      {"html_preview", R"({"html":"<p>x</p>","path":"a.html"})", "chat-1",
       "Pass html or path, not both."},
      {"show_visual", R"({"script":"s","title":"t","assets":{".x":"a"}})", "chat-1",
       "asset name '.x' must be a plain file name (letters, digits, '.', '-', '_')"},
      {"link_pull_request", R"({"url":5})", "chat-1", "url is required"},
      {"create_chat", R"({"kind":"chat","parent":"x"})", std::nullopt,
       "kind chat cannot have a parent"},
      {"create_chat", R"({"kind":"Side"})", std::nullopt,
       "invalid arguments: unknown variant `Side`, expected `chat` or `side`"},
      {"send_message", R"({"chat":"x","text":" \n "})", std::nullopt, "text is empty"},
      {"create_chats", R"({"requests":[]})", std::nullopt,
       "requests must contain between 1 and 32 items"},
      {"respond_to_input", R"({"chat":"x","answers":[{"question_id":"q"}]})", std::nullopt,
       "invalid arguments: missing field `labels`"},
      // A member sent twice is refused; a repeated key that names no member is not.
      {"get_chat", R"({"chat":"a","chat":"b"})", std::nullopt,
       "invalid arguments: duplicate field `chat`"},
      {"wait_for_turn", R"({"chat":5,"x":1,"x":2})", std::nullopt,
       "invalid arguments: invalid type: integer `5`, expected a string"},
      {"read_chat", R"(["a",1,2,true,false,null])", std::nullopt,
       "invalid arguments: invalid length 6, expected fewer elements in array"},
      {"create_automation", R"({"automation":null})", std::nullopt, "automation must be an object"},
      {"update_automation_memory", "{}", std::nullopt, "content is required"},
      {"update_automation_memory", R"({"content":"c"})", std::nullopt, "name the automation"},
  };
  // The whole text is compared, so rewording a refusal means changing its case here too.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.name, c.arguments, c.chat), c.text) << c.name;
}

}  // namespace
}  // namespace rovedizi::mcp::protocol
