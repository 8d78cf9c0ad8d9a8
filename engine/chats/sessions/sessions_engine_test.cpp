// The sessions engine driven through the document host's calls, with the real mock agent, a
// real DocHost over a docs.sqlite3 in a temp folder, a real run journal and a registry replica.

#include "engine/chats/sessions/sessions_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/run_task.h"
#include "engine/chats/sessions/session_error.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "harness/testing/temp_dir.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/testing/log_capture.h"

namespace rovedizi::sessions {
namespace {

using chat_doc::MessagePart;
using registry::SessionStatus;
using testing::last_assistant;
using testing::part_kinds;
using testing::SessionsTest;

TEST_F(SessionsTest, QueuedMessageRunsAMockTurnIntoTranscriptJournalAndSessionRow) {
  build();
  create_chat("c1");
  const std::string id = queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto t = transcript("c1");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, id);
  EXPECT_EQ(t[0].role, chat_doc::EntryRole::User);
  EXPECT_EQ(t[1].role, chat_doc::EntryRole::Assistant);
  EXPECT_EQ(t[1].status, chat_doc::EntryStatus::Complete);
  EXPECT_EQ(part_kinds(t[1]), (std::vector<std::string>{"text", "tool", "tool", "text"}));
  EXPECT_EQ(t[1].parts[1].id(), "mock-tool-1");
  EXPECT_EQ(t[1].parts[2].id(), "mock-tool-2");

  auto r = row("c1");
  EXPECT_EQ(r->status, SessionStatus::Idle);
  EXPECT_EQ(r->last_turn_outcome->status, registry::NativeTurnStatus::Completed);
  EXPECT_EQ(r->last_completed_turn, t[1].id);
  // The registry row follows the status table.
  {
    std::lock_guard lock(shared_->mutex);
    auto rows = registry::list_sessions(shared_->replica);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, SessionStatus::Idle);
    EXPECT_EQ(rows[0].last_completed_turn, t[1].id);
  }
  EXPECT_EQ(journal_types("c1"),
            (std::vector<std::string>{"textDelta", "textDelta", "toolCall", "toolResult",
                                      "toolCall", "toolResult", "textDelta", "done"}));
  auto lines = journal_lines("c1");
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].at("seq").to_number<std::uint64_t>(), i + 1);
}

// Streamed text is journaled in batches; the transcript never shows text whose lines are not
// yet in the journal, so a kill at any moment finds in the journal all that anyone saw.
// Keeps the blocking pool busy with short jobs, as other chats' work would, so that a journal
// job waits its turn there: a reply synced while one waits would show unjournaled text.
class BusyPool {
 public:
  BusyPool() {
    for (int i = 0; i < kJobs; ++i) post();
  }
  ~BusyPool() {
    busy_ = false;
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  static constexpr int kJobs = 64;
  void post() {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    boost::asio::post(util::blocking_pool(), [this] {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const bool again = busy_;
      if (again) post();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) ended_.notify_all();
    });
  }
  std::atomic<bool> busy_{true};
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;  // guarded by mutex_
};

TEST_F(SessionsTest, StreamedTextIsInTheJournalBeforeTheTranscriptShowsIt) {
  (*env_)["ROVEDIZI_MOCK_CHARS"] = "1";
  (*env_)["ROVEDIZI_MOCK_REPEAT"] = "600";
  build();
  create_chat("c1");
  auto entry = run(host_->get_chat_doc("c1")).value();
  // Whenever the document changes: the reply's text so far, against the journal's text deltas.
  std::size_t streaming_checks = 0;
  std::vector<std::string> faults;
  std::string journaled;
  auto check = [&] {
    auto messages = chat_doc::schema::read_messages(*entry->doc);
    if (!messages) return;
    const auto* reply = last_assistant(*messages);
    if (!reply) return;
    std::string shown;
    for (const auto& part : reply->parts) {
      if (const auto* t = std::get_if<MessagePart::Text>(&part.value)) shown += t->text;
    }
    if (shown.empty()) return;
    if (reply->status == chat_doc::EntryStatus::Streaming) ++streaming_checks;
    if (!journaled.starts_with(shown))
      faults.push_back("shown " + std::to_string(shown.size()) + " chars, journaled " +
                       std::to_string(journaled.size()));
  };
  // The text deltas whose lines the journal reported written, in order.
  engine_->listen_journal("c1", [&](const harness::AgentEvent& event, std::uint64_t seq) {
    const auto* delta = std::get_if<harness::event::TextDelta>(&event.value);
    if (delta && seq != 0) journaled += delta->text;
  });
  auto watching = entry->doc->document().subscribe([&](const crdt::DocEvent&) { check(); });
  BusyPool busy;
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }, std::chrono::seconds(60)));
  watching.unsubscribe();
  check();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // The reply was seen while it streamed, not only once it was complete.
  EXPECT_GT(streaming_checks, 0u);
  // And the file holds every line reported, in order.
  std::string in_file;
  auto lines = journal_lines("c1");
  for (const auto& line : lines) {
    const auto& event = line.at("event").as_object();
    if (event.at("type") == "textDelta") in_file += event.at("text").as_string();
  }
  EXPECT_EQ(in_file, journaled);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].at("seq").to_number<std::uint64_t>(), i + 1);
}

