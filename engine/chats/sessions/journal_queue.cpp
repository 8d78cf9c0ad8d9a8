#include "engine/chats/sessions/journal_queue.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/journal/markers.h"
#include "engine/chats/journal/start_marker.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

// Every coroutine below holds the core it works on, so a job still running when the queue goes
// away finds all it touches.
struct JournalQueue::Core {
  struct Slot {
    std::uint64_t seq = 0;
  };

  struct Queued {
    Line line;
    std::shared_ptr<Slot> slot;  // Set when a caller waits for the number.
  };

  struct Chat {
    explicit Chat(asio::any_io_executor executor) : progress(std::move(executor)) {}
    std::deque<Queued> queued;
    // Lines handed in and lines written (or failed) so far; a line's ticket is `handed` after it
    // was counted in.
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    bool writing = false;
    bool draining = false;    // A job started by `post` runs.
    util::Notifier progress;  // Notified after every batch and when a writer gives up.
  };
  using ChatPtr = std::shared_ptr<Chat>;

  Core(asio::any_io_executor executor_in, std::shared_ptr<run_journal::RunJournal> journal_in,
       util::TaskTracker& tasks_in, Listener listener_in, Writer writer_in)
      : executor(std::move(executor_in)),
        journal(std::move(journal_in)),
        tasks(tasks_in),
        writer(writer_in ? std::move(writer_in)
                         : [journal = journal](
                               std::string_view chat_id,
                               std::span<const harness::AgentEvent>
                                   events) { return journal->append_all(chat_id, events); }),
        listener(std::move(listener_in)),
        job_done(executor) {}

  ChatPtr chat_for(const std::string& chat_id);
  std::uint64_t enqueue(const ChatPtr& chat, Line line, std::shared_ptr<Slot> slot);
  // Forgets a chat with nothing queued or being written.
  void forget_if_idle(const std::string& chat_id, const ChatPtr& chat);
  // On the pool: the batch's numbers, empty when the write threw. Never throws.
  std::vector<std::uint64_t> write_on_pool(const std::string& chat_id,
                                           std::span<const harness::AgentEvent> events,
                                           bool clears_start_marker) const;

  // The coroutines, each holding its core.
  using CorePtr = std::shared_ptr<Core>;
  // One job: every line queued now, appended on the pool.
  static asio::awaitable<void> write_batch(CorePtr core, std::string chat_id, ChatPtr chat);
  // One step towards the chat's lines being written: waits for its running job or for a free
  // job, or writes the next batch.
  static asio::awaitable<void> step(CorePtr core, std::string chat_id, ChatPtr chat);
  // Writes until the chat's lines through `ticket` are written, taking batches when no other
  // writer runs and waiting for the one that does otherwise.
  static asio::awaitable<void> write_through(CorePtr core, std::string chat_id, ChatPtr chat,
                                             std::uint64_t ticket);
  // The job `post` starts: writes until nothing of the chat is queued.
  static asio::awaitable<void> drain(CorePtr core, std::string chat_id, ChatPtr chat);

  // Constant after construction.
  const asio::any_io_executor executor;
  const std::shared_ptr<run_journal::RunJournal> journal;
  util::TaskTracker& tasks;  // used only by `post`, while the queue lives
  const Writer writer;

  Listener listener;  // cleared when the queue goes away
  std::map<std::string, ChatPtr, std::less<>> chats;
  std::size_t jobs = 0;     // batches on the pool now, of all chats
  util::Notifier job_done;  // notified when one of them is back
};

JournalQueue::JournalQueue(asio::any_io_executor executor,
                           std::shared_ptr<run_journal::RunJournal> journal,
                           util::TaskTracker& tasks, Listener listener, Writer writer)
    : core_(std::make_shared<Core>(std::move(executor), std::move(journal), tasks,
                                   std::move(listener), std::move(writer))) {}

JournalQueue::~JournalQueue() {
  core_->listener = nullptr;
}

JournalQueue::Core::ChatPtr JournalQueue::Core::chat_for(const std::string& chat_id) {
  auto it = chats.find(chat_id);
  if (it == chats.end()) it = chats.emplace(chat_id, std::make_shared<Chat>(executor)).first;
  return it->second;
}

std::uint64_t JournalQueue::Core::enqueue(const ChatPtr& chat, Line line,
                                          std::shared_ptr<Slot> slot) {
  chat->queued.push_back(Queued{std::move(line), std::move(slot)});
  return ++chat->handed;
}

void JournalQueue::Core::forget_if_idle(const std::string& chat_id, const ChatPtr& chat) {
  if (!chat->queued.empty() || chat->writing || chat->draining) return;
  if (auto it = chats.find(chat_id); it != chats.end() && it->second == chat) chats.erase(it);
}

