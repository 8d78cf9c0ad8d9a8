// The relay delivery job against a fake peer link and a pacing that waits for nothing: the
// version gate, the back-off schedules, the outcome words, the attachment slices and their
// progress, and what each failure does to the link and to the job.

#include "engine/chats/relay/relay_delivery.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/chats/relay/relay_error.h"
#include "engine/chats/relay/remote_wake.h"
#include "util/base64.h"

namespace rovedizi::relay {
namespace {

using dochost::ChatRoomNumbers;
using dochost::ChatSyncView;
using dochost::DocHost;
using dochost::DocHostOptions;
using dochost::EdgeSyncSettings;
using dochost::PeerCallError;
using dochost::PeerChannel;
using dochost::PeerLinkError;
using dochost::PeerPort;
using dochost::TransferProgress;
using dochost::UploadCache;

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandPayload;

TEST(RelayVersionGate, OnlyVersionsFrom0212On) {
  struct Case {
    std::optional<std::string_view> version;
    bool supported;
  };
  const Case cases[] = {
      {"0.2.11", false},     {"0.2.12", true},      {"0.3.0", true},      {"1.0.0", true},
      {"0.2.12-beta", true}, {"+0.2.12", true},     {" 0.2.12 \n", true}, {"0.2.12+build.7", true},
      {"0.2.+12", true},     {"0.2", false},        {"a.b.c", false},     {"0.2.x", false},
      {"", false},           {std::nullopt, false}, {"0.1.99", false},    {"0.2.-12", false},
      {"-0.2.12", false},    {"0..12", false},      {"0.2.12.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_relay_delivery(c.version), c.supported)
        << (c.version ? std::string(*c.version) : "(none)");
  }
}

// A shown error for the link layer's own failure.
struct DialFailure {
  std::string display() const { return "transport: device room unreachable: refused"; }
};

TEST(RelayErrorText, EachCaseHasItsTextAndTheAttachmentPhaseGivesUpOnlyOnSome) {
  using Case = RelayError::Case;
  const auto gone = std::make_error_code(std::errc::no_such_file_or_directory);
  const PeerLinkError unreachable{PeerLinkError::Case::Unreachable,
                                  engine::KeptError(DialFailure{})};
  struct Written {
    RelayError error;
    std::string text;
    bool gives_up;
  };
  const std::vector<Written> cases = {
      {{Case::PeersNotWired, {}, {}}, "peer links not wired", true},
      {{Case::UploadsNotWired, {}, {}}, "uploads not wired", true},
      {{Case::PeerLink, {}, unreachable},
       "peer link: transport: device room unreachable: refused",
       false},
      {{Case::PeerLink, {}, PeerLinkError{PeerLinkError::Case::Stopping, {}}},
       "peer link: the engine is stopping",
       false},
      {{Case::NotStaged, "u1/a.png", {}},
       "staged attachment missing: u1/a.png: not in the upload cache",
       true},
      {{Case::StagedUnread, "u1/a.png", gone},
       "staged attachment missing: u1/a.png: " + gone.message(),
       true},
      {{Case::ChunkTimedOut, {}, {}}, "chunk push timed out; peer link suspect", false},
      {{Case::ChunkRefused, "full", {}}, "host refused chunk: full", true},
      {{Case::ChunkFailed, "closed", {}}, "chunk push failed: closed", false},
      {{Case::CommitTimedOut, {}, {}}, "commit timed out; peer link suspect", false},
      {{Case::CommitRefused, "bad name", {}}, "host refused commit: bad name", true},
      {{Case::CommitFailed, "closed", {}}, "commit failed: closed", false},
      {{Case::NoRelaySupport, {}, {}},
       "host does not support relay delivery (version gate)",
       false},
      {{Case::CallTimedOut, {}, {}}, "relay call timed out; peer link suspect", false},
      {{Case::CallRefused, "not landed", {}}, "host refused: not landed", false},
      {{Case::CallFailed, "closed", {}}, "relay call failed: closed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(gives_up_attachments(c.error), c.gives_up) << c.text;
  }
}

TEST(RelayBackoff, DoublesUpTo30Seconds) {
  auto schedule = [](std::chrono::milliseconds first, int n) {
    std::vector<long> out;
    for (auto b = first; n-- > 0; b = next_relay_backoff(b)) out.push_back(b.count() / 1000);
    return out;
  };
  EXPECT_EQ(schedule(kCommandFirstBackoff, 5), (std::vector<long>{5, 10, 20, 30, 30}));
  EXPECT_EQ(schedule(kAttachmentFirstBackoff, 6), (std::vector<long>{2, 4, 8, 16, 30, 30}));
}

TEST(RelayOutcome, KnownWordsPassAndAnythingElseIsAccepted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outcome":"executed"})", "executed"},
      {R"({"outcome":"duplicate"})", "duplicate"},
      {R"({"outcome":"superseded"})", "superseded"},
      {R"({"outcome":"expired"})", "expired"},
      {R"({"outcome":"queued"})", "accepted"},
      {R"({"outcome":7})", "accepted"},
      {R"({})", "accepted"},
      {R"("executed")", "accepted"},
      {R"(null)", "accepted"},
  };
  for (const auto& [reply, word] : cases)
    EXPECT_EQ(relay_outcome(json::parse(reply)), word) << reply;
}

TEST(RelayTransfers, PendingReferencesOfRunsAndSteers) {
  SessionCommandPayload::Run run;
  run.request.attachments = {"pending://up-1/a.txt", "/tmp/b.png", "pending://up-2/dir/c.txt",
                             "pending:///x", "pending://up-3/"};
  auto transfers = pending_transfers(SessionCommandPayload{run});
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].uploadId, "up-1");
  EXPECT_EQ(transfers[0].fileName, "a.txt");
  EXPECT_EQ(transfers[1].uploadId, "up-2");
  EXPECT_EQ(transfers[1].fileName, "dir/c.txt");

