// A group's handlers by method: the one lookup the handler groups share, and the one answer for
// a name the group has no handler for. A handler is registered for a method's row
// (rpc/method_rows.h), never for a name spelt anew, so a table cannot name a method without a
// row; calls are looked up by the name they carry, compared exactly, byte for byte.
//
// A map is filled before it is shared; lookups on a filled map are safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rpc/method_rows.h"
#include "rpc/service.h"

namespace rovedizi::engine {

// The UnknownMethod reply for `method`.
boost::asio::awaitable<rpc::RpcReply> unknown_method_reply(std::string method);

// `Key` names a method by its row and gives its `name()`: rpc::MethodId, or a key that also
// holds which methods the map may serve.
template <class Handler, class Key = rpc::MethodId>
class MethodMap {
 public:
  // One method's handler, as a table lists it.
  struct Entry {
    using Map = MethodMap;
    Key method;
    Handler handler;
  };
  using Entries = std::unordered_map<std::string_view, Handler>;

  MethodMap() = default;
  MethodMap(std::initializer_list<Entry> entries)
      : MethodMap(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit MethodMap(std::span<const Entry> entries) {
    for (const Entry& entry : entries) emplace(entry.method, entry.handler);
  }

  // Registers `handler` for `method`; false, and nothing changes, when the method has one.
  bool emplace(Key method, Handler handler) {
    return entries_.emplace(method.name(), std::move(handler)).second;
  }

  // The handler of `method`, or null.
  const Handler* find(std::string_view method) const {
    const auto found = entries_.find(method);
    return found == entries_.end() ? nullptr : &found->second;
  }

  bool contains(std::string_view method) const { return entries_.contains(method); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The handler's answer to `args`, or the UnknownMethod reply for a name without a handler.
  // The handler takes its arguments by value, so nothing here outlives this call.
  template <class... Args>
  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method, Args&&... args) const {
    if (const Handler* handler = find(method)) return (*handler)(std::forward<Args>(args)...);
    return unknown_method_reply(std::string(method));
  }

 private:
  Entries entries_;
};

// The map of a constant table of entries, built on first use and kept for the process: a
// group's lookup, with the table beside it held to the method rows by static_asserts.
template <const auto& Table>
const auto& method_map_of() {
  using Map = typename std::remove_cvref_t<decltype(Table[0])>::Map;
  static const Map map(Table);
  return map;
}

}  // namespace rovedizi::engine
