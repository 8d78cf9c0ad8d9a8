/*
 * Asks the app server whether voice can be used with the current account and configuration, and
 * starts or stops a realtime session. A start repeats the availability check, sends its request,
 * then waits for two hand-offs that the notification side fills. Time limits and cancellation are
 * made by racing awaitables with `||`, which cancels the loser; the index of the resulting variant
 * tells who won. An awaitable runs only once it is awaited, so a timer that is merely created has
 * not begun to count. Refusals come back as VoiceReason values inside the returned variants.
 */
#include "harness/codex/realtime/availability.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "util/blocking.h"
#include "voice_media/keys.h"
#include "voice_media/launcher.h"

namespace rovedizi::harness::codex::realtime {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

// The adjacent literals join into one string, so a piece that is followed by another must keep its
// trailing space.
const char* const kOrchestratorInstructions =
    "This is a Rovedizi voice session and you are the user's orchestrator. Use the Rovedizi MCP "
    "tools to do the work: list and read chats, create new chats with the right agent and "
    "project, send them messages, check on their progress, and report back. Delegate coding and "
    "file changes to those chats instead of doing them yourself in this session. Keep spoken "
    "replies short and conversational.";

namespace {

// The timer lives in the coroutine's frame. When a race cancels it, async_wait throws, and the
// `||` operator absorbs that as the losing side.
asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Null covers three cases alike: v is not an object, the key is absent, or its value is not an
// object. Callers need one check only. The pointer points into v, so v must outlive it.
const json::object* object_at(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return nullptr;
  const json::value* member = o->if_contains(key);
  return member ? member->if_object() : nullptr;
}

// Absent or null.
bool unset(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return !v || v->is_null();
}

// No voice asked for passes even against an empty list; a named voice must match an entry exactly.
bool offered(const std::vector<std::string>& voices, const std::optional<std::string>& voice) {
  return !voice || std::find(voices.begin(), voices.end(), *voice) != voices.end();
}

}  // namespace

json::object start_params(const std::string& thread_id, const std::string& sdp,
                          const std::string& realtime_session_id,
                          const std::optional<std::string>& voice) {
  json::object params;
  params["threadId"] = thread_id;
  params["transport"] = json::object{{"type", "webrtc"}, {"sdp", sdp}};
  params["version"] = "v3";
  params["outputModality"] = "audio";
  params["realtimeSessionId"] = realtime_session_id;
  params["clientManagedHandoffs"] = false;
  params["includeStartupContext"] = true;
  // The same text goes in twice, here and as a developer item below, so an edit of the constant
  // changes both.
  params["realtimeStartInstructions"] = kOrchestratorInstructions;
  params["initialItems"] =
      json::array{json::object{{"role", "developer"}, {"text", kOrchestratorInstructions}}};
  if (voice) params["voice"] = *voice;
  return params;
}

asio::awaitable<voice_link::VoiceAvailability> read_account(jsonrpc::JsonRpcPeer peer,
                                                            VoiceContext context) {
  // An absent provider compares unequal to "openai" and is refused too. The folder must be
  // absolute because it is sent as the cwd of config/read: "work" is refused, "/home/work" passes.
  if (context.model_provider != std::optional<std::string>("openai") ||
      !context.cwd.starts_with("/"))
    co_return VoiceReason::ChatgptRequired;
  auto reading = jsonrpc::request(peer, "account/read", json::object{{"refreshToken", false}});
  auto account = co_await std::move(reading);
  if (!account) co_return VoiceReason::Protocol;
  // Only a failed request counts as Protocol. A reply whose account is null, or has no string
  // type, falls through to ChatgptRequired like any other kind of login.
  const json::object* acct = object_at(*account, "account");
  const json::value* type = acct ? acct->if_contains("type") : nullptr;
  if (!type || !type->is_string() || type->get_string() != "chatgpt")
    co_return VoiceReason::ChatgptRequired;

  auto config_reading = jsonrpc::request(
      peer, "config/read", json::object{{"includeLayers", false}, {"cwd", context.cwd}});
  auto config = co_await std::move(config_reading);
  if (!config) co_return VoiceReason::Protocol;
  if (const json::object* c = object_at(*config, "config")) {
    // An absent, null or non-string provider passes here; only a string other than "openai"
    // refuses.
    if (const json::value* provider = c->if_contains("model_provider");
        provider && provider->is_string() && provider->get_string() != "openai")
      co_return VoiceReason::ChatgptRequired;
    // An object named "openai" under model_providers refuses even when the selected provider is
    // "openai", since the entry redefines the provider that was just accepted.
    const json::value* providers = c->if_contains("model_providers");
    const json::object* by_name = providers ? providers->if_object() : nullptr;
    if (by_name && by_name->if_contains("openai") && by_name->at("openai").is_object())
      co_return VoiceReason::ChatgptRequired;
    // Any of these keys with a value other than null refuses, whatever the value's type.
    for (std::string_view key :
         {"experimental_realtime_ws_base_url", "experimental_realtime_webrtc_call_base_url",
          "experimental_realtime_ws_model"}) {
      if (!unset(*c, key)) co_return VoiceReason::ChatgptRequired;
    }
  }

  // From here on a failure means Unsupported, not Protocol: the account has passed, and what is
  // lacking is the voice feature.
  auto listing = jsonrpc::request(peer, "thread/realtime/listVoices", json::object{});
  auto listed = co_await std::move(listing);
  if (!listed) co_return VoiceReason::Unsupported;
  const json::object* voices = object_at(*listed, "voices");
  const json::value* v1 = voices ? voices->if_contains("v1") : nullptr;
  if (!v1 || !v1->is_array()) co_return VoiceReason::Unsupported;
  // Entries that are not strings are skipped. An empty result still counts as available, but then
  // a start passes the voice check only if it names no voice.
  std::vector<std::string> names;
  for (const auto& name : v1->get_array()) {
    if (name.is_string()) names.emplace_back(name.get_string());
  }
  co_return names;
}

asio::awaitable<voice_link::VoiceAvailability> probe(bool hostless, std::filesystem::path codex,
                                                     VoiceContext context,
                                                     jsonrpc::JsonRpcPeer peer,
                                                     std::chrono::milliseconds limit) {
  // With hostless set the path is never looked at, which is why start_steps can pass an empty one.
  if (!hostless) {
    // The path is captured by copy, so the lookup does not depend on this coroutine's parameter.
    // Its time is not part of the limit, which begins at the race below.
    auto lookup = [codex] { return voice_media::locate_host(codex); };
    auto host = co_await util::run_blocking(lookup);
    if (!host) co_return host.error();
  }
  auto reading = read_account(std::move(peer), std::move(context));
  auto timer = sleep_for(limit);
  // The timer goes first: with the availability (itself a variant) on the left, the operator
  // would flatten its alternatives into the result and a refusal would read as the time limit.
  auto outcome = co_await (std::move(timer) || std::move(reading));
  if (outcome.index() == 0) co_return VoiceReason::Protocol;
  co_return std::move(std::get<1>(outcome));
}

namespace {

asio::awaitable<voice_link::StartReply> start_steps(
    jsonrpc::JsonRpcPeer peer, std::string thread_id, VoiceContext context,
    std::string realtime_session_id, std::string offer, std::optional<std::string> voice,
    std::shared_ptr<std::atomic<bool>> server_session_open, Handoffs handoffs,
    std::chrono::milliseconds limit) {
  // The check runs again at each start, because login or configuration may have changed since an
  // earlier probe. It has its own default limit of 15 s, so with the default 90 s for the exchange
  // a start can take about 105 s.
  auto probing = probe(true, {}, context, peer);
  auto availability = co_await std::move(probing);
  if (auto* reason = std::get_if<VoiceReason>(&availability)) co_return *reason;
  if (!offered(std::get<std::vector<std::string>>(availability), voice))
    co_return VoiceReason::Unsupported;
  auto params = start_params(thread_id, offer, realtime_session_id, voice);
  // Set before the request goes out, not after its reply: if the start is cancelled or times out
  // midway, the server may already have a session, and the bridge must still know to stop it.
  server_session_open->store(true, std::memory_order_release);
  // Captures nothing; what the coroutine needs is passed by value and lives in its own frame.
  auto requesting = [](jsonrpc::JsonRpcPeer peer, json::object params,
                       Handoffs handoffs) -> asio::awaitable<voice_link::StartReply> {
    auto requested = jsonrpc::request(peer, "thread/realtime/start", std::move(params));
    auto reply = co_await std::move(requested);
    if (!reply) co_return VoiceReason::Protocol;
    // The request's reply alone is not enough. Both cells must be filled, and a null from either
    // wait ends the start with Protocol, as when the bridge closes the cells on dropping the
    // operation.
    const bool* started = co_await handoffs.started->wait();
    if (!started) co_return VoiceReason::Protocol;
    const std::string* answer = co_await handoffs.answer->wait();
    if (!answer) co_return VoiceReason::Protocol;
    if (!voice_media::sdp_length_ok(answer->size())) co_return VoiceReason::Protocol;
    co_return *answer;
  };
  auto exchange = requesting(std::move(peer), std::move(params), std::move(handoffs));
  auto timer = sleep_for(limit);
  // The timer first, as in `probe`, so that the reply's own alternatives are not flattened.
  auto outcome = co_await (std::move(timer) || std::move(exchange));
  if (outcome.index() == 0) co_return VoiceReason::Protocol;
  co_return std::move(std::get<1>(outcome));
}

}  // namespace

asio::awaitable<voice_link::StartReply> start(
    jsonrpc::JsonRpcPeer peer, std::string thread_id, VoiceContext context,
    std::string realtime_session_id, std::string offer, std::optional<std::string> voice,
    std::shared_ptr<std::atomic<bool>> server_session_open, voice_media::MediaToken token,
    Handoffs handoffs, std::chrono::milliseconds limit) {
  // Nothing has been sent yet at this point; the steps begin in the race below, together with the
  // wait for cancellation.
  auto steps = start_steps(std::move(peer), std::move(thread_id), std::move(context),
                           std::move(realtime_session_id), std::move(offer), std::move(voice),
                           std::move(server_session_open), std::move(handoffs), limit);
  auto cancelled = token.wait();
  auto outcome = co_await (std::move(cancelled) || std::move(steps));
  // Cancellation does not reset server_session_open, so a start cut off after its request still
  // leaves the flag set for the bridge.
  if (outcome.index() == 0) co_return VoiceReason::InvalidLease;
  co_return std::move(std::get<1>(outcome));
}

asio::awaitable<bool> stop(jsonrpc::JsonRpcPeer peer, std::string thread_id) {
  auto requesting = jsonrpc::request(std::move(peer), "thread/realtime/stop",
                                     json::object{{"threadId", thread_id}});
  auto timer = sleep_for(std::chrono::seconds(2));
  // The request is on the left here, so index 0 means it finished first. It may have finished with
  // an error, hence the has_value check; the timer winning gives false.
  auto outcome = co_await (std::move(requesting) || std::move(timer));
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

}  // namespace rovedizi::harness::codex::realtime
