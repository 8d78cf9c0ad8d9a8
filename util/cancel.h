#pragma once

// Cancellation through Asio cancellation slots.
//
// To make a coroutine cancellable from outside (an RPC `{id, cancel}` request, a shutdown),
// spawn it with its completion token bound to a CancelSource's slot:
//
//   CancelSource source;
//   co_spawn(executor, call(), bind_cancellation_slot(source.slot(), on_done));
//   ...
//   source.cancel();  // the call's pending operation ends with operation_aborted
//
// Asio delivers the signal to whatever the coroutine is awaiting, and every later co_await in
// it throws boost::system::system_error (operation_aborted), so cancellation unwinds it.
// A coroutine that wants to check without throwing (say, before a step that cannot be
// interrupted, such as run_blocking) reads
// `(co_await boost::asio::this_coro::cancellation_state).cancelled()`.
// TaskTracker uses this for every task it spawns.

#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace rovedizi::util {

// Owns one cancellation signal. Movable, so it can live in a map keyed by request id. Not
// thread-safe: cancel on the thread that runs the cancelled coroutine.
class CancelSource {
 public:
  CancelSource() : signal_(std::make_unique<boost::asio::cancellation_signal>()) {}

  // The slot to bind to one operation or co_spawn. The source must outlive that operation.
  boost::asio::cancellation_slot slot() { return signal_->slot(); }

  // Emits the cancellation. Later calls emit again, which is harmless.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) {
    cancelled_ = true;
    signal_->emit(type);
  }

  bool cancelled() const { return cancelled_; }

 private:
  std::unique_ptr<boost::asio::cancellation_signal> signal_;
  bool cancelled_ = false;
};

}  // namespace rovedizi::util
