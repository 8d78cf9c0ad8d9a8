/*
 * Publishes a service and browses for services over multicast DNS by driving the Avahi client
 * library. Advertisement and Browse each take a ClientParts from connect(), add their Avahi
 * objects while no poll thread runs yet, and then start the thread, on which Avahi calls back.
 * Advertisement's callback answers the waiting withdraw() through a mutex and a condition
 * variable. Browse's callbacks go from service to resolver to address records, gather state in an
 * Instance, and pass events through the locked BrowseEvents queue to whoever calls next().
 * Teardown stops the thread before freeing what its callbacks use.
 */
#include "platform/mdns/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

namespace rovedizi::platform::mdns {

// The two poll kinds carry no Avahi code, so they have fixed texts; the Avahi kind leaves the
// switch and is worded by the library from its code.
std::string to_string(const MdnsError& error) {
  switch (error.kind) {
    case MdnsError::Kind::PollNotMade:
      return "cannot create the poll thread";
    case MdnsError::Kind::PollNotStarted:
      return "cannot start the poll thread";
    case MdnsError::Kind::Avahi:
      break;
  }
  return avahi_strerror(error.code);
}

namespace {

MdnsError avahi_error(int code) {
  return {MdnsError::Kind::Avahi, code};
}

MdnsError client_error(AvahiClient* client) {
  return avahi_error(avahi_client_errno(client));
}

AvahiAddress avahi_address(const address& a) {
  AvahiAddress out{};
  if (a.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&out.data.ipv4.address, bytes.data(), bytes.size());
  } else {
    out.proto = AVAHI_PROTO_INET6;
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out.data.ipv6.address, bytes.data(), bytes.size());
  }
  return out;
}

// The inverse of avahi_address; none for a protocol that is neither IPv4 nor IPv6. An IPv6 scope
// id is not carried over, so a link-local address comes out without its interface.
std::optional<address> from_avahi(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &a.data.ipv4.address, bytes.size());
    return address(boost::asio::ip::address_v4(bytes));
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a.data.ipv6.address, bytes.size());
    return address(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

// In wire order, which is the parsed list's.
std::vector<TxtProperty> read_txt(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    // An entry that cannot be split is skipped, and the rest of the list is still read.
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
    // A null value means the entry had no "=", which stays distinct from an empty value: "a" gives
    // none, "a=" gives an empty string.
    TxtProperty p{key ? key : "", std::nullopt};
    // Built with its length, because a TXT value may contain NUL bytes.
    if (value) p.value = std::string(value, size);
    // Avahi allocated both strings, so its own free function must release them; it accepts null.
    avahi_free(key);
    avahi_free(value);
    out.push_back(std::move(p));
  }
  return out;
}

// The poll thread and the client, freed in the right order.
struct ClientParts {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // True from a successful thread start until the stop; it tells release() whether there is a
  // thread to stop.
  bool running = false;

  // The order matters: stopping waits for the poll thread, so no callback runs during the frees,
  // and the client goes before the poll it is attached to. Freeing the client also frees its entry
  // groups, browsers and resolvers. The pointers are nulled, so a second call does nothing. There
  // is no destructor and copies share the pointers, so one holder has to call this. It must not
  // run on the poll thread, which cannot wait for itself.
  void release() {
    if (running) avahi_threaded_poll_stop(poll);
    running = false;
    if (client) avahi_client_free(client);
    client = nullptr;
    if (poll) avahi_threaded_poll_free(poll);
    poll = nullptr;
  }
};

// Creates the poll and connects to the daemon; the poll thread is not started yet.
std::expected<ClientParts, MdnsError> connect(AvahiClientCallback callback, void* user) {
  ClientParts parts;
  parts.poll = avahi_threaded_poll_new();
  if (!parts.poll) return std::unexpected(MdnsError{MdnsError::Kind::PollNotMade});
  int code = 0;
  // Without flags this fails at once when the daemon is not running, instead of waiting for it to
  // appear.
  parts.client = avahi_client_new(avahi_threaded_poll_get(parts.poll), AvahiClientFlags(0),
                                  callback, user, &code);
  if (!parts.client) {
    // Frees the poll already made; the client is null and is skipped.
    parts.release();
    return std::unexpected(avahi_error(code));
  }
  return parts;
}

void ignore_client_state(AvahiClient*, AvahiClientState, void*) {}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Advertisement

struct Advertisement::Impl {
  ClientParts parts;
  // Owned by the client, so it is freed with it and not separately.
  AvahiEntryGroup* group = nullptr;
  std::string name;

  // Guards the two flags below, which the poll thread and the withdrawing thread share.
  std::mutex mutex;
  std::condition_variable changed;
  bool reset_answered = false;
  bool withdrawing = false;

