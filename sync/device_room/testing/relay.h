#pragma once

// A device-room relay on 127.0.0.1 standing in for the edge server in tests and benchmarks:
// one room per device id at /device/<id>/ws?role=host|client[&connId=...]&token=...; a
// client's frames reach the room's host with `from` set to its connId, the host's frames go to
// the client their `to` names; a client leaving gives the host a " relay" frame from it, the
// host leaving gives every client one and closes it. A client of a room without a host is
// refused (503). Tests can send frames to a room's host and count the connections made.
//
// Runs on one io_context; every session and writer is a task of the relay's tracker, which
// its destruction cancels.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <memory>
#include <string>

#include "rpc/bounded_queue.h"
#include "sync/device_room/frames.h"
#include "util/task_tracker.h"

namespace rovedizi::device_room::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Relay {
 public:
  explicit Relay(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tasks_(std::make_unique<util::TaskTracker>(io.get_executor())) {
    tasks_->spawn(accept_loop(), "relay accept");
  }
  ~Relay() {
    acceptor_.close();
    tasks_.reset();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  int host_joins = 0;
  int client_joins = 0;
  int refused = 0;
  // Every frame a host sent, decoded, in order.
  std::vector<DeviceFrame> host_frames;

  bool hosting(const std::string& device) const {
    return rooms_.contains(device) && rooms_.at(device).host;
  }
  // Sends `bytes` to the host of `device`'s room as one binary message.
  bool to_host(const std::string& device, std::string bytes) {
    auto room = rooms_.find(device);
    if (room == rooms_.end() || !room->second.host) return false;
    return room->second.host->try_send(bytes);
  }
  // Closes the host socket of `device`'s room.
  void drop_host(const std::string& device) {
    if (auto room = rooms_.find(device); room != rooms_.end() && room->second.host_close)
      room->second.host_close();
  }

 private:
  using Out = rpc::QueueSender<std::string>;
  struct Room {
    std::shared_ptr<Out> host;
    std::function<void()> host_close;
    std::map<std::string, std::shared_ptr<Out>> clients;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tasks_->spawn(session(std::move(socket)), "relay session");
    }
  }

  // Writes what is queued for one connection; once the queue is closed and drained the
  // connection is shut down.
  static asio::awaitable<void> writer(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                                      rpc::QueueReceiver<std::string> out) {
    ws->binary(true);
    for (;;) {
      auto next = co_await out.receive();
      if (!next) break;
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, rn] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) co_return;
    std::string device;
    {
      std::string path(url->path());
      const std::string prefix = "/device/";
      if (!path.starts_with(prefix) || !path.ends_with("/ws")) co_return;
      device = path.substr(prefix.size(), path.size() - prefix.size() - 3);
    }
    std::string role;
    std::string conn;
    for (auto param : url->params()) {
      if (param.key == "role") role = param.value;
      if (param.key == "connId") conn = param.value;
    }
    Room& room = rooms_[device];
    if (role == "client" && (!room.host || conn.empty())) {
      ++refused;
      http::response<http::string_body> no(http::status::service_unavailable, request.version());
      no.body() = R"({"error":"host_offline"})";
      no.prepare_payload();
      co_await http::async_write(socket, no, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    auto [aec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto [send, receive] = rpc::make_queue<std::string>(executor, 256);
    auto out = std::make_shared<Out>(std::move(send));
    tasks_->spawn(writer(ws, std::move(receive)), "relay writer");
    if (role == "host") {
      ++host_joins;
      room.host = out;
      room.host_close = [ws] {
        boost::system::error_code ignored;
        ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      };
    } else {
      ++client_joins;
      room.clients[conn] = out;
    }
    beast::flat_buffer frames;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(frames, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string message = beast::buffers_to_string(frames.data());
      frames.consume(frames.size());
      if (!ws->got_binary()) continue;
      auto frame = decode_frame(message);
      if (role == "host") {
        if (!frame) continue;
        host_frames.push_back(*frame);
        if (!frame->header.to) continue;
        auto& r = rooms_[device];
        if (auto c = r.clients.find(*frame->header.to); c != r.clients.end())
          co_await c->second->send(std::move(message));
      } else {
        if (!frame) continue;
        frame->header.from = conn;
        auto relayed = encode_frame(frame->header, frame->payload);
        auto& r = rooms_[device];
        if (relayed && r.host) co_await r.host->send(std::move(*relayed));
      }
    }
    auto& r = rooms_[device];
    if (role == "host") {
      if (r.host == out) {
        r.host.reset();
        r.host_close = nullptr;
        for (auto& [id, client] : r.clients) {
          DeviceFrameHeader gone =
              DeviceFrameHeader::make(std::string(kRelayKind), std::string(kRelayKind));
          gone.to = id;
          if (auto bytes = encode_frame(gone, R"({"error":"host_gone"})")) client->try_send(*bytes);
          client->reset();
        }
        r.clients.clear();
      }
    } else {
      r.clients.erase(conn);
      if (r.host) {
        DeviceFrameHeader gone =
            DeviceFrameHeader::make(std::string(kRelayKind), std::string(kRelayKind));
        gone.from = conn;
        if (auto bytes = encode_frame(gone, R"({"error":"client_gone"})")) r.host->try_send(*bytes);
      }
    }
    out->reset();
  }

  tcp::acceptor acceptor_;
  std::map<std::string, Room> rooms_;
  std::unique_ptr<util::TaskTracker> tasks_;
};

}  // namespace rovedizi::device_room::testing
