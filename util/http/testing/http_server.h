#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (port 0) for tests of outgoing requests: fixed replies
// by path (the query is part of the path), served from a thread of its own, one connection at
// a time, every reply closing its connection (or, with `keep_alive`, the connection kept for
// the client's next request). Each request is recorded whole (method, target,
// headers, body). A route may stall after a prefix of its body to exercise silence limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/ascii.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::util::http::testing {

// One request as the server read it; header names lower-cased.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Route {
  Route() = default;
  Route(int code, std::string text, std::string type = "application/json",
        std::optional<std::size_t> stall = std::nullopt)
      : status(code), body(std::move(text)), content_type(std::move(type)), stall_after(stall) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, only this many body bytes are sent before the server goes quiet (until stop).
  std::optional<std::size_t> stall_after;
  bool omit_length = false;
  // Extra reply headers ("Name: value" lines without the line end).
  std::vector<std::string> headers;
  // When set, called on the server's thread with each request of the route before its reply
  // goes out; it may change the reply (a status per request) or act on the test's own state.
  std::function<void(const Received&, Route&)> on_request;
};

class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      // A kept connection the client still holds open is hung up, so the thread can end.
      std::lock_guard lock(mutex_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
  }

  // Replies keep their connection open and the server reads the next request from it.
  void keep_alive(bool on) { keep_alive_ = on; }
  // The connections accepted so far.
  std::size_t connections() const { return connections_; }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& r : received_) paths.push_back(r.target);
    return paths;
  }
  // The requests received so far, in order.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        client_ = client;
      }
      while (handle(client) && keep_alive_ && !stopping_) {
      }
      std::lock_guard lock(mutex_);
      ::close(client);
      client_ = -1;
    }
  }
  // Serves one request; false when none came.
  bool handle(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    auto head_end = request.find("\r\n\r\n");
    auto first = request.substr(0, request.find("\r\n"));
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    auto path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    Received got;
    got.method = first.substr(0, sp1);
    got.target = path;
    for (auto at = first.size() + 2; at < head_end;) {
      auto end = request.find("\r\n", at);
      auto line = request.substr(at, end - at);
      at = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = util::ascii_lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      got.headers[name] = value;
    }
    got.body = request.substr(head_end + 4);
    if (auto length = got.headers.find("content-length"); length != got.headers.end()) {
      auto want = static_cast<std::size_t>(std::stoull(length->second));
      while (got.body.size() < want) {
        auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.body.append(buffer, static_cast<std::size_t>(n));
      }
    }
    Route r;
    bool found = false;
    const Received received_copy = got;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(got));
      if (auto it = routes_.find(path); it != routes_.end()) {
        r = it->second;
        found = true;
      }
    }
    if (!found) r = Route{404, "not found", "text/plain"};
    if (r.on_request) r.on_request(received_copy, r);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) +
                       " X\r\nContent-Type: " + r.content_type +
                       "\r\nConnection: " + (keep_alive_ ? "keep-alive" : "close") + "\r\n";
    if (!r.omit_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& line : r.headers) head += line + "\r\n";
    head += "\r\n";
    send_all(client, head);
    if (r.stall_after) {
      send_all(client, r.body.substr(0, *r.stall_after));
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    }
    send_all(client, r.body);
    return true;
  }
  static void send_all(int client, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::send(client, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_alive_{false};
  std::atomic<std::size_t> connections_{0};
  int client_ = -1;  // the connection being served, under mutex_
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Received> received_;
  std::thread thread_;
};

// The base URL of a server that is gone: its port refuses every connection.
inline std::string closed_base() {
  return "http://127.0.0.1:" + std::to_string(util::testing::refusing_port());
}

}  // namespace rovedizi::util::http::testing
