/*
 * Answers the agent-account calls from the Cloud's vault and runs the sign-ins whose credentials
 * end up there. A call arrives through `handle_account_rpc` or `vault_connect`, is looked up in a
 * compile-time method table, and its handler reads the params, talks to the edge and turns an
 * expected failure into an error reply. Listing, activating, forgetting and completing a login
 * finish with a fresh `cloud_snapshot`, so the caller gets the accounts as they stand after the
 * change. Sign-ins carry a completion that uploads the new credential with the device ids allowed
 * to use it. The state kept here between calls is a mutex-guarded usage cache, keyed by provider
 * and slot.
 */
#include "engine/accounts/cloud_accounts/cloud_accounts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/accounts/cloud_client/edge_request.h"
#include "engine/accounts/credentials/vault_families.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "proto/unicode.h"
#include "proto/usage.h"
#include "util/json_fields.h"
#include "util/json_read.h"

namespace rovedizi::cloud_accounts {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;
using rpc::RpcClientError;
using rpc::RpcReply;
using util::json_fields::string_if_present;

namespace {

using cloud_client::CloudError;
using cloud_client::ShapeFault;

// Why a Cloud agent-account call was refused by this handler itself. The Cloud request's own
// failure is answered as its CloudError, the sign-in's as its LoginError.
struct AccountCallError {
  enum class Case {
    CloudOnly,       // "Cloud runs Codex and Claude Code only"
    TurnCloudOn,     // "Turn Cloud on in Settings → Cloud first."
    SignInNeeded,    // the sign-in sentence
    UnknownAccount,  // "Unknown Cloud account " + detail
  };
  Case what;
  // Filled for `UnknownAccount`, where it holds the id as the caller sent it; the cases made
  // through `of` leave it empty.
  std::string detail;

