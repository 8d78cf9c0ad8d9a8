/*
 * Checks the rules for refusing signals, then drives a real hub over loopback UDP. The first test
 * feeds a table of signals to check_signal, which needs no hub or network. The other two run as
 * coroutines and play the coordinator: they pass signals to handle_signal and read the hub's
 * replies back from the outbox with drain. One hub lives through each of these tests, so later
 * steps depend on the peers that earlier ones left behind. Both shut the hub down before the
 * coroutine ends.
 */
#include "preview/peer.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "preview/webrtc/peer_connection.h"
#include "preview/webrtc/stack.h"
#include "preview/webrtc/testing/scenario.h"

namespace rovedizi::preview {
namespace {

TEST(CheckSignal, RefusesByPairingSenderOrderAndKind) {
  // Also used in the "answer" rows: the accepted one shows that check_signal does not compare the
  // description's type with the signal's kind.
  SignalDescription offer{SdpType::Offer, "v=0\r\n"};
  struct Case {
    std::string own, from;
    Signal signal;
    std::string refusal;  // empty: accepted
  };
  // With own id "dev-b", "dev-a" is the smaller side and may only offer, while "dev-c" is the
  // larger and may only answer or connect. The session rows sit on the limits: 0 and 129 bytes are
  // refused, 128 is accepted.
  std::vector<Case> cases = {
      {"dev-b", "dev-b", {"offer", "s", offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", "", offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", std::string(129, 's'), offer}, "invalid preview pairing"},
      {"dev-b", "dev-a", {"offer", std::string(128, 's'), offer}, ""},
      {"dev-b", "dev-c", {"offer", "s", offer}, "invalid preview offer sender"},
      // Byte-wise: the shorter id is smaller on a common prefix.
      {"dev-b", "dev", {"offer", "s", offer}, ""},
      {"dev-b", "dev-a", {"answer", "s", offer}, "invalid preview answer sender"},
      {"dev-b", "dev-c", {"answer", "s", offer}, ""},
      {"dev-b", "dev-c", {"connect", "s", {}}, ""},
      {"dev-b", "dev-c", {"connect", "s", offer}, "invalid preview initiator"},
      {"dev-b", "dev-a", {"connect", "s", {}}, "invalid preview initiator"},
      {"dev-b", "dev-a", {"hello", "s", {}}, "unknown preview signaling message"},
  };
  for (const auto& c : cases) {
    // Three rows share the trace "dev-a offer" and differ only in session length, so the trace
    // alone does not tell them apart.
    SCOPED_TRACE(c.from + " " + c.signal.kind);
    auto checked = check_signal(c.own, c.from, c.signal);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds none.
      EXPECT_TRUE(checked) << to_string(checked.error());
    } else {
      // Must be an ASSERT: the next line reads error(), which is valid only on a refusal.
      ASSERT_FALSE(checked);
      EXPECT_EQ(to_string(checked.error()), c.refusal);
    }
  }
}

namespace asio = boost::asio;
using webrtc::testing::run;

// The one refusal of NoServices.
struct NoService {};
std::string to_string(const NoService&) {
  return "no services here";
}

// Refuses every stream: these tests make no multiplexer streams.
class NoServices : public ServiceConnector {
 public:
  asio::awaitable<std::expected<Socket, util::KeptError>> connect_for_device(
      std::optional<std::string>, std::string) override {
    co_return std::unexpected(util::KeptError(NoService{}));
  }
};

// Port 0 lets the system pick a free port, so the hub and a separate remote stack can share
// 127.0.0.1. The time limits keep their defaults.
std::shared_ptr<PeerHub> loopback_hub(asio::any_io_executor executor, std::string id,
                                      std::shared_ptr<SignalOutbox> outbox) {
  HubSettings settings;
  settings.network.udp_address = "127.0.0.1:0";
  return std::make_shared<PeerHub>(executor, std::move(id), std::move(outbox),
                                   std::make_shared<NoServices>(), settings);
}

// The signals queued so far, in order.
std::vector<OutgoingSignal> drain(SignalOutbox& outbox) {
  std::vector<OutgoingSignal> out;
  // Takes only what is already queued and never waits. Signals are removed as they are read, so
  // each call returns those sent since the previous one.
  while (outbox.try_receive([&](boost::system::error_code, OutgoingSignal signal) {
    out.push_back(std::move(signal));
  })) {
  }
  return out;
}

TEST(PeerHubSignals, RefusalsLeaveThePeersAndTheSeventeenthDeviceIsRefused) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto outbox = make_signal_outbox(executor);
    auto hub = loopback_hub(executor, "dev-m", outbox);
    // Every signal is built before the co_await that sends it: g++ 12 destroys temporaries
    // made inside a co_await expression twice.
    auto signal = [&](std::string from, std::string kind, std::string session,
                      std::optional<SignalDescription> sdp) {
      // Hands back the awaitable without awaiting it. Awaitables can only be moved, hence the
      // std::move at each co_await below.
      return hub->handle_signal(std::move(from),
                                Signal{std::move(kind), std::move(session), std::move(sdp)});
    };
    const std::optional<SignalDescription> some_sdp = SignalDescription{SdpType::Answer, "v=0"};
    const std::optional<SignalDescription> none;

