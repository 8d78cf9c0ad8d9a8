// The watch stream adapter: turns a latest-value channel into an RPC stream whose first item is
// the state at the call and whose later items are the whole state again after each change it
// observes. Changes between two reads coalesce into one item; nothing is queued per subscriber.
//
// The channel's value is read by copying it (for the registry views, a shared pointer to an
// immutable snapshot); the item is written from that copy, so no subscriber ever writes while
// it holds the channel. Items of one snapshot are written once and shared by every stream of
// the same view through an ItemCache. Engine-thread use only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "rpc/service.h"
#include "util/watch.h"

namespace rovedizi::dispatch {

// The item of the snapshot a view holds now, written once per snapshot.
template <class T>
class ItemCache {
 public:
  using Build = std::function<std::optional<boost::json::value>(const T&)>;
  explicit ItemCache(Build build) : build_(std::move(build)) {}

  std::optional<boost::json::value> item(const std::shared_ptr<const T>& snapshot) {
    if (!value_ || key_.lock() != snapshot) {
      value_ = build_(*snapshot);
      key_ = snapshot;
    }
    return value_;
  }

 private:
  Build build_;
  std::weak_ptr<const T> key_;
  std::optional<boost::json::value> value_;
};

template <class T>
class WatchStream final : public rpc::RpcStream {
 public:
  // A writer failure (nothing) ends the stream without an error.
  using Writer = std::function<std::optional<boost::json::value>(const T&)>;

  WatchStream(util::WatchReceiver<T> receiver, Writer writer)
      : receiver_(std::move(receiver)), writer_(std::move(writer)) {}

  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    if (sent_) {
      if (!co_await receiver_.changed()) co_return std::nullopt;
    } else {
      receiver_.mark_seen();
    }
    T snapshot = receiver_.borrow();
    std::optional<boost::json::value> item = writer_(snapshot);
    if (!item) co_return std::nullopt;
    sent_ = true;
    co_return item;
  }

 private:
  util::WatchReceiver<T> receiver_;
  Writer writer_;
  bool sent_ = false;
};

template <class T>
rpc::RpcStreamPtr watch_stream(util::WatchReceiver<T> receiver,
                               typename WatchStream<T>::Writer writer) {
  return std::make_unique<WatchStream<T>>(std::move(receiver), std::move(writer));
}

}  // namespace rovedizi::dispatch