// A turn the host starts stamps the chat row with the git context of its folder first; a
// repository without a commit has no head, and a folder outside any repository is not stamped.
TEST_F(SessionsTest, ARunStampsTheChatRowWithTheGitContextItStartsIn) {
  repos::testing::isolate_git_env();
  build();
  struct Case {
    const char* chat;
    bool repository;
    bool committed;
  };
  for (const Case& c : {Case{"committed", true, true}, Case{"unborn", true, false},
                        Case{"outside", false, false}}) {
    SCOPED_TRACE(c.chat);
    const std::filesystem::path folder = dir_.path() / c.chat;
    std::filesystem::create_directories(folder);
    std::optional<std::string> head;
    if (c.repository) repos::testing::git(folder, {"init", "-q", "-b", "feat-x"});
    if (c.committed) head = repos::testing::commit(folder, "first");
    testing::add_chat_row(*shared_, c.chat, proto::HarnessKind::Mock, folder);
    queue(c.chat, "hello");
    ASSERT_TRUE(run_until([&] { return idle_after_turn(c.chat); }));
    std::optional<registry::Chat> chat;
    {
      std::lock_guard lock(shared_->mutex);
      chat = registry::get_chat(shared_->replica, c.chat);
    }
    ASSERT_TRUE(chat.has_value());
    if (!c.repository) {
      EXPECT_FALSE(chat->source_context.has_value());
      EXPECT_FALSE(chat->branch.has_value());
      EXPECT_FALSE(chat->checkout_id.has_value());
      EXPECT_EQ(transcript(c.chat).size(), 2u);
      continue;
    }
    auto identity = repos::testing::run(repos::resolve_checkout("device-a", folder));
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(chat->source_context.has_value());
    const registry::ConversationSourceContext& context = *chat->source_context;
    EXPECT_EQ(context.checkout_id, identity->checkout_id);
    EXPECT_EQ(context.repo_root, identity->root.string());
    EXPECT_EQ(context.cwd, folder.string());
    EXPECT_EQ(context.branch, "feat-x");
    EXPECT_EQ(context.head_sha, head);
    EXPECT_EQ(chat->branch, "feat-x");
    EXPECT_EQ(chat->checkout_id, identity->checkout_id);
  }
}

// A steer that a dying run left behind is started like any turn of the host: the chat row gets
// the git context the re-dispatched run starts in.
TEST_F(SessionsTest, ARedispatchedSteerStampsTheConversationSource) {
  repos::testing::isolate_git_env();
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "30";
  build();
  const std::filesystem::path folder = dir_.path() / "repo";
  std::filesystem::create_directories(folder);
  repos::testing::git(folder, {"init", "-q", "-b", "feat-x"});
  repos::testing::commit(folder, "first");
  testing::add_chat_row(*shared_, "c1", proto::HarnessKind::Mock, folder);
  queue("c1", "first");
  ASSERT_TRUE(
      run_until([&] { return engine_->session_status("c1") == dochost::SessionStatus::Working; }));
  repos::testing::git(folder, {"checkout", "-q", "-b", "feat-y"});
  auto delivered = run(engine_->deliver_message("c1", "steer", std::string("steer-1"), 0));
  ASSERT_TRUE(delivered);
  ASSERT_EQ(*delivered, dochost::DeliverOutcome::Delivered);
  ASSERT_TRUE(run_until([&] { return transcript("c1").size() == 4 && idle_after_turn("c1"); }));
  std::optional<registry::Chat> chat;
  {
    std::lock_guard lock(shared_->mutex);
    chat = registry::get_chat(shared_->replica, "c1");
  }
  ASSERT_TRUE(chat && chat->source_context);
  EXPECT_EQ(chat->source_context->branch, "feat-y");
  EXPECT_EQ(chat->branch, "feat-y");
}