asio::awaitable<std::uint64_t> JournalQueue::append(std::string chat_id, Line line) {
  std::shared_ptr<Core> core = core_;
  auto chat = core->chat_for(chat_id);
  auto slot = std::make_shared<Core::Slot>();
  const std::uint64_t ticket = core->enqueue(chat, std::move(line), slot);
  auto writing = Core::write_through(core, chat_id, chat, ticket);
  co_await std::move(writing);
  co_return slot->seq;
}

void JournalQueue::post(const std::string& chat_id, Line line) {
  auto chat = core_->chat_for(chat_id);
  core_->enqueue(chat, std::move(line), nullptr);
  if (chat->draining) return;
  // Set first: the job may run to its end inside spawn.
  chat->draining = true;
  if (core_->tasks.spawn(Core::drain(core_, chat_id, chat), "journal lines") == 0) {
    chat->draining = false;
  }
}

asio::awaitable<void> JournalQueue::flush(std::string chat_id) {
  std::shared_ptr<Core> core = core_;
  auto it = core->chats.find(chat_id);
  if (it == core->chats.end()) co_return;
  auto chat = it->second;
  auto writing = Core::write_through(core, chat_id, chat, chat->handed);
  co_await std::move(writing);
}

asio::awaitable<void> JournalQueue::Core::step(CorePtr core, std::string chat_id, ChatPtr chat) {
  if (chat->writing) {
    co_await chat->progress.wait();
  } else if (core->jobs >= kJournalJobsAtOnce) {
    co_await core->job_done.wait();
  } else {
    auto writing = write_batch(std::move(core), std::move(chat_id), std::move(chat));
    co_await std::move(writing);
  }
}

asio::awaitable<void> JournalQueue::Core::write_through(CorePtr core, std::string chat_id,
                                                        ChatPtr chat, std::uint64_t ticket) {
  while (chat->written < ticket) {
    auto stepping = step(core, chat_id, chat);
    co_await std::move(stepping);
  }
  core->forget_if_idle(chat_id, chat);
}

asio::awaitable<void> JournalQueue::Core::drain(CorePtr core, std::string chat_id, ChatPtr chat) {
  // Whatever ends the job, the next post starts another.
  struct Draining {
    Chat& chat;
    ~Draining() { chat.draining = false; }
  } draining{*chat};
  while (!chat->queued.empty() || chat->writing) {
    auto stepping = step(core, chat_id, chat);
    co_await std::move(stepping);
  }
  chat->draining = false;
  core->forget_if_idle(chat_id, chat);
}

std::vector<std::uint64_t> JournalQueue::Core::write_on_pool(
    const std::string& chat_id, std::span<const harness::AgentEvent> events,
    bool clears_start_marker) const {
  std::vector<std::uint64_t> seqs;
  try {
    seqs = writer(chat_id, events);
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
    // The turn's first line replaces its start marker.
    if (clears_start_marker) run_journal::remove_start_marker(journal->folder(), chat_id);
  } catch (...) {
    // The lines are settled either way; a marker left behind is only a stale hint.
    spdlog::error("journal markers not updated (chat={})", chat_id);
  }
  return seqs;
}

asio::awaitable<void> JournalQueue::Core::write_batch(CorePtr core, std::string chat_id,
                                                      ChatPtr chat) {
  std::deque<Queued> batch = std::exchange(chat->queued, {});
  std::vector<harness::AgentEvent> events;
  events.reserve(batch.size());
  bool clears_start_marker = false;
  for (auto& queued : batch) {
    events.push_back(std::move(queued.line.event));
    clears_start_marker = clears_start_marker || queued.line.clears_start_marker;
  }
  chat->writing = true;
  ++core->jobs;
  // By reference: the frame keeps these alive until the job is back. It never throws.
  auto job = [&] { return core->write_on_pool(chat_id, events, clears_start_marker); };
  std::vector<std::uint64_t> seqs;
  std::exception_ptr failure;
  try {
    seqs = co_await util::run_blocking(job);
  } catch (...) {
    failure = std::current_exception();
  }
  chat->writing = false;
  --core->jobs;
  core->job_done.notify_all();
  if (failure) {
    // The job cannot throw, so it never ran (cancelled first): the lines go back first in line,
    // for the next writer.
    for (std::size_t i = batch.size(); i-- > 0;) {
      batch[i].line.event = std::move(events[i]);
      chat->queued.push_front(std::move(batch[i]));
    }
    chat->progress.notify_all();
    std::rethrow_exception(failure);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // No numbers at all: the write threw, and every line counts as failed.
    const std::uint64_t seq = i < seqs.size() ? seqs[i] : 0;
    if (batch[i].slot) batch[i].slot->seq = seq;
    if (core->listener) core->listener(chat_id, events[i], seq);
  }
  chat->written += batch.size();
  chat->progress.notify_all();
}

}  // namespace rovedizi::sessions
