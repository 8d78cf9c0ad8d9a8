// An engine for the tools' tests: a real RPC endpoint on 127.0.0.1, on a thread of its own,
// whose methods answer what the test set and which records every call it received. A method
// whose name begins with "Watch" answers a stream of its one value; a method nothing was set
// for answers "unknown method".
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/tools/call_tool.h"
#include "mcp/tools/context.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/testing/run_io.h"
#include "util/task_tracker.h"

namespace rovedizi::mcp::tools::testing {

// A tool's answer as a test compares it: the value's JSON text, or "error: " and the error.
inline std::string shown(const std::expected<boost::json::value, std::string>& reply) {
  return reply ? boost::json::serialize(*reply) : "error: " + reply.error();
}
// An engine call's answer as a test compares it: the value's JSON text, or "error: " and the
// link's text of its failure.
inline std::string shown(const std::expected<boost::json::value, engine::EngineLinkError>& reply) {
  return reply ? boost::json::serialize(*reply) : "error: " + engine::to_string(reply.error());
}

class StandInEngine {
 public:
  struct Call {
    std::string method;
    boost::json::value params;
  };

  StandInEngine() {
    auto acceptor = rpc::listen_loopback(server_io_.get_executor(), 0);
    if (!acceptor) return;
    port_ = acceptor->local_endpoint().port();
    server_tasks_.spawn(rpc::server::accept_loop(std::move(*acceptor), service_,
                                                 std::make_shared<const std::string>(kToken)),
                        "stand-in accept loop");
    server_thread_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(server_io_);
      server_io_.run();
    });
  }
  ~StandInEngine() {
    // The client side and its connection go first, so the server sees them end.
    context_.reset();
    rpc::testing::run_ready(client_io_);
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The token an `mcp` process presents to this engine (as ROVEDIZI_IPC_TOKEN).
  static std::string token() { return kToken; }

  void answer(std::string method, boost::json::value reply) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = std::move(reply);
  }
  // The engine answers the method with a stream of `items`, then its end.
  void answer_stream(std::string method, std::vector<boost::json::value> items) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = std::move(items);
  }
  // The engine answers the method with a stream of `items`, then fails it: its handler throws,
  // and the client reads the stream's end as an error.
  void answer_stream_then_fail(std::string method, std::vector<boost::json::value> items) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = Failing{std::move(items)};
  }
  // The engine never answers the method (until it stops).
  void hold(std::string method) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = Held{};
  }
  // The engine answers the method with an error whose text is `message`.
  void fail(std::string method, std::string message) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = rpc::RpcClientError::message(std::move(message));
  }
  // The engine answers the method with `error` as its handler returned it.
  void refuse(std::string method, rpc::RpcClientError error) {
    std::lock_guard lock(service_->mutex);
    service_->replies[std::move(method)] = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(service_->mutex);
    return service_->calls;
  }

  // The context of an `mcp` process speaking to this engine with its token.
  McpContext& context() {
    if (!context_) {
      context_ = std::make_shared<McpContext>();
      engine::LinkConfig config;
      config.port = port_;
      config.data_dir = "/nonexistent";
      config.env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ROVEDIZI_IPC_TOKEN") return std::string(kToken);
        return std::nullopt;
      };
      context_->link = std::make_shared<engine::EngineLink>(boost::asio::make_strand(client_io_),
                                                            std::move(config));
    }
    return *context_;
  }

  // `task` run to its end on the test's thread, beside the context's link; none when it did not
  // end.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    context();
    auto future = boost::asio::co_spawn(client_io_, std::move(task), boost::asio::use_future);
    const bool done = rpc::testing::run_until(client_io_, [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!done) return std::nullopt;
    return future.get();
  }

  // One tool call, run to its end on the test's thread: its value, or its error's text.
  std::expected<boost::json::value, std::string> call_tool(std::string name,
                                                           boost::json::value arguments) {
    context();
    auto future = boost::asio::co_spawn(
        client_io_, tools::call_tool(context_, std::move(name), std::move(arguments)),
        boost::asio::use_future);
    const bool done = rpc::testing::run_until(client_io_, [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!done) return std::unexpected(std::string("the tool did not answer"));
    auto outcome = future.get();
    if (!outcome) return std::unexpected(outcome.error().text());
    return std::move(*outcome);
  }

 private:
  static constexpr const char* kToken =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // The items in order, then the end (or, failing, a throw).
  class ListStream : public rpc::RpcStream {
   public:
    explicit ListStream(std::vector<boost::json::value> items, bool fails = false)
        : items_(std::move(items)), fails_(fails) {}
    boost::asio::awaitable<std::optional<boost::json::value>> next() override {
      if (next_ == items_.size()) {
        if (fails_) throw std::runtime_error("the stand-in stream failed");
        co_return std::nullopt;
      }
      co_return std::move(items_[next_++]);
    }

   private:
    std::vector<boost::json::value> items_;
    bool fails_;
    std::size_t next_ = 0;
  };
  struct Held {};
  struct Failing {
    std::vector<boost::json::value> items;
  };
  using Reply = std::variant<boost::json::value, rpc::RpcClientError,
                             std::vector<boost::json::value>, Held, Failing>;

  // Runs on the server's thread; the test thread reads and sets through the mutex.
  struct Service : rpc::RpcService {
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<Call> calls;

    boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                               boost::json::value params) override {
      std::optional<Reply> reply;
      {
        std::lock_guard lock(mutex);
        calls.push_back({std::string(method), params});
        if (auto found = replies.find(std::string(method)); found != replies.end())
          reply = found->second;
      }
      if (!reply)
        co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
      if (auto* error = std::get_if<rpc::RpcClientError>(&*reply))
        co_return rpc::RpcReply::error(std::move(*error));
      if (std::holds_alternative<Held>(*reply)) {
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return rpc::RpcReply::error(rpc::RpcClientError::message("the engine stopped"));
      }
      if (auto* items = std::get_if<std::vector<boost::json::value>>(&*reply))
        co_return rpc::RpcReply::stream(std::make_unique<ListStream>(std::move(*items)));
      if (auto* failing = std::get_if<Failing>(&*reply))
        co_return rpc::RpcReply::stream(
            std::make_unique<ListStream>(std::move(failing->items), true));
      auto& value = std::get<boost::json::value>(*reply);
      if (method.starts_with("Watch")) {
        std::vector<boost::json::value> one;
        one.push_back(std::move(value));
        co_return rpc::RpcReply::stream(std::make_unique<ListStream>(std::move(one)));
      }
      co_return rpc::RpcReply::value(std::move(value));
    }
  };

  boost::asio::io_context server_io_;
  util::TaskTracker server_tasks_{server_io_.get_executor()};
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::thread server_thread_;
  std::uint16_t port_ = 0;
  boost::asio::io_context client_io_;
  std::shared_ptr<McpContext> context_;
};

}  // namespace rovedizi::mcp::tools::testing
