/*
 * Builds the model and skill lists for a Codex executable, either from a fixed table or by asking
 * a short-lived app server. Live discovery goes through one helper that spawns the server, races
 * an exchange against a timer, then shuts the child down. An exchange performs the handshake
 * first, sends its JSON-RPC request or requests, and hands the reply to a parser that does no I/O.
 * The parsers skip unusable entries instead of failing the whole reply, while transport and
 * handshake errors travel back as unexpected results.
 */
#include "harness/codex/models.h"

#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/codex/app_server.h"
#include "harness/codex/read.h"
#include "harness/executable/version_probe.h"
#include "harness/model_catalog/catalog_records.h"
#include "proto/invocation.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::harness::codex {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Wraps the choices as the single element of an array, because a model's options are a list even
// when the tier is the only one.
json::array tier_option(const std::vector<model_catalog::ModelOptionChoice>& choices,
                        const std::string& default_choice) {
  model_catalog::ModelOption option{"serviceTier", "Service Tier", choices, default_choice};
  return json::array{model_catalog::option_json(option)};
}

// Maps two spellings of the same tier to one id, so duplicates can be detected by plain
// comparison. Ids must pass through here before they are compared with or added to the set of
// tiers already seen.
std::string normalize_tier(std::string id) {
  return id == "priority" ? "fast" : id;
}

}  // namespace

// Unknown ids come back unchanged, so a tier this table lacks still shows up under its raw id.
std::string tier_label(const std::string& id) {
  if (id == "priority" || id == "fast") return "Fast";
  if (id == "flex") return "Flex";
  if (id == "ultrafast") return "Ultra Fast";
  return id;
}

// Fixed catalog that needs no child process. Tier ids here use the normalized spelling, "fast"
// rather than "priority", matching what parsed entries produce.
std::vector<Model> builtin_models() {
  using R = ReasoningEffort;
  std::vector<R> six = {R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra};
  std::vector<R> five = {R::Low, R::Medium, R::High, R::Xhigh, R::Max};
  std::vector<R> four = {R::Low, R::Medium, R::High, R::Xhigh};
  auto tiers = tier_option({{"default", "Standard"}, {"fast", "Fast"}}, "default");
  // The lambda holds `tiers` by reference and copies it into the models that offer tiers; the
  // others get an empty option list.
  auto model = [&](const char* id, const char* label, const char* description,
                   const std::vector<R>& levels, bool with_tiers) {
    return Model{id, label, std::string(description), levels, with_tiers ? tiers : json::array{}};
  };
  return {model("gpt-6-astra", "GPT-6-Astra", "Our most capable model for complex, demanding work.",
                six, true),
          model("gpt-5.6-sol", "GPT-5.6-Sol", "Frontier reasoning flagship", six, true),
          model("gpt-5.6-terra", "GPT-5.6-Terra", "Deep multi-step agentic work", six, true),
          model("gpt-5.6-luna", "GPT-5.6-Luna", "Fast frontier model", five, true),
          model("gpt-daybreak-blue-latest", "Daybreak Blue",
                "Frontier model for defensive cybersecurity work", six, false),
          model("gpt-5.5", "GPT-5.5", "Previous generation flagship", four, true),
          model("gpt-5.4", "GPT-5.4", "Reliable general coding", four, true),
          model("gpt-5.4-mini", "GPT-5.4-Mini", "Small, fast and capable", four, true),
          model("gpt-5.3-codex-spark", "GPT-5.3-Codex-Spark", "Ultra-fast lightweight coding", four,
                true)};
}

