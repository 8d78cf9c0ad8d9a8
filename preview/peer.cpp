/*
 * Carries preview streams between devices over WebRTC data channels, keeping at most one peer per
 * device in `peers_`. A stream request enters at open_peer_stream, whose open_steps loop uses a
 * live multiplexer or asks for a link and waits. Incoming signals enter at handle_signal, which
 * checks them and then starts, answers or completes a session. When a channel opens, Events puts
 * the multiplexer into the peer's slot, raises the shared generation count and wakes the waiting
 * loops. `peers_lock_` and `requests_lock_` are taken one after the other, never nested.
 */
#include "preview/peer.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "preview/webrtc/stack.h"
#include "util/task_tracker.h"
#include "util/uuid.h"
#include "util/watch.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Outbox and WebRtc take their text from the error they carry; the other cases have fixed texts.
// The switch has no default, so a compiler can warn about a case that was added without one.
std::string to_string(const PeerError& error) {
  using Case = PeerError::Case;
  switch (error.which) {
    case Case::BadPairing:
      return "invalid preview pairing";
    case Case::BadOfferSender:
      return "invalid preview offer sender";
    case Case::BadAnswerSender:
      return "invalid preview answer sender";
    case Case::BadInitiator:
      return "invalid preview initiator";
    case Case::UnknownSignal:
      return "unknown preview signaling message";
    case Case::Stopped:
      return "preview networking stopped";
    case Case::Outbox:
      return error.io.message();
    case Case::WebRtc:
      return std::string(webrtc::message(error.webrtc));
    case Case::TooManyPeers:
      return "too many preview peers";
    case Case::GatheringStopped:
      return "preview candidate gathering stopped";
    case Case::NoLocalSdp:
      return "missing local preview SDP";
    case Case::NoCandidates:
      return "No local preview connection candidates are available";
    case Case::UnexpectedAnswer:
      return "unexpected preview answer";
    case Case::StaleAnswer:
      return "stale preview answer";
    case Case::MissingAnswer:
      return "missing answer";
    case Case::MissingOffer:
      return "missing offer";
    case Case::Unreachable:
      return std::string(kUnreachableDevice);
  }
  return {};
}

// Device ids, compared as strings, fix each side's role, so two devices cannot both offer. Between
// `a` and `b`, only `a` may send an offer, and only `b` may send an answer or a connect, which
// asks `a` to offer. A missing description in an offer or answer passes here and is refused later
// in answer_signal.
std::expected<void, PeerError> check_signal(std::string_view own, std::string_view from,
                                            const Signal& signal) {
  using Case = PeerError::Case;
  auto refuse = [](Case which) { return std::unexpected(PeerError{which}); };
  // A session id of exactly 128 bytes still passes. Equal ids are refused first, so below one side
  // is strictly lower.
  if (from == own || signal.session.empty() || signal.session.size() > 128)
    return refuse(Case::BadPairing);
  if (signal.kind == "offer") {
    if (!(from < own)) return refuse(Case::BadOfferSender);
  } else if (signal.kind == "answer") {
    if (!(from > own)) return refuse(Case::BadAnswerSender);
  } else if (signal.kind == "connect") {
    // A connect only asks for an offer, so one that carries a description is refused under the
    // same case as a wrong sender.
    if (!(own < from) || signal.sdp) return refuse(Case::BadInitiator);
  } else {
    return refuse(Case::UnknownSignal);
  }
  return {};
}

