#pragma once

// A sessions engine on a real DocHost (docs.sqlite3 in a temporary folder), a real run journal
// and a registry replica, on the io_context the test drives. The agent families are the engine's
// own (the real mock agent, 1 ms apart) unless the test gives its own.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/chats/journal/run_journal.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/sessions/testing/engine_parts.h"
#include "engine/dispatch/chat_handlers.h"

namespace rovedizi::sessions::testing {

class SessionsFixture : public dochost::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    journals_ = dir_.path() / "journals";
    std::filesystem::create_directories(journals_);
    journal_ = std::make_shared<run_journal::RunJournal>(journals_);
    shared_ = std::make_shared<registry::SharedRegistry>();
    shared_->replica = registry::Registry("device-a");
  }
  void TearDown() override {
    if (engine_) run(engine_->shutdown());
    HostFixture::TearDown();
    engine_.reset();
  }

  void build(std::vector<harness::RegistryFamily> families = {}) {
    util::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_MOCK_DELAY_MS") return "1";
      return std::nullopt;
    };
    engine_ = std::make_unique<SessionsEngine>(
        io_.get_executor(), engine_options(io_.get_executor(), std::move(families), env, journal_,
                                           shared_, dir_.path()));
    engine_->wire_doc_host(host_.get());
    host_->wire_sessions(engine_.get());
  }

  void create_chat(const std::string& chat_id, proto::HarnessKind kind = proto::HarnessKind::Mock) {
    add_chat_row(*shared_, chat_id, kind, dir_.path());
  }

  void queue(const std::string& chat_id, const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = chat_id;
    p.text = text;
    EXPECT_TRUE(run(dispatch::handle_queue_message(*host_, p)).has_value());
  }

  std::filesystem::path journals_;
  std::shared_ptr<run_journal::RunJournal> journal_;
  std::shared_ptr<registry::SharedRegistry> shared_;
  std::unique_ptr<SessionsEngine> engine_;
};

}  // namespace rovedizi::sessions::testing
