/*
 * Gives a test a sessions engine wired to a document host, with the journal and registry under the
 * test's control. SetUp makes the journal and the replica but no engine: a test calls build()
 * before it uses engine_. The engine and create_chat work on the same SharedRegistry, so a chat
 * created after build() is in the replica the engine was given.
 */
#pragma once

// A sessions engine on a real DocHost (docs.sqlite3 in a temporary folder), a real run journal
// and a registry replica, on the io_context the test drives. The agent families are the engine's
// own (the real mock agent, 1 ms apart) unless the test gives its own.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/dochost/chat_handlers.h"
#include "engine/dochost/testing/host_fixture.h"
#include "engine/journal/run_journal.h"
#include "engine/sessions/sessions_engine.h"
#include "harness/registry/seed_families.h"
#include "registry/create_chat.h"

namespace rovedizi::sessions::testing {

class SessionsFixture : public dochost::testing::HostFixture {
 protected:
  void SetUp() override {
    // Runs first because the base fixture provides dir_, which the journal folder is made in.
    HostFixture::SetUp();
    journals_ = dir_.path() / "journals";
    std::filesystem::create_directories(journals_);
    journal_ = std::make_shared<run_journal::RunJournal>(journals_);
    shared_ = std::make_shared<registry::SharedRegistry>();
    shared_->replica = registry::Registry("device-a");
  }
  void TearDown() override {
    // Shutdown is awaited while the host is still up, and the engine object outlives the host's
    // teardown, since each was handed a raw pointer to the other. A test that never built an
    // engine skips this.
    if (engine_) run(engine_->shutdown());
    HostFixture::TearDown();
    engine_.reset();
  }

  void build(std::vector<harness::RegistryFamily> families = {}) {
    // Answers one variable and reports the rest as unset, so the environment of the machine
    // running the tests does not reach the engine through this lookup.
    util::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_MOCK_DELAY_MS") return "1";
      return std::nullopt;
    };
    if (families.empty()) families = harness::engine_families(io_.get_executor(), env);
    harness::RegistryOptions ro;
    ro.env = env;
    SessionsOptions so;
    // The same id as the replica's and as the one create_chat gives its chats.
    so.device_id = "device-a";
    so.harnesses = std::make_shared<harness::HarnessRegistry>(std::move(families), ro);
    so.journal = journal_;
    so.registry = registry::RegistryHandle{};
    so.registry->shared = shared_;
    so.scratch_root = dir_.path() / "scratch";
    so.env = env;
    engine_ = std::make_unique<SessionsEngine>(io_.get_executor(), so);
    engine_->wire_doc_host(host_.get());
    // The wiring goes both ways, so build() needs the host that SetUp made.
    host_->wire_sessions(engine_.get());
  }

  void create_chat(const std::string& chat_id, proto::HarnessKind kind = proto::HarnessKind::Mock) {
    registry::CreateChatInput in;
    in.chat_id = chat_id;
    in.device_id = "device-a";
    registry::ChatConfig config;
    config.harness = kind;
    in.config = config;
    in.cwd = dir_.path().string();
    std::lock_guard lock(shared_->mutex);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(registry::create_chat(shared_->replica, in).has_value());
  }

  void queue(const std::string& chat_id, const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = chat_id;
    p.text = text;
    EXPECT_TRUE(run(dochost::handle_queue_message(*host_, p)).has_value());
  }

  std::filesystem::path journals_;
  std::shared_ptr<run_journal::RunJournal> journal_;
  std::shared_ptr<registry::SharedRegistry> shared_;
  std::unique_ptr<SessionsEngine> engine_;
};

}  // namespace rovedizi::sessions::testing
