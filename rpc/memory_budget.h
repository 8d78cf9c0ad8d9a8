// The bytes that all RPC connections of the engine hold together: texts received and not yet
// handled (being read, queued, or parsed into calls whose handlers have not replied: a call is
// charged what its parsed params allocated, not its text's size) and answers not yet sent. Each
// connection bounds its own backlog; this bounds their sum, so that a crowd of connections that
// each stay under their own bounds cannot hold gigabytes.
//
// Each connection has an account on the engine's budget. Whatever takes bytes in or queues an
// answer charges the account, and releases the charge once the bytes are handled or sent
// (MemoryCharge does both). Charging never waits and never fails: the bound acts on reading,
// and on taking calls in.
// Before it reads more from its socket a connection asks for room, saying how much its buffer
// must grow for the next piece (charged before the read), and it gets room when
//   1. the budget's total with that growth is under its bound, or
//   2. the account with that growth holds no more than its fair share (the bound over the
//      accounts open), or
//   3. it is in the middle of a message and holds the overdraft.
// So past the bound the connections holding the most stop reading until they drain, and the
// others (the application's connection among them) are read as usual. Past the bound only
// connections within their share read on, each up to its share: what is read stays under twice
// the bound and the overdraft's message. The engine's budget takes kPauseHeldBytes as its bound
// so that this stays under kMaxHeldBytes. (Answers grow from what was read, within each
// connection's own bounds in server.h.)
//
// Calls being handled and answers not yet sent are charged as such (Flow::Out): the work that
// ends on its own or once the peer reads. Before it takes another call in, a connection asks
// for room as well (wait_to_take_call), and gets it when the total is under the bound, or the
// account holds no more than its fair share, or it has no call being handled and no answer
// unsent: so past the bound a connection over its share takes one call at a time, and one
// whose peer does not read its answers takes none, while one holding only what it has read
// can always drain it.
//
// The overdraft is the one place past its share that a connection may take to finish the
// message it is reading, when that message is all it holds: were every connection paused in
// the middle of a large message, none of them could drain. The holder keeps it until it is
// back within its share, so that a holder that does not drain (its peer reads no answers) costs
// one message, not one per connection; while it keeps it, the others' messages larger than
// their share wait, and the rest of their traffic goes on. Back within its share it has given
// the overdraft back, and takes it again only as any connection would. Waiting for room never
// blocks another connection.
//
// Thread-safe: charges and releases are a few atomic operations from any thread; the accounts
// waiting for room are kept under a mutex that is taken only while some wait. A wait runs on its
// connection's executor, which runs on one thread (as the engine's does), and is woken by a
// post to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/notifier.h"

namespace rovedizi::rpc {

// The engine's bound on bytes held by all its connections together, and the bound its budget
// pauses reading at: twice that and one largest message with its last growth fit under it.
inline constexpr std::size_t kMaxHeldBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kPauseHeldBytes = (kMaxHeldBytes - 32ull * 1024 * 1024) / 2;

class MemoryAccount;
struct MemoryAccountWait;

// What a charge holds: bytes on their way in (being read, queued, parsed) or on their way out
// (calls being handled, answers queued or being written).
enum class Flow { In, Out };

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bound = kPauseHeldBytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t bound() const { return bound_; }
  // The bytes charged now, and the most charged at any moment so far.
  std::size_t held() const { return held_.load(); }
  std::size_t peak() const { return peak_.load(); }
  // Accounts open, and those waiting for room now.
  std::size_t accounts() const { return accounts_.load(); }
  std::size_t paused() const { return waiting_count_.load(); }
  // What one account may hold while the total is past the bound.
  std::size_t fair_share() const;

 private:
  friend class MemoryAccount;

  void charged(std::size_t bytes);
  void released();
  // What lets a read that adds `growth` go on, in the middle of a message of `reading` bytes (0
  // between messages): the total or the account's own share, the overdraft, or nothing. Asked
  // by a wake (see wake_ready_locked), and by the reader itself in may_take_locked. Called with
  // mutex_ held.
  enum class Room { None, Own, Overdraft };
  Room room_locked(const MemoryAccount& account, std::size_t reading, std::size_t growth) const;
  // Whether `account` may read more: room_locked, and the overdraft taken for it when that is
  // what lets it. Called with mutex_ held.
  bool may_take_locked(MemoryAccount& account, std::size_t reading, std::size_t growth);
  // Whether `account` may take another call in.
  bool may_take_call(const MemoryAccount& account) const;
  // Wakes every waiting account that may take more now.
  void wake_ready();
  void wake_ready_locked();
  void closed(MemoryAccount& account);

