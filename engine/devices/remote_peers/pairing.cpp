/*
 * Runs a pairing from the caller's parameters to a saved, connected host. start_pairing checks the
 * input, builds a PairingJob and spawns pair_with_host, which dials the addresses one by one;
 * judge reads the answer, and record saves the approved computer and starts its connection. The
 * task and the returned PairingProgress share only a bounded queue: the task sends waiting events
 * and then one paired or failed event. Refusals found before the task starts are returned as the
 * call's error, later ones as a failed event.
 */
#include "engine/devices/remote_peers/pairing.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <charconv>

#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "remote/link/offer.h"
#include "remote/link_host/store.h"
#include "rpc/bounded_queue.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;
using remote_link::OfferError;
using remote_link::PairVia;

namespace {

constexpr std::string_view kNotAccepted =
    "The other computer didn't accept the code. Check it and try again.";

// Everything the task needs, gathered before it is spawned. Exactly one of offer and code is set:
// pair_with_host reads *job.code whenever offer is empty, so a job with neither must not be built.
struct PairingJob {
  std::optional<remote_link::offer::LinkFields> offer;
  std::optional<std::uint64_t> code;
  std::vector<std::string> addresses;
  remote_link::RemoteIdentity identity;
  std::string request;
};

// An answer that judge has accepted. Its name and addresses still pass through record, which
// limits them further before they are saved.
struct Approved {
  std::string device_id;
  std::string host_name;
  remote_link::RemoteScopeSet granted;
  remote_link::Key32 host_key{};
  std::vector<std::string> addrs;
};

// Built once per job and sent unchanged to each address. The scopes are only a request; what gets
// saved are the grantedScopes of the answer.
std::string pair_request(const RemotePeers& peers) {
  json::object o;
  o["name"] = peers.device_name;
  o["platform"] = peers.platform;
  o["appVersion"] = peers.app_version;
  remote_link::RemoteScopeSet requested;
  for (auto s : {remote_link::RemoteScope::observe, remote_link::RemoteScope::drive,
                 remote_link::RemoteScope::review, remote_link::RemoteScope::workspace})
    requested.insert(s);
  o["requestedScopes"] = link_host::store::scope_names(requested);
  return json::serialize(o);
}

json::value failed(std::string message) {
  return json::object{{"event", "failed"}, {"message", std::move(message)}};
}

// The PairResult: approved (with its three keys), rejected or expired.
std::expected<Approved, LinkError> judge(const PairingJob& job,
                                         const remote_client::PairAnswer& answer,
                                         const std::string& address) {
  using RemoteRecordError = link_host::store::RemoteRecordError;
  // Wraps a record error as a JSON link error, so a malformed answer ends up in the same LinkError
  // type as a failed dial.
  const auto unreadable = [](RemoteRecordError error) {
    return std::unexpected(LinkError::json(util::KeptError(std::move(error))));
  };
  boost::system::error_code ec;
  auto parsed = json::parse(answer.result, ec);
  if (ec) return std::unexpected(LinkError::json(std::error_code(ec)));
  if (!parsed.is_object())
    return unreadable(RemoteRecordError::of(RemoteRecordError::Kind::NotRecord, "PairResult"));
  const auto& o = parsed.get_object();
  const auto* status = o.if_contains("status");
  if (!status || !status->is_string())
    return unreadable(RemoteRecordError::of(RemoteRecordError::Kind::Missing, "status"));
  // Expired and rejected are settled before the other fields are read, because deviceId, hostName
  // and grantedScopes are required only of an approved answer.
  if (status->get_string() == "expired")
    return std::unexpected(LinkError::pairing({OfferError::Kind::Expired, {}}));
  if (status->get_string() == "rejected")
    return std::unexpected(
        LinkError{LinkError::Kind::Offer, "the host rejected the pairing", 0, {}});
  if (status->get_string() != "approved") {
    return unreadable(RemoteRecordError::word_in(RemoteRecordError::Kind::UnknownVariant, "status",
                                                 std::string(status->get_string())));
  }
  auto device = link_host::store::text_of(o, "deviceId");
  if (!device) return unreadable(std::move(device.error()));
  auto name = link_host::store::text_of(o, "hostName");
  if (!name) return unreadable(std::move(name.error()));
  auto granted = link_host::store::scopes_of(o, "grantedScopes");
  if (!granted) return unreadable(std::move(granted.error()));
  // A link names the computer it belongs to, so both the id and the key must agree with it;
  // otherwise a different computer answering at that address would be recorded. A typed code
  // carries neither, so there the key from the answer is taken as it is.
  if (job.offer && (*device != job.offer->device_id || answer.host_key != job.offer->host_key))
    return std::unexpected(LinkError::of(LinkError::Kind::HostKeyMismatch));
  Approved out;
  out.device_id = *device;
  out.host_name = remote_link::sanitize_name(*name, 128).value_or("Computer");
  out.granted = *granted;
  out.host_key = answer.host_key;
  // The address that answered goes first, followed by the link's others. With a link listing A and
  // B and an answer from B, the result is B, A. A typed or nearby address that didn't answer and
  // isn't in the link is not kept.
  out.addrs.push_back(address);
  if (job.offer) {
    for (const auto& a : job.offer->addresses) {
      if (a != address) out.addrs.push_back(a);
    }
  }
  return out;
}

// Records the approved computer, starts its connection and answers the paired event.
asio::awaitable<json::value> record(RemotePeersPtr peers, Approved approved) {
  // With a link, start_pairing has already made this check. With a typed code the other side's id
  // is known only now, from its answer.
  if (approved.device_id == peers->device_id) co_return failed("That is this computer.");
  KnownHost host;
  host.id = approved.device_id;
  host.name = remote_link::sanitize_name(approved.host_name, 64).value_or("Computer");
  host.host_key = approved.host_key;
  for (const auto& a : approved.addrs) {
    if (a.empty() || std::find(host.addrs.begin(), host.addrs.end(), a) != host.addrs.end())
      continue;
    // Duplicates and empty entries are skipped, and addresses past the limit are dropped. As the
    // answering address comes first, it is not the one that the limit cuts off.
    if (host.addrs.size() < remote_client::kMaxHostAddresses) host.addrs.push_back(a);
  }
  host.paired_at = unix_seconds();
  host.scopes = approved.granted;
  // Pairing again with a known id replaces the old entry, with its key and scopes, and moves it to
  // the end of the list. The lambda may refer to host because this coroutine's frame keeps it
  // alive until the change has been awaited.
  auto changing = change_known_hosts(peers, [&host](std::vector<KnownHost>& list) {
    std::erase_if(list, [&](const KnownHost& h) { return h.id == host.id; });
    list.push_back(host);
    return true;
  });
  auto saved = co_await std::move(changing);
  if (!saved) co_return failed(to_string(saved.error()));
  // Must come before the loop below, which finds the new row in the published host_list; without
  // it the loop would miss the row and answer failed.
  publish_hosts(*peers);
  ensure_connection(peers, host.id);
  browse_nearby(peers);
  for (const auto& row : peers->host_list.borrow()) {
    if (row.id == host.id)
      co_return json::object{{"event", "paired"}, {"host", host_row_json(row)}};
  }
  co_return failed("the paired computer wasn't saved");
}

// Tries the addresses in order and stops at the first one that gives a verdict; only an
// unreachable address leads on to the next. If A can't be reached and B refuses the code, the
// person sees B's refusal and not A's connection error. Each path out of the loop leads to exactly
// one final event.
asio::awaitable<void> pair_with_host(RemotePeersPtr peers, PairingJob job,
                                     rpc::QueueSender<json::value> events) {
  std::string last_error = "the link lists no address";
  std::optional<json::value> outcome;
  for (const auto& address : job.addresses) {
    // Checked before each address, because a link that was valid at the start can expire while
    // earlier addresses are being tried.
    if (job.offer && unix_seconds() >= job.offer->expires_at) {
      outcome = failed(describe_pairing_error(LinkError::pairing({OfferError::Kind::Expired, {}})));
      break;
    }
    remote_client::PairAttempt attempt;
    attempt.address = address;
    attempt.device_private = job.identity.private_key;
    attempt.via = job.offer ? PairVia::qr : PairVia::code;
    attempt.psk = job.offer ? remote_link::pairing::psk_for_link(job.offer->secret)
                            : remote_link::pairing::psk_for_code(*job.code);
    // Only a link tells in advance which key to expect. judge compares the key again, together
    // with the device id.
    if (job.offer) attempt.expected_host = job.offer->host_key;
    attempt.request = job.request;
    // Runs while the attempt is in progress and can't await, so it uses try_send and ignores the
    // result: a waiting event that finds no room is lost without stopping the pairing.
    auto on_waiting = [&events, address](const remote_link::Key32& key) {
      json::value event = json::object{{"event", "waiting"},
                                       {"fingerprint", remote_link::identity::fingerprint(key)},
                                       {"address", address}};
      (void)events.try_send(event);
    };
    auto pairing = remote_client::pair_at(std::move(attempt), on_waiting);
    auto answer = co_await std::move(pairing);
    std::expected<Approved, LinkError> judged =
        answer ? judge(job, *answer, address)
               : std::expected<Approved, LinkError>(std::unexpected(answer.error().error));
    if (judged) {
      auto recording = record(peers, std::move(*judged));
      json::value recorded = co_await std::move(recording);
      outcome = std::move(recorded);
      break;
    }
    const LinkError& error = judged.error();
    // True only when the attempt itself failed after the other side had begun waiting for a
    // decision. An answer that arrived but was turned down by judge doesn't count.
    const bool waiting = !answer && answer.error().waiting;
    const bool dropped =
        waiting && (error.kind == LinkError::Kind::Io || error.kind == LinkError::Kind::WebSocket);
    // Has to be tested before unreachable: a connection lost while the person was deciding ends
    // the pairing here, instead of asking again through the next address.
    if (dropped) {
      spdlog::info("remote: host dropped the pairing addr={} error={}", address, error.display());
      outcome = failed(describe_pairing_error(LinkError::of(LinkError::Kind::Closed)));
      break;
    }
    if (remote_client::unreachable(error)) {
      last_error = address + ": " + error.display();
      continue;
    }
    outcome = failed(describe_pairing_error(error));
    break;
  }
  // Reached without an outcome when no address could be contacted. last_error then holds the last
  // address tried, or its initial text if there was none to try.
  if (!outcome) outcome = failed("Couldn't reach the computer (" + last_error + ")");
  auto sending = events.send(std::move(*outcome));
  co_await std::move(sending);
}

// The AddRemoteHost stream: the queued events; dropping it ends the pairing task.
class PairingProgress final : public rpc::RpcStream {
 public:
  PairingProgress(rpc::QueueReceiver<json::value> events, std::weak_ptr<RemotePeers> peers,
                  util::TaskTracker::TaskId task)
      : events_(std::move(events)), peers_(std::move(peers)), task_(task) {}
  // Holds peers weakly, so an open stream doesn't keep it alive; if it is already gone, there is
  // no task left to cancel through it.
  ~PairingProgress() override {
    if (auto peers = peers_.lock()) peers->tasks.cancel_task(task_);
  }
  asio::awaitable<std::optional<json::value>> next() override {
    auto receiving = events_.receive();
    auto event = co_await std::move(receiving);
    co_return event;
  }