  SessionCommandPayload::Steer steer;
  steer.prompt = "look\n  - pending://up-9/n.md\n- not a ref\n";
  transfers = pending_transfers(SessionCommandPayload{steer});
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].uploadId, "up-9");
  EXPECT_EQ(transfers[0].fileName, "n.md");
}

// One recorded call and what the fake answered.
struct Call {
  std::string method;
  json::object params;
  std::chrono::seconds deadline;
  std::map<std::string, TransferProgress, std::less<>> progress;  // at the time of the call
};

using Answer = std::expected<json::value, PeerCallError>;

class FakePeers : public PeerPort, public PeerChannel {
 public:
  std::shared_ptr<UploadCache> cache;
  // Answers by method, taken in order; an empty list answers {"ok":true} ({"outcome":
  // "executed"} for RelayCommand).
  std::map<std::string, std::deque<Answer>> answers;
  std::deque<PeerLinkError> link_failures;
  bool is_shut_down = false;

  std::vector<Call> calls;
  std::vector<std::string> links;
  std::vector<std::string> evicted;

  bool shut_down() const override { return is_shut_down; }
  asio::awaitable<std::expected<std::shared_ptr<PeerChannel>, PeerLinkError>> link(
      std::string device_id) override {
    links.push_back(device_id);
    if (!link_failures.empty()) {
      PeerLinkError failure = link_failures.front();
      link_failures.pop_front();
      co_return std::unexpected(std::move(failure));
    }
    co_return std::shared_ptr<PeerChannel>(std::shared_ptr<void>(), this);
  }
  void evict(const std::string& device_id) override { evicted.push_back(device_id); }
  asio::awaitable<Answer> call(std::string method, json::value params,
                               std::chrono::seconds deadline) override {
    calls.push_back({method, params.as_object(), deadline,
                     cache ? cache->transfers() : decltype(Call::progress){}});
    auto& queue = answers[method];
    if (!queue.empty()) {
      Answer answer = queue.front();
      queue.pop_front();
      co_return answer;
    }
    if (method == "RelayCommand") co_return json::value(json::object{{"outcome", "executed"}});
    co_return json::value(json::object{{"ok", true}});
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
};

// A clock that moves only when the job waits.
class InstantPacing : public RelayPacing {
 public:
  std::chrono::steady_clock::time_point clock{};
  int pauses = 0;
  int subscriptions = 0;
  std::vector<long> backoffs_s;

