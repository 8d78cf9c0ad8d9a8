#pragma once

// OpenCode's provider and model catalog in both API generations ("/provider" and "/api/model"),
// decoded strictly into one shape; the model selection of a run (provider id, model id and the
// server's reasoning variant), the context windows by model, the `Model` entries of the engine's
// catalog with the server's agents as an option, and the server's command list.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/harness.h"
#include "harness/opencode/client.h"
#include "util/json_read.h"

namespace rovedizi::harness::opencode {

struct ProviderModel {
  std::optional<std::string> name;
  std::optional<std::uint64_t> context;
  std::set<std::string> variants;  // ascending byte order
};

struct Provider {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::map<std::string, ProviderModel> models;
};

struct ProviderCatalog {
  std::vector<Provider> all;
  std::optional<std::vector<std::string>> connected;
};

// Why a server's catalog was refused: the JSON reader's error (a repeated member, trailing
// text, ...), a missing member or one of the wrong type.
struct CatalogReadError {
  enum class Kind { Syntax, Missing, NotObject, NotArray, NotString, NotUnsigned, NotBoolean };
  // The value of the wrong type when it is no named member.
  enum class Item { Member, Catalog, ModelList, Provider, Model, Variant, ConnectedId };
  Kind kind = Kind::Syntax;
  Item item = Item::Member;
  std::string member;               // Item::Member: the member's name
  util::JsonReadError syntax = {};  // Syntax
};
// "missing member <name>", "member <name> is not a string", "a provider is not an object", ...
std::string to_string(const CatalogReadError& error);

// The strict decoders.
std::expected<ProviderCatalog, CatalogReadError> parse_provider_catalog(std::string_view body);
// `listed_none`, when given, tells whether the answer listed no model at all (disabled ones
// count as listed).
std::expected<ProviderCatalog, CatalogReadError> parse_v2_model_list(std::string_view body,
                                                                     bool* listed_none = nullptr);

// GET "/provider" or "/api/model" (an empty second-generation list is asked again, up to five
// times, 2 s apart), decoded on the blocking pool.
boost::asio::awaitable<HarnessResult<ProviderCatalog>> list_models(
    OpencodeClient client, std::optional<std::string> directory);

struct ModelSelection {
  std::optional<std::pair<std::string, std::string>> model;  // provider id, model id
  std::optional<std::string> variant;
};

// The server's variant for a reasoning level, by the level's candidates in order.
std::optional<std::string> reasoning_variant(const std::optional<ProviderCatalog>& catalog,
                                             std::string_view provider, std::string_view model,
                                             std::optional<ReasoningEffort> level);
// "provider/model" split at the first "/", with the variant for `level`.
ModelSelection split_model(const std::optional<ProviderCatalog>& catalog,
                           const std::optional<std::string>& configured,
                           std::optional<ReasoningEffort> level);
// "provider/model" to its context window, for every model with a known one.
std::map<std::string, std::uint64_t> context_windows(const std::optional<ProviderCatalog>& catalog);

// The catalog's models: connected providers only (when the list is present and not empty),
// grouped by provider in catalog order, each group sorted by label.
std::vector<Model> catalog_models(const ProviderCatalog& catalog);
// The "agent" option from an "/api/agent" answer: "Server default" first, then every agent that
// is neither hidden nor a subagent.
boost::json::object agent_option(const boost::json::value& answer);

// Entries that are objects with a string "name"; "description" when a string.
std::vector<SlashCommand> parse_commands(const boost::json::value& list);
// GET "/command" or "/api/command"; a non-array answer is an empty list.
boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> list_commands(
    OpencodeClient client, std::optional<std::string> directory);

}  // namespace rovedizi::harness::opencode
