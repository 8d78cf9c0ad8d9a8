/*
 * Runs WebRTC data channels as SCTP over DTLS over an ICE agent, with one shared Core for each
 * connection. Incoming datagrams pass on the ICE thread from libnice through DTLS into usrsctp,
 * whose callbacks post messages and events to the executor, where channel and signaling state
 * lives. Outgoing messages enter usrsctp from the executor and come back as packets through
 * sctp_output, to be encrypted and sent. Fields belong to one thread or one mutex, so work crosses
 * over by post() or on_ice(). Close a connection before its stack is stopped.
 */
#include "preview/webrtc/peer_connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include <glib.h>
#include <nice/agent.h>
#include <usrsctp.h>
#include <boost/asio.hpp>

#include "preview/webrtc/dcep.h"
#include "preview/webrtc/dtls.h"
#include "preview/webrtc/ice_thread.h"
#include "preview/webrtc/stack.h"
#include "util/notifier.h"
#include "util/random.h"

namespace rovedizi::preview::webrtc {
namespace asio = boost::asio;

namespace {

// Ids run from 0 to 1023 and each side opens channels with one parity only, which leaves 512 ids
// for ours and 512 for the peer's.
constexpr std::uint16_t kStreams = 1024;
constexpr int kSocketBuffer = 1 << 20;
// usrsctp reports the socket as writable again through sctp_send_ready once this much of the send
// buffer is free, which wakes the waiting senders.
constexpr std::uint32_t kSendThreshold = 64 * 1024;
// Below the common 1500-byte Ethernet MTU, so that an SCTP packet still fits in one datagram after
// DTLS, UDP and IP have added their headers.
constexpr std::uint32_t kSctpMtu = 1200;
// A full send buffer is retried at the latest after this, even if usrsctp's
// space-available callback never comes.
constexpr std::chrono::milliseconds kSendRetry{50};

using Core = PeerConnection::Core;

// usrsctp knows a connection only by the address it was registered with: a number, looked up
// here, so that a callback for a connection already torn down finds nothing.
std::mutex registry_mutex;
// Weak references: being registered must not keep a connection alive.
std::unordered_map<std::uintptr_t, std::weak_ptr<Core>> registry;
// Starts at 1 because the number travels as a void*, where 0 would be a null pointer. Numbers are
// not handed out again, so a late callback can't reach a newer connection by mistake.
std::atomic<std::uintptr_t> next_address{1};

// The strong reference returned keeps the Core alive while the callback uses it. The registry lock
// is already released by then, so the callback may call back into usrsctp.
std::shared_ptr<Core> lookup(void* address) {
  std::lock_guard lock(registry_mutex);
  auto found = registry.find(reinterpret_cast<std::uintptr_t>(address));
  return found == registry.end() ? nullptr : found->second.lock();
}

int sctp_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
int sctp_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                 struct sctp_rcvinfo info, int flags, void* ulp_info);
int sctp_send_ready(struct socket*, std::uint32_t, void* ulp_info);

// Both Stack::start() and PeerConnection::create() call this; the flag makes usrsctp's
// process-wide setup happen a single time.
void start_usrsctp_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // UDP port 0 turns off usrsctp's own UDP encapsulation: packets leave through sctp_output
    // instead.
    usrsctp_init(0, sctp_output, nullptr);
    // ECN marks live in the IP header, which SCTP carried inside DTLS can't see.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
  });
}

struct StunServer {
  std::string host;
  // The standard STUN port, kept when the URL names none.
  std::uint16_t port = 3478;
};

// The first usable "stun:host[:port]" of the configuration (libnice takes one STUN server).
std::optional<StunServer> first_stun(const Configuration& configuration) {
  for (const IceServer& server : configuration.ice_servers) {
    for (std::string_view url : server.urls) {
      if (!url.starts_with("stun:")) continue;
      url.remove_prefix(5);
      StunServer stun;
      std::string_view host = url;
      // An IPv6 host must stand in brackets, because its own colons could not be told from the one
      // before the port.
      if (url.starts_with('[')) {
        auto close = url.find(']');
        if (close == std::string_view::npos) continue;
        host = url.substr(1, close - 1);
        url.remove_prefix(close + 1);
      } else {
        // "stun:host:3479" arrives here as "host:3479": the host becomes "host" and the rest
        // ":3479". Without a colon the whole text is the host, the rest is empty and the port
        // stays 3478.
        auto colon = url.rfind(':');
        host = url.substr(0, colon);
        url = colon == std::string_view::npos ? std::string_view{} : url.substr(colon);
      }
      if (url.starts_with(':')) {
        url.remove_prefix(1);
        auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), stun.port);
        // The whole rest must be a number from 1 to 65535. An empty port, trailing characters such
        // as a query, 0 or 65536 all pass over this URL, and the search goes on with the next one.
        if (ec != std::errc{} || end != url.data() + url.size() || stun.port == 0) continue;
      }
      if (host.empty()) continue;
      stun.host = std::string(host);
      return stun;
    }
  }
  return std::nullopt;
}

struct LocalAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// Splits at the last colon, so an IPv6 address needs brackets: "[::]:0" gives the address "::" and
// port 0, while a bare "::" has an empty port and is refused. Port 0 is allowed and means no fixed
// port.
std::optional<LocalAddress> parse_local_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  LocalAddress address;
  std::string_view port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  NiceAddress probe;
  nice_address_init(&probe);
  address.ip = std::string(host);
  // The probe is only a test that the text is a numeric address; names are not resolved here.
  // create() parses the stored text again on the ICE thread.
  if (!nice_address_set_from_string(&probe, address.ip.c_str())) return std::nullopt;
  return address;
}

// The o= line's session id: a positive 62-bit number.
std::string new_session_id() {
  std::uint64_t value = 0;
  util::fill_random(&value, sizeof value);
  // Dropping two bits keeps the value below 2^62, so it also fits a signed 64-bit integer on the
  // reading side.
  return std::to_string(value >> 2);
}

// Cancels every timer in the list (the send waiters), on the executor.
void wake(std::vector<asio::steady_timer*>& waiters) {
  // Cancelling ends the wait early and the coroutine in DataChannel::send() tries again. The list
  // is left as it is: each sender removes its own timer when it resumes.
  for (auto* timer : waiters) timer->cancel();
}

}  // namespace

std::string_view state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

