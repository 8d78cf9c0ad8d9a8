#include "engine/core/assembly/relisted_chats.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "engine/chats/journal/journal_line.h"
#include "engine/chats/journal/journal_paths.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// The document of `chat`, with a run command of `run` when there is one.
void store_chat_document(store::DocsStore& store, const std::string& chat,
                         const std::optional<chat_doc::RunRequest>& run = std::nullopt) {
  auto doc = chat_doc::schema::write_schema_version(chat);
  ASSERT_TRUE(doc);
  if (run) {
    chat_doc::SessionCommandEntry command;
    command.id = "c1";
    command.payload.value = chat_doc::SessionCommandPayload::Run{*run, "m1"};
    command.issued_by = "dev1";
    command.issued_at = 1;
    ASSERT_TRUE(chat_doc::schema::write_command(**doc, command).has_value());
  }
  auto bytes = chat_doc::schema::export_snapshot(**doc);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(store.save_snapshot(chat, store::bytes_of(*bytes)));
}

// A chat's journal whose one run started an agent session in `cwd`.
void journal_session(const fs::path& journals, const std::string& chat, const std::string& cwd) {
  harness::event::SessionStarted started{proto::HarnessKind::Codex, "", {}, cwd, "session-1", ""};
  std::string line;
  run_journal::append_line_json(line, 1, harness::AgentEvent{started});
  std::ofstream(run_journal::journal_path(journals, chat), std::ios::binary) << line << '\n';
}

// A chat listed again works where its journal's newest agent session did, with that agent; its
// document keeps no run command, so nothing says which sandbox it had: it is read-only.
TEST(RelistedChats, AChatTakesItsJournalsSessionAndNoWiderSandboxThanReadOnly) {
  TempDir dir;
  auto store = store::DocsStore::open(dir.db()).value();
  const fs::path journals = dir.path() / "journals";
  fs::create_directories(journals);
  store_chat_document(*store, "with-journal");
  store_chat_document(*store, "without-journal");
  journal_session(journals, "with-journal", "/work/checkout");

  auto chats = chats_in_documents(*store, "dev1", journals);
  ASSERT_EQ(chats.size(), 2u);
  for (const auto& chat : chats) {
    SCOPED_TRACE(chat.id);
    EXPECT_EQ(chat.device_id, "dev1");
    ASSERT_TRUE(chat.config);
    EXPECT_EQ(chat.config->sandbox, proto::SandboxMode::ReadOnly);
    if (chat.id == "with-journal") {
      EXPECT_EQ(chat.cwd, "/work/checkout");
      EXPECT_EQ(chat.config->harness, proto::HarnessKind::Codex);
      EXPECT_EQ(chat.harness_session_id, "session-1");
    } else {
      EXPECT_EQ(chat.cwd, std::nullopt);
      EXPECT_EQ(chat.harness_session_id, std::nullopt);
    }
  }
}

// A chat listed again keeps the agent, model, reasoning and folder its document's newest run
// asked for; the model settings go when the journal says the chat moved on to another agent.
TEST(RelistedChats, AChatKeepsItsRunsAgentAndModelUnlessItsJournalNamesAnotherAgent) {
  TempDir dir;
  auto store = store::DocsStore::open(dir.db()).value();
  const fs::path journals = dir.path() / "journals";
  fs::create_directories(journals);
  chat_doc::RunRequest run;
  run.prompt = "go";
  run.harness = proto::HarnessKind::Mock;
  run.model = "mock-fable-5";
  run.reasoning = proto::ReasoningEffort::High;
  run.model_options = boost::json::object{{"fast", true}};
  run.cwd = "/work/run";
  run.sandbox = proto::SandboxMode::WorkspaceWrite;
  store_chat_document(*store, "ran", run);
  store_chat_document(*store, "switched", run);
  journal_session(journals, "switched", "/work/checkout");

  auto chats = chats_in_documents(*store, "dev1", journals);
  ASSERT_EQ(chats.size(), 2u);
  for (const auto& chat : chats) {
    SCOPED_TRACE(chat.id);
    ASSERT_TRUE(chat.config);
    EXPECT_EQ(chat.config->sandbox, proto::SandboxMode::WorkspaceWrite);
    if (chat.id == "ran") {
      EXPECT_EQ(chat.cwd, "/work/run");
      EXPECT_EQ(chat.config->harness, proto::HarnessKind::Mock);
      EXPECT_EQ(chat.config->model, "mock-fable-5");
      EXPECT_EQ(chat.config->reasoning, proto::ReasoningEffort::High);
      EXPECT_EQ(chat.config->model_options, run.model_options);
    } else {
      EXPECT_EQ(chat.cwd, "/work/checkout");
      EXPECT_EQ(chat.config->harness, proto::HarnessKind::Codex);
      EXPECT_EQ(chat.config->model, std::nullopt);
      EXPECT_EQ(chat.config->reasoning, std::nullopt);
      EXPECT_TRUE(chat.config->model_options.empty());
    }
  }
}

}  // namespace
}  // namespace rovedizi::engine
