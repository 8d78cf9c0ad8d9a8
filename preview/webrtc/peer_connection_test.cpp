/*
 * Drives real peer connections against each other over loopback UDP, with each test body running
 * as a coroutine on an io_context executor. The usual path is connect_pair: make_peer builds each
 * side with an Events recorder, negotiate carries the offer and the answer across, and next
 * consumes both ChannelOpened events so that later reads start at messages. The recorders hold the
 * gathering flag, the states and the channels opened by the peer, and until waits on them. Channel
 * events form a queue, so the order of the next calls matters. Each test closes its connections
 * before it stops the stack.
 */
#include "preview/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>

#include <boost/asio.hpp>

#include "preview/webrtc/ice_thread.h"
#include "preview/webrtc/stack.h"
#include "preview/webrtc/testing/scenario.h"

namespace rovedizi::preview::webrtc {
namespace {
namespace asio = boost::asio;
using testing::check;
using testing::Events;
using testing::run;
using testing::until;

constexpr const char* kLabel = "rovedizi-preview-v1";

// Runs `body` on a fresh io_context until it returns; fails the test at the deadline.

struct Peer {
  // Kept here as well as in the connection, which holds its handler only until it closes, so a
  // test can still read the recorded states after close().
  std::shared_ptr<Events> events;
  std::shared_ptr<PeerConnection> connection;
};

asio::awaitable<Peer> make_peer(std::shared_ptr<Stack> stack) {
  Peer peer;
  peer.events = std::make_shared<Events>(stack->executor());
  std::vector<std::string> addresses{"127.0.0.1:0"};
  auto made = co_await PeerConnection::create(stack, Configuration{}, peer.events, addresses);
  if (!made) throw std::runtime_error(std::string(message(made.error())));
  peer.connection = *made;
  co_return peer;
}

// Offer from `offerer`, answer from `answerer`, with an optional edit of the offer on its way.
asio::awaitable<void> negotiate(Peer& offerer, Peer& answerer,
                                std::function<std::string(std::string)> edit_offer = {},
                                std::function<std::string(std::string)> edit_answer = {}) {
  auto offer = check(co_await offerer.connection->create_offer());
  check(co_await offerer.connection->set_local_description(offer));
  // There is no trickle, so a candidate found after the description was sent would never reach the
  // peer. The description is therefore read again once gathering is done; the text in offer was
  // made before gathering started.
  co_await until(*offerer.events, [&] { return offerer.events->gathered; });
  SessionDescription sent = *offerer.connection->local_description();
  EXPECT_NE(sent.sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(sent.sdp.find(" 127.0.0.1 "), std::string::npos);
  // The local side has already applied its own description, so an edit changes only what the other
  // side is told.
  if (edit_offer) sent.sdp = edit_offer(sent.sdp);
  check(co_await answerer.connection->set_remote_description(sent));
  auto answer = check(co_await answerer.connection->create_answer());
  // An actpass offer leaves the choice of DTLS role to the answerer, and active makes the answerer
  // the DTLS client.
  EXPECT_NE(answer.sdp.find("a=setup:active"), std::string::npos);
  check(co_await answerer.connection->set_local_description(answer));
  co_await until(*answerer.events, [&] { return answerer.events->gathered; });
  SessionDescription answered = *answerer.connection->local_description();
  if (edit_answer) answered.sdp = edit_answer(answered.sdp);
  check(co_await offerer.connection->set_remote_description(answered));
}

// Takes one event off the channel's queue. The empty result that follows ChannelClosed becomes an
// exception, so a test that reads too far stops instead of using a missing value.
asio::awaitable<ChannelEvent> next(DataChannel& channel) {
  auto event = co_await channel.next_event();
  if (!event) throw std::runtime_error("channel events ended");
  co_return *event;
}

// An opened or closed event at this point throws, so ChannelOpened must have been consumed before
// the first call.
asio::awaitable<ChannelMessage> next_message(DataChannel& channel) {
  ChannelEvent event = co_await next(channel);
  auto* message = std::get_if<ChannelMessage>(&event);
  if (message == nullptr) throw std::runtime_error("expected a message");
  co_return std::move(*message);
}

// Joins messages until at least total bytes have arrived, whatever the message boundaries were. A
// surplus in the last message stays in the result, so the caller's comparison with the sent text
// also catches extra bytes.
asio::awaitable<std::string> receive(DataChannel& channel, std::size_t total) {
  std::string bytes;
  while (bytes.size() < total) {
    ChannelMessage message = co_await next_message(channel);
    EXPECT_TRUE(message.binary);
    bytes += message.bytes;
  }
  co_return bytes;
}

// The channel and the body are taken by value because the coroutine is spawned detached and must
// own what it uses across suspensions. substr shortens the last piece: 307200 bytes in frames of
// 8197 make 37 full messages and one of 3911.
asio::awaitable<void> send_in_frames(std::shared_ptr<DataChannel> channel, std::string body,
                                     std::size_t frame) {
  for (std::size_t at = 0; at < body.size(); at += frame) {
    check(co_await channel->send(body.substr(at, frame)));
  }
}

// Repeatable pseudo-random bytes from a linear congruential generator that wraps at 32 bits. The
// top byte is used because the low bits of such a generator repeat after short cycles. Seed 1
// gives the state 0x41C67EA6 and so a first byte of 0x41, while seed 2 starts with 0x83, so
// swapped streams would not compare equal.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct Connected {
  // a is the side that makes the offer and the channel; b answers and learns of the channel from
  // its handler.
  Peer a, b;
  std::shared_ptr<DataChannel> a_channel, b_channel;
};

// Both arguments may be the same stack. The channel is created before the offer, and its
// ChannelOpened arrives only after the association is up, so waiting for that event also waits for
// ICE, DTLS and SCTP to finish.
asio::awaitable<Connected> connect_pair(std::shared_ptr<Stack> stack_a,
                                        std::shared_ptr<Stack> stack_b) {
  Connected pair;
  pair.a = co_await make_peer(stack_a);
  pair.b = co_await make_peer(stack_b);
  pair.a_channel = check(pair.a.connection->create_data_channel(kLabel, {}));
  co_await negotiate(pair.a, pair.b);
  EXPECT_TRUE(std::holds_alternative<ChannelOpened>(co_await next(*pair.a_channel)));
  co_await until(*pair.b.events, [&] { return !pair.b.events->channels.empty(); });
  // The recorder lists channels the peer opened, in order of arrival, so the first entry is the
  // counterpart of a_channel.
  pair.b_channel = pair.b.events->channels.front();
  EXPECT_TRUE(std::holds_alternative<ChannelOpened>(co_await next(*pair.b_channel)));
  co_return pair;
}

std::shared_ptr<Stack> start_stack(asio::any_io_executor executor) {
  auto stack = Stack::start(std::move(executor));
  if (!stack) throw std::runtime_error("stack did not start");
  return *stack;
}

TEST(PeerConnection, LoopbackChannelCarriesLargeMessagesBothWays) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    Connected pair = co_await connect_pair(stack, stack);
    EXPECT_TRUE(pair.a.events->reached(ConnectionState::Connected));
    EXPECT_TRUE(pair.b.events->reached(ConnectionState::Connected));
    EXPECT_EQ(pair.a.events->states.front(), ConnectionState::Connecting);

