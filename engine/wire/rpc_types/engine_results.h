#pragma once

// Results of EngineInfo, the mesh and commit-credit settings, and the design and HTML console
// and canvas answers.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class WorkspaceScope { local, synced, development };
ROVEDIZI_WIRE_WORDS(WorkspaceScope, "local", "synced", "development")

struct EngineInfo {
  std::string deviceId;
  WorkspaceScope workspaceScope = WorkspaceScope::local;
  Omitted<std::string> cursorSdkVersion;
  OmittedIfEmpty<std::vector<std::string>> capabilities;  // device capability ids
};

// GetMeshSettings and each WatchMeshSettings item.
struct MeshSettings {
  bool agents = true;
  std::vector<std::string> refusing;  // ascending device ids
};

// GetCommitCredit and SetCommitCredit.
struct CommitCreditSettings {
  bool enabled = false;
  bool cloud = false;
};

struct DesignConsoleEntry {
  std::string level;
  std::string message;
  Omitted<std::string> source;
  Omitted<std::uint32_t> line;
  Omitted<std::string> stack;
  TrueOnly uncaught;
  std::uint64_t at = 0;  // as the design broker records it
};

// DesignConsole.
struct DesignConsoleResult {
  std::vector<DesignConsoleEntry> entries;
  Omitted<boost::json::value> page;  // the page value reported when the design loaded
};

// One console line of a previewed HTML page (the "console" of the PreviewHtml reply).
struct PageConsoleEntry {
  std::string level;
  std::string message;
  Omitted<std::string> source;
  Omitted<std::uint32_t> line;
};

// WriteDesignCanvas.
struct DesignCanvasWriteResult {
  bool written = false;
  OrNull<std::string> hash;
};

BOOST_DESCRIBE_STRUCT(EngineInfo, (), (deviceId, workspaceScope, cursorSdkVersion, capabilities))
BOOST_DESCRIBE_STRUCT(MeshSettings, (), (agents, refusing))
BOOST_DESCRIBE_STRUCT(CommitCreditSettings, (), (enabled, cloud))
BOOST_DESCRIBE_STRUCT(DesignConsoleEntry, (), (level, message, source, line, stack, uncaught, at))
BOOST_DESCRIBE_STRUCT(DesignConsoleResult, (), (entries, page))
BOOST_DESCRIBE_STRUCT(PageConsoleEntry, (), (level, message, source, line))
BOOST_DESCRIBE_STRUCT(DesignCanvasWriteResult, (), (written, hash))

}  // namespace rovedizi::rpc_types