  // Reports name collisions and failures to the log, and wakes withdraw() when the reset has taken
  // effect.
  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* user) {
    auto* self = static_cast<Impl*>(user);
    {
      std::lock_guard lock(self->mutex);
      // Uncommitted is also the state of a new group before its commit, so it counts as the answer
      // to a reset only once withdrawing is set.
      if (self->withdrawing && state == AVAHI_ENTRY_GROUP_UNCOMMITED) self->reset_answered = true;
    }
    self->changed.notify_all();
    if (state == AVAHI_ENTRY_GROUP_COLLISION)
      spdlog::warn("mdns: the name {} is taken on the local network", self->name);
    if (state == AVAHI_ENTRY_GROUP_FAILURE)
      spdlog::warn("mdns: registration of {} failed: {}", self->name,
                   to_string(client_error(avahi_entry_group_get_client(self->group))));
  }
};

Advertisement::Advertisement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Advertisement::~Advertisement() {
  withdraw();
}

// Everything up to the commit is done before the poll thread starts, so these Avahi calls need no
// poll lock. A failure at any step frees the connection and returns the error; no half-registered
// service is left behind.
std::expected<std::unique_ptr<Advertisement>, MdnsError> Advertisement::publish(
    const ServiceRegistration& r) {
  auto impl = std::make_unique<Impl>();
  impl->name = r.instance;
  auto connected = connect(ignore_client_state, nullptr);
  if (!connected) return std::unexpected(connected.error());
  impl->parts = *connected;
  AvahiClient* client = impl->parts.client;
  auto fail = [&](MdnsError error) -> std::unexpected<MdnsError> {
    impl->parts.release();  // frees the group with the client
    return std::unexpected(error);
  };

  // Avahi keeps this raw pointer for the callback. It stays valid when the unique_ptr moves into
  // the Advertisement, since the Impl itself does not move.
  impl->group = avahi_entry_group_new(client, Impl::on_group, impl.get());
  if (!impl->group) return fail(client_error(client));

  // Avahi's lists hold the last item added first and are written to the wire reversed, so
  // adding in order gives the wire order.
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : r.txt)
    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  // The null domain means the daemon's default one, and the unspecified interface and protocol
  // mean all of them. The host given here is the name under which the addresses are added next.
  int code = avahi_entry_group_add_service_strlst(
      impl->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), r.instance.c_str(),
      r.type.c_str(), nullptr, r.host.c_str(), r.port, txt);
  // Freed before the result is checked, so the failure path does not leak it.
  avahi_string_list_free(txt);
  if (code < 0) return fail(avahi_error(code));
  for (const auto& a : r.addresses) {
    const AvahiAddress record = avahi_address(a);
    // No reverse record: the daemon's own host name already holds this address's PTR.
    code = avahi_entry_group_add_address(impl->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         AVAHI_PUBLISH_NO_REVERSE, r.host.c_str(), &record);
    if (code < 0) return fail(avahi_error(code));
  }
  // Until this call the daemon just collects the entries; the commit registers them together.
  code = avahi_entry_group_commit(impl->group);
  if (code < 0) return fail(avahi_error(code));
  if (avahi_threaded_poll_start(impl->parts.poll) < 0)
    return fail(MdnsError{MdnsError::Kind::PollNotStarted});
  // Set after a successful start; the failure path above must not stop a thread that does not run.
  impl->parts.running = true;
  return std::unique_ptr<Advertisement>(new Advertisement(std::move(impl)));
}

void Advertisement::withdraw() {
  // After a withdrawal the client is null, so a repeated call, or the destructor after an explicit
  // one, ends here.
  if (!impl_ || !impl_->parts.client) return;
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    // Set before the reset is sent; otherwise the callback could see the answer first and ignore
    // it, and the wait below would run its full time.
    impl.withdrawing = true;
  }
  // The poll thread is running now, so a call into the client needs its lock. The lock is given
  // back before the wait, because the poll thread needs it to deliver the answer.
  avahi_threaded_poll_lock(impl.parts.poll);
  const int code = avahi_entry_group_reset(impl.group);
  avahi_threaded_poll_unlock(impl.parts.poll);
  if (code >= 0) {
    std::unique_lock lock(impl.mutex);
    // The predicate also covers an answer that came before the wait began. After 500 ms the
    // teardown goes on without one, so a silent daemon cannot hold up the caller for longer.
    impl.changed.wait_for(lock, std::chrono::milliseconds(500),
                          [&] { return impl.reset_answered; });
  }
  impl.parts.release();
  impl.group = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Browse events

void BrowseEvents::push(BrowseEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Events that arrive after the close are dropped, so nothing can follow the final one.
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void BrowseEvents::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes every waiter, since after the close each of them has to return.
  ready_.notify_all();
}

