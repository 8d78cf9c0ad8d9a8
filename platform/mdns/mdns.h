#pragma once

// Multicast DNS service discovery through the local Avahi daemon's client library: one
// registered service with its own host name and address records (`Advertisement`), and a
// browse of one service type that resolves every instance with its full address set
// (`Browse`). Each object has its own client connection and its own Avahi poll thread; no Avahi
// header leaves this folder.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace rovedizi::platform::mdns {

using boost::asio::ip::address;

// Why a registration or a browse did not start.
struct MdnsError {
  enum class Kind {
    PollNotMade,     // "cannot create the poll thread"
    PollNotStarted,  // "cannot start the poll thread"
    Avahi,           // Avahi's own text for `code` ("Daemon not running", ...), no prefix
  };
  Kind kind = Kind::Avahi;
  int code = 0;  // Avahi: its error code
};
std::string to_string(const MdnsError& error);

struct ServiceRegistration {
  std::string type;      // "_rovedizi._tcp"
  std::string instance;  // the instance name
  std::string host;      // its own host name, "<name>.local"
  std::uint16_t port = 0;
  std::vector<address> addresses;                        // one address record each under `host`
  std::vector<std::pair<std::string, std::string>> txt;  // in order
};

// A registered service. Dropping it withdraws the registration.
class Advertisement {
 public:
  // Blocking. Connects to the daemon, adds the service and the host's address records to one
  // entry group and commits it; the daemon then probes, announces and answers by itself.
  static std::expected<std::unique_ptr<Advertisement>, MdnsError> publish(
      const ServiceRegistration& registration);
  ~Advertisement();
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  // Blocking: resets the entry group (the daemon sends the goodbyes), waits at most 500 ms for
  // the daemon's answer, then stops the poll thread and frees the client. Idempotent.
  void withdraw();

  struct Impl;

 private:
  explicit Advertisement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TXT property as read: the value is none for a key without "=".
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
};

struct BrowseEvent {
  enum class Kind { resolved, removed, stopped };
  Kind kind = Kind::resolved;
  std::string full_name;  // "<instance>.<type>.<domain>"
  // Set for resolved: the SRV port, the union of every address record of the target host (and
  // the resolver's own), and the TXT properties in order.
  std::uint16_t port = 0;
  std::vector<address> addresses;
  std::vector<TxtProperty> txt;
};

// A blocking queue of browse events. Closed by the browse's stop; a closed queue still hands
// out what it holds, then none.
class BrowseEvents {
 public:
  void push(BrowseEvent event);
  void close();
  // Blocks until an event is queued or the queue closes.
  std::optional<BrowseEvent> next();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> queue_;
  bool closed_ = false;
};

// A running browse of one service type: the service browser, one resolver per instance and a
// record browser for each resolved target's A and AAAA records. A resolution is sent again
// whenever the target's address set, port or TXT change.
class Browse {
 public:
  // Blocking. `type` is "_rovedizi._tcp"; browses the default domain.
  static std::expected<std::unique_ptr<Browse>, MdnsError> start(const std::string& type);
  ~Browse();
  Browse(const Browse&) = delete;
  Browse& operator=(const Browse&) = delete;

  std::shared_ptr<BrowseEvents> events() const;
  // Blocking: frees the browsers, stops the poll thread, frees the client, then queues
  // `stopped` and closes the events. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Browse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::platform::mdns
