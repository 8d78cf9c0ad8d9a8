#pragma once

// The sessions engine's parts as the fixtures and the benchmarks make them: the registry input
// of a test chat, and the engine's options over the agent families, journal, registry and
// scratch folder they made. Nothing here needs the test framework.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/chats/journal/run_journal.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "harness/families/seed_families.h"
#include "registry/create_chat.h"

namespace rovedizi::sessions::testing {

// Chat `chat_id` of this device ("device-a"), on `kind`, working in `cwd`.
inline registry::CreateChatInput chat_row_input(const std::string& chat_id, proto::HarnessKind kind,
                                                const std::filesystem::path& cwd) {
  registry::CreateChatInput in;
  in.chat_id = chat_id;
  in.device_id = "device-a";
  registry::ChatConfig config;
  config.harness = kind;
  in.config = config;
  in.cwd = cwd.string();
  return in;
}

// The options of an engine of device "device-a" over `families` (the engine's own when
// empty), with its scratch folder under `folder`.
inline SessionsOptions engine_options(boost::asio::any_io_executor executor,
                                      std::vector<harness::RegistryFamily> families,
                                      util::EnvLookup env,
                                      std::shared_ptr<run_journal::RunJournal> journal,
                                      std::shared_ptr<registry::SharedRegistry> shared,
                                      const std::filesystem::path& folder) {
  if (families.empty()) families = harness::engine_families(executor, env);
  harness::RegistryOptions ro;
  SessionsOptions so;
  so.device_id = "device-a";
  so.harnesses = std::make_shared<harness::HarnessRegistry>(std::move(families), ro);
  so.journal = std::move(journal);
  so.registry = registry::RegistryHandle{};
  so.registry->shared = std::move(shared);
  so.scratch_root = folder / "scratch";
  so.env = std::move(env);
  return so;
}

}  // namespace rovedizi::sessions::testing