// The queue is tested before the closed flag matters: with two events left in a closed queue, two
// calls return them in order and the third returns none.
std::optional<BrowseEvent> BrowseEvents::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  BrowseEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

// ---------------------------------------------------------------------------------------------
// Browse
//
// Every callback below runs on the poll thread, which also owns the instance records.

struct Browse::Impl {
  struct Instance;
  // One record browser (A or AAAA) of an instance's target host.
  struct Records {
    // The way back from a record callback, which is given a Records pointer, to its instance.
    // Avahi holds the address of this struct, so the Instance must stay in place while the browser
    // lives.
    Instance* owner = nullptr;
    AvahiRecordBrowser* browser = nullptr;
  };
  struct Instance {
    Impl* impl = nullptr;
    std::string name, type, domain, full_name;
    // The instance is dropped when this count falls back to 0.
    int sightings = 0;  // (interface, protocol) pairs the browser reported
    AvahiServiceResolver* resolver = nullptr;
    std::string target;
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
    std::optional<address> resolved_address;
    // Keyed by interface as well, so an address lost on one interface is kept while another still
    // reports it.
    std::set<std::pair<int, address>> records;  // (interface, address)
    Records a{}, aaaa{};
    bool resolved = false;
    // What the last event carried, compared in send() to hold back repeats; none until the first
    // event.
    std::optional<std::vector<address>> last_sent;
    std::uint16_t last_port = 0;
    std::vector<TxtProperty> last_txt;
  };

  ClientParts parts;
  AvahiServiceBrowser* browser = nullptr;
  // Shared with the consumer, who can go on draining it after the Browse is gone.
  std::shared_ptr<BrowseEvents> events = std::make_shared<BrowseEvents>();
  // Keyed by the full service name. The instances sit behind unique_ptr because Avahi holds raw
  // pointers into them.
  std::map<std::string, std::unique_ptr<Instance>> instances;
  bool stopped = false;

  static bool same_txt(const std::vector<TxtProperty>& a, const std::vector<TxtProperty>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    return true;
  }

  void send(Instance& in) {
    if (!in.resolved) return;
    std::set<address> all;
    for (const auto& [iface, a] : in.records) all.insert(a);
    if (in.resolved_address) all.insert(*in.resolved_address);
    std::vector<address> list(all.begin(), all.end());
    if (in.last_sent && *in.last_sent == list && in.last_port == in.port &&
        same_txt(in.last_txt, in.txt))
      return;
    in.last_sent = list;
    in.last_port = in.port;
    in.last_txt = in.txt;
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::resolved;
    e.full_name = in.full_name;
    e.port = in.port;
    e.addresses = std::move(list);
    e.txt = in.txt;
    events->push(std::move(e));
  }

  static void free_records(Instance& in) {
    if (in.a.browser) avahi_record_browser_free(in.a.browser);
    if (in.aaaa.browser) avahi_record_browser_free(in.aaaa.browser);
    in.a.browser = nullptr;
    in.aaaa.browser = nullptr;
    // Addresses of an earlier target must not mix with those of the next one.
    in.records.clear();
  }

  // Has to run before an Instance is destroyed, because its resolver and record browsers point
  // into it.
  static void free_instance(Instance& in) {
    free_records(in);
    if (in.resolver) avahi_service_resolver_free(in.resolver);
    in.resolver = nullptr;
  }

