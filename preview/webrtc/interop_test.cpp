// Our stack against an independent one: libwebrtc inside @roamhq/wrtc, driven by a node script
// that plays the other device. These cases run inside a network namespace that has only
// loopback (CTest starts them so, under `unshare -rn`), so neither peer can reach anything else;
// elsewhere they skip.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "preview/webrtc/peer_connection.h"
#include "preview/webrtc/stack.h"
#include "preview/webrtc/testing/scenario.h"
#include "process/child_command.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/hex.h"

namespace rovedizi::preview::webrtc {
namespace {
namespace asio = boost::asio;
using testing::check;
using testing::Events;
using testing::run;
using testing::until;
namespace fs = std::filesystem;
namespace json = boost::json;

// 307200 bytes in frames of 8197 make 37 full frames (303289 bytes) and a last one of 3911, so
// each transfer also ends with a short message.
constexpr std::size_t kBody = 300 * 1024;
constexpr std::size_t kFrame = 8197;

// Returns the module's directory only when the variable is exactly "1" and the package is
// installed. Otherwise the result is empty, which the tests turn into a skip and not a failure.
std::optional<fs::path> wrtc_module() {
  const char* inside = std::getenv("ROVEDIZI_LOOPBACK_NETNS");
  if (inside == nullptr || std::string_view(inside) != "1") return std::nullopt;
  fs::path module = fs::path(ROVEDIZI_WRTC_NPM_DIR) / "node_modules" / "@roamhq" / "wrtc";
  if (!fs::exists(module / "package.json")) return std::nullopt;
  return module;
}

// The node device: JSON lines in and out.
struct Device {
  std::optional<process::OwnedChild> child;
  std::unique_ptr<asio::posix::stream_descriptor> in, out;
  // Bytes read from the device but not yet consumed. They must outlive one read() call, because a
  // read can bring in more than one line.
  std::string pending;

  // The device gets its role and the byte counts it is to receive and send as arguments, in that
  // order. A node that can't be spawned throws, which ends the test.
  static Device start(asio::any_io_executor executor, const fs::path& module, std::string role,
                      std::size_t receive, std::size_t send) {
    ::signal(SIGPIPE, SIG_IGN);
    process::ChildCommand command("node");
    command.arg((fs::path(ROVEDIZI_SOURCE_DIR) / "preview/webrtc/testdata/wrtc_device.js").string())
        .arg(std::move(role))
        .arg(std::to_string(receive))
        .arg(std::to_string(send));
    command.set_env("ROVEDIZI_WRTC_MODULE", module.string());
    command.stdin_mode = process::Stdio::Pipe;
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Inherit;
    command.new_process_group = true;
    auto spawned = process::spawn_process(command);
    if (!spawned) throw std::runtime_error("node did not start: " + spawned.error().message());
    Device device;
    // release() passes each descriptor on to the asio object, which closes it from then on. Left
    // in `spawned`, it would have two owners. `in` is the child's stdin, so it is the end we write
    // to.
    device.in =
        std::make_unique<asio::posix::stream_descriptor>(executor, spawned->stdin_pipe.release());
    device.out =
        std::make_unique<asio::posix::stream_descriptor>(executor, spawned->stdout_pipe.release());
    device.child.emplace(process::OwnedChild::from_spawned(executor, *spawned));
    return device;
  }

  asio::awaitable<void> write(json::object message) {
    std::string line = json::serialize(message) + "\n";
    co_await asio::async_write(*in, asio::buffer(line), asio::use_awaitable);
  }

  // The next message of `type`, skipping others (connection states).
  asio::awaitable<json::object> read(std::string_view type) {
    // A skipped message is gone for good, so callers must ask for types in the order the device
    // writes them.
    for (;;) {
      std::size_t size = co_await asio::async_read_until(*out, asio::dynamic_buffer(pending), '\n',
                                                         asio::use_awaitable);
      // The size counts the newline. With "A\nBC" pending it is 2: the line is "A", and "BC" stays
      // for the next call.
      std::string line = pending.substr(0, size - 1);
      pending.erase(0, size);
      json::object message = json::parse(line).as_object();
      if (message.at("type").as_string() == type) co_return message;
    }
  }

