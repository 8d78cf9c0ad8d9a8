#pragma once

// Lookups of one tool call that run side by side: `side_by_side` starts every lookup on the calling
// coroutine's executor and completes when the last of them has finished, with their results in
// the order given. A lookup's failure is a value, so it neither cuts the others short nor is
// seen before they end; the caller takes the results in order, and the first failure in that
// order is the call's error. Pass named awaitables (g++ 12 mishandles temporaries built inside
// a co_await expression).

#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rovedizi::mcp::tools {

template <class A, class B>
boost::asio::awaitable<std::tuple<A, B>> side_by_side(boost::asio::awaitable<A> a,
                                                      boost::asio::awaitable<B> b) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto both = std::move(a) && std::move(b);
  co_return co_await std::move(both);
}

template <class A, class B, class C>
boost::asio::awaitable<std::tuple<A, B, C>> side_by_side(boost::asio::awaitable<A> a,
                                                         boost::asio::awaitable<B> b,
                                                         boost::asio::awaitable<C> c) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  // The operators flatten the tuple on their left into the next one.
  auto first_two = std::move(a) && std::move(b);
  auto all_three = std::move(first_two) && std::move(c);
  co_return co_await std::move(all_three);
}

template <class A, class B, class C, class D>
boost::asio::awaitable<std::tuple<A, B, C, D>> side_by_side(boost::asio::awaitable<A> a,
                                                            boost::asio::awaitable<B> b,
                                                            boost::asio::awaitable<C> c,
                                                            boost::asio::awaitable<D> d) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto first_two = std::move(a) && std::move(b);
  auto first_three = std::move(first_two) && std::move(c);
  auto all_four = std::move(first_three) && std::move(d);
  co_return co_await std::move(all_four);
}

template <class A, class B, class C, class D, class E>
boost::asio::awaitable<std::tuple<A, B, C, D, E>> side_by_side(boost::asio::awaitable<A> a,
                                                               boost::asio::awaitable<B> b,
                                                               boost::asio::awaitable<C> c,
                                                               boost::asio::awaitable<D> d,
                                                               boost::asio::awaitable<E> e) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto first_two = std::move(a) && std::move(b);
  auto first_three = std::move(first_two) && std::move(c);
  auto first_four = std::move(first_three) && std::move(d);
  auto all_five = std::move(first_four) && std::move(e);
  co_return co_await std::move(all_five);
}

}  // namespace rovedizi::mcp::tools

// Takes one result of `side_by_side` by reference and ends the call with its error, if it has one.
#define TAKE_STEP(name, expr) \
  auto& name = (expr);        \
  if (!name) co_return std::unexpected(::rovedizi::mcp::engine::ToolError(std::move(name.error())))
