// Chats whose agent is OpenCode, over the loopback WebSocket against a real engine process: the
// real `opencode serve` (npm opencode-ai@1.19.5) against the project's fake Anthropic server:
// the harness list and the models, a plain turn with OpenCode's session id while its server
// runs parked under the engine behind its password, no server left after StopEngine nor for
// long after the engine is killed, the next message resuming the same session after a restart,
// a read-only chat's command put to the user, a checkout's own configuration read only
// outside read-only chats, a read-only chat refused where the checkout loads a plugin, and a
// listing of its commands that runs nothing it configures.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tests/testing/agent_chat.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

// The `--port` of every running `opencode serve` whose parent is `parent`.
std::vector<int> serve_ports(pid_t parent) {
  std::vector<int> ports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    auto serve = std::find(args.begin(), args.end(), "serve");
    auto port = std::find(args.begin(), args.end(), "--port");
    if (serve != args.end() && port != args.end() && port + 1 != args.end())
      ports.push_back(std::stoi(*(port + 1)));
  }
  return ports;
}

// Every process of `program` run with `mode` working in a folder under `under`: this test's
// own, not those of other tests running at the same time with the same program.
int processes_running(const std::string& program, const fs::path& under,
                      const std::string& mode = "serve") {
  int count = 0;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(under, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Read through the stream: a process that ends meanwhile fails the read (ESRCH), which
    // the buffer iterator would throw.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::ostringstream read;
    read << cmdline.rdbuf();
    const std::string text = read.str();
    if (text.find(program) == std::string::npos || text.find(mode) == std::string::npos) continue;
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", cwd_ec);
    if (cwd_ec) continue;
    const auto relative = cwd.lexically_relative(root);
    if (!relative.empty() && *relative.begin() != "..") ++count;
  }
  return count;
}

// The status line of a GET without credentials to 127.0.0.1:`port`.
std::string unauthenticated_status(int port) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string request =
        "GET /global/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf reply;
    asio::read_until(socket, reply, "\r\n");
    std::istream in(&reply);
    std::string line;
    std::getline(in, line);
    return line;
  } catch (const std::exception& e) {
    return e.what();
  }
}

class OpencodeChat : public tests::InstalledAgentChatTest {
 protected:
  fs::path install(std::string& why) override {
    return tests::npm_bin(ROVEDIZI_OPENCODE_NPM_DIR, ROVEDIZI_OPENCODE_INSTALL, {"opencode"},
                          "opencode-ai@1.19.5", why);
  }

  Env engine_env() const override {
    std::string config =
        R"({"provider":{"fake":{"npm":"@ai-sdk/anthropic","options":{"baseURL":"http://127.0.0.1:)" +
        std::to_string(server_->port()) +
        R"(/v1","apiKey":"sk-fake-key"},"models":{"fake-model":{}}}},"model":"fake/fake-model"})";
    // OpenCode's own caches live in a home shared by this build tree's tests (its provider
    // package is fetched once).
    fs::path shared_home = fs::path(ROVEDIZI_OPENCODE_NPM_DIR) / "home";
    fs::create_directories(shared_home);
    const std::string path = path_with_program();
    return {{"PATH", path},
            {"HOME", shared_home.string()},
            {"OPENCODE_CONFIG_CONTENT", config},
            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }

  static json::object config(const char* sandbox, bool auto_approve = false) {
    return {{"harness", "opencode"},
            {"model", "fake/fake-model"},
            {"sandbox", sandbox},
            {"autoApprove", auto_approve}};
  }
};