// A resend whose continuation is dropped (there is no provider session to resume) sends the
// message again as it was, so the images it went with must still be there.
TEST_F(SessionsTest, AResendWithoutASessionToResumeNeedsItsImages) {
  build();
  create_chat("c1");
  const std::filesystem::path kept = dir_.path() / "kept.png";
  std::ofstream(kept) << "png";
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present);
    StartRequest request;
    request.chat_id = "c1";
    request.harness = proto::HarnessKind::Mock;
    request.config.prompt = "again";
    request.config.cwd = dir_.path().string();
    request.message_id = present ? "m2" : "m1";
    request.auto_resume = true;
    request.continuation_prompt = "Continue where you left off.";
    request.images = {(present ? kept : dir_.path() / "gone.png").string()};
    auto started = run(engine_->ensure_session(request));
    if (!present) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(engine::to_string(started.error()), "An image this message went with is gone");
      EXPECT_EQ(engine_->live_count(), 0u);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << engine::to_string(started.error());
    EXPECT_FALSE(started->empty());
    ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  }
}

// A chat's automatic title is asked for when its run starts and again when a turn completes
// (one whose first attempt failed gets another chance); a turn that fails does not ask again.
TEST_F(SessionsTest, ACompletedTurnAsksForTheAutomaticTitle) {
  auto titles = std::make_shared<std::vector<std::string>>();
  tweak_ = [titles](SessionsOptions& options) {
    options.auto_title = [titles](const std::string& chat, HarnessKind, const std::string& prompt) {
      titles->push_back(chat + ":" + prompt);
    };
  };
  build();
  create_chat("c1");
  create_chat("c2");
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  EXPECT_EQ(*titles, (std::vector<std::string>{"c1:hello", "c1:hello"}));
  titles->clear();
  queue("c2", "/error boom");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c2"); }));
  EXPECT_EQ(*titles, (std::vector<std::string>{"c2:/error boom"}));
}

// After a restart the engine remembers no provider session, yet the chat row still names the
// last one: a run of another family is recorded as a switch from it.
TEST_F(SessionsTest, AProviderSwitchAfterARestartIsFoundFromTheChatRow) {
  build();
  create_chat("c1");
  remember_row_provider_session("c1", "thread-1", "codex");
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto t = transcript("c1");
  const chat_doc::MessagePart::Switch* marker = nullptr;
  for (const auto& m : t)
    for (const auto& p : m.parts)
      if (const auto* sw = std::get_if<chat_doc::MessagePart::Switch>(&p.value)) marker = sw;
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->from_harness, "codex");
  EXPECT_EQ(marker->to_harness, "mock");
  // Every earlier entry was the user's: the marker comes first, before the user's message.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].id.starts_with("switch:")) << t[0].id;
  EXPECT_EQ(t[0].role, chat_doc::EntryRole::System);
  EXPECT_EQ(t[1].role, chat_doc::EntryRole::User);
  EXPECT_EQ(t[2].role, chat_doc::EntryRole::Assistant);
  auto entry = run(host_->get_chat_doc("c1")).value();
  EXPECT_TRUE(chat_doc::schema::provider_switched(*entry->doc));
  auto mark = chat_doc::schema::read_provider_session(*entry->doc, "codex");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->session_id, "thread-1");
}

