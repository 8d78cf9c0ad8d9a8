#include "engine/chats/sessions/journal_queue.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "engine/chats/journal/testing/events.h"
#include "harness/testing/temp_dir.h"
#include "util/blocking.h"
#include "util/task_tracker.h"
#include "util/testing/log_capture.h"

namespace rovedizi::sessions {
namespace {

namespace asio = boost::asio;

harness::AgentEvent text_delta(std::string t) {
  return harness::AgentEvent{harness::event::TextDelta{std::move(t)}};
}

// A text delta's text, or "done" for the end of a turn.
std::string text_of(const harness::AgentEvent& event) {
  if (std::holds_alternative<harness::event::Done>(event.value)) return "done";
  return std::get<harness::event::TextDelta>(event.value).text;
}

// What the listener saw of one line: its chat, text and number, and how many lines the chat's
// journal file held at that moment.
struct SeenLine {
  std::string chat;
  std::string text;
  std::uint64_t seq = 0;
  std::size_t lines_in_file = 0;
  bool operator==(const SeenLine&) const = default;
};
void PrintTo(const SeenLine& s, std::ostream* os) {
  *os << s.chat << " " << s.text << " seq " << s.seq << " with " << s.lines_in_file << " lines";
}

// Posts each (chat, text) in turn within one turn of the engine thread, as a run task posts
// the events it folds.
asio::awaitable<bool> post_all(JournalQueue* queue,
                               std::vector<std::pair<std::string, std::string>> lines) {
  for (auto& [chat, t] : lines) queue->post(chat, {text_delta(t)});
  co_return true;
}

asio::awaitable<bool> flushed(JournalQueue* queue, std::string chat) {
  auto flushing = queue->flush(std::move(chat));
  co_await std::move(flushing);
  co_return true;
}

// The texts of the chat's journal in `folder`, in file order, with their numbers.
std::vector<std::pair<std::uint64_t, std::string>> journal_lines(
    const std::filesystem::path& folder, const std::string& chat) {
  std::ifstream in(run_journal::journal_path(folder, chat));
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    auto object = boost::json::parse(line).as_object();
    out.emplace_back(object.at("seq").to_number<std::uint64_t>(),
                     std::string(object.at("event").at("text").as_string()));
  }
  return out;
}

class JournalQueueTest : public ::testing::Test {
 protected:
  JournalQueueTest()
      : journal_(std::make_shared<run_journal::RunJournal>(dir_.path())),
        queue_(io_.get_executor(), journal_, tasks_, recorder()) {}
  ~JournalQueueTest() override { util::wait_for_blocking_jobs(std::chrono::seconds(5)); }

  // A listener that keeps what it saw in seen_.
  JournalQueue::Listener recorder() {
    return [this](const std::string& chat, const harness::AgentEvent& event, std::uint64_t seq) {
      seen_.push_back(SeenLine{chat, text_of(event), seq, lines_of(chat).size()});
    };
  }

  std::vector<std::pair<std::uint64_t, std::string>> lines_of(const std::string& chat) {
    return journal_lines(dir_.path(), chat);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto keep = [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      T value = co_await std::move(t);
      out->emplace(std::move(value));
    };
    bool done = false;
    asio::co_spawn(io_, keep(std::move(task), &result), [&](std::exception_ptr) { done = true; });
    drive([&] { return done; });
    return std::move(*result);
  }
  void drive(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }

