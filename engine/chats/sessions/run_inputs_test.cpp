// What a run hands its agent and what it does with what the agent hands back: cursor's earlier
// messages, link expansion, native-skill refusal, the engine's MCP server entry, the credential
// probe, generated-image intake and the hand-over session mark. Runs go through the real
// DocHost, journal and registry replica with a test harness that records each start.

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/json/serialize.hpp>

#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "proto/invocation.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/read_file.h"
#include "util/task_tracker.h"
#include "util/testing/log_capture.h"
#include "util/time.h"

namespace rovedizi::sessions {
namespace {

namespace asio = boost::asio;
namespace ev = harness::event;
using chat_doc::MessagePart;
using harness::AgentEvent;
using registry::SessionStatus;

// Settable answers of the credentials side.
class TestProbe : public CredentialProbe {
 public:
  std::optional<credentials::RunRefusal> refusal;
  std::optional<std::string> print;
  int prepared = 0;
  // Runs when a start asks for the fingerprint (after it has read the transcript).
  std::function<void()> on_fingerprint;
  asio::awaitable<std::optional<credentials::RunRefusal>> prepare_run(
      HarnessKind, harness::RunConfig& config) override {
    ++prepared;
    config.environment["TEST_CREDENTIAL"] = "applied";
    co_return refusal;
  }
  asio::awaitable<std::optional<std::string>> fingerprint(HarnessKind) override {
    if (on_fingerprint) std::exchange(on_fingerprint, nullptr)();
    co_return print;
  }
};

class RunInputsTest : public testing::SessionsTest {
 protected:
  // A test harness of `kind` whose every run plays `turn`; `parks` keeps its session between
  // turns, otherwise each turn is a run of its own.
  void build_fake(HarnessKind kind, std::vector<AgentEvent> turn, bool parks = false) {
    fake_ = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
    fake_->family = kind;
    fake_->steering = parks;
    fake_->parks = parks;
    fake_->first_turn = std::move(turn);
    std::vector<harness::RegistryFamily> families;
    families.push_back({kind, fake_, std::nullopt});
    build(std::move(families));
    create_chat("c1", kind);
  }
  // Queues a message and waits until its turn has ended.
  void turn(const std::string& text, const std::string& chat_id = "c1") {
    const std::size_t entries = transcript(chat_id).size();
    queue(chat_id, text);
    ASSERT_TRUE(run_until([&] {
      auto r = row(chat_id);
      auto t = transcript(chat_id);
      return t.size() >= entries + 2 && t.back().status != chat_doc::EntryStatus::Streaming && r &&
             r->status != SessionStatus::Working && r->status != SessionStatus::AwaitingInput;
    })) << text;
  }
  std::shared_ptr<harness::testing::FakeHarness> fake_;
};

// Appends a complete entry of one part, as an earlier run would have left it.
bool add_entry(chat_doc::ChatDoc& doc, std::string id, chat_doc::EntryRole role, MessagePart part) {
  chat_doc::SessionMessageEntry entry;
  entry.id = std::move(id);
  entry.role = role;
  entry.status = chat_doc::EntryStatus::Complete;
  entry.parts.push_back(std::move(part));
  return chat_doc::schema::append_message(doc, entry).has_value();
}

// A chat moved here from Claude Code: what was said there, and the switch's marker, so that a
// turn the session has not seen gets a hand-over.
void switch_from_claude(chat_doc::ChatDoc& doc, const std::string& said) {
  ASSERT_TRUE(
      add_entry(doc, "u0", chat_doc::EntryRole::User, MessagePart{MessagePart::Text{"t0", said}}));
  ASSERT_TRUE(add_entry(doc, "switch:1", chat_doc::EntryRole::System,
                        MessagePart{MessagePart::Switch{"switch:1", "Claude Code", "Codex",
                                                        "claude-code", "codex"}}));
  ASSERT_TRUE(chat_doc::schema::set_provider_switched(doc, true));
}

std::vector<AgentEvent> reply(std::string text) {
  return {harness::mock::text_delta(std::move(text)), harness::mock::done_event()};
}

TEST_F(RunInputsTest, CursorRunsCarryTheEarlierUserMessages) {
  build_fake(HarnessKind::Cursor, reply("ok"));
  turn("one");
  turn("two [Plan](rovedizi-chat:chat-9)");
  ASSERT_EQ(fake_->started.size(), 2u);
  EXPECT_EQ(fake_->started[0].prompt, "one");
  auto second = boost::json::parse(fake_->started[1].prompt).as_object();
  EXPECT_EQ(boost::json::serialize(second.at("previousUserMessages")), R"(["one"])");
  const std::string current(second.at("currentUserMessage").as_string());
  EXPECT_TRUE(current.starts_with("two ")) << current;
  EXPECT_EQ(current.find("rovedizi-chat:"), std::string::npos) << current;
  // The transcript keeps what the user wrote.
  auto t = transcript("c1");
  EXPECT_EQ(std::get<MessagePart::Text>(t[2].parts[0].value).text,
            "two [Plan](rovedizi-chat:chat-9)");
}

// The run takes the transcript its start read only while nothing has written to the chat since:
// a message written in between (here while the start asks for the credentials' fingerprint)
// is in what the agent is handed, and so is an edit that leaves the number of entries as it
// was; whether the start reads the document itself or, as in a watched chat, takes the
// transcript its viewer's tracker holds.
TEST_F(RunInputsTest, AMessageWrittenWhileTheRunStartsReachesTheAgent) {
  auto probe = std::make_shared<TestProbe>();
  tweak_ = [&](SessionsOptions& o) { o.credentials = probe; };
  build_fake(HarnessKind::Cursor, reply("ok"));
  create_chat("c2", HarnessKind::Cursor);
  auto prompt_of = [&](std::size_t start) {
    return boost::json::parse(fake_->started.at(start).prompt).as_object();
  };
  auto earlier_of = [&](std::size_t start) {
    return boost::json::serialize(prompt_of(start).at("previousUserMessages"));
  };
  for (const std::string chat : {"c1", "c2"}) {
    SCOPED_TRACE(chat);
    auto entry = run(host_->get_chat_doc(chat)).value();
    auto doc = entry->doc;
    std::optional<dochost::HistoryViewer> viewer;
    if (chat == "c2") viewer.emplace(run(dochost::watch_transcript_history(entry)));
    const std::size_t first = fake_->started.size();
    probe->on_fingerprint = [doc] {
      chat_doc::SessionMessageEntry meanwhile;
      meanwhile.id = "meanwhile";
      meanwhile.role = chat_doc::EntryRole::User;
      meanwhile.status = chat_doc::EntryStatus::Complete;
      meanwhile.parts.push_back(MessagePart{MessagePart::Text{"t0", "written meanwhile"}});
      ASSERT_TRUE(chat_doc::schema::insert_message(*doc, 0, meanwhile));
    };
    turn("one", chat);
    ASSERT_EQ(fake_->started.size(), first + 1);
    EXPECT_EQ(earlier_of(first), R"(["written meanwhile"])");
    EXPECT_EQ(std::string(prompt_of(first).at("currentUserMessage").as_string()), "one");
    probe->on_fingerprint = [doc] {
      auto message = doc->messages().get_container<crdt::MapHandle>(0).value();
      auto parts = message.get_container<crdt::ListHandle>("parts").value();
      auto text =
          parts.get_container<crdt::MapHandle>(0).value().get_container<crdt::TextHandle>("text");
      ASSERT_TRUE(text);
      ASSERT_TRUE(text->remove(0, std::string_view("written").size()));
      ASSERT_TRUE(text->insert(0, "edited"));
      doc->document().commit();
    };
    turn("two", chat);
    ASSERT_EQ(fake_->started.size(), first + 2);
    EXPECT_EQ(earlier_of(first + 1), R"(["edited meanwhile","one"])");
    // Without a write in between, the next start's read is the run's: it sees the same chat.
    turn("three", chat);
    ASSERT_EQ(fake_->started.size(), first + 3);
    EXPECT_EQ(earlier_of(first + 2), R"(["edited meanwhile","one","two"])");
  }
}

// A start writes its provider switch marker and its failure entry while a viewer's refresh
// reads on the pool: no read finds either entry half made. Every start here fails (a family
// whose agent does not start, and one that is not installed), so every entry the chat gets is
// written whole under the document's write lock.
TEST_F(RunInputsTest, AReadDuringAStartsMarkerAndFailureWritesSeesEachEntryWhole) {
  std::vector<harness::RegistryFamily> families;
  for (HarnessKind kind : {HarnessKind::Codex, HarnessKind::Opencode}) {
    auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
    fake->family = kind;
    fake->steering = false;
    fake->parks = false;
    fake->start_error = harness::HarnessError::other("the agent would not start");
    families.push_back({kind, fake, std::nullopt});
  }
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  // The chat's last provider session was Codex's: each start of another family switches.
  remember_row_provider_session("c1", "thread-1", "codex");
  auto doc = run(host_->get_chat_doc("c1")).value()->doc;
  std::atomic<bool> written{false};
  std::size_t unreadable = 0;
  std::vector<std::string> torn;  // the ids of entries read half made
  std::thread reader([&] {
    for (bool last = false; !last;) {
      last = written.load();
      boost::json::value messages;
      {
        std::lock_guard lock(doc->write_lock());
        messages = doc->messages().deep_value();
      }
      for (const auto& stored : messages.as_array()) {
        auto e = chat_doc::schema::parse_entry(stored);
        if (!e) {
          ++unreadable;
          continue;
        }
        const bool marker =
            e->parts.size() == 1 && std::holds_alternative<MessagePart::Switch>(e->parts[0].value);
        const bool failure =
            e->parts.size() == 1 && std::holds_alternative<MessagePart::Error>(e->parts[0].value);
        const bool whole = e->status == chat_doc::EntryStatus::Complete &&
                           (e->role != chat_doc::EntryRole::System || marker) &&
                           (e->role != chat_doc::EntryRole::Assistant || failure);
        if (!whole) torn.push_back(e->id);
      }
    }
  });
  auto count_parts = [&](auto kind) {
    std::size_t n = 0;
    for (const auto& e : transcript("c1"))
      for (const auto& part : e.parts)
        n += std::holds_alternative<decltype(kind)>(part.value) ? 1 : 0;
    return n;
  };
  constexpr std::size_t kStarts = 30;
  const HarnessKind order[] = {HarnessKind::Opencode, HarnessKind::ClaudeCode, HarnessKind::Codex};
  for (std::size_t i = 0; i < kStarts; ++i) {
    StartRequest request;
    request.chat_id = "c1";
    request.harness = order[i % 3];
    request.config.cwd = dir_.path().string();
    request.config.prompt = "go " + std::to_string(i);
    request.message_id = "u" + std::to_string(i);
    auto started = run(engine_->ensure_session(request));
    ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
    ASSERT_TRUE(run_until([&] {
      auto r = row("c1");
      return r && r->status == SessionStatus::Errored && !engine_->is_live("c1", "") &&
             count_parts(MessagePart::Error{}) == i + 1;
    })) << i;
  }
  written.store(true);
  reader.join();
  EXPECT_EQ(unreadable, 0u);
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first: " << torn.front();
  // Each start left a switch marker and its failure entry.
  EXPECT_EQ(count_parts(MessagePart::Switch{}), kStarts);
}

TEST_F(RunInputsTest, OtherFamiliesGetTheirLinksExpandedOpencodeGetsThemAsWritten) {
  const std::string prompt = "look at [Plan](rovedizi-chat:chat-9)";
  std::vector<harness::RegistryFamily> families;
  std::map<std::string, std::shared_ptr<harness::testing::FakeHarness>> fakes;
  for (HarnessKind kind : {HarnessKind::Codex, HarnessKind::Opencode}) {
    auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
    fake->family = kind;
    fake->steering = false;
    fake->first_turn = reply("ok");
    families.push_back({kind, fake, std::nullopt});
    fakes[std::string(kind.wire_name())] = fake;
  }
  build(std::move(families));
  for (const auto& [name, fake] : fakes) {
    const HarnessKind kind = fake->family;
    create_chat(name, kind);
    queue(name, prompt);
    ASSERT_TRUE(run_until([&] { return !fake->started.empty(); })) << name;
    EXPECT_EQ(fake->started[0].prompt, agent_text(prompt, kind)) << name;
  }
  EXPECT_NE(agent_text(prompt, HarnessKind::Codex), prompt);
  EXPECT_EQ(fakes.at("opencode")->started[0].prompt, prompt);
}

TEST_F(RunInputsTest, AnotherFamilysNativeSkillIsRefusedBeforeAnyStart) {
  build_fake(HarnessKind::Codex, reply("ok"));
  StartRequest request;
  request.chat_id = "c1";
  request.harness = HarnessKind::Codex;
  request.config.cwd = dir_.path().string();
  request.config.prompt =
      "use " + proto::invocation::canonical_link({proto::Invocation::Skill{
                   "x", "harness-skill:x", proto::SkillCommand{"x", HarnessKind::Pi}}});
  auto started = run(engine_->ensure_session(request));
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(engine::to_string(started.error()).find("$x"), std::string::npos)
      << engine::to_string(started.error());
  EXPECT_TRUE(fake_->started.empty());
  EXPECT_TRUE(transcript("c1").empty());
}

TEST_F(RunInputsTest, RunsGetTheEnginesMcpServerAndTheirCredentialsPrepared) {
  auto probe = std::make_shared<TestProbe>();
  tweak_ = [&](SessionsOptions& o) {
    o.mcp.rpc_port = 4242;
    o.mcp.executable = "/usr/local/bin/rovedizi";
    o.mcp.ipc_token_file = dir_.path() / "ipc-token";
    o.credentials = probe;
  };
  build_fake(HarnessKind::Codex, reply("ok"));
  turn("hello");
  ASSERT_EQ(fake_->started.size(), 1u);
  const auto& config = fake_->started[0];
  ASSERT_TRUE(config.mcp_server);
  EXPECT_EQ(config.mcp_server->name, "rovedizi");
  EXPECT_EQ(config.mcp_server->command, "/usr/local/bin/rovedizi");
  EXPECT_EQ(config.mcp_server->env.at("VEDADERI_ZEV_IROD"), "4242");
  EXPECT_EQ(config.mcp_server->env.at("ROVEDIZI_CHAT_ID"), "c1");
  EXPECT_EQ(config.mcp_server->env.at("ROVEDIZI_DEVICE_ID"), "device-a");
  EXPECT_EQ(config.mcp_server->env.at("ROVEDIZI_IPC_TOKEN_FILE"),
            (dir_.path() / "ipc-token").string());
  EXPECT_FALSE(config.mcp_server->env.contains("ROVEDIZI_AUTOMATION_RUN"));
  EXPECT_EQ(config.environment.at("TEST_CREDENTIAL"), "applied");

  // A refusal of the credentials side fails the start visibly, with its text.
  probe->refusal = credentials::RunRefusal::CodexNotSignedIn;
  turn("again");
  EXPECT_EQ(fake_->started.size(), 1u);
  EXPECT_EQ(row("c1")->status, SessionStatus::Errored);
  auto t = transcript("c1");
  const auto* error = std::get_if<MessagePart::Error>(&t.back().parts.at(0).value);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find(credentials::kCodexNotSignedIn), std::string::npos)
      << error->message;
}

TEST_F(RunInputsTest, ParkedSessionIsReplacedWhenTheCredentialsChanged) {
  auto probe = std::make_shared<TestProbe>();
  probe->print = "account-1";
  tweak_ = [&](SessionsOptions& o) { o.credentials = probe; };
  build_fake(HarnessKind::Codex, reply("ok"), /*parks=*/true);
  turn("one");
  turn("two");
  EXPECT_EQ(fake_->started.size(), 1u);  // the parked session took the second turn
  probe->print = "account-2";
  turn("three");
  EXPECT_EQ(fake_->started.size(), 2u);
  EXPECT_EQ(engine_->live_count(), 1u);
}

// A parked session runs a turn only with the sandbox and approval setting it was started
// with: an agent's message held to a narrower sandbox starts a session of its own, and the
// user's next message, with the chat's settings again, does too.
TEST_F(RunInputsTest, AParkedSessionTakesOnlyATurnWithItsOwnRights) {
  build_fake(HarnessKind::Mock, reply("ok"), /*parks=*/true);
  turn("one");
  ASSERT_EQ(fake_->started.size(), 1u);
  EXPECT_EQ(fake_->started[0].sandbox, proto::SandboxMode::WorkspaceWrite);
  rpc_types::QueueMessageParams capped;
  capped.chatId = "c1";
  capped.text = "from an agent";
  capped.sandbox_cap = "read-only";
  const std::size_t entries = transcript("c1").size();
  ASSERT_TRUE(run(dispatch::handle_queue_message(*host_, capped)).has_value());
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return transcript("c1").size() >= entries + 2 && r && r->status == SessionStatus::Idle;
  }));
  ASSERT_EQ(fake_->started.size(), 2u);
  EXPECT_EQ(fake_->started[1].sandbox, proto::SandboxMode::ReadOnly);
  EXPECT_FALSE(fake_->started[1].bypass_permissions);
  turn("three");
  ASSERT_EQ(fake_->started.size(), 3u);
  EXPECT_EQ(fake_->started[2].sandbox, proto::SandboxMode::WorkspaceWrite);
  EXPECT_EQ(engine_->live_count(), 1u);
}