  std::chrono::steady_clock::time_point now() override { return clock; }
  asio::awaitable<void> pause(std::chrono::milliseconds period) override {
    ++pauses;
    clock += period;
    co_return;
  }
  void subscribe() override { ++subscriptions; }
  asio::awaitable<void> back_off(std::chrono::milliseconds backoff) override {
    backoffs_s.push_back(static_cast<long>(backoff.count() / 1000));
    clock += backoff;
    co_return;
  }
};

class RelayDeliveryTest : public dochost::testing::HostFixture {
 protected:
  void SetUp() override {
    cache_ = std::make_shared<UploadCache>(dir_.path() / "uploads", io_.get_executor());
    HostFixture::SetUp();
    peers_ = std::make_shared<FakePeers>();
    peers_->cache = cache_;
    host_->wire_peers(peers_);
  }
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.uploads = cache_;
    EdgeSyncSettings edge;
    edge.edge_base = "https://edge.invalid";
    edge.remote_host = [this](std::string_view) { return remote_; };
    edge.device_version = [this](std::string_view id) -> std::optional<std::string> {
      if (id != "device-h") return std::nullopt;
      return version_;
    };
    o.edge_sync = std::move(edge);
    return o;
  }

  SessionCommandEntry command(std::vector<std::string> attachments = {}) const {
    SessionCommandEntry c;
    c.id = "cmd-1";
    SessionCommandPayload::Run run;
    run.message_id = "m1";
    run.request.prompt = "look";
    run.request.attachments = std::move(attachments);
    c.payload = SessionCommandPayload{std::move(run)};
    c.issued_by = "device-a";
    c.issued_at = 1'700'000'000'000;
    return c;
  }

  // Commits `bytes` into the upload cache as the app's upload of (id, name) does.
  void stage(const std::string& id, const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(cache_->upload_chunk(id, util::base64_encode(bytes), 0));
    ASSERT_TRUE(cache_->upload_commit(id, name));
  }

  void deliver(SessionCommandEntry entry, std::vector<rpc_types::AttachmentTransfer> transfers) {
    RelayJob job{host_->handle(), "c1", std::move(entry), std::move(transfers), pacing_};
    run(deliver_to_remote_host(std::move(job)));
  }

  std::shared_ptr<UploadCache> cache_;
  std::shared_ptr<FakePeers> peers_;
  std::shared_ptr<InstantPacing> pacing_ = std::make_shared<InstantPacing>();
  std::optional<std::string> remote_ = "device-h";
  std::optional<std::string> version_ = "0.4.0";
};

TEST_F(RelayDeliveryTest, AChatHostedHereSendsNothing) {
  remote_.reset();
  deliver(command({"pending://up-1/a.txt"}), {{"up-1", "a.txt"}});
  EXPECT_TRUE(peers_->links.empty());
  EXPECT_TRUE(peers_->calls.empty());
  EXPECT_EQ(pacing_->pauses, 0);
}

