/*
 * Turns the listener's endpoints into a DNS-SD registration and publishes it. registration_for
 * does the choosing without touching the network, and advertise adds the blocking publish and the
 * logging. The service exists as long as the returned object keeps it, so the caller must hold on
 * to that object.
 */
#include "engine/devices/remote_host/advertise.h"

#include <spdlog/spdlog.h>

#include "remote/link/errors.h"

namespace rovedizi::remote_host {

namespace {
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kIdChars = 12;

bool advertisable(const link_host::address& a) {
  return !link_host::is_tailnet(a) && !link_host::is_loopback(a) &&
         !link_host::is_unspecified(a) && !link_host::is_link_local(a);
}
}  // namespace

std::optional<platform::mdns::ServiceRegistration> registration_for(
    std::string_view device_id, std::string_view fingerprint, std::string_view display_name,
    const std::vector<link_host::Endpoint>& expanded) {
  std::vector<link_host::Endpoint> kept;
  // Order is kept, because the first endpoint left decides the port.
  for (const auto& e : expanded)
    if (advertisable(e.address())) kept.push_back(e);
  if (kept.empty()) return std::nullopt;
  platform::mdns::ServiceRegistration r;
  r.type = std::string(kServiceType);
  // "rovedizi-" and 12 characters of the id make 21, well within the 63 bytes of a DNS label; the
  // full id goes into the TXT data.
  r.instance = "rovedizi-" + std::string(device_id.substr(0, kIdChars));
  r.host = r.instance + ".local";
  r.port = kept.front().port();
  for (const auto& e : kept) {
    // One registration has one port, so addresses bound to another port would lead clients to the
    // wrong place.
    if (e.port() == r.port && r.addresses.size() < kMaxAddresses) r.addresses.push_back(e.address());
  }
  // A display name that sanitize_name refuses becomes an empty "n"; it doesn't stop the
  // registration.
  r.txt = {{"v", "1"},
           {"id", std::string(device_id)},
           {"fp", std::string(fingerprint)},
           {"n", remote_link::sanitize_name(display_name, 64).value_or("")}};
  return r;
}

std::unique_ptr<platform::mdns::Advertisement> advertise(
    std::string_view device_id, std::string_view fingerprint, std::string_view display_name,
    const std::vector<link_host::Endpoint>& expanded) {
  auto registration = registration_for(device_id, fingerprint, display_name, expanded);
  // Having nothing to advertise is a normal outcome, so it isn't logged.
  if (!registration) return nullptr;
  auto published = platform::mdns::Advertisement::publish(*registration);
  if (!published) {
    spdlog::warn("remote: mDNS advertisement failed error=mdns: {}",
                 platform::mdns::to_string(published.error()));
    return nullptr;
  }
  std::vector<std::string> ips;
  for (const auto& a : registration->addresses) ips.push_back(a.to_string());
  spdlog::info("remote: advertising on the local network ips=[{}] port={}",
               fmt::join(ips, ", "), registration->port);
  return std::move(*published);
}

}  // namespace rovedizi::remote_host