// Turns one catalog entry into a model, or nullopt when it is not an object, is hidden, or has no
// usable id. `is_default` is reset first, so the caller never reads a stale value after a
// rejection.
std::optional<Model> model_from_entry(const json::value& entry, bool& is_default) {
  is_default = false;
  const auto* o = entry.if_object();
  if (!o || is_true(field(*o, "hidden"))) return std::nullopt;
  std::string id;
  // "id" is consulted only when "model" is not a string. A "model" string that is blank after
  // trimming rejects the entry without trying "id".
  if (const auto* m = field(*o, "model").if_string()) {
    id = std::string(util::trim(*m));
  } else if (const auto* i = field(*o, "id").if_string()) {
    id = std::string(util::trim(*i));
  }
  if (id.empty()) return std::nullopt;
  Model model;
  model.id = id;
  auto display = std::string(util::trim(text(*o, "displayName")));
  model.label = display.empty() ? id : display;
  auto description = std::string(util::trim(text(*o, "description")));
  if (!description.empty()) model.description = description;
  // The upgrade hint is appended to the description or stands in for it: "Old" with upgrade "x"
  // gives "Old (upgrade: x)", and a blank description gives "(upgrade: x)".
  auto upgrade = text(*o, "upgrade");
  if (!upgrade.empty()) {
    model.description = description.empty() ? "(upgrade: " + upgrade + ")"
                                            : description + " (upgrade: " + upgrade + ")";
  }
  for (const auto& level : array_of(field(*o, "supportedReasoningEfforts"))) {
    // Levels the parser does not recognise are dropped, and the model is kept with the rest.
    if (auto effort = model_catalog::parse_reasoning_effort(level))
      model.reasoning_levels.push_back(*effort);
  }
  std::vector<model_catalog::ModelOptionChoice> choices{{"default", "Standard"}};
  // Seeded with "default" so a server that lists that tier itself does not add a second Standard
  // choice.
  std::set<std::string> seen{"default"};
  for (const auto& tier : array_of(field(*o, "serviceTiers"))) {
    const auto* tid = field(object_of(tier), "id").if_string();
    if (!tid) continue;
    auto norm = normalize_tier(std::string(*tid));
    // Duplicates are judged after normalization, across both tier lists. With serviceTiers holding
    // "priority" and additionalSpeedTiers holding "fast" and "flex", the result is default, fast,
    // flex. The first occurrence wins, so a name given in serviceTiers is preferred over the
    // built-in label.
    if (!seen.insert(norm).second) continue;
    auto name = text(object_of(tier), "name");
    choices.push_back({norm, name.empty() ? tier_label(norm) : name});
  }
  for (const auto& tier : array_of(field(*o, "additionalSpeedTiers"))) {
    if (!tier.is_string()) continue;
    auto norm = normalize_tier(std::string(tier.get_string()));
    if (!seen.insert(norm).second) continue;
    choices.push_back({norm, tier_label(norm)});
  }
  // A lone Standard entry offers no choice, so the option is left out altogether.
  if (choices.size() > 1) {
    std::string default_choice = "default";
    if (const auto* d = field(*o, "defaultServiceTier").if_string()) {
      auto norm = normalize_tier(std::string(*d));
      // The reported default is accepted only if it is among the choices; otherwise "default"
      // stays selected.
      if (seen.contains(norm)) default_choice = norm;
    }
    model.options = tier_option(choices, default_choice);
  }
  is_default = is_true(field(*o, "isDefault"));
  return model;
}