  asio::io_context io_;
  harness::testing::TempDir dir_;
  util::TaskTracker tasks_{io_.get_executor()};
  std::shared_ptr<run_journal::RunJournal> journal_;
  std::vector<SeenLine> seen_;
  JournalQueue queue_;
};

TEST_F(JournalQueueTest, LinesPostedWhileAJobRunsAreWrittenInOrderByTheNextJob) {
  // The first post starts a job at once; the engine thread does not run again until the
  // other lines are queued behind it.
  run(post_all(&queue_,
               {{"c", "1"}, {"c", "2"}, {"c", "3"}, {"c", "4"}, {"c", "5"}, {"other", "x"}}));
  drive([&] { return seen_.size() == 6; });
  std::vector<SeenLine> of_c;
  for (const auto& s : seen_)
    if (s.chat == "c") of_c.push_back(s);
  // Lines 2 to 5 were written by one job: when the first of them is reported, all are in the
  // file.
  ASSERT_EQ(of_c.size(), 5u);
  EXPECT_EQ(of_c[0], (SeenLine{"c", "1", 1, 1}));
  for (std::size_t i = 1; i < of_c.size(); ++i) {
    EXPECT_EQ(of_c[i], (SeenLine{"c", std::to_string(i + 1), i + 1, 5})) << i;
  }
  EXPECT_EQ(lines_of("c"), (std::vector<std::pair<std::uint64_t, std::string>>{
                               {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}}));
  EXPECT_EQ(lines_of("other"), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "x"}}));
  drive([&] { return tasks_.size() == 0; });
}

TEST_F(JournalQueueTest, LinesOfSeveralChatsWaitingForTheRunningJobAreWrittenByIt) {
  // For each line reported: its text, and how many lines the journals of "c" and "d" held.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> reported;
  JournalQueue queue(io_.get_executor(), journal_, tasks_,
                     [&](const std::string&, const harness::AgentEvent& event, std::uint64_t) {
                       reported.emplace_back(
                           text_of(event),
                           std::vector<std::size_t>{lines_of("c").size(), lines_of("d").size()});
                     });
  // Every job is a task of the tracker: the ids it gives count them.
  const auto first_job = tasks_.next_id();
  // The first line starts the job; "c" and "d" wait for its next round.
  const std::vector<std::pair<std::string, std::string>> lines{
      {"busy", "x"}, {"c", "c1"}, {"d", "d1"}};
  run(post_all(&queue, lines));
  drive([&] { return reported.size() == lines.size(); });
  drive([&] { return tasks_.size() == 0; });
  EXPECT_EQ(tasks_.next_id() - first_job, 1u);
  // Each line is reported once its own file holds it, the other chat's in the same round or not.
  for (const auto& [text, counts] : reported) {
    if (text == "c1") {
      EXPECT_EQ(counts[0], 1u);
    }
    if (text == "d1") {
      EXPECT_EQ(counts[1], 1u);
    }
  }
  using Lines = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(lines_of("c"), (Lines{{1, "c1"}}));
  EXPECT_EQ(lines_of("d"), (Lines{{1, "d1"}}));
}

TEST_F(JournalQueueTest, AnAppendAnswersAfterEveryLineHandedInBeforeIt) {
  run(post_all(&queue_, {{"c", "1"}, {"c", "2"}, {"c", "3"}}));
  // The start marker goes once the turn's first line is written, not before.
  const auto marker = run_journal::start_marker_path(dir_.path(), "c");
  ASSERT_TRUE(run_journal::write_start_marker(dir_.path(), "c", "m-1"));
  std::uint64_t seq = run(queue_.append("c", {text_delta("4"), true}));
  EXPECT_EQ(seq, 4u);
  ASSERT_EQ(seen_.size(), 4u);
  for (std::size_t i = 0; i < seen_.size(); ++i) EXPECT_EQ(seen_[i].seq, i + 1) << i;
  EXPECT_FALSE(std::filesystem::exists(marker));
  run(post_all(&queue_, {{"c", "5"}}));
  run(flushed(&queue_, "c"));
  EXPECT_EQ(lines_of("c").size(), 5u);
  EXPECT_EQ(seen_.back(), (SeenLine{"c", "5", 5, 5}));
  drive([&] { return tasks_.size() == 0; });
}

// The start marker stays while the turn's first line is not in the journal: a write that failed
// (an answer of 0) or threw leaves it for the restart to find.
TEST_F(JournalQueueTest, AFailedFirstLineOfATurnKeepsItsStartMarker) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case c : {Case{"refused", false}, Case{"threw", true}}) {
    SCOPED_TRACE(c.name);
    JournalQueue::Writer writer = [&c](std::string_view,
                                       std::span<const harness::AgentEvent> events,
                                       bool) -> std::optional<std::vector<std::uint64_t>> {
      if (c.throws) throw std::bad_alloc();
      return std::vector<std::uint64_t>(events.size(), 0);
    };
    JournalQueue queue(io_.get_executor(), journal_, tasks_, recorder(), writer);
    ASSERT_TRUE(run_journal::write_start_marker(dir_.path(), "c", "m-1"));
    EXPECT_EQ(run(queue.append("c", {text_delta("1"), true})), 0u);
    EXPECT_TRUE(std::filesystem::exists(run_journal::start_marker_path(dir_.path(), "c")));
    drive([&] { return tasks_.size() == 0; });
  }
}