// After a restart the chat row names no provider session (or names one without its family), but
// the run journal holds the last one: the start resumes it and the row learns it.
TEST_F(SessionsTest, AProviderSessionFoundInTheJournalIsWrittenToTheChatRow) {
  auto fake = build_with_fake(proto::HarnessKind::Codex);
  for (const bool row_names_id : {false, true}) {
    SCOPED_TRACE(row_names_id ? "row without the family" : "row without a session");
    const std::string chat = row_names_id ? "named" : "bare";
    create_chat(chat, proto::HarnessKind::Codex);
    if (row_names_id) remember_row_provider_session(chat, "thread-old", "");
    journal_->append(
        chat, harness::AgentEvent{harness::event::SessionStarted{
                  proto::HarnessKind::Codex, "", {}, dir_.path().string(), "thread-old", ""}});
    queue(chat, "hello");
    ASSERT_TRUE(run_until([&] { return parked(chat); }));
    ASSERT_FALSE(fake->started.empty());
    EXPECT_EQ(fake->started.back().resume_session, std::optional<std::string>("thread-old"));
    registry::RegistryHandle handle;
    handle.shared = shared_;
    auto r = registry::read_chat_row(handle, chat);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->harness_session_id, std::optional<std::string>("thread-old"));
    EXPECT_EQ(r->harness_session_harness, std::optional<std::string>("codex"));
    EXPECT_EQ(r->harness_session_cwd, std::optional<std::string>(dir_.path().string()));
  }
}

// A start that the engine's shutdown overtakes while it prepares is given up as cut off by the
// shutdown: its turn ends interrupted with that error and leaves the marker that has the next
// engine resume it.
TEST_F(SessionsTest, AStartOvertakenByTheShutdownLeavesItsTurnForTheNextStart) {
  // A credentials side whose fingerprint waits until the test lets it go.
  class HeldProbe : public CredentialProbe {
   public:
    explicit HeldProbe(boost::asio::any_io_executor executor) : release(std::move(executor)) {}
    util::Notifier release;
    bool held = true;
    bool waiting = false;
    boost::asio::awaitable<std::optional<credentials::RunRefusal>> prepare_run(
        HarnessKind, harness::RunConfig&) override {
      co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::string>> fingerprint(HarnessKind) override {
      waiting = true;
      while (held) co_await release.wait();
      co_return std::nullopt;
    }
  };
  auto probe = std::make_shared<HeldProbe>(io_.get_executor());
  tweak_ = [probe](SessionsOptions& options) { options.credentials = probe; };
  build();
  create_chat("c1");
  StartRequest request = turn_request(proto::HarnessKind::Mock, "m1", "hello");
  bool started = false;
  std::optional<std::string> session;
  boost::asio::co_spawn(
      io_,
      [](SessionsEngine& engine, StartRequest r,
         std::optional<std::string>* out) -> boost::asio::awaitable<void> {
        auto starting = engine.ensure_session(std::move(r));
        auto result = co_await std::move(starting);
        *out = result.value_or("error");
      }(*engine_, request, &session),
      [&](std::exception_ptr) { started = true; });
  ASSERT_TRUE(run_until([&] { return probe->waiting; }));
  run(engine_->shutdown());
  probe->held = false;
  probe->release.notify_all();
  ASSERT_TRUE(run_until([&] { return started; }));
  EXPECT_EQ(session, std::string());
  EXPECT_EQ(engine_->live_count(), 0u);
  auto lines = journal_lines("c1");
  ASSERT_FALSE(lines.empty());
  const auto& done = lines.back().at("event").as_object();
  EXPECT_EQ(done.at("type").as_string(), "done");
  EXPECT_EQ(done.at("status").as_string(), "interrupted");
  EXPECT_EQ(done.at("error").as_string(), "Run interrupted by engine shutdown");
  EXPECT_TRUE(
      std::filesystem::exists(run_journal::shutdown_marker_path(dir_.path() / "journals", "c1")));
}

// A start retry that reaches the start after the shutdown began is given up like one the
// shutdown overtook: its turn ends interrupted and the chat is idle, and it is left for the next
// engine only while this engine's turns are resumed after a restart.
TEST_F(SessionsTest, AStartRetryAfterTheShutdownBeganEndsItsTurnInterrupted) {
  struct Case {
    const char* chat;
    bool resumed_after_restart;
  };
  for (const Case c : {Case{"kept", true}, Case{"signed-out", false}}) {
    SCOPED_TRACE(c.chat);
    if (engine_) run(engine_->shutdown());
    build();
    if (!c.resumed_after_restart) engine_->clear_resume_after_restart();
    create_chat(c.chat);
    StartRequest request = turn_request(proto::HarnessKind::Mock, "m1", "hello");
    request.chat_id = c.chat;
    request.stop_count_at_dispatch = engine_->stop_count(c.chat);
    request.is_retry = true;
    request.transient_retries = 1;
    run(engine_->shutdown());
    util::testing::LogCapture logs;
    EXPECT_EQ(run(engine_->ensure_session(request)), std::string());
    EXPECT_EQ(logs.count(std::string("start retry abandoned chat=") + c.chat + " stopped=false"),
              1u);
    EXPECT_EQ(engine_->live_count(), 0u);
    auto lines = journal_lines(c.chat);
    ASSERT_EQ(lines.size(), 1u);
    const auto& done = lines.back().at("event").as_object();
    EXPECT_EQ(done.at("type").as_string(), "done");
    EXPECT_EQ(done.at("status").as_string(), "interrupted");
    if (c.resumed_after_restart)
      EXPECT_EQ(done.at("error").as_string(), "Run interrupted by engine shutdown");
    else
      EXPECT_TRUE(done.at("error").is_null());
    EXPECT_EQ(std::filesystem::exists(
                  run_journal::shutdown_marker_path(dir_.path() / "journals", c.chat)),
              c.resumed_after_restart);
    auto r = row(c.chat);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, SessionStatus::Idle);
    EXPECT_EQ(r->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
  }
}

TEST_F(SessionsTest, AFreshAgentSessionForgetsTheLastContextUsage) {
  build();
  create_chat("c1");
  {
    auto entry = run(host_->get_chat_doc("c1")).value();
    ASSERT_TRUE(chat_doc::schema::write_context_usage(*entry->doc, 900, 1000).has_value());
  }
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto entry = run(host_->get_chat_doc("c1")).value();
  EXPECT_FALSE(chat_doc::schema::read_context_usage(*entry->doc).has_value());
}

TEST_F(SessionsTest, MessageQueuedDuringATurnRunsAsTheNextTurn) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "30";
  build();
  create_chat("c1");
  queue("c1", "first");
  ASSERT_TRUE(
      run_until([&] { return engine_->session_status("c1") == dochost::SessionStatus::Working; }));
  const std::string second = queue("c1", "second");
  ASSERT_TRUE(run_until([&] {
    auto t = transcript("c1");
    return t.size() == 4 && t[3].status == chat_doc::EntryStatus::Complete && idle_after_turn("c1");
  }));
  auto t = transcript("c1");
  EXPECT_EQ(t[2].id, second);
  auto types = journal_types("c1");
  std::string all;
  for (const auto& x : types) all += x + " ";
  EXPECT_EQ(types.size(), 16u) << all;
}

