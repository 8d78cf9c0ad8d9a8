#include "engine/chats/sessions/journal_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

// How long lines streamed behind a round gather before the job's next round takes them, when no
// caller waits for its lines: a fast stream then costs the engine thread one hand-over to the
// pool per gathering instead of one per event it read.
constexpr auto kGather = std::chrono::milliseconds(2);

// Every coroutine below holds the core it works on, so a job still running when the queue goes
// away finds all it touches.
struct JournalQueue::Core {
  struct Slot {
    std::uint64_t seq = 0;
  };

  // The lines of a batch whose callers wait for their numbers: (place in the batch, slot).
  using Waiters = std::vector<std::pair<std::size_t, std::shared_ptr<Slot>>>;

  struct Chat {
    explicit Chat(asio::any_io_executor executor) : progress(std::move(executor)) {}
    std::vector<harness::AgentEvent> queued;
    Waiters waiters;                   // of `queued`
    bool clears_start_marker = false;  // one of `queued` removes the start marker
    // The storage of the chat's last written batch, taken for the lines that come next.
    std::vector<harness::AgentEvent> spare;
    // Lines handed in and lines written (or failed) so far; a line's ticket is `handed` after it
    // was counted in.
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    bool writing = false;  // Some of its lines are in a job now.
    // It had lines in a job since the last job ended: a chat that streams keeps its entry (and
    // its spare storage) from one job to the next, and one that stopped is let go.
    bool recent = false;
    util::Notifier progress;  // Notified after every batch and when a job gives its lines back.
  };
  using ChatPtr = std::shared_ptr<Chat>;

  // One chat's share of a job.
  struct Batch {
    std::string chat_id;
    ChatPtr chat;
    std::vector<harness::AgentEvent> events;
    Waiters waiters;
    bool clears_start_marker = false;
    // Set on the pool once the batch's write has run, whatever it answered.
    bool ran = false;
    bool settled = false;
    std::vector<std::uint64_t> seqs{};
  };

  Core(asio::any_io_executor executor_in, std::shared_ptr<run_journal::RunJournal> journal_in,
       util::TaskTracker& tasks_in, Listener listener_in, Writer writer_in)
      : executor(std::move(executor_in)),
        journal(std::move(journal_in)),
        tasks(&tasks_in),
        writer(writer_in ? std::move(writer_in)
                         : [journal = journal](std::string_view chat_id,
                                               std::span<const harness::AgentEvent> events,
                                               bool open_only) {
                             if (open_only) return journal->append_all_if_open(chat_id, events);
                             return std::optional(journal->append_all(chat_id, events));
                           }),
        listener(std::move(listener_in)) {}
  // Nothing can write lines still queued now: they are logged, never lost unseen.
  ~Core();

  ChatPtr chat_for(const std::string& chat_id);
  std::uint64_t enqueue(const ChatPtr& chat, Line line, std::shared_ptr<Slot> slot);
  // As a job ends: forgets the chats with nothing queued or being written that had no lines in
  // it, and starts the others' count again.
  void forget_idle();
  // Whether a chat not in a job has lines queued.
  bool lines_waiting() const;
  // Wakes the waiters of chats whose lines wait with no job to take them.
  void wake_waiting();
  // Moves every line a job may take now (of each chat not in a job) into batches.
  std::vector<Batch> take_batches();
  // On the pool: the batch's numbers, empty when the write threw; with `open_only`, nothing
  // when the chat's journal is closed (and nothing written). Never throws.
  std::optional<std::vector<std::uint64_t>> write_on_pool(
      const std::string& chat_id, std::span<const harness::AgentEvent> events,
      bool clears_start_marker, bool open_only) const;

