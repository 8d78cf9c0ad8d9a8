#include "util/blocking.h"

#include <algorithm>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::util {

boost::asio::thread_pool& blocking_pool() {
  // Deliberately never destroyed: joining at exit could wait forever on a stuck worker.
  static auto* pool =
      new boost::asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

namespace detail {

boost::asio::awaitable<void> run_on_pool(std::function<void()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::function<void()> work) {
        // Keep the caller's executor busy while the work runs so its run loop does not end.
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                            home = std::move(home)]() mutable {
          work();
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail
}  // namespace rovedizi::util