TEST_F(SessionsTest, FamilyThatDoesNotParkEndsItsSessionWithTheTurn) {
  build();
  create_chat("c1");
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  EXPECT_FALSE(engine_->live_session("c1").has_value());
  // The run's task outlives the session by its journal's last catch-up on the pool.
  EXPECT_TRUE(run_until([&] { return engine_->running_tasks() == 0u; }));
}

TEST_F(SessionsTest, ErrorScriptEndsErrored) {
  build();
  create_chat("c1");
  queue("c1", "/error boom");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto r = row("c1");
  EXPECT_EQ(r->status, SessionStatus::Errored);
  EXPECT_EQ(r->last_turn_outcome->status, registry::NativeTurnStatus::Errored);
  EXPECT_FALSE(r->last_completed_turn.has_value());
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(a->parts.empty());
  EXPECT_EQ(a->parts[0].kind(), "error");
}

TEST_F(SessionsTest, MissingProgramFailsTheRunOnTheAssistantEntry) {
  build();
  create_chat("c1", proto::HarnessKind::ClaudeCode);
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] {
    auto r = row("c1");
    return r && r->status == SessionStatus::Errored;
  }));
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  ASSERT_NE(a, nullptr);
  const auto* error = std::get_if<MessagePart::Error>(&a->parts.at(0).value);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("harness binary not found: ")) << error->message;
  // The message is not put back into the queue to fail again.
  auto entry = run(host_->get_chat_doc("c1")).value();
  EXPECT_TRUE(chat_doc::schema::read_queue(*entry->doc).empty());
}

