#include "engine/chats/sessions/journal_queue.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/journal/start_marker.h"
#include "util/blocking.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

JournalQueue::JournalQueue(asio::any_io_executor executor,
                           std::shared_ptr<run_journal::RunJournal> journal,
                           util::TaskTracker& tasks, Listener listener)
    : executor_(std::move(executor)),
      journal_(std::move(journal)),
      tasks_(tasks),
      listener_(std::move(listener)),
      job_done_(executor_) {}

JournalQueue::ChatPtr JournalQueue::chat_for(const std::string& chat_id) {
  auto it = chats_.find(chat_id);
  if (it == chats_.end()) it = chats_.emplace(chat_id, std::make_shared<Chat>(executor_)).first;
  return it->second;
}

std::uint64_t JournalQueue::enqueue(const ChatPtr& chat, Line line, std::shared_ptr<Slot> slot) {
  chat->queued.push_back(Queued{std::move(line), std::move(slot)});
  return ++chat->handed;
}

void JournalQueue::forget_if_idle(const std::string& chat_id, const ChatPtr& chat) {
  if (!chat->queued.empty() || chat->writing || chat->draining) return;
  if (auto it = chats_.find(chat_id); it != chats_.end() && it->second == chat) chats_.erase(it);
}

asio::awaitable<std::uint64_t> JournalQueue::append(std::string chat_id, Line line) {
  ChatPtr chat = chat_for(chat_id);
  auto slot = std::make_shared<Slot>();
  const std::uint64_t ticket = enqueue(chat, std::move(line), slot);
  auto writing = write_through(chat_id, chat, ticket);
  co_await std::move(writing);
  co_return slot->seq;
}

void JournalQueue::post(const std::string& chat_id, Line line) {
  ChatPtr chat = chat_for(chat_id);
  enqueue(chat, std::move(line), nullptr);
  if (chat->draining) return;
  // Set first: the job may run to its end inside spawn.
  chat->draining = true;
  if (tasks_.spawn(drain(chat_id, chat), "journal lines") == 0) chat->draining = false;
}

asio::awaitable<void> JournalQueue::flush(std::string chat_id) {
  auto it = chats_.find(chat_id);
  if (it == chats_.end()) co_return;
  ChatPtr chat = it->second;
  auto writing = write_through(chat_id, chat, chat->handed);
  co_await std::move(writing);
}

asio::awaitable<void> JournalQueue::step(std::string chat_id, ChatPtr chat) {
  if (chat->writing) {
    co_await chat->progress.wait();
  } else if (jobs_ >= kJournalJobsAtOnce) {
    co_await job_done_.wait();
  } else {
    auto writing = write_batch(std::move(chat_id), std::move(chat));
    co_await std::move(writing);
  }
}

asio::awaitable<void> JournalQueue::write_through(std::string chat_id, ChatPtr chat,
                                                  std::uint64_t ticket) {
  while (chat->written < ticket) {
    auto stepping = step(chat_id, chat);
    co_await std::move(stepping);
  }
  forget_if_idle(chat_id, chat);
}

asio::awaitable<void> JournalQueue::drain(std::string chat_id, ChatPtr chat) {
  // Whatever ends the job, the next post starts another.
  struct Draining {
    Chat& chat;
    ~Draining() { chat.draining = false; }
  } draining{*chat};
  while (!chat->queued.empty() || chat->writing) {
    auto stepping = step(chat_id, chat);
    co_await std::move(stepping);
  }
  chat->draining = false;
  forget_if_idle(chat_id, chat);
}

asio::awaitable<void> JournalQueue::write_batch(std::string chat_id, ChatPtr chat) {
  std::deque<Queued> batch = std::exchange(chat->queued, {});
  std::vector<harness::AgentEvent> events;
  events.reserve(batch.size());
  bool clears_start_marker = false;
  for (auto& queued : batch) {
    events.push_back(std::move(queued.line.event));
    clears_start_marker = clears_start_marker || queued.line.clears_start_marker;
  }
  chat->writing = true;
  ++jobs_;
  // By reference: the frame keeps these alive until the job is back.
  auto job = [&] {
    auto seqs = journal_->append_all(chat_id, events);
    // The turn's first line replaces its start marker.
    if (clears_start_marker) run_journal::remove_start_marker(journal_->folder(), chat_id);
    return seqs;
  };
  std::vector<std::uint64_t> seqs;
  std::exception_ptr failure;
  try {
    seqs = co_await util::run_blocking(job);
  } catch (...) {
    failure = std::current_exception();
  }
  chat->writing = false;
  --jobs_;
  job_done_.notify_all();
  if (failure) {
    // Cancelled before the job ran: the lines go back first in line, for the next writer.
    for (std::size_t i = batch.size(); i-- > 0;) {
      batch[i].line.event = std::move(events[i]);
      chat->queued.push_front(std::move(batch[i]));
    }
    chat->progress.notify_all();
    std::rethrow_exception(failure);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].slot) batch[i].slot->seq = seqs[i];
    if (listener_) listener_(chat_id, events[i], seqs[i]);
  }
  chat->written += batch.size();
  chat->progress.notify_all();
}

}  // namespace rovedizi::sessions