    // The answerer learns the channel as the offerer made it.
    EXPECT_EQ(pair.b_channel->label(), kLabel);
    EXPECT_TRUE(pair.b_channel->ordered());
    EXPECT_FALSE(pair.b_channel->max_retransmits());
    EXPECT_FALSE(pair.b_channel->max_packet_lifetime_ms());

    // 300 KB each way at once, in multiplexer-sized frames, byte-exact and in order.
    std::string up = pattern(300 * 1024, 1);
    std::string down = pattern(300 * 1024, 2);
    // Both senders run while this coroutine reads b's side to the end first. Messages for a arrive
    // meanwhile and have to wait, in order, in that channel's event queue.
    asio::co_spawn(executor, send_in_frames(pair.a_channel, up, 8197), asio::detached);
    asio::co_spawn(executor, send_in_frames(pair.b_channel, down, 8197), asio::detached);
    std::string at_b = co_await receive(*pair.b_channel, up.size());
    std::string at_a = co_await receive(*pair.a_channel, down.size());
    EXPECT_TRUE(at_b == up);
    EXPECT_TRUE(at_a == down);

    // Whole messages up to the advertised limit, delivered as one; beyond it, refused.
    std::string big = pattern(kMaxMessageSize, 3);
    check(co_await pair.a_channel->send(big));
    ChannelMessage whole = co_await next_message(*pair.b_channel);
    EXPECT_TRUE(whole.bytes == big);
    // One byte above the limit is refused as a whole. The next message a reads is the empty one
    // sent afterwards, which shows that no part of the refused message went out.
    auto too_big = co_await pair.b_channel->send(std::string(kMaxMessageSize + 1, 'x'));
    EXPECT_EQ(too_big.error(), Error::MessageTooLarge);
    // SCTP cannot carry a user message of zero length, so an empty data channel message needs its
    // own marking on the wire and has to come out empty and still binary.
    check(co_await pair.b_channel->send(""));
    ChannelMessage empty = co_await next_message(*pair.a_channel);
    EXPECT_EQ(empty.bytes, "");
    EXPECT_TRUE(empty.binary);

