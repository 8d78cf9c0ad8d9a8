/*
 * Serves the remote-access methods and runs the Direct Link listener behind them. handle_rpc finds
 * the handler in kHostHandlers, takes the state's lock and holds it until the reply is ready, so
 * handlers may change the shared state across their awaits. Methods that need the host go through
 * with_host, which opens it on first use; that works only after start_at_assembly has stored the
 * service. start_direct_link and stop_direct_link replace the listener, the mDNS advertisement and
 * the last error, which status reports. shutdown stops everything and lets go of the host and the
 * service.
 */
#include "engine/devices/remote_host/remote_host.h"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "engine/devices/remote_host/advertise.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "remote/link_host/addresses.h"
#include "remote/link_host/host.h"
#include "remote/link_host/listener.h"
#include "rpc/ipc_auth.h"
#include "rpc/method_table.h"
#include "util/blocking.h"
#include "util/json_error.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::remote_host {
namespace asio = boost::asio;
namespace json = boost::json;
using link_host::RemoteHost;
using remote_link::LinkError;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// The result is dereferenced unchecked, so pass only fixed words that the parser accepts, such as
// "lan" and "tailnet"; text from a file or a call goes through BindMode::parse itself.
remote_link::BindMode word(std::string_view w) {
  return *remote_link::BindMode::parse(w);
}

// Why the settings file does not read; `to_string` writes each text.
struct SettingsError {
  enum class Case {
    NotJson,         // the JSON reader's error, as it reads
    NotObject,       // "expected an object"
    EnabledNotBool,  // "invalid type for `enabled`, expected a boolean"
    BindNotString,   // "invalid type for `bind`, expected a string"
    BadBind,         // the bind mode reader's error, as it reads
    PortNotU16,      // "invalid value for `port`, expected a u16"
    Repeated,        // "duplicate field `<key>`"
  };
  Case which;
  std::optional<util::JsonReadError> json;         // NotJson
  std::optional<remote_link::BindModeError> bind;  // BadBind
  std::string key = {};                            // Repeated
};

std::string to_string(const SettingsError& error) {
  using Case = SettingsError::Case;
  // Without a default label, compilers that check enum switches can point out a case added later
  // and not handled here.
  switch (error.which) {
    case Case::NotJson:
      return error.json ? error.json->message : std::string();
    case Case::BadBind:
      return error.bind ? remote_link::to_string(*error.bind) : std::string();
    case Case::NotObject:
      return "expected an object";
    case Case::EnabledNotBool:
      return "invalid type for `enabled`, expected a boolean";
    case Case::BindNotString:
      return "invalid type for `bind`, expected a string";
    case Case::PortNotU16:
      return "invalid value for `port`, expected a u16";
    case Case::Repeated:
      return util::duplicate_field(error.key).message;
  }
  return {};
}

// For the cases that need no detail; NotJson, BadBind and Repeated fill in their own field.
std::unexpected<SettingsError> unreadable(SettingsError::Case which) {
  return std::unexpected(SettingsError{which, std::nullopt, std::nullopt});
}

// The first problem refuses the whole text, so a half-read file never takes effect. A setting that
// is absent keeps the value `out` starts with.
std::expected<RemoteSettings, SettingsError> parse_settings(std::string_view text) {
  using Case = SettingsError::Case;
  util::JsonReadOptions options;
  // Repeats are let through here because the scan below decides which of them matter.
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(text, options);
  if (!parsed) return std::unexpected(SettingsError{Case::NotJson, std::move(parsed.error()), {}});
  // Only the three settings may not repeat; any other key is ignored, repeated or not.
  for (const auto& repeat : util::json_repeated_keys(text, options.max_depth)) {
    // An empty path means the top level. {"port":1,"port":2} is refused, while a repeated "x", or
    // a repeated "port" inside another object, is ignored.
    if (repeat.path.empty() &&
        (repeat.key == "enabled" || repeat.key == "bind" || repeat.key == "port"))
      return std::unexpected(SettingsError{Case::Repeated, std::nullopt, std::nullopt, repeat.key});
  }
  if (!parsed->is_object()) return unreadable(Case::NotObject);
  // A text without "bind" gets "lan" here, whatever default load_settings worked out from the
  // interfaces.
  RemoteSettings out{false, word("lan"), kDefaultPort};
  const auto& o = parsed->as_object();
  if (const auto* v = o.if_contains("enabled")) {
    if (!v->is_bool()) return unreadable(Case::EnabledNotBool);
    out.enabled = v->as_bool();
  }
  if (const auto* v = o.if_contains("bind")) {
    if (!v->is_string()) return unreadable(Case::BindNotString);
    auto bind = remote_link::BindMode::parse(v->as_string());
    if (!bind)
      return std::unexpected(SettingsError{Case::BadBind, std::nullopt, std::move(bind.error())});
    out.bind = *bind;
  }
  if (const auto* v = o.if_contains("port")) {
    // An integer may be held as signed or unsigned, so both forms are tested; 65535 fits, while
    // -1, 65536 and a number held as a double do not. Zero is accepted here and refused later by
    // set_remote_access.
    const bool fits = (v->is_uint64() && v->as_uint64() <= 65535) ||
                      (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 65535);
    if (!fits) return unreadable(Case::PortNotU16);
    out.port = static_cast<std::uint16_t>(
        v->is_uint64() ? v->as_uint64() : static_cast<std::uint64_t>(v->as_int64()));
  }
  return out;
}

