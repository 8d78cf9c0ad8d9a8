#include "rpc/server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <map>
#include <memory>
#include <vector>

namespace rovedizi::rpc::server {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kAnnouncedStreamMethod = "WatchCheckoutChangeRequest";

// What the connection loop keeps of a running call: a way to abort it and a way to see that
// it has ended.
struct CallHandle {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);

  bool done() const { return *finished; }
  void abort() const {
    if (!*finished) signal->emit(asio::cancellation_type::terminal);
  }
};

CallHandle start_call(const asio::any_io_executor& executor, std::uint64_t id, std::string method,
                      json::value params, const RpcServicePtr& service,
                      const TextSender& outgoing) {
  CallHandle handle;
  asio::co_spawn(executor, run_call(id, std::move(method), std::move(params), service, outgoing),
                 asio::bind_cancellation_slot(
                     handle.signal->slot(),
                     [finished = handle.finished, signal = handle.signal](std::exception_ptr) {
                       // An aborted call ends with operation_aborted; nothing to report.
                       *finished = true;
                     }));
  return handle;
}

}  // namespace

asio::awaitable<bool> write_server_frame(const ServerFrame& frame, TextSender& outgoing) {
  std::string text;
  try {
    text = write_server_frame(frame);
  } catch (const std::exception& e) {
    spdlog::error("rpc: failed to serialize server frame error={}", e.what());
    co_return false;
  }
  co_return co_await outgoing.send(std::move(text));
}

asio::awaitable<void> run_call(std::uint64_t id, std::string method, json::value params,
                               RpcServicePtr service, TextSender outgoing) {
  RpcReply reply = co_await service->call(method, std::move(params));
  if (auto* value = std::get_if<json::value>(&reply.outcome)) {
    // Frames are built before each co_await: g++ 12 may destroy temporaries made inside a
    // co_await expression twice.
    ServerFrame frame = ServerFrame::ok(id, std::move(*value));
    co_await write_server_frame(frame, outgoing);
    co_return;
  }
  if (auto* error = std::get_if<RpcClientError>(&reply.outcome)) {
    ServerFrame frame = ServerFrame::err(id, error->display());
    co_await write_server_frame(frame, outgoing);
    co_return;
  }
  RpcStreamPtr stream = std::move(std::get<RpcStreamPtr>(reply.outcome));
  if (method == kAnnouncedStreamMethod) {
    json::object announce;
    announce["stream"] = true;
    ServerFrame frame = ServerFrame::ok(id, std::move(announce));
    if (!co_await write_server_frame(frame, outgoing)) co_return;
  }
  while (auto item = co_await stream->next()) {
    ServerFrame frame = ServerFrame::item(id, std::move(*item));
    if (!co_await write_server_frame(frame, outgoing)) co_return;
  }
  stream.reset();
  ServerFrame done = ServerFrame::done(id);
  co_await write_server_frame(done, outgoing);
}

asio::awaitable<void> serve_connection(RpcServicePtr service, TextSender outgoing,
                                       TextReceiver incoming) {
  auto executor = co_await asio::this_coro::executor;
  std::map<std::uint64_t, CallHandle> calls;
  std::vector<CallHandle> displaced;

  auto prune = [&] {
    std::erase_if(calls, [](const auto& entry) { return entry.second.done(); });
    std::erase_if(displaced, [](const CallHandle& handle) { return handle.done(); });
  };

  try {
    while (auto text = co_await incoming.receive()) {
      for (std::string_view line : frame_lines(*text)) {
        auto frame = read_client_frame(line);
        if (!frame) {
          spdlog::warn("rpc: dropping malformed client frame error={}", frame.error());
          continue;
        }
        prune();
        if (frame->cancel) {
          if (auto it = calls.find(frame->id); it != calls.end()) {
            it->second.abort();
            calls.erase(it);
          }
        } else if (frame->method) {
          CallHandle handle = start_call(executor, frame->id, std::move(*frame->method),
                                         std::move(frame->params), service, outgoing);
          auto [it, inserted] = calls.try_emplace(frame->id, handle);
          if (!inserted) {
            // The earlier call with this id goes on to its end under the same id.
            displaced.push_back(std::move(it->second));
            it->second = std::move(handle);
          }
        } else {
          spdlog::warn("rpc: frame has neither method nor cancel id={}", frame->id);
        }
      }
    }
  } catch (...) {
    // The connection task itself was cancelled: abort the calls below, then end.
  }
  for (auto& [id, handle] : calls) handle.abort();
  for (auto& handle : displaced) handle.abort();
}

}  // namespace rovedizi::rpc::server
