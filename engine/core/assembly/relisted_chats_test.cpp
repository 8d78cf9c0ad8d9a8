#include "engine/core/assembly/relisted_chats.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chat_doc/meta.h"
#include "engine/chats/journal/journal_line.h"
#include "engine/chats/journal/journal_paths.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

void store_chat_document(store::DocsStore& store, const std::string& chat) {
  auto doc = chat_doc::schema::write_schema_version(chat);
  ASSERT_TRUE(doc);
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

}  // namespace
}  // namespace rovedizi::engine