bool binds_everything(const remote_link::BindMode& mode) {
  if (mode.kind() == remote_link::BindMode::Kind::All) return true;
  // The kind is tested first because make_address throws on text that is not an address.
  return mode.kind() == remote_link::BindMode::Kind::Address &&
         boost::asio::ip::make_address(mode.display()).is_unspecified();
}

// Why a remote-access call was refused; the host's own error, or the settings file's, where
// one is the cause.
struct RemoteAccessError {
  enum class Case {
    NoSuchDevice,        // "no such paired device"
    ZeroPort,            // "port must not be 0"
    UnconfirmedBindAll,  // "binding every interface needs confirmAll: true"
    NotListening,        // "turn on remote access before pairing a device"
    Unavailable,         // "remote access isn't available in this engine"
    SettingsNotSaved,    // "io: " + the settings file writer's error
    Host,                // the host's error, shown by its own text
  };
  // Says which of the fields below holds the cause; for the cases that have none, both stay
  // value-initialised.
  Case what;
  rpc::ipc_auth::IoError file_error;  // SettingsNotSaved
  LinkError host;
};

std::string to_string(const RemoteAccessError& error) {
  using Case = RemoteAccessError::Case;
  switch (error.what) {
    case Case::NoSuchDevice:
      return "no such paired device";
    case Case::ZeroPort:
      return "port must not be 0";
    case Case::UnconfirmedBindAll:
      return "binding every interface needs confirmAll: true";
    case Case::NotListening:
      return "turn on remote access before pairing a device";
    case Case::Unavailable:
      return "remote access isn't available in this engine";
    case Case::SettingsNotSaved:
      return "io: " + rpc::ipc_auth::to_string(error.file_error);
    case Case::Host:
      return error.host.display();
  }
  return {};
}

// Shorthand for the cases whose text is fixed; those with a cause build the whole
// RemoteAccessError themselves.
RpcReply error(RemoteAccessError::Case what) {
  return engine::error_reply(engine::EngineError::from(RemoteAccessError{what, {}, {}}));
}
RpcReply error(RemoteAccessError error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}
// Wrapped as Case::Host, so the caller sees the host's own text with nothing put before it.
RpcReply error(LinkError host) {
  return error(RemoteAccessError{RemoteAccessError::Case::Host, {}, std::move(host)});
}
RpcReply ok() {
  return RpcReply::value(json::object{{"ok", true}});
}

// The answer to a call that only acknowledges: the host's error, else ok.
RpcReply acknowledged(const std::expected<void, LinkError>& done) {
  if (!done) return error(done.error());
  return ok();
}
// The same for a call on one paired device, which may find none.
RpcReply acknowledged(const std::expected<bool, LinkError>& found) {
  if (!found) return error(found.error());
  if (!*found) return error(RemoteAccessError::Case::NoSuchDevice);
  return ok();
}

json::value device_value(const link_host::PairedDevice& d) {
  return link_host::store::device_json(d);
}

// The keys are the wire names clients read, so renaming one changes the protocol. Scopes and the
// `via` value are sent as words.
json::object pending_json(const link_host::PendingPairing& p) {
  json::object o;
  o["requestId"] = p.request_id;
  o["via"] = remote_link::via_word(p.via);
  o["name"] = p.name;
  o["platform"] = p.platform;
  o["appVersion"] = p.app_version;
  o["clientFingerprint"] = p.client_fingerprint;
  o["suggestedScopes"] = link_host::store::scope_names(p.suggested);
  o["confirmFingerprint"] = p.confirm_fingerprint;
  o["expiresAt"] = p.expires_at;
  return o;
}