  static AccountCallError of(Case what) { return {what, {}}; }
};

std::string to_string(const AccountCallError& error) {
  using Case = AccountCallError::Case;
  switch (error.what) {
    case Case::CloudOnly:
      return std::string(kCloudOnly);
    case Case::TurnCloudOn:
      return std::string(kTurnCloudOn);
    case Case::SignInNeeded:
      return std::string(cloud_client::kSignInSentence);
    case Case::UnknownAccount:
      return "Unknown Cloud account " + error.detail;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when a case is added.
  return {};
}

RpcReply refuse(AccountCallError error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}
RpcReply refuse(AccountCallError::Case what) {
  return refuse(AccountCallError::of(what));
}
RpcReply refuse(CloudError error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}
// A bare `Failed`, as `require_session` reports it, is wrapped first so that it reaches the caller
// in the same form as other Cloud failures.
RpcReply refuse(cloud_client::Failed failed) {
  return refuse(CloudError::failed(std::move(failed)));
}
// A failure of the agent-account sign-in, answered as its own error.
RpcReply login_refused(agent_accounts::LoginError error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}

template <class T>
RpcReply written(const T& result) {
  // Writing the result can itself fail, and then the call is answered with that error instead of a
  // partial value.
  auto text = rpc_types::write_result(result);
  if (!text) return engine::error_reply(engine::EngineError::from(text.error()));
  return RpcReply::value(rpc_types::result_value(*text));
}

// What the Cloud keeps of a family's accounts: the vault providers of its sign-ins and of its
// API keys (`credentials::vault_family`), and how a usage answer's body reads.
struct Providers {
  // These words do double duty: they are segments of the edge's vault routes and the part before
  // the colon in an account id.
  const char* sign_in;
  const char* key;
  // The usage windows, and the plan label when the answer has one; none when it has none.
  std::optional<proto::UsageSnapshot> (*read_usage)(const json::value& body);
};

std::optional<proto::UsageSnapshot> claude_usage(const json::value& body) {
  // This parser yields windows and no plan, so the label stays empty here and `row_of` falls back
  // to what the account itself says.
  auto windows = proto::parse_claude_usage_windows(body);
  if (!windows) return std::nullopt;
  return proto::UsageSnapshot{std::move(*windows), std::nullopt};
}

std::optional<proto::UsageSnapshot> no_usage(const json::value&) {
  return std::nullopt;
}

// The usage reader of the sign-ins kept under `sign_in`.
auto usage_reader(credentials::VaultProvider sign_in) -> decltype(Providers::read_usage) {
  using credentials::VaultProvider;
  // API-key providers and GitHub have no usage to read, so they get the reader that finds none.
  // Listing them by name instead of under a default keeps a newly added provider visible to
  // compiler warnings.
  switch (sign_in) {
    case VaultProvider::Claude:
      return claude_usage;
    case VaultProvider::Codex:
      return proto::parse_codex_usage_windows;
    case VaultProvider::Github:
    case VaultProvider::AnthropicKey:
    case VaultProvider::OpenaiKey:
      return no_usage;
  }
  return no_usage;
}

// An empty result means that the Cloud keeps no accounts for this harness. Callers rely on it as
// the one test for that: the snapshot skips the harness, and the sign-in and id checks answer
// `CloudOnly`.
std::optional<Providers> providers_of(HarnessKind harness) {
  const auto vault = credentials::vault_family(harness);
  if (!vault) return std::nullopt;
  return Providers{credentials::wire_word(vault->sign_in), credentials::wire_word(vault->key),
                   usage_reader(vault->sign_in)};
}

cloud_client::EdgeRequest request(const cloud_client::CloudClient& client, std::string method,
                                  std::vector<std::string> segments, std::string action,
                                  std::optional<json::object> body = std::nullopt) {
  cloud_client::EdgeRequest out;
  out.client = client;
  out.method = std::move(method);
  out.segments = std::move(segments);
  out.action = std::move(action);
  out.body = std::move(body);
  return out;
}

// The outcome's reply body as a JSON object, or its failure.
std::expected<json::object, CloudError> object_of(const cloud_client::EdgeOutcome& outcome,
                                                  std::string_view action) {
  // A string in the outcome is the reply body; anything else is a failure that `of_outcome`
  // translates. Text that is not JSON and JSON that is not an object are told apart, and both name
  // the action.
  if (!std::holds_alternative<std::string>(outcome))
    return std::unexpected(CloudError::of_outcome(outcome));
  auto parsed = util::json_parse(std::get<std::string>(outcome));
  if (!parsed) return std::unexpected(CloudError::not_json(action, std::move(parsed.error())));
  if (!parsed->is_object())
    return std::unexpected(CloudError::unexpected_reply(action, CloudError::Form::Object));
  return std::move(parsed->as_object());
}

asio::awaitable<std::expected<json::object, CloudError>> send_for_object(
    cloud_client::EdgeRequest edge) {
  // Copied before `edge` is moved into the request, because the action is needed again to word a
  // failure once the reply is in.
  const std::string action = edge.action;
  auto sending = cloud_client::edge_request(std::move(edge));
  cloud_client::EdgeOutcome outcome = co_await std::move(sending);
  co_return object_of(outcome, action);
}

// The account's `account` with its first character in upper case ("max" → "Max"), by its full
// mapping ("ß" → "SS").
std::string capitalized(const std::string& text) {
  // The empty check keeps `decode_at` from reading a first character that is not there. The cut is
  // made by the decoded length, not by one byte, so a two-byte first letter is replaced whole.
  if (text.empty()) return text;
  const auto first = proto::unicode::decode_at(text, 0);
  return proto::unicode::to_upper_full(first.code_point) + text.substr(first.length);
}

// One account's plan usage as Cloud last fetched it.
struct CloudUsage {
  std::vector<proto::AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  std::optional<std::string> error;
  // Wall-clock time shown to the user as the age of the windows. `stored` is separate and steady,
  // so changing the system clock can neither expire an entry nor keep it fresh.
  std::int64_t fetched_at_ms = 0;
  std::chrono::steady_clock::time_point stored;
};

// The process's usage of the Cloud's accounts, by provider and slot; kept in memory only.
struct UsageCache {
  // Guards `entries`. It is held for the map access alone and released before a coroutine awaits,
  // since a suspended holder would block other threads.
  std::mutex mutex;
  std::unordered_map<std::string, CloudUsage> entries;
};

UsageCache& usage_cache() {
  // Built on first use, which C++ makes thread-safe, and shared by the whole process.
  static UsageCache cache;
  return cache;
}

std::string usage_cache_key(std::string_view provider, std::string_view slot) {
  // The same "provider:slot" form that `row_of` gives as the account's id, so equal slots of two
  // providers do not share an entry.
  return std::string(provider) + ":" + std::string(slot);
}

void forget_usage(std::string_view provider, std::string_view slot) {
  auto& cache = usage_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(usage_cache_key(provider, slot));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Usage is fetched at most once per 300 seconds per account unless the caller forces it;
// failures are kept as long, with the last windows that were read.
constexpr std::chrono::seconds kUsageFresh{299};

asio::awaitable<std::optional<CloudUsage>> cloud_account_usage(cloud_client::CloudClient client,
                                                               json::object account,
                                                               HarnessKind harness,
                                                               std::string provider, bool force) {
  // Only a connected sign-in has usage to ask for. For anything else the empty result, unlike an
  // entry with an error, leaves the row without windows, fetch time or usage error.
  if (string_if_present(account, "kind") != "oauth" ||
      string_if_present(account, "status") != "connected")
    co_return std::nullopt;
  const std::string slot = string_if_present(account, "slot").value_or("");
  const std::string key = usage_cache_key(provider, slot);
  auto& cache = usage_cache();
  std::optional<CloudUsage> previous;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      // Age is cut down to whole seconds before the comparison, which is why the limit is 299: at
      // 299.9 seconds the age counts as 299 and the entry is reused, and at 300.0 it is fetched
      // again.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - it->second.stored);
      if (!force && age <= kUsageFresh) co_return it->second;
      // Kept even when stale or when the caller forces a fetch, because a failed request below
      // falls back to its windows.
      previous = it->second;
    }
  }
  const std::string action = "Cloud account usage";
  // The lock is already released here, so two calls for the same account may both fetch. Each
  // stores a complete entry and the later one stays.
  auto asking = send_for_object(
      request(client, "GET", {"vault", "accounts", provider, slot, "usage"}, action));
  auto reply = co_await std::move(asking);
  CloudUsage entry;
  std::optional<std::string> failure;
  if (!reply) {
    failure = to_string(reply.error());
  } else if (const json::value* body = reply->if_contains("body"); !body) {
    failure = to_string(CloudError::misshapen(action, {ShapeFault::Case::Missing, "body"}));
  } else {
    const auto providers = providers_of(harness);
    if (auto snapshot = providers ? providers->read_usage(*body) : std::nullopt) {
      entry.windows = std::move(snapshot->windows);
      entry.plan_label = std::move(snapshot->plan_label);
    }
    // A reply that was read but holds no window counts as a failure too, so a plan label read with
    // it is dropped along with the rest of this entry.
    if (entry.windows.empty()) failure = "Usage unavailable";
  }
  if (failure) {
    // The older windows, plan and `fetched_at_ms` survive, so the row shows when its numbers were
    // really fetched, next to the new error. With no earlier entry there are no windows and the
    // time is now.
    entry = previous.value_or(CloudUsage{{}, std::nullopt, std::nullopt, now_ms(), {}});
    entry.error = std::move(failure);
  } else {
    entry.fetched_at_ms = now_ms();
  }
  // Set for failures as well, so a failing account is not asked again on each listing, only after
  // the same wait as a good one or when forced.
  entry.stored = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache.mutex);
    cache.entries[key] = entry;
  }
  co_return entry;
}