 private:
  rpc::QueueReceiver<json::value> events_;
  std::weak_ptr<RemotePeers> peers_;
  util::TaskTracker::TaskId task_;
};

// The link's or the code's refusal, kept whole and answered as bad params.
engine::EngineError offer_refused(LinkError error) {
  return engine::EngineError::from(std::move(error), engine::EngineError::Call::Kind::BadParams);
}

// Accepts 0 to 65535 with one optional leading plus, which from_chars would not take itself. "+80"
// passes; "", "+", "-1", "80a" and "70000" fail.
bool valid_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

}  // namespace

// "fd00::1" ends in what could be a port, but its last colon is neither first, nor after a
// bracket, nor the only one, so it becomes "[fd00::1]:28655". "host:7000" and "[fd00::1]:7000" are
// kept, and "host" becomes "host:28655".
std::string with_default_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon != std::string_view::npos && valid_port(address.substr(colon + 1))) {
    const bool first = colon == 0;
    const bool after_bracket = colon > 0 && address[colon - 1] == ']';
    const bool only = address.find(':') == colon;
    if (first || after_bracket || only) return std::string(address);
  }
  const bool bracketed = address.find(':') != std::string_view::npos && !address.starts_with('[');
  // Appended piece by piece: g++ 12 at -O3 misreads `"[" + std::string(...)` as an overflow.
  std::string out;
  if (bracketed) out += '[';
  out += address;
  out += bracketed ? "]:" : ":";
  out += std::to_string(kDefaultPort);
  return out;
}