TEST_F(RunInputsTest, GeneratedImagesAreTakenInOnceAndAFailedOneIsShownAsUnavailable) {
  const auto images = dir_.path() / "generated_images";
  const auto uploads = dir_.path() / "uploads";
  std::filesystem::create_directories(images);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::ofstream(images / "pic.png", std::ios::binary) << png;
  tweak_ = [&](SessionsOptions& o) {
    o.image_intake = SessionsOptions::ImageIntake{uploads, images};
  };
  std::vector<AgentEvent> turn_events = {
      AgentEvent{ev::GeneratedImage{"gen-1:image", (images / "pic.png").string(), "pic", "x"}},
      AgentEvent{ev::GeneratedImage{"gen-1:image", (images / "pic.png").string(), "pic", "x"}},
      AgentEvent{ev::GeneratedImage{"gen-2:image", "/etc/hostname", "host", "x"}},
      harness::mock::done_event(),
  };
  build_fake(HarnessKind::Codex, turn_events);
  turn("draw");
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 2u);
  std::vector<const MessagePart::Image*> shown;
  std::vector<std::string> errors;
  for (const auto& part : t[1].parts) {
    if (const auto* image = std::get_if<MessagePart::Image>(&part.value)) shown.push_back(image);
    if (const auto* error = std::get_if<MessagePart::Error>(&part.value))
      errors.push_back(error->message);
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->id, "gen-1:image");
  EXPECT_EQ(shown[0]->name, "generated.png");
  EXPECT_EQ(shown[0]->mime_type, "image/png");
  EXPECT_EQ(std::filesystem::path(shown[0]->path).parent_path(),
            std::filesystem::canonical(uploads));
  EXPECT_EQ(util::read_file(shown[0]->path).value(), png);
  EXPECT_EQ(errors, std::vector<std::string>{"Generated image unavailable"});
  auto lines = journal_lines("c1");
  std::vector<std::string> types;
  for (const auto& l : lines) types.push_back(std::string(l.at("event").at("type").as_string()));
  EXPECT_EQ(types, (std::vector<std::string>{"generatedImage", "toolResult", "error", "done"}));
  EXPECT_EQ(lines[1].at("event").at("id").as_string(), "gen-2");
  EXPECT_TRUE(lines[1].at("event").at("isError").as_bool());

  // A later run of the same chat does not take in an image the transcript already shows.
  turn("again");
  t = transcript("c1");
  for (const auto& part : t.back().parts)
    EXPECT_FALSE(std::holds_alternative<MessagePart::Image>(part.value));
}