  // The coroutines, each holding its core.
  using CorePtr = std::shared_ptr<Core>;
  // A job: rounds until no line waits (`job_running` meanwhile). A round that fails ends it, its
  // lines back in the queue.
  static asio::awaitable<void> write_rounds(CorePtr core);
  // A job as a task of the tracker: its rounds, whether or not the task is cancelled.
  static asio::awaitable<void> job_task(CorePtr core);
  // One round of a job: every line it may take now, written on the pool and settled. When the
  // round fails (the hand-over to the pool or the job threw), the batches it did not write are
  // put back and the failure rethrown; a batch that was written is settled either way. Lines
  // are taken once the round runs, so a round whose await throws before it starts takes none.
  static asio::awaitable<void> write_round(CorePtr core);
  // On the engine thread, once per written batch (the first call does it): its numbers to its
  // waiters and the listener, and its chat free for its next batch.
  void settle(Batch& batch);
  // Starts a job as a task of the tracker; lines wait and no job runs. False when the tracker
  // refused it or is gone.
  static bool start_job(const CorePtr& core);
  // Writes until the chat's lines through `ticket` are written: waits for the job that holds
  // or will take them, starting one when none runs, and runs the job itself when none can
  // start.
  static asio::awaitable<void> write_through(CorePtr core, ChatPtr chat, std::uint64_t ticket);

  // Constant after construction.
  const asio::any_io_executor executor;
  const std::shared_ptr<run_journal::RunJournal> journal;
  // The tracker of the jobs; null once the queue is gone, as the tracker may go after it.
  util::TaskTracker* tasks;
  const Writer writer;

  Listener listener;  // cleared when the queue goes away
  std::map<std::string, ChatPtr, std::less<>> chats;
  // A job runs: a task of the tracker, or a caller writing a round itself.
  bool job_running = false;
  // Callers waiting for their lines; while there are any, a job's rounds follow each other at
  // once.
  std::size_t callers = 0;
  // The job's wait between two rounds, cut short when a caller comes.
  asio::steady_timer gather{executor};
};

JournalQueue::JournalQueue(asio::any_io_executor executor,
                           std::shared_ptr<run_journal::RunJournal> journal,
                           util::TaskTracker& tasks, Listener listener, Writer writer)
    : core_(std::make_shared<Core>(std::move(executor), std::move(journal), tasks,
                                   std::move(listener), std::move(writer))) {}

JournalQueue::~JournalQueue() {
  core_->listener = nullptr;
  core_->tasks = nullptr;
}

JournalQueue::Core::~Core() {
  for (const auto& [id, chat] : chats) {
    if (!chat->queued.empty())
      spdlog::error("journal lines dropped (chat={}, lines={})", id, chat->queued.size());
  }
}

JournalQueue::Core::ChatPtr JournalQueue::Core::chat_for(const std::string& chat_id) {
  auto it = chats.find(chat_id);
  if (it == chats.end()) it = chats.emplace(chat_id, std::make_shared<Chat>(executor)).first;
  return it->second;
}

std::uint64_t JournalQueue::Core::enqueue(const ChatPtr& chat, Line line,
                                          std::shared_ptr<Slot> slot) {
  if (slot) chat->waiters.emplace_back(chat->queued.size(), std::move(slot));
  chat->clears_start_marker = chat->clears_start_marker || line.clears_start_marker;
  chat->queued.push_back(std::move(line.event));
  return ++chat->handed;
}

void JournalQueue::Core::forget_idle() {
  std::erase_if(chats, [](const auto& entry) {
    Chat& chat = *entry.second;
    const bool idle = chat.queued.empty() && !chat.writing;
    return idle && !std::exchange(chat.recent, false);
  });
}

bool JournalQueue::Core::lines_waiting() const {
  return std::ranges::any_of(chats, [](const auto& entry) {
    return !entry.second->writing && !entry.second->queued.empty();
  });
}

void JournalQueue::Core::wake_waiting() {
  for (const auto& [id, chat] : chats) {
    if (!chat->writing && !chat->queued.empty()) chat->progress.notify_all();
  }
}

std::vector<JournalQueue::Core::Batch> JournalQueue::Core::take_batches() {
  std::vector<Batch> batches;
  batches.reserve(chats.size());
  for (const auto& [id, chat] : chats) {
    if (chat->writing || chat->queued.empty()) continue;
    Batch batch{.chat_id = id,
                .chat = chat,
                .events = std::move(chat->queued),
                .waiters = std::exchange(chat->waiters, {}),
                .clears_start_marker = std::exchange(chat->clears_start_marker, false)};
    chat->queued = std::exchange(chat->spare, {});
    chat->queued.clear();
    chat->writing = true;
    chat->recent = true;
    batches.push_back(std::move(batch));
  }
  return batches;
}