TEST_F(RelayDeliveryTest, AnAttachmentGoesAsSlicesAndACommitBeforeTheCommand) {
  std::string bytes(150'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  stage("up-1", "big.bin", bytes);
  deliver(command({"pending://up-1/big.bin"}), {{"up-1", "big.bin"}});

  EXPECT_EQ(peers_->methods(),
            (std::vector<std::string>{"UploadChunk", "UploadChunk", "UploadChunk", "UploadChunk",
                                      "UploadCommit", "RelayCommand"}));
  ASSERT_EQ(peers_->calls.size(), 6u);
  const std::size_t sizes[] = {60'000, 60'000, 60'000, 20'000};
  const std::uint64_t done_before[] = {0, 45'000, 90'000, 135'000};
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    const Call& c = peers_->calls[i];
    EXPECT_EQ(c.params.at("uploadId"), "up-1");
    EXPECT_EQ(c.params.at("seq"), json::value(i));
    EXPECT_EQ(c.params.at("data").as_string().size(), sizes[i]);
    EXPECT_EQ(c.deadline, 30s);
    joined += c.params.at("data").as_string();
    ASSERT_TRUE(c.progress.contains("up-1"));
    EXPECT_EQ(c.progress.at("up-1"), (TransferProgress{"big.bin", done_before[i], 150'000}));
  }
  EXPECT_EQ(joined, util::base64_encode(bytes));
  const Call& commit = peers_->calls[4];
  EXPECT_EQ(commit.params, (json::object{{"uploadId", "up-1"}, {"fileName", "big.bin"}}));
  EXPECT_EQ(commit.deadline, 60s);
  EXPECT_EQ(commit.progress.at("up-1").done, 150'000u);
  EXPECT_TRUE(cache_->transfers().empty()) << "the finished transfer's progress is removed";

  const Call& relay = peers_->calls[5];
  EXPECT_EQ(relay.deadline, 20s);
  EXPECT_EQ(relay.params.at("chatId"), "c1");
  auto sent = SessionCommandEntry::deserialize(relay.params.at("entry"));
  ASSERT_TRUE(sent) << json::serialize(relay.params);
  EXPECT_EQ(*sent, command({"pending://up-1/big.bin"}));
  EXPECT_FALSE(relay.params.at("entry").as_object().contains("expiresAt"));
  // The command went after the 10 s sync grace, polled once a second.
  EXPECT_EQ(pacing_->pauses, 10);
  EXPECT_TRUE(peers_->evicted.empty());
  // The attachments' delivery recorded a wake of the host.
  EXPECT_TRUE(store_->job_version("c1", kRemoteWakeJob).value().has_value());
}

TEST_F(RelayDeliveryTest, ExpiresAtTravelsWhenSet) {
  auto c = command();
  c.expires_at = 1'700'086'400'000;
  deliver(c, {});
  ASSERT_EQ(peers_->methods(), std::vector<std::string>{"RelayCommand"});
  EXPECT_EQ(peers_->calls[0].params.at("entry").at("expiresAt"), json::value(1'700'086'400'000));
}

TEST_F(RelayDeliveryTest, AHealthySyncPathEndsTheJobInTheGrace) {
  auto entry = open("c1");
  ChatSyncView view;
  view.room = ChatRoomNumbers{};
  view.room->connected = true;
  entry->sync_view = [view] { return std::optional<ChatSyncView>(view); };
  deliver(command(), {});
  EXPECT_TRUE(peers_->calls.empty());
  EXPECT_EQ(pacing_->pauses, 0);

  // Pushes still waiting: not healthy.
  view.room->pending_pushes = 1;
  entry->sync_view = [view] { return std::optional<ChatSyncView>(view); };
  deliver(command(), {});
  EXPECT_EQ(peers_->methods(), std::vector<std::string>{"RelayCommand"});
}

TEST_F(RelayDeliveryTest, AnOldHostIsNeverRelayedToUntilThePhaseDeadline) {
  version_ = "0.2.11";
  deliver(command(), {});
  EXPECT_TRUE(peers_->links.empty());
  EXPECT_TRUE(peers_->calls.empty());
  // 5, 10, 20, then 30 s waits until 900 s have passed since the grace ended.
  ASSERT_GE(pacing_->backoffs_s.size(), 4u);
  EXPECT_EQ(std::vector<long>(pacing_->backoffs_s.begin(), pacing_->backoffs_s.begin() + 4),
            (std::vector<long>{5, 10, 20, 30}));
  long waited = 0;
  for (long b : pacing_->backoffs_s) waited += b;
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited - pacing_->backoffs_s.back(), 900);
}

TEST_F(RelayDeliveryTest, FailuresEvictOnTimeoutsAndTransportButNotOnRefusals) {
  using Kind = PeerCallError::Kind;
  peers_->link_failures = {PeerLinkError{PeerLinkError::Case::Unreachable, {}}};
  peers_->answers["RelayCommand"] = {
      std::unexpected(PeerCallError{Kind::TimedOut, {}}),
      std::unexpected(PeerCallError{Kind::Refused, "attachments not landed yet"}),
      std::unexpected(PeerCallError{Kind::Failed, "connection closed"}),
      json::value(json::object{{"outcome", "duplicate"}}),
  };
  deliver(command(), {});
  EXPECT_EQ(peers_->methods().size(), 4u);
  EXPECT_EQ(peers_->evicted, (std::vector<std::string>{"device-h", "device-h"}));
  EXPECT_EQ(pacing_->backoffs_s, (std::vector<long>{5, 10, 20, 30}));
  EXPECT_EQ(peers_->links.size(), 5u);
}

TEST_F(RelayDeliveryTest, AttachmentFailures) {
  using Kind = PeerCallError::Kind;
  struct Case {
    std::string name;
    std::deque<Answer> chunk;
    std::deque<Answer> commit;
    std::vector<std::string> methods;
    std::size_t evictions;
    std::vector<long> backoffs;
  };
  const std::vector<Case> cases = {
      {"chunk timeout retries",
       {std::unexpected(PeerCallError{Kind::TimedOut, {}})},
       {},
       {"UploadChunk", "UploadChunk", "UploadCommit", "RelayCommand"},
       1,
       {2}},
      {"chunk transport failure retries",
       {std::unexpected(PeerCallError{Kind::Failed, "connection closed"})},
       {},
       {"UploadChunk", "UploadChunk", "UploadCommit", "RelayCommand"},
       1,
       {2}},
      {"chunk refusal is permanent",
       {std::unexpected(PeerCallError{Kind::Refused, "Invalid upload id"})},
       {},
       {"UploadChunk"},
       0,
       {}},
      {"commit timeout retries from the first chunk",
       {},
       {std::unexpected(PeerCallError{Kind::TimedOut, {}})},
       {"UploadChunk", "UploadCommit", "UploadChunk", "UploadCommit", "RelayCommand"},
       1,
       {2}},
      {"commit refusal is permanent",
       {},
       {std::unexpected(PeerCallError{Kind::Refused, "decode failed"})},
       {"UploadChunk", "UploadCommit"},
       0,
       {}},
  };
  stage("up-1", "a.txt", "hello");
  for (const auto& c : cases) {
    peers_->calls.clear();
    peers_->evicted.clear();
    pacing_->backoffs_s.clear();
    peers_->answers["UploadChunk"] = c.chunk;
    peers_->answers["UploadCommit"] = c.commit;
    auto watching = cache_->watch_transfers();
    deliver(command({"pending://up-1/a.txt"}), {{"up-1", "a.txt"}});
    EXPECT_EQ(peers_->methods(), c.methods) << c.name;
    EXPECT_EQ(peers_->evicted.size(), c.evictions) << c.name;
    EXPECT_EQ(pacing_->backoffs_s, c.backoffs) << c.name;
    // Whether it was sent or abandoned, the transfer showed and left the published list.
    EXPECT_EQ(watching.poll(), std::optional<bool>(true)) << c.name;
    EXPECT_TRUE(watching.borrow().empty()) << c.name;
  }
}

TEST_F(RelayDeliveryTest, PermanentAttachmentTroublesStopTheJob) {
  // Nothing staged under that name.
  deliver(command({"pending://up-7/gone.txt"}), {{"up-7", "gone.txt"}});
  EXPECT_TRUE(peers_->calls.empty());
  EXPECT_TRUE(pacing_->backoffs_s.empty());
  // Links shut down.
  stage("up-1", "a.txt", "hello");
  peers_->is_shut_down = true;
  deliver(command({"pending://up-1/a.txt"}), {{"up-1", "a.txt"}});
  EXPECT_TRUE(peers_->calls.empty());
  EXPECT_TRUE(pacing_->backoffs_s.empty());
}

TEST_F(RelayDeliveryTest, AChatNoLongerHostedElsewhereSkipsToTheCommandPhase) {
  // Hosted elsewhere at the start, then here: no attachment goes; the command phase's attempts
  // still address the device found at the start.
  int asked = 0;
  host_.reset();
  auto o = options();
  o.edge_sync->remote_host = [&asked](std::string_view) -> std::optional<std::string> {
    return ++asked == 1 ? std::optional<std::string>("device-h") : std::nullopt;
  };
  host_ = std::make_unique<DocHost>(io_.get_executor(), std::move(o));
  host_->wire_sessions(&sessions_);
  host_->wire_peers(peers_);
  stage("up-1", "a.txt", "hello");
  deliver(command({"pending://up-1/a.txt"}), {{"up-1", "a.txt"}});
  EXPECT_EQ(peers_->methods(), std::vector<std::string>{"RelayCommand"});
  EXPECT_EQ(peers_->links, std::vector<std::string>{"device-h"});
}

}  // namespace
}  // namespace rovedizi::relay