rpc_types::AgentUsageWindow wire_window(const proto::AgentUsageWindow& window) {
  rpc_types::AgentUsageWindow out;
  out.label = window.label;
  out.usedFraction = window.used_fraction;
  if (window.resets_at) out.resetsAt = *window.resets_at;
  return out;
}

// `active` comes from the caller and not from `account`, because a key's own flag is overruled
// while a sign-in is active. Usage is passed for sign-ins and left out for API keys.
rpc_types::AgentAccount row_of(const json::object& account, HarnessKind harness,
                               const std::string& provider, bool active,
                               const std::optional<CloudUsage>& usage = std::nullopt) {
  rpc_types::AgentAccount row;
  const std::string slot = string_if_present(account, "slot").value_or("");
  // `parse_cloud_account_id` takes this id apart again when the account is activated or forgotten,
  // so the two have to change together.
  row.id = provider + ":" + slot;
  row.harness = harness;
  const bool api_key = string_if_present(account, "kind") == "api-key";
  row.authKind = api_key ? rpc_types::AuthKind::api_key : rpc_types::AuthKind::oauth;
  const auto name = string_if_present(account, "account");
  // The email field wins, and an `account` text holding an "@" stands in for it. An API key gets
  // no email, even if its fields would offer one.
  if (!api_key) {
    if (auto email = string_if_present(account, "email")) {
      row.email = *email;
    } else if (name && name->find('@') != std::string::npos) {
      row.email = *name;
    }
  }
  if (auto v = string_if_present(account, "displayName")) row.displayName = *v;
  if (auto v = string_if_present(account, "organization")) row.organization = *v;
  if (usage && usage->plan_label) {
    row.planLabel = *usage->plan_label;
  } else if (auto plan = string_if_present(account, "plan")) {
    row.planLabel = *plan;
  } else if (api_key) {
    row.planLabel = "API key " + name.value_or("");
  } else if (name && name->find('@') == std::string::npos) {
    row.planLabel = capitalized(*name);
  }
  if (usage) {
    for (const auto& window : usage->windows) row.usageWindows.push_back(wire_window(window));
    row.usageFetchedAt = usage->fetched_at_ms;
    if (usage->error) row.usageError = *usage->error;
  }
  // Placed after the usage block so that the request to sign in again replaces an error copied
  // from there. Such an account also cannot be switched to.
  const bool reconnect = string_if_present(account, "status") == "needsReconnect";
  if (reconnect) row.usageError = std::string("Sign in again — Cloud can no longer use this login");
  row.switchable = !reconnect;
  row.active = active;
  const json::value* updated = account.if_contains("updatedAt");
  // Boost.JSON parses an integer that fits as int64, so usual timestamps pass this test. A
  // missing, fractional or larger value gives 0.
  row.savedAt = updated && updated->is_int64() ? updated->as_int64() : 0;
  return row;
}

asio::awaitable<std::expected<json::array, CloudError>> list_accounts(
    cloud_client::CloudClient client, std::string provider) {
  const std::string action = "Cloud accounts";
  auto sending =
      cloud_client::edge_request(request(client, "GET", {"vault", "accounts", provider}, action));
  cloud_client::EdgeOutcome outcome = co_await std::move(sending);
  // Unlike `send_for_object`, this hands the raw text on, since `read_account_list` does the
  // parsing and yields an array.
  if (const auto* reply = std::get_if<std::string>(&outcome))
    co_return cloud_client::read_account_list(*reply, action);
  co_return std::unexpected(CloudError::of_outcome(outcome));
}

