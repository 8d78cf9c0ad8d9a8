/*
 * Builds a document store, document host, registry and sessions engine around one io_context, then
 * drives chats through them with blocking calls. Nothing here gives that context a thread: each
 * helper starts a coroutine and runs the context from the calling thread until a local flag or
 * optional is filled. The coroutines write through pointers into the caller's frame, so a helper
 * must not return before its result has arrived. For a measured turn, TurnChat::open first
 * registers a journal listener, and measure_turn then queues a message and waits on that
 * listener's counts and the registry row.
 */
#include "bench/sessions_fixture.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/cpu_time.h"
#include "chat_doc/queue.h"
#include "engine/chats/sessions/testing/engine_options.h"
#include "engine/dispatch/chat_handlers.h"
#include "harness/agent_event.h"
#include "util/blocking.h"

namespace rovedizi::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Bench::Bench(std::map<std::string, std::string> vars, Families families) : env(std::move(vars)) {
  store = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
  dochost::DocHostOptions o;
  o.device_id = "device-a";
  o.store = store;
  host = std::make_unique<dochost::DocHost>(io.get_executor(), o);
  shared = std::make_shared<registry::SharedRegistry>();
  shared->replica = registry::Registry("device-a");
  fs::create_directories(dir.path() / "journals");
  // Copies the map, so the lookup stays usable after the constructor returns. A name missing from
  // it gives nullopt and does not fall back to the process environment.
  auto lookup = [vars = env](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto so = sessions::testing::engine_options(
      io.get_executor(),
      families ? families(io.get_executor(), lookup) : std::vector<harness::RegistryFamily>{},
      lookup, std::make_shared<run_journal::RunJournal>(dir.path() / "journals"), shared,
      dir.path());
  engine = std::make_unique<sessions::SessionsEngine>(io.get_executor(), so);
  // Host and engine each take a raw pointer to the other, so they can be wired only once both
  // exist.
  engine->wire_doc_host(host.get());
  host->wire_sessions(engine.get());
}

// Shutdown is asynchronous, so the destructor has to keep running the context until both parts
// have finished. Blocking jobs then get up to five seconds while the members are still alive;
// after that the members go in reverse order of declaration, the engine first and the context
// last.
Bench::~Bench() {
  bool done = false;
  // Takes its pointers as parameters, which are copied into the coroutine frame. Captures would
  // stay in the lambda object, which the coroutine does not keep alive.
  auto stop = [](Bench* b, bool* flag) -> asio::awaitable<void> {
    co_await b->engine->shutdown();
    co_await b->host->shutdown();
    *flag = true;
  };
  asio::co_spawn(io, stop(this, &done), asio::detached);
  while (!done) io.run_one_for(std::chrono::milliseconds(5));
  util::wait_for_blocking_jobs(std::chrono::seconds(5));
}

void Bench::create_chat(const std::string& chat_id, proto::HarnessKind harness) {
  // The replica is shared with the engine, so it is changed under its mutex.
  std::lock_guard lock(shared->mutex);
  (void)registry::create_chat(shared->replica,
                              sessions::testing::chat_row_input(chat_id, harness, dir.path()));
}

bool Bench::queue(const std::string& chat_id, const std::string& text) {
  rpc_types::QueueMessageParams p;
  p.chatId = chat_id;
  p.text = text;
  // Empty while the reply is pending, then true or false, so the loop can tell waiting from a
  // refusal.
  std::optional<bool> stored;
  auto send = [](dochost::DocHost* h, rpc_types::QueueMessageParams p,
                 std::optional<bool>* out) -> asio::awaitable<void> {
    auto reply = co_await dispatch::handle_queue_message(*h, p);
    *out = reply.has_value();
  };
  asio::co_spawn(io, send(host.get(), p, &stored), asio::detached);
  while (!stored) io.run_one_for(std::chrono::milliseconds(1));
  return *stored;
}

// Returns at once when the entry has no sync state. The entry itself must not be null.
void wait_stored(Bench& b, const dochost::OpenChatDocPtr& entry) {
  while (entry->sync_state && entry->sync_state->dirty())
    b.io.run_one_for(std::chrono::milliseconds(1));
}

// The i-th entry of a filled transcript: a user prompt for even i, a finished reply for odd.
chat_doc::SessionMessageEntry finished_entry(std::size_t i, const std::string& text) {
  chat_doc::SessionMessageEntry e;
  // Ids depend only on the index, so filling the same chat twice would repeat them. Index 3 gives
  // "old-3", a completed assistant entry.
  e.id = "old-" + std::to_string(i);
  e.role = i % 2 == 0 ? chat_doc::EntryRole::User : chat_doc::EntryRole::Assistant;
  if (e.role == chat_doc::EntryRole::Assistant) e.status = chat_doc::EntryStatus::Complete;
  e.created_at = static_cast<std::int64_t>(i);
  e.device_id = "device-a";
  e.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", text}});
  return e;
}

dochost::OpenChatDocPtr open_entry(Bench& b, const std::string& chat_id) {
  // Has two levels: an empty optional means still opening, a null pointer inside it means the open
  // failed.
  std::optional<dochost::OpenChatDocPtr> entry;
  auto open = [](dochost::DocHost* h, std::string id,
                 std::optional<dochost::OpenChatDocPtr>* out) -> asio::awaitable<void> {
    auto opened = co_await h->get_chat_doc(id);
    *out = opened ? *opened : nullptr;
  };
  asio::co_spawn(b.io, open(b.host.get(), chat_id, &entry), asio::detached);
  while (!entry) b.io.run_one_for(std::chrono::milliseconds(1));
  return *entry;
}

// Gives the chat `entries` finished entries, half user prompts and half short replies, and the
// queue the turns that wrote them would have left: one queued message taken per user entry.
void fill_long_chat(Bench& b, const dochost::OpenChatDocPtr& entry, std::size_t entries) {
  auto& doc = *entry->doc;
  // Steps by two to match the user entries: 5 entries queue and delete q-0, q-2 and q-4.
  for (std::size_t i = 0; i < entries; i += 2) {
    chat_doc::QueuedMessage m;
    m.id = "q-" + std::to_string(i);
    m.text = "stream";
    m.issued_by = "device-a";
    (void)chat_doc::schema::queue_message(doc, m);
    (void)chat_doc::schema::delete_queued_message(doc, m.id);
  }
  {
    // One lock and one commit cover all the appends. The block ends before wait_stored, so the
    // lock is not held while the context runs handlers.
    std::lock_guard lock(doc.write_lock());
    for (std::size_t i = 0; i < entries; ++i) {
      const std::string text = i % 2 == 0 ? "stream" : std::string(600, 'x');
      (void)chat_doc::schema::append_message_uncommitted(doc, finished_entry(i, text));
    }
    doc.document().commit();
  }
  wait_stored(b, entry);
}

// Waits for the watch to start, so held has a value once the constructor returns.
Viewer::Viewer(Bench& b, const dochost::OpenChatDocPtr& entry) {
  auto watch = [](dochost::OpenChatDocPtr e,
                  std::optional<dochost::HistoryViewer>* out) -> asio::awaitable<void> {
    auto viewer = co_await dochost::watch_transcript_history(std::move(e));
    out->emplace(std::move(viewer));
  };
  asio::co_spawn(b.io, watch(entry, &held), asio::detached);
  while (!held) b.io.run_one_for(std::chrono::milliseconds(1));
}

// Call this once per TurnChat, since a second call would add another listener to the same
// counters. The listener captures the counters and not this object, so it may outlive it.
bool TurnChat::open(Bench& b, std::string chat_id) {
  id = std::move(chat_id);
  entry = open_entry(b, id);
  b.engine->listen_journal(id, [seen = journaled](const harness::AgentEvent& e, std::uint64_t) {
    if (std::holds_alternative<harness::event::Done>(e.value)) ++seen->finished;
    if (const auto* t = std::get_if<harness::event::TextDelta>(&e.value)) {
      ++seen->deltas;
      seen->text_bytes += t->text.size();
    }
  });
  return entry != nullptr;
}

// Adds to the chat's running sums. A refused message returns before any of them change.
bool measure_turn(Bench& b, TurnChat& chat, const std::string& text) {
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!b.queue(chat.id, text)) return false;
  const auto replied = std::chrono::steady_clock::now();
  // The journal count is cumulative: after 3 measured turns this waits for the 4th Done, so
  // earlier ones cannot end the wait.
  const std::size_t want = chat.turns + 1;
  std::optional<registry::SessionStatus> status;
  auto ended = [&] {
    auto row = b.engine->status_row(chat.id);
    status = row ? std::optional(row->status) : std::nullopt;
    // Errored also counts as settled, so a failed turn ends the wait without running to the time
    // limit.
    const bool settled =
        status == registry::SessionStatus::Idle || status == registry::SessionStatus::Errored;
    return chat.journaled->finished >= want && settled &&
           (chat.run_stays || b.engine->live_count() == 0);
  };
  const auto limit = start + kTurnLimit;
  while (!ended() && std::chrono::steady_clock::now() < limit)
    b.io.run_one_for(std::chrono::milliseconds(1));
  const auto idle_at = std::chrono::steady_clock::now();
  wait_stored(b, chat.entry);
  chat.cpu += cpu_seconds() - cpu_start;
  chat.wall += std::chrono::duration<double>(idle_at - start).count();
  chat.reply += std::chrono::duration<double>(replied - start).count();
  chat.turns = want;
  // Both checks are needed: a wait that ran out may find the row idle although this turn's Done
  // has not come.
  return status == registry::SessionStatus::Idle && chat.journaled->finished >= want;
}

}  // namespace rovedizi::bench