std::vector<std::string> link_addresses(const remote_link::offer::LinkFields& link,
                                        std::optional<std::string_view> typed,
                                        const std::vector<NearbyHost>& nearby) {
  std::vector<std::string> out = link.addresses;
  if (typed) {
    const auto trimmed = util::trim(*typed);
    if (!trimmed.empty()) out.insert(out.begin(), std::string(trimmed));
  }
  // The computer the link names, as nearby_addresses matches a known host.
  KnownHost named;
  named.id = link.device_id;
  named.host_key = link.host_key;
  // Filled after the typed address was inserted, so that a nearby address equal to it is left out
  // too.
  named.addrs = out;
  for (auto& seen : nearby_addresses(nearby, named)) out.push_back(std::move(seen));
  return out;
}

std::string describe_pairing_error(const LinkError& error) {
  switch (error.kind) {
    // A wrong code gives a different pre-shared key, so it shows up as a failed Noise handshake
    // and not as a clear refusal. That is why these kinds get the sentence about checking the
    // code.
    case LinkError::Kind::Noise:
    case LinkError::Kind::Closed:
      return std::string(kNotAccepted);
    case LinkError::Kind::HostKeyMismatch:
      return "The computer at that address isn't the one in the link.";
    case LinkError::Kind::Offer:
      return "The other computer declined.";
    case LinkError::Kind::Pairing:
      if (error.offer.kind == OfferError::Kind::NoOffer ||
          error.offer.kind == OfferError::Kind::Expired ||
          error.offer.kind == OfferError::Kind::Claimed) {
        return "The pairing code expired or was already used. Start pairing again on the other "
               "computer.";
      }
      return error.display();
    default:
      return error.display();
  }
}

