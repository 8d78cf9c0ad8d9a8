#pragma once

// The engine's outgoing HTTP client on the engine's io_context: one curl-multi driver per owner
// (an adapter, a service) drives every transfer of that owner from the executor's thread, so no
// request holds a thread while it waits. Whole answers (`send`) and streamed bodies
// (`open_stream`, chunk by chunk as they arrive; a reader that falls behind pauses the
// transfer instead of growing memory).
//
// Engine-thread use: the driver, its transfers and every awaiting coroutine live on the
// executor given to `make_driver`. Cancelling an awaiting coroutine (or dropping a stream)
// removes its transfer at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/http/types.h"

namespace rovedizi::util::http {

class Driver;
std::shared_ptr<Driver> make_driver(boost::asio::any_io_executor executor);
boost::asio::any_io_executor executor_of(const Driver& driver);
// The one driver of the executor's execution context, made on its first use and let go when the
// context shuts down: every caller on that context shares its cache of open connections (and of
// names and TLS sessions), so requests one after another to one server travel over one
// connection. Call it on the context's own thread.
std::shared_ptr<Driver> shared_driver(boost::asio::any_io_executor executor);

// The whole answer, any status. A body past the request's `max_body_bytes` fails with
// Kind::TooLarge.
boost::asio::awaitable<std::expected<Response, Failure>> send(std::shared_ptr<Driver> driver,
                                                              Request request);

// A streamed answer. Owned by one reader; dropping it ends the transfer.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The answer's status, once the head has arrived.
  long status() const;
  // The next chunk of the body; none at the body's end; a failure when the transfer broke.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Failure>> next_chunk();

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends the request and waits for the answer's head (or the transfer's failure).
boost::asio::awaitable<std::expected<Stream, Failure>> open_stream(std::shared_ptr<Driver> driver,
                                                                   Request request);

}  // namespace rovedizi::util::http
