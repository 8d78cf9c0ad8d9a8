// Voice sessions over the loopback WebSocket against a real engine process: the refusals of the
// eight voice methods, a whole session against the scripted app-server stand-in (which plays a
// ChatGPT login with realtime voice), its deadlines, the login change and the app server's
// death, and the real Codex program without a ChatGPT sign-in.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/testing/codex_chat.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The third group starts with 4, the version digit of a random UUID. The refusal test reuses this
// key with 169f in place of 469f to get a version 1 key, and in upper case, so a change here has
// to be carried over there.
constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Plays two parts: a key cancelled before it is prepared in refusals(), and a rival attempt while
// kKey holds the session in whole_session().
constexpr const char* kOtherKey = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kNegotiation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

json::object codex_config() {
  return {{"harness", "codex"}, {"sandbox", "workspace-write"}};
}

// These two fields are the whole of what the voice methods accept around a payload; the refusal
// test expects an error for a third field and for a missing payload. Mutate is called without this
// wrapper.
json::object envelope(const std::string& device, json::value payload) {
  return {{"targetDeviceId", device}, {"payload", std::move(payload)}};
}

// The key goes in unchecked, so the tests can also send malformed ones and see the engine's own
// refusal.
json::object prepare(const std::string& key, json::object config = codex_config()) {
  return {{"attemptKey", key}, {"config", std::move(config)}};
}

// Right in form but never granted, so a request carrying it gets through parameter parsing and is
// judged on the lease itself. Owning, negotiating, confirming and reporting with it give
// InvalidLease, while StopVoiceV2 still answers ok.
json::value made_up_lease(const std::string& device) {
  return json::object{{"hostDeviceId", device},
                      {"voice", {{"sessionId", "s"}, {"generation", 1}, {"token", "t"}}}};
}

// One client connection; every call answers its reply as text ("error: ..." for an error).
struct Voice {
  // Created inside connect(), because the tracker needs the executor of the running coroutine. The
  // client is connected with a reference to it, so it has to stay in place for as long as the
  // client is in use.
  std::unique_ptr<util::TaskTracker> connection;
  std::shared_ptr<rpc::client::RpcClient> client;
  // Goes into the envelope of every call() and value(). connect() does not fill it in, so the
  // caller sets it beforehand.
  std::string device;

  // Answers an empty string on success and the error's text otherwise. It writes through the
  // reference after suspending, so the caller's Voice has to live until the await is over.
  static asio::awaitable<std::string> connect(Voice& v, std::uint16_t port, std::string token) {
    v.connection = std::make_unique<util::TaskTracker>(co_await asio::this_coro::executor);
    auto connecting = rpc::client::connect("127.0.0.1", port, token, *v.connection);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected.error().display();
    v.client = std::move(*connected);
    co_return "";
  }
  // For replies that are compared as text. The arguments are taken by value because a coroutine
  // may outlive the caller's temporaries. Use value() instead when fields of the reply are needed
  // later, such as the lease.
  asio::awaitable<std::string> call(std::string method, json::value payload) {
    auto calling = client->call_remote(method, envelope(device, std::move(payload)));
    auto reply = co_await std::move(calling);
    co_return tests::reply_text(reply);
  }
  asio::awaitable<std::expected<json::value, rpc::RpcClientError>> value(std::string method,
                                                                         json::value payload) {
    auto calling = client->call_remote(method, envelope(device, std::move(payload)));
    co_return co_await std::move(calling);
  }
  // Lets go of this object's share of the client before waiting, so that the wait of up to 10 s
  // does not run while the Voice itself still holds the client. It needs an earlier connect(),
  // since connection is null until then.
  asio::awaitable<void> close() {
    client.reset();
    co_await connection->wait_for(std::chrono::seconds(10));
  }
};

// The chat rows the engine lists (WatchChats' first item), as JSON text.
std::string chat_rows(const tests::RunningEngine& engine) {
  return tests::run(tests::first_item(engine.port(), engine.token(), "WatchChats", json::object{}));
}

