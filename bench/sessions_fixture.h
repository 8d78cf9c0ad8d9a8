#pragma once

// A sessions engine and documents host in one process, as the sessions benchmarks drive them:
// chats created in the registry, messages queued through QueueMessage's handler, and the turns
// of a chat measured from the queueing to the stored document. Also the long chat those
// benchmarks weigh a new one against.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "harness/families/harness_registry.h"
#include "harness/testing/temp_dir.h"
#include "proto/harness_kind.h"
#include "store/docs_store.h"
#include "util/env.h"

namespace rovedizi::bench {

// The agent families a bench's engine runs: by default the registry's own list, where only the
// mock is built.
using Families = std::function<std::vector<harness::RegistryFamily>(boost::asio::any_io_executor,
                                                                    util::EnvLookup)>;

// The engine's parts a chat's turn runs through. `vars` are the variables the engine reads
// through its own lookup (the mock's settings); the agents read this process's environment.
struct Bench {
  explicit Bench(std::map<std::string, std::string> vars, Families families = {});
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // A chat of `harness` working in the benchmark's folder.
  void create_chat(const std::string& chat_id,
                   proto::HarnessKind harness = proto::HarnessKind::Mock);
  // QueueMessage's handler, run to its reply; false when it refused the message.
  bool queue(const std::string& chat_id, const std::string& text = "stream");

  boost::asio::io_context io;
  harness::testing::TempDir dir;
  std::map<std::string, std::string> env;
  std::shared_ptr<store::DocsStore> store;
  std::unique_ptr<dochost::DocHost> host;
  std::shared_ptr<registry::SharedRegistry> shared;
  std::unique_ptr<sessions::SessionsEngine> engine;
};

// The i-th entry of a filled transcript: a user prompt for even i, a finished reply for odd.
chat_doc::SessionMessageEntry finished_entry(std::size_t i, const std::string& text);

// Opens the chat's document through the host; null when it cannot be opened.
dochost::OpenChatDocPtr open_entry(Bench& b, const std::string& chat_id);

// Runs the engine until the chat's document holds no change it has not stored.
void wait_stored(Bench& b, const dochost::OpenChatDocPtr& entry);

// Gives the chat `entries` finished entries, half user prompts and half short replies, and the
// queue the turns that wrote them would have left: one queued message taken per user entry.
void fill_long_chat(Bench& b, const dochost::OpenChatDocPtr& entry, std::size_t entries);

// A viewer of the chat's transcript, as the app keeps one for the chat it shows.
struct Viewer {
  Viewer(Bench& b, const dochost::OpenChatDocPtr& entry);
  std::optional<dochost::HistoryViewer> held;
};

// One chat in the long-chat benchmarks: its turns and text deltas counted from the journal, its
// figures summed.
struct TurnChat {
  // What the journal's listener counts; shared with it, since the engine keeps its listeners
  // until it is gone.
  struct Journaled {
    std::size_t finished = 0;
    std::size_t deltas = 0;
    std::size_t text_bytes = 0;
  };

  // Opens the chat `id` (created already) and starts counting; false when it cannot be opened.
  bool open(Bench& b, std::string chat_id);

  std::string id;
  dochost::OpenChatDocPtr entry;
  std::unique_ptr<Viewer> viewer;
  std::shared_ptr<Journaled> journaled = std::make_shared<Journaled>();
  // A turn ends once the session is idle and its run gone; an agent whose process stays for
  // the next turn ends it at idle.
  bool run_stays = false;
  double cpu = 0, wall = 0, reply = 0;
  std::size_t turns = 0;
};

// How long a measured turn may take before the benchmark gives it up.
inline constexpr auto kTurnLimit = std::chrono::minutes(5);

// One turn: QueueMessage's reply, then the turn to its Done, the session idle again and its
// document stored. Wall time ends at idle; CPU (every thread of this process) at stored. False
// when the message was refused, the turn ended errored or did not end within kTurnLimit.
bool measure_turn(Bench& b, TurnChat& chat, const std::string& text = "stream");

}  // namespace rovedizi::bench
