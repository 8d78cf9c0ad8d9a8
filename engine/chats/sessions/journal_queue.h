#pragma once

// Each chat's run journal lines, written in the order they are handed in and several at a time:
// one blocking-pool job takes every line of a chat queued so far and appends them under one
// hold of the journal's lock (RunJournal::append_all), so chats that stream quickly do not
// each wait on that lock once per event, nor reopen their file per event when more chats are
// streaming than the journal keeps open.
//
// Engine-thread use only. At most one job per chat runs at a time, and at most
// kJournalJobsAtOnce of all chats: the journal's one lock lets only one append at a time
// anyway, and lines that wait for a job join the next batch of their chat instead of making
// more pool threads wait on that lock. A caller of `append` gets its line's number once it is
// written, and by then every line handed in before it for that chat is written too; `post` hands a
// line in without waiting, and `flush` waits until every line handed in so far is written, so a
// caller that publishes what it posted flushes first. The listener is called on the engine thread
// with each line and its number (0 after a failed write), in order, once its job is back.
//
// Cancellation: a cancelled `append` or `flush` ends with operation_aborted and its lines stay
// queued; the next caller or a job started for `post` writes them. A job never stops inside a
// batch: the pool finishes what it took.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/chats/journal/run_journal.h"
#include "harness/agent_event.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::sessions {

inline constexpr std::size_t kJournalJobsAtOnce = 2;

class JournalQueue {
 public:
  struct Line {
    harness::AgentEvent event;
    // Removes the chat's start marker once this line is written.
    bool clears_start_marker = false;
  };
  using Listener = std::function<void(const std::string& chat_id, const harness::AgentEvent&,
                                      std::uint64_t seq)>;

  // `tasks` owns the jobs `post` starts; it outlives this queue.
  JournalQueue(boost::asio::any_io_executor executor,
               std::shared_ptr<run_journal::RunJournal> journal, util::TaskTracker& tasks,
               Listener listener);

  // Appends `line` after the chat's earlier lines and answers its number (0 when its write
  // failed, as RunJournal::append).
  boost::asio::awaitable<std::uint64_t> append(std::string chat_id, Line line);
  // Queues `line` and makes sure a job will write it; returns at once.
  void post(const std::string& chat_id, Line line);
  // Returns once every line handed in for the chat before this call is written.
  boost::asio::awaitable<void> flush(std::string chat_id);

 private:
  struct Slot {
    std::uint64_t seq = 0;
  };
  struct Queued {
    Line line;
    std::shared_ptr<Slot> slot;  // Set when a caller waits for the number.
  };
  struct Chat {
    explicit Chat(boost::asio::any_io_executor executor) : progress(executor) {}
    std::deque<Queued> queued;
    // Lines handed in and lines written (or failed) so far; a line's ticket is `handed` after
    // it was counted in.
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    bool writing = false;
    bool draining = false;    // A job started by `post` runs.
    util::Notifier progress;  // Notified after every batch and when a writer gives up.
  };
  using ChatPtr = std::shared_ptr<Chat>;

  ChatPtr chat_for(const std::string& chat_id);
  std::uint64_t enqueue(const ChatPtr& chat, Line line, std::shared_ptr<Slot> slot);
  // Writes until the chat's lines through `ticket` are written, taking batches when no other
  // writer runs and waiting for the one that does otherwise.
  boost::asio::awaitable<void> write_through(std::string chat_id, ChatPtr chat,
                                             std::uint64_t ticket);
  // One job: every line queued now, appended on the pool.
  boost::asio::awaitable<void> write_batch(std::string chat_id, ChatPtr chat);
  // The job `post` starts: writes until nothing of the chat is queued.
  boost::asio::awaitable<void> drain(std::string chat_id, ChatPtr chat);
  // One step towards the chat's lines being written: waits for its running job or for a free
  // job, or writes the next batch.
  boost::asio::awaitable<void> step(std::string chat_id, ChatPtr chat);
  // Forgets a chat with nothing queued or being written.
  void forget_if_idle(const std::string& chat_id, const ChatPtr& chat);

  // Constant after construction.
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<run_journal::RunJournal> journal_;
  util::TaskTracker& tasks_;
  const Listener listener_;

  std::map<std::string, ChatPtr, std::less<>> chats_;
  std::size_t jobs_ = 0;     // batches on the pool now, of all chats
  util::Notifier job_done_;  // notified when one of them is back
};

}  // namespace rovedizi::sessions
