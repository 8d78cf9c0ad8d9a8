#pragma once

// A preview coordinator for tests: a WebSocket server (on 127.0.0.1 unless told) that admits a
// device only at /preview/<organization>/ws?device=<id> with "authorization: Bearer <token>",
// answers "ping" with "pong" (unless told to stay silent) and relays what devices send: a catalog
// to every other device with the sender's id (and, to a device that joins later, the latest catalog
// of each device already there), a signal to its `to` device with `from` set, and "gone" to the
// others when a device's connection ends. Tests also speak for a device of their own
// (send_text, send_binary) and can drop a device's connection.
//
// Runs on the executor it is given (the test's io_context); every member is used there.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "util/task_tracker.h"

namespace rovedizi::tests {

class FakeCoordinator : public std::enable_shared_from_this<FakeCoordinator> {
 public:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  struct Device {
    std::string id;
    std::unique_ptr<Ws> ws;
    std::vector<std::string> received;  // every text message, in order
    bool open = true;
    std::deque<std::pair<std::string, bool>> pending;  // written one at a time
    bool writing = false;
    std::string catalog;  // the latest catalog it sent, as relayed
    int pongs = 0;        // WebSocket pong frames it answered our pings with
    std::string host;     // the Host header of its upgrade request
  };

  // Listens on `address` (loopback unless given) at a free port.
  FakeCoordinator(boost::asio::any_io_executor executor, std::string organization,
                  std::string token,
                  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback())
      : acceptor_(executor, {address, 0}),
        tasks_(executor),
        organization_(std::move(organization)),
        token_(std::move(token)) {}

  void start() { tasks_.spawn(accept(shared_from_this()), "fake coordinator accept"); }
  void stop() {
    acceptor_.close();
    for (auto& device : devices_) close(*device);
    tasks_.cancel();
  }

  std::string base_url() const {
    const auto endpoint = acceptor_.local_endpoint();
    const std::string address = endpoint.address().to_string();
    const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(endpoint.port());
  }

  // Connections in the order they were admitted; refused upgrades by their reason.
  const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
  const std::vector<std::string>& refused() const { return refused_; }
  std::shared_ptr<Device> latest(const std::string& id) const {
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
      if ((*it)->id == id) return *it;
    return nullptr;
  }

  bool silent = false;  // no "pong"

  void send_text(const std::shared_ptr<Device>& device, std::string text) {
    queue(device, std::move(text), false);
  }
  void send_binary(const std::shared_ptr<Device>& device, std::string bytes) {
    queue(device, std::move(bytes), true);
  }
  // A WebSocket ping frame (a control frame, not the text keep-alive).
  void send_ping(const std::shared_ptr<Device>& device) {
    tasks_.spawn(
        [](std::shared_ptr<Device> device) -> boost::asio::awaitable<void> {
          co_await device->ws->async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
        }(device),
        "fake coordinator ping");
  }
  void drop(const std::shared_ptr<Device>& device) { close(*device); }
  // A closing handshake started by the coordinator.
  void close_with_frame(const std::shared_ptr<Device>& device) {
    tasks_.spawn(
        [](std::shared_ptr<Device> device) -> boost::asio::awaitable<void> {
          co_await device->ws->async_close(boost::beast::websocket::close_code::normal,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        }(device),
        "fake coordinator close");
  }

 private:
  static void close(Device& device) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(*device.ws).socket().close(ignored);
  }

  void queue(std::shared_ptr<Device> device, std::string text, bool binary) {
    device->pending.emplace_back(std::move(text), binary);
    if (device->writing) return;
    device->writing = true;
    tasks_.spawn(
        [](std::shared_ptr<Device> device) -> boost::asio::awaitable<void> {
          while (!device->pending.empty()) {
            auto [text, binary] = std::move(device->pending.front());
            device->pending.pop_front();
            device->ws->binary(binary);
            co_await device->ws->async_write(boost::asio::buffer(text),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          device->writing = false;
        }(device),
        "fake coordinator write");
  }

  static boost::asio::awaitable<void> accept(std::shared_ptr<FakeCoordinator> self) {
    for (;;) {
      auto [error, socket] =
          co_await self->acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      self->tasks_.spawn(serve(self, std::move(socket)), "fake coordinator connection");
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<FakeCoordinator> self,
                                            boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::beast::tcp_stream stream(std::move(socket));
    auto [read_error, read] = co_await http::async_read(
        stream, buffer, request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (read_error) co_return;
    std::string target(request.target());
    std::string prefix = "/preview/" + self->organization_ + "/ws?device=";
    std::string reason;
    if (!target.starts_with(prefix))
      reason = "target " + target;
    else if (request[http::field::authorization] != "Bearer " + self->token_)
      reason = "authorization";
    if (!reason.empty()) {
      self->refused_.push_back(reason);
      http::response<http::string_body> refusal(http::status::unauthorized, request.version());
      refusal.body() = "refused";
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal,
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    auto device = std::make_shared<Device>();
    device->id = target.substr(prefix.size());  // tests use ids that need no decoding
    device->host = std::string(request[http::field::host]);
    device->ws = std::make_unique<Ws>(std::move(stream));
    device->ws->control_callback(
        [raw = device.get()](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
          if (kind == boost::beast::websocket::frame_type::pong) ++raw->pongs;
        });
    auto [accept_error] = co_await device->ws->async_accept(
        request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (accept_error) co_return;
    for (auto& other : self->devices_) {
      if (other->open && other->id != device->id && !other->catalog.empty())
        self->send_text(device, other->catalog);
    }
    self->devices_.push_back(device);
    for (;;) {
      boost::beast::flat_buffer message;
      auto [error, size] = co_await device->ws->async_read(
          message, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) break;
      auto text = boost::beast::buffers_to_string(message.data());
      device->received.push_back(text);
      if (text == "ping") {
        if (!self->silent) self->send_text(device, "pong");
        continue;
      }
      self->relay(*device, text);
    }
    device->open = false;
    for (auto& other : self->devices_) {
      if (other->open && other->id != device->id)
        self->send_text(other, R"({"type":"gone","device":")" + device->id + "\"}");
    }
  }

  void relay(Device& from, const std::string& text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec || !value.is_object()) return;
    auto& object = value.as_object();
    if (object["type"] == "catalog") {
      object["device"] = from.id;
      from.catalog = boost::json::serialize(object);
      for (auto& other : devices_)
        if (other->open && other->id != from.id) send_text(other, from.catalog);
    } else if (object["type"] == "signal" && object["to"].is_string()) {
      std::string to(object["to"].as_string());
      boost::json::object out{{"type", "signal"}, {"from", from.id}, {"signal", object["signal"]}};
      if (auto target = latest(to); target && target->open)
        send_text(target, boost::json::serialize(out));
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  util::TaskTracker tasks_;
  std::string organization_;
  std::string token_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::string> refused_;
};

}  // namespace rovedizi::tests