asio::awaitable<std::expected<rpc::RpcStreamPtr, engine::EngineError>> start_pairing(
    json::value params, RemotePeersPtr peers) {
  auto read = engine::read_params_or_error<rpc_types::AddRemoteHostParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<std::string> link = read->link;
  std::optional<std::string> code = read->code;
  std::optional<std::string> address = read->address;
  // Equal means both or neither were given; exactly one must be present.
  if (link.has_value() == code.has_value())
    co_return std::unexpected(
        engine::EngineError::bad_params("pass either a link, or a code and an address"));
  PairingJob job;
  if (link) {
    auto read = remote_link::offer::read_link(*link);
    if (!read) co_return std::unexpected(offer_refused(read.error()));
    if (read->device_id == peers->device_id)
      co_return std::unexpected(engine::EngineError::refused("That link is for this computer."));
    std::optional<std::string_view> typed;
    if (address) typed = *address;
    // Must run before the next line moves the link's fields into the job.
    job.addresses = link_addresses(*read, typed, peers->nearby);
    job.offer = std::move(*read);
  } else {
    auto read = remote_link::offer::read_code(*code);
    if (!read) co_return std::unexpected(offer_refused(read.error()));
    const auto typed = address ? util::trim(*address) : std::string_view{};
    if (typed.empty())
      co_return std::unexpected(
          engine::EngineError::bad_params("a typed code needs the computer's address"));
    job.code = *read;
    job.addresses.push_back(with_default_port(typed));
  }
  // Only a check; the returned copy is dropped. Without it, an unreadable list would surface in
  // record, after the other computer's person had already approved.
  if (auto list = hosts_for_change(*peers); !list)
    co_return std::unexpected(engine::EngineError::from(std::move(list.error())));
  auto loading = util::run_blocking(
      [dir = peers->data_dir] { return remote_link::identity::load_or_create(dir); });
  auto identity = co_await std::move(loading);
  if (!identity) co_return std::unexpected(engine::EngineError::from(std::move(identity.error())));
  job.identity = *identity;
  job.request = pair_request(*peers);
  auto [tx, rx] = rpc::make_queue<json::value>(peers->executor, kPairingEvents);
  const auto task =
      peers->tasks.spawn(pair_with_host(peers, std::move(job), std::move(tx)), "remote pairing");
  // A task id of 0 means that nothing was spawned, so there would be no sender for a stream to
  // wait on.
  if (task == 0)
    co_return std::unexpected(engine::EngineError::unavailable("the engine is shutting down"));
  rpc::RpcStreamPtr stream = std::make_unique<PairingProgress>(std::move(rx), peers, task);
  co_return stream;
}

}  // namespace rovedizi::remote_peers
