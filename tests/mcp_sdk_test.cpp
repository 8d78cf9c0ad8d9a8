// `rovedizi-engine mcp` driven by the MCP TypeScript SDK's own client and by the MCP inspector
// CLI (npm packages installed once in the build tree), against a real engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "harness/testing/live_run.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::RunningEngine;

// Connects over stdio, lists the tools, calls whoami and prints what it saw as one JSON line.
constexpr std::string_view kClientScript = R"JS(
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
const transport = new StdioClientTransport({ command: process.argv[2], args: ["mcp"], env: process.env });
const client = new Client({ name: "sdk-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const who = await client.callTool({ name: "whoami", arguments: {} });
console.log(JSON.stringify({ tools: listed.tools.length, server: client.getServerVersion(), who }));
await client.close();
)JS";

// The last line of a child's output that parses as JSON.
json::value last_json_line(const std::string& out) {
  json::value found;
  std::size_t start = 0;
  for (std::size_t end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    boost::system::error_code ec;
    auto value = json::parse(out.substr(start, end - start), ec);
    if (!ec) found = std::move(value);
  }
  return found;
}

TEST(McpSdk, TheSdkClientAndTheInspectorDriveTheServer) {
  // The inspector brings the SDK with it; both run offline once installed.
  const fs::path npm_dir = fs::path(ROVEDIZI_E2E_WORK_DIR) / "npm-mcp-inspector";
  std::string why;
  auto inspector = harness::testing::npm_install(npm_dir, "@modelcontextprotocol/inspector@0.15.0",
                                                 "mcp-inspector", why);
  if (!inspector) GTEST_SKIP() << "npm cannot install the MCP inspector: " << why;
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  auto env = tests::mcp_env(engine);

  // Beside node_modules, so that the SDK's package names resolve.
  const auto script = npm_dir / "sdk-client.mjs";
  std::ofstream(script) << kClientScript;
  app::testing::Child client({"/usr/bin/env", "node", script.string(), tests::engine_executable()},
                             app::testing::environment_with(env), dir.path());
  ASSERT_EQ(client.wait_exit(std::chrono::seconds(120)), 0) << client.err();
  const auto seen = last_json_line(client.out());
  ASSERT_TRUE(seen.is_object()) << client.out() << client.err();
  EXPECT_EQ(seen.at("tools"), 43);
  EXPECT_EQ(seen.at("server").at("name"), "rovedizi");
  EXPECT_EQ(seen.at("who").at("structuredContent").at("localDeviceId"),
            json::value(engine.device_id()));

  app::testing::Child listing(
      {inspector->string(), "--cli", tests::engine_executable(), "mcp", "-e",
       "VEDADERI_ZEV_IROD=" + std::to_string(engine.port()), "-e",
       "ROVEDIZI_DATA_DIR=" + engine.data_dir().string(), "--method", "tools/list"},
      app::testing::environment_with(env), dir.path());
  ASSERT_EQ(listing.wait_exit(std::chrono::seconds(120)), 0) << listing.err();
  auto parsed = json::parse(listing.out());
  EXPECT_EQ(parsed.at("tools").as_array().size(), 43u);
}

}  // namespace
}  // namespace rovedizi