  // Constant after construction.
  const std::size_t bound_;

  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> accounts_{0};
  std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), read without the mutex
  std::atomic<bool> pressure_logged_{false};

  std::mutex mutex_;
  // Guarded by mutex_: the waits for room (each an account's reader or call taker), and the
  // holder of the overdraft.
  std::vector<MemoryAccountWait*> waiting_;
  const MemoryAccount* overdraft_ = nullptr;
};

// One coroutine's wait for room on an account: its socket reader's, or its call taker's.
struct MemoryAccountWait {
  MemoryAccountWait(MemoryAccount& a, boost::asio::any_io_executor executor, bool for_calls)
      : account(a), bell(std::move(executor)), calls(for_calls) {}
  MemoryAccount& account;
  util::Notifier bell;  // on the account's executor: notified when the wait may end
  const bool calls;
  // Guarded by the budget's mutex: whether it is waiting, and for which message.
  bool waiting = false;
  std::size_t reading = 0;
  std::size_t growth = 0;
};

// One connection's share of a budget. Charged and released from any thread; one coroutine at a
// time waits for room to read (the connection's socket reader), and one for room to take a
// call (its call loop).
class MemoryAccount : public std::enable_shared_from_this<MemoryAccount> {
 public:
  // Opens an account on `budget`; `executor` is where wait_for_room() runs.
  static std::shared_ptr<MemoryAccount> open(std::shared_ptr<MemoryBudget> budget,
                                             boost::asio::any_io_executor executor);
  // Releases whatever is still charged and leaves the budget.
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  void charge(std::size_t bytes, Flow flow = Flow::In);
  void release(std::size_t bytes, Flow flow = Flow::In);
  std::size_t held() const { return held_.load(); }
  // The part of held() on its way out: calls being handled and answers not yet sent.
  std::size_t answering() const { return answering_.load(); }
  const MemoryBudget& budget() const { return *budget_; }

  // Returns once the connection may take more in (see the top of this file). `reading` is the
  // bytes of the message it is in the middle of reading, 0 between messages; `growth` what its
  // next read adds to what it holds, which the caller charges before it awaits anything else.
  // Cancelling the awaiting coroutine ends the wait with boost::system::system_error
  // (operation_aborted).
  boost::asio::awaitable<void> wait_for_room(std::size_t reading, std::size_t growth = 0);
  // Whether wait_for_room would return at once for a read that adds `growth`.
  bool may_read(std::size_t growth) const;
  // Returns once the connection may take another call in (see the top of this file); cancelled
  // as wait_for_room is.
  boost::asio::awaitable<void> wait_to_take_call();
  // Whether wait_to_take_call would return at once.
  bool may_take_call() const;

 private:
  friend class MemoryBudget;
  MemoryAccount(std::shared_ptr<MemoryBudget> budget, boost::asio::any_io_executor executor);
  // Waits in `wait` until the budget lets it end.
  boost::asio::awaitable<void> wait_in(MemoryAccountWait& wait, std::size_t reading,
                                       std::size_t growth);
  // Wakes `wait` (one of this account's), from any thread.
  void ring(MemoryAccountWait& wait);

  const std::shared_ptr<MemoryBudget> budget_;
  const boost::asio::any_io_executor executor_;
  MemoryAccountWait reads_;
  MemoryAccountWait calls_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> answering_{0};
};

// Bytes charged to an account for as long as this value lives: what holds the bytes holds the
// charge. Move-only; empty (no account) charges nothing.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(std::shared_ptr<MemoryAccount> account, std::size_t bytes, Flow flow = Flow::In)
      : account_(std::move(account)), bytes_(account_ ? bytes : 0), flow_(flow) {
    if (account_) account_->charge(bytes_, flow_);
  }
  MemoryCharge(MemoryCharge&& other) noexcept
      : account_(std::move(other.account_)),
        bytes_(std::exchange(other.bytes_, 0)),
        flow_(other.flow_) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      reset();
      account_ = std::move(other.account_);
      bytes_ = std::exchange(other.bytes_, 0);
      flow_ = other.flow_;
    }
    return *this;
  }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { reset(); }

  // Charges `bytes` more.
  void add(std::size_t bytes) {
    if (!account_) return;
    account_->charge(bytes, flow_);
    bytes_ += bytes;
  }
  // Hands `bytes` of this charge (at most all of it) to a charge of their own.
  MemoryCharge split(std::size_t bytes) {
    MemoryCharge part;
    if (!account_) return part;
    part.account_ = account_;
    part.flow_ = flow_;
    part.bytes_ = bytes < bytes_ ? bytes : bytes_;
    bytes_ -= part.bytes_;
    return part;
  }
  // Releases the whole charge.
  void reset() {
    if (account_ && bytes_ > 0) account_->release(bytes_, flow_);
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<MemoryAccount> account_;
  std::size_t bytes_ = 0;
  Flow flow_ = Flow::In;
};

}  // namespace rovedizi::rpc