// One channel's state, shared by the user's DataChannel handle and the Core's tables, so queued
// events can still be read after the Core has dropped the channel. Used on the executor only.
struct DataChannel::State {
  explicit State(asio::any_io_executor executor) : notifier(std::move(executor)) {}
  std::string label;
  DataChannelOptions options;
  // Empty until the SCTP association is up. Which ids are ours depends on the DTLS role, and that
  // is known only once the remote description is set.
  std::optional<std::uint16_t> sid;
  // True once the peer has acknowledged our open request, or at once for a channel that the peer
  // opened.
  bool open = false;
  bool closed = false;
  // Keeps our side of the stream from being reset twice when both ends close at about the same
  // time.
  bool reset_sent = false;
  bool end_returned = false;
  std::deque<ChannelEvent> events;
  util::Notifier notifier;

  void push(ChannelEvent event) {
    events.push_back(std::move(event));
    notifier.notify_all();
  }
};

// The connection's state, shared by the public handle, the channels and the tasks posted to the
// executor and the ICE thread. A Core lives until its teardown has run on the ICE thread, so the
// raw pointers libnice holds stay valid until then.
struct PeerConnection::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<Stack> stack_in, std::shared_ptr<EventHandler> handler_in)
      : stack(std::move(stack_in)),
        executor(stack->executor()),
        ice(&stack->ice()),
        identity(stack->identity()),
        handler(std::move(handler_in)),
        address(next_address.fetch_add(1)) {}

  // Constant after construction.
  std::shared_ptr<Stack> stack;
  asio::any_io_executor executor;
  IceThread* ice;
  std::shared_ptr<const DtlsIdentity> identity;
  std::shared_ptr<EventHandler> handler;
  const std::uintptr_t address;
  std::string ufrag, pwd;
  std::string session_id = new_session_id();

  // Executor only.
  ConnectionState state = ConnectionState::New;
  GatheringState gathering = GatheringState::New;
  std::optional<SdpType> local_type;
  // Used for our own offer. An answer must repeat the offer's mid, and set_local_description()
  // then stores that one here.
  std::string local_mid = "0";
  std::vector<std::string> local_candidates;
  std::optional<DataSection> remote;
  std::optional<SdpType> remote_type;
  // The executor's copy of the DTLS role; ice_client is the ICE thread's copy, handed over inside
  // a posted task so that neither thread reads the other's field.
  bool dtls_client = false;
  bool association_up = false;
  bool closing = false;
  bool torn_down = false;
  std::map<std::uint16_t, std::shared_ptr<DataChannel::State>> channels;
  // Channels made before the association is up. They have no id yet and on_association_up() opens
  // them.
  std::vector<std::shared_ptr<DataChannel::State>> pending_channels;
  // Points at timers inside suspended send() coroutines; each must be taken out before its frame
  // goes away.
  std::vector<asio::steady_timer*> send_waiters;
  std::unique_ptr<util::Notifier> teardown_done;

  // ICE thread only.
  NiceAgent* agent = nullptr;
  guint stream = 0;
  bool ice_gathered = false;
  std::optional<DataSection> ice_remote;
  bool ice_remote_applied = false;
  bool ice_client = false;
  // Separates a connection that was lost from one that was never made, when ICE reports failure.
  bool dtls_ever_connected = false;
  bool sctp_started = false;
  GSource* dtls_timer = nullptr;
  // The same socket as `sock`. The ICE thread uses this plain copy, senders on the executor use
  // the atomic one.
  struct socket* sock_ice = nullptr;

  // Set on the ICE thread once DTLS is up, read by senders on the executor.
  std::atomic<struct socket*> sock{nullptr};

  // Guarded by dtls_mutex: touched by the ICE thread and by usrsctp's output threads.
  std::mutex dtls_mutex;
  std::unique_ptr<DtlsSession> dtls;
  NiceAgent* send_agent = nullptr;  // a reference of its own

  // Guarded by partial_mutex: messages usrsctp delivers in pieces.
  std::mutex partial_mutex;
  std::map<std::uint16_t, std::string> partial;

  // ---- executor side ----

  template <class F>
  void post(F f) {
    // The captured reference keeps the Core alive until the task has run, so tasks may be posted
    // from callbacks that hold only a raw pointer.
    asio::post(executor, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // Closed and Failed are final: whatever arrives later, such as an SCTP event after close(),
  // changes nothing. Disconnected is not final, though its channels are closed as well.
  void set_state(ConnectionState next) {
    if (state == next || state == ConnectionState::Closed || state == ConnectionState::Failed) {
      return;
    }
    state = next;
    bool ended = next == ConnectionState::Closed || next == ConnectionState::Failed ||
                 next == ConnectionState::Disconnected;
    // Channels are closed before the handler is told, so a handler that looks at them already
    // finds them closed.
    if (ended) close_channels();
    if (handler) handler->on_connection_state_change(next);
  }

  void set_gathering(GatheringState next) {
    if (gathering == next) return;
    gathering = next;
    if (handler) handler->on_ice_gathering_state_change(next);
  }

  // Ends the open and the pending channels alike and empties both tables. A channel that was
  // closed earlier gets no second ChannelClosed. Waking the senders lets them see the closed flag
  // now and not after the retry delay.
  void close_channels() {
    for (auto& [sid, channel] : channels) {
      if (!channel->closed) {
        channel->closed = true;
        channel->push(ChannelClosed{});
      }
    }
    channels.clear();
    for (auto& channel : pending_channels) {
      if (!channel->closed) {
        channel->closed = true;
        channel->push(ChannelClosed{});
      }
    }
    pending_channels.clear();
    wake(send_waiters);
  }

  DataSection local_section() const {
    DataSection section;
    section.mid = local_mid;
    section.ice_ufrag = ufrag;
    section.ice_pwd = pwd;
    section.fingerprint = identity->fingerprint();
    // An offer leaves the DTLS role open ("actpass") and an answer takes the client role. This
    // matches set_remote_description(), which makes us the client whenever the peer offers.
    section.setup = local_type == SdpType::Answer ? DtlsSetup::Active : DtlsSetup::ActPass;
    return section;
  }

  // Our channels take odd ids as the DTLS server and even ones as its client.
  std::optional<std::uint16_t> next_sid() const {
    // As server the search goes 1, 3, 5 up to 1023, as client 0, 2, 4 up to 1022. An id becomes
    // free again only when on_stream_reset() removes it, so a closing channel still blocks its id.
    for (std::uint16_t sid = dtls_client ? 0 : 1; sid < kStreams; sid += 2) {
      if (!channels.contains(sid)) return sid;
    }
    return std::nullopt;
  }

  // Sends one message without waiting; -1 with errno set as usrsctp left it.
  int send_now(const DataChannel::State& channel, std::uint32_t ppid, std::string_view bytes) {
    struct socket* s = sock.load();
    if (s == nullptr || !channel.sid) {
      // The callers tell causes apart by errno, so the "no socket yet" case sets it just as
      // usrsctp would.
      errno = ENOTCONN;
      return -1;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = *channel.sid;
    // usrsctp carries the payload id as given, so the byte order is ours to convert; sctp_receive
    // does the reverse.
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    // Marks the data as one complete message, which the receiver can then put together from its
    // pieces.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    // DCEP messages are always ordered and reliable.
    if (ppid != kPpidDcep) {
      if (!channel.options.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      // Only one limit can be given to SCTP, so with both set the retransmit count wins.
      // open_channel() chooses the same way, which keeps the announced and the actual reliability
      // alike.
      if (channel.options.max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *channel.options.max_retransmits;
      } else if (channel.options.max_packet_lifetime_ms) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *channel.options.max_packet_lifetime_ms;
      }
    }
    ssize_t sent = usrsctp_sendv(s, bytes.data(), bytes.size(), nullptr, 0, &spa,
                                 static_cast<socklen_t>(sizeof spa), SCTP_SENDV_SPA, 0);
    return sent < 0 ? -1 : 0;
  }

  void open_channel(const std::shared_ptr<DataChannel::State>& channel) {
    // With no id left the channel ends with a ChannelClosed event, because create_data_channel()
    // may have returned long before this point.
    auto sid = next_sid();
    if (!sid) {
      channel->closed = true;
      channel->push(ChannelClosed{});
      return;
    }
    channel->sid = *sid;
    // Entered in the table before the request is sent, so the acknowledgement finds it. The
    // channel isn't open yet: send() refuses data until on_message() sees the acknowledgement.
    channels[*sid] = channel;
    ChannelOpen open;
    open.ordered = channel->options.ordered;
    if (channel->options.max_retransmits) {
      open.reliability = Reliability::Retransmits;
      open.reliability_parameter = *channel->options.max_retransmits;
    } else if (channel->options.max_packet_lifetime_ms) {
      open.reliability = Reliability::Lifetime;
      open.reliability_parameter = *channel->options.max_packet_lifetime_ms;
    }
    open.label = channel->label;
    send_now(*channel, kPpidDcep, *write_open(open));
  }

  void on_association_up() {
    // Posted from a usrsctp callback, so close() may have run in between.
    if (closing) return;
    association_up = true;
    set_state(ConnectionState::Connected);
    auto pending = std::move(pending_channels);
    pending_channels.clear();
    // A channel that was closed while it waited is skipped and the peer hears nothing of it.
    for (auto& channel : pending) {
      if (!channel->closed) open_channel(channel);
    }
  }

  // Handles one whole message. Control messages open or confirm a channel, and other payload ids
  // become events for the channel with that id. Handling them in one place on the executor keeps a
  // channel's open request ahead of the data that follows it.
  void on_message(std::uint16_t sid, std::uint32_t ppid, std::string bytes) {
    if (closing) return;
    auto found = channels.find(sid);
    if (ppid == kPpidDcep) {
      if (auto open = read_open(bytes)) {
        // The peer opens channels with the ids of its own DTLS role only.
        bool theirs = (sid % 2 == 0) != dtls_client;
        // As DTLS server we accept even ids: 4 gives true != false and passes, 5 gives false !=
        // false and is refused. A second open request for an id in use is ignored, so it can't
        // replace a live channel.
        if (found != channels.end() || !theirs) return;
        auto channel = std::make_shared<DataChannel::State>(executor);
        channel->label = open->label;
        channel->options.ordered = open->ordered;
        if (open->reliability == Reliability::Retransmits) {
          // The request carries 32 bits but the option holds 16. Clamping turns 70000 into 65535,
          // where a plain cast would give 4464.
          channel->options.max_retransmits = static_cast<std::uint16_t>(
              std::min<std::uint32_t>(open->reliability_parameter, 0xffff));
        } else if (open->reliability == Reliability::Lifetime) {
          channel->options.max_packet_lifetime_ms = open->reliability_parameter;
        }
        channel->sid = sid;
        channel->open = true;
        channels[sid] = channel;
        // Acknowledged before the handler learns of the channel, so that data the handler sends at
        // once comes after the acknowledgement.
        send_now(*channel, kPpidDcep, write_ack());
        // Queued before the handler runs, so ChannelOpened is the first event the new owner reads.
        channel->push(ChannelOpened{});
        if (handler) {
          handler->on_data_channel(std::make_shared<DataChannel>(channel, weak_from_this()));
        }
      } else if (is_ack(bytes) && found != channels.end() && !found->second->open) {
        // A repeated acknowledgement doesn't get here, since the branch needs a channel that is
        // not open yet.
        found->second->open = true;
        found->second->push(ChannelOpened{});
      }
      return;
    }
    // Dropping data once the channel is closed keeps ChannelClosed the last event in its queue.
    if (found == channels.end() || !found->second->open || found->second->closed) return;
    switch (ppid) {
      case kPpidString:
        found->second->push(ChannelMessage{std::move(bytes), false});
        break;
      case kPpidBinary:
        found->second->push(ChannelMessage{std::move(bytes), true});
        break;
      case kPpidStringEmpty:
        // SCTP can't send an empty message, so an empty one arrives as a filler byte with its own
        // payload id. The filler is thrown away; send() below does the opposite.
        found->second->push(ChannelMessage{std::string(), false});
        break;
      case kPpidBinaryEmpty:
        found->second->push(ChannelMessage{std::string(), true});
        break;
      default:
        break;
    }
  }

  void reset_outgoing(std::uint16_t sid) {
    struct socket* s = sock.load();
    if (s == nullptr) return;
    // The struct ends in an open array of stream ids, so the buffer needs room for one more 16-bit
    // id.
    std::vector<std::uint8_t> storage(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* reset = reinterpret_cast<sctp_reset_streams*>(storage.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    // The count matters: in this request 0 would mean every stream.
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = sid;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset,
                       static_cast<socklen_t>(storage.size()));
  }

  // The peer has reset its side. If it started the close, our side is reset in reply and the user
  // gets ChannelClosed. If we started it, both flags are already set and only the id is freed. An
  // unknown id is ignored.
  void on_stream_reset(std::uint16_t sid) {
    auto found = channels.find(sid);
    if (found == channels.end()) return;
    auto channel = found->second;
    channels.erase(found);
    if (!channel->reset_sent) {
      channel->reset_sent = true;
      reset_outgoing(sid);
    }
    if (!channel->closed) {
      channel->closed = true;
      channel->push(ChannelClosed{});
    }
  }

  // A pending channel has no id, so it just leaves the list. An open one resets its outgoing
  // stream, and the peer's reset in return completes the close.
  void close_channel(const std::shared_ptr<DataChannel::State>& channel) {
    if (channel->closed) return;
    channel->closed = true;
    channel->push(ChannelClosed{});
    std::erase(pending_channels, channel);
    if (channel->sid && !channel->reset_sent) {
      channel->reset_sent = true;
      reset_outgoing(*channel->sid);
      // The id stays taken until the peer resets its side too.
    }
  }

  // ---- ICE thread side ----

  void send_datagrams(const std::vector<std::string>& datagrams, NiceAgent* agent_ref) {
    if (agent_ref == nullptr) return;
    for (const std::string& datagram : datagrams) {
      // The result is not looked at: a lost datagram is made good by the DTLS handshake timer or
      // by SCTP's own retransmission.
      nice_agent_send(agent_ref, stream, 1, static_cast<guint>(datagram.size()), datagram.data());
    }
  }

  // After a DTLS step on the ICE thread: send, re-arm the timer, react to what happened.
  void after_dtls(DtlsOutput out, std::optional<std::chrono::milliseconds> timeout) {
    // Call without dtls_mutex. start_sctp() and usrsctp_conninput() can make usrsctp send at once
    // on this thread, and send_sctp_packet() then takes that mutex itself.
    send_datagrams(out.datagrams, agent);
    arm_dtls_timer(timeout);
    if (out.failed) {
      post([](Core& core) { core.set_state(ConnectionState::Failed); });
      return;
    }
    if (out.connected) {
      dtls_ever_connected = true;
      // Comes before the plaintext loop, so that a packet decrypted in the same step as the end of
      // the handshake already finds a socket.
      start_sctp();
    }
    for (const std::string& packet : out.plaintext) {
      // Never inside usrsctp's output callback: this runs from libnice's receive callback.
      if (sock_ice != nullptr) {
        usrsctp_conninput(reinterpret_cast<void*>(address), packet.data(), packet.size(), 0);
      }
    }
    if (out.closed) post([](Core& core) { core.set_state(ConnectionState::Closed); });
  }

  void arm_dtls_timer(std::optional<std::chrono::milliseconds> timeout) {
    // At most one timer exists: the old one is destroyed before a new one is made, and an empty
    // timeout just stops it. Besides GLib's reference we hold our own, so both destroy and unref
    // are needed.
    if (dtls_timer != nullptr) {
      g_source_destroy(dtls_timer);
      g_source_unref(dtls_timer);
      dtls_timer = nullptr;
    }
    if (!timeout) return;
    // A timer that is already due waits 1 ms and still goes through the main loop.
    dtls_timer = g_timeout_source_new(static_cast<guint>(std::max<long>(timeout->count(), 1)));
    g_source_set_callback(
        dtls_timer,
        [](gpointer data) -> gboolean {
          auto* core = static_cast<Core*>(data);
          // Our reference is dropped and the field cleared first, because on_dtls_timeout() arms
          // the next timer through the same field.
          g_source_unref(core->dtls_timer);
          core->dtls_timer = nullptr;
          core->on_dtls_timeout();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(dtls_timer, ice->context());
  }

  void on_dtls_timeout() {
    DtlsOutput out;
    std::optional<std::chrono::milliseconds> timeout;
    {
      // The session itself isn't thread-safe, and usrsctp's threads encrypt with it at the same
      // time. The results are copied out so that they can be handled after the lock is gone.
      std::lock_guard lock(dtls_mutex);
      if (!dtls) return;
      out = dtls->on_timeout();
      timeout = dtls->timeout();
    }
    after_dtls(std::move(out), timeout);
  }

  void ensure_dtls() {
    std::lock_guard lock(dtls_mutex);
    // Without the remote description there is no fingerprint to check the peer against, so no
    // session is made. A datagram that comes this early is dropped, and the peer's handshake timer
    // sends it again.
    if (dtls || !ice_remote) return;
    dtls = std::make_unique<DtlsSession>(identity, ice_client, ice_remote->fingerprint);
    send_agent = agent;
    // A reference of its own lets output threads use the agent while teardown() gives up the main
    // one.
    g_object_ref(send_agent);
  }

  void on_component_state(guint state_in) {
    if (state_in == NICE_COMPONENT_STATE_CONNECTED || state_in == NICE_COMPONENT_STATE_READY) {
      bool fresh = false;
      {
        std::lock_guard lock(dtls_mutex);
        fresh = !dtls;
      }
      // ICE reports connected and then ready; the handshake must start only for the first of them.
      if (!fresh) return;
      ensure_dtls();
      DtlsOutput out;
      std::optional<std::chrono::milliseconds> timeout;
      {
        std::lock_guard lock(dtls_mutex);
        if (!dtls) return;
        out = dtls->start();
        timeout = dtls->timeout();
      }
      after_dtls(std::move(out), timeout);
    } else if (state_in == NICE_COMPONENT_STATE_FAILED) {
      // Read here because the flag belongs to the ICE thread; the posted task carries the value,
      // not the field.
      bool lost = dtls_ever_connected;
      post([lost](Core& core) {
        core.set_state(lost ? ConnectionState::Disconnected : ConnectionState::Failed);
      });
    }
  }

  void on_datagram(std::string_view datagram) {
    if (datagram.empty()) return;
    // DTLS records start with a content type in this range: 22 for the handshake, 23 for
    // application data. A first byte of 1 or 128 belongs to another protocol and is dropped.
    auto first = static_cast<unsigned char>(datagram[0]);
    if (first < 20 || first > 63) return;  // only DTLS rides here; libnice took STUN
    ensure_dtls();
    DtlsOutput out;
    std::optional<std::chrono::milliseconds> timeout;
    {
      std::lock_guard lock(dtls_mutex);
      if (!dtls) return;
      out = dtls->receive(datagram);
      timeout = dtls->timeout();
    }
    after_dtls(std::move(out), timeout);
  }

  void start_sctp() {
    if (sctp_started) return;
    sctp_started = true;
    {
      std::lock_guard lock(registry_mutex);
      // Must be in place before the socket connects, since usrsctp finds the connection through
      // this table for its very first packet.
      registry[address] = weak_from_this();
    }
    void* conn = reinterpret_cast<void*>(address);
    usrsctp_register_address(conn);
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_receive,
                                      sctp_send_ready, kSendThreshold, conn);
    if (s == nullptr) {
      post([](Core& core) { core.set_state(ConnectionState::Failed); });
      return;
    }
    // A full send buffer must fail with an error that send() can wait on, not block the executor.
    usrsctp_set_non_blocking(s, 1);
    // Linger with zero time makes closing abort the association instead of waiting for the peer to
    // take the remaining data.
    linger no_linger{1, 0};
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    // Closing a data channel is a stream reset, so the association has to allow these requests.
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    int one = 1;
    // Sends small messages at once instead of holding them back to be bundled.
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
    // Without this the stream id and payload id would not reach sctp_receive, and messages could
    // not be assigned to channels.
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one);
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                               SCTP_SEND_FAILED_EVENT, SCTP_REMOTE_ERROR}) {
      sctp_event event{};
      event.se_assoc_id = SCTP_ALL_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    // Both directions ask for the same number of streams that next_sid() hands out; SCTP settles
    // on the smaller wish of the two ends.
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    int buffer = kSocketBuffer;
    usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = conn;
    // Both ends carry the same connection number, because DTLS already fixes who the peer is; only
    // the ports can differ.
    sockaddr_conn peer = local;
    peer.sconn_port = htons(ice_remote->sctp_port);
    sock_ice = s;
    // Stored before connecting: as soon as the association is up, the executor opens the pending
    // channels and reads this pointer.
    sock.store(s);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      post([](Core& core) { core.set_state(ConnectionState::Failed); });
      return;
    }
    // Both peers connect and neither listens; SCTP merges the two attempts into one association.
    int connected = usrsctp_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // On a non-blocking socket "in progress" is the normal answer. Success is reported later by
    // SCTP_COMM_UP.
    if (connected < 0 && errno != EINPROGRESS) {
      post([](Core& core) { core.set_state(ConnectionState::Failed); });
      return;
    }
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &peer, sizeof peer);
    // Path MTU discovery is replaced by the fixed size. This is set after connecting because the
    // option is addressed to the peer, which the association must already know.
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  }

  void apply_remote_if_ready() {
    // Called both when gathering ends and when the remote description arrives; whichever comes
    // second gets past this test, and the flag makes it happen once.
    if (ice_remote_applied || !ice_gathered || !ice_remote || agent == nullptr) return;
    ice_remote_applied = true;
    nice_agent_set_remote_credentials(agent, stream, ice_remote->ice_ufrag.c_str(),
                                      ice_remote->ice_pwd.c_str());
    GSList* candidates = nullptr;
    for (const std::string& line : ice_remote->candidates) {
      // Candidates are kept without the "a=" prefix, which libnice's parser expects. One it can't
      // read is skipped, so the others can still connect.
      std::string sdp = "a=" + line;
      NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent, stream, sdp.c_str());
      if (candidate == nullptr) continue;
      candidate->component_id = 1;
      candidates = g_slist_append(candidates, candidate);
    }
    if (candidates != nullptr) {
      nice_agent_set_remote_candidates(agent, stream, 1, candidates);
    }
    // libnice copies what it takes, so the list and its candidates remain ours to free.
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

  // Releases SCTP, DTLS and ICE. Runs on the ICE thread, once.
  void teardown() {
    // First the timer, since its callback holds a raw pointer to this Core.
    arm_dtls_timer(std::nullopt);
    if (sock_ice != nullptr) {
      // dtls_mutex must not be held here, because the abort passes through send_sctp_packet(). For
      // the same reason the registry entry is erased only further down: without it the abort would
      // not find its connection.
      usrsctp_close(sock_ice);  // no linger: an ABORT goes out while DTLS still stands
      sock_ice = nullptr;
      sock.store(nullptr);
    }
    if (sctp_started) {
      usrsctp_deregister_address(reinterpret_cast<void*>(address));
      std::lock_guard lock(registry_mutex);
      registry.erase(address);
    }
    DtlsOutput out;
    NiceAgent* agent_ref = nullptr;
    {
      std::lock_guard lock(dtls_mutex);
      // The close_notify is made while the session still exists and sent below, before the stream
      // is removed from the agent.
      if (dtls) out = dtls->shutdown();
      dtls.reset();
      agent_ref = send_agent;
      send_agent = nullptr;
    }
    send_datagrams(out.datagrams, agent);
    if (agent_ref != nullptr) g_object_unref(agent_ref);
    if (agent != nullptr) {
      // The receive callback and the signal handlers carry this Core as a raw pointer, so they are
      // detached before the Core may go away.
      nice_agent_attach_recv(agent, stream, 1, ice->context(), nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent, this);
      nice_agent_remove_stream(agent, stream);
      g_object_unref(agent);
      agent = nullptr;
    }
  }

  // ---- usrsctp threads ----

  void send_sctp_packet(std::string_view packet) {
    DtlsOutput out;
    NiceAgent* agent_ref = nullptr;
    {
      std::lock_guard lock(dtls_mutex);
      // Before the handshake is finished, or after teardown, the packet is dropped without an
      // error.
      if (!dtls || !dtls->connected() || send_agent == nullptr) return;
      out = dtls->send(packet);
      agent_ref = send_agent;
      // The extra reference is taken under the lock and keeps the agent alive through the send
      // below, which runs without dtls_mutex so that the lock isn't held while libnice takes its
      // own.
      g_object_ref(agent_ref);
    }
    send_datagrams(out.datagrams, agent_ref);
    g_object_unref(agent_ref);
  }

  // Joins the pieces of one message, stream by stream, and posts it when the end flag comes.
  // Pieces of 1000 and 500 bytes give a single on_message() call with 1500. The lock is released
  // before posting.
  void on_sctp_data(std::uint16_t sid, std::uint32_t ppid, std::string_view bytes, bool end) {
    std::string whole;
    {
      std::lock_guard lock(partial_mutex);
      auto& piece = partial[sid];
      piece.append(bytes);
      if (!end) return;
      whole = std::move(piece);
      // Removed after the move, so that the stream's next message starts from an empty string.
      partial.erase(sid);
    }
    post([sid, ppid, whole = std::move(whole)](Core& core) mutable {
      core.on_message(sid, ppid, std::move(whole));
    });
  }

  void on_sctp_notification(std::string_view bytes) {
    if (bytes.size() < sizeof(sctp_notification::sn_header)) return;
    const auto* notification = reinterpret_cast<const sctp_notification*>(bytes.data());
    switch (notification->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        switch (notification->sn_assoc_change.sac_state) {
          case SCTP_COMM_UP:
            post([](Core& core) { core.on_association_up(); });
            break;
          case SCTP_COMM_LOST:
          case SCTP_SHUTDOWN_COMP:
          case SCTP_CANT_STR_ASSOC:
            post([](Core& core) { core.set_state(ConnectionState::Closed); });
            break;
          default:
            break;
        }
        break;
      case SCTP_SHUTDOWN_EVENT:
        post([](Core& core) { core.set_state(ConnectionState::Closed); });
        break;
      case SCTP_STREAM_RESET_EVENT: {
        const auto& reset = notification->sn_strreset_event;
        // Only the peer's reset of its sending side counts; the notice that our own reset has been
        // carried out is passed over.
        if ((reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) break;
        // The ids fill the space after the fixed part: a length 4 bytes beyond the struct's size
        // means two ids.
        std::size_t count =
            (reset.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        std::vector<std::uint16_t> sids;
        for (std::size_t i = 0; i < count; ++i) sids.push_back(reset.strreset_stream_list[i]);
        // The ids are copied out because the notification's buffer is freed as soon as the
        // callback returns.
        post([sids = std::move(sids)](Core& core) {
          for (std::uint16_t sid : sids) core.on_stream_reset(sid);
        });
        break;
      }
      default:
        break;
    }
  }
};

namespace {

// May run on usrsctp's timer thread, on the executor during a send, or on the ICE thread. It
// reports success even if the connection is gone, as SCTP treats a missing packet like any other
// loss.
int sctp_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (auto core = lookup(address)) {
    core->send_sctp_packet(std::string_view(static_cast<const char*>(buffer), length));
  }
  return 0;
}

int sctp_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                 struct sctp_rcvinfo info, int flags, void* ulp_info) {
  auto core = lookup(ulp_info);
  // No data means that the socket has reached its end, so there is no buffer to free either.
  if (data == nullptr) {
    if (core) core->post([](Core& c) { c.set_state(ConnectionState::Closed); });
    return 1;
  }
  std::string_view bytes(static_cast<const char*>(data), length);
  if (core) {
    if ((flags & MSG_NOTIFICATION) != 0) {
      core->on_sctp_notification(bytes);
    } else {
      core->on_sctp_data(info.rcv_sid, ntohl(info.rcv_ppid), bytes, (flags & MSG_EOR) != 0);
    }
  }
  // usrsctp hands over ownership of the buffer, so it is freed even when the connection is no
  // longer found.
  std::free(data);
  return 1;
}

int sctp_send_ready(struct socket*, std::uint32_t, void* ulp_info) {
  if (auto core = lookup(ulp_info)) {
    core->post([](Core& c) { wake(c.send_waiters); });
  }
  return 0;
}

// Runs `work` on the ICE thread and resumes the caller on the executor with its result;
// nothing when the ICE thread has stopped. A plain function, so that no coroutine frame holds
// the work across the suspension.
template <class T>
auto on_ice(Core& core, std::function<T()> work) {
  // Copied out of the Core so that the lambda doesn't refer to it. The work itself often holds a
  // raw Core pointer, so the caller must keep the Core alive until it resumes.
  IceThread* ice = core.ice;
  asio::any_io_executor executor = core.executor;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [ice, executor, work = std::move(work)](auto handler) mutable {
        // The completion handler can only be moved, while std::function needs something it can
        // copy; the shared pointer bridges the two.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        bool posted = ice->post([work = std::move(work), shared, executor]() mutable {
          std::optional<T> result = work();
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        });
        if (!posted) {
          // Also posted and not called directly, so the caller resumes from the executor on both
          // paths.
          asio::post(executor, [shared]() mutable { std::move (*shared)(std::optional<T>()); });
        }
      },
      asio::use_awaitable);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // Runs on the ICE thread, so it may touch the ICE-side fields directly and posts the rest.
  core->ice_gathered = true;
  core->apply_remote_if_ready();
  // The candidates were posted before this, so the executor has added them all by the time the
  // handler hears "complete".
  core->post([](Core& c) { c.set_gathering(GatheringState::Complete); });
}