json::object presence_json(const std::vector<link_host::PresenceRow>& rows) {
  json::array list;
  for (const auto& r : rows) {
    json::object o;
    o["deviceId"] = r.device_id;
    o["name"] = r.name;
    o["platform"] = r.platform;
    o["connections"] = r.connections;
    // Left out altogether when unknown, rather than sent as null.
    if (r.last_seen_at) o["lastSeenAt"] = *r.last_seen_at;
    list.push_back(std::move(o));
  }
  return json::object{{"devices", std::move(list)}};
}

// Each item the latest whole value of a host channel, the current one first.
template <class T>
class WatchItems : public rpc::RpcStream {
 public:
  using Render = std::function<json::value(const T&)>;
  WatchItems(util::WatchReceiver<T> receiver, Render render)
      : receiver_(std::move(receiver)), render_(std::move(render)) {}
  // The first call answers at once with the current value, so a new watcher needn't wait for a
  // change. Later calls wait, and the stream ends when changed() reports false.
  asio::awaitable<std::optional<json::value>> next() override {
    if (!first_) {
      auto changing = receiver_.changed();
      const bool changed = co_await std::move(changing);
      if (!changed) co_return std::nullopt;
    }
    first_ = false;
    // Read after the wait, so the item shows what the channel holds now, not what it held when the
    // wait began.
    std::optional<json::value> item(render_(receiver_.borrow()));
    co_return item;
  }

 private:
  util::WatchReceiver<T> receiver_;
  Render render_;
  bool first_ = true;
};