  static void on_record(AvahiRecordBrowser*, AvahiIfIndex iface, AvahiProtocol,
                        AvahiBrowserEvent event, const char*, uint16_t, uint16_t type,
                        const void* rdata, size_t size, AvahiLookupResultFlags, void* user) {
    auto* records = static_cast<Records*>(user);
    Instance& in = *records->owner;
    std::optional<address> a;
    // The length is checked against the record type before copying: 4 bytes for A, 16 for AAAA.
    // Notices that carry no such record leave the address empty and are ignored.
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), rdata, 4);
      a = address(boost::asio::ip::address_v4(bytes));
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), rdata, 16);
      a = address(boost::asio::ip::address_v6(bytes));
    }
    if (!a) return;
    if (event == AVAHI_BROWSER_NEW) {
      in.records.insert({iface, *a});
    } else if (event == AVAHI_BROWSER_REMOVE) {
      in.records.erase({iface, *a});
    } else {
      return;
    }
    in.impl->send(in);
  }

  // Starts afresh for the current target. If Avahi returns null for a browser, the pointer stays
  // null, which free_records() accepts; a missing A browser is tried again at the next resolution.
  void browse_records(Instance& in) {
    free_records(in);
    in.a.owner = &in;
    in.aaaa.owner = &in;
    in.a.browser = avahi_record_browser_new(parts.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            in.target.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A,
                                            AvahiLookupFlags(0), on_record, &in.a);
    in.aaaa.browser = avahi_record_browser_new(
        parts.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, in.target.c_str(), AVAHI_DNS_CLASS_IN,
        AVAHI_DNS_TYPE_AAAA, AvahiLookupFlags(0), on_record, &in.aaaa);
  }

  static void on_resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                          AvahiResolverEvent event, const char*, const char*, const char*,
                          const char* host, const AvahiAddress* a, uint16_t port,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto* in = static_cast<Instance*>(user);
    if (event != AVAHI_RESOLVER_FOUND) return;  // a failure leaves the instance unlisted
    in->port = port;
    in->txt = read_txt(txt);
    in->resolved_address = a ? from_avahi(*a) : std::nullopt;
    const std::string target = host ? host : "";
    // An unchanged target keeps its browsers and the addresses gathered so far. The second test
    // covers the first resolution and an earlier failure to create the A browser.
    if (target != in->target || !in->a.browser) {
      in->target = target;
      in->impl->browse_records(*in);
    }
    // Has to come before send(), which ignores unresolved instances.
    in->resolved = true;
    in->impl->send(*in);
  }

  static void on_service(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (event == AVAHI_BROWSER_FAILURE) {
      spdlog::warn("mdns: browsing failed: {}", to_string(client_error(self->parts.client)));
      return;
    }
    // The remaining events, such as the end of the initial listing, name no instance.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof full, name, type, domain) < 0) return;
    const std::string key = full;
    if (event == AVAHI_BROWSER_NEW) {
      // Creates an empty slot for an unknown name; the first sighting fills it and starts the one
      // resolver, and later sightings just raise the count.
      auto& slot = self->instances[key];
      if (!slot) {
        slot = std::make_unique<Instance>();
        slot->impl = self;
        slot->name = name;
        slot->type = type;
        slot->domain = domain;
        slot->full_name = key;
        slot->resolver = avahi_service_resolver_new(
            self->parts.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name, type, domain,
            AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolved, slot.get());
      }
      ++slot->sightings;
      return;
    }
    auto it = self->instances.find(key);
    if (it == self->instances.end()) return;
    // An instance seen over IPv4 and IPv6 on one interface has 2 sightings: the first removal
    // leaves 1 and returns, the second reaches 0 and drops it.
    if (--it->second->sightings > 0) return;
    free_instance(*it->second);
    self->instances.erase(it);
    BrowseEvent e;
    // Sent even if no resolved event went out for this name, so a consumer must accept the removal
    // of a name it does not know.
    e.kind = BrowseEvent::Kind::removed;
    e.full_name = key;
    self->events->push(std::move(e));
  }
};

Browse::Browse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browse::~Browse() {
  stop();
}

std::shared_ptr<BrowseEvents> Browse::events() const {
  return impl_->events;
}

std::expected<std::unique_ptr<Browse>, MdnsError> Browse::start(const std::string& type) {
  auto impl = std::make_unique<Impl>();
  auto connected = connect(ignore_client_state, nullptr);
  if (!connected) return std::unexpected(connected.error());
  impl->parts = *connected;
  // Created before the thread starts, so no callback can run while the Impl is still being set up.
  impl->browser = avahi_service_browser_new(impl->parts.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            type.c_str(), nullptr, AvahiLookupFlags(0),
                                            Impl::on_service, impl.get());
  if (!impl->browser) {
    // Read before the release, which frees the client that holds the error.
    const MdnsError error = client_error(impl->parts.client);
    impl->parts.release();
    return std::unexpected(error);
  }
  if (avahi_threaded_poll_start(impl->parts.poll) < 0) {
    impl->parts.release();
    return std::unexpected(MdnsError{MdnsError::Kind::PollNotStarted});
  }
  impl->parts.running = true;
  return std::unique_ptr<Browse>(new Browse(std::move(impl)));
}

// With the thread stopped first, the instances and browsers can be freed here without the poll
// lock. It must not be called from a callback, since the stop waits for that thread.
void Browse::stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  if (impl.parts.running) avahi_threaded_poll_stop(impl.parts.poll);
  impl.parts.running = false;
  // Done while the client still exists: freeing the client would take these objects with it and
  // leave the pointers dangling. No removed events are sent for them.
  for (auto& [name, in] : impl.instances) Impl::free_instance(*in);
  impl.instances.clear();
  if (impl.browser) avahi_service_browser_free(impl.browser);
  impl.browser = nullptr;
  impl.parts.release();
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::stopped;
  // Pushed before the close, because push() drops events on a closed queue. A consumer thus reads
  // the remaining events, then stopped, then none.
  impl.events->push(std::move(e));
  impl.events->close();
}

}  // namespace rovedizi::platform::mdns