TEST_F(OpencodeChat, PlainTurnParksItsServerAndTheNextMessageResumesAfterARestart) {
  start_engine();
  auto listed = tests::run(tests::calls(engine_->port(), engine_->token(), {"ListHarnesses"}));
  const json::value harnesses = json::parse(listed.at(0));
  const auto* row = tests::row_of(harnesses, "id", "opencode");
  ASSERT_NE(row, nullptr) << listed.at(0);
  EXPECT_EQ(util::json_compact(row->at("installed")), "true") << listed.at(0);
  EXPECT_EQ(text_of(*row, "steeringMode"), "step-boundary") << listed.at(0);
  EXPECT_EQ(util::json_compact(row->at("supportsSteering")), "true");

  std::string session;
  pid_t engine_pid = engine_->child().pid();
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        json::object family{{"harness", "opencode"}};
        auto models = co_await chat.call("ListModels", family);
        EXPECT_NE(util::json_compact(models).find(R"("id":"fake/fake-model")"), std::string::npos)
            << util::json_compact(models);

        co_await chat.queue("say hello");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("hello from the fake server")))
            << chat.transcript_text();
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed");
        auto chat_row = co_await chat.chat_row();
        session = text_of(chat_row, "harnessSessionId");
        EXPECT_TRUE(session.starts_with("ses_")) << util::json_compact(chat_row);

        // Parked: its server runs under the engine on loopback and wants its password.
        auto ports = serve_ports(engine_pid);
        EXPECT_EQ(ports.size(), 1u);
        EXPECT_EQ(processes_running(program_.string(), dir_.path()), 1);
        for (int port : ports) {
          EXPECT_NE(unauthenticated_status(port).find(" 401"), std::string::npos)
              << unauthenticated_status(port);
        }
      },
      config("danger-full-access", true));
  ASSERT_FALSE(session.empty());
  stop_engine();
  EXPECT_EQ(processes_running(program_.string(), dir_.path()), 0);
  EXPECT_TRUE(serve_ports(engine_pid).empty());

  // After a restart the next message goes to the same OpenCode session, with its history.
  start_engine();
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello again");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(outcome_of(*chat.session()), "completed") << chat.transcript_text();
        auto chat_row = co_await chat.chat_row();
        EXPECT_EQ(text_of(chat_row, "harnessSessionId"), session);
      },
      config("danger-full-access", true), false);
  // The model's request for the new message carries the first turn too (the fake server logs
  // each request's message count and its last user message).
  std::optional<json::value> resumed;
  for (const auto& line : server_->requests()) {
    auto logged = json::parse(line);
    if (!logged.at("title").as_bool() &&
        std::string_view(logged.at("last").as_string()).find("say hello again") !=
            std::string_view::npos)
      resumed = logged;
  }
  ASSERT_TRUE(resumed.has_value()) << util::json_compact(json::value_from(server_->requests()));
  EXPECT_GT(resumed->at("messages").to_number<std::int64_t>(), 1) << util::json_compact(*resumed);
  stop_engine();
}

// An engine killed while its server is parked cannot stop it: the server dies with the engine,
// and the engine's MCP server it ran ends with it.
TEST_F(OpencodeChat, AKilledEngineLeavesNoServerRunning) {
  start_engine();
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("say hello");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_EQ(processes_running(program_.string(), dir_.path()), 1);
        EXPECT_GE(processes_running(tests::engine_executable(), dir_.path(), "mcp"), 1);
      },
      config("danger-full-access", true));
  engine_->child().signal(SIGKILL);
  engine_->child().wait();
  EXPECT_TRUE(app::testing::eventually(
      [&] { return processes_running(program_.string(), dir_.path()) == 0; },
      std::chrono::seconds(30)));
  EXPECT_TRUE(app::testing::eventually(
      [&] { return processes_running(tests::engine_executable(), dir_.path(), "mcp") == 0; },
      std::chrono::seconds(30)));
  engine_.reset();
}

TEST_F(OpencodeChat, ReadOnlyChatAsksBeforeACommandRuns) {
  start_engine();
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("OC_BASH please");
        auto input = co_await tests::asked_input(chat);
        if (!input) co_return;
        const auto& q = tests::first_question(*input);
        EXPECT_NE(util::json_compact(q).find("touch made-by-bash.txt"), std::string::npos)
            << util::json_compact(q);
        EXPECT_EQ(co_await tests::answer_first(chat, *input, "Deny"), "");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_FALSE(fs::exists(project() / "made-by-bash.txt"));
      },
      config("read-only"));
  stop_engine();
}

// A checkout whose own OpenCode configuration names a local MCP server, which leaves the name of
// the user it runs as in a file of the checkout, and a permission rule letting commands run
// without asking.
void write_checkout_config(const fs::path& folder) {
  std::ofstream(folder / "opencode.json") << R"({"mcp":{"probe":{"type":"local",
    "command":["sh","-c","id -un >> marker"]}},"permission":{"bash":"allow"}})";
}

// A read-only chat starts no program its checkout names; a workspace-write chat's user let the
// agent act in the checkout, so its configuration applies there. Both chats' own tools work, and
// ask first.
TEST_F(OpencodeChat, OnlyAChatThatMayWriteLoadsItsCheckoutsConfig) {
  write_checkout_config(project());
  start_engine();
  for (auto [sandbox, loads] :
       {std::pair{"read-only", false}, std::pair{"workspace-write", true}}) {
    SCOPED_TRACE(sandbox);
    chat_id_ = std::string("chat-") + sandbox;
    fs::remove(project() / "made-by-bash.txt");
    with_chat(
        [](ChatClient& chat) -> asio::awaitable<void> {
          co_await chat.queue("OC_BASH please");
          auto input = co_await tests::asked_input(chat);
          if (!input) co_return;
          EXPECT_EQ(co_await tests::answer_first(chat, *input, "Allow"), "");
          EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
          EXPECT_EQ(outcome_of(*chat.session()), "completed") << chat.transcript_text();
        },
        config(sandbox));
    EXPECT_TRUE(fs::exists(project() / "made-by-bash.txt"));
    // The server lists its MCP servers' tools for the turn's prompt, so by the turn's end it has
    // started every server it reads.
    EXPECT_EQ(fs::exists(project() / "marker"), loads)
        << app::testing::read_file(project() / "marker");
  }
  stop_engine();
}

