// The `rovedizi-engine mcp` process beside its anchors, one line client driving all of them over
// their standard streams in one run:
//
// - Round trips (ping, tools/list, a tool call refused before any engine call) against a server
//   built on the MCP SDK's low-level `Server` with a 60 KB tool catalogue; and pings with 64 in
//   flight. Goal: each at least 3x the anchor.
// - read_chat of a 5,000-entry transcript (one reset frame of about 4.4 MB: receive, check,
//   page 40) against jq printing the same page of 40 from the same frame on disk. Goal: 10x
//   faster than jq.
// - tools/call round trips to one child server (a small SDK server with an echo tool), through
//   the `mcp` process of an automation run (the run's tools relayed), beside the same child
//   called directly and through a relay made of the SDK's `Client` and `Server`. Goal: relayed
//   calls at least 2x as fast as through the SDK relay.
//
// The engine side of the `mcp` process is a stand-in RPC service on 127.0.0.1 (chats, the
// transcript frame and the run's tools), so the figures are the `mcp` process's own. The SDK
// is installed with npm into the build tree on the first run; node and jq come from the system.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/run_on.h"
#include "chat_doc/transcript_delta.h"
#include "harness/testing/live_run.h"
#include "process/blocking_child.h"
#include "process/spawn.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "tests/testing/engine_executable.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace process = rovedizi::process;
using namespace rovedizi;

constexpr std::string_view kToken = "bench-token-0123456789abcdef";
constexpr std::size_t kEntries = 5000;

// The anchor of the round trips: the SDK's low-level Server with about 60 KB of tools; a call
// without its "chat" argument fails as the engine's read_chat does.
constexpr std::string_view kAnchorServer = R"JS(
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";
const tools = [];
while (JSON.stringify(tools).length < 60000) {
  tools.push({ name: `tool_${tools.length}`, description: "d".repeat(1000),
               inputSchema: { type: "object", properties: { chat: { type: "string" } },
                              required: ["chat"] } });
}
const server = new Server({ name: "anchor", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (typeof request.params.arguments?.chat !== "string")
    return { content: [{ type: "text", text: "missing field `chat`" }], isError: true };
  return { content: [{ type: "text", text: "ok" }] };
});
await server.connect(new StdioServerTransport());
)JS";

// The child of the relay cases: one echo tool.
constexpr std::string_view kEchoServer = R"JS(
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";
const server = new Server({ name: "echo", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: [{
  name: "echo", description: "Echoes its text",
  inputSchema: { type: "object", properties: { text: { type: "string" } } } }] }));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: String(request.params.arguments?.text ?? "") }] }));
await server.connect(new StdioServerTransport());
)JS";

// The relay anchor: a Server whose tools are a Client's, connected to the echo child.
constexpr std::string_view kSdkRelay = R"JS(
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";
const client = new Client({ name: "relay", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath,
                                                args: [process.argv[2]] }));
const server = new Server({ name: "relay", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => await client.listTools());
server.setRequestHandler(CallToolRequestSchema, async (request) =>
  await client.callTool(request.params));
await server.connect(new StdioServerTransport());
)JS";

// read_chat's answer, from the frame on disk: the last 40 messages with read_chat's members (the
// text parts that are not blank joined by a blank line, the time also in ISO form), the counts,
// and the latest open question of the whole transcript, printed as indented JSON as read_chat
// prints its answer. jq reads every entry, as read_chat checks every entry, but builds only
// the page.
constexpr std::string_view kJqPageProgram = R"JQ(
.reset as $r | ($r | length) as $n | ([$n - 40, 0] | max) as $start
| {chatId: "c1", title: "A long chat", total: $n, returned: ($n - $start),
   olderRemaining: $start, newerSkipped: 0,
   pendingInput: ([$r[].parts[] | select(.kind == "input" and .resolved != true)] | last),
   messages: [$r[$start:][] | {id, role, createdAt,
     createdAtIso: (.createdAt / 1000 | floor | todate), deviceId, status,
     text: ([.parts[] | select(.kind == "text" and (.text | test("\\S"))) | .text]
            | join("\n\n"))}]}
)JQ";