void on_new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* core = static_cast<Core*>(data);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (sdp == nullptr) return;
  std::string line(sdp);
  g_free(sdp);
  // Stored as the bare attribute value, the form in which remote candidates are kept too.
  if (line.starts_with("a=")) line.erase(0, 2);
  core->post([line = std::move(line)](Core& c) { c.local_candidates.push_back(line); });
}

void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  static_cast<Core*>(data)->on_component_state(state);
}

void on_receive(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
  static_cast<Core*>(data)->on_datagram(std::string_view(buffer, length));
}

}  // namespace

// ---- PeerConnection ----

namespace {

// A description read and held to the signaling state: an offer only before any other, an
// answer only to the other side's offer. `local` for our own.
std::expected<DataSection, Error> accept_description(const Core& core,
                                                     const SessionDescription& description,
                                                     bool local) {
  if (core.closing) return std::unexpected(Error::PeerConnectionClosed);
  auto section = read_sdp(description.sdp);
  if (!section) return std::unexpected(section.error());
  const std::optional<SdpType>& mine = local ? core.local_type : core.remote_type;
  const std::optional<SdpType>& theirs = local ? core.remote_type : core.local_type;
  bool offer = description.type == SdpType::Offer;
  // Each side sets one description only, so there is no renegotiation. A first offer passes with
  // both sides empty; an answer needs an offer from the other side; a second offer from either
  // side is refused.
  if (mine || (offer && theirs) || (!offer && theirs != SdpType::Offer)) {
    return std::unexpected(Error::WrongSignalingState);
  }
  return section;
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  // A connection dropped without close() is still released on the ICE thread.
  if (!core_->torn_down && !core_->closing) {
    core_->closing = true;
    // The handler belongs to the executor's side and is let go here, so events still under way
    // reach nobody.
    core_->handler.reset();
    auto core = core_;
    asio::any_io_executor executor = core->executor;
    core->ice->post([core, executor]() mutable {
      core->teardown();
      // The last reference is moved back to the executor. The Core holds the stack, and if it died
      // on the ICE thread the stack's destructor could make that thread join itself.
      asio::post(executor, [core = std::move(core)] {});
    });
  }
}

asio::awaitable<std::expected<std::shared_ptr<PeerConnection>, Error>> PeerConnection::create(
    std::shared_ptr<Stack> stack, Configuration configuration,
    std::shared_ptr<EventHandler> handler, std::vector<std::string> local_udp_addresses) {
  if (!handler) co_return std::unexpected(Error::NoEventHandler);
  if (!stack) co_return std::unexpected(Error::DriverStopped);
  std::vector<LocalAddress> addresses;
  for (const std::string& text : local_udp_addresses) {
    auto address = parse_local_address(text);
    if (!address) co_return std::unexpected(Error::InvalidLocalAddress);
    addresses.push_back(*address);
  }
  start_usrsctp_once();

  // libnice wants the STUN server as an address: resolve a name first, off the engine thread.
  std::optional<StunServer> stun = first_stun(configuration);
  if (stun) {
    boost::system::error_code ec;
    // A host that already is an address needs no lookup; the error code tells the two apart.
    asio::ip::make_address(stun->host, ec);
    if (ec) {
      asio::ip::udp::resolver resolver(stack->executor());
      auto [error, results] = co_await resolver.async_resolve(
          stun->host, std::to_string(stun->port), asio::as_tuple(asio::use_awaitable));
      if (error || results.empty()) {
        // A name that can't be resolved doesn't fail the connection: it goes on without STUN, with
        // host candidates only.
        stun.reset();
      } else {
        stun->host = results.begin()->endpoint().address().to_string();
      }
    }
  }

  auto core = std::make_shared<Core>(stack, std::move(handler));
  Core* raw = core.get();
  // Runs on the ICE thread while this coroutine waits and keeps the Core alive, so the raw pointer
  // holds.
  std::function<bool()> make_agent = [raw, addresses, stun]() -> bool {
    NiceAgent* agent = nice_agent_new_full(raw->ice->context(), NICE_COMPATIBILITY_RFC5245,
                                           NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (agent == nullptr) return false;
    // No UPnP port mapping and no TCP candidates: UDP host and server-reflexive only.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    if (stun) {
      g_object_set(agent, "stun-server", stun->host.c_str(), "stun-server-port",
                   static_cast<guint>(stun->port), nullptr);
    }
    std::uint16_t port = 0;
    for (const LocalAddress& address : addresses) {
      port = address.port;
      NiceAddress nice;
      nice_address_init(&nice);
      nice_address_set_from_string(&nice, address.ip.c_str());
      // 0.0.0.0 (or ::) means every interface, which libnice finds by itself.
      if (!nice_address_is_valid(&nice) || address.ip == "0.0.0.0" || address.ip == "::") {
        continue;
      }
      nice_agent_add_local_address(agent, &nice);
    }
    guint stream = nice_agent_add_stream(agent, 1);
    // 0 is libnice's sign of failure. Nothing is attached yet, so dropping the agent is all the
    // cleanup needed.
    if (stream == 0) {
      g_object_unref(agent);
      return false;
    }
    nice_agent_set_stream_name(agent, stream, "application");
    // Lowest and highest are the same, which pins the one component to the port asked for. With 0
    // libnice is free to choose.
    if (port != 0) nice_agent_set_port_range(agent, stream, 1, port, port);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
    // Written on the ICE thread but read on the executor only after on_ice() has resumed there, so
    // no lock is needed.
    raw->ufrag = ufrag != nullptr ? ufrag : "";
    raw->pwd = pwd != nullptr ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), raw);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), raw);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_component_state), raw);
    nice_agent_attach_recv(agent, stream, 1, raw->ice->context(), on_receive, raw);
    // Set at the end: a non-null agent tells the other ICE-thread code that the agent is fully set
    // up.
    raw->agent = agent;
    raw->stream = stream;
    return true;
  };
  std::optional<bool> made = co_await on_ice<bool>(*core, std::move(make_agent));
  // An empty result means that the ICE thread had stopped and the work did not run; false means
  // that it ran and libnice refused.
  if (!made) {
    core->torn_down = true;
    co_return std::unexpected(Error::DriverStopped);
  }
  if (!*made) {
    core->torn_down = true;
    co_return std::unexpected(Error::IceAgentFailed);
  }
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