TEST_F(RunInputsTest, AReplyThatCannotBeStoredIsLoggedWithWhy) {
  // A tool input nested deeper than the document stores: the reply's entry cannot be written.
  boost::json::value input = "leaf";
  for (int i = 0; i < 200; ++i) input = boost::json::object{{"in", std::move(input)}};
  boost::json::object call{{"kind", "unknown"}, {"name", "deep"}, {"input", std::move(input)}};
  build_fake(HarnessKind::Codex,
             {AgentEvent{ev::ToolCall{"t1", {std::move(call)}}}, harness::mock::done_event()});
  util::testing::LogCapture log;
  queue("c1", "go");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  EXPECT_EQ(log.count("final segment finish failed chat=c1 error="), 1u) << log.text();
}

TEST_F(RunInputsTest, WithoutAnIntakeAGeneratedImageIsUnavailable) {
  build_fake(HarnessKind::Codex,
             {AgentEvent{ev::GeneratedImage{"g:image", "/tmp/x.png", "x", "image/png"}},
              harness::mock::done_event()});
  turn("draw");
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(t[1].parts.size(), 1u);
  EXPECT_EQ(std::get<MessagePart::Error>(t[1].parts[0].value).message,
            "Generated image unavailable");
}

TEST_F(RunInputsTest, ASwitchedChatHandsOverAndMarksTheSessionThatTookIt) {
  ev::SessionStarted started{HarnessKind::Codex, "", {}, dir_.path().string(), "thread-9", ""};
  build_fake(HarnessKind::Codex,
             {AgentEvent{started}, harness::mock::text_delta("ok"), harness::mock::done_event()});
  {
    auto entry = run(host_->get_chat_doc("c1")).value();
    ASSERT_TRUE(add_entry(*entry->doc, "u0", chat_doc::EntryRole::User,
                          MessagePart{MessagePart::Text{"t0", "what we said before"}}));
    ASSERT_TRUE(chat_doc::schema::set_provider_switched(*entry->doc, true));
  }
  turn("carry on");
  ASSERT_EQ(fake_->started.size(), 1u);
  EXPECT_TRUE(fake_->started[0].prompt.starts_with(
      "This conversation was started with a different AI provider"))
      << fake_->started[0].prompt;
  EXPECT_NE(fake_->started[0].prompt.find("what we said before"), std::string::npos);
  auto entry = run(host_->get_chat_doc("c1")).value();
  EXPECT_EQ(chat_doc::schema::fork_history_session(*entry->doc), "thread-9");
  // The session's mark says it has seen everything up to its own reply.
  auto messages = chat_doc::schema::read_messages(*entry->doc).value();
  auto mark = chat_doc::schema::read_provider_session(*entry->doc, "codex");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->session_id, "thread-9");
  EXPECT_EQ(mark->cwd, dir_.path().string());
  EXPECT_EQ(mark->seen, messages.back().id);
}