bool is_active(const json::value& account) {
  // A missing flag or one that is not a boolean counts as not active, and so does an entry that is
  // not an object.
  const json::value* active =
      account.is_object() ? account.as_object().if_contains("active") : nullptr;
  return active && active->is_bool() && active->as_bool();
}

// The usage of each of `accounts`, fetched side by side, in their order.
asio::awaitable<std::vector<std::optional<CloudUsage>>> usage_of(cloud_client::CloudClient client,
                                                                 const json::array& accounts,
                                                                 HarnessKind harness,
                                                                 std::string provider, bool force) {
  // Sized once, before a fetch starts, because each fetch keeps a pointer to its own element and a
  // reallocation would leave it dangling. An entry that is not an object keeps its empty slot, so
  // index i still belongs to account i.
  std::vector<std::optional<CloudUsage>> results(accounts.size());
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, asio::awaitable<void>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (!accounts[i].is_object()) continue;
    // The lambda captures nothing and takes its data by value. Parameters are copied into the
    // coroutine's frame, whereas captures would live in `run`, which is gone at the end of this
    // iteration, before the coroutine starts.
    auto run = [](cloud_client::CloudClient c, json::object account, HarnessKind h, std::string p,
                  bool f, std::optional<CloudUsage>* out) -> asio::awaitable<void> {
      auto fetching = cloud_account_usage(std::move(c), std::move(account), h, std::move(p), f);
      *out = co_await std::move(fetching);
    };
    // With `deferred`, this only describes the work; the fetches start together when the group is
    // waited on.
    ops.push_back(asio::co_spawn(
        executor, run(client, accounts[i].as_object(), harness, provider, force, &results[i]),
        asio::deferred));
  }
  // With no object in the list there is nothing to start or wait for, so the empty results go back
  // at once.
  if (ops.empty()) co_return results;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waiting for all of them matters beyond completeness: the fetches write into `results`, which
  // must outlive the last one. The group's own result is dropped, so a fetch that threw simply
  // leaves its slot empty.
  auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)co_await std::move(waited);
  co_return results;
}

// The Cloud's accounts of each family it keeps accounts of, in family order, the sign-ins with
// their plan usage.
asio::awaitable<std::expected<rpc_types::AgentAccountsSnapshot, CloudError>> cloud_snapshot(
    std::optional<cloud_client::CloudClient> client, bool force) {
  using asio::experimental::awaitable_operators::operator&&;
  auto session = cloud_client::require_session(client);
  if (!session) co_return std::unexpected(CloudError::failed(session.error()));
  rpc_types::AgentAccountsSnapshot snapshot;
  for (HarnessKind harness : HarnessKind::all()) {
    const auto kept = providers_of(harness);
    if (!kept) continue;
    const Providers providers = *kept;
    // Both listings run side by side and are awaited as a pair. A refused listing is a value and
    // not an exception, so it does not cancel the other, and the two are checked afterwards.
    auto listing_sign_ins = list_accounts(*session, providers.sign_in);
    auto listing_keys = list_accounts(*session, providers.key);
    auto listing_both = std::move(listing_sign_ins) && std::move(listing_keys);
    auto listed = co_await std::move(listing_both);
    auto& sign_ins = std::get<0>(listed);
    auto& keys = std::get<1>(listed);
    // A failed listing fails the whole snapshot, including rows of harnesses already gathered. A
    // failed usage fetch is milder and only marks its own row.
    if (!sign_ins) co_return std::unexpected(sign_ins.error());
    if (!keys) co_return std::unexpected(keys.error());
    bool sign_in_active = false;
    // Worked out over the whole sign-in list first, because the key rows below depend on it.
    for (const auto& account : *sign_ins) sign_in_active = sign_in_active || is_active(account);
    auto fetching = usage_of(*session, *sign_ins, harness, providers.sign_in, force);
    auto usages = co_await std::move(fetching);
    for (std::size_t i = 0; i < sign_ins->size(); ++i) {
      const auto& account = (*sign_ins)[i];
      if (!account.is_object()) continue;
      snapshot.accounts.push_back(
          row_of(account.as_object(), harness, providers.sign_in, is_active(account), usages[i]));
    }
    for (const auto& account : *keys) {
      if (!account.is_object()) continue;
      // The vault can flag a key and a sign-in as active at once, and the sign-in takes
      // precedence. With both flagged, only the sign-in's row is shown as active.
      snapshot.accounts.push_back(row_of(account.as_object(), harness, providers.key,
                                         !sign_in_active && is_active(account)));
    }
  }
  co_return snapshot;
}

// Handlers that change an account leave `force` off, so their answer reuses fresh cached usage and
// does not ask for it again.
asio::awaitable<RpcReply> snapshot_reply(std::optional<cloud_client::CloudClient> client,
                                         bool force = false) {
  auto listing = cloud_snapshot(std::move(client), force);
  auto listed = co_await std::move(listing);
  if (!listed) co_return refuse(listed.error());
  co_return written(*listed);
}

