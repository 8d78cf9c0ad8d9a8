#pragma once

// Lookups of one tool call that run side by side: `side_by_side` starts every lookup on the calling
// coroutine's executor and completes with their results in the order given. The first lookup to
// fail ends the join: the others are cancelled, and every one of them that did not succeed holds
// that first failure, so a caller taking the results in order meets it first. A lookup that
// throws, when it is the first to fail, makes the join throw. Pass named awaitables (g++ 12
// mishandles temporaries built inside a co_await expression).

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/lookups.h"

namespace rovedizi::mcp::tools {

namespace joined_detail {

// Cancels the other lookups once one has failed or thrown.
struct UntilOneFails {
  template <class Result>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                              const Result& result) const {
    return thrown || !result ? boost::asio::cancellation_type::all
                             : boost::asio::cancellation_type::none;
  }
};

// `done` holds the completion order, then a (thrown, result) pair per lookup.
template <class... T, class Done, std::size_t... I>
std::tuple<T...> settle(Done done, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(T);
  const std::array<bool, kCount> failed = {
      (std::get<1 + 2 * I>(done) != nullptr || !std::get<2 + 2 * I>(done))...};
  std::size_t first = kCount;
  for (const std::size_t index : std::get<0>(done)) {
    if (failed[index]) {
      first = index;
      break;
    }
  }
  std::tuple<T...> results(std::move(std::get<2 + 2 * I>(done))...);
  if (first == kCount) return results;
  std::exception_ptr thrown;
  ((I == first ? (void)(thrown = std::get<1 + 2 * I>(done)) : (void)0), ...);
  if (thrown) std::rethrow_exception(thrown);
  // Every other lookup that did not succeed reads as the first failure.
  auto spread = [&](const auto& failure) {
    auto into = [&](auto& result, std::size_t index) {
      using Error = typename std::remove_reference_t<decltype(result)>::error_type;
      if constexpr (std::is_constructible_v<Error, decltype(failure)>) {
        if (index != first && failed[index]) result = std::unexpected(Error(failure));
      }
    };
    (into(std::get<I>(results), I), ...);
  };
  ((I == first ? spread(std::get<I>(results).error()) : (void)0), ...);
  return results;
}

}  // namespace joined_detail

template <class... T>
boost::asio::awaitable<std::tuple<T...>> side_by_side(boost::asio::awaitable<T>... lookups) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, std::move(lookups), boost::asio::deferred)...);
  auto waiting = group.async_wait(joined_detail::UntilOneFails{}, boost::asio::use_awaitable);
  auto done = co_await std::move(waiting);
  co_return joined_detail::settle<T...>(std::move(done), std::index_sequence_for<T...>{});
}

// The workspace's projects and session rows, read side by side with `other` (the first failure
// ends all three): what a tool needs beside its own read to describe a chat or deliver to it.
template <class T>
boost::asio::awaitable<
    std::expected<std::tuple<std::vector<engine::Row>, boost::json::value, T>, engine::ToolError>>
with_spaces_and_sessions(engine::EngineLink& link,
                         boost::asio::awaitable<std::expected<T, engine::ToolError>> other) {
  auto spaces_lookup = engine::list_spaces(link);
  auto sessions_lookup = engine::fetch_sessions_snapshot(link);
  auto joined =
      side_by_side(std::move(spaces_lookup), std::move(sessions_lookup), std::move(other));
  auto lookups = co_await std::move(joined);
  auto& spaces = std::get<0>(lookups);
  auto& sessions = std::get<1>(lookups);
  auto& read = std::get<2>(lookups);
  if (!spaces) co_return std::unexpected(std::move(spaces.error()));
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::tuple(std::move(*spaces), std::move(*sessions), std::move(*read));
}

}  // namespace rovedizi::mcp::tools

// Takes one result of `side_by_side` by reference and ends the call with its error, if it has one.
#define TAKE_STEP(name, expr) \
  auto& name = (expr);        \
  if (!name) co_return std::unexpected(::rovedizi::mcp::engine::ToolError(std::move(name.error())))