// A side chat starts with a copy of its parent's conversation that its own agent never saw: its
// first run hands that conversation over.
TEST_F(RunInputsTest, ASideChatsFirstRunHandsTheCopiedConversationOver) {
  build_fake(HarnessKind::Codex, reply("ok"));
  {
    std::lock_guard lock(shared_->mutex);
    registry::FieldMap set;
    set["parentChatId"] = "p0";
    registry::write_field(shared_->replica, "chats", "c1", registry::OpKind::Update,
                          std::move(set));
  }
  {
    auto entry = run(host_->get_chat_doc("c1")).value();
    ASSERT_TRUE(add_entry(*entry->doc, "u0", chat_doc::EntryRole::User,
                          MessagePart{MessagePart::Text{"t0", "asked in the parent"}}));
    ASSERT_TRUE(add_entry(*entry->doc, "a0", chat_doc::EntryRole::Assistant,
                          MessagePart{MessagePart::Text{"t1", "answered in the parent"}}));
    ASSERT_TRUE(add_entry(*entry->doc, "fork:c1", chat_doc::EntryRole::System,
                          MessagePart{MessagePart::Fork{"fork:c1", "p0", "Parent"}}));
  }
  turn("and on the side?");
  ASSERT_EQ(fake_->started.size(), 1u);
  const std::string& prompt = fake_->started[0].prompt;
  EXPECT_TRUE(prompt.starts_with("Continue this side conversation")) << prompt;
  EXPECT_NE(prompt.find("answered in the parent"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("</conversation>\n\nand on the side?")) << prompt;
}

// A session started without a turn (a voice runtime) has handed nothing over: the first turn
// delivered to it carries the hand-over.
TEST_F(RunInputsTest, AnIdleStartLeavesTheHandOverToTheFirstTurn) {
  build_fake(HarnessKind::Codex, {}, /*parks=*/true);
  {
    auto entry = run(host_->get_chat_doc("c1")).value();
    ASSERT_NO_FATAL_FAILURE(switch_from_claude(*entry->doc, "what we said before"));
  }
  StartRequest request = turn_request(HarnessKind::Codex, "idle-1", "");
  request.idle = true;
  auto started = run(engine_->start_task(std::move(request)));
  ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
  ASSERT_TRUE(run_until([&] { return engine_->live_session("c1").has_value(); }));
  auto delivered =
      run(engine_->deliver_message("c1", "carry on", std::string("m1"), util::now_unix_ms()));
  ASSERT_TRUE(delivered.has_value()) << engine::to_string(delivered.error());
  ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  // The fake answers each turn with the text it was sent.
  std::string answer;
  ASSERT_TRUE(run_until([&] {
    auto t = transcript("c1");
    if (t.back().role != chat_doc::EntryRole::Assistant || t.back().parts.empty()) return false;
    const auto* text = std::get_if<MessagePart::Text>(&t.back().parts[0].value);
    if (!text || !text->text.ends_with("carry on")) return false;
    answer = text->text;
    return true;
  }));
  EXPECT_TRUE(answer.starts_with("This conversation was started with a different AI provider"))
      << answer;
  EXPECT_NE(answer.find("what we said before"), std::string::npos) << answer;
  run(engine_->stop_live_session("c1"));
}

// A session started without a turn that dies at once has no turn to start again: it is not
// retried as a turn of an empty message, even when it resumed a provider session.
TEST_F(RunInputsTest, AnIdleStartThatDiesAtOnceIsNotRetriedAsATurn) {
  // Its session started without a turn plays the first turn at once: an errored end, as an
  // agent that dies on start gives.
  auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
  fake->family = HarnessKind::Codex;
  fake->idle_plays_first_turn = true;
  fake->first_turn = {AgentEvent{ev::Done{harness::DoneStatus::Errored, std::nullopt,
                                          std::string("agent crashed"), std::nullopt}}};
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, fake, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  remember_row_provider_session("c1", "thread-1", "codex");
  StartRequest request = turn_request(HarnessKind::Codex, "idle-1", "");
  request.idle = true;
  auto started = run(engine_->start_task(std::move(request)));
  ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return r && r->status == SessionStatus::Errored && engine_->live_count() == 0;
  }));
  EXPECT_EQ(fake->started.size(), 1u);
  EXPECT_TRUE(transcript("c1").empty() ||
              transcript("c1").front().role != chat_doc::EntryRole::User);
}