// A process spoken to in JSON lines over its standard streams, from the benchmark thread.
class LineChild {
 public:
  explicit LineChild(process::ChildCommand command) {
    command.stdin_mode = process::Stdio::Pipe;
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Null;
    command.new_process_group = true;
    auto spawned = process::spawn_process(command);
    if (!spawned) throw std::runtime_error(command.program + ": " + spawned.error().message());
    child_ = std::move(*spawned);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() {
    child_.stdin_pipe.reset();
    ::kill(-child_.pid, SIGKILL);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
  }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (written < text.size()) {
      auto n = ::write(child_.stdin_pipe.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the child's input closed");
      written += static_cast<std::size_t>(n);
    }
  }

  // The next line that is not a notification.
  std::string_view reply() {
    for (;;) {
      auto line = read_line();
      if (line.find(R"("method":"notifications/)") == std::string_view::npos) return line;
    }
  }

  std::string_view call(std::string_view line) {
    send(line);
    return reply();
  }

  void initialize() {
    auto reply = call(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0.0"}}})");
    if (reply.find("\"result\"") == std::string_view::npos)
      throw std::runtime_error("initialize failed: " + std::string(reply));
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

 private:
  std::string_view read_line() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    std::size_t scanned = 0;
    for (;;) {
      auto end = buffer_.find('\n', scanned);
      if (end != std::string::npos) {
        consumed_ = end + 1;
        return std::string_view(buffer_).substr(0, end);
      }
      scanned = buffer_.size();
      char chunk[65536];
      auto n = ::read(child_.stdout_pipe.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the child's output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  process::SpawnedProcess child_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// A stream of one item, sent as prepared text.
class OnceStream : public rpc::RpcStream {
 public:
  explicit OnceStream(rpc::SharedText text) : text_(std::move(text)) {}
  bool latest_state() const override { return true; }
  asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (!text_) co_return std::nullopt;
    co_return std::exchange(text_, nullptr);
  }
  asio::awaitable<std::optional<json::value>> next() override { co_return std::nullopt; }

 private:
  rpc::SharedText text_;
};

// What the `mcp` process asks of the engine here: the chats, one chat's transcript, this
// device, and an automation run's tools.
class StandInEngine : public rpc::RpcService {
 public:
  StandInEngine(rpc::SharedText chats, rpc::SharedText frame, json::value run_tools)
      : chats_(std::move(chats)), frame_(std::move(frame)), run_tools_(std::move(run_tools)) {}

  asio::awaitable<rpc::RpcReply> call(std::string_view method, json::value) override {
    if (method == "WatchChats")
      co_return rpc::RpcReply::stream(std::make_unique<OnceStream>(chats_));
    if (method == "WatchDocMessages")
      co_return rpc::RpcReply::stream(std::make_unique<OnceStream>(frame_));
    if (method == "LocalDevice") co_return rpc::RpcReply::value(json::object{{"deviceId", "d1"}});
    if (method == "GetAutomationRunTools") co_return rpc::RpcReply::value(run_tools_);
    co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
  }

 private:
  rpc::SharedText chats_;
  rpc::SharedText frame_;
  json::value run_tools_;
};

// A transcript of `count` entries, users and assistants in turn, about 940 bytes each as JSON.
std::vector<chat_doc::SessionMessageEntry> transcript(std::size_t count) {
  using chat_doc::MessagePart;
  std::vector<chat_doc::SessionMessageEntry> entries;
  entries.reserve(count);
  const std::string words =
      "The build of the parser fails on the nested template case; here is what I found after "
      "reading the grammar and the failing test. ";
  for (std::size_t i = 0; i < count; ++i) {
    chat_doc::SessionMessageEntry entry;
    entry.id = "entry-" + std::to_string(i);
    entry.created_at = 1'760'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    entry.device_id = "d1";
    entry.status = chat_doc::EntryStatus::Complete;
    std::string text;
    while (text.size() < 640) text += words;
    if (i % 2 == 0) {
      entry.role = chat_doc::EntryRole::User;
      entry.parts.push_back({MessagePart::Text{entry.id + "-t", std::to_string(i) + " " + text}});
    } else {
      entry.role = chat_doc::EntryRole::Assistant;
      entry.parts.push_back({MessagePart::Reasoning{entry.id + "-r", text.substr(0, 120)}});
      entry.parts.push_back({MessagePart::Text{entry.id + "-t", std::to_string(i) + " " + text}});
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string json_line(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

std::string tool_call(int id, std::string_view name, std::string_view arguments) {
  return json_line(
      id, "tools/call",
      R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(arguments) + "}");
}

struct Setup {
  bench::IoThread engine;
  util::TaskTracker tasks{engine.context.get_executor()};
  fs::path work;
  fs::path frame_file;
  std::size_t frame_bytes = 0;
  std::unique_ptr<LineChild> mcp;        // a chat's `mcp` process
  std::unique_ptr<LineChild> run_mcp;    // an automation run's, with the echo child as its tool
  std::unique_ptr<LineChild> anchor;     // the SDK server with 60 KB of tools
  std::unique_ptr<LineChild> echo;       // the echo child, called directly
  std::unique_ptr<LineChild> sdk_relay;  // the echo child through the SDK's Client and Server

  Setup() {
    spdlog::set_level(spdlog::level::warn);
    // The inspector brings the SDK (1.32.2) with it, as in the tests.
    const fs::path npm_dir = fs::path(ROVEDIZI_BENCH_NPM_DIR) / "npm-mcp-inspector";
    std::string why;
    if (!harness::testing::npm_install(npm_dir, "@modelcontextprotocol/inspector@0.15.0",
                                       "mcp-inspector", why))
      throw std::runtime_error("npm could not install the MCP SDK: " + why);
    work = npm_dir;  // beside node_modules, so that the scripts' imports resolve
    write(work / "anchor-server.mjs", kAnchorServer);
    write(work / "echo-server.mjs", kEchoServer);
    write(work / "sdk-relay.mjs", kSdkRelay);

    auto entries = transcript(kEntries);
    chat_doc::TranscriptFrame reset{chat_doc::TranscriptFrame::Reset{entries}};
    auto frame =
        json::serialize(chat_doc::transcript_delta::write_frame(reset, std::nullopt, std::nullopt));
    frame_bytes = frame.size();
    frame_file = work / "frame.json";
    write(frame_file, frame);
    // A chat row as WatchChats writes one: the `mcp` process refuses a row without its times.
    auto chats = json::serialize(json::array{json::object{{"id", "c1"},
                                                          {"deviceId", "d1"},
                                                          {"title", "A long chat"},
                                                          {"archived", false},
                                                          {"createdAt", "2026-12-01T10:00:00Z"}}});
    json::object child{{"name", "child"},
                       {"command", "node"},
                       {"args", json::array{(work / "echo-server.mjs").string()}}};
    auto service =
        std::make_shared<StandInEngine>(std::make_shared<const std::string>(std::move(chats)),
                                        std::make_shared<const std::string>(std::move(frame)),
                                        json::object{{"servers", json::array{child}}});
    auto listener = rpc::listen_loopback(engine.context.get_executor(), 0);
    if (!listener) throw std::runtime_error("listen: " + listener.error().message());
    const auto port = listener->local_endpoint().port();
    asio::post(engine.context, [this, listener = std::move(*listener), service]() mutable {
      tasks.spawn(rpc::server::accept_loop(std::move(listener), service,
                                           std::make_shared<const std::string>(kToken)),
                  "stand-in engine");
    });

    mcp = std::make_unique<LineChild>(mcp_command(port, false));
    run_mcp = std::make_unique<LineChild>(mcp_command(port, true));
    anchor = std::make_unique<LineChild>(node(work / "anchor-server.mjs"));
    echo = std::make_unique<LineChild>(node(work / "echo-server.mjs"));
    auto relay = node(work / "sdk-relay.mjs");
    relay.arg((work / "echo-server.mjs").string());
    sdk_relay = std::make_unique<LineChild>(std::move(relay));
    for (auto* child : {mcp.get(), run_mcp.get(), anchor.get(), echo.get(), sdk_relay.get()})
      child->initialize();
    // The run's child is listed once it is up.
    for (int attempt = 0;; ++attempt) {
      auto listed = std::string(run_mcp->call(json_line(1, "tools/list", "{}")));
      if (listed.find("child__echo") != std::string::npos) break;
      if (attempt == 100) throw std::runtime_error("the run's child tool was never listed");
      ::usleep(100'000);
    }
  }

  // Ends the children; the stand-in engine's thread runs until the process exits.
  void stop_children() {
    mcp.reset();
    run_mcp.reset();
    anchor.reset();
    echo.reset();
    sdk_relay.reset();
  }

  process::ChildCommand mcp_command(std::uint16_t port, bool automation_run) const {
    process::ChildCommand command(tests::engine_executable());
    command.arg("mcp");
    command.set_env("VEDADERI_ZEV_IROD", std::to_string(port));
    command.set_env("ROVEDIZI_DATA_DIR", (work / "data").string());
    command.set_env("ROVEDIZI_CHAT_ID", automation_run ? "run-chat" : "c0");
    command.set_env("ROVEDIZI_DEVICE_ID", "d1");
    command.set_env("ROVEDIZI_IPC_TOKEN", std::string(kToken));
    command.remove_env("ROVEDIZI_IPC_TOKEN_FILE");
    if (automation_run)
      command.set_env("ROVEDIZI_AUTOMATION_RUN", "1");
    else
      command.remove_env("ROVEDIZI_AUTOMATION_RUN");
    return command;
  }

  static process::ChildCommand node(const fs::path& script) {
    process::ChildCommand command("/usr/bin/env");
    command.arg("node").arg(script.string());
    return command;
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
};

// Made once and never destroyed (its server thread runs to the end); the children are ended
// at exit.
Setup& setup() {
  static Setup* instance = [] {
    auto* made = new Setup();
    std::atexit([] { setup().stop_children(); });
    return made;
  }();
  return *instance;
}

LineChild& round_trip_target(benchmark::State& state) {
  auto& s = setup();
  state.SetLabel(state.range(0) == 0 ? "rovedizi mcp" : "SDK Server, 60 KB of tools");
  return state.range(0) == 0 ? *s.mcp : *s.anchor;
}

void check(benchmark::State& state, std::string_view reply, std::string_view expected) {
  if (reply.find(expected) == std::string_view::npos)
    state.SkipWithError(("unexpected reply: " + std::string(reply.substr(0, 300))).c_str());
}

void BM_Ping(benchmark::State& state) {
  auto& child = round_trip_target(state);
  int id = 100;
  for (auto _ : state) {
    auto reply = child.call(json_line(++id, "ping", "{}"));
    if (reply.find("\"result\"") == std::string_view::npos) {
      check(state, reply, "\"result\"");
      break;
    }
  }
}
BENCHMARK(BM_Ping)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ToolsList(benchmark::State& state) {
  auto& child = round_trip_target(state);
  int id = 100;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = child.call(json_line(++id, "tools/list", "{}"));
    bytes = reply.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsList)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// read_chat without its chat: refused by the argument check, before any engine call.
void BM_RefusedToolCall(benchmark::State& state) {
  auto& child = round_trip_target(state);
  int id = 100;
  for (auto _ : state) {
    auto reply = child.call(tool_call(++id, state.range(0) == 0 ? "read_chat" : "tool_0", "{}"));
    if (reply.find("isError") == std::string_view::npos) {
      check(state, reply, "isError");
      break;
    }
  }
}
BENCHMARK(BM_RefusedToolCall)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 pings in flight at any time.
void BM_PingsInFlight(benchmark::State& state) {
  auto& child = round_trip_target(state);
  constexpr int kWindow = 64;
  constexpr int kBatch = 2000;
  int id = 100;
  for (auto _ : state) {
    int sent = 0;
    int read = 0;
    auto ping = [&] {
      child.send(json_line(++id, "ping", "{}"));
      ++sent;
    };
    while (sent < kWindow) ping();
    while (read < kBatch) {
      child.reply();
      ++read;
      if (sent < kBatch) ping();
    }
  }
  state.counters["pings_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingsInFlight)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// read_chat's mean time in its last run, for the anchor's case after it.
double read_chat_ms = 0;

void BM_ReadChat(benchmark::State& state) {
  auto& s = setup();
  int id = 100;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto reply = s.mcp->call(tool_call(++id, "read_chat", R"({"chat":"c1","limit":40})"));
    bytes = reply.size();
    if (reply.find(R"(\"total\": 5000)") == std::string_view::npos) {
      check(state, reply, R"(\"total\": 5000)");
      break;
    }
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  read_chat_ms =
      state.iterations() > 0 ? took.count() / static_cast<double>(state.iterations()) : 0;
  state.counters["frame_bytes"] = static_cast<double>(s.frame_bytes);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // Unlike the round trips above, this case's anchor is no MCP SDK server.
  state.SetLabel("rovedizi mcp; anchor: jq (BM_ReadChatJq), not the SDK");
}
BENCHMARK(BM_ReadChat)->UseRealTime()->Unit(benchmark::kMillisecond);

// jq reading the frame from disk and printing the same page; `read_chat_speedup` is this case's
// time over read_chat's in the same run.
void BM_ReadChatJq(benchmark::State& state) {
  auto& s = setup();
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    process::ChildCommand command("/usr/bin/env");
    command.arg("jq").arg(std::string(kJqPageProgram)).arg(s.frame_file.string());
    command.stderr_mode = process::Stdio::Null;
    process::BlockingChildOptions options;
    options.max_output = 64 * 1024 * 1024;
    auto child = process::BlockingChild::start(std::move(command), options);
    if (!child) {
      state.SkipWithError("jq did not start");
      break;
    }
    child->wait_output(process::BlockingChild::Clock::now() + std::chrono::minutes(2));
    const int status = child->reap();
    bytes = child->output(process::BlockingChild::Stream::Stdout).size();
    if (status != 0 || bytes == 0) {
      state.SkipWithError("jq failed");
      break;
    }
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  const double jq_ms =
      state.iterations() > 0 ? took.count() / static_cast<double>(state.iterations()) : 0;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  if (read_chat_ms > 0) state.counters["read_chat_speedup"] = jq_ms / read_chat_ms;
  state.SetLabel("anchor of read_chat: jq paging the last 40 from the frame on disk, not the SDK");
}
BENCHMARK(BM_ReadChatJq)->UseRealTime()->Unit(benchmark::kMillisecond);

// tools/call of the echo child: 0 through the run's `mcp` process, 1 direct, 2 through the
// SDK relay.
void BM_RelayedCall(benchmark::State& state) {
  auto& s = setup();
  const auto mode = state.range(0);
  LineChild& child = mode == 0 ? *s.run_mcp : mode == 1 ? *s.echo : *s.sdk_relay;
  const std::string_view name = mode == 0 ? "child__echo" : "echo";
  state.SetLabel(mode == 0 ? "through rovedizi mcp" : mode == 1 ? "direct" : "SDK Client+Server");
  int id = 100;
  for (auto _ : state) {
    auto reply = child.call(tool_call(++id, name, R"({"text":"hello"})"));
    if (reply.find("hello") == std::string_view::npos) {
      check(state, reply, "hello");
      break;
    }
  }
}
BENCHMARK(BM_RelayedCall)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