  asio::awaitable<void> stop() {
    std::vector<process::TrackedDescendant> none;
    co_await child->terminate(none, std::chrono::seconds(5));
  }
};

// Built outside coroutine bodies: GCC 12 rejects braced lists' backing arrays in their frames.
json::object signal(std::string_view type, std::string_view sdp) {
  json::object message;
  message["type"] = type;
  // An empty sdp leaves the key out, so the "close" message carries its type alone.
  if (!sdp.empty()) message["sdp"] = sdp;
  return message;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return util::to_hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Repeatable pseudo-random bytes: both digests can be compared without storing a fixture. Unsigned
// arithmetic wraps by definition, so the sequence is the same on each platform. From state 7 the
// first step gives 3429651764, whose top byte is 204.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 7;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Collects messages until `total` bytes have come in, joined in order of arrival. An opened event
// matches neither branch and is passed over; a closed one before the total throws, so that a
// broken transfer ends the test instead of hanging it.
asio::awaitable<std::string> receive_frames(DataChannel& channel, std::size_t total) {
  std::string bytes;
  while (bytes.size() < total) {
    auto event = co_await channel.next_event();
    if (!event) throw std::runtime_error("channel ended");
    if (auto* message = std::get_if<ChannelMessage>(&*event)) {
      // No message may be longer than one frame, so two messages merged into one would be noticed
      // here.
      EXPECT_LE(message->bytes.size(), kFrame);
      bytes += message->bytes;
    } else if (std::holds_alternative<ChannelClosed>(*event)) {
      throw std::runtime_error("channel closed");
    }
  }
  co_return bytes;
}

// The channel and the body are taken by value because this runs detached: the coroutine frame must
// own them, whatever happens to the caller's copies.
asio::awaitable<void> send_body(std::shared_ptr<DataChannel> channel, std::string body) {
  for (std::size_t at = 0; at < body.size(); at += kFrame) {
    check(co_await channel->send(body.substr(at, kFrame)));
  }
}

// Both directions at once: our body to the device, the device's to us, compared by digest.
asio::awaitable<void> exchange(Device& device, std::shared_ptr<DataChannel> channel) {
  std::string body = pattern(kBody);
  auto executor = co_await asio::this_coro::executor;
  // Detached, so that our sending overlaps with the receiving below instead of finishing first.
  asio::co_spawn(executor, send_body(channel, body), asio::detached);
  std::string got = co_await receive_frames(*channel, kBody);
  // "sent" is read before "received" because read() drops whatever it skips; the other order would
  // lose the first of the two.
  json::object sent = co_await device.read("sent");
  EXPECT_EQ(sha256_hex(got), sent.at("sha256").as_string());
  json::object received = co_await device.read("received");
  EXPECT_EQ(received.at("sha256").as_string(), sha256_hex(body));
}

asio::awaitable<std::shared_ptr<PeerConnection>> make_peer(std::shared_ptr<Stack> stack,
                                                           std::shared_ptr<Events> events) {
  // Port 0 leaves the choice of a port to libnice, so parallel runs don't compete for a fixed one.
  std::vector<std::string> addresses{"127.0.0.1:0"};
  co_return check(co_await PeerConnection::create(stack, Configuration{}, events, addresses));
}

TEST(Interop, OurOfferToLibwebrtc) {
  auto module = wrtc_module();
  if (!module) GTEST_SKIP() << "runs inside a loopback-only namespace with @roamhq/wrtc installed";
  run([module](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = *Stack::start(executor);
    auto events = std::make_shared<Events>(executor);
    auto pc = co_await make_peer(stack, events);
    Device device = Device::start(executor, *module, "answer", kBody, kBody);
    // Made before the offer, while there is no association yet, so the channel waits in the
    // connection's pending list and gets its stream id later.
    auto channel = check(pc->create_data_channel("rovedizi-preview-v1", {}));
    auto offer = check(co_await pc->create_offer());
    check(co_await pc->set_local_description(offer));
    // The candidates travel inside the description. Sending it before gathering is complete would
    // give the device an incomplete list, and nothing later would fill it in.
    co_await until(*events, [&] { return events->gathered; });
    json::object sent_offer = signal("offer", pc->local_description()->sdp);
    co_await device.write(std::move(sent_offer));
    json::object answer = co_await device.read("answer");
    SessionDescription remote{SdpType::Answer, std::string(answer.at("sdp").as_string())};
    check(co_await pc->set_remote_description(remote));
    // The first event of a channel we opened is ChannelOpened, queued when the peer's
    // acknowledgement arrives.
    auto opened = co_await channel->next_event();
    EXPECT_TRUE(opened && std::holds_alternative<ChannelOpened>(*opened));
    // The device sees the channel as we made it: ordered, reliable, an odd stream id (we are
    // the DTLS server when libwebrtc answers "active").
    json::object seen = co_await device.read("channel");
    EXPECT_EQ(seen.at("label").as_string(), "rovedizi-preview-v1");
    EXPECT_TRUE(seen.at("ordered").as_bool());
    // wrtc reports a limit the channel does not have as 65535 (its "unset").
    auto unlimited = [](const json::value& limit) {
      return limit.is_null() || (limit.is_number() && limit.to_number<int>() == 65535);
    };
    EXPECT_TRUE(unlimited(seen.at("maxRetransmits"))) << json::serialize(seen);
    EXPECT_TRUE(unlimited(seen.at("maxPacketLifeTime"))) << json::serialize(seen);
    EXPECT_EQ(seen.at("id").to_number<int>() % 2, 1);
    co_await exchange(device, channel);
    co_await pc->close();
    co_await device.read("closed");
    co_await device.stop();
    // Stopped last: close() needs the ICE thread to release SCTP, DTLS and the agent.
    stack->stop();
  });
}

TEST(Interop, LibwebrtcOfferToUs) {
  auto module = wrtc_module();
  if (!module) GTEST_SKIP() << "runs inside a loopback-only namespace with @roamhq/wrtc installed";
  run([module](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto stack = *Stack::start(executor);
    auto events = std::make_shared<Events>(executor);
    auto pc = co_await make_peer(stack, events);
    Device device = Device::start(executor, *module, "offer", kBody, kBody);
    json::object offer = co_await device.read("offer");
    SessionDescription remote{SdpType::Offer, std::string(offer.at("sdp").as_string())};
    // As answerer the order is fixed: create_answer() is refused until the remote offer is set,
    // and the local answer is accepted only after that.
    check(co_await pc->set_remote_description(remote));
    auto answer = check(co_await pc->create_answer());
    check(co_await pc->set_local_description(answer));
    co_await until(*events, [&] { return events->gathered; });
    json::object sent_answer = signal("answer", pc->local_description()->sdp);
    co_await device.write(std::move(sent_answer));
    // Here the peer opens the channel, so it reaches us through the event handler. Its
    // ChannelOpened is already queued by then, and next_event() below returns it without waiting.
    co_await until(*events, [&] { return !events->channels.empty(); });
    auto channel = events->channels.front();
    EXPECT_EQ(channel->label(), "rovedizi-preview-v1");
    EXPECT_TRUE(channel->ordered());
    EXPECT_FALSE(channel->max_retransmits());
    EXPECT_FALSE(channel->max_packet_lifetime_ms());
    auto opened = co_await channel->next_event();
    EXPECT_TRUE(opened && std::holds_alternative<ChannelOpened>(*opened));
    co_await exchange(device, channel);
    // The device closing is seen here as closed.
    json::object close = signal("close", "");
    co_await device.write(std::move(close));
    // Searches the whole recorded list, since other states such as connecting and connected come
    // before this one.
    co_await until(*events, [&] {
      return std::ranges::find(events->states, ConnectionState::Closed) != events->states.end();
    });
    co_await pc->close();
    co_await device.stop();
    stack->stop();
  });
}

}  // namespace
}  // namespace rovedizi::preview::webrtc