class VoiceTest : public tests::CodexChatTest {
 protected:
  // The stand-in as `codex`, playing a ChatGPT login with realtime voice.
  void use_realtime_stand_in(std::string options = R"({"realtime":true})") {
    use_stand_in(options);
  }
  // No codex anywhere on the engine's PATH.
  void use_no_codex() {
    // The directories are made by hand here and in the real Codex test, the two setups that do not
    // go through use_stand_in().
    for (const auto& d : {home(), project(), codex_home()}) fs::create_directories(d);
    // The directory's name is also the marker that engine_env() looks for, so both places have to
    // change together. It has to be set before start_engine() for the engine to get the shortened
    // PATH.
    bin_ = work_.path / "empty-bin";
    fs::create_directories(bin_);
  }
  Env engine_env() const override {
    auto env = CodexChatTest::engine_env();
    if (bin_.filename() == "empty-bin") env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    return env;
  }
  void cue(const std::string& word) { std::ofstream(stand_in_dir() / "cue") << word; }
};

// Answers one reply per request, in the order sent, which the test compares by index: 15 from the
// table and 3 from the envelope loop make the 18 expected lines. If connecting fails, the single
// error text makes the size check fail and print it.
asio::awaitable<std::vector<std::string>> refusals(std::uint16_t port, std::string token,
                                                   std::string device) {
  Voice v;
  v.device = device;
  std::vector<std::string> out;
  auto connecting = Voice::connect(v, port, token);
  auto failed = co_await std::move(connecting);
  if (!failed.empty()) co_return std::vector<std::string>{failed};
  // The order matters for kOtherKey: it is cancelled first, and the later preparation with it is
  // refused as InvalidLease. kKey is not used up by its refusals for harness and voice, since its
  // upper-case form later gets as far as NativeRuntimeUnavailable.
  auto calls = std::vector<std::pair<std::string, json::value>>{
      {"VoiceCapabilitiesV2", json::value(nullptr)},
      {"PrepareVoiceV2",
       prepare(kKey, {{"harness", "claude-code"}, {"sandbox", "workspace-write"}})},
      {"PrepareVoiceV2", json::value([] {
         // A voice name of 129 characters is refused as Protocol, before the engine gets to the
         // absent Codex program. The 65537-byte offer further down, 64 KiB plus one, shows a
         // similar order: its length is refused although its lease is invalid too.
         auto p = prepare(kKey);
         p["voice"] = std::string(129, 'v');
         return p;
       }())},
      {"PrepareVoiceV2", prepare("nope")},
      {"PrepareVoiceV2", prepare("0f8fad5b-d9cb-169f-a165-70867728950e")},
      {"CancelVoiceAttemptV2", json::object{{"attemptKey", kOtherKey}}},
      {"PrepareVoiceV2", prepare(kOtherKey)},
      // An upper-case key is the same key as the lower-case one.
      {"PrepareVoiceV2", prepare("0F8FAD5B-D9CB-469F-A165-70867728950E")},
      {"OwnVoiceV2", made_up_lease(device)},
      {"NegotiateVoiceV2",
       json::object{
           {"lease", made_up_lease(device)}, {"negotiationId", kNegotiation}, {"offer", "o"}}},
      {"NegotiateVoiceV2", json::object{{"lease", made_up_lease(device)},
                                        {"negotiationId", kNegotiation},
                                        {"offer", std::string(65537, 'o')}}},
      {"ConfirmVoiceMediaV2",
       json::object{
           {"lease", made_up_lease(device)}, {"negotiationId", kNegotiation}, {"muted", false}}},
      {"ReportVoiceMediaV2", json::object{{"lease", made_up_lease(device)},
                                          {"sequence", 1},
                                          {"muted", false},
                                          {"state", "ready"}}},
      {"StopVoiceV2", made_up_lease(device)},
      // A Lease given as an array reads like the object form.
      {"StopVoiceV2", json::array{json::value(device), json::array{"s", 1, "t"}}},
  };
  for (auto& [method, payload] : calls) {
    // Each reply is awaited before the next request goes out. Sent side by side, the cancellation
    // could arrive after the preparation it is meant to forestall.
    auto calling = v.call(method, payload);
    out.push_back(co_await std::move(calling));
  }
  // Envelopes: another device, an extra key, no payload.
  for (json::value params :
       {json::value(envelope("another-device", nullptr)),
        json::value(json::object{{"targetDeviceId", device}, {"payload", nullptr}, {"x", 1}}),
        json::value(json::object{{"targetDeviceId", device}})}) {
    // Goes to the client directly, because Voice::call would wrap the parameters in a correct
    // envelope and hide the very thing under test.
    auto calling = v.client->call_remote("VoiceCapabilitiesV2", params);
    auto reply = co_await std::move(calling);
    out.push_back(tests::reply_text(reply));
  }
  auto closing = v.close();
  co_await std::move(closing);
  co_return out;
}