namespace {

using Case = PeerError::Case;

std::unexpected<PeerError> peer_failed(Case which) {
  return std::unexpected(PeerError{which});
}

std::unexpected<PeerError> stack_failed(webrtc::Error error) {
  return std::unexpected(PeerError{Case::WebRtc, error});
}

// A stream that did not open because the link to its device did not come up.
std::unexpected<StreamError> no_link(PeerError error) {
  return std::unexpected(
      StreamError{StreamError::Case::Link, {}, util::KeptError(std::move(error))});
}

using Slot = util::Watch<std::shared_ptr<MuxConnection>>;
using Gathering = util::Watch<bool>;

// The engine's connector as one peer's streams reach it: every stream on behalf of that device.
class BoundConnector : public ServiceConnector {
 public:
  // The device is fixed when the peer is made, so a stream cannot name another one.
  BoundConnector(std::string device, std::shared_ptr<ServiceConnector> inner)
      : device_(std::move(device)), inner_(std::move(inner)) {}
  asio::awaitable<std::expected<Socket, util::KeptError>> connect_for_device(
      std::optional<std::string>, std::string service) override {
    // The caller's device argument is left unnamed and unused; the bound one goes to the inner
    // connector instead.
    auto connecting = inner_->connect_for_device(device_, std::move(service));
    co_return co_await std::move(connecting);
  }

 private:
  const std::string device_;
  std::shared_ptr<ServiceConnector> inner_;
};

// Why a data channel did not carry a frame; `to_string` writes each text.
struct ChannelError {
  enum class Case {
    SendFailed,  // the channel's own error, as it reads
    Closed,      // "preview DataChannel closed"
    Oversized,   // "oversized preview DataChannel frame"
  };
  Case which;
  webrtc::Error send = {};  // SendFailed
};

std::string to_string(const ChannelError& error) {
  switch (error.which) {
    case ChannelError::Case::SendFailed:
      return std::string(webrtc::message(error.send));
    case ChannelError::Case::Closed:
      return "preview DataChannel closed";
    case ChannelError::Case::Oversized:
      return "oversized preview DataChannel frame";
  }
  return {};
}

// Wraps the channel's error as a Carrier fault, the form in which FrameTransport reports failures
// to its user.
std::unexpected<TransportError> channel_failed(ChannelError error) {
  return std::unexpected(
      TransportError{TransportError::Case::Carrier, {}, util::KeptError(std::move(error))});
}

// One data-channel message a frame.
class ChannelTransport : public FrameTransport {
 public:
  explicit ChannelTransport(std::shared_ptr<webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}
  // The transport ends its channel, so letting go of the last reference to the transport also
  // closes the link's channel.
  ~ChannelTransport() override { channel_->close(); }

  asio::awaitable<std::expected<void, TransportError>> send(std::string frame) override {
    auto sending = channel_->send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) co_return channel_failed({ChannelError::Case::SendFailed, sent.error()});
    co_return std::expected<void, TransportError>{};
  }

  // Waits for the next message and returns its bytes as one frame. Events that are neither a
  // message nor a close are skipped, which is why this loops.
  asio::awaitable<std::expected<std::string, TransportError>> recv() override {
    for (;;) {
      auto event = co_await channel_->next_event();
      // An empty result means no more events will be read here, so it is reported just like an
      // explicit close.
      if (!event || std::holds_alternative<webrtc::ChannelClosed>(*event))
        co_return channel_failed({ChannelError::Case::Closed});
      if (auto* message = std::get_if<webrtc::ChannelMessage>(&*event)) {
        // A frame of exactly kMaxFrameSize bytes is accepted; one byte more fails the receive.
        if (message->bytes.size() > kMaxFrameSize)
          co_return channel_failed({ChannelError::Case::Oversized});
        co_return std::move(message->bytes);
      }
    }
  }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

}  // namespace

// One attempt to link to one device, shared between the map and the coroutines working on it. It
// owns its Events, which hold no reference back, so the two form no cycle.
struct PeerHub::Peer {
  std::string session;
  // Null until create_peer has finished; close_peer relies on it being set.
  std::shared_ptr<webrtc::PeerConnection> connection;
  // Null until a channel has opened, and null again once the connection has ended.
  util::WatchReceiver<std::shared_ptr<MuxConnection>> slot;
  util::WatchReceiver<bool> gathered;
  std::shared_ptr<Events> events;
  // A child of the hub's token, so stopping the hub stops the peer. Events is given it too and
  // stops it when the connection ends.
  StopToken token;