asio::awaitable<std::expected<SessionDescription, Error>> PeerConnection::create_offer() {
  Core& core = *core_;
  if (core.closing) co_return std::unexpected(Error::PeerConnectionClosed);
  if (core.remote_type || core.local_type == SdpType::Answer) {
    co_return std::unexpected(Error::WrongSignalingState);
  }
  DataSection section = core.local_section();
  section.setup = DtlsSetup::ActPass;
  // The offer lists no candidates, as gathering starts only with set_local_description(). Read
  // local_description() afterwards for the complete text.
  co_return SessionDescription{SdpType::Offer, write_sdp(section, core.session_id)};
}

asio::awaitable<std::expected<SessionDescription, Error>> PeerConnection::create_answer() {
  Core& core = *core_;
  if (core.closing) co_return std::unexpected(Error::PeerConnectionClosed);
  if (core.remote_type != SdpType::Offer) co_return std::unexpected(Error::WrongSignalingState);
  DataSection section = core.local_section();
  // The answer has to repeat the offer's mid, so that the peer can match the two sections.
  section.mid = core.remote->mid;
  section.setup = DtlsSetup::Active;
  co_return SessionDescription{SdpType::Answer, write_sdp(section, core.session_id)};
}

asio::awaitable<std::expected<void, Error>> PeerConnection::set_local_description(
    SessionDescription description) {
  Core& core = *core_;
  auto section = accept_description(core, description, true);
  if (!section) co_return std::unexpected(section.error());
  bool offer = description.type == SdpType::Offer;
  // Recorded before the first suspension, so a second call made meanwhile is refused by
  // accept_description().
  core.local_type = description.type;
  core.local_mid = section->mid;
  Core* raw = core_.get();
  bool client = core.dtls_client;
  std::function<bool()> gather = [raw, offer, client]() -> bool {
    if (raw->agent == nullptr) return false;
    // The offering side controls the choice of the ICE pair; the roles must differ between the two
    // peers.
    g_object_set(raw->agent, "controlling-mode", offer ? TRUE : FALSE, nullptr);
    // As answerer the role is already known from the remote offer. As offerer it depends on the
    // answer, and set_remote_description() sets it.
    if (!offer) raw->ice_client = client;
    return nice_agent_gather_candidates(raw->agent, raw->stream) != FALSE;
  };
  std::optional<bool> gathering = co_await on_ice<bool>(core, std::move(gather));
  if (!gathering) co_return std::unexpected(Error::DriverStopped);
  if (!*gathering) co_return std::unexpected(Error::IceAgentFailed);
  // Gathering may have finished before this coroutine resumes; testing for New keeps Complete from
  // going back to Gathering.
  if (core.gathering == GatheringState::New) core.set_gathering(GatheringState::Gathering);
  // Connecting needs both descriptions, so the setter that comes second makes the change.
  if (core.remote_type) core.set_state(ConnectionState::Connecting);
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> PeerConnection::set_remote_description(
    SessionDescription description) {
  Core& core = *core_;
  auto section = accept_description(core, description, false);
  if (!section) co_return std::unexpected(section.error());
  bool offer = description.type == SdpType::Offer;
  // The answerer is the DTLS client (we answer "active"); as offerer we are the client only
  // when the answer says "passive".
  core.dtls_client = offer || section->setup == DtlsSetup::Passive;
  core.remote = *section;
  core.remote_type = description.type;
  Core* raw = core_.get();
  DataSection remote = *section;
  bool client = core.dtls_client;
  std::function<bool()> apply = [raw, remote, client]() -> bool {
    raw->ice_client = client;
    // ICE credentials and candidates may have to wait for gathering to end; in that case
    // on_gathering_done() applies them.
    raw->ice_remote = remote;
    raw->apply_remote_if_ready();
    return true;
  };
  std::optional<bool> applied = co_await on_ice<bool>(core, std::move(apply));
  if (!applied) co_return std::unexpected(Error::DriverStopped);
  if (core.local_type) core.set_state(ConnectionState::Connecting);
  co_return std::expected<void, Error>{};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  const Core& core = *core_;
  if (!core.local_type) return std::nullopt;
  // Built anew at each call, so the text grows with the candidates found so far and is complete
  // only once gathering is.
  DataSection section = core.local_section();
  section.candidates = core.local_candidates;
  return SessionDescription{*core.local_type, write_sdp(section, core.session_id)};
}

std::expected<std::shared_ptr<DataChannel>, Error> PeerConnection::create_data_channel(
    std::string label, DataChannelOptions options) {
  Core& core = *core_;
  if (core.closing || core.state == ConnectionState::Closed ||
      core.state == ConnectionState::Failed) {
    return std::unexpected(Error::PeerConnectionClosed);
  }
  // The open request stores the label's length in 16 bits, so 65535 bytes is the longest possible
  // label.
  if (label.size() > 0xffff) return std::unexpected(Error::InvalidLabel);
  auto channel = std::make_shared<DataChannel::State>(core.executor);
  channel->label = std::move(label);
  channel->options = options;
  if (core.association_up) {
    core.open_channel(channel);
  } else {
    core.pending_channels.push_back(channel);
  }
  return std::make_shared<DataChannel>(channel, core_);
}

ConnectionState PeerConnection::connection_state() const {
  return core_->state;
}

asio::awaitable<void> PeerConnection::close() {
  // A local reference keeps the Core alive across the waits, even if the connection object is
  // destroyed meanwhile.
  auto core = core_;
  if (core->torn_down) co_return;
  if (core->closing) {
    while (!core->torn_down && core->teardown_done) co_await core->teardown_done->wait();
    co_return;
  }
  core->closing = true;
  core->teardown_done = std::make_unique<util::Notifier>(core->executor);
  // Done while the handler is still set, so it hears of the change to Closed. This also closes the
  // channels and wakes the blocked senders before the socket goes.
  core->set_state(ConnectionState::Closed);
  core->close_channels();
  Core* raw = core.get();
  std::function<bool()> teardown = [raw]() -> bool {
    raw->teardown();
    return true;
  };
  std::optional<bool> done = co_await on_ice<bool>(*core, std::move(teardown));
  (void)done;
  // Set even if the ICE thread had already stopped, so that other callers waiting in close() don't
  // wait forever.
  core->torn_down = true;
  core->teardown_done->notify_all();
  // Dropped last, which also breaks a reference cycle if the handler holds the connection.
  core->handler.reset();
}

// ---- DataChannel ----

DataChannel::DataChannel(std::shared_ptr<State> state, std::weak_ptr<PeerConnection::Core> core)
    : state_(std::move(state)), core_(std::move(core)) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
  return state_->label;
}
bool DataChannel::ordered() const {
  return state_->options.ordered;
}
std::optional<std::uint16_t> DataChannel::max_retransmits() const {
  return state_->options.max_retransmits;
}
std::optional<std::uint32_t> DataChannel::max_packet_lifetime_ms() const {
  return state_->options.max_packet_lifetime_ms;
}