// Under the state's lock: the host, created on first use.
asio::awaitable<std::expected<std::shared_ptr<RemoteHost>, RemoteAccessError>> ensure_available(
    RemoteHostStatePtr state) {
  // The host is tested here and stored only after an await, so without the lock two calls could
  // both find none and open two hosts.
  if (state->host) co_return state->host;
  // The service is missing before start_at_assembly has stored it and again after shutdown, and
  // the host can't be opened without it.
  if (!state->service)
    co_return std::unexpected(RemoteAccessError{RemoteAccessError::Case::Unavailable, {}, {}});
  link_host::HostOptions options{state->executor,  state->data_dir,
                                 state->device_id, device_name(state->env, state->device_id),
                                 state->service,   state->names_program,
                                 state->memory};
  auto opening = RemoteHost::open(std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(RemoteAccessError{RemoteAccessError::Case::Host, {}, opened.error()});
  // Stored only on success, so after a failed opening the next call tries again.
  state->host = *opened;
  co_return state->host;
}

// May be called when nothing runs: the advertisement, the listener and the host are each tested
// first. The host itself is kept, so pairing data can still be managed while the link is off.
asio::awaitable<void> stop_direct_link(RemoteHostStatePtr state) {
  // The service leaves the network before the listener stops.
  if (std::shared_ptr<platform::mdns::Advertisement> advertisement =
          std::move(state->advertisement)) {
    // The withdrawal runs through run_blocking, off the coroutine; the job's own shared pointer
    // keeps the advertisement alive until it is done.
    auto job = [advertisement] { advertisement->withdraw(); };
    auto withdrawing = util::run_blocking(job);
    co_await std::move(withdrawing);
  }
  // Moved out of the state first, so state->listener is already empty while the stop is awaited.
  if (auto listener = std::move(state->listener)) {
    {
      auto awaiting = listener->stop();
      co_await std::move(awaiting);
    }
    spdlog::info("remote: Direct Link stopped");
  }
  // Sessions are closed after the listener has stopped; the other way round, a connection accepted
  // in between could stay open.
  if (state->host) {
    auto awaiting = state->host->close_sessions();
    co_await std::move(awaiting);
  }
}

// Also serves as a restart. It returns no error: a failure is kept in state->last_error, where
// status picks it up.
asio::awaitable<void> start_direct_link(RemoteHostStatePtr state) {
  {
    // The old listener must let go of its port before the new one binds, or a restart on the same
    // port could fail against itself.
    auto awaiting = stop_direct_link(state);
    co_await std::move(awaiting);
  }
  auto ensuring = ensure_available(state);
  auto host = co_await std::move(ensuring);
  if (!host) {
    state->last_error = to_string(host.error());
    co_return;
  }
  // A copy, so the bind and the log line below use the same values across the awaits.
  const RemoteSettings settings = state->settings;
  auto listing = util::run_blocking([] { return link_host::list_interfaces(); });
  auto interfaces = co_await std::move(listing);
  auto listener = link_host::DirectLinkListener::bind(
      *host, link_host::select_addresses(settings.bind, interfaces), settings.port);
  if (!listener) {
    spdlog::warn("remote: listener failed to start bind={} port={} error={}",
                 settings.bind.display(), settings.port, to_string(listener.error()));
    // The state is left without a listener, so status shows listening as false together with this
    // text.
    state->last_error = to_string(listener.error());
    co_return;
  }
  state->listener = std::move(*listener);
  // Cleared once the bind has worked, so an earlier failure no longer shows up in status.
  state->last_error.reset();
  // The job runs on another thread, so everything it needs is copied in and it never reads the
  // state.
  auto job = [id = state->device_id, fingerprint = (*host)->fingerprint,
              name = device_name(state->env, state->device_id),
              expanded = link_host::expand_addresses(state->listener->bound(), interfaces)] {
    // Shared rather than unique, so that stop_direct_link can give its withdrawal job a reference
    // of its own.
    return std::shared_ptr<platform::mdns::Advertisement>(
        advertise(id, fingerprint, name, expanded));
  };
  auto advertising = util::run_blocking(job);
  // May be null when there was nothing to advertise or the publish failed. The listener still
  // runs; status then reports `advertised` as false.
  state->advertisement = co_await std::move(advertising);
}

// Only looks: it neither opens the host nor starts anything, so asking for the status of an unused
// engine leaves it unused.
asio::awaitable<rpc_types::RemoteAccessStatus> status(RemoteHostStatePtr state) {
  rpc_types::RemoteAccessStatus out;
  out.enabled = state->settings.enabled;
  out.bind = state->settings.bind.display();
  out.port = state->settings.port;
  out.listening = state->listener != nullptr;
  const auto dir = state->data_dir;
  // An open host already knows its fingerprint, so the identity on disk is read only when there is
  // none.
  const bool need_identity = !state->host;
  struct Probe {
    std::vector<link_host::address> interfaces;
    std::optional<std::string> fingerprint;
  };
  // Listing interfaces and reading the identity both block, so they share one trip to the blocking
  // pool. The lambda takes copies, not the state.
  auto probing = util::run_blocking([dir, need_identity] {
    Probe p{link_host::list_interfaces(), std::nullopt};
    if (need_identity) {
      if (auto id = remote_link::identity::load_existing(dir)) {
        p.fingerprint = remote_link::identity::fingerprint(id->public_key);
      }
    }
    return p;
  });
  Probe probe = co_await std::move(probing);
  if (state->listener) {
    // While listening, the first bound socket's port replaces the configured one. This relies on a
    // running listener having at least one bound socket.
    out.port = state->listener->bound().front().port();
    out.addresses = link_host::address_strings(
        link_host::expand_addresses(state->listener->bound(), probe.interfaces));
  }
  if (state->host) {
    out.fingerprint = state->host->fingerprint;
  } else if (probe.fingerprint) {
    out.fingerprint = *probe.fingerprint;
  }
  // Says whether this computer has a tailnet address at all, whatever bind mode is set.
  out.tailnet =
      std::any_of(probe.interfaces.begin(), probe.interfaces.end(), link_host::is_tailnet);
  out.advertised = state->advertisement != nullptr;
  if (state->last_error) out.error = *state->last_error;
  co_return out;
}

// Writing the status can fail, and that failure becomes an error reply instead of a partial
// answer.
RpcReply written(const rpc_types::RemoteAccessStatus& s) {
  auto text = rpc_types::write_result(s);
  if (!text) return engine::error_reply(engine::EngineError::from(text.error()));
  return RpcReply::value(rpc_types::result_value(*text));
}

asio::awaitable<RpcReply> remote_status(RemoteHostStatePtr state, json::value) {
  auto reading = status(state);
  co_return written(co_await std::move(reading));
}

// The order is check, save, apply, report. A refusal or a failed save leaves the running link and
// the settings in memory as they were.
asio::awaitable<RpcReply> set_remote_access(RemoteHostStatePtr state, json::value params) {
  auto p = engine::read_params_or_refuse<rpc_types::SetRemoteAccessParams>(params);
  if (!p) co_return std::move(p.error());
  // Begins with the current settings, so fields the call leaves out keep their value:
  // {"enabled":false} turns the link off and leaves bind and port for the next time.
  RemoteSettings next = state->settings;
  next.enabled = p->enabled;
  if (p->bind) next.bind = p->bind->mode;
  if (p->port) next.port = *p->port;
  // Tested on the merged settings, so a zero that came from the settings file is refused as well,
  // even when the call names no port.
  if (next.port == 0) co_return error(RemoteAccessError::Case::ZeroPort);
  if (binds_everything(next.bind) && !binds_everything(state->settings.bind) &&
      !p->confirmAll.value) {
    co_return error(RemoteAccessError::Case::UnconfirmedBindAll);
  }
  const auto path = settings_path(state->data_dir);
  // The text is formatted on this side and copied into the job, which then does nothing but write.
  auto saving = util::run_blocking([path, text = format_settings(next)] {
    return rpc::ipc_auth::write_private_file(path, text);
  });
  auto saved = co_await std::move(saving);
  if (!saved)
    co_return error(
        RemoteAccessError{RemoteAccessError::Case::SettingsNotSaved, saved.error(), {}});
  // Set before the link is started, because start_direct_link reads the bind mode and port from
  // the state.
  state->settings = next;
  // This restarts the link even when nothing changed, which closes the open sessions. A bind that
  // fails is not an error reply: the settings stay saved and the status carries the text.
  if (next.enabled) {
    {
      auto awaiting = start_direct_link(state);
      co_await std::move(awaiting);
    }
  } else {
    {
      auto awaiting = stop_direct_link(state);
      co_await std::move(awaiting);
    }
    // With the link turned off on purpose, an old start failure would be misleading.
    state->last_error.reset();
  }
  auto reading = status(state);
  co_return written(co_await std::move(reading));
}

// Does not go through with_host: without a host there can be no pairing to cancel, and opening one
// just for that would be wasted. The answer is ok either way.
asio::awaitable<RpcReply> cancel_pairing(RemoteHostStatePtr state, json::value) {
  if (state->host) {
    auto awaiting = state->host->cancel_pairing();
    co_await std::move(awaiting);
  }
  co_return ok();
}

using HostStep = asio::awaitable<RpcReply> (*)(RemoteHostStatePtr, std::shared_ptr<RemoteHost>,
                                               json::value);

// A method served by the host, which is created on its first use.
template <HostStep Step>
asio::awaitable<RpcReply> with_host(RemoteHostStatePtr state, json::value params) {
  // Step is a template argument, so each use becomes a plain function with the signature the
  // handler table needs.
  auto ensuring = ensure_available(state);
  auto host = co_await std::move(ensuring);
  if (!host) co_return error(std::move(host.error()));
  // The step owns a reference to the host, which keeps it alive through the step's awaits.
  auto serving = Step(state, std::move(*host), std::move(params));
  co_return co_await std::move(serving);
}

// Uses state->listener without a test. begin_pairing has checked it, and the lock held since then
// keeps it in place, so this step must not be entered in the table directly.
asio::awaitable<RpcReply> begin_pairing_on(RemoteHostStatePtr state,
                                           std::shared_ptr<RemoteHost> host, json::value) {
  // Listed anew for each pairing, so the addresses offered to the device follow the current
  // network.
  auto listing = util::run_blocking([] { return link_host::list_interfaces(); });
  auto interfaces = co_await std::move(listing);
  auto addresses =
      link_host::address_strings(link_host::expand_addresses(state->listener->bound(), interfaces));
  auto beginning = host->begin_pairing(std::move(addresses));
  auto begun = co_await std::move(beginning);
  if (!begun) co_return error(begun.error());
  co_return RpcReply::value(
      json::object{{"uri", begun->uri}, {"code", begun->code}, {"expiresAt", begun->expires_at}});
}

asio::awaitable<RpcReply> begin_pairing(RemoteHostStatePtr state, json::value params) {
  // Pairing needs a running listener; nothing is created for a refused call.
  if (!state->listener) co_return error(RemoteAccessError::Case::NotListening);
  auto serving = with_host<&begin_pairing_on>(state, std::move(params));
  co_return co_await std::move(serving);
}

// The lock is let go once the stream is returned, so the stream must not touch the state; it works
// from its receiver and a copied fingerprint.
asio::awaitable<RpcReply> watch_pairing_requests(RemoteHostStatePtr,
                                                 std::shared_ptr<RemoteHost> host, json::value) {
  const std::string fp = host->fingerprint;
  co_return RpcReply::stream(std::make_unique<WatchItems<std::optional<link_host::PendingPairing>>>(
      host->pairing_state(),
      [fp](const std::optional<link_host::PendingPairing>& p) -> json::value {
        json::object o;
        // The key is present in each item and null when nothing waits, so a client can tell that a
        // request has gone.
        o["pending"] = p ? json::value(pending_json(*p)) : json::value(nullptr);
        o["hostFingerprint"] = fp;
        return o;
      }));
}

// Here too the stream holds just its receiver, and its renderer captures nothing.
asio::awaitable<RpcReply> watch_remote_presence(RemoteHostStatePtr,
                                                std::shared_ptr<RemoteHost> host, json::value) {
  co_return RpcReply::stream(std::make_unique<WatchItems<std::vector<link_host::PresenceRow>>>(
      host->presence(), [](const std::vector<link_host::PresenceRow>& rows) -> json::value {
        return presence_json(rows);
      }));
}

asio::awaitable<RpcReply> approve_pairing(RemoteHostStatePtr, std::shared_ptr<RemoteHost> host,
                                          json::value params) {
  auto p = engine::read_params_or_refuse<rpc_types::ApprovePairingParams>(params);
  if (!p) co_return std::move(p.error());
  // The client's word that the fingerprint was confirmed is passed on as given; whether the
  // approval goes through is the host's decision.
  auto approving =
      host->approve_pairing(p->requestId, p->scopes.scopes, p->fingerprintConfirmed.value);
  auto approved = co_await std::move(approving);
  if (!approved) co_return error(approved.error());
  co_return RpcReply::value(json::object{{"device", device_value(*approved)}});
}

// A host call that only acknowledges: its params read as `Params`, then `Act` on the host.
template <class Params, auto Act>
asio::awaitable<RpcReply> acknowledge(RemoteHostStatePtr, std::shared_ptr<RemoteHost> host,
                                      json::value params) {
  auto p = engine::read_params_or_refuse<Params>(params);
  if (!p) co_return std::move(p.error());
  // Act gets a plain reference; the `host` parameter lives in this coroutine's frame and keeps it
  // valid until the await is over.
  auto acting = Act(*host, std::move(*p));
  auto done = co_await std::move(acting);
  // The overload follows from what the host call returns: a void result gives ok or the host's
  // error, and a bool result adds "no such paired device" for false.
  co_return acknowledged(done);
}

// Not a coroutine: it hands back the host's awaitable for `acknowledge` to await. The parameters
// come by value, so the id can be moved out.
auto reject_pairing(RemoteHost& host, rpc_types::RequestId p) {
  return host.reject_pairing(std::move(p.requestId));
}

asio::awaitable<RpcReply> list_paired_devices(RemoteHostStatePtr, std::shared_ptr<RemoteHost> host,
                                              json::value) {
  auto listing = host->list_paired_devices();
  auto rows = co_await std::move(listing);
  json::array list;
  for (const auto& r : rows) {
    // Starts from the same device object that approval and update return, then adds the two values
    // that come with the row rather than the device.
    auto o = link_host::store::device_json(r.device);
    o["fingerprint"] = r.fingerprint;
    o["connections"] = r.connections;
    list.push_back(std::move(o));
  }
  co_return RpcReply::value(json::object{{"devices", std::move(list)}});
}

asio::awaitable<RpcReply> update_paired_device(RemoteHostStatePtr, std::shared_ptr<RemoteHost> host,
                                               json::value params) {
  auto p = engine::read_params_or_refuse<rpc_types::UpdatePairedDeviceParams>(params);
  if (!p) co_return std::move(p.error());
  // Absent fields stay empty on the way to the host, which sets "not given" apart from an empty
  // name or an empty scope set.
  std::optional<std::string> name;
  if (p->name) name = *p->name;
  std::optional<remote_link::RemoteScopeSet> scopes;
  if (p->scopes) scopes = p->scopes->scopes;
  auto updating = host->update_device(p->deviceId, name, scopes);
  auto updated = co_await std::move(updating);
  // Two layers to unpack: the outer one is the host's failure, the inner one is empty when no
  // device has this id.
  if (!updated) co_return error(updated.error());
  if (!*updated) co_return error(RemoteAccessError::Case::NoSuchDevice);
  co_return RpcReply::value(json::object{{"device", device_value(**updated)}});
}

// The same kind of adapter as reject_pairing, for a call that names a device.
auto revoke_paired_device(RemoteHost& host, rpc_types::DeviceId p) {
  return host.revoke_device(std::move(p.deviceId));
}

asio::awaitable<RpcReply> list_remote_audit(RemoteHostStatePtr, std::shared_ptr<RemoteHost> host,
                                            json::value params) {
  std::optional<std::string> device;
  // Null parameters mean no filter, so they skip the reader and the entries of all devices are
  // listed.
  if (!params.is_null()) {
    auto p = engine::read_params_or_refuse<rpc_types::RemoteAuditParams>(params);
    if (!p) co_return std::move(p.error());
    if (p->deviceId) device = *p->deviceId;
  }
  json::array entries;
  // audit_line gives an entry as JSON text, which is parsed back so that the reply holds objects
  // rather than strings. json::parse throws on invalid text, so audit_line must keep writing one
  // valid value.
  for (const auto& e : host->audit->list(device))
    entries.push_back(json::parse(link_host::audit_line(e)));
  co_return RpcReply::value(json::object{{"entries", std::move(entries)}});
}

using HostHandler = asio::awaitable<RpcReply> (*)(RemoteHostStatePtr, json::value);

using HostHandlers = engine::MethodMap<HostHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr HostHandlers::Entry kHostHandlers[] = {
    {"RemoteStatus", &remote_status},
    {"SetRemoteAccess", &set_remote_access},
    {"BeginPairing", &begin_pairing},
    {"CancelPairing", &cancel_pairing},
    {"WatchPairingRequests", &with_host<&watch_pairing_requests>},
    {"ApprovePairing", &with_host<&approve_pairing>},
    {"RejectPairing", &with_host<&acknowledge<rpc_types::RequestId, &reject_pairing>>},
    {"ListPairedDevices", &with_host<&list_paired_devices>},
    {"UpdatePairedDevice", &with_host<&update_paired_device>},
    {"RevokePairedDevice", &with_host<&acknowledge<rpc_types::DeviceId, &revoke_paired_device>>},
    {"WatchRemotePresence", &with_host<&watch_remote_presence>},
    {"ListRemoteAudit", &with_host<&list_remote_audit>},
};
// The build fails if this table and the methods marked as served by remote_host differ, so adding
// or removing a method means changing both.
static_assert(rpc::holds_exactly(kHostHandlers, rpc::Served::remote_host));

}  // namespace

