#pragma once

// Pairing this device with another computer (AddRemoteHost): the link or the typed code and
// address are checked, then one pairing task dials each address in turn, sends the
// PairRequest, waits for the other computer's person to decide, records the approved computer
// as a known host and starts its connection. The caller reads a stream of events: waiting,
// then paired or failed. Never logs the params: a link carries the offer's secret, a code is
// the key.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices/remote_peers/peers.h"
#include "engine/error/engine_error.h"
#include "remote/link/offer.h"
#include "rpc/service.h"

namespace rovedizi::remote_peers {

inline constexpr std::uint16_t kDefaultPort = 28655;
inline constexpr std::size_t kPairingEvents = 4;

// Keeps an address whose last colon is followed by a valid port (the colon first, after "]",
// or the only one); otherwise appends 28655, bracketing an IPv6 address.
std::string with_default_port(std::string_view address);

// The addresses a pairing link is dialled at: the typed address (trimmed, when not empty)
// first, then the link's own in link order, then those at which the same computer (the link's
// id and its key's fingerprint) is seen on the local network that the list does not hold yet.
std::vector<std::string> link_addresses(const remote_link::offer::LinkFields& link,
                                        std::optional<std::string_view> typed,
                                        const std::vector<NearbyHost>& nearby);

// The sentence a person sees for a failed pairing attempt.
std::string describe_pairing_error(const LinkError& error);

// AddRemoteHost: the pairing stream, or the call's error (bad params or a handler sentence).
boost::asio::awaitable<std::expected<rpc::RpcStreamPtr, engine::EngineError>> start_pairing(
    boost::json::value params, RemotePeersPtr peers);

}  // namespace rovedizi::remote_peers