asio::awaitable<std::expected<void, Error>> DataChannel::send(std::string bytes) {
  // Local references, so the call can finish after its DataChannel is destroyed during a wait.
  auto state = state_;
  auto core = core_.lock();
  if (!core || core->closing) co_return std::unexpected(Error::PeerConnectionClosed);
  if (!state->open || state->closed) co_return std::unexpected(Error::ChannelNotOpen);
  // The peer's limit from its description applies once it is known, ours until then.
  std::size_t limit = core->remote ? core->remote->max_message_size : kMaxMessageSize;
  if (bytes.size() > limit) co_return std::unexpected(Error::MessageTooLarge);
  std::uint32_t ppid = kPpidBinary;
  if (bytes.empty()) {
    // One zero byte stands for the empty message; the payload id tells the peer to ignore it.
    ppid = kPpidBinaryEmpty;
    bytes.assign(1, '\0');
  }
  for (;;) {
    // Tested in each round, because the channel or the connection may have closed while this
    // coroutine slept.
    if (core->closing || state->closed) co_return std::unexpected(Error::ChannelNotOpen);
    if (core->send_now(*state, ppid, bytes) == 0) co_return std::expected<void, Error>{};
    // Only a full buffer is worth waiting for. errno is read right after send_now(), before
    // another call can change it.
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOBUFS) {
      co_return std::unexpected(Error::SendFailed);
    }
    asio::steady_timer timer(core->executor, kSendRetry);
    // The timer lives in this coroutine's frame. It ends when sctp_send_ready wakes it or after 50
    // ms, and both lead to another try.
    core->send_waiters.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Must come before the timer goes out of scope, or wake() would be left with a dangling
    // pointer.
    std::erase(core->send_waiters, &timer);
  }
}