// Posts `posted` and then appends `appended` to chat "c", all in one turn of the engine thread;
// answers the append's number, or nothing when the append threw.
asio::awaitable<std::optional<std::uint64_t>> post_then_append(
    JournalQueue* queue, std::vector<harness::AgentEvent> posted, std::string appended) {
  for (auto& event : posted) queue->post("c", {std::move(event)});
  std::optional<std::uint64_t> answer;
  try {
    auto appending = queue->append("c", {text_delta(std::move(appended))});
    std::uint64_t seq = co_await std::move(appending);
    answer = seq;
  } catch (...) {
  }
  co_return answer;
}

TEST_F(JournalQueueTest, ABatchWhoseWriteThrowsPartWayIsNeverWrittenAgainAndEveryLineIsAnswered) {
  // The batch holding "3" writes the lines before it and then throws, once, as an allocation
  // failure inside the journal would.
  bool thrown = false;
  JournalQueue::Writer writer = [this, &thrown](std::string_view chat,
                                                std::span<const harness::AgentEvent> events,
                                                bool) -> std::optional<std::vector<std::uint64_t>> {
    auto is_3 = [](const harness::AgentEvent& event) { return text_of(event) == "3"; };
    auto at = std::ranges::find_if(events, is_3);
    if (thrown || at == events.end()) return journal_->append_all(chat, events);
    thrown = true;
    journal_->append_all(chat, events.first(static_cast<std::size_t>(at - events.begin())));
    throw std::bad_alloc();
  };
  JournalQueue queue(io_.get_executor(), journal_, tasks_, recorder(), writer);
  run_journal::write_stop_marker(dir_.path(), "c");
  // "1" is written by the first job; "2" to "5" wait for it and make one batch.
  std::optional<std::uint64_t> answer = run(post_then_append(
      &queue, {text_delta("1"), text_delta("2"), text_delta("3"), run_journal::testing::done()},
      "5"));
  ASSERT_TRUE(thrown);
  // As a lone append that failed: the end of the turn still clears the stop marker.
  EXPECT_FALSE(run_journal::has_stopped_marker(dir_.path(), "c"));
  ASSERT_TRUE(answer.has_value()) << "the waiter got the failure instead of an answer";
  EXPECT_EQ(*answer, 0u);
  queue.post("c", {text_delta("6")});
  run(flushed(&queue, "c"));
  drive([&] { return tasks_.size() == 0; });
  // Each line reached the file at most once, and what the throw cut off never did.
  EXPECT_EQ(lines_of("c"),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, "1"}, {2, "2"}, {3, "6"}}));
  // Every line was answered once: the batch that threw as failed, whatever of it was written.
  EXPECT_EQ(seen_, (std::vector<SeenLine>{{"c", "1", 1, 1},
                                          {"c", "2", 0, 2},
                                          {"c", "3", 0, 2},
                                          {"c", "done", 0, 2},
                                          {"c", "5", 0, 2},
                                          {"c", "6", 3, 3}}));
}

// Flushes the chat, or appends `appended` to it when given, and tells how that ended: the
// append's number (0 for a flush), or nothing when it threw.
asio::awaitable<void> write_and_tell(JournalQueue* queue, std::string chat,
                                     std::optional<std::string> appended,
                                     std::optional<std::optional<std::uint64_t>>* told) {
  try {
    if (appended) {
      auto appending = queue->append(std::move(chat), {text_delta(std::move(*appended))});
      std::uint64_t seq = co_await std::move(appending);
      told->emplace(seq);
    } else {
      auto flushing = queue->flush(std::move(chat));
      co_await std::move(flushing);
      told->emplace(0);
    }
  } catch (...) {
    told->emplace(std::nullopt);
  }
}