// Walks the paged catalog and merges it into one list without duplicate ids, default model first.
// Both parameters are taken by value so the coroutine frame owns them across its suspensions.
asio::awaitable<HarnessResult<std::vector<Model>>> discover_models(
    jsonrpc::JsonRpcPeer peer, std::filesystem::path executable) {
  auto handshake = co_await discovery_handshake(peer);
  if (!handshake) co_return std::unexpected(handshake.error());
  std::vector<Model> models;
  std::set<std::string> ids;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  std::optional<std::string> default_id;
  for (;;) {
    json::object params{{"limit", 20}, {"includeHidden", false}};
    if (cursor) params["cursor"] = *cursor;
    auto reply = co_await jsonrpc::request(peer, "model/list", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    const auto& page = object_of(*reply);
    const auto& data = array_of(field(page, "data"));
    bool any_hidden = false;
    for (const auto& e : data) any_hidden = any_hidden || object_of(e).contains("hidden");
    // Entries without a "hidden" key cannot be filtered by the parser, so hidden models might be
    // listed. This only logs a warning, once per affected page, and parsing continues. The version
    // probe blocks, hence the detour through run_blocking, and its time counts against the
    // caller's limit.
    if (!data.empty() && !any_hidden) {
      auto probe = [executable] { return executable::probe_version(executable); };
      auto version = co_await util::run_blocking(std::move(probe));
      spdlog::warn(
          "codex: Model discovery response lacks hidden flags; CLI may be outdated (version={}, "
          "path={})",
          version ? version->to_string() : "unknown", executable.string());
    }
    for (const auto& entry : data) {
      bool is_default = false;
      auto model = model_from_entry(entry, is_default);
      // The first entry with a given id wins, and a later duplicate cannot make its model the
      // default either.
      if (!model || !ids.insert(model->id).second) continue;
      if (is_default && !default_id) default_id = model->id;
      models.push_back(std::move(*model));
    }
    auto next = text(page, "nextCursor");
    // A repeated cursor ends the loop as an empty one does, otherwise a server that cycles would
    // be queried until the timeout. If the pages return cursors A, B, A, the loop stops after the
    // third page.
    if (next.empty() || !cursors.insert(next).second) break;
    cursor = next;
  }
  if (default_id) {
    auto it = std::find_if(models.begin(), models.end(),
                           [&](const Model& m) { return m.id == *default_id; });
    // Moves the default to the front while keeping the order of the others: a, b, c with default c
    // becomes c, a, b.
    if (it != models.end() && it != models.begin()) std::rotate(models.begin(), it, it + 1);
  }
  // Also reached when entries arrived but all were hidden or unusable.
  if (models.empty()) {
    co_return std::unexpected(HarnessError::model_discovery(
        DiscoveryFailureKind::Failed, "Codex returned an empty model catalog"));
  }
  co_return models;
}

namespace {

// Runs `exchange` on a short-lived app server under `limit`; the child is stopped whatever
// the outcome.
template <class T, class Exchange>
asio::awaitable<HarnessResult<T>> with_app_server(asio::any_io_executor executor,
                                                  std::filesystem::path executable,
                                                  std::optional<std::string> cwd,
                                                  std::chrono::milliseconds grace,
                                                  std::chrono::milliseconds limit,
                                                  std::string timeout_text, Exchange exchange) {
  SpawnOptions options{std::move(cwd), {}, false};
  auto server = co_await spawn_app_server(executor, executable, options);
  if (!server) co_return std::unexpected(server.error());
  // The clock starts after the spawn has finished, so `limit` covers the exchange but neither the
  // start nor the termination of the child.
  asio::steady_timer timer(executor, limit);
  auto work = exchange(server->peer);
  // as_tuple delivers the wait's error code as a value, so cancelling the timer when the exchange
  // finishes first does not throw.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever side finishes first cancels the other. Index 0 holds the exchange's result, which
  // may itself be an error, and index 1 means the timer ended first.
  auto outcome = co_await (std::move(work) || std::move(waited));
  // Teardown comes before the outcome is examined, so the timeout path and the result path share
  // it.
  jsonrpc::stop(server->peer);
  co_await server->child.terminate({}, grace);
  if (outcome.index() == 1) co_return std::unexpected(HarnessError::protocol(timeout_text));
  co_return std::move(std::get<0>(outcome));
}

bool valid_skill_name(std::string_view name) {
  return proto::invocation::is_valid_name(name);
}

}  // namespace

asio::awaitable<HarnessResult<std::vector<Model>>> list_models(asio::any_io_executor executor,
                                                               std::filesystem::path executable,
                                                               std::chrono::milliseconds grace) {
  // Named before awaiting: a temporary with a destructor inside `co_await` is destroyed twice.
  auto exchange = [executable](jsonrpc::JsonRpcPeer peer) {
    // The lambda is not a coroutine itself; it copies its capture into the parameters of
    // discover_models, so the running coroutine does not refer back to the lambda.
    return discover_models(std::move(peer), executable);
  };
  std::string timeout_text = "model discovery timed out";
  co_return co_await with_app_server<std::vector<Model>>(executor, executable, std::nullopt, grace,
                                                         std::chrono::seconds(10),
                                                         std::move(timeout_text), exchange);
}

// Flattens the skills of all entries into one list in reply order, dropping those without a valid
// name and path.
std::vector<SkillInfo> skills_from_reply(const json::value& reply) {
  std::vector<SkillInfo> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : array_of(field(object_of(reply), "data"))) {
    for (const auto& skill : array_of(field(object_of(entry), "skills"))) {
      const auto* o = skill.if_object();
      if (!o) continue;
      const auto* name = field(*o, "name").if_string();
      const auto* path = field(*o, "path").if_string();
      if (!name || !path || !valid_skill_name(*name) || !proto::invocation::is_valid_path(*path))
        continue;
      // Identity is the name and path together: the same skill reported under two entries appears
      // once, while equal names at different paths both stay.
      if (!seen.emplace(std::string(*name), std::string(*path)).second) continue;
      SkillInfo info;
      info.name = std::string(*name);
      info.path = std::string(*path);
      const auto& short_description = at_pointer(skill, "/interface/shortDescription");
      // A short description that is a string wins even when empty; the longer one is used only if
      // it is absent or has another type.
      if (short_description.is_string()) {
        info.description = std::string(short_description.get_string());
      } else {
        info.description = text(*o, "description");
      }
      const auto& enabled = field(*o, "enabled");
      // Only an explicit false disables a skill; a missing or non-boolean value counts as enabled.
      info.enabled = !(enabled.is_bool() && !enabled.get_bool());
      out.push_back(std::move(info));
    }
  }
  return out;
}

namespace {

asio::awaitable<HarnessResult<std::vector<SkillInfo>>> skills_exchange(jsonrpc::JsonRpcPeer peer,
                                                                       json::object params) {
  auto handshake = co_await discovery_handshake(peer);
  if (!handshake) co_return std::unexpected(handshake.error());
  auto reply = co_await jsonrpc::request(peer, "skills/list", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  // Unlike model discovery, an empty list is a valid result here.
  co_return skills_from_reply(*reply);
}

}  // namespace

asio::awaitable<HarnessResult<std::vector<SkillInfo>>> discover_skills(
    asio::any_io_executor executor, std::filesystem::path executable,
    std::optional<std::string> cwd, std::chrono::milliseconds grace) {
  json::object params;
  // With a directory, the request names it and forces a reload; without one, the parameters stay
  // an empty object. The same `cwd` also goes into the server's spawn options.
  if (cwd) params = json::object{{"cwds", json::array{json::string(*cwd)}}, {"forceReload", true}};
  auto exchange = [params](jsonrpc::JsonRpcPeer peer) {
    return skills_exchange(std::move(peer), params);
  };
  std::string timeout_text = "command discovery timed out";
  co_return co_await with_app_server<std::vector<SkillInfo>>(executor, executable, cwd, grace,
                                                             std::chrono::seconds(10),
                                                             std::move(timeout_text), exchange);
}

}  // namespace rovedizi::harness::codex
