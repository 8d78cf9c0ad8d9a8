// The watch stream adapter: turns a latest-value channel into an RPC stream whose first item is
// the state at the call and whose later items are the whole state again after each change it
// observes. Changes between two reads coalesce into one item; nothing is queued per subscriber.
// It is a latest-state stream (rpc/service.h): the connection asks for the next item only once
// the socket writer is done with the previous one, so a slow reader skips to the newest state.
//
// The channel's value is read by copying it (for the registry views, a shared pointer to an
// immutable snapshot); the item is written from that copy, so no subscriber ever writes while
// it holds the channel. Items of one snapshot are written once, as text, and that one text is
// shared by every stream of the same view through an ItemCache. Engine-thread use only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/wire/rpc_types/write_result.h"
#include "rpc/service.h"
#include "util/watch.h"

namespace rovedizi::dispatch {

// The item of the snapshot a view holds now, written once per snapshot.
template <class T>
class ItemCache {
 public:
  // The item's compact JSON text, or nothing when the writer fails.
  using Build = std::function<std::optional<std::string>(const T&)>;
  explicit ItemCache(Build build) : build_(std::move(build)) {}

  // The written item, shared; null when the writer failed.
  rpc::SharedText text(const std::shared_ptr<const T>& snapshot) {
    if (!built_ || key_.lock() != snapshot) {
      auto written = build_(*snapshot);
      text_ = written ? std::make_shared<const std::string>(std::move(*written)) : nullptr;
      key_ = snapshot;
      built_ = true;
    }
    return text_;
  }
  // The same item as a JSON value.
  std::optional<boost::json::value> item(const std::shared_ptr<const T>& snapshot) {
    auto written = text(snapshot);
    if (!written) return std::nullopt;
    return rpc_types::result_value(*written);
  }

 private:
  Build build_;
  std::weak_ptr<const T> key_;
  bool built_ = false;
  rpc::SharedText text_;
};

// The streams of one large view share a send budget. Every subscriber's copy of an item costs
// the kernel a copy of its bytes, so when many subscribers read as fast as they can, a stream
// whose item would follow its last one sooner than its share of the budget allows waits out
// the rest of that gap and then sends the newest state: the changes meanwhile coalesce, the
// last one is always sent. A few subscribers, or small items, are not held back.
class SendPace {
 public:
  using Clock = std::chrono::steady_clock;
  // What the view's streams together send per second before they space their items out.
  static constexpr double kBytesPerSecond = 1e9;
  // The longest gap, so that a change reaches every subscriber soon.
  static constexpr Clock::duration kMaxGap = std::chrono::milliseconds(25);

  // One stream, counted for as long as it lives.
  class Member {
   public:
    Member(const SendPace* pace, std::shared_ptr<std::size_t> members)
        : bytes_per_second_(pace->bytes_per_second_),
          max_gap_(pace->max_gap_),
          members_(std::move(members)) {
      ++*members_;
    }
    ~Member() {
      if (members_) --*members_;
    }
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&&) = delete;

    // Waits until this stream's gap after its last item has passed.
    boost::asio::awaitable<void> wait_turn() {
      if (Clock::now() >= next_) co_return;
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, next_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Records an item of `bytes` sent now.
    void sent(std::size_t bytes) {
      const std::chrono::duration<double> share(static_cast<double>(bytes) *
                                                static_cast<double>(*members_) / bytes_per_second_);
      next_ = Clock::now() +
              (share < max_gap_ ? std::chrono::duration_cast<Clock::duration>(share) : max_gap_);
    }

   private:
    double bytes_per_second_;
    Clock::duration max_gap_;
    std::shared_ptr<std::size_t> members_;
    Clock::time_point next_{};
  };

  SendPace() = default;
  // Another budget and longest gap (tests).
  SendPace(double bytes_per_second, Clock::duration max_gap)
      : bytes_per_second_(bytes_per_second), max_gap_(max_gap) {}

  Member join() { return Member(this, members_); }

 private:
  double bytes_per_second_ = kBytesPerSecond;
  Clock::duration max_gap_ = kMaxGap;
  // Shared with the members, so a stream may outlive the view's pace.
  std::shared_ptr<std::size_t> members_ = std::make_shared<std::size_t>(0);
};

// A stream of whole states whose items are written texts; next() reads one back as a value,
// for readers other than a transport.
class LatestStateStream : public rpc::RpcStream {
 public:
  bool latest_state() const override { return true; }
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    auto text = co_await next_text();
    if (!text) co_return std::nullopt;
    boost::json::value value = rpc_types::result_value(**text);
    co_return value;
  }
};

template <class T>
class WatchStream final : public LatestStateStream {
 public:
  // The item of one channel value, written; null ends the stream without an error.
  using Writer = std::function<rpc::SharedText(const T&)>;

  // With a pace, the stream spaces its items out by the view's send budget.
  WatchStream(util::WatchReceiver<T> receiver, Writer writer, SendPace* pace = nullptr)
      : receiver_(std::move(receiver)), writer_(std::move(writer)) {
    if (pace) pace_.emplace(pace->join());
  }

  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (sent_) {
      if (!co_await receiver_.changed()) co_return std::nullopt;
      if (pace_) {
        co_await pace_->wait_turn();
        receiver_.mark_seen();
      }
    } else {
      receiver_.mark_seen();
    }
    T snapshot = receiver_.borrow();
    rpc::SharedText item = writer_(snapshot);
    if (!item) co_return std::nullopt;
    sent_ = true;
    if (pace_) pace_->sent(item->size());
    co_return item;
  }

 private:
  util::WatchReceiver<T> receiver_;
  Writer writer_;
  std::optional<SendPace::Member> pace_;
  bool sent_ = false;
};

template <class T>
rpc::RpcStreamPtr watch_stream(util::WatchReceiver<T> receiver,
                               typename WatchStream<T>::Writer writer, SendPace* pace = nullptr) {
  return std::make_unique<WatchStream<T>>(std::move(receiver), std::move(writer), pace);
}

}  // namespace rovedizi::dispatch