TEST_F(JournalQueueTest, ACallerCancelledWhileItWritesTheChatsLinesGetsItsAnswerAndNoLineTwice) {
  for (const bool appends : {false, true}) {
    SCOPED_TRACE(appends ? "append" : "flush");
    harness::testing::TempDir dir;
    auto journal = std::make_shared<run_journal::RunJournal>(dir.path());
    // The first batch of the caller's round waits on the pool until the caller is cancelled.
    std::atomic<bool> entered = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    JournalQueue::Writer writer = [&](std::string_view chat,
                                      std::span<const harness::AgentEvent> events,
                                      bool) -> std::optional<std::vector<std::uint64_t>> {
      if (!entered.exchange(true)) released.wait();
      return journal->append_all(chat, events);
    };
    // A tracker that starts no job: the lines wait for a caller, who writes them all itself.
    util::TaskTracker refusing(io_.get_executor());
    refusing.close();
    std::vector<SeenLine> seen;
    JournalQueue queue(
        io_.get_executor(), journal, refusing,
        [&](const std::string& chat, const harness::AgentEvent& event, std::uint64_t seq) {
          seen.push_back(SeenLine{chat, text_of(event), seq, 0});
        },
        writer);
    run(post_all(&queue, {{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"c", "c1"}}));
    std::optional<std::optional<std::uint64_t>> told;
    std::optional<std::string> appended;
    if (appends) appended = "a3";
    const auto caller = tasks_.spawn(write_and_tell(&queue, "a", appended, &told), "caller");
    ASSERT_NE(caller, 0u);
    drive([&] { return entered.load(); });
    EXPECT_TRUE(tasks_.cancel_task(caller));
    // Lines that come while the round is on the pool are not the caller's to wait for.
    queue.post("b", {text_delta("b2")});
    queue.post("a", {text_delta("a4")});
    release.set_value();
    drive([&] { return told.has_value(); });
    // Its lines were written: it answers as if it had not been cancelled.
    EXPECT_EQ(*told, std::optional<std::uint64_t>(appends ? 3 : 0));
    drive([&] { return tasks_.size() == 0; });
    for (const std::string chat : {"a", "b", "c"}) run(flushed(&queue, chat));
    // Every line reached its file once and was reported once, with its number.
    auto lines = [&](const std::string& chat) { return journal_lines(dir.path(), chat); };
    using Lines = std::vector<std::pair<std::uint64_t, std::string>>;
    Lines of_a{{1, "a1"}, {2, "a2"}};
    if (appends) of_a.emplace_back(3, "a3");
    of_a.emplace_back(of_a.size() + 1, "a4");
    EXPECT_EQ(lines("a"), of_a);
    EXPECT_EQ(lines("b"), (Lines{{1, "b1"}, {2, "b2"}}));
    EXPECT_EQ(lines("c"), (Lines{{1, "c1"}}));
    std::vector<SeenLine> want;
    for (const auto& [seq, text] : of_a) want.push_back({"a", text, seq, 0});
    want.insert(want.end(), {{"b", "b1", 1, 0}, {"b", "b2", 2, 0}, {"c", "c1", 1, 0}});
    std::ranges::stable_sort(seen, {}, &SeenLine::chat);
    EXPECT_EQ(seen, want);
  }
}

// Posts `lines` and lets the queue go, all in one turn of the engine thread.
asio::awaitable<bool> post_and_drop(std::unique_ptr<JournalQueue>* queue,
                                    std::vector<std::pair<std::string, std::string>> lines) {
  for (auto& [chat, t] : lines) (*queue)->post(chat, {text_delta(t)});
  queue->reset();
  co_return true;
}