// Opens nothing. The service is handed over later by start_at_assembly, and the host is opened on
// first need.
RemoteHostState::RemoteHostState(asio::any_io_executor ex, std::filesystem::path dir,
                                 std::string id, RemoteSettings s, util::EnvLookup e)
    : executor(ex),
      data_dir(std::move(dir)),
      device_id(std::move(id)),
      env(std::move(e)),
      lock(ex),
      settings(std::move(s)) {}

RemoteHostState::~RemoteHostState() = default;

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "settings.json";
}

// Must stay readable by parse_settings: the same three keys, and the bind mode as the text
// BindMode::parse takes.
std::string format_settings(const RemoteSettings& s) {
  json::object o;
  o["enabled"] = s.enabled;
  o["bind"] = s.bind.display();
  o["port"] = s.port;
  return util::json_pretty(o);
}

// Reads files and interfaces in the calling thread and starts nothing. Problems with the file
// never fail the call; the returned state then holds defaults.
RemoteHostStatePtr load_settings(asio::any_io_executor executor,
                                 const std::filesystem::path& data_dir, std::string device_id,
                                 util::EnvLookup env) {
  const auto interfaces = link_host::list_interfaces();
  const bool tailnet = std::any_of(interfaces.begin(), interfaces.end(), link_host::is_tailnet);
  // Remote access is off unless the file turns it on. The default bind prefers the tailnet when
  // this computer has an address there.
  RemoteSettings defaults{false, word(tailnet ? "tailnet" : "lan"), kDefaultPort};
  RemoteSettings settings = defaults;
  const auto path = settings_path(data_dir);
  // A file that is not UTF-8 text does not read, like a missing one: the defaults, silently.
  auto text = util::read_file(path);
  if (text && util::is_valid_utf8(*text)) {
    auto parsed = parse_settings(*text);
    if (parsed) {
      // Replaces the defaults as a whole; the two sets are not merged key by key.
      settings = *parsed;
    } else {
      // The file is left as it is; it is overwritten only when a later SetRemoteAccess saves new
      // settings.
      spdlog::warn("remote: ignoring unreadable settings path={} error={}", path.string(),
                   to_string(parsed.error()));
    }
  }
  return std::make_shared<RemoteHostState>(executor, data_dir, std::move(device_id), settings,
                                           std::move(env));
}