    // "dev-z" is larger than "dev-m", so the sender check passes and the refusal comes from there
    // being no peer to answer. No entry may be left behind, or the table below would fill one
    // device early.
    auto unexpected_call = signal("dev-z", "answer", "s1", some_sdp);
    auto unexpected = co_await std::move(unexpected_call);
    EXPECT_EQ(unexpected.error().display(), "unexpected preview answer");
    // The coordinator gets the hub's own error, whole.
    const PeerError* kept = unexpected.error().get_if<PeerError>();
    EXPECT_TRUE(kept && kept->which == PeerError::Case::UnexpectedAnswer);

    // A connect from a larger id: this device offers, with that session.
    auto connected_call = signal("dev-z1", "connect", "s1", none);
    auto connected = co_await std::move(connected_call);
    EXPECT_TRUE(connected) << connected.error().display();
    auto sent = drain(*outbox);
    EXPECT_EQ(sent.size(), 1u);
    // An ASSERT cannot be used here, because its plain return is not allowed in a coroutine; the
    // guard keeps sent[0] from being read when nothing was queued.
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].to, "dev-z1");
      EXPECT_EQ(sent[0].signal.kind, "offer");
      EXPECT_EQ(sent[0].signal.session, "s1");
      // Candidates travel inside the description, so the offer must already contain them when it
      // is queued.
      EXPECT_TRUE(sent[0].signal.sdp &&
                  sent[0].signal.sdp->sdp.find("a=candidate:") != std::string::npos);
    }
    // A stale or empty answer leaves the peer as it is; the same connect again sends nothing.
    auto stale_call = signal("dev-z1", "answer", "s0", some_sdp);
    auto stale = co_await std::move(stale_call);
    EXPECT_EQ(stale.error().display(), "stale preview answer");
    auto empty_call = signal("dev-z1", "answer", "s1", none);
    auto empty = co_await std::move(empty_call);
    EXPECT_EQ(empty.error().display(), "missing answer");
    EXPECT_TRUE(hub->has_peer("dev-z1"));
    auto again_call = signal("dev-z1", "connect", "s1", none);
    auto again = co_await std::move(again_call);
    EXPECT_TRUE(again);
    EXPECT_TRUE(drain(*outbox).empty());

    // An offer without a description still takes the entry, closed.
    auto bare_call = signal("dev-a", "offer", "o1", none);
    auto bare = co_await std::move(bare_call);
    EXPECT_EQ(bare.error().display(), "missing offer");
    EXPECT_TRUE(hub->has_peer("dev-a"));

    // Fourteen more devices fill the table; a seventeenth is refused, a known one is not.
    for (int i = 2; i <= 15; ++i) {
      // Gives "dev-z12" to "dev-z25", none of which repeats "dev-z1". With "dev-z1" and "dev-a"
      // that makes 16 entries.
      auto more_call = signal("dev-z" + std::to_string(i + 10), "connect", "s", none);
      auto more = co_await std::move(more_call);
      EXPECT_TRUE(more) << more.error().display();
      drain(*outbox);
    }
    EXPECT_EQ(hub->peer_count(), kMaxPeers);
    auto seventeenth_call = signal("dev-zz", "connect", "s", none);
    auto seventeenth = co_await std::move(seventeenth_call);
    EXPECT_EQ(seventeenth.error().display(), "too many preview peers");
    // "dev-0" sorts before "dev-m", so it may offer. The limit is thus tested on the offer path
    // too, and it is reported ahead of the missing description.
    auto offered_call = signal("dev-0", "offer", "o2", none);
    auto offered = co_await std::move(offered_call);
    EXPECT_EQ(offered.error().display(), "too many preview peers");
    // A new session from a device already in the table reuses its place, so a full table does not
    // refuse it and the count stays at 16.
    auto known_call = signal("dev-a", "offer", "o3", none);
    auto known = co_await std::move(known_call);
    EXPECT_EQ(known.error().display(), "missing offer");
    EXPECT_EQ(hub->peer_count(), kMaxPeers);

    co_await hub->forget_device("dev-a");
    EXPECT_FALSE(hub->has_peer("dev-a"));
    co_await hub->shutdown();
    EXPECT_EQ(hub->peer_count(), 0u);
    auto stopped = co_await hub->open_peer_stream("dev-z1", "svc", false);
    EXPECT_EQ(to_string(stopped.error()), "preview networking stopped");
    // The stream did not open because the link did not: the hub's own error, kept whole.
    EXPECT_EQ(stopped.error().which, StreamError::Case::Link);
    const PeerError* link =
        stopped.error().link ? stopped.error().link->get_if<PeerError>() : nullptr;
    EXPECT_TRUE(link && link->which == PeerError::Case::Stopped);
  });
}

