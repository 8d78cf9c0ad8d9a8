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
#include <boost/json/value.hpp>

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

  WatchStream(util::WatchReceiver<T> receiver, Writer writer)
      : receiver_(std::move(receiver)), writer_(std::move(writer)) {}

  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (sent_) {
      if (!co_await receiver_.changed()) co_return std::nullopt;
    } else {
      receiver_.mark_seen();
    }
    T snapshot = receiver_.borrow();
    rpc::SharedText item = writer_(snapshot);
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
