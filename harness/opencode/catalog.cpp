/*
 * Fetches the server's model and command lists over HTTP and turns them into the shapes the
 * harness uses. Two parsers, one for each API generation, produce the same ProviderCatalog, so the
 * lookups and list builders below need not know which one answered. The model parsers are strict
 * and give up at the first malformed value, while the agent and command readers skip entries they
 * cannot use. list_models parses through util::run_blocking and asks again while a V2 server lists
 * nothing.
 */
#include "harness/opencode/catalog.h"

#include <algorithm>
#include <memory>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/model_catalog/catalog_records.h"
#include "util/blocking.h"
#include "util/json_read.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Kind = CatalogReadError::Kind;
using Item = CatalogReadError::Item;
using Fail = std::unexpected<CatalogReadError>;

// For a value with no member name of its own, such as an array element. Errors about a named
// member go through member_fail, because to_string prints that name.
Fail fail(Kind kind, Item item) {
  return Fail(CatalogReadError{kind, item, {}});
}
Fail member_fail(Kind kind, std::string_view member) {
  return Fail(CatalogReadError{kind, Item::Member, std::string(member)});
}

// Nesting beyond 128 levels and repeated keys are refused as syntax errors, so the readers below
// never have to choose between two members of the same name.
std::expected<json::value, CatalogReadError> decode(std::string_view body) {
  auto parsed = util::json_parse(body, {.max_depth = 128, .reject_duplicate_keys = true});
  if (!parsed)
    return Fail(CatalogReadError{Kind::Syntax, Item::Member, {}, std::move(parsed.error())});
  return std::move(*parsed);
}

// Absent and null both give an empty optional; a value of another type is an error rather than
// being dropped.
std::expected<std::optional<std::string>, CatalogReadError> opt_text(const json::object& o,
                                                                     std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return member_fail(Kind::NotString, key);
  return std::optional<std::string>(std::string(it->value().get_string()));
}

// Unlike opt_text, null is an error here, reported as not a string, while an absent key is
// reported as missing.
std::expected<std::string, CatalogReadError> req_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return member_fail(Kind::Missing, key);
  if (!it->value().is_string()) return member_fail(Kind::NotString, key);
  return std::string(it->value().get_string());
}

// `limit`: absent gives no context; null is an error.
std::expected<std::optional<std::uint64_t>, CatalogReadError> read_limit(const json::object& o) {
  auto it = o.find("limit");
  if (it == o.end()) return std::optional<std::uint64_t>();
  const auto* limit = it->value().if_object();
  if (!limit) return member_fail(Kind::NotObject, "limit");
  auto c = limit->find("context");
  if (c == limit->end() || c->value().is_null()) return std::optional<std::uint64_t>();
  // boost::json holds an integer as either int64 or uint64, so both are accepted. 200000 passes in
  // either form, while -1 and 200000.0 are reported as not unsigned.
  if (c->value().is_uint64()) return std::optional<std::uint64_t>(c->value().get_uint64());
  if (c->value().is_int64() && c->value().get_int64() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(c->value().get_int64()));
  }
  return member_fail(Kind::NotUnsigned, "context");
}

}  // namespace

std::string to_string(const CatalogReadError& error) {
  // Both tables are indexed by the enumerators' numeric values, so their order must follow the
  // enums. NotObject with Item::Provider reads "a provider is not an object"; with member "limit"
  // it reads "member limit is not an object".
  static constexpr std::string_view kItems[] = {
      "", "the catalog", "the model list", "a provider", "a model", "a variant", "a connected id"};
  static constexpr std::string_view kShapes[] = {
      "", "", "an object", "an array", "a string", "an unsigned integer", "a boolean"};
  if (error.kind == Kind::Syntax) return error.syntax.message;
  if (error.kind == Kind::Missing) return "missing member " + error.member;
  const std::string subject = error.item == Item::Member
                                  ? "member " + error.member
                                  : std::string(kItems[static_cast<std::size_t>(error.item)]);
  return subject + " is not " + std::string(kShapes[static_cast<std::size_t>(error.kind)]);
}