std::expected<std::pair<std::string, std::string>, AccountCallError> parse_cloud_account_id(
    HarnessKind harness, const std::string& id) {
  auto providers = providers_of(harness);
  if (!providers) return std::unexpected(AccountCallError::of(AccountCallError::Case::CloudOnly));
  // Splits at the first colon and needs text after it: "p:a1" gives provider "p" and slot "a1",
  // while "p:" and "a1" are refused.
  const auto colon = id.find(':');
  if (colon != std::string::npos && colon + 1 < id.size()) {
    const std::string provider = id.substr(0, colon);
    std::string slot = id.substr(colon + 1);
    // The slot becomes a segment of the account's route, so it has an id's shape.
    const bool plain = cloud_client::validate_id(slot, "slot").has_value();
    // The provider must be one of this harness's own two, so an id that belongs to another harness
    // is refused as unknown even if that account exists.
    if (plain && (provider == providers->sign_in || provider == providers->key)) {
      return std::pair{provider, std::move(slot)};
    }
  }
  return std::unexpected(AccountCallError{AccountCallError::Case::UnknownAccount, id});
}

asio::awaitable<std::expected<void, CloudError>> switch_account(
    std::optional<cloud_client::CloudClient> client, std::string provider,
    std::optional<std::string> slot) {
  // An empty slot means that no account of the provider stays selected, which `activate_account`
  // uses to clear a sign-in.
  auto switching =
      cloud_client::switch_cloud_account(std::move(client), std::move(provider), std::move(slot));
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return std::expected<void, CloudError>();
}

// The Cloud machine's device id from the Cloud status; none while the Cloud is not set up,
// which is also what an edge without Cloud (404, 501) says. A 503 or an unreadable status is a
// failure.
asio::awaitable<std::expected<std::optional<std::string>, CloudError>> cloud_device_id(
    cloud_client::CloudClient client) {
  auto reading = cloud_client::cloud_status(std::move(client));
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(status.error());
  // A status without a text `deviceId` gives success with an empty value. Callers must keep that
  // apart from the failure above: the one asks the user to turn the Cloud on, the other reports
  // what went wrong.
  co_return string_if_present(*status, "deviceId");
}

asio::awaitable<RpcReply> start_cloud_login(agent_accounts::AgentAccountsPtr service,
                                            json::value params,
                                            std::optional<cloud_client::CloudClient> client) {
  auto read = engine::read_params_or_refuse<rpc_types::StartParams>(params);
  if (!read) co_return std::move(read.error());
  auto providers = providers_of(read->harness);
  // The checks run from cheapest to dearest: params, harness and session are settled locally
  // before the Cloud is asked for its device.
  if (!providers) co_return refuse(AccountCallError::Case::CloudOnly);
  if (!client) co_return refuse(AccountCallError::Case::SignInNeeded);
  auto reading = cloud_device_id(*client);
  auto device = co_await std::move(reading);
  if (!device) co_return refuse(device.error());
  if (!*device) co_return refuse(AccountCallError::Case::TurnCloudOn);
  // The Cloud machine is the one device allowed to use this credential. `**device` first opens the
  // expected and then the optional, which the two checks above have made sure of.
  VaultCredentialSink sink{{**device}, client, providers->sign_in};
  auto starting =
      agent_accounts::codex_cli_login(connect_completion(std::move(sink)), service, read->harness);
  auto started = co_await std::move(starting);
  if (!started) co_return login_refused(std::move(started.error()));
  co_return written(*started);
}

}  // namespace

bool is_cloud_target(std::string_view target) {
  // The hyphen is part of the prefix, so "cloud-2" is a Cloud target and "cloudy" is not.
  return target == "cloud" || target.starts_with("cloud-");
}

json::value strip_routing_keys(const json::value& params,
                               std::initializer_list<std::string_view> extra) {
  // Params that are not an object have no keys to strip and come back as they are. Otherwise the
  // work is done on a copy, so the caller's value keeps its routing keys, and erasing an absent
  // key does nothing.
  if (!params.is_object()) return params;
  json::object copy = params.as_object();
  copy.erase("targetDeviceId");
  for (auto key : extra) copy.erase(key);
  return copy;
}

namespace {

// A saved credential's profile: its four optional texts (null counts as absent), or none when
// one of them is of another type.
std::optional<json::object> profile_of(const json::object& given) {
  json::object read;
  for (const char* key : {"email", "displayName", "organization", "plan"}) {
    const json::value* value = given.if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    // One field of the wrong type gives up the whole profile, not just that field. By contrast,
    // {"email": "a", "plan": null} gives {"email": "a"}, and an object with none of the four gives
    // an empty profile that is still sent.
    if (!value->is_string()) return std::nullopt;
    read[key] = value->as_string();
  }
  return read;
}

}  // namespace