  // Usable and dead are not opposites. A peer still connecting has a running token and an empty
  // slot, so it is neither: open_steps then leaves it alone and waits.
  bool usable() const {
    const auto& mux = slot.borrow();
    return !token.stopped() && mux && !mux->ended();
  }
  bool dead() const {
    // The slot is emptied when the connection ends, so after that only the stopped token marks the
    // peer as dead.
    const auto& mux = slot.borrow();
    return token.stopped() || (mux && mux->ended());
  }
};

// The peer's event handler and the state its data channel needs (the PeerContext).
class PeerHub::Events : public webrtc::EventHandler,
                        public std::enable_shared_from_this<PeerHub::Events> {
 public:
  // The generation count and the notifier are shared pointers, so a callback can report a change
  // without reaching into the hub.
  Events(asio::any_io_executor executor, std::shared_ptr<ServiceConnector> connector,
         util::WatchSender<std::shared_ptr<MuxConnection>> slot, util::WatchSender<bool> gathered,
         StopToken token, std::shared_ptr<util::Notifier> changes,
         std::shared_ptr<std::uint64_t> generation, bool initiator)
      : executor_(std::move(executor)),
        connector_(std::move(connector)),
        slot_(std::move(slot)),
        gathered_(std::move(gathered)),
        token_(std::move(token)),
        changes_(std::move(changes)),
        generation_(std::move(generation)),
        initiator_(initiator),
        tasks_(executor_) {}

  void on_ice_gathering_state_change(webrtc::GatheringState state) override {
    // Only completion is passed on, and the flag never goes back to false; create_description
    // waits for it.
    if (state == webrtc::GatheringState::Complete) gathered_.send(true);
  }
  void on_connection_state_change(webrtc::ConnectionState state) override {
    using webrtc::ConnectionState;
    // Disconnected counts as an end just like Failed and Closed, so there is no waiting for the
    // link to recover; a new peer has to be made.
    if (state != ConnectionState::Disconnected && state != ConnectionState::Failed &&
        state != ConnectionState::Closed)
      return;
    spdlog::debug("preview: peer connection ended: state={}", webrtc::state_name(state));
    // The token is stopped and the slot emptied before the wake-up, so a loop woken by notify
    // already finds the peer unusable.
    token_.stop();
    slot_.send(nullptr);
    notify();
  }
  // The answering side gets its channel here, while the offering side hands its own to attach in
  // create_peer.
  void on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override {
    attach(std::move(channel));
  }

  // The first channel carries the multiplexer; any later one is closed.
  void attach(std::shared_ptr<webrtc::DataChannel> channel) {
    // The exchange sets the flag and returns its old value in one step, so the first call sees
    // false and later ones see true.
    if (std::exchange(attached_, true)) {
      channel->close();
      return;
    }
    // shared_from_this needs an owning shared pointer to exist already, so attach must not be
    // called from the constructor.
    tasks_.spawn(channel_task(shared_from_this(), std::move(channel)), "preview data channel");
  }

  // Ends the gathering flag, so a description still waiting for it stops.
  void end_gathering() { gathered_.close(); }

 private:
  // The count goes up before the wake-up, because open_steps compares counts to notice changes
  // that came while it was not waiting.
  void notify() {
    ++*generation_;
    changes_->notify_all();
  }

  // Waits for the channel to open and then builds the multiplexer on it. Being static with `self`
  // by value, the coroutine keeps the events alive across its suspensions.
  static asio::awaitable<void> channel_task(std::shared_ptr<Events> self,
                                            std::shared_ptr<webrtc::DataChannel> channel) {
    // The channel must be ordered and without limits on resending or lifetime; otherwise frames
    // could arrive out of order or be dropped below the multiplexer.
    if (channel->label() != kPreviewChannelLabel || !channel->ordered() ||
        channel->max_retransmits() || channel->max_packet_lifetime_ms()) {
      spdlog::debug("preview: refused a data channel: label={}", channel->label());
      channel->close();
      co_return;
    }
    try {
      for (;;) {
        StopToken token = self->token_;
        // The race with the token lets a peer that never opens its channel end; index 1 means the
        // token won.
        auto raced = co_await (channel->next_event() || token.wait());
        if (raced.index() == 1) co_return;
        auto& event = std::get<0>(raced);
        if (!event || std::holds_alternative<webrtc::ChannelClosed>(*event)) co_return;
        // Anything before the opening is passed over. After it this task returns, so from then on
        // the transport is the reader of the channel's events.
        if (!std::holds_alternative<webrtc::ChannelOpened>(*event)) continue;
        // A filled slot is never overwritten here; the extra channel is closed instead.
        if (self->slot_.borrow()) {
          channel->close();
          co_return;
        }
        auto transport = std::make_shared<ChannelTransport>(channel);
        // The multiplexer gets a child token, so it stops with the peer. The initiator flag tells
        // it which of the two sides it is on.
        auto connection = new_connection(self->executor_, std::move(transport), self->connector_,
                                         self->initiator_, self->token_.child());
        // The slot is filled before notify, so a woken open_steps can borrow the connection at
        // once.
        self->slot_.send(std::move(connection));
        self->notify();
        co_return;
      }
    } catch (const std::exception&) {
      // Cancelled with the peer.
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<ServiceConnector> connector_;
  util::WatchSender<std::shared_ptr<MuxConnection>> slot_;
  util::WatchSender<bool> gathered_;
  StopToken token_;
  std::shared_ptr<util::Notifier> changes_;
  std::shared_ptr<std::uint64_t> generation_;
  const bool initiator_;
  // Set before the channel's label is checked, so a refused first channel still uses up the only
  // place.
  bool attached_ = false;
  // The data channel's task; it holds these events, so the tracker lives until it has ended.
  util::TaskTracker tasks_;
};

// The executor is copied because the locks and the notifier need it as well. No WebRTC stack is
// started here; create_peer does that on first use.
PeerHub::PeerHub(asio::any_io_executor executor, std::string device_id,
                 std::shared_ptr<SignalOutbox> outbox, std::shared_ptr<ServiceConnector> connector,
                 HubSettings settings)
    : executor_(executor),
      device_id_(std::move(device_id)),
      outbox_(std::move(outbox)),
      connector_(std::move(connector)),
      settings_(std::move(settings)),
      peers_lock_(executor),
      requests_lock_(executor),
      changes_(std::make_shared<util::Notifier>(executor)),
      generation_(std::make_shared<std::uint64_t>(0)) {}

// A destructor cannot await, so peers are not closed one by one here; shutdown does that. Stopping
// the token reaches them through their child tokens.
PeerHub::~PeerHub() {
  token_.stop();
  if (stack_) stack_->stop();
}

void PeerHub::notify_changes() {
  ++*generation_;
  changes_->notify_all();
}

bool PeerHub::usable(const std::string& device) const {
  auto found = peers_.find(device);
  return found != peers_.end() && found->second->usable();
}

// Queues one signal, giving up when the hub stops, so an outbox that makes the sender wait cannot
// hold up a shutdown.
asio::awaitable<std::expected<void, PeerError>> PeerHub::send_signal(std::string device,
                                                                     Signal signal) {
  using Result = std::expected<void, PeerError>;
  if (token_.stopped()) co_return peer_failed(Case::Stopped);
  auto queue = [](std::shared_ptr<SignalOutbox> outbox,
                  OutgoingSignal outgoing) -> asio::awaitable<error_code> {
    // as_tuple turns a failed send into a returned error code instead of an exception, so it can
    // be kept in the PeerError.
    auto [error] = co_await outbox->async_send(error_code{}, std::move(outgoing),
                                               asio::as_tuple(asio::use_awaitable));
    co_return error;
  };
  StopToken token = token_;
  auto queueing = queue(outbox_, OutgoingSignal{std::move(device), std::move(signal)});
  auto raced = co_await (std::move(queueing) || token.wait());
  if (raced.index() == 1) co_return peer_failed(Case::Stopped);
  if (error_code error = std::get<0>(raced))
    co_return std::unexpected(PeerError{Case::Outbox, {}, error});
  co_return Result{};
}

// Stopping the token first makes the peer unusable at once, and ending the gathering flag frees a
// create_description still waiting on it. The map is not touched: a closed peer may stay there,
// and its stopped token lets initiate_peer replace it.
asio::awaitable<void> PeerHub::close_peer(std::shared_ptr<Peer> peer) {
  peer->token.stop();
  peer->events->end_gathering();
  co_await peer->connection->close();
}

// Builds a peer without putting it in the map. Both callers hold `peers_lock_`, which also keeps
// two of them from starting the stack at the same time.
asio::awaitable<std::expected<std::shared_ptr<PeerHub::Peer>, PeerError>> PeerHub::create_peer(
    std::string session, std::string device, bool initiator) {
  using Result = std::expected<std::shared_ptr<Peer>, PeerError>;
  spdlog::debug("creating preview peer: initiator={}", initiator);
  if (token_.stopped()) co_return peer_failed(Case::Stopped);
  // The stack is started once and shared by all peers. A failed start leaves `stack_` null, so the
  // next call tries again.
  if (!stack_) {
    auto started = webrtc::Stack::start(executor_);
    if (!started) co_return stack_failed(started.error());
    stack_ = std::move(*started);
  }
  auto slot = util::make_watch(executor_, std::shared_ptr<MuxConnection>());
  auto gathered = util::make_watch(executor_, false);
  // The peer comes before its connection, since the connection needs the event handler and the
  // handler needs the peer's token; the two null fields are filled in below.
  auto peer = std::make_shared<Peer>(
      Peer{std::move(session), nullptr, slot.receiver, gathered.receiver, nullptr, token_.child()});
  auto bound = std::make_shared<BoundConnector>(device, connector_);
  peer->events = std::make_shared<Events>(executor_, std::move(bound), slot.sender, gathered.sender,
                                          peer->token, changes_, generation_, initiator);
  webrtc::Configuration configuration{settings_.network.ice_servers};
  std::vector<std::string> addresses{settings_.network.udp_address};
  auto creating =
      webrtc::PeerConnection::create(stack_, std::move(configuration), peer->events, addresses);
  auto created = co_await std::move(creating);
  if (!created) co_return stack_failed(created.error());
  peer->connection = std::move(*created);
  // Only the offering side creates the channel; the other receives it through on_data_channel. It
  // must exist before create_offer, or the offer would describe no data channel.
  if (initiator) {
    // channel_task checks this channel as well, so the options have to stay ordered and without
    // resend or lifetime limits.
    webrtc::DataChannelOptions options;
    auto channel =
        peer->connection->create_data_channel(std::string(kPreviewChannelLabel), options);
    if (!channel) {
      // The peer is not in the map yet, so nobody else would close its connection.
      peer->token.stop();
      co_await peer->connection->close();
      co_return stack_failed(channel.error());
    }
    peer->events->attach(std::move(*channel));
  }
  spdlog::debug("created preview peer: initiator={}", initiator);
  co_return Result(std::move(peer));
}

// Makes an offer or answer that already holds its ICE candidates. No signal kind exists for
// sending candidates later, so gathering is awaited before the text is read.
asio::awaitable<std::expected<webrtc::SessionDescription, PeerError>> PeerHub::create_description(
    std::shared_ptr<Peer> peer, bool offer) {
  using Result = std::expected<webrtc::SessionDescription, PeerError>;
  spdlog::debug("creating preview description: offer={}", offer);
  auto creating = offer ? peer->connection->create_offer() : peer->connection->create_answer();
  auto made = co_await std::move(creating);
  if (!made) co_return stack_failed(made.error());
  // Setting the local description is what starts candidate gathering.
  auto setting = peer->connection->set_local_description(std::move(*made));
  auto set = co_await std::move(setting);
  if (!set) co_return stack_failed(set.error());
  spdlog::debug("gathering preview candidates: offer={}", offer);

  // True once gathering is complete, false when the flag's sender is gone first.
  auto wait_gathered = [](util::WatchReceiver<bool> gathered) -> asio::awaitable<bool> {
    // If the flag's sender closes, its last value decides: completion reported just before the
    // close still counts as complete.
    while (!gathered.borrow())
      if (!co_await gathered.changed()) co_return gathered.borrow();
    co_return true;
  };
  asio::steady_timer limit(executor_, settings_.gathering);
  auto waiting = wait_gathered(peer->gathered);
  auto raced = co_await (std::move(waiting) || limit.async_wait(asio::use_awaitable));
  // Index 0 with false means the flag was closed without completing, as close_peer does, so this
  // peer is no longer wanted.
  if (raced.index() == 0 && !std::get<0>(raced)) co_return peer_failed(Case::GatheringStopped);
  // Running out of time is not a failure, since candidates found so far, such as local addresses,
  // may be enough.
  if (raced.index() == 1)
    spdlog::warn("preview STUN discovery incomplete; trying available ICE candidates");

  // Read afresh, because the description made above dates from before gathering and lacks the
  // candidates found since.
  auto local = peer->connection->local_description();
  if (!local) co_return peer_failed(Case::NoLocalSdp);
  spdlog::debug("sending preview description: offer={}", offer);
  // Without a single candidate the other side would have no address to try, so this fails now
  // instead of waiting for the time limit.
  if (local->sdp.find("a=candidate:") == std::string::npos)
    co_return peer_failed(Case::NoCandidates);
  co_return Result(std::move(*local));
}

// Makes a peer and sends its offer. With `compare_sessions` a running peer is kept only if it has
// the same session, so a repeated connect changes nothing and a new one replaces the peer. Without
// it, any running peer is kept.
asio::awaitable<std::expected<void, PeerError>> PeerHub::initiate_peer(std::string session,
                                                                       std::string device,
                                                                       bool compare_sessions) {
  using Result = std::expected<void, PeerError>;
  std::shared_ptr<Peer> peer;
  {
    // The lock covers the lookup and the insertion, so two callers cannot both create a peer for
    // one device. It is released before gathering, which may take long.
    auto guard = co_await peers_lock_.lock();
    auto found = peers_.find(device);
    if (found != peers_.end() && !found->second->token.stopped() &&
        (!compare_sessions || found->second->session == session))
      co_return Result{};
    // Replacing an entry does not grow the map, so the limit applies only to devices not yet in
    // it.
    if (peers_.size() >= kMaxPeers && found == peers_.end())
      co_return peer_failed(Case::TooManyPeers);
    auto creating = create_peer(session, device, true);
    auto created = co_await std::move(creating);
    if (!created) co_return Result(std::unexpect, created.error());
    peer = *created;
    // The new peer takes the place first, then the old one is closed; for a new device the old
    // value is null.
    auto replaced = std::exchange(peers_[device], peer);
    if (replaced) co_await close_peer(replaced);
  }
  auto describing = create_description(peer, true);
  auto offer = co_await std::move(describing);
  if (!offer) {
    // The failed peer stays in the map with its token stopped, so the next call does not take it
    // for a running one.
    co_await close_peer(peer);
    co_return Result(std::unexpect, offer.error());
  }
  Signal signal{"offer", peer->session, SignalDescription{SdpType::Offer, offer->sdp}};
  auto sending = send_signal(device, std::move(signal));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_await close_peer(peer);
    co_return Result(std::unexpect, sent.error());
  }
  co_return Result{};
}

// Runs answer_signal and wraps its error in the general KeptError form.
asio::awaitable<std::expected<void, util::KeptError>> PeerHub::handle_signal(std::string from,
                                                                             Signal signal) {
  auto answering = answer_signal(std::move(from), std::move(signal));
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(util::KeptError(std::move(answered.error())));
  co_return std::expected<void, util::KeptError>{};
}

asio::awaitable<std::expected<void, PeerError>> PeerHub::answer_signal(std::string from,
                                                                       Signal signal) {
  using Result = std::expected<void, PeerError>;
  // Roles are checked before anything is looked up or created, so a refused signal leaves the
  // peers as they were.
  if (auto checked = check_signal(device_id_, from, signal); !checked)
    co_return Result(std::unexpect, checked.error());

  if (signal.kind == "connect") {
    auto initiating = initiate_peer(signal.session, from, true);
    auto initiated = co_await std::move(initiating);
    if (!initiated) co_return initiated;
    notify_changes();
    co_return Result{};
  }

  if (signal.kind == "answer") {
    std::shared_ptr<Peer> peer;
    {
      // The lock is needed only for the lookup; the shared pointer keeps the peer alive
      // afterwards, even if the map drops it.
      auto guard = co_await peers_lock_.lock();
      auto found = peers_.find(from);
      if (found != peers_.end()) peer = found->second;
    }
    if (!peer) co_return peer_failed(Case::UnexpectedAnswer);
    // If session `s1` was replaced by `s2`, a late answer to `s1` is refused here and the current
    // peer is left alone.
    if (peer->session != signal.session) co_return peer_failed(Case::StaleAnswer);
    if (!signal.sdp) co_return peer_failed(Case::MissingAnswer);
    webrtc::SessionDescription answer{webrtc::SdpType::Answer, signal.sdp->sdp};
    auto setting = peer->connection->set_remote_description(std::move(answer));
    auto set = co_await std::move(setting);
    if (!set) co_return stack_failed(set.error());
    notify_changes();
    co_return Result{};
  }

  // An offer.
  std::shared_ptr<Peer> peer;
  {
    // An offer replaces the peer kept for this device whatever its state or session.
    auto guard = co_await peers_lock_.lock();
    if (peers_.size() >= kMaxPeers && !peers_.contains(from))
      co_return peer_failed(Case::TooManyPeers);
    auto creating = create_peer(signal.session, from, false);
    auto created = co_await std::move(creating);
    if (!created) co_return Result(std::unexpect, created.error());
    peer = *created;
    auto replaced = std::exchange(peers_[from], peer);
    if (replaced) co_await close_peer(replaced);
  }
  // The steps sit in one inner coroutine so that every failure passes the single close_peer below.
  // Capturing by reference works because it is awaited before this frame ends.
  auto answer = [&]() -> asio::awaitable<Result> {
    if (!signal.sdp) co_return peer_failed(Case::MissingOffer);
    webrtc::SessionDescription offer{webrtc::SdpType::Offer, signal.sdp->sdp};
    auto setting = peer->connection->set_remote_description(std::move(offer));
    auto set = co_await std::move(setting);
    if (!set) co_return stack_failed(set.error());
    auto describing = create_description(peer, false);
    auto described = co_await std::move(describing);
    if (!described) co_return Result(std::unexpect, described.error());
    Signal reply{"answer", peer->session, SignalDescription{SdpType::Answer, described->sdp}};
    auto sending = send_signal(from, std::move(reply));
    co_return co_await std::move(sending);
  };
  auto answering = answer();
  auto answered = co_await std::move(answering);
  if (!answered) {
    co_await close_peer(peer);
    co_return answered;
  }
  notify_changes();
  co_return Result{};
}

// Dropping the request time as well lets the next open ask for a link at once instead of waiting
// out the interval.
asio::awaitable<void> PeerHub::forget_device(std::string device) {
  {
    auto guard = co_await requests_lock_.lock();
    last_requests_.erase(device);
  }
  {
    auto guard = co_await peers_lock_.lock();
    if (auto found = peers_.find(device); found != peers_.end()) {
      // The pointer is moved out before erase, which would otherwise destroy the entry holding it.
      auto peer = std::move(found->second);
      peers_.erase(found);
      co_await close_peer(std::move(peer));
    }
  }
  // Wakes loops still waiting for this device, so they can start over.
  notify_changes();
}

asio::awaitable<void> PeerHub::close_all_peers() {
  {
    auto guard = co_await requests_lock_.lock();
    last_requests_.clear();
  }
  std::map<std::string, std::shared_ptr<Peer>> taken;
  {
    auto guard = co_await peers_lock_.lock();
    // The peers are taken out under the lock and closed after its release, so slow closes do not
    // block others. The clear gives the moved-from map a known empty state.
    taken = std::move(peers_);
    peers_.clear();
  }
  for (auto& [device, peer] : taken) co_await close_peer(peer);
  notify_changes();
}

// Looks for a usable link, asks for one if allowed, then waits and looks again. It ends with a
// stream, an error or a stop; the time limit is kept by open_peer_stream.
asio::awaitable<std::expected<MuxStream, StreamError>> PeerHub::open_steps(std::string device,
                                                                           std::string service,
                                                                           bool upgrade) {
  {
    auto guard = co_await peers_lock_.lock();
    // Closing a dead peer here leaves its entry in the map; a later initiate_peer or offer
    // replaces it.
    if (auto found = peers_.find(device); found != peers_.end() && found->second->dead())
      co_await close_peer(found->second);
  }
  for (;;) {
    if (token_.stopped()) co_return no_link(PeerError{Case::Stopped});
    // Read before looking at the peers. If the count has moved by the end of the pass, the loop
    // starts again, so a change made between looking and waiting is not missed.
    const std::uint64_t seen = *generation_;
    std::shared_ptr<MuxConnection> connection;
    {
      auto guard = co_await peers_lock_.lock();
      if (auto found = peers_.find(device); found != peers_.end() && found->second->usable())
        connection = found->second->slot.borrow();
    }
    if (connection) {
      // The peers lock is already released here, so opening a stream does not hold up work on
      // other devices.
      auto opening = connection->open_stream(service, upgrade);
      co_return co_await std::move(opening);
    }
    bool request = false;
    {
      auto guard = co_await requests_lock_.lock();
      const auto now = Clock::now();
      auto found = last_requests_.find(device);
      // A clock that reads earlier than the last request counts as too soon.
      if (found == last_requests_.end() ||
          (now >= found->second && now - found->second >= settings_.request_interval)) {
        // Noted before sending, so parallel opens to one device share a request and a pass that
        // comes too soon just waits. With an interval of 2 seconds, a request at second 10 holds
        // back the next until second 12.
        last_requests_[device] = now;
        request = true;
      }
    }
    if (request) {
      std::string session = util::new_uuid();
      // The same id order as in check_signal: `a` opening to `b` offers directly, while `b`
      // opening to `a` sends a connect and waits for the offer.
      if (device_id_ < device) {
        auto initiating = initiate_peer(std::move(session), device, false);
        auto initiated = co_await std::move(initiating);
        if (!initiated) co_return no_link(std::move(initiated.error()));
      } else {
        auto sending = send_signal(device, Signal{"connect", std::move(session), std::nullopt});
        auto sent = co_await std::move(sending);
        if (!sent) co_return no_link(std::move(sent.error()));
      }
    }
    if (*generation_ != seen) continue;
    StopToken token = token_;
    // Some changes come without a notification, such as the request interval running out, so the
    // loop also looks again at this pace.
    asio::steady_timer tick(executor_, settings_.recheck);
    // Whichever finishes first ends the wait; the loop's top then tells a stop from a change.
    co_await (token.wait() || changes_->wait() || tick.async_wait(asio::use_awaitable));
  }
}

// Puts one time limit over all of open_steps, from the first lookup to the opened stream. `device`
// is copied into the steps because it is needed again below.
asio::awaitable<std::expected<MuxStream, StreamError>> PeerHub::open_peer_stream(
    std::string device, std::string service, bool upgrade) {
  asio::steady_timer limit(executor_, settings_.open_limit);
  auto steps = open_steps(device, std::move(service), upgrade);
  // When one side finishes, the other is cancelled, so no loop keeps running after a timeout.
  auto raced = co_await (std::move(steps) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  spdlog::debug("preview: no direct connection within the limit: device={}", device);
  // Removes the half-made peer and its request time, so the next attempt starts from nothing
  // instead of waiting on the same link.
  co_await forget_device(device);
  co_return no_link(PeerError{Case::Unreachable});
}

asio::awaitable<void> PeerHub::shutdown() {
  // Stopping first makes create_peer and send_signal refuse new work. A peer being created under
  // the lock is finished, put in the map and then closed with the rest.
  token_.stop();
  co_await close_all_peers();
  // The stack goes last, after the connections built on it have closed. The pointer stays set, so
  // the destructor calls stop on it again.
  if (stack_) stack_->stop();
}

}  // namespace rovedizi::preview
