// A group's handlers by method name: the one lookup the handler groups share, and the one
// answer for a name the group has no handler for. Names are compared exactly, byte for byte;
// the names are the method table's (rpc/method_table.h), and the map keeps only views of them,
// so a name added at run time must outlive the map.
//
// A map is filled before it is shared; lookups on a filled map are safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rpc/service.h"

namespace rovedizi::engine {

// The UnknownMethod reply for `method`.
boost::asio::awaitable<rpc::RpcReply> unknown_method_reply(std::string method);

template <class Handler>
class MethodMap {
 public:
  using Entries = std::unordered_map<std::string_view, Handler>;

  MethodMap() = default;
  MethodMap(std::initializer_list<typename Entries::value_type> entries) : entries_(entries) {}

  // Registers `handler` for `method`; false, and nothing changes, when the name has one.
  bool emplace(std::string_view method, Handler handler) {
    return entries_.emplace(method, std::move(handler)).second;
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

  // Drops every entry for which `drop(entry)` is true.
  template <class Predicate>
  void erase_if(Predicate drop) {
    std::erase_if(entries_, std::move(drop));
  }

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

}  // namespace rovedizi::engine