// A parking harness whose first turn stays open until the next turn command steers it: then
// it answers Steered, a text and Done.
class SteeredHarness : public harness::testing::FakeHarness {
 public:
  explicit SteeredHarness(asio::any_io_executor executor)
      : FakeHarness(executor), executor_(executor), tasks_(executor) {
    family = HarnessKind::Codex;
  }
  asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), &commands), "steered session");
    co_return std::move(handle);
  }
  mutable std::vector<std::string> commands;

 private:
  static asio::awaitable<void> session(harness::RunEventSender events, harness::RunContext context,
                                       std::vector<std::string>* seen) {
    ev::SessionStarted hello{HarnessKind::Codex, "", {}, "", "thread-7", ""};
    std::vector<AgentEvent> opening = {AgentEvent{hello}, harness::mock::text_delta("working")};
    for (auto& e : opening) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    auto command = co_await context.commands->next();
    if (!command) co_return;
    seen->push_back(command->text);
    std::vector<AgentEvent> rest = {AgentEvent{ev::Steered{}}, harness::mock::text_delta("steered"),
                                    harness::mock::done_event()};
    for (auto& e : rest) {
      if (!co_await events.send(std::move(e))) co_return;
    }
    while (auto next = co_await context.commands->next()) {
    }
  }
  asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

