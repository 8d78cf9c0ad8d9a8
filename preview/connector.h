#pragma once

// The engine's service connector: how a stream that a browser (through the local proxy) or
// another device (through a peer link) opens towards this device reaches its target. An
// "agent-login:<id>" service is a waiting sign-in's loopback callback port, open only to the
// device that started the sign-in (127.0.0.1, then [::1]); any other id is one of this
// device's preview services, which must still be the process discovery found (same pid and
// start time), reached at the address it was confirmed on.
//
// That check reads /proc on the blocking pool once per process: its first connection opens a
// handle on the process (platform::listening_ports::ProcessWatch), which the catalog keeps with the
// service, and every later connection asks the handle, a poll that costs no /proc read and no pool
// hop. The handle stops holding the moment the process exits, before its pid can be given to
// another process, so nothing is trusted for any length of time: a connection made after the
// exit is refused exactly as a fresh /proc read would refuse it. Where no handle can be opened
// (no pidfds, no descriptors left) each connection reads /proc as before.
//
// Engine-thread object.

#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "preview/catalog.h"
#include "preview/login_relay/login_relay.h"
#include "preview/mux.h"

namespace rovedizi::preview {

// Why a stream's target was not reached; `to_string` writes each text.
struct ConnectError {
  enum class Case {
    ServiceStopped,  // "preview service stopped"
    ProcessChanged,  // "preview process changed; waiting for rediscovery"
    Dial,            // the connection's system error: "<the system's text> (os error <n>)"
    SignIn,          // the sign-in relay's refusal, as it reads
  };
  Case which;
  boost::system::error_code dial = {};          // Dial
  std::optional<LoginRelayError> sign_in = {};  // SignIn
};
std::string to_string(const ConnectError& error);

// One of this device's preview services by id.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectError>>
connect_local_service(std::shared_ptr<PreviewCatalog> catalog, std::string id);

class EngineConnector : public ServiceConnector {
 public:
  // Without `logins`, every sign-in target is "no sign-in is waiting for this callback".
  EngineConnector(std::shared_ptr<PreviewCatalog> catalog,
                  std::shared_ptr<LoginRelayRegistry> logins);

  // The error holds a ConnectError.
  boost::asio::awaitable<std::expected<Socket, util::KeptError>> connect_for_device(
      std::optional<std::string> device, std::string service) override;

 private:
  std::shared_ptr<PreviewCatalog> catalog_;
  std::shared_ptr<LoginRelayRegistry> logins_;
};

}  // namespace rovedizi::preview
