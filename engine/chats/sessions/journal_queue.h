#pragma once

// Each chat's run journal lines, written in the order they are handed in and many at a time:
// each round of a blocking-pool job takes every line queued so far of every chat it may write
// and appends them chat by chat, each chat's under one hold of the journal's lock
// (RunJournal::append_all). So a round costs the engine thread one hand-over to the pool
// however many chats stream at once, and chats that stream quickly neither wait on that lock
// once per event nor reopen their file per event when more chats are streaming than the
// journal keeps open. Each chat's batch is answered as soon as the pool has written it, while
// the round goes on with the other chats: a chat waiting for its line does not wait for the
// files of every other chat of the round.
//
// Between two rounds of a job, unless a caller waits for its lines, the lines streamed behind the
// last round gather for two milliseconds, so that a fast stream costs the engine thread one
// hand-over to the pool per gathering rather than one per event it read; a caller that comes
// meanwhile cuts the gathering short.
//
// Engine-thread use only. A chat's lines are in at most one job at a time, and one job runs at
// a time: the journal's one lock lets only one append at a time anyway, and lines that come
// while it runs join its next round instead of making more pool threads wait on that lock or
// more hand-overs to the pool. A job goes on round after round until no line waits, so every
// line handed in while a job runs is written by it, also when the queue, its owner and the
// tracker have gone meanwhile: a job is not stopped by cancellation, as what it writes is
// brief. A caller of `append` gets its line's number once it is written, and by then every
// line handed in before it for that chat is written too; `post` hands a line in without
// waiting, and `flush` waits until every line handed in so far is written, so a caller that
// publishes what it posted flushes first. The listener is called on the engine thread with
// each line and its number (0 after a failed write), in order per chat, once its batch is
// written.
//
// When the tracker refuses a job (it is closed) and none runs, the lines wait in the queue for
// the next `append` or `flush` of any chat, which writes every waiting line of every chat; lines
// that nothing ever wrote are logged as dropped ("journal lines dropped") when the queue and
// its jobs are gone.
//
// Cancellation: a cancelled `append` or `flush` ends with operation_aborted and its lines are
// written all the same, by the job that holds or takes them, or by the next caller when no job
// can start. A job never stops inside a batch: the
// pool finishes what it took, and a caller cancelled while the pool writes its lines gets its
// answer, since they are written; the other chats' lines of that job are settled as in any job.
//
// Failure: a line whose write fails gets number 0, as a lone RunJournal::append. A chat's batch
// whose write throws (an allocation failure) cannot tell which of its lines reached the file, so
// none of them is written again: each gets number 0, is logged as failed, and a Done among them
// still clears the chat's stop marker; the other chats of the job are not touched by it. Only
// lines whose batch was never written (its job failed before it got there) go back in the queue,
// first in line; no written line goes back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/chats/journal/run_journal.h"
#include "harness/agent_event.h"

namespace rovedizi::util {
class TaskTracker;
}

namespace rovedizi::sessions {

class JournalQueue {
 public:
  struct Line {
    harness::AgentEvent event;
    // Removes the chat's start marker once this line is written.
    bool clears_start_marker = false;
  };
  using Listener = std::function<void(const std::string& chat_id, const harness::AgentEvent&,
                                      std::uint64_t seq)>;
  // Appends one chat's batch on the pool and answers each line's number, as
  // RunJournal::append_all; with `open_only`, as RunJournal::append_all_if_open (nothing when
  // the chat's journal is closed).
  using Writer = std::function<std::optional<std::vector<std::uint64_t>>(
      std::string_view chat_id, std::span<const harness::AgentEvent> events, bool open_only)>;

  // `tasks` owns the jobs the queue starts; it outlives this queue (a job still running when the
  // queue goes starts no task through it again). `writer` stands in for the journal's
  // append_all (tests make it throw); unset, the journal writes.
  JournalQueue(boost::asio::any_io_executor executor,
               std::shared_ptr<run_journal::RunJournal> journal, util::TaskTracker& tasks,
               Listener listener, Writer writer = nullptr);
  // A job still running keeps what it uses and writes every line handed in, telling no
  // listener.
  ~JournalQueue();
  JournalQueue(const JournalQueue&) = delete;
  JournalQueue& operator=(const JournalQueue&) = delete;

  // Appends `line` after the chat's earlier lines and answers its number (0 when its write
  // failed, as RunJournal::append).
  boost::asio::awaitable<std::uint64_t> append(std::string chat_id, Line line);
  // Queues `line` and starts a job for it unless one runs (which then writes it); returns at
  // once.
  void post(const std::string& chat_id, Line line);
  // Returns once every line handed in for the chat before this call is written.
  boost::asio::awaitable<void> flush(std::string chat_id);

 private:
  // The queue's state, shared with its running jobs so that none outlives what it touches.
  struct Core;
  const std::shared_ptr<Core> core_;
};

}  // namespace rovedizi::sessions