    co_await pair.a.connection->close();
    co_await pair.b.connection->close();
    stack->stop();
  });
}

TEST(PeerConnection, WrongFingerprintNeverConnects) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    Peer a = co_await make_peer(stack);
    Peer b = co_await make_peer(stack);
    auto channel = check(a.connection->create_data_channel(kLabel, {}));
    // The offer arrives with a fingerprint that is not the offerer's certificate's.
    co_await negotiate(a, b, [](std::string sdp) {
      // The searched text is 22 characters long, so at is the first hex digit of the fingerprint.
      // Swapping it for another hex digit keeps the line well formed and 32 bytes long, so
      // read_sdp still accepts it and the mismatch shows only in the DTLS handshake.
      auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
      sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
      return sdp;
    });
    co_await until(*b.events, [&] { return b.events->reached(ConnectionState::Failed); });
    // b is the side that finds the mismatch. How a learns of it depends on what reaches it first,
    // so either final state is accepted.
    co_await until(*a.events, [&] {
      return a.events->reached(ConnectionState::Failed) ||
             a.events->reached(ConnectionState::Closed);
    });
    EXPECT_FALSE(a.events->reached(ConnectionState::Connected));
    EXPECT_FALSE(b.events->reached(ConnectionState::Connected));
    EXPECT_TRUE(b.events->channels.empty());
    // This is the channel's first event: a channel that never opened still ends with
    // ChannelClosed, and no ChannelOpened comes before it.
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(co_await next(*channel)));
    co_await a.connection->close();
    co_await b.connection->close();
    stack->stop();
  });
}

TEST(PeerConnection, ClosingIsSeenByThePeer) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    Connected pair = co_await connect_pair(stack, stack);

    // A second channel, unordered with a retransmission limit, arrives as it was made; a third
    // with a lifetime limit too.
    DataChannelOptions unordered;
    unordered.ordered = false;
    unordered.max_retransmits = 3;
    auto second = check(pair.a.connection->create_data_channel("second", unordered));
    EXPECT_TRUE(std::holds_alternative<ChannelOpened>(co_await next(*second)));
    // The channel from connect_pair is entry 0 at b, so the second one is entry 1.
    co_await until(*pair.b.events, [&] { return pair.b.events->channels.size() == 2; });
    auto second_at_b = pair.b.events->channels[1];
    EXPECT_EQ(second_at_b->label(), "second");
    EXPECT_FALSE(second_at_b->ordered());
    EXPECT_EQ(second_at_b->max_retransmits(), std::optional<std::uint16_t>(3));
    EXPECT_FALSE(second_at_b->max_packet_lifetime_ms());
    EXPECT_TRUE(std::holds_alternative<ChannelOpened>(co_await next(*second_at_b)));
    DataChannelOptions timed;
    timed.max_packet_lifetime_ms = 500;
    auto third = check(pair.b.connection->create_data_channel("third", timed));
    // The two channels a made itself do not pass through its handler, so b's channel is the first
    // entry here.
    co_await until(*pair.a.events, [&] { return pair.a.events->channels.size() == 1; });
    auto third_at_a = pair.a.events->channels[0];
    EXPECT_EQ(third_at_a->label(), "third");
    EXPECT_TRUE(third_at_a->ordered());
    EXPECT_FALSE(third_at_a->max_retransmits());
    EXPECT_EQ(third_at_a->max_packet_lifetime_ms(), std::optional<std::uint32_t>(500));
    EXPECT_TRUE(std::holds_alternative<ChannelOpened>(co_await next(*third)));

    // A channel closed on one side closes on the other; the connection stays up.
    second_at_b->close();
    // The opened event was consumed above, so the reset from b's side is the next thing in the
    // queue. After it the queue yields nothing and send reports an error.
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(co_await next(*second)));
    EXPECT_FALSE(co_await second->next_event());
    EXPECT_EQ((co_await second->send("x")).error(), Error::ChannelNotOpen);
    EXPECT_EQ(pair.a.connection->connection_state(), ConnectionState::Connected);

    // Closing the connection: the peer sees closed and its channel ends.
    co_await pair.a.connection->close();
    // b has not called close() yet, so this state can only come from a's shutdown reaching it.
    co_await until(*pair.b.events, [&] { return pair.b.events->reached(ConnectionState::Closed); });
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(co_await next(*pair.b_channel)));
    EXPECT_FALSE(co_await pair.b_channel->next_event());
    EXPECT_EQ(pair.a.events->states.back(), ConnectionState::Closed);
    co_await pair.b.connection->close();
    stack->stop();
  });
}