asio::awaitable<std::optional<ChannelEvent>> DataChannel::next_event() {
  auto state = state_;
  while (state->events.empty()) {
    // Events still queued at the close are delivered first: a reader gets its messages, then
    // ChannelClosed once, and from then on an empty result.
    if (state->end_returned || (state->closed && state->events.empty())) co_return std::nullopt;
    co_await state->notifier.wait();
  }
  ChannelEvent event = std::move(state->events.front());
  state->events.pop_front();
  if (std::holds_alternative<ChannelClosed>(event)) state->end_returned = true;
  co_return event;
}

void DataChannel::close() {
  auto core = core_.lock();
  // With the connection gone there is no stream to reset, but the reader still has to see its
  // ChannelClosed.
  if (!core) {
    if (!state_->closed) {
      state_->closed = true;
      state_->push(ChannelClosed{});
    }
    return;
  }
  core->close_channel(state_);
}

// ---- Stack ----

std::expected<std::shared_ptr<Stack>, Error> Stack::start(asio::any_io_executor executor) {
  // Made first, so that a failure returns before a thread has been started.
  auto identity = DtlsIdentity::make();
  if (!identity) return std::unexpected(identity.error());
  start_usrsctp_once();
  auto stack = std::shared_ptr<Stack>(new Stack());
  stack->executor_ = std::move(executor);
  stack->identity_ = std::move(*identity);
  stack->ice_ = std::make_unique<IceThread>();
  return stack;
}

Stack::~Stack() {
  stop();
}

void Stack::stop() {
  // Joins the ICE thread, so it must not be called from that thread. A second call, such as the
  // destructor's, does nothing more.
  if (ice_) ice_->stop();
}

}  // namespace rovedizi::preview::webrtc