bool JournalQueue::Core::start_job(const CorePtr& core) {
  // The job runs within the spawn up to its first wait, so it is running once this returns.
  return core->tasks && core->tasks->spawn(job_task(core), "journal lines") != 0;
}

asio::awaitable<void> JournalQueue::Core::job_task(CorePtr core) {
  // Stopping between rounds would leave lines that nobody may be left to write.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto writing = write_rounds(std::move(core));
  co_await std::move(writing);
}

asio::awaitable<void> JournalQueue::Core::write_rounds(CorePtr core) {
  core->job_running = true;
  std::exception_ptr failure;
  bool first = true;
  while (core->lines_waiting()) {
    if (!std::exchange(first, false) && core->callers == 0) {
      // Its end, cancelled or not, only starts the round.
      core->gather.expires_after(kGather);
      auto gathering = core->gather.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(gathering);
    }
    auto writing = write_round(core);
    try {
      co_await std::move(writing);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  core->job_running = false;
  core->forget_idle();
  if (failure) {
    // Its lines went back in the queue: the chat's next line or caller writes them.
    core->wake_waiting();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<std::uint64_t> JournalQueue::append(std::string chat_id, Line line) {
  std::shared_ptr<Core> core = core_;
  auto chat = core->chat_for(chat_id);
  auto slot = std::make_shared<Core::Slot>();
  const std::uint64_t ticket = core->enqueue(chat, std::move(line), slot);
  auto writing = Core::write_through(core, chat, ticket);
  co_await std::move(writing);
  co_return slot->seq;
}

void JournalQueue::post(const std::string& chat_id, Line line) {
  auto chat = core_->chat_for(chat_id);
  core_->enqueue(chat, std::move(line), nullptr);
  // A job that runs takes the line in its next round, or with the chat's next batch.
  if (core_->job_running || chat->writing) return;
  // No job can start (the tracker is closed or gone): a waiter of the chat writes it.
  if (!Core::start_job(core_)) chat->progress.notify_all();
}

asio::awaitable<void> JournalQueue::flush(std::string chat_id) {
  std::shared_ptr<Core> core = core_;
  auto it = core->chats.find(chat_id);
  if (it == core->chats.end()) co_return;
  auto chat = it->second;
  auto writing = Core::write_through(core, chat, chat->handed);
  co_await std::move(writing);
}

asio::awaitable<void> JournalQueue::Core::write_through(CorePtr core, ChatPtr chat,
                                                        std::uint64_t ticket) {
  auto left_waiting = [&] { return !chat->writing && !chat->queued.empty() && !core->job_running; };
  // A job gathering lines takes them now.
  ++core->callers;
  core->gather.cancel();
  struct Leave {
    Core& core;
    ~Leave() { --core.callers; }
  } leave{*core};
  while (chat->written < ticket) {
    if (left_waiting()) start_job(core);
    if (left_waiting()) {
      // No job could start (the tracker is closed or gone) or it ended at once: the caller
      // writes every line that waits, of every chat.
      auto writing = write_rounds(core);
      try {
        co_await std::move(writing);
      } catch (...) {
        // The caller's lines were written before a round failed: they are answered.
        if (chat->written < ticket) throw;
      }
      continue;
    }
    // Its lines are in the job, or wait for its next round.
    co_await chat->progress.wait();
  }
}

std::optional<std::vector<std::uint64_t>> JournalQueue::Core::write_on_pool(
    const std::string& chat_id, std::span<const harness::AgentEvent> events,
    bool clears_start_marker, bool open_only) const {
  std::vector<std::uint64_t> seqs;
  try {
    auto written = writer(chat_id, events, open_only);
    if (!written) return std::nullopt;
    seqs = std::move(*written);
  } catch (const std::exception& e) {
    seqs.clear();
    spdlog::error("journal append failed (chat={}, lines={}, error={})", chat_id, events.size(),
                  e.what());
  } catch (...) {
    seqs.clear();
    spdlog::error("journal append failed (chat={}, lines={})", chat_id, events.size());
  }
  try {
    if (seqs.size() != events.size()) {
      // As a failed lone append: a Done clears the stop marker, written or not.
      const bool has_done = std::ranges::any_of(events, [](const harness::AgentEvent& event) {
        return std::holds_alternative<harness::event::Done>(event.value);
      });
      if (has_done) run_journal::clear_stopped_marker(journal->folder(), chat_id);
    }
    // The turn's first line replaces its start marker, once it is in the journal: while a line
    // of the batch failed, the marker may be the only trace of the turn a restart can find.
    const bool all_written = seqs.size() == events.size() &&
                             std::ranges::none_of(seqs, [](std::uint64_t seq) { return seq == 0; });
    if (clears_start_marker && all_written)
      run_journal::remove_start_marker(journal->folder(), chat_id);
  } catch (...) {
    // The lines are settled either way; a marker left behind is only a stale hint.
    spdlog::error("journal markers not updated (chat={})", chat_id);
  }
  return seqs;
}

asio::awaitable<void> JournalQueue::Core::write_round(CorePtr core) {
  auto batches = std::make_shared<std::vector<Batch>>(core->take_batches());
  if (batches->empty()) co_return;
  // It never throws. Each batch written is settled from the pool at once; the batches are
  // shared with those settlings, which may come after the job is back.
  auto job = [&] {
    // The chats whose journals are open go first: when more chats stream than the journal
    // keeps open, those stay open and only the others are opened again.
    for (const bool open_only : {true, false}) {
      for (std::size_t i = 0; i < batches->size(); ++i) {
        Batch& batch = (*batches)[i];
        if (batch.ran) continue;
        auto seqs =
            core->write_on_pool(batch.chat_id, batch.events, batch.clears_start_marker, open_only);
        if (!seqs) continue;
        batch.seqs = std::move(*seqs);
        batch.ran = true;
        // Answered now, on the engine thread, rather than once every chat of the job is written.
        asio::post(core->executor, [core, batches, i] { core->settle((*batches)[i]); });
      }
    }
  };
  std::exception_ptr failure;
  try {
    co_await util::run_blocking(job);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& batch : *batches) {
    // Normally settled already, as the pool posted it before the job's end.
    if (batch.ran) {
      core->settle(batch);
      continue;
    }
    // Never written (the round failed before it reached the batch): its lines go back first in
    // line, for the next writer.
    Chat& chat = *batch.chat;
    chat.writing = false;
    const std::size_t taken = batch.events.size();
    for (auto& event : chat.queued) batch.events.push_back(std::move(event));
    for (auto& [at, slot] : chat.waiters) batch.waiters.emplace_back(at + taken, std::move(slot));
    chat.queued = std::move(batch.events);
    chat.waiters = std::move(batch.waiters);
    chat.clears_start_marker = chat.clears_start_marker || batch.clears_start_marker;
    chat.progress.notify_all();
  }
  if (failure) std::rethrow_exception(failure);
}

void JournalQueue::Core::settle(Batch& batch) {
  if (batch.settled) return;
  batch.settled = true;
  Chat& chat = *batch.chat;
  chat.writing = false;
  // No numbers at all: the write threw, and every line counts as failed.
  auto seq_of = [&](std::size_t i) -> std::uint64_t {
    return i < batch.seqs.size() ? batch.seqs[i] : 0;
  };
  for (auto& [at, slot] : batch.waiters) slot->seq = seq_of(at);
  if (listener) {
    for (std::size_t i = 0; i < batch.events.size(); ++i)
      listener(batch.chat_id, batch.events[i], seq_of(i));
  }
  chat.written += batch.events.size();
  batch.events.clear();
  if (batch.events.capacity() > chat.spare.capacity()) chat.spare = std::move(batch.events);
  chat.progress.notify_all();
}

}  // namespace rovedizi::sessions