TEST_F(RunInputsTest, ASteerSentWithAHandOverMarksTheProviderSessionThatTookIt) {
  auto steered = std::make_shared<SteeredHarness>(io_.get_executor());
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, steered, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  {
    // The chat moved here from another provider, so a turn it has not seen gets a hand-over.
    auto entry = run(host_->get_chat_doc("c1")).value();
    ASSERT_NO_FATAL_FAILURE(switch_from_claude(*entry->doc, "said elsewhere"));
  }
  // A slash command is never handed over: the session starts without the hand-over.
  queue("c1", "/status");
  ASSERT_TRUE(run_until([&] { return engine_->remembered_provider_session("c1").has_value(); }));
  auto delivered =
      run(engine_->deliver_message("c1", "steer now", std::string("m2"), util::now_unix_ms()));
  ASSERT_TRUE(delivered.has_value()) << engine::to_string(delivered.error());
  ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  ASSERT_TRUE(run_until([&] { return !steered->commands.empty(); }));
  EXPECT_TRUE(steered->commands[0].starts_with("While you were away") ||
              steered->commands[0].starts_with("This conversation was started"))
      << steered->commands[0];
  auto entry = run(host_->get_chat_doc("c1")).value();
  ASSERT_TRUE(
      run_until([&] { return chat_doc::schema::fork_history_session(*entry->doc).has_value(); }));
  EXPECT_EQ(chat_doc::schema::fork_history_session(*entry->doc), "thread-7");
  run(engine_->stop_live_session("c1"));
}