// The first source that gives a name wins: the engine's own variable, HOSTNAME, uname,
// /etc/hostname, and last a name made from the id. The result is therefore never empty.
std::string device_name(const util::EnvLookup& env, std::string_view device_id) {
  // Checked first, so a user can choose the name whatever the system calls itself.
  if (auto name = util::env_trimmed(env, "ROVEDIZI_DEVICE_NAME")) return *name;
  // /usr/sbin/scutil names the computer on macOS; where it is missing it is skipped.
  if (auto name = util::env_trimmed(env, "HOSTNAME")) return *name;
  utsname uts{};
  // A node name that is not UTF-8 is passed over, since the name later goes into JSON and TXT
  // data.
  if (::uname(&uts) == 0 && util::is_valid_utf8(uts.nodename)) {
    const auto trimmed = util::trim(uts.nodename);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto text = util::read_file("/etc/hostname")) {
    // The file normally ends in a line break, which must not become part of the name.
    const auto trimmed = util::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // An id beginning 0123456789ab gives "macOS device 01234567"; a shorter id is used whole.
  return "macOS device " + std::string(device_id.substr(0, 8));
}

// Call this before serving methods that need the host; until then they are answered with
// Unavailable. Calls that arrive meanwhile wait for the lock.
asio::awaitable<void> start_at_assembly(RemoteHostStatePtr state, rpc::RpcServicePtr service,
                                        remote_link::scoped::NamesProgram names_program,
                                        std::shared_ptr<rpc::MemoryBudget> memory) {
  auto locking = state->lock.lock();
  auto guard = co_await std::move(locking);
  // Stored before the link starts, because ensure_available refuses to open a host without a
  // service.
  state->service = std::move(service);
  state->names_program = std::move(names_program);
  state->memory = std::move(memory);
  // Only enabled remote access listens on the network.
  if (state->settings.enabled) {
    auto awaiting = start_direct_link(state);
    co_await std::move(awaiting);
  }
}

// Takes the same lock as the calls, so it waits for a running handler and never pulls the host
// away from under it.
asio::awaitable<void> shutdown(RemoteHostStatePtr state) {
  auto locking = state->lock.lock();
  auto guard = co_await std::move(locking);
  {
    auto awaiting = stop_direct_link(state);
    co_await std::move(awaiting);
  }
  // Once the link and its sessions are down, the task group is closed and cancelled, and the wait
  // for what still runs ends after two seconds so that a stuck task can't hold up the exit.
  if (state->host) {
    state->host->tasks.close();
    state->host->tasks.cancel();
    co_await state->host->tasks.wait_for(std::chrono::seconds(2));
  }
  // The host and the service hold the engine core that holds this state: let go of both.
  state->host.reset();
  // From here on ensure_available answers Unavailable, so a late call can't open the host again.
  state->service.reset();
}

// Answers from the method rows, not from kHostHandlers; the static_assert on that table keeps the
// two in agreement.
bool is_host_method(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::remote_host);
}

asio::awaitable<RpcReply> handle_rpc(RemoteHostStatePtr state, std::string method,
                                     json::value params) {
  // Looked up before the lock is taken, so an unknown method is answered without waiting for a
  // running call.
  const HostHandler* handler = engine::method_map_of<kHostHandlers>().find(method);
  if (handler == nullptr) {
    auto unknown = engine::unknown_method_reply(std::move(method));
    co_return co_await std::move(unknown);
  }
  auto locking = state->lock.lock();
  // Held until the handler has its reply, so calls run one after another and a slow one delays the
  // rest. Waiting suspends the coroutine and does not block the thread. A returned stream goes on
  // after the lock is released.
  auto guard = co_await std::move(locking);
  auto serving = (*handler)(state, std::move(params));
  co_return co_await std::move(serving);
}

}  // namespace rovedizi::remote_host