asio::awaitable<std::expected<void, CloudError>> upload_credential(VaultCredentialSink sink,
                                                                   json::value credential) {
  json::object body;
  std::optional<json::object> profile;
  if (sink.provider == "claude") {
    // A Claude credential comes in two shapes: bare, or wrapped as {"credential": ..., "profile":
    // ...}. The default is the bare value, and the wrapped form replaces it with its inner part.
    json::value oauth = credential;
    if (credential.is_object() && credential.as_object().contains("credential")) {
      oauth = credential.as_object().at("credential");
      const json::value* given = credential.as_object().if_contains("profile");
      if (given && given->is_object()) profile = profile_of(given->as_object());
    }
    body["material"] = json::object{{"claudeAiOauth", std::move(oauth)}};
  } else {
    // For other providers the value is stored whole. It is not searched for a profile, so none is
    // sent.
    body["material"] = json::object{{"authJson", std::move(credential)}};
  }
  json::array devices;
  for (const auto& id : sink.devices) devices.push_back(json::string(id));
  body["authorizedDevices"] = std::move(devices);
  if (profile) body["profile"] = std::move(*profile);
  // The upload runs when a sign-in finishes, later than the handler's own check of the client, so
  // the session is required again here.
  auto session = cloud_client::require_session(sink.client);
  if (!session) co_return std::unexpected(CloudError::failed(std::move(session.error())));
  const std::string action = "Save credential";
  auto sending = cloud_client::edge_request(
      request(*session, "PUT", {"vault", "credentials", sink.provider}, action, std::move(body)));
  cloud_client::EdgeOutcome outcome = co_await std::move(sending);
  if (!std::holds_alternative<std::string>(outcome))
    co_return std::unexpected(CloudError::of_outcome(outcome));
  // The status the save answers is read as its record, then dropped.
  auto status = cloud_client::read_vault_status(std::get<std::string>(outcome), action);
  // The save counts as done only if its answer also reads as a vault status; otherwise the sign-in
  // is told that it failed.
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return std::expected<void, CloudError>();
}

namespace {

// The vault's refusal reaches the sign-in as the Cloud's own error.
asio::awaitable<std::expected<void, engine::KeptError>> hand_to_vault(
    std::shared_ptr<const VaultCredentialSink> sink, json::object auth) {
  // `sink` is a by-value shared pointer, so this coroutine's frame keeps the data alive while the
  // upload is suspended. The upload then gets its own copy.
  auto uploading = upload_credential(*sink, json::value(std::move(auth)));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(engine::KeptError(std::move(uploaded.error())));
  co_return std::expected<void, engine::KeptError>();
}

}  // namespace

agent_accounts::CodexLoginCompletion connect_completion(VaultCredentialSink sink) {
  // The completion outlives this call, so it owns the sink. Copies of the completion share one
  // immutable sink, and the lambda passes the pointer on as a parameter so that the coroutine does
  // not depend on the lambda's lifetime.
  auto shared = std::make_shared<const VaultCredentialSink>(std::move(sink));
  return [shared](json::object auth) { return hand_to_vault(shared, std::move(auth)); };
}