// A harness whose run writes a text and asks a question at once after it, without yielding in
// between, as an adapter does that reads both from one batch of the program's output. The
// answer's first label is written back, then the turn ends.
class AskingHarness : public harness::testing::FakeHarness {
 public:
  explicit AskingHarness(asio::any_io_executor executor)
      : FakeHarness(executor), executor_(executor), tasks_(executor) {}
  asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig config, harness::RunContext context) const override {
    started.push_back(std::move(config));
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(session(std::move(events), std::move(context), kind), "asking session");
    co_return std::move(handle);
  }
  harness::InputKind kind = harness::InputKind::Question;  // what the request asks for

 private:
  static asio::awaitable<void> session(harness::RunEventSender events, harness::RunContext context,
                                       harness::InputKind kind) {
    if (!co_await events.send(harness::mock::text_delta("before the question"))) co_return;
    harness::UserInputQuestion question;
    question.id = "q1";
    question.header = "Pick";
    question.question = "Which one?";
    question.options = {"A", "B"};
    auto asking = context.input->ask_as(kind, {question});
    auto answers = co_await std::move(asking);
    std::string label = "none";
    if (answers && !answers->empty() && !answers->front().labels.empty())
      label = answers->front().labels.front();
    if (!co_await events.send(harness::mock::text_delta("picked " + label))) co_return;
    co_await events.send(harness::mock::done_event());
  }
  asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
};

TEST_F(RunInputsTest, AQuestionAskedRightAfterOutputComesAfterItInTheTranscript) {
  auto asking = std::make_shared<AskingHarness>(io_.get_executor());
  asking->steering = false;
  asking->parks = false;
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Mock, asking, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Mock);
  queue("c1", "decide");
  ASSERT_TRUE(run_until(
      [&] { return engine_->session_status("c1") == dochost::SessionStatus::AwaitingInput; }));
  // Each kind of the assistant entry's parts in order, with whether its question is resolved.
  auto kinds = [&] {
    std::vector<std::string> out;
    auto t = transcript("c1");
    for (const auto& p : t.back().parts) {
      if (const auto* text = std::get_if<MessagePart::Text>(&p.value)) out.push_back(text->text);
      if (const auto* input = std::get_if<MessagePart::Input>(&p.value))
        out.push_back(input->resolved ? "question, answered" : "question");
    }
    return out;
  };
  ASSERT_TRUE(run_until([&] { return kinds().size() == 2; }));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"before the question", "question"}));
  auto live = engine_->live_session("c1");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->pending_input_requests.size(), 1u);
  ASSERT_TRUE(engine_->answer_input("c1", live->pending_input_requests[0], {{"q1", {"B"}}}));
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return r && r->status == SessionStatus::Idle && kinds().size() == 3;
  }));
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"before the question", "question, answered", "picked B"}));
}

// The live session tells an approval from a question, so the host can keep approvals to the
// user; either is answered the same way.
TEST_F(RunInputsTest, ALiveSessionTellsItsApprovalsFromItsQuestions) {
  auto asking = std::make_shared<AskingHarness>(io_.get_executor());
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Mock, asking, std::nullopt});
  build(std::move(families));
  struct Case {
    std::string chat;
    harness::InputKind kind;
  };
  const std::vector<Case> cases = {{"c-question", harness::InputKind::Question},
                                   {"c-approval", harness::InputKind::Approval}};
  for (const auto& c : cases) {
    asking->kind = c.kind;
    create_chat(c.chat, HarnessKind::Mock);
    queue(c.chat, "decide");
    ASSERT_TRUE(run_until([&] {
      return engine_->session_status(c.chat) == dochost::SessionStatus::AwaitingInput;
    })) << c.chat;
    auto live = engine_->live_session(c.chat);
    ASSERT_TRUE(live) << c.chat;
    ASSERT_EQ(live->pending_input_requests.size(), 1u) << c.chat;
    const bool approval = c.kind == harness::InputKind::Approval;
    EXPECT_EQ(live->pending_approvals,
              approval ? live->pending_input_requests : std::vector<std::string>{})
        << c.chat;
    // The request's part in the chat's document says it too, for the devices that follow.
    const std::string request = live->pending_input_requests[0];
    auto stored_kind = [&]() -> std::optional<bool> {
      for (const auto& entry : transcript(c.chat)) {
        for (const auto& part : entry.parts) {
          const auto* input = std::get_if<chat_doc::MessagePart::Input>(&part.value);
          if (input && input->request_id == request) return input->approval;
        }
      }
      return std::nullopt;
    };
    EXPECT_TRUE(run_until([&] { return stored_kind() == std::optional<bool>(approval); }))
        << c.chat;
    ASSERT_TRUE(engine_->answer_input(c.chat, live->pending_input_requests[0], {{"q1", {"A"}}}));
    ASSERT_TRUE(run_until([&] {
      auto r = row(c.chat);
      return r && r->status == SessionStatus::Idle;
    })) << c.chat;
  }
}