// Reads the V1 answer, where models and variants are objects keyed by id. Absent or null "all",
// "models" and "variants" count as empty, but one wrongly typed value fails the whole catalog, so
// callers never see a partial one.
std::expected<ProviderCatalog, CatalogReadError> parse_provider_catalog(std::string_view body) {
  auto value = decode(body);
  if (!value) return Fail(std::move(value.error()));
  const auto* root = value->if_object();
  if (!root) return fail(Kind::NotObject, Item::Catalog);
  ProviderCatalog catalog;
  if (auto it = root->find("all"); it != root->end() && !it->value().is_null()) {
    const auto* all = it->value().if_array();
    if (!all) return member_fail(Kind::NotArray, "all");
    for (const auto& entry : *all) {
      const auto* p = entry.if_object();
      if (!p) return fail(Kind::NotObject, Item::Provider);
      Provider provider;
      auto id = opt_text(*p, "id");
      if (!id) return Fail(std::move(id.error()));
      auto name = opt_text(*p, "name");
      if (!name) return Fail(std::move(name.error()));
      provider.id = *id;
      provider.name = *name;
      if (auto m = p->find("models"); m != p->end() && !m->value().is_null()) {
        const auto* models = m->value().if_object();
        if (!models) return member_fail(Kind::NotObject, "models");
        for (const auto& [key, model_value] : *models) {
          const auto* mo = model_value.if_object();
          if (!mo) return fail(Kind::NotObject, Item::Model);
          ProviderModel model;
          auto model_name = opt_text(*mo, "name");
          if (!model_name) return Fail(std::move(model_name.error()));
          model.name = *model_name;
          auto limit = read_limit(*mo);
          if (!limit) return Fail(std::move(limit.error()));
          model.context = *limit;
          if (auto v = mo->find("variants"); v != mo->end() && !v->value().is_null()) {
            const auto* variants = v->value().if_object();
            if (!variants) return member_fail(Kind::NotObject, "variants");
            // Only the variant's key is kept; its value is not examined.
            for (const auto& variant : *variants) model.variants.insert(std::string(variant.key()));
          }
          provider.models[std::string(key)] = std::move(model);
        }
      }
      catalog.all.push_back(std::move(provider));
    }
  }
  // Without this member, connected stays unset, which differs from an empty list in the result,
  // though catalog_models filters by neither.
  if (auto it = root->find("connected"); it != root->end() && !it->value().is_null()) {
    const auto* connected = it->value().if_array();
    if (!connected) return member_fail(Kind::NotArray, "connected");
    std::vector<std::string> ids;
    for (const auto& id : *connected) {
      if (!id.is_string()) return fail(Kind::NotString, Item::ConnectedId);
      ids.emplace_back(id.get_string());
    }
    catalog.connected = std::move(ids);
  }
  return catalog;
}

// Reads the V2 answer, a flat array of models that each name their provider, and groups them by
// provider in order of first appearance. connected is left unset, so catalog_models lists every
// provider found here.
std::expected<ProviderCatalog, CatalogReadError> parse_v2_model_list(std::string_view body,
                                                                     bool* listed_none) {
  auto value = decode(body);
  if (!value) return Fail(std::move(value.error()));
  const auto* root = value->if_object();
  if (!root) return fail(Kind::NotObject, Item::ModelList);
  ProviderCatalog catalog;
  // Set before "data" is looked up, so an answer without it counts as listing nothing. A null
  // "data" is an error, not an empty list.
  if (listed_none) *listed_none = true;
  auto data = root->find("data");
  if (data == root->end()) return catalog;
  const auto* list = data->value().if_array();
  if (!list) return member_fail(Kind::NotArray, "data");
  if (listed_none) *listed_none = list->empty();
  // Maps a provider id to its position in catalog.all. Positions stay valid when push_back
  // reallocates the vector, where pointers to its elements would not.
  std::map<std::string, std::size_t> index;
  for (const auto& entry : *list) {
    const auto* m = entry.if_object();
    if (!m) return fail(Kind::NotObject, Item::Model);
    auto provider_id = req_text(*m, "providerID");
    if (!provider_id) return Fail(std::move(provider_id.error()));
    auto id = req_text(*m, "id");
    if (!id) return Fail(std::move(id.error()));
    auto name = opt_text(*m, "name");
    if (!name) return Fail(std::move(name.error()));
    auto limit = read_limit(*m);
    if (!limit) return Fail(std::move(limit.error()));
    std::optional<bool> enabled;
    if (auto e = m->find("enabled"); e != m->end() && !e->value().is_null()) {
      if (!e->value().is_bool()) return member_fail(Kind::NotBoolean, "enabled");
      enabled = e->value().get_bool();
    }
    ProviderModel model{*name, *limit, {}};
    // Here null is an error, unlike in the V1 reader, and each variant is an object that must
    // carry a string id.
    if (auto v = m->find("variants"); v != m->end()) {
      const auto* variants = v->value().if_array();
      if (!variants) return member_fail(Kind::NotArray, "variants");
      for (const auto& variant : *variants) {
        const auto* vo = variant.if_object();
        if (!vo) return fail(Kind::NotObject, Item::Variant);
        auto vid = req_text(*vo, "id");
        if (!vid) return Fail(std::move(vid.error()));
        model.variants.insert(*vid);
      }
    }
    // An unset optional does not equal false, so a model without "enabled" is kept. The skip comes
    // after all checks, so a malformed disabled entry still fails the list, and before the
    // grouping, so a provider whose models are all disabled is not added.
    if (enabled == false) continue;
    // size() is read before the push, so it is the new provider's position. For entries of
    // providers a, b, a the positions are 0, 1 and 0 again, and the third entry joins the first
    // one's provider. The id doubles as the provider's name, and a repeated model id replaces the
    // earlier model.
    auto [it, added] = index.try_emplace(*provider_id, catalog.all.size());
    if (added) catalog.all.push_back(Provider{*provider_id, *provider_id, {}});
    catalog.all[it->second].models[*id] = std::move(model);
  }
  return catalog;
}