TEST_F(JournalQueueTest, JobsRunningWhenTheQueueGoesAwayFinishTheirLinesAndTellNoListener) {
  auto queue = std::make_unique<JournalQueue>(io_.get_executor(), journal_, tasks_, recorder());
  // "a" is in the job; "b", "c" and a's second line wait for its next round.
  run(post_and_drop(&queue, {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"a", "a2"}}));
  ASSERT_EQ(queue, nullptr);
  ASSERT_GT(tasks_.size(), 0u);
  drive([&] { return tasks_.size() == 0; });
  EXPECT_TRUE(seen_.empty());
  using Lines = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(lines_of("a"), (Lines{{1, "a1"}, {2, "a2"}}));
  EXPECT_EQ(lines_of("b"), (Lines{{1, "b1"}}));
  EXPECT_EQ(lines_of("c"), (Lines{{1, "c1"}}));
}

// Lines posted behind the running job, and then the queue and its tracker both let go, as when
// their owner goes: the job, on the pool meanwhile, writes every line in later rounds.
TEST(JournalQueueGone, LinesPostedBeforeTheQueueAndItsTrackerGoAreWrittenByTheRunningJob) {
  asio::io_context io;
  harness::testing::TempDir dir;
  auto journal = std::make_shared<run_journal::RunJournal>(dir.path());
  auto tasks = std::make_unique<util::TaskTracker>(io.get_executor());
  bool told = false;
  auto queue = std::make_unique<JournalQueue>(
      io.get_executor(), journal, *tasks,
      [&](const std::string&, const harness::AgentEvent&, std::uint64_t) { told = true; });
  asio::post(io, [&] {
    for (const auto& [chat, t] : std::vector<std::pair<std::string, std::string>>{
             {"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"a", "a2"}}) {
      queue->post(chat, {text_delta(t)});
    }
    queue.reset();
    tasks.reset();
  });
  io.run();
  ASSERT_TRUE(util::wait_for_blocking_jobs(std::chrono::seconds(20)));
  EXPECT_FALSE(told);
  using Lines = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(journal_lines(dir.path(), "a"), (Lines{{1, "a1"}, {2, "a2"}}));
  EXPECT_EQ(journal_lines(dir.path(), "b"), (Lines{{1, "b1"}}));
  EXPECT_EQ(journal_lines(dir.path(), "c"), (Lines{{1, "c1"}}));
}

TEST_F(JournalQueueTest, LinesPostedWhenNoJobCanStartAreWrittenByTheNextCallerOfAnyChat) {
  util::TaskTracker refusing(io_.get_executor());
  refusing.close();
  JournalQueue queue(io_.get_executor(), journal_, refusing, recorder());
  run(post_all(&queue, {{"a", "a1"}, {"b", "b1"}, {"a", "a2"}}));
  EXPECT_TRUE(seen_.empty());
  // A flush of "b" writes what waits of every chat, "a" too.
  run(flushed(&queue, "b"));
  drive([&] { return seen_.size() == 3; });
  using Lines = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(lines_of("a"), (Lines{{1, "a1"}, {2, "a2"}}));
  EXPECT_EQ(lines_of("b"), (Lines{{1, "b1"}}));
  // An append's caller writes the lines posted before it, of its chat and the others.
  run(post_all(&queue, {{"b", "b2"}, {"a", "a3"}}));
  EXPECT_EQ(run(queue.append("b", {text_delta("b3")})), 3u);
  drive([&] { return seen_.size() == 6; });
  EXPECT_EQ(lines_of("a"), (Lines{{1, "a1"}, {2, "a2"}, {3, "a3"}}));
  EXPECT_EQ(lines_of("b"), (Lines{{1, "b1"}, {2, "b2"}, {3, "b3"}}));
}

TEST_F(JournalQueueTest, LinesThatNothingWroteAreLoggedAsDroppedWhenTheQueueGoes) {
  util::testing::LogCapture logs;
  {
    util::TaskTracker refusing(io_.get_executor());
    refusing.close();
    JournalQueue queue(io_.get_executor(), journal_, refusing, recorder());
    run(post_all(&queue, {{"a", "a1"}, {"b", "b1"}, {"a", "a2"}}));
  }
  EXPECT_EQ(logs.count("journal lines dropped (chat=a, lines=2)"), 1u) << logs.text();
  EXPECT_EQ(logs.count("journal lines dropped (chat=b, lines=1)"), 1u) << logs.text();
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace rovedizi::sessions