// A harness whose run waits for `go`, then sends a tool call and `deltas` text deltas as fast as
// its stream takes them, and Done, counting what its stream has taken.
class FloodingHarness : public harness::testing::FakeHarness {
 public:
  FloodingHarness(asio::any_io_executor executor, std::size_t deltas)
      : FakeHarness(executor),
        go(executor),
        executor_(executor),
        tasks_(executor),
        deltas_(deltas) {
    family = HarnessKind::Codex;
    steering = false;
    parks = false;
  }
  asio::awaitable<harness::HarnessResult<harness::RunHandle>> start_run(
      harness::RunConfig, harness::RunContext) const override {
    auto [events, handle] = harness::make_run_stream(executor_);
    tasks_.spawn(flood(std::move(events)), "flooding session");
    co_return std::move(handle);
  }
  mutable util::Notifier go;
  mutable bool waiting = false, sent_all = false;
  mutable std::size_t sent = 0;

 private:
  asio::awaitable<void> flood(harness::RunEventSender events) const {
    waiting = true;
    co_await go.wait();
    auto send = [&](AgentEvent e) -> asio::awaitable<bool> {
      if (!co_await events.send(std::move(e))) co_return false;
      ++sent;
      co_return true;
    };
    if (!co_await send(harness::mock::exec_call("t1", "make"))) co_return;
    for (std::size_t i = 0; i < deltas_; ++i) {
      if (!co_await send(harness::mock::text_delta(std::to_string(i) + " "))) co_return;
    }
    sent_all = true;
    co_await send(harness::mock::done_event());
  }
  asio::any_io_executor executor_;
  mutable util::TaskTracker tasks_;
  const std::size_t deltas_;
};

// Holds every thread of the blocking pool until let go, so that journal jobs wait.
class HeldPool {
 public:
  HeldPool() {
    const std::size_t threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < 2 * threads; ++i)
      boost::asio::post(util::blocking_pool(), [released = released_] { released.wait(); });
  }
  ~HeldPool() { release(); }
  void release() {
    if (std::exchange(held_, false)) go_.set_value();
  }

 private:
  std::promise<void> go_;
  std::shared_future<void> released_ = go_.get_future().share();
  bool held_ = true;
};

TEST_F(RunInputsTest, AnAgentFasterThanTheRunWaitsInItsStreamAndLosesNothing) {
  constexpr std::size_t kDeltas = 4000;
  auto flooding = std::make_shared<FloodingHarness>(io_.get_executor(), kDeltas);
  std::vector<harness::RegistryFamily> families;
  families.push_back({HarnessKind::Codex, flooding, std::nullopt});
  build(std::move(families));
  create_chat("c1", HarnessKind::Codex);
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return flooding->waiting; }));
  {
    // The run waits for the tool call's journal line while the agent goes on sending, until
    // nothing on the engine thread can go on.
    HeldPool held;
    flooding->go.notify_all();
    auto quiet = [&] {
      if (io_.stopped()) io_.restart();
      return io_.poll() == 0;
    };
    while (!quiet()) {
    }
    // What the run has not taken waits in the agent's own stream beyond a bounded number.
    EXPECT_FALSE(flooding->sent_all);
    EXPECT_LT(flooding->sent, kDeltas / 2);
  }
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }, std::chrono::seconds(60)));
  std::vector<std::string> texts;
  for (const auto& line : journal_lines("c1")) {
    const auto& event = line.at("event").as_object();
    if (event.at("type") == "textDelta") texts.emplace_back(event.at("text").as_string());
  }
  ASSERT_EQ(texts.size(), kDeltas);
  for (std::size_t i = 0; i < kDeltas; ++i) ASSERT_EQ(texts[i], std::to_string(i) + " ") << i;
  EXPECT_EQ(journal_types("c1").back(), "done");
}

}  // namespace
}  // namespace rovedizi::sessions
