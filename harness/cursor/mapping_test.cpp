// The pure parts of the Cursor adapter: tool calls, content frames, option defaults, the models
// mode's output, the catalog fingerprint and the adapter's fixed answers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

#include "harness/cursor/catalog_source.h"
#include "harness/cursor/cursor_harness.h"
#include "harness/cursor/frames.h"
#include "harness/cursor/store.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/json_read.h"

namespace rovedizi::harness::cursor {
namespace {

namespace json = boost::json;

// Compares the serialized call as exact text. Boost.JSON writes members in the order they were
// inserted, so the order in which `map_tool` fills a call, and which members it leaves out, are
// part of what is checked here.
TEST(CursorTools, EachToolTypeMapsToItsCall) {
  struct Case {
    const char* name;
    const char* args;
    const char* call;
  };
  const Case cases[] = {
      {"read", R"({"filePath":"a.cc"})", R"({"kind":"readFile","path":"a.cc"})"},
      {"write", R"({"path":"b","content":"x"})", R"({"kind":"writeFile","path":"b"})"},
      {"edit", R"({"file_path":"c"})", R"({"kind":"editFile","path":"c"})"},
      {"delete", R"({"path":"d"})",
       R"({"kind":"unknown","name":"Delete: d","input":{"path":"d"}})"},
      {"shell", R"({"command":"ls -la"})", R"({"kind":"exec","command":"ls -la"})"},
      {"grep", R"({"query":"foo","directory":"src"})",
       R"({"kind":"search","pattern":"foo","path":"src"})"},
      {"grep", R"({"pattern":"foo"})", R"({"kind":"search","pattern":"foo"})"},
      {"glob", R"({"globPattern":"*.h"})", R"({"kind":"glob","pattern":"*.h"})"},
      {"task", R"({"prompt":"dig"})",
       R"({"kind":"unknown","name":"Agent: dig","input":{"prompt":"dig"}})"},
      {"task", "null", R"({"kind":"unknown","name":"Agent"})"},
      {"mcp", R"({"serverName":"s","toolName":"t","input":{"a":1}})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"a":1}})"},
      {"mcp", R"({})", R"({"kind":"mcp","server":"","tool":"","input":null})"},
      {"webFetch", R"({"url":"https://x"})", R"({"kind":"webFetch","url":"https://x"})"},
      {"webSearch", R"({"search":"q"})", R"({"kind":"webSearch","query":"q"})"},
      {"updateTodos",
       R"({"todos":[{"content":"a","status":"in_progress"},{"text":"b","completed":true},"c"]})",
       R"({"kind":"todo","items":[{"text":"a","done":false,"status":"inProgress"},)"
       R"({"text":"b","done":true},{"text":"","done":false}]})"},
      {"updateTodos", R"({"items":{"not":"a list"}})", R"({"kind":"todo","items":[]})"},
      {"semSearch", R"({"q":1})", R"({"kind":"unknown","name":"semSearch","input":{"q":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // `json::parse` throws on malformed text, so each row's arguments must be valid JSON, as the
    // bare word `null` is.
    EXPECT_EQ(json::serialize(map_tool(c.name, json::parse(c.args)).value), c.call);
  }
}

// Gives the JSON of the events one frame yields. The vector starts empty on each call because
// `content_events` appends to what it is handed.
std::vector<std::string> shapes(const char* frame) {
  std::vector<AgentEvent> events;
  // The parsed tree is a temporary that dies at the end of this statement, while the events are
  // serialized after it. They must therefore own their text and hold no views into the frame.
  content_events(json::parse(frame).as_object(), events);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}

// A parent id shows up as "parentToolUseId" on content, while a usage frame naming the same parent
// comes out bare.
TEST(CursorFrames, ParentsWrapContentButNeverUsage) {
  auto text = shapes(R"({"ev":"text","text":"hi","parent":"t9"})");
  // An assertion rather than an expectation, since the next line indexes the vector and would read
  // past its end if it were empty.
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(text[0].find(R"("parentToolUseId":"t9")"), std::string::npos) << text[0];
  auto usage = shapes(R"({"ev":"usage","input":-3,"output":7,"parent":"t9"})");
  ASSERT_EQ(usage.size(), 1u);
  // The negative count -3 is raised to 0 and 7 passes unchanged. Matching the whole text also
  // shows that the "parent" left no trace.
  EXPECT_EQ(usage[0], R"({"type":"usage","inputTokens":0,"outputTokens":7})");
  // A failed top-level task: its call, its errored result, then the subagent's errored end.
  auto end =
      shapes(R"({"ev":"tool","phase":"end","id":"t1","name":"task","args":{},"error":true})");
  // No start frame was given before this end frame, yet the call comes first: `content_events`
  // keeps nothing between calls, so the end frame has to yield the call as well as its result.
  ASSERT_EQ(end.size(), 3u);
  EXPECT_NE(end[0].find(R"("type":"toolCall")"), std::string::npos);
  EXPECT_NE(end[1].find(R"("isError":true)"), std::string::npos) << end[1];
  EXPECT_NE(end[2].find(R"("status":"errored")"), std::string::npos) << end[2];
  // A blank task prompt asks nothing of the subagent; other phases give nothing.
  EXPECT_EQ(shapes(R"({"ev":"tool","phase":"start","id":"t2","name":"task","args":{"prompt":" "}})")
                .size(),
            1u);
  EXPECT_TRUE(shapes(R"({"ev":"tool","phase":"middle","id":"t3"})").empty());
}

// A text frame read without its tree gives what the tree gives; what the quick reader leaves
// (and every other frame) goes to the tree.
TEST(CursorFrames, TextFramesReadQuicklyAsTheTreeReadsThem) {
  // `quick` tells whether `streamed_text_event` must answer the line itself or return none, which
  // in the run loop sends the line on to `on_line` and its full parse.
  struct Case {
    const char* line;
    bool quick;
  };
  // Escapes, unknown nested members and a missing or non-string "text" are still answered quickly.
  // A repeated key, a lone surrogate, a fractional number and trailing bytes are left to the tree
  // reader. So is "status":"error", because `on_line` is where the run logs such a frame.
  const Case cases[] = {
      {R"({"ev":"text","text":"hi"})", true},
      {R"({"ev":"thinking","text":"hm","parent":"t1"})", true},
      {R"({"ev":"text","text":"caf\u00e9 \"q\"\n","parent":null})", true},
      {R"({"ev":"text"})", true},
      {R"({"ev":"text","text":7,"parent":{"id":"t1"}})", true},
      {R"({"text":"a","extra":{"deep":[1,{"x":null}]},"ev":"text"})", true},
      {R"({"ev":"text","status":"done","text":"a"})", true},
      {R"({"ev":"text","text":"a","text":"b"})", false},
      {R"({"ev":"text","text":"world \ud83d"})", false},
      {R"({"ev":"text","text":"a","status":"error"})", false},
      {R"({"ev":"text","text":"a","seq":1.5})", false},
      {R"({"ev":"tool","phase":"start","id":"r1","name":"read","args":{"path":"a"}})", false},
      {R"({"ev":"usage","input":1,"output":2})", false},
      {R"({"ev":"ready","agentId":"a1"})", false},
      {R"(["ev","text"])", false},
      {R"({"ev":"text","text":"a"} trailing)", false},
      {"not a frame", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto quick = streamed_text_event(c.line);
    EXPECT_EQ(quick.has_value(), c.quick);
    // Lines the quick reader declines have nothing to compare, and some of them, such as "not a
    // frame", would not parse as a tree either.
    if (!quick) continue;
    boost::system::error_code ec;
    auto tree = util::boost_json_parse(c.line, ec);
    ASSERT_FALSE(ec);
    std::vector<AgentEvent> events;
    content_events(tree.as_object(), events);
    ASSERT_EQ(events.size(), 1u);
    // The two readers must agree to the letter: the run loop takes whichever answers first, so a
    // difference would make a message depend on how its frame happened to be written.
    EXPECT_EQ(quick->to_json(), events[0].to_json());
  }
}

TEST(CursorOptions, DefaultsFillOnlyWhatIsMissing) {
  Model m;
  m.id = "gpt-5";
  m.options.push_back(json::parse(R"({"id":"thinking","defaultChoice":"high"})"));
  m.options.push_back(json::parse(R"({"id":"optimize_for","defaultChoice":"speed"})"));
  m.options.push_back(json::parse(R"({"id":"fast","defaultChoice":"off"})"));
  // Each entry blocks one default in its own way: "optimizeFor" is the legacy key that keeps
  // "optimize_for" out, and "fast" already holds "on", so its default "off" is not applied. Only
  // "thinking" is added, after the existing members.
  json::object options{{"optimizeFor", "cost"}, {"fast", "on"}};
  fill_option_defaults({m}, std::string("gpt-5"), options);
  EXPECT_EQ(json::serialize(options), R"({"optimizeFor":"cost","fast":"on","thinking":"high"})");
  json::object untouched{{"a", "b"}};
  // A model the catalog lacks and no model at all both leave the options as they were.
  fill_option_defaults({m}, std::string("other"), untouched);
  fill_option_defaults({m}, std::nullopt, untouched);
  EXPECT_EQ(json::serialize(untouched), R"({"a":"b"})");
}

// Feeds `read_models_output` the probe's whole output and its wait status, then checks the catalog
// or the error, and the set of max-mode models.
TEST(CursorModels, TheModelsModeOutputIsReadInOrder) {
  // "big" belongs in the max-mode set because its default variant is the max-mode one. "small"
  // below also has a max-mode variant, but its default is another, so it stays out.
  const std::string item_max =
      R"({"id":"big","displayName":"Big","parameters":[],"variants":[{"isDefault":true,"isMaxMode":true}]})";
  const std::string item_plain =
      R"({"id":"small","displayName":"Small","parameters":[],"variants":[{"isMaxMode":true},{"isDefault":true}]})";
  struct Case {
    std::string output;
    int status;
    std::string error;  // empty: success
    std::size_t models;
    std::optional<std::set<std::string>> max_mode;
  };
  const int ok = 0;
  // A raw wait status, not an exit code: the code sits in the second byte, so 1 << 8 is 256 and
  // reads back as exit code 1, the number in the "exited with exit code 1" row.
  const int failed = 1 << 8;
  // A fatal line's message wins over the exit status, even when it is empty; with no message
  // member a general text stands in. Of two "models" lines the first counts, giving 2 models
  // rather than 0. "items" that is present but not a list is an empty catalog, while a "models"
  // line without "items" is no catalog at all.
  std::vector<Case> cases = {
      {R"({"ev":"fatal","message":"API key is required"})"
       "\n"
       R"({"ev":"models","items":[]})",
       failed, "API key is required", 0, std::nullopt},
      {R"({"ev":"fatal"})", failed, "Cursor model discovery failed", 0, std::nullopt},
      {R"({"ev":"fatal","message":""})", failed, "", 0, std::nullopt},
      {"log line", failed, "cursor models probe exited with exit code 1", 0, std::nullopt},
      {"just logs\n", ok, "cursor models probe returned no catalog", 0, std::nullopt},
      {R"({"ev":"models"})", ok, "cursor models probe returned no catalog", 0, std::nullopt},
      {R"(   {"ev":"models","items":[)" + item_max + "," + item_plain + "]}\n" +
           R"({"ev":"models","items":[]})",
       ok, "-", 2, std::set<std::string>{"big"}},
      {R"({"ev":"models","items":{"id":"x"}})", ok, "-", 0, std::set<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Fresh for each case, so a set filled by one output cannot pass for the result of the next.
    std::optional<std::set<std::string>> max_mode;
    auto models = read_models_output(c.output, c.status, max_mode);
    // "-" marks a row that must succeed. Every other value, the empty string included, is the text
    // expected after the error's prefix.
    if (c.error == "-") {
      ASSERT_TRUE(models) << models.error().to_string();
      EXPECT_EQ(models->size(), c.models);
    } else {
      ASSERT_FALSE(models);
      EXPECT_EQ(models.error().to_string(), "harness protocol error: " + c.error);
    }
    // Checked on both paths: a failure leaves the set absent, while a catalog without max-mode
    // models gives an empty set.
    EXPECT_EQ(max_mode, c.max_mode);
  }
}

TEST(CursorFingerprint, ChangesWithTheKeyItsExpiryAndCursorVariables) {
  testing::TempDir home;
  std::map<std::string, std::string> vars{{"CURSOR_API_KEY", "k1"}, {"XCURSOR_X", "1"}};
  // This lookup and `names` below both read `vars` by reference, so an edit to the map shows in
  // the next fingerprint. The two must agree, as one lists the variables and the other gives their
  // values.
  auto env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto names = [&vars] {
    std::vector<std::string> out;
    for (auto& [k, v] : vars) out.push_back(k);
    return out;
  };
  auto fingerprint = [&](std::int64_t now) {
    auto c = cursor_discovery_context(env, home.path(), now, names());
    EXPECT_TRUE(c);
    return c ? c->fingerprint : std::string();
  };
  auto base = fingerprint(1000);
  EXPECT_EQ(base.size(), 64u);
  vars["CURSOR_API_KEY"] = "k2";
  EXPECT_NE(fingerprint(1000), base);
  // The key goes back to its first value so that the variables added next are the only difference
  // from `base`. Neither "XCURSOR_Y" nor "CURSOR" starts with "CURSOR_", so the fingerprint must
  // return to `base`.
  vars["CURSOR_API_KEY"] = "k1";
  vars["XCURSOR_Y"] = "2";
  vars["CURSOR"] = "short";
  EXPECT_EQ(fingerprint(1000), base);
  // A key file whose key expires: before and after its expiry differ.
  home.file(".cursor/sdk/auth.json", R"({"apiKey":"x","apiKeyExpiresAtMs":5000})");
  // The expiry of 5000 lies between the two times, and nothing else changes between the calls.
  EXPECT_NE(fingerprint(4000), fingerprint(6000));
  // The override names the SDK in use and its version.
  vars["CURSOR_SDK_SHIM_EXECUTABLE"] = "/no/such/shim";
  auto c = cursor_discovery_context(env, home.path(), 1000, names());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->binary_path, "/no/such/shim");
  EXPECT_EQ(c->binary_version, "custom override (unverified)");
}

// CURSOR_SDK_SHIM_EXECUTABLE set and not empty is the shim itself, nothing installed; unset or
// empty, the managed install gives the command.
TEST(CursorShimCommand, TheOverrideReplacesTheManagedInstallOnlyWhenNotEmpty) {
  // What the fake installer hands back; comparing with it shows that the command came from the
  // installer unchanged.
  const ShimCommand managed{"/managed/node", {"/managed/rovedizi-cursor-shim-0.mjs"}};
  struct Case {
    std::optional<std::string> value;
    ShimCommand expected;
    bool installs;
  };
  const Case cases[] = {
      {std::nullopt, managed, true},
      {"", managed, true},
      {"/opt/shim", ShimCommand{"/opt/shim", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    const util::EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      if (name == "CURSOR_SDK_SHIM_EXECUTABLE") return c.value;
      return std::nullopt;
    };
    int installs = 0;
    // The coroutine reaches `installs` and `managed` through the lambda's captures, which live in
    // the lambda and not in the coroutine's frame. `installer` must therefore outlive the run, as
    // it does here.
    const ShimInstaller installer = [&]() -> boost::asio::awaitable<HarnessResult<ShimCommand>> {
      ++installs;
      co_return managed;
    };
    auto command = harness::testing::run_async(
        [&](boost::asio::any_io_executor) { return install_shim(env, installer); });
    ASSERT_TRUE(command) << command.error().to_string();
    EXPECT_EQ(*command, c.expected);
    // Counts calls as well as comparing commands, so an override that still triggered an install
    // would be caught.
    EXPECT_EQ(installs, c.installs ? 1 : 0);
  }
}

TEST(CursorHarnessAnswers, FixedAnswersAndLiveChanges) {
  CursorSettings defaults;
  EXPECT_EQ(defaults.exit_wait, std::chrono::seconds(2));
  EXPECT_EQ(defaults.kill_grace, std::chrono::seconds(3));
  EXPECT_EQ(defaults.stop_settle, std::chrono::seconds(12));
  EXPECT_EQ(defaults.silence, std::chrono::minutes(10));
  EXPECT_EQ(defaults.lock_wait, std::chrono::seconds(5));
  // The context is never run: the harness only needs an executor to be built, and the answers
  // below are plain calls.
  boost::asio::io_context io;
  CursorHarness harness(io.get_executor());
  EXPECT_EQ(harness.display_name(), "Cursor");
  EXPECT_TRUE(harness.supports_steering());
  EXPECT_FALSE(harness.steers_at_turn_boundary());
  EXPECT_TRUE(harness.parks_between_turns());
  EXPECT_TRUE(harness.reasoning_levels().empty());
  RunConfig a;
  a.cwd = "/p";
  RunConfig b = a;
  b.model = "other";
  b.model_options["x"] = "y";
  // A new model and options can go to a live shim, since a steer line carries them as a
  // reconfiguration. The working directory is set when the shim is spawned, so changing it below
  // refuses the live change.
  EXPECT_TRUE(harness.can_apply_live(a, b));
  b.cwd = "/q";
  EXPECT_FALSE(harness.can_apply_live(a, b));
}

TEST(CursorStore, IdsAndStoreChoice) {
  EXPECT_TRUE(valid_session_id("bc-123"));
  // The id becomes a file name under "by-agent", so separators and the dot names, which would lead
  // elsewhere, are refused along with the empty id.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(valid_session_id(bad)) << bad;
  testing::TempDir dir;
  auto fresh = choose_store(dir.path(), std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->store->parent_path(), dir.path() / "agents");
  // Choosing a store for a new conversation only works out its path; not even the "agents" folder
  // is made at this point.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agents"));
  // A file holding only whitespace names no folder once trimmed, and gives the same error as
  // missing storage.
  dir.file("by-agent/empty", "  \n");
  auto empty = choose_store(dir.path(), std::string("empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "harness protocol error: Cursor conversation storage is missing; restore its state "
            "directory before resuming");
}

// Regression: a resume trusted any existing folder its "by-agent" file named, and the run then
// set that folder's mode and wrote its lock and the shim's files into it. Only a folder
// directly inside "agents", links resolved, is a conversation's store.
TEST(CursorStore, AByAgentFileNamesOnlyAFolderDirectlyInsideAgents) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents / "ok" / "inner");
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", agents / "link-out");
  fs::create_symlink(agents / "ok", dir.path() / "link-in");
  dir.file("agents/plain-file", "");
  // The temporary directory may itself be reached through a link, so the expected path is resolved
  // in the same way as the store's.
  const fs::path ok = fs::canonical(agents / "ok");
  // Rows that reach "ok" by a trailing slash and newline, by "..", or through a link all give the
  // one resolved path. "link-out" sits inside "agents" but resolves outside it, and "inner" is one
  // level too deep, so both are refused.
  struct Case {
    std::string named;
    std::optional<fs::path> store;  // none: refused as missing storage
  } cases[] = {
      {(agents / "ok").string(), ok},
      {(agents / "ok").string() + "/\n", ok},
      {(agents / "ok" / ".." / "ok").string(), ok},
      {(dir.path() / "link-in").string(), ok},  // a link to a store is that store
      {(dir.path() / "outside").string(), std::nullopt},
      {(agents / "link-out").string(), std::nullopt},
      {agents.string(), std::nullopt},
      {dir.path().string(), std::nullopt},
      {(agents / "ok" / "inner").string(), std::nullopt},
      {(agents / "plain-file").string(), std::nullopt},
      {(agents / "gone").string(), std::nullopt},
      {"agents/ok", std::nullopt},  // relative: not against the state root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    dir.file("by-agent/bc-1", c.named);
    auto chosen = choose_store(dir.path(), std::string("bc-1"));
    if (c.store) {
      ASSERT_TRUE(chosen) << chosen.error().to_string();
      EXPECT_EQ(chosen->store, c.store);
      // The lock lies inside the resolved store, so every spelling of one folder leads to the same
      // lock file.
      EXPECT_EQ(chosen->lock_file, *c.store / ".rovedizi-owner.lock");
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().to_string(),
                "harness protocol error: Cursor conversation storage is missing; restore its "
                "state directory before resuming");
    }
  }
}

// Installed means the agent program, a non-empty CURSOR_API_KEY, or a sign-in file that is a
// regular file; a folder in the file's place is no sign-in.
TEST(CursorInstalled, ProgramKeyOrSignInFile) {
  testing::TempDir dir;
  // Copies the value out, because the pointer from `getenv` may not survive the `setenv` calls
  // that follow.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = ::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const std::vector<std::string> names = {"HOME", "PATH", "ROVEDIZI_NO_LOGIN_SHELL"};
  std::vector<std::optional<std::string>> before;
  for (const auto& name : names) before.push_back(saved(name.c_str()));
  // With PATH holding just this empty folder and HOME inside the temporary directory, an agent
  // program or sign-in on the machine running the test cannot affect the answers.
  std::filesystem::create_directories(dir.path() / "bin");
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  // The returned lookup keeps its own copy of `value`, since the parameter is gone by the time the
  // lookup is called.
  auto key = [](std::optional<std::string> value) -> util::EnvLookup {
    return [value](const std::string& name) -> std::optional<std::string> {
      if (name == "CURSOR_API_KEY") return value;
      return std::nullopt;
    };
  };
  auto auth = dir.path() / "home" / ".cursor" / "sdk" / "auth.json";
  EXPECT_FALSE(cursor_installed(key(std::nullopt)));
  EXPECT_FALSE(cursor_installed(key("")));
  EXPECT_TRUE(cursor_installed(key("sk-cursor")));
  // Makes a folder where the file belongs. It also creates the parents, which the `ofstream` below
  // needs because it creates no directories; `remove` then deletes only the last one.
  std::filesystem::create_directories(auth);
  EXPECT_FALSE(cursor_installed(key(std::nullopt)));
  std::filesystem::remove(auth);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // next check.
  std::ofstream(auth) << "{}";
  EXPECT_TRUE(cursor_installed(key(std::nullopt)));
  // Takes the sign-in away again, so that the program is the only thing left that can make the
  // next check true.
  std::filesystem::remove(auth);
  dir.script("bin/cursor-agent", "#!/bin/sh\n");
  EXPECT_TRUE(cursor_installed(key(std::nullopt)));
  // The environment belongs to the whole process, so it is put back for later tests, and a
  // variable that was unset is unset again rather than left empty. The checks above are
  // expectations, not assertions, so a failed one does not return before this loop.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (before[i]) {
      ::setenv(names[i].c_str(), before[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i].c_str());
    }
  }
}

}  // namespace
}  // namespace rovedizi::harness::cursor