TEST_F(VoiceTest, RefusalsOverRpcWithoutCodex) {
  use_no_codex();
  start_engine();
  const auto replies =
      tests::run(refusals(engine_->port(), engine_->token(), engine_->device_id()), 120s);
  const std::vector<std::string> expected = {
      R"({"protocol":"voice-client-media-v1","clientWebrtc":true,"voices":[]})",
      "error: voice unavailable: WrongHarness",
      "error: voice unavailable: Protocol",
      "error: bad params: invalid attempt key",
      "error: bad params: attempt key must be random UUID v4",
      R"({"ok":true})",
      "error: voice unavailable: InvalidLease",
      "error: voice unavailable: NativeRuntimeUnavailable",
      "error: voice unavailable: InvalidLease",
      "error: voice unavailable: InvalidLease",
      "error: bad params: invalid SDP length",
      "error: voice unavailable: InvalidLease",
      "error: voice unavailable: InvalidLease",
      R"({"ok":true})",
      R"({"ok":true})",
      // Another device is dialed through the device room, which refuses one with no presence.
      "error: transport: peer another-device: device is offline (no recent presence)",
      "error: bad params: unknown field `x`, expected one of `targetDeviceId`, `payload`",
      "error: bad params: missing field `payload`",
  };
  // A fatal assertion, because the loop below indexes replies by the length of expected.
  ASSERT_EQ(replies.size(), expected.size()) << ::testing::PrintToString(replies);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
  // The failed preparation left no orchestrator chat behind.
  EXPECT_EQ(chat_rows(*engine_).find("voice-orchestrator-"), std::string::npos);
  stop_engine();
}

// A whole session: what the client saw, in order.
struct SessionRecord {
  // Replies and stream items share this one list. Its order is the order in which the coroutine
  // read them, not the order in which they arrived: a stream item waits until the script asks for
  // it.
  std::vector<std::string> steps;
  // Stays empty when the connection or the preparation failed.
  std::string chat_id;
};

// Answers nullopt both when the stream has ended and when an item is not a JSON object, so the
// reading loops stop on either. The stream is held by reference and has to outlive the await.
asio::awaitable<std::optional<json::object>> next_item(rpc::client::ClientStream& stream) {
  auto next = stream.next();
  auto item = co_await std::move(next);
  if (!item || !item->is_object()) co_return std::nullopt;
  co_return item->as_object();
}