TEST(PeerConnection, NoWorkingPathFails) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    Peer a = co_await make_peer(stack);
    Peer b = co_await make_peer(stack);
    check(a.connection->create_data_channel(kLabel, {}));
    // Both descriptions name a loopback port nobody listens on instead of their own.
    auto elsewhere = [](std::string sdp) {
      auto at = sdp.find(" 127.0.0.1 ") + 11;
      auto end = sdp.find(' ', at);
      return sdp.replace(at, end - at, "9");
    };
    // Both directions have to be edited. If one side kept a real candidate, its checks would reach
    // the other, which could then answer to the source address it saw and form a working pair.
    co_await negotiate(a, b, elsewhere, elsewhere);
    co_await until(*a.events, [&] { return a.events->reached(ConnectionState::Failed); });
    co_await until(*b.events, [&] { return b.events->reached(ConnectionState::Failed); });
    EXPECT_FALSE(a.events->reached(ConnectionState::Connected));
    EXPECT_FALSE(b.events->reached(ConnectionState::Connected));
    co_await a.connection->close();
    co_await b.connection->close();
    stack->stop();
  });
}

TEST(PeerConnection, PeerThatStopsAnsweringIsDisconnected) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    // Each side needs its own stack, because the ICE thread belongs to the stack: with a shared
    // one, blocking it would also stop a's consent checks.
    auto stack_a = start_stack(executor);
    auto stack_b = start_stack(executor);
    Connected pair = co_await connect_pair(stack_a, stack_b);
    // B's ICE thread stands still: it answers no consent check until A has given up.
    auto release = std::make_shared<std::promise<void>>();
    // If the coroutine unwinds before set_value, destroying the promise also makes the future
    // ready, so the blocked thread is let go in that case too.
    std::shared_future<void> released = release->get_future().share();
    stack_b->ice().post([released] { released.wait(); });
    co_await until(*pair.a.events,
                   [&] { return pair.a.events->reached(ConnectionState::Disconnected); });
    // The thread has to run again before b is closed, since close() waits until the ICE side has
    // been released.
    release->set_value();
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(co_await next(*pair.a_channel)));
    co_await pair.a.connection->close();
    co_await pair.b.connection->close();
    stack_a->stop();
    stack_b->stop();
  });
}

// A STUN server on 127.0.0.1 that answers every Binding request with a mapped address of
// 127.0.0.2 (still loopback, and distinct from the host candidate), or answers nothing.
struct StunResponder {
  asio::ip::udp::socket socket;
  bool answer;
  // Counts Binding requests, including those left unanswered.
  int requests = 0;