namespace {

using Client = std::optional<cloud_client::CloudClient>;

// A vault sign-in: the provider the credential is uploaded as, and the program that signs in.
asio::awaitable<RpcReply> connect_to_vault(agent_accounts::AgentAccountsPtr service,
                                           json::value params, Client client, std::string provider,
                                           HarnessKind harness) {
  auto read = engine::read_params_or_refuse<rpc_types::DevicesParams>(params);
  if (!read) co_return std::move(read.error());
  if (!client) co_return refuse(AccountCallError::Case::SignInNeeded);
  // The login itself runs in the local accounts service, so without one the call is answered as
  // unavailable before a sink is built.
  if (!service)
    co_return engine::error_reply(engine::EngineError::from(
        agent_accounts::AccountError::of(agent_accounts::AccountError::Case::Unavailable)));
  // Here the caller names the devices that may use the credential. `start_cloud_login` instead
  // looks up the Cloud machine and authorizes that one alone.
  VaultCredentialSink sink{read->authorizedDevices.value, client, std::move(provider)};
  auto starting =
      agent_accounts::codex_cli_login(connect_completion(std::move(sink)), service, harness);
  auto started = co_await std::move(starting);
  if (!started) co_return login_refused(std::move(started.error()));
  co_return written(*started);
}

// Pairs the vault's provider word with the harness whose program signs in, and gives the pair the
// signature the method table needs. The word also decides which shape `upload_credential` writes.
asio::awaitable<RpcReply> connect_claude(agent_accounts::AgentAccountsPtr service,
                                         json::value params, Client client) {
  auto connecting = connect_to_vault(std::move(service), std::move(params), std::move(client),
                                     "claude", HarnessKind::ClaudeCode);
  co_return co_await std::move(connecting);
}

asio::awaitable<RpcReply> connect_codex(agent_accounts::AgentAccountsPtr service,
                                        json::value params, Client client) {
  auto connecting = connect_to_vault(std::move(service), std::move(params), std::move(client),
                                     "codex", HarnessKind::Codex);
  co_return co_await std::move(connecting);
}

// Shares its name with the helper that lists one provider's accounts. The parameter types tell
// them apart, also in the table below, where the entry's function-pointer type picks this one.
asio::awaitable<RpcReply> list_accounts(agent_accounts::AgentAccountsPtr, json::value params,
                                        Client client) {
  // Params that do not read list without forcing the usage.
  auto read = rpc_types::read_params<rpc_types::ListParams>(params);
  const bool force = read && read->forceUsage.value_or(false);
  auto answering = snapshot_reply(std::move(client), force);
  co_return co_await std::move(answering);
}

// The account a call names: its harness, provider and slot.
struct NamedAccount {
  HarnessKind harness;
  std::string provider;
  std::string slot;
};

// The error side is a finished reply, so a handler returns it as it is. Success also guarantees
// that `providers_of` has a value for the harness, because the id check has already refused the
// others.
std::expected<NamedAccount, RpcReply> named_account(const json::value& params) {
  auto read = engine::read_params_or_refuse<rpc_types::AccountParams>(params);
  if (!read) return std::unexpected(std::move(read.error()));
  auto id = parse_cloud_account_id(read->harness, read->accountId);
  if (!id) return std::unexpected(refuse(id.error()));
  return NamedAccount{read->harness, std::move(id->first), std::move(id->second)};
}

asio::awaitable<RpcReply> activate_account(agent_accounts::AgentAccountsPtr, json::value params,
                                           Client client) {
  auto named = named_account(params);
  if (!named) co_return std::move(named.error());
  // These names refer into `named`, which lives in the coroutine's frame and so stays valid across
  // the awaits below.
  const auto& [harness, provider, slot] = *named;
  auto switching = switch_account(client, provider, slot);
  auto switched = co_await std::move(switching);
  if (!switched) co_return refuse(switched.error());
  // An API key is in use only while its harness has no active sign-in.
  const Providers providers = *providers_of(harness);
  // Selecting a key takes two switches, the key's slot and then clearing the sign-in, because
  // `cloud_snapshot` shows a key as inactive while a sign-in is active. `providers_of` can be
  // dereferenced above since `named_account` accepted the harness.
  if (provider == providers.key) {
    auto clearing = switch_account(client, providers.sign_in, std::nullopt);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return refuse(cleared.error());
  }
  auto answering = snapshot_reply(std::move(client));
  co_return co_await std::move(answering);
}

asio::awaitable<RpcReply> forget_account(agent_accounts::AgentAccountsPtr, json::value params,
                                         Client client) {
  auto named = named_account(params);
  if (!named) co_return std::move(named.error());
  const auto& [harness, provider, slot] = *named;
  auto session = cloud_client::require_session(client);
  if (!session) co_return refuse(session.error());
  auto removing = send_for_object(request(*session, "DELETE", {"vault", "accounts", provider, slot},
                                          "Remove the Cloud account"));
  auto removed = co_await std::move(removing);
  // The reply's content is not used, but it must be a JSON object; a refusal or an unreadable
  // reply stops here and leaves the cached usage in place.
  if (!removed) co_return refuse(removed.error());
  // Dropped only once the account is removed, and before the new snapshot, so an account that
  // later takes the same slot does not start with the old one's usage.
  forget_usage(provider, slot);
  auto answering = snapshot_reply(std::move(client));
  co_return co_await std::move(answering);
}

asio::awaitable<RpcReply> start_login(agent_accounts::AgentAccountsPtr service, json::value params,
                                      Client client) {
  auto starting = start_cloud_login(std::move(service), std::move(params), std::move(client));
  co_return co_await std::move(starting);
}

asio::awaitable<RpcReply> complete_login(agent_accounts::AgentAccountsPtr service,
                                         json::value params, Client client) {
  auto read = engine::read_params_or_refuse<rpc_types::CompleteParams>(params);
  if (!read) co_return std::move(read.error());
  // The service finishes the login from its id and code; the Cloud client is needed only for the
  // snapshot that follows.
  auto completing = agent_accounts::complete_login(service, read->loginId, read->code);
  auto completed = co_await std::move(completing);
  if (!completed) co_return login_refused(std::move(completed.error()));
  auto answering = snapshot_reply(std::move(client));
  co_return co_await std::move(answering);
}

// The client is unused because a login's progress is held by the local service, so polling makes
// no Cloud request from here.
asio::awaitable<RpcReply> poll_login(agent_accounts::AgentAccountsPtr service, json::value params,
                                     Client) {
  auto read = engine::read_params_or_refuse<rpc_types::LoginParams>(params);
  if (!read) co_return std::move(read.error());
  auto polling = agent_accounts::poll_login(service, read->loginId);
  auto polled = co_await std::move(polling);
  if (!polled) co_return login_refused(std::move(polled.error()));
  co_return written(*polled);
}

asio::awaitable<RpcReply> cancel_login(agent_accounts::AgentAccountsPtr service, json::value params,
                                       Client) {
  auto read = engine::read_params_or_refuse<rpc_types::LoginParams>(params);
  if (!read) co_return std::move(read.error());
  // Nothing is awaited and no outcome comes back, so the answer is ok whenever the params could be
  // read.
  agent_accounts::cancel_login(*service, read->loginId);
  co_return RpcReply::value(json::object{{"ok", true}});
}

using AccountHandler = asio::awaitable<RpcReply> (*)(agent_accounts::AgentAccountsPtr, json::value,
                                                     Client);
using AccountHandlers = engine::MethodMap<AccountHandler>;

// The vault sign-ins: methods of the Cloud's group that the Cloud accounts serve.
constexpr AccountHandlers::Entry kVaultHandlers[] = {
    {"VaultConnectClaude", &connect_claude},
    {"VaultConnectCodex", &connect_codex},
};
static_assert(rpc::holds_each_once(kVaultHandlers));
// Both checks run at compile time, so a repeated entry or a method of another group stops the
// build instead of surfacing in a call.
static_assert(rpc::holds_only(kVaultHandlers, {rpc::Served::cloud}));

// The agent-account methods, which the Cloud answers itself.
constexpr AccountHandlers::Entry kAccountHandlers[] = {
    {"ListAgentAccounts", &list_accounts},   {"ActivateAgentAccount", &activate_account},
    {"ForgetAgentAccount", &forget_account}, {"StartAgentLogin", &start_login},
    {"CompleteAgentLogin", &complete_login}, {"PollAgentLogin", &poll_login},
    {"CancelAgentLogin", &cancel_login},
};
// The table has to match the method group exactly, so a method added to the group needs a handler
// here before this compiles.
static_assert(rpc::holds_exactly(kAccountHandlers, rpc::Served::agent_accounts));

}  // namespace