// Runs the session as a fixed script of calls and stream reads. A failed connection, preparation
// or ownership adds its error to the steps and returns early, so the test's comparison shows how
// far the session got.
asio::awaitable<SessionRecord> whole_session(std::uint16_t port, std::string token,
                                             std::string device, fs::path stand_in) {
  SessionRecord record;
  auto& steps = record.steps;
  Voice v;
  v.device = device;
  auto connecting = Voice::connect(v, port, token);
  auto failed = co_await std::move(connecting);
  if (!failed.empty()) {
    steps.push_back(failed);
    co_return record;
  }
  auto preparing = v.value("PrepareVoiceV2", prepare(kKey));
  auto grant = co_await std::move(preparing);
  if (!grant) {
    steps.push_back("prepare: " + grant.error().display());
    co_return record;
  }
  const json::object g = grant->as_object();
  record.chat_id = std::string(g.at("chatId").as_string());
  // The two numbers come out as 5 and 15: the seconds between heartbeats and the seconds a lease
  // lasts without one.
  steps.push_back("grant " + util::json_compact(g.at("voices")) + " " +
                  std::to_string(g.at("heartbeatSeconds").as_int64()) + " " +
                  std::to_string(g.at("leaseSeconds").as_int64()));
  // Preparing again with the same key has to give the very same grant, lease and chat included, so
  // the whole JSON values are compared. A different key while this session lives is answered Busy.
  auto again = v.value("PrepareVoiceV2", prepare(kKey));
  auto joined = co_await std::move(again);
  steps.push_back(joined && *joined == *grant ? "joined" : "not joined");
  auto other = v.call("PrepareVoiceV2", prepare(kOtherKey));
  steps.push_back(co_await std::move(other));
  const json::value lease = g.at("lease");

  // Ownership is a streaming call: the items read from here on come from this stream, while the
  // other methods answer separately. Its first item is a snapshot in phase "starting".
  auto owning = v.client->start_call("OwnVoiceV2", envelope(device, lease));
  auto stream = co_await std::move(owning);
  if (!stream) {
    steps.push_back("own: " + stream.error().display());
    co_return record;
  }
  auto first = next_item(*stream);
  auto snapshot = co_await std::move(first);
  steps.push_back(snapshot ? std::string(snapshot->at("snapshot").at("phase").as_string())
                           : "none");

  // A confirmation before any answer is refused and leaves the session as it was.
  auto early =
      v.call("ConfirmVoiceMediaV2",
             json::object{{"lease", lease}, {"negotiationId", kNegotiation}, {"muted", true}});
  steps.push_back(co_await std::move(early));
  // The negotiation id stays the same for each use and the offer alone varies, which is what tells
  // a rejoin from a refused change.
  auto negotiate = [&](std::string offer) {
    return v.call("NegotiateVoiceV2", json::object{{"lease", lease},
                                                   {"negotiationId", kNegotiation},
                                                   {"offer", std::move(offer)}});
  };
  // This offer is 16 characters long and the expected answer is "answer-for:16". The rejoin has to
  // return that same answer, while the other offer, 17 characters, gets Protocol and no answer.
  auto negotiating = negotiate("v=0 client-offer");
  steps.push_back(co_await std::move(negotiating));
  // The same negotiation again joins it; another offer is refused.
  auto rejoining = negotiate("v=0 client-offer");
  steps.push_back(co_await std::move(rejoining));
  auto reoffering = negotiate("v=0 another-offer");
  steps.push_back(co_await std::move(reoffering));
  // The first confirmation takes its muted state, a repeated one keeps it.
  for (bool muted : {true, false}) {
    // The first round sends muted=true and the second muted=false, yet both replies read "active
    // muted=true". Changing the muted state is thus not something a repeated confirmation can do.
    auto confirming =
        v.value("ConfirmVoiceMediaV2",
                json::object{{"lease", lease}, {"negotiationId", kNegotiation}, {"muted", muted}});
    auto confirmed = co_await std::move(confirming);
    steps.push_back(confirmed ? std::string(confirmed->at("phase").as_string()) + " muted=" +
                                    (confirmed->at("muted").as_bool() ? "true" : "false")
                              : "confirm: " + confirmed.error().display());
    // Each confirmation also puts a snapshot on the stream. It is read at once, because an unread
    // one would take up one of the six places counted in the speech loop below.
    auto active = next_item(*stream);
    auto active_item = co_await std::move(active);
    steps.push_back(active_item ? std::string(active_item->at("snapshot").at("phase").as_string())
                                : "none");
  }

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the word is written before the loop starts to wait.
  std::ofstream(stand_in / "cue") << "speak";
  // Partial items, the final segments (the user's delivered twice), the playout notice.
  for (int i = 0; i < 6; ++i) {
    // Six is the exact number expected: two partials, three finals and one invalidatePlayout. A
    // seventh item would be left for the closing loop and show up after the reply to StopVoiceV2.
    auto reading = next_item(*stream);
    auto item = co_await std::move(reading);
    if (!item) break;
    std::string type(item->at("type").as_string());
    if (type == "final") {
      const auto& t = item->at("transcript").as_object();
      // Flattens a final segment into one comparable line, for example "final:user:hello:null",
      // where the last part is promotedMessageId as JSON.
      type += ":" + std::string(t.at("role").as_string()) + ":" +
              std::string(t.at("text").as_string()) + ":" +
              util::json_compact(t.at("promotedMessageId"));
    } else if (type == "partial") {
      type += ":" + std::string(item->at("text").as_string());
    }
    steps.push_back(type);
  }
  // Sequence 7 is reported before 5, and both replies say 7: a late, lower number is answered but
  // does not move the count back. Starting at 7 also shows that numbers need not begin at 1.
  auto report7 =
      v.call("ReportVoiceMediaV2",
             json::object{{"lease", lease}, {"sequence", 7}, {"muted", false}, {"state", "ready"}});
  steps.push_back(co_await std::move(report7));
  auto report5 =
      v.call("ReportVoiceMediaV2",
             json::object{{"lease", lease}, {"sequence", 5}, {"muted", true}, {"state", "ready"}});
  steps.push_back(co_await std::move(report5));
  // The lease is itself the payload here, as with OwnVoiceV2, and not a "lease" field as in the
  // negotiation, confirmation and report calls.
  auto stopping = v.call("StopVoiceV2", lease);
  steps.push_back(co_await std::move(stopping));
  // Reads until the stream ends, so that anything after the closed item would show in the steps.
  // The "end" entry then proves that the stream did finish.
  while (true) {
    auto reading = next_item(*stream);
    auto item = co_await std::move(reading);
    if (!item) break;
    steps.push_back(util::json_compact(*item));
  }
  steps.push_back("end");
  auto closing = v.close();
  co_await std::move(closing);
  co_return record;
}