  StunResponder(asio::any_io_executor executor, bool answer_in)
      : socket(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer(answer_in) {}

  std::string url() const {
    return "stun:127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  }

  // The shared pointer keeps the socket and the counter alive for as long as the detached loop
  // runs. Closing the socket completes the pending receive with an error, and as_tuple hands that
  // over as a value, which ends the loop.
  static asio::awaitable<void> serve(std::shared_ptr<StunResponder> self) {
    std::array<unsigned char, 1500> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [error, size] = co_await self->socket.async_receive_from(
          asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // A STUN header is 20 bytes long and type 0x0001 is a Binding request; other datagrams are
      // ignored.
      if (size < 20 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
      ++self->requests;
      if (!self->answer) continue;
      // 20 bytes of header, 4 of attribute header and 8 of address value. The length field at
      // bytes 2 and 3 leaves out the message header, hence 12.
      std::array<unsigned char, 32> reply{};
      reply[0] = 0x01;
      reply[1] = 0x01;                                                        // Binding success
      reply[3] = 12;                                                          // one attribute
      // The client matches a reply to its request by the transaction id, so these 16 bytes must be
      // returned unchanged.
      std::copy(buffer.begin() + 4, buffer.begin() + 20, reply.begin() + 4);  // cookie, id
      reply[20] = 0x00;
      reply[21] = 0x20;  // XOR-MAPPED-ADDRESS
      reply[23] = 8;
      reply[25] = 0x01;  // IPv4
      std::uint16_t port = 40000 ^ 0x2112;
      reply[26] = static_cast<unsigned char>(port >> 8);
      reply[27] = static_cast<unsigned char>(port & 0xff);
      const unsigned char address[4] = {127, 0, 0, 2};
      const unsigned char cookie[4] = {0x21, 0x12, 0xa4, 0x42};
      for (int i = 0; i < 4; ++i) reply[28 + i] = address[i] ^ cookie[i];
      co_await self->socket.async_send_to(asio::buffer(reply), from,
                                          asio::as_tuple(asio::use_awaitable));
    }
  }
};

TEST(PeerConnection, GathersThroughTheConfiguredStunServer) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    for (bool answer : {true, false}) {
      auto responder = std::make_shared<StunResponder>(executor, answer);
      asio::co_spawn(executor, StunResponder::serve(responder), asio::detached);
      Configuration configuration;
      configuration.ice_servers.push_back(IceServer{{responder->url()}, "", ""});
      auto events = std::make_shared<Events>(executor);
      std::vector<std::string> addresses{"127.0.0.1:0"};
      auto connection =
          check(co_await PeerConnection::create(stack, configuration, events, addresses));
      auto offer = check(co_await connection->create_offer());
      check(co_await connection->set_local_description(offer));
      // Without an answer gathering still completes, once the STUN requests have timed out.
      co_await until(*events, [&] { return events->gathered; });
      std::string sdp = connection->local_description()->sdp;
      // Shows that the server was really asked. Without this the silent round would also pass if
      // the configured URL were ignored.
      EXPECT_GT(responder->requests, 0);
      EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
      // Compares presence with expectation, so the silent round also requires that no srflx
      // candidate is listed.
      EXPECT_EQ(sdp.find("typ srflx") != std::string::npos, answer) << sdp;
      if (answer) {
        EXPECT_NE(sdp.find(" 127.0.0.2 40000 typ srflx"), std::string::npos) << sdp;
      }
      co_await connection->close();
      // Ends the serve loop of this round, which would otherwise stay pending on its receive.
      responder->socket.close();
    }
    stack->stop();
  });
}

TEST(PeerConnection, OperationsOutOfTurnAreRefused) {
  run([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = start_stack(executor);
    Peer a = co_await make_peer(stack);
    EXPECT_EQ((co_await a.connection->create_answer()).error(), Error::WrongSignalingState);
    auto offer = check(co_await a.connection->create_offer());
    // create_offer alone does not put the connection into the state where an answer is expected;
    // set_local_description has not been called, so a remote answer is refused.
    SessionDescription as_answer{SdpType::Answer, offer.sdp};
    EXPECT_EQ((co_await a.connection->set_remote_description(as_answer)).error(),
              Error::WrongSignalingState);
    // The version line is enough to pass the first check in read_sdp, so the error is about the
    // absent data section and not about the syntax.
    SessionDescription empty{SdpType::Offer, "v=0\r\n"};
    EXPECT_EQ((co_await a.connection->set_remote_description(empty)).error(), Error::NoDataSection);
    std::vector<std::string> loopback{"127.0.0.1:0"};
    std::vector<std::string> nowhere{"nowhere"};
    auto no_handler = co_await PeerConnection::create(stack, Configuration{}, nullptr, loopback);
    EXPECT_EQ(no_handler.error(), Error::NoEventHandler);
    auto bad_address = co_await PeerConnection::create(stack, Configuration{},
                                                       std::make_shared<Events>(executor), nowhere);
    EXPECT_EQ(bad_address.error(), Error::InvalidLocalAddress);
    co_await a.connection->close();
    EXPECT_EQ(a.connection->create_data_channel(kLabel, {}).error(), Error::PeerConnectionClosed);
    stack->stop();
    auto stopped = co_await PeerConnection::create(stack, Configuration{},
                                                   std::make_shared<Events>(executor), loopback);
    EXPECT_EQ(stopped.error(), Error::DriverStopped);
  });
}

}  // namespace
}  // namespace rovedizi::preview::webrtc
