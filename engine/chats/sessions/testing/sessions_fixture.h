/*
 * Gives each test a document host, a registry and a journal in SetUp(), and leaves the engine to
 * build(), so a test can first fill env_, limits_ or tweak_, which shape the engine. Messages
 * enter through the dispatch handler and the host, which is wired to the engine, and results are
 * read back from the engine's status rows, the chat document and the journal file. The helpers
 * that wait all turn the same io_context through step(), until a flag or predicate holds or a
 * deadline passes.
 */
#pragma once

// The fixture of the sessions engine's tests: the real mock agent (or a test harness), a real
// DocHost over a docs.sqlite3 in a temp folder, a real run journal and a registry replica, all
// driven on one io_context by the test thread.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/sessions/testing/engine_parts.h"
#include "engine/dispatch/chat_handlers.h"
#include "harness/mock/mock_harness.h"
#include "harness/mock/mock_script.h"
#include "harness/testing/fake_harness.h"
#include "registry/sessions.h"
#include "store/testing/temp_store.h"
#include "util/blocking.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::sessions::testing {

namespace asio = boost::asio;
using chat_doc::MessagePart;
using registry::SessionStatus;

// Until tear-down, handlers on io_ run only while the test is inside a helper that calls step().
// Between such calls the state stands still, so a test can make several checks against one state.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::DocsStore::open(dir_.db()).value();
    dochost::DocHostOptions o;
    o.device_id = "device-a";
    o.store = store_;
    host_ = std::make_unique<dochost::DocHost>(io_.get_executor(), o);
    shared_ = std::make_shared<registry::SharedRegistry>();
    shared_->replica = registry::Registry("device-a");
    std::filesystem::create_directories(dir_.path() / "journals");
    journal_ = std::make_shared<run_journal::RunJournal>(dir_.path() / "journals");
  }
  // Call it after SetUp() and at most once the options are set: limits_ and tweak_ are read here
  // and not again. Empty `families` selects the engine's own agents.
  void build(std::vector<harness::RegistryFamily> families = {}) {
    SessionsOptions so = engine_options(io_.get_executor(), std::move(families), env_lookup(),
                                        journal_, shared_, dir_.path());
    // Taken before tweak_ runs, so harnesses_ stays on this registry even if a tweak puts another
    // one in the options.
    harnesses_ = so.harnesses;
    so.limit_resumes = limits_;
    if (tweak_) tweak_(so);
    engine_ = std::make_unique<SessionsEngine>(io_.get_executor(), so);
    // Each side gets a raw pointer to the other, so both objects have to stay alive until their
    // shutdowns have run.
    engine_->wire_doc_host(host_.get());
    host_->wire_sessions(engine_.get());
  }
  void TearDown() override {
    // The engine ends first, while the host it points to is still up. It is null in a test that
    // never called build().
    if (engine_) run(engine_->shutdown());
    if (host_) run(host_->shutdown());
    // What the shutdowns set going ends before the io_context goes.
    util::testing::run_until_idle(io_, std::chrono::seconds(5));
    util::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  util::EnvLookup env_lookup() {
    auto vars = env_;
    // The lambda holds the pointer to the map, not a copy of it, so a variable set through env_
    // after build() is found by later lookups. The process environment is not consulted: a name
    // absent from the map gives nullopt.
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars->find(name);
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }
  void create_chat(const std::string& chat_id, proto::HarnessKind kind = proto::HarnessKind::Mock) {
    add_chat_row(*shared_, chat_id, kind, dir_.path());
  }
  // Gives the chat row a last provider session, as an engine before a restart left it.
  void remember_row_provider_session(const std::string& chat_id, const std::string& session_id,
                                     const std::string& harness) {
    // The registry is shared with the engine, so the write is made under its mutex, as in
    // add_chat_row().
    std::lock_guard lock(shared_->mutex);
    registry::FieldMap set;
    set["harnessSessionId"] = session_id;
    // The same folder create_chat() gives the chat as its cwd.
    set["harnessSessionCwd"] = dir_.path().string();
    set["harnessSessionHarness"] = harness;
    registry::write_field(shared_->replica, "chats", chat_id, registry::OpKind::Update,
                          std::move(set));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::exception_ptr error;
    bool done = false;
    std::optional<T> result;
    // Captures nothing: the task and the target are parameters, which live in the coroutine's
    // frame, so the coroutine does not depend on this lambda object. The optional lets T be a type
    // without a default constructor.
    auto keep = [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      T value = co_await std::move(t);
      out->emplace(std::move(value));
    };
    asio::co_spawn(io_, keep(std::move(task), &result), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive(done);
    // An exception thrown in the task surfaces here, in the test's own call, instead of inside the
    // event loop.
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive(done);
    if (error) std::rethrow_exception(error);
  }
  // `done` is a reference because the completion handler sets it during step(). On a timeout this
  // throws instead of returning, so run() does not go on to read a result that was never stored.
  void drive(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) step();
    if (!done) throw std::runtime_error("task did not complete");
  }
  // The predicate is checked before the clock: one that already holds returns true without a step,
  // and one met by the last step still counts. It runs between steps, outside any handler, so it
  // may itself call run(), as transcript() does.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      step();
    }
    return true;
  }
  void step() {
    // An io_context that runs out of work stops, and would then return at once without running
    // handlers posted later. The 5 ms cap below brings control back to the caller's deadline check
    // even when nothing is ready.
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(5));
  }

  // The engine over a stand-in agent of `kind` whose first turn answers "one".
  std::shared_ptr<harness::testing::FakeHarness> build_with_fake(proto::HarnessKind kind) {
    auto fake = std::make_shared<harness::testing::FakeHarness>(io_.get_executor());
    fake->family = kind;
    fake->first_turn = {harness::mock::text_delta("one"), harness::mock::done_event()};
    std::vector<harness::RegistryFamily> families;
    // The only family given, so the engine's own agents are left out. The test and the registry
    // share this one object.
    families.push_back({kind, fake, std::nullopt});
    build(std::move(families));
    return fake;
  }
  // That engine with chat "c1" of the family sent `text`: the chat is idle and its session
  // parked once this returns.
  std::shared_ptr<harness::testing::FakeHarness> park_first_turn(proto::HarnessKind kind,
                                                                 const std::string& text) {
    auto fake = build_with_fake(kind);
    create_chat("c1", kind);
    queue("c1", text);
    EXPECT_TRUE(run_until([&] { return parked("c1"); }));
    return fake;
  }

  // A start of chat "c1"'s turn `message_id` with `prompt`, in the test's folder.
  StartRequest turn_request(proto::HarnessKind kind, const std::string& message_id,
                            const std::string& prompt) {
    StartRequest request;
    request.chat_id = "c1";
    request.harness = kind;
    request.config.prompt = prompt;
    request.config.cwd = dir_.path().string();
    request.message_id = message_id;
    return request;
  }

  std::string queue(const std::string& chat_id, const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = chat_id;
    p.text = text;
    auto reply = run(dispatch::handle_queue_message(*host_, p));
    EXPECT_TRUE(reply.has_value());
    return std::string(reply->as_object().at("id").as_string());
  }
  // Fetching the document drives io_, so a running turn may advance during the call.
  std::vector<chat_doc::SessionMessageEntry> transcript(const std::string& chat_id) {
    auto entry = run(host_->get_chat_doc(chat_id)).value();
    return chat_doc::schema::read_messages(*entry->doc).value();
  }
  std::optional<registry::Session> row(const std::string& chat_id) {
    return engine_->status_row(chat_id);
  }
  // The chat's session is idle and still live: parked between turns.
  bool parked(const std::string& chat_id) {
    return engine_->session_status(chat_id) == dochost::SessionStatus::Idle &&
           engine_->live_session(chat_id).has_value();
  }
  // Does not tell which turn ended, so a test with several turns should also check the transcript,
  // such as 2 entries after the first turn and 4 after the second. The outcome check keeps out a
  // row whose chat has not finished any turn, and live_count() is not limited to this chat.
  bool idle_after_turn(const std::string& chat_id) {
    auto r = row(chat_id);
    return r && r->status != SessionStatus::Working && r->status != SessionStatus::AwaitingInput &&
           r->last_turn_outcome.has_value() && !engine_->is_live(chat_id, "") &&
           engine_->live_count() == 0;
  }
  // A journal file that does not exist gives an empty list, since the stream fails on its first
  // read. A line that is not valid JSON throws.
  std::vector<boost::json::object> journal_lines(const std::string& chat_id) {
    std::ifstream in(run_journal::journal_path(dir_.path() / "journals", chat_id));
    std::vector<boost::json::object> out;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  std::vector<std::string> journal_types(const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& l : journal_lines(chat_id))
      out.push_back(std::string(l.at("event").as_object().at("type").as_string()));
    return out;
  }

  // Declared first and so destroyed last, after the host and the engine that were built on its
  // executor.
  asio::io_context io_;
  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
  std::unique_ptr<dochost::DocHost> host_;
  std::shared_ptr<registry::SharedRegistry> shared_;
  std::shared_ptr<run_journal::RunJournal> journal_;
  std::shared_ptr<std::map<std::string, std::string>> env_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<harness::HarnessRegistry> harnesses_;
  std::unique_ptr<SessionsEngine> engine_;
  // The usage-limit waits the engine is built with; none unless a test sets it.
  std::shared_ptr<LimitResumes> limits_;
  // Changes the engine's options before build() makes the engine.
  std::function<void(SessionsOptions&)> tweak_;
};

inline std::vector<std::string> part_kinds(const chat_doc::SessionMessageEntry& e) {
  std::vector<std::string> out;
  for (const auto& p : e.parts) out.push_back(std::string(p.kind()));
  return out;
}

// The result points into `t`, so keep the transcript in a variable for as long as the entry is
// used. For user, assistant, user it gives the second entry; with no assistant entry it is null.
inline const chat_doc::SessionMessageEntry* last_assistant(
    const std::vector<chat_doc::SessionMessageEntry>& t) {
  for (auto it = t.rbegin(); it != t.rend(); ++it)
    if (it->role == chat_doc::EntryRole::Assistant) return &*it;
  return nullptr;
}

}  // namespace rovedizi::sessions::testing