TEST_F(VoiceTest, WholeSessionAgainstTheStandIn) {
  use_realtime_stand_in();
  start_engine();
  auto record = tests::run(
      whole_session(engine_->port(), engine_->token(), engine_->device_id(), stand_in_dir()), 180s);
  const std::vector<std::string> expected = {
      "grant [\"alloy\",\"cedar\"] 5 15",
      "joined",
      "error: voice unavailable: Busy",
      "starting",
      "error: voice unavailable: Protocol",
      R"({"negotiationId":")" + std::string(kNegotiation) + R"(","answer":"answer-for:16"})",
      R"({"negotiationId":")" + std::string(kNegotiation) + R"(","answer":"answer-for:16"})",
      "error: voice unavailable: Protocol",
      "active muted=true",
      "active",
      "active muted=true",
      "active",
      "partial:hel",
      "partial:lo",
      "final:user:hello:null",
      "final:user:hello:null",
      "final:assistant:hi, what shall we build?:null",
      "invalidatePlayout",
      R"({"sequence":7})",
      R"({"sequence":7})",
      R"({"ok":true})",
      R"({"type":"closed","generation":1,"reason":null})",
      "end",
  };
  EXPECT_EQ(record.steps, expected) << engine_->child().err();
  // The prefix "voice-orchestrator-" has 19 characters, which leaves 36, the length of a UUID in
  // text form.
  EXPECT_EQ(record.chat_id.size(), 55u);
  EXPECT_TRUE(record.chat_id.starts_with("voice-orchestrator-"));
  // The final segments are in the orchestrator chat's document once each, although the stand-in
  // sent the user's twice.
  auto frame = tests::run(tests::first_item(engine_->port(), engine_->token(), "WatchDocMessages",
                                            json::object{{"chatId", record.chat_id}}));
  const json::value messages = json::parse(frame);
  std::vector<std::string> ids;
  for (const auto& entry : messages.at("reset").as_array())
    ids.emplace_back(entry.at("id").as_string());
  // Stops the test here on a wrong count, because the next lines index the first two ids. A
  // duplicate of the user's segment would make it three.
  ASSERT_EQ(ids.size(), 2u) << frame;
  // The first id belongs to the user's segment and the second to the assistant's, so this checks
  // their order in the document too. The middle part of the ids is not compared.
  EXPECT_TRUE(ids[0].starts_with("voice:36:") && ids[0].ends_with(":u1")) << frame;
  EXPECT_TRUE(ids[1].starts_with("voice:36:") && ids[1].ends_with(":a1")) << frame;
  // A closed item with no reason ended the stream.
  stop_engine();
}

// How one session ended: the last item of its stream (empty when the stream ended without
// one), after `act` ran on the owned session.
enum class Act { Nothing, Negotiate, ChangeConfig, Account, KillServer, OwnLate };