// The parameters are taken by value so that they live in the coroutine's frame across every
// suspension. Request and parse errors end the loop at once; only an empty V2 list is retried.
asio::awaitable<HarnessResult<ProviderCatalog>> list_models(OpencodeClient client,
                                                            std::optional<std::string> directory) {
  auto generation = co_await detect_api(client);
  std::string route = generation == ApiGeneration::V2 ? "/api/model" : "/provider";
  for (int attempt = 1;; ++attempt) {
    auto answer = co_await get_text(client, route, directory);
    if (!answer) co_return std::unexpected(answer.error());
    // Only an answer that lists nothing is asked again; one whose models are all disabled is
    // the server's whole answer.
    auto listed_none = std::make_shared<bool>(false);
    // The closure owns the body, which the parsers see just as a string_view; the catalog copies
    // its strings and does not depend on the body afterwards.
    auto parse = [generation, listed_none, body = std::move(*answer)] {
      return generation == ApiGeneration::V2 ? parse_v2_model_list(body, listed_none.get())
                                             : parse_provider_catalog(body);
    };
    auto parsed = co_await util::run_blocking(std::move(parse));
    if (!parsed) {
      co_return std::unexpected(HarnessError::protocol("opencode GET " + route,
                                                       util::KeptError(std::move(parsed.error()))));
    }
    // At most five requests with four pauses between them, so about 8 seconds of waiting besides
    // the requests. A fifth empty answer is returned as an empty catalog, not as an error. V1
    // answers leave the flag false and return on the first pass.
    if (generation == ApiGeneration::V1 || !*listed_none || attempt >= 5) {
      co_return std::move(*parsed);
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Picks the name under which this model offers the wanted effort, trying candidates from best
// match to last resort. Xhigh on a model with variants "low" and "high" finds neither "xhigh" nor
// "x-high" and gives "high". Without a catalog, a level or a match the result is empty.
std::optional<std::string> reasoning_variant(const std::optional<ProviderCatalog>& catalog,
                                             std::string_view provider, std::string_view model,
                                             std::optional<ReasoningEffort> level) {
  if (!catalog || !level) return std::nullopt;
  using R = ReasoningEffort;
  std::vector<std::string_view> candidates;
  switch (*level) {
    case R::Minimal:
      candidates = {"minimal", "low"};
      break;
    case R::Low:
      candidates = {"low", "minimal"};
      break;
    case R::Medium:
      candidates = {"medium"};
      break;
    case R::High:
      candidates = {"high"};
      break;
    case R::Xhigh:
      candidates = {"xhigh", "x-high", "high"};
      break;
    case R::Max:
      candidates = {"max", "xhigh", "high"};
      break;
    default:
      candidates = {"ultra", "max", "high"};
      break;
  }
  for (const auto& p : catalog->all) {
    // A provider without an id compares unequal and is passed over. The first provider that
    // matches settles the answer, even if it lacks the model.
    if (p.id != provider) continue;
    auto m = p.models.find(std::string(model));
    if (m == p.models.end()) return std::nullopt;
    for (auto c : candidates) {
      if (m->second.variants.contains(std::string(c))) return std::string(c);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

ModelSelection split_model(const std::optional<ProviderCatalog>& catalog,
                           const std::optional<std::string>& configured,
                           std::optional<ReasoningEffort> level) {
  ModelSelection selection;
  if (!configured) return selection;
  // Only the first slash separates provider from model, so "a/b/c" gives "a" and "b/c". Text
  // without a slash names no provider and leaves the selection empty.
  auto slash = configured->find('/');
  if (slash == std::string::npos) return selection;
  selection.model = std::pair(configured->substr(0, slash), configured->substr(slash + 1));
  selection.variant =
      reasoning_variant(catalog, selection.model->first, selection.model->second, level);
  return selection;
}

// Keys have the "provider/model" form that split_model takes apart. Models without a known context
// are left out rather than entered as 0.
std::map<std::string, std::uint64_t> context_windows(
    const std::optional<ProviderCatalog>& catalog) {
  std::map<std::string, std::uint64_t> out;
  if (!catalog) return out;
  for (const auto& p : catalog->all) {
    if (!p.id) continue;
    for (const auto& [key, model] : p.models) {
      if (model.context) out[*p.id + "/" + key] = *model.context;
    }
  }
  return out;
}

std::vector<Model> catalog_models(const ProviderCatalog& catalog) {
  // An unset and an empty connected list both leave this set empty, which turns the filter off;
  // otherwise only providers named in it are listed.
  std::set<std::string> connected;
  if (catalog.connected) connected.insert(catalog.connected->begin(), catalog.connected->end());
  std::vector<Model> out;
  for (const auto& p : catalog.all) {
    if (!p.id) continue;
    if (!connected.empty() && !connected.contains(*p.id)) continue;
    if (p.models.empty()) continue;
    model_catalog::Provider provider;
    provider.id = *p.id;
    provider.name = p.name.value_or(*p.id);
    for (const auto& [key, model] : p.models) {
      provider.models[key] =
          model_catalog::ProviderModel{model.name, {model.variants.begin(), model.variants.end()}};
    }
    auto models = model_catalog::provider_models(provider);
    // Sorting is done within one provider, so providers keep the catalog's order. Models with
    // equal labels keep the order provider_models gave them.
    std::stable_sort(models.begin(), models.end(),
                     [](const Model& a, const Model& b) { return a.label < b.label; });
    out.insert(out.end(), std::make_move_iterator(models.begin()),
               std::make_move_iterator(models.end()));
  }
  return out;
}

json::object agent_option(const json::value& answer) {
  // The option starts with an empty value labelled "Server default", so there is a choice to offer
  // even when the answer has an unexpected shape.
  model_catalog::ModelOption option{"agent", "Agent", {{"", "Server default"}}, ""};
  const auto* o = answer.if_object();
  const json::array* data = nullptr;
  if (o) {
    if (auto it = o->find("data"); it != o->end()) data = it->value().if_array();
  }
  if (data) {
    for (const auto& entry : *data) {
      const auto* agent = entry.if_object();
      if (!agent) continue;
      // Only a boolean true hides an agent; a missing or differently typed "hidden" or "mode"
      // leaves it listed.
      if (const auto* hidden = agent->if_contains("hidden");
          hidden && hidden->is_bool() && hidden->get_bool())
        continue;
      if (const auto* mode = agent->if_contains("mode");
          mode && mode->is_string() && mode->get_string() == "subagent")
        continue;
      const auto* id = agent->if_contains("id");
      const auto* name = agent->if_contains("name");
      // An empty id is dropped because it would collide with the value of the default choice.
      if (!id || !id->is_string() || !name || !name->is_string() || id->get_string().empty())
        continue;
      option.choices.push_back({std::string(id->get_string()), std::string(name->get_string())});
    }
  }
  return model_catalog::option_json(option);
}

// An answer that is not an array gives no commands, and entries without a string name are skipped.
// A missing or non-string description becomes empty text and does not cost the command its place.
std::vector<SlashCommand> parse_commands(const json::value& list) {
  std::vector<SlashCommand> out;
  const auto* array = list.if_array();
  if (!array) return out;
  for (const auto& entry : *array) {
    const auto* o = entry.if_object();
    if (!o) continue;
    const auto* name = o->if_contains("name");
    if (!name || !name->is_string()) continue;
    const auto* description = o->if_contains("description");
    out.push_back(SlashCommand{std::string(name->get_string()),
                               description && description->is_string()
                                   ? std::string(description->get_string())
                                   : std::string(),
                               std::nullopt});
  }
  return out;
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> list_commands(
    OpencodeClient client, std::optional<std::string> directory) {
  auto generation = co_await detect_api(client);
  std::string route = generation == ApiGeneration::V2 ? "/api/command" : "/command";
  auto answer = co_await get_json(client, route, directory);
  if (!answer) co_return std::unexpected(answer.error());
  // Only a failed request is an error here; an answer of unexpected shape ends up as an empty list
  // through parse_commands.
  co_return parse_commands(unwrap_data(*answer));
}

}  // namespace rovedizi::harness::opencode