// To be asked before `vault_connect`, whose return type has no way of its own to say that the
// method is not one of these.
bool is_vault_method(std::string_view method) {
  return engine::method_map_of<kVaultHandlers>().contains(method);
}

asio::awaitable<RpcReply> vault_connect(agent_accounts::AgentAccountsPtr service,
                                        std::string method, json::value params,
                                        std::optional<cloud_client::CloudClient> client) {
  auto handling = engine::method_map_of<kVaultHandlers>().call(
      method, std::move(service), std::move(params), std::move(client));
  co_return co_await std::move(handling);
}

asio::awaitable<std::optional<RpcReply>> handle_account_rpc(
    agent_accounts::AgentAccountsPtr service, std::string method, json::value params,
    std::optional<cloud_client::CloudClient> client) {
  const AccountHandler* handler = engine::method_map_of<kAccountHandlers>().find(method);
  // An empty result means that the method is not an account method and the caller may route it
  // elsewhere. A refusal by a handler is still a reply, so the two are not confused.
  if (handler == nullptr) co_return std::nullopt;
  auto handling = (*handler)(std::move(service), std::move(params), std::move(client));
  co_return co_await std::move(handling);
}

asio::awaitable<json::array> cloud_harnesses(json::array own,
                                             std::optional<cloud_client::CloudClient> client) {
  // Empty means that nothing is known, which enables both harnesses. An empty array is different:
  // the vault answered that it has no connection, and both are disabled.
  std::optional<json::array> connections;
  if (client) {
    auto reading = send_for_object(request(*client, "GET", {"vault"}, "Vault status"));
    auto status = co_await std::move(reading);
    // A status that was read counts as available; a refusal or failure leaves both enabled.
    const json::value* list = status ? status->if_contains("connections") : nullptr;
    if (list && list->is_array()) connections = list->as_array();
  }
  // Dereferences `connections` unchecked, so it may be called only when there is a list; the
  // `!connections` test below comes first for that reason.
  auto usable_for = [&](const char* provider) {
    for (const auto& connection : *connections) {
      if (!connection.is_object()) continue;
      const auto& c = connection.as_object();
      // A missing field compares unequal to the text, so a connection without a provider or status
      // is passed over.
      if (string_if_present(c, "provider") != provider ||
          string_if_present(c, "status") != "connected")
        continue;
      const json::value* active = c.if_contains("hasActive");
      const json::value* accounts = c.if_contains("accounts");
      const bool has_active = active && active->is_bool() && active->as_bool();
      // Boost.JSON may hold a zero as either integer type, so both are tested. A connected
      // provider with 2 accounts and none active is not usable, while one with 0 accounts, or with
      // no count at all, is.
      const bool none_kept = !accounts || (accounts->is_int64() && accounts->as_int64() == 0) ||
                             (accounts->is_uint64() && accounts->as_uint64() == 0);
      if (has_active || none_kept) return true;
    }
    return false;
  };
  json::array out;
  for (auto& item : own) {
    if (!item.is_object()) continue;
    auto& harness = item.as_object();
    const auto id = string_if_present(harness, "id");
    const auto kind = id ? HarnessKind::from_wire_name(*id) : std::nullopt;
    const auto providers = kind ? providers_of(*kind) : std::nullopt;
    // Drops entries with no id, an unknown one, or a harness the Cloud keeps no accounts for, so
    // the result may be shorter than `own`.
    if (!providers) continue;
    // Overwrites what the list said about the machine it came from, since these entries now
    // describe the Cloud.
    harness["installed"] = true;
    // Either a usable sign-in or a usable API key is enough to enable the harness.
    harness["enabled"] =
        !connections || usable_for(providers->sign_in) || usable_for(providers->key);
    // Moves the item out of `own`, which this function holds by value. `harness` refers into that
    // item, so it must not be used after this line.
    out.push_back(std::move(item));
  }
  co_return out;
}

}  // namespace rovedizi::cloud_accounts