TEST_F(SessionsTest, QuestionScriptWaitsForInputAndResumesOnTheAnswer) {
  (*env_)["ROVEDIZI_MOCK_QUESTION"] = "1";
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "10";
  build();
  create_chat("c1");
  queue("c1", "decide");
  ASSERT_TRUE(run_until(
      [&] { return engine_->session_status("c1") == dochost::SessionStatus::AwaitingInput; }));
  auto live = engine_->live_session("c1");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->pending_input_requests.size(), 1u);
  std::vector<chat_doc::UserInputAnswer> answers{
      {"q-sync", {"Event-driven fold with coalesced commits"}}};
  ASSERT_TRUE(engine_->answer_input("c1", live->pending_input_requests[0], answers));
  // InputResolved is emitted with the answer: the session leaves awaitingInput at once.
  ASSERT_TRUE(
      run_until([&] { return engine_->session_status("c1") == dochost::SessionStatus::Working; }));
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  ASSERT_NE(a, nullptr);
  const auto* text = std::get_if<MessagePart::Text>(&a->parts.back().value);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text.starts_with("Locked in: **Event-driven fold")) << text->text;
}

TEST_F(SessionsTest, InterruptDropsOpenQuestionsInsteadOfAnsweringThemEmpty) {
  (*env_)["ROVEDIZI_MOCK_QUESTION"] = "1";
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "10";
  build();
  create_chat("c1");
  queue("c1", "decide");
  ASSERT_TRUE(run_until(
      [&] { return engine_->session_status("c1") == dochost::SessionStatus::AwaitingInput; }));
  engine_->interrupt_run("c1");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, chat_doc::EntryStatus::Aborted);
  // An empty answer would have let the script go on to "Locked in: **your defaults**".
  for (const auto& p : a->parts) {
    if (const auto* t = std::get_if<MessagePart::Text>(&p.value)) {
      EXPECT_EQ(t->text.find("Locked in"), std::string::npos);
    }
  }
  EXPECT_EQ(row("c1")->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
}

TEST_F(SessionsTest, StopDuringADelayedTurnAbortsTheEntry) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "200";
  build();
  create_chat("c1");
  queue("c1", "slow");
  ASSERT_TRUE(run_until([&] {
    auto t = transcript("c1");
    return t.size() == 2;
  }));
  engine_->interrupt_run("c1");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  EXPECT_EQ(a->status, chat_doc::EntryStatus::Aborted);
  EXPECT_EQ(row("c1")->last_turn_outcome->status, registry::NativeTurnStatus::Interrupted);
  EXPECT_EQ(journal_types("c1").back(), "done");
}

TEST_F(SessionsTest, StatusWritesOfAReplacedRunAreIgnored) {
  build();
  std::string stale = "old-run";
  create_chat("c1");
  queue("c1", "hello");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }));
  engine_->set_status("c1", SessionStatus::Working, true, std::nullopt, TurnOutcome::None, &stale);
  EXPECT_EQ(row("c1")->status, SessionStatus::Idle);
}

