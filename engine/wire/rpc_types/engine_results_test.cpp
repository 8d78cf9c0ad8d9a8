#include "engine/wire/rpc_types/engine_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::written;

TEST(EngineResultsWrite, EngineInfoAndSettings) {
  EngineInfo info;
  info.deviceId = "d";
  EXPECT_EQ(written(info), R"({"deviceId":"d","workspaceScope":"local"})");
  info.workspaceScope = WorkspaceScope::development;
  info.cursorSdkVersion = "0.1";
  info.capabilities.push_back("voice");
  EXPECT_EQ(written(info),
            R"({"deviceId":"d","workspaceScope":"development","cursorSdkVersion":"0.1",)"
            R"("capabilities":["voice"]})");
  EXPECT_EQ(written(MeshSettings{}), R"({"agents":true,"refusing":[]})");
  EXPECT_EQ(written(CommitCreditSettings{true, false}), R"({"enabled":true,"cloud":false})");
}

TEST(EngineResultsWrite, ConsolesAndCanvas) {
  DesignConsoleEntry plain;
  plain.level = "log";
  plain.message = "m";
  plain.at = 1700000000123;
  DesignConsoleEntry thrown = plain;
  thrown.level = "error";
  thrown.source = "app.js";
  thrown.line = 12;
  thrown.stack = "at f";
  thrown.uncaught = true;
  DesignConsoleResult result{{plain, thrown}, {}};
  EXPECT_EQ(written(result),
            R"({"entries":[{"level":"log","message":"m","at":1700000000123},)"
            R"({"level":"error","message":"m","source":"app.js","line":12,"stack":"at f",)"
            R"("uncaught":true,"at":1700000000123}]})");
  result.entries.clear();
  result.page = testing::json(R"({"title":"T","size":[1,2]})");
  EXPECT_EQ(written(result), R"({"entries":[],"page":{"title":"T","size":[1,2]}})");

  EXPECT_EQ(
      written(
          std::vector<PageConsoleEntry>{{"warn", "w", {}, {}}, {"log", "l", std::string("s"), 3u}}),
      R"([{"level":"warn","message":"w"},{"level":"log","message":"l","source":"s","line":3}])");
  EXPECT_EQ(written(DesignCanvasWriteResult{false, {}}), R"({"written":false,"hash":null})");
  EXPECT_EQ(written(DesignCanvasWriteResult{true, std::string("ab")}),
            R"({"written":true,"hash":"ab"})");
}

}  // namespace
}  // namespace rovedizi::rpc_types