// A remote offerer built from the stack directly, whose channels the hub must refuse.
TEST(PeerHubSignals, OnlyOneOrderedReliableChannelWithTheLabelIsUsed) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto outbox = make_signal_outbox(executor);
    auto hub = loopback_hub(executor, "dev-m", outbox);
    auto stack = *webrtc::Stack::start(executor);
    auto events = std::make_shared<webrtc::testing::Events>(executor);
    std::vector<std::string> addresses{"127.0.0.1:0"};
    auto made = co_await webrtc::PeerConnection::create(stack, {}, events, addresses);
    auto remote = webrtc::testing::check(std::move(made));
    // Each channel breaks exactly one condition: the label, the ordering, or the reliability,
    // since a retransmit limit lets messages be lost.
    webrtc::DataChannelOptions unordered;
    unordered.ordered = false;
    webrtc::DataChannelOptions limited;
    limited.max_retransmits = 2;
    auto wrong_label = webrtc::testing::check(remote->create_data_channel("other", {}));
    auto not_ordered = webrtc::testing::check(
        remote->create_data_channel(std::string(kPreviewChannelLabel), unordered));
    auto not_reliable = webrtc::testing::check(
        remote->create_data_channel(std::string(kPreviewChannelLabel), limited));
    // The channels are created first because an offer made without one would have no data section
    // to negotiate.
    auto offer = webrtc::testing::check(co_await remote->create_offer());
    webrtc::testing::check(co_await remote->set_local_description(offer));
    // The signal must be built from local_description() after gathering ends; the description
    // returned by create_offer predates the candidates.
    co_await webrtc::testing::until(*events, [&] { return events->gathered; });
    Signal signal{"offer", "s1",
                  SignalDescription{SdpType::Offer, remote->local_description()->sdp}};
    auto answering = hub->handle_signal("dev-a", signal);
    auto answered = co_await std::move(answering);
    EXPECT_TRUE(answered) << answered.error().display();
    auto sent = drain(*outbox);
    // Throws because the remote side cannot continue without an answer, and an EXPECT would let
    // the code go on to read sent[0].
    if (sent.size() != 1 || !sent[0].signal.sdp) throw std::runtime_error("no answer");
    EXPECT_EQ(sent[0].signal.kind, "answer");
    EXPECT_EQ(sent[0].signal.session, "s1");
    webrtc::SessionDescription answer{webrtc::SdpType::Answer, sent[0].signal.sdp->sdp};
    webrtc::testing::check(co_await remote->set_remote_description(answer));

    // The hub closes every one of them; no multiplexer comes up.
    for (auto* channel : {&wrong_label, &not_ordered, &not_reliable}) {
      // Reads to the end of the channel's events and requires a ChannelClosed among them, so
      // events merely running out does not pass. The loop sets no time limit of its own.
      bool closed = false;
      for (;;) {
        auto event = co_await (*channel)->next_event();
        if (!event) break;
        if (std::holds_alternative<webrtc::ChannelClosed>(*event)) closed = true;
      }
      EXPECT_TRUE(closed);
    }
    // Checked only after all three closings were seen, when the hub has already dealt with each
    // channel.
    EXPECT_FALSE(hub->usable("dev-a"));

    co_await remote->close();
    co_await hub->shutdown();
    // The remote connection runs on this stack, so it is closed before the stack stops. The hub's
    // own stack is stopped by shutdown().
    stack->stop();
  });
}

}  // namespace
}  // namespace rovedizi::preview