TEST_F(SessionsTest, FanoutOpensSubagentDocumentsAndKeepsTheParentOpen) {
  (*env_)["ROVEDIZI_MOCK_DELAY_MS"] = "1";
  build();
  create_chat("c1");
  queue("c1", "/fanout 14");
  ASSERT_TRUE(run_until([&] { return idle_after_turn("c1"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(host_->is_open("c1"));
  auto tr = transcript("c1");
  auto* a = last_assistant(tr);
  ASSERT_NE(a, nullptr);
  int agents = 0;
  for (const auto& p : a->parts) {
    if (const auto* tool = std::get_if<MessagePart::Tool>(&p.value); tool && tool->subagent_ref) {
      ++agents;
      EXPECT_EQ(*tool->subagent_ref, "c1--sub--" + tool->id);
    }
  }
  EXPECT_EQ(agents, 14);
  auto sub = transcript("c1--sub--mock-fanout-0");
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(row("c1")->running_subagents, 0u);
}

// A voice start never stops the chat's own session of another family: it is refused.
TEST_F(SessionsTest, VoiceStartBesideASessionOfAnotherFamilyIsRefused) {
  auto fake = park_first_turn(proto::HarnessKind::ClaudeCode, "first");
  ASSERT_TRUE(engine_->live_session("c1").has_value());
  registry::ChatConfig config;
  config.harness = proto::HarnessKind::Codex;
  auto started = run(engine_->ensure_voice_session("c1", config, dir_.path().string()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(engine::to_string(started.error()), "incompatible live runtime");
  auto live = engine_->live_session("c1");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->family, "claude-code");
  EXPECT_EQ(fake->started.size(), 1u);
}

// The timing variables of a run: absent or unreadable values give the defaults, 0 turns a
// quiesce off, and an orchestrator chat parks for a shorter time.
TEST(RunTimings, ReadFromTheEnvironmentWithTheirDefaults) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string chat;
    bool reports_turn_end;
    milliseconds idle;
    std::optional<milliseconds> quiesce;
    std::optional<milliseconds> self_quiesce;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "c1", true, milliseconds(1'800'000), std::nullopt, milliseconds(20'000)},
      {"no turn end",
       {},
       "c1",
       false,
       milliseconds(1'800'000),
       milliseconds(120'000),
       milliseconds(20'000)},
      {"orchestrator",
       {},
       "voice-orchestrator-1",
       true,
       milliseconds(300'000),
       std::nullopt,
       milliseconds(20'000)},
      {"set",
       {{"ROVEDIZI_SESSION_IDLE_MS", "0"},
        {"ROVEDIZI_TURN_QUIESCE_MS", "500"},
        {"ROVEDIZI_SELF_TURN_QUIESCE_MS", "50"}},
       "c1",
       true,
       milliseconds(0),
       milliseconds(500),
       milliseconds(50)},
      {"zero turns quiescing off",
       {{"ROVEDIZI_TURN_QUIESCE_MS", "0"}, {"ROVEDIZI_SELF_TURN_QUIESCE_MS", "0"}},
       "c1",
       false,
       milliseconds(1'800'000),
       std::nullopt,
       std::nullopt},
      {"unreadable",
       {{"ROVEDIZI_SESSION_IDLE_MS", "soon"}, {"ROVEDIZI_SELF_TURN_QUIESCE_MS", "-1"}},
       "c1",
       false,
       milliseconds(1'800'000),
       milliseconds(120'000),
       milliseconds(20'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = c.vars;
    util::EnvLookup env = [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    RunTimings t = read_timings(env, c.chat, c.reports_turn_end);
    EXPECT_EQ(t.idle, c.idle);
    EXPECT_EQ(t.quiesce, c.quiesce);
    EXPECT_EQ(t.self_quiesce, c.self_quiesce);
  }
}

// An engine let go while its journal lines are on their way: the first chat's lines in the job
// on the pool, two more chats' lines and the first chat's second batch waiting behind it. What
// resumes after the engine is gone touches nothing it freed, and the job on the pool writes
// every line handed in, in later rounds.
TEST(SessionsEngineJournal, AnEngineLetGoWithJournalJobsInFlightTouchesNothingItFreed) {
  boost::asio::io_context io;
  harness::testing::TempDir dir;
  SessionsOptions options;
  options.journal = std::make_shared<run_journal::RunJournal>(dir.path());
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto engine = std::make_unique<SessionsEngine>(io.get_executor(), options);
  boost::asio::post(io, [&] {
    for (const char* chat : {"a", "b", "c", "a"}) {
      engine->post_journal_event(chat, harness::AgentEvent{harness::event::TextDelta{chat}});
    }
    engine.reset();
  });
  io.run();
  // A job that touched the freed engine is the sanitizers' to catch; what the test sees is
  // that every line came through.
  ASSERT_TRUE(util::wait_for_blocking_jobs(std::chrono::seconds(20)));
  auto texts = [&](const char* chat) {
    std::vector<std::string> out;
    std::ifstream in(run_journal::journal_path(dir.path(), chat));
    for (std::string line; std::getline(in, line);)
      out.emplace_back(boost::json::parse(line).at("event").at("text").as_string());
    return out;
  };
  EXPECT_EQ(texts("a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(texts("b"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"c"}));
}

// A chat row that cannot be read gives no run configuration, and the warning names this road.
TEST_F(SessionsTest, AChatRowThatCannotBeReadGivesNoRunConfig) {
  build();
  util::testing::LogCapture log;
  {
    std::lock_guard lock(shared_->mutex);
    registry::write_field(shared_->replica, "chats", "bad", registry::OpKind::Upsert,
                          registry::FieldMap{{"id", 3}});
  }
  EXPECT_FALSE(engine_->chat_run_config("bad", "hello").has_value());
  EXPECT_EQ(log.count("workspace chat read failed chat=bad"), 1u);
  EXPECT_EQ(log.count("registry chat read failed"), 0u);
}

}  // namespace
}  // namespace rovedizi::sessions
