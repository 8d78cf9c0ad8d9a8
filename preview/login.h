#pragma once

// Sign-in callback tunnels on the requesting device. When an agent sign-in runs on another
// device, its OAuth redirect comes back to this device's browser at a loopback port where
// nobody listens; a tunnel listens there (127.0.0.1 and [::1]) and forwards each connection
// as a stream to the other device's service "agent-login:<loginId>", which reaches the
// sign-in's own listener. At most 8 connections per tunnel are forwarded at once; a tunnel's
// listeners stop after its lifetime (900 seconds); close() cuts everything of a tunnel.
//
// Engine-thread object, owned by the preview services. Two opens of one sign-in that overlap
// (the application polls while a routed poll is still on its way) share one attempt: the
// first marks the sign-in as opening before it binds, the second waits for its result, so the
// second never meets the first's port as "in use" and cancels the sign-in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "preview/mux.h"
#include "rpc/service.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

inline constexpr std::chrono::seconds kTunnelLifetime{900};
inline constexpr std::size_t kTunnelConnections = 8;
inline constexpr std::string_view kSignInServicePrefix = "agent-login:";

// A connected byte stream to a service of another device.
using DeviceStream = MuxStream;
// Opens a stream to `service` on `device`; the error is logged.
using DeviceStreamOpener =
    std::function<boost::asio::awaitable<std::expected<DeviceStream, StreamError>>(
        std::string device, std::string service)>;

inline constexpr std::string_view kUnexpectedSignInPort =
    "The other device reported an unexpected sign-in port.";

// Why a sign-in tunnel is not open; `to_string` writes each text (shown to the user).
struct TunnelError {
  enum class Case {
    Unavailable,     // "Direct connections to other devices aren't available yet — try again
                     // in a moment."
    PortInUse,       // "Port <port> is already in use on this device, ..."
    ListenFailed,    // "Could not listen on port <port> for the sign-in: <the socket's error>"
    NoBoundPort,     // the socket's error reading the port it bound, as it reads
    UnexpectedPort,  // kUnexpectedSignInPort: the other device named a port that does not check
  };
  Case which;
  std::uint16_t port = 0;             // PortInUse, ListenFailed: the port asked for
  boost::system::error_code io = {};  // ListenFailed, NoBoundPort
};
std::string to_string(const TunnelError& error);

class SignInTunnels {
 public:
  explicit SignInTunnels(boost::asio::any_io_executor executor);
  ~SignInTunnels();
  SignInTunnels(const SignInTunnels&) = delete;
  SignInTunnels& operator=(const SignInTunnels&) = delete;

  // Direct connections to other devices; until set, every open fails.
  void set_opener(DeviceStreamOpener opener) { opener_ = std::move(opener); }
  bool has_opener() const { return static_cast<bool>(opener_); }

  // Ensures a tunnel for `login_id` listens on `port`, forwarding to `device`. An existing
  // tunnel (even one whose listeners have stopped) is success.
  boost::asio::awaitable<std::expected<void, TunnelError>> open(
      std::string login_id, std::string device, std::uint16_t port,
      std::chrono::milliseconds lifetime = kTunnelLifetime);

  // Removes the tunnel, if any, ending its listeners and the connections it forwards.
  void close(const std::string& login_id);

  // The port a tunnel listens on; for tests and logs.
  std::optional<std::uint16_t> port(const std::string& login_id) const;

  // Closes every tunnel and waits for their tasks.
  boost::asio::awaitable<void> shutdown();

 private:
  struct Tunnel;
  struct Opening;
  boost::asio::any_io_executor executor_;
  DeviceStreamOpener opener_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  std::map<std::string, std::shared_ptr<Opening>> opening_;
  bool stopped_ = false;
};

// What a sign-in poll answered, as the relay reads it.
struct CallbackInfo {
  std::string status;  // "pending", "done" or "error"
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::uint16_t> callback_port;
};

// A routed poll's reply read as CallbackInfo: a failed call, a reply that is not an object, a
// missing or non-text `status` or a malformed field is nothing.
std::optional<CallbackInfo> read_callback_info(const rpc::RpcReply& reply);

// One sign-in call (StartAgentLogin, PollAgentLogin, CancelAgentLogin or CompleteAgentLogin)
// forwarded to another device, as the relay layer sees it after the forward.
struct SignInRelayCall {
  std::string target;
  std::string method;
  std::optional<std::string> login_id;  // the params' loginId
};
// The loopback port a sign-in URL redirects to; nothing when it names none.
using RedirectPort = std::function<std::optional<std::uint16_t>(std::string_view url)>;
// Cancels the sign-in on the other device, best effort.
using CancelRemote =
    std::function<boost::asio::awaitable<void>(std::string target, std::string login_id)>;

// The tunnel steps after the forward: a start or pending poll that names a callback port opens
// the tunnel for it (the port must be above 1023 and equal the URL's redirect port); a poll that
// is no longer pending, a failed poll, a cancel and a completion close it. When the port is
// refused or the tunnel cannot be opened the sign-in is cancelled on the other device and the
// text is the start's error or the poll's {"status":"error","message":...}. Other replies go
// back unchanged.
boost::asio::awaitable<rpc::RpcReply> relay_sign_in_reply(SignInTunnels& tunnels,
                                                          SignInRelayCall call, rpc::RpcReply reply,
                                                          RedirectPort redirect_port,
                                                          CancelRemote cancel_remote);

}  // namespace rovedizi::preview
