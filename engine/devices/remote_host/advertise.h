#pragma once

// This computer on the local network while the Direct Link listens: one DNS-SD service
// "_rovedizi._tcp" under its own host name, with the listener's local-network addresses and the
// TXT properties v, id, fp and n. It carries no secret.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns/mdns.h"
#include "remote/link_host/addresses.h"

namespace rovedizi::remote_host {

inline constexpr std::string_view kServiceType = "_rovedizi._tcp";

// The registration for these bound sockets (already expanded to interface addresses), or none
// when no address is advertisable: tailnet, loopback, unspecified and link-local ones are left
// out, the port is the first remaining one's and only addresses with that port are kept, at
// most 8.
std::optional<platform::mdns::ServiceRegistration> registration_for(
    std::string_view device_id, std::string_view fingerprint, std::string_view display_name,
    const std::vector<link_host::Endpoint>& expanded);

// Blocking. Registers the service; every failure is logged ("mdns: <error>") and gives none,
// as does an empty registration (without a log line).
std::unique_ptr<platform::mdns::Advertisement> advertise(
    std::string_view device_id, std::string_view fingerprint, std::string_view display_name,
    const std::vector<link_host::Endpoint>& expanded);

}  // namespace rovedizi::remote_host