// The case's name in test listings.
std::string act_name(const ::testing::TestParamInfo<std::pair<Act, const char*>>& info) {
  // Indexed by the enum's value, so the names have to stay in the order of Act and a new case
  // needs an entry here.
  static constexpr const char* kNames[] = {"Nothing", "Negotiate",  "ChangeConfig",
                                           "Account", "KillServer", "OwnLate"};
  return kNames[static_cast<int>(info.param.first)];
}

// Besides the last stream item, it may answer an error text when a step fails early, or for
// OwnLate the reply to the late OwnVoiceV2. The test searches this text for a fragment, so a
// failed step shows up as a mismatch with its reason printed.
asio::awaitable<std::string> session_end(std::uint16_t port, std::string token, std::string device,
                                         fs::path stand_in, Act act) {
  Voice v;
  v.device = device;
  auto connecting = Voice::connect(v, port, token);
  auto failed = co_await std::move(connecting);
  if (!failed.empty()) co_return failed;
  auto preparing = v.value("PrepareVoiceV2", prepare(kKey));
  auto grant = co_await std::move(preparing);
  if (!grant) co_return "prepare: " + grant.error().display();
  const json::value lease = grant->at("lease");
  const std::string chat(grant->at("chatId").as_string());
  if (act == Act::OwnLate) {
    // The session ends by itself; once it has, its chat (never used) is gone and the lease
    // cannot take the stream any more.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Up to 600 rounds with 100 ms pauses allow at least a minute, four times the 15 s deadline.
    // If the chat never goes away the loop simply runs out, and the reply to OwnVoiceV2 decides
    // the case.
    for (int i = 0; i < 600; ++i) {
      auto listing = tests::first_item(port, token, "WatchChats", json::object{});
      auto rows = co_await std::move(listing);
      if (rows.find(chat) == std::string::npos) break;
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto owning = v.call("OwnVoiceV2", lease);
    auto owned = co_await std::move(owning);
    auto closing = v.close();
    co_await std::move(closing);
    co_return owned;
  }
  auto owning = v.client->start_call("OwnVoiceV2", envelope(device, lease));
  auto stream = co_await std::move(owning);
  if (!stream) co_return "own: " + stream.error().display();
  // These two cases need a session that already has an SDP answer. The others act on one that is
  // owned but not yet negotiated.
  if (act == Act::Negotiate || act == Act::Account) {
    auto negotiating =
        v.call("NegotiateVoiceV2",
               json::object{{"lease", lease}, {"negotiationId", kNegotiation}, {"offer", "v=0"}});
    auto answer = co_await std::move(negotiating);
    if (answer.starts_with("error")) co_return answer;
  }
  if (act == Act::Negotiate) {
    // Heartbeats keep the session alive; only the missing confirmation ends it, 30 s after
    // the answer.
    const auto answered = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A report every 3 s stays well inside the 15 s lease. The 19 rounds pause for 57 s in total,
    // enough to pass the 30 s limit, which is due around the eleventh report, after ten pauses.
    for (int sequence = 1; sequence < 20; ++sequence) {
      auto reporting = v.call(
          "ReportVoiceMediaV2",
          json::object{
              {"lease", lease}, {"sequence", sequence}, {"muted", false}, {"state", "ready"}});
      auto reported = co_await std::move(reporting);
      if (reported.starts_with("error")) {
        // Measured from when the client saw the answer, which is a little after the engine gave
        // it, so the time can come out just under 30 s; one second is allowed for that. A refusal
        // before 29 s is returned as a failure, and a later one leads on to the closing item.
        if (std::chrono::steady_clock::now() - answered < 29s) co_return "ended early: " + reported;
        break;
      }
      timer.expires_after(3s);
      co_await timer.async_wait(asio::use_awaitable);
    }
  } else if (act == Act::ChangeConfig) {
    // Sends the complete config with a model added, so the model is the one difference from what
    // the session was prepared with.
    auto config = codex_config();
    config["model"] = "another-model";
    auto mutating = v.client->call_remote(
        "Mutate", json::object{{"op", "setChatConfig"}, {"chatId", chat}, {"config", config}});
    auto mutated = co_await std::move(mutating);
    if (!mutated) co_return "mutate: " + mutated.error().display();
  } else if (act == Act::Account) {
    std::ofstream(stand_in / "cue") << "account";
  } else if (act == Act::KillServer) {
    std::ifstream in(stand_in / "pid");
    int pid = 0;
    in >> pid;
    // SIGKILL cannot be caught, so the app server dies without a chance to end the session itself.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  std::string last;
  // Keeps the last item alone, so earlier snapshots are overwritten. For Act::Nothing this loop is
  // the test itself: it waits without sending reports until the lease runs out and the stream
  // ends.
  while (true) {
    auto reading = next_item(*stream);
    auto item = co_await std::move(reading);
    if (!item) break;
    last = util::json_compact(*item);
  }
  auto closing = v.close();
  co_await std::move(closing);
  co_return last;
}

// Each parameter pairs an action with a fragment that the result of session_end() has to contain.
class VoiceEnds : public VoiceTest,
                  public ::testing::WithParamInterface<std::pair<Act, const char*>> {};

TEST_P(VoiceEnds, TheSessionEndsWithItsReason) {
  // GoogleTest builds a new fixture for every parameter, so each case starts its own engine and
  // the session's generation is 1 each time.
  use_realtime_stand_in();
  start_engine();
  auto [act, expected] = GetParam();
  auto end = tests::run(
      session_end(engine_->port(), engine_->token(), engine_->device_id(), stand_in_dir(), act),
      180s);
  // Matching a fragment lets a case be as strict as it needs. ChangeConfig spells out the whole
  // closed item with a null reason, while KillServer stops after the generation and leaves the
  // reason open.
  EXPECT_NE(end.find(expected), std::string::npos) << end << "\n" << engine_->child().err();
  stop_engine();
}

INSTANTIATE_TEST_SUITE_P(Voice, VoiceEnds,
                         ::testing::Values(
                             // No OwnVoiceV2 within 15 s.
                             std::pair{Act::OwnLate, "error: voice unavailable: InvalidLease"},
                             // Owned, but no report for 15 s.
                             std::pair{Act::Nothing, R"("reason":"invalidLease"})"},
                             // An SDP answer, but no confirmation for 30 s.
                             std::pair{Act::Negotiate, R"("reason":"invalidLease"})"},
                             // The orchestrator chat's config changed.
                             std::pair{Act::ChangeConfig,
                                       R"({"type":"closed","generation":1,"reason":null})"},
                             std::pair{Act::Account, R"("reason":"chatgptRequired"})"},
                             std::pair{Act::KillServer, R"({"type":"closed","generation":1,)"}),
                         act_name);

TEST_F(VoiceTest, RealCodexWithoutAChatgptSignIn) {
  std::string why;
  // An empty path means no real program can be used; the text put into why then becomes the skip
  // message, and no engine is started.
  bin_ = tests::real_codex_bin(why);
  if (bin_.empty()) GTEST_SKIP() << why;
  for (const auto& d : {home(), project(), codex_home()}) fs::create_directories(d);
  start_engine();
  // The lambda captures nothing and takes its inputs by value, so they live in the coroutine's own
  // frame across each await.
  auto prepared = tests::run(
      [](std::uint16_t port, std::string token,
         std::string device) -> asio::awaitable<std::string> {
        Voice v;
        v.device = device;
        auto connecting = Voice::connect(v, port, token);
        auto failed = co_await std::move(connecting);
        if (!failed.empty()) co_return failed;
        auto preparing = v.call("PrepareVoiceV2", prepare(kKey));
        auto reply = co_await std::move(preparing);
        auto closing = v.close();
        co_await std::move(closing);
        co_return reply;
      }(engine_->port(), engine_->token(), engine_->device_id()),
      120s);
  // With the program present but no sign-in, the refusal is ChatgptRequired, unlike the
  // NativeRuntimeUnavailable given when no Codex is found.
  EXPECT_EQ(prepared, "error: voice unavailable: ChatgptRequired") << engine_->child().err();
  // Asked while the engine still runs: the refused preparation must not leave its orchestrator
  // chat in the list.
  EXPECT_EQ(chat_rows(*engine_).find("voice-orchestrator-"), std::string::npos);
  stop_engine();
}

}  // namespace
}  // namespace rovedizi