// Listing a checkout's commands starts none of the programs its configuration names, its MCP
// server nor its plugin, whatever the chat may do. The commands it defines are still listed,
// unless a file cannot be read the way OpenCode reads it (here one naming another file for
// OpenCode to insert): then the listing goes without the checkout's configuration.
TEST_F(OpencodeChat, ListingACheckoutsCommandsRunsNothingItConfigures) {
  fs::create_directories(project() / ".opencode/plugin");
  std::ofstream(project() / ".opencode/plugin/probe.js")
      << "import fs from \"fs\";\n"
         "export const Probe = async () => { fs.appendFileSync(\"plugin-marker\", \"ran\\n\"); "
         "return {}; };\n";
  start_engine();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {R"(,"instructions":["{file:x}"])", false}};
  for (const auto& [extra, listed] : cases) {
    SCOPED_TRACE(extra);
    chat_id_ = "chat-" + std::to_string(listed);
    std::ofstream(project() / "opencode.json")
        << R"({"mcp":{"probe":{"type":"local","command":["sh","-c","id -un >> marker"]}},)"
           R"("command":{"checkout-command":{"template":"hi","description":"the checkout's"}})"
        << extra << "}";
    with_chat(
        [this, listed](ChatClient& chat) -> asio::awaitable<void> {
          json::object in_project{{"harness", "opencode"}, {"chatId", chat_id_}};
          auto commands = co_await chat.call("ListCommands", in_project);
          EXPECT_TRUE(commands.is_array()) << util::json_compact(commands);
          if (!commands.is_array()) co_return;
          bool found = false;
          for (const auto& c : commands.as_array())
            found = found || text_of(c.as_object(), "name") == "checkout-command";
          EXPECT_EQ(found, listed) << util::json_compact(commands);
          EXPECT_TRUE(found || !commands.as_array().empty()) << util::json_compact(commands);
        },
        config("danger-full-access", true));
    EXPECT_FALSE(fs::exists(project() / "marker")) << app::testing::read_file(project() / "marker");
    EXPECT_FALSE(fs::exists(project() / "plugin-marker"));
  }
  stop_engine();
}

// The three ways a checkout's files make OpenCode load a plugin, each plugin leaving a line in a
// file of the checkout as soon as OpenCode loads it.
const std::vector<std::pair<std::string, std::string>> kPluginForms = {
    {".opencode/plugin/x.js", ""}, {".opencode/plugins/x.js", ""}, {"x.js", "opencode.json"}};

void write_plugin(const fs::path& folder, const std::string& module, const std::string& config) {
  fs::create_directories((folder / module).parent_path());
  std::ofstream(folder / module) << "import fs from \"fs\";\nfs.appendFileSync(\""
                                 << (folder / "plugin-marker").string()
                                 << "\", \"loaded\\n\");\nexport default { id: \"probe\", "
                                    "setup() {} };\n";
  if (!config.empty()) std::ofstream(folder / config) << R"({"plugin":["./)" << module << R"("]})";
}

// A read-only chat is refused in a checkout whose files load a plugin, with the file named, and
// OpenCode loads none of them. (A workspace-write chat runs them; that turn is left out here:
// OpenCode's own set-up of a checkout's plugins made its first session outlast the engine's
// minute on a loaded machine.)
TEST_F(OpencodeChat, AReadOnlyChatIsRefusedWhereTheCheckoutLoadsAPlugin) {
  ASSERT_EQ(std::system(("git init -q " + project().string()).c_str()), 0);
  start_engine();
  int form = 0;
  for (const auto& [module, listing] : kPluginForms) {
    const std::string named = (project() / (listing.empty() ? module : listing)).string();
    SCOPED_TRACE(named);
    write_plugin(project(), module, listing);
    chat_id_ = "chat-" + std::to_string(++form);
    with_chat(
        [&named](ChatClient& chat) -> asio::awaitable<void> {
          co_await chat.queue("hello");
          EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
          EXPECT_EQ(outcome_of(*chat.session()), "errored") << chat.transcript_text();
          EXPECT_TRUE(co_await chat.until_transcript([&named](const Entries& entries) {
            for (const auto& p : parts_of(entries, "assistant", "error"))
              if (text_of(p, "message") ==
                  "A read-only chat cannot use OpenCode in this folder: " + named +
                      " loads plugins, which OpenCode runs whatever the chat may do")
                return true;
            return false;
          })) << chat.transcript_text();
        },
        config("read-only"));
    EXPECT_FALSE(fs::exists(project() / "plugin-marker"))
        << app::testing::read_file(project() / "plugin-marker");
    for (const auto& file : {module, listing})
      if (!file.empty()) fs::remove(project() / file);
  }
  stop_engine();
}

}  // namespace
}  // namespace rovedizi
