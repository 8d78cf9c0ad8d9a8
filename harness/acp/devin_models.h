#pragma once

// Devin's model catalog, read from its own program (`devin models list --format json`): one
// model per Devin model with its reasoning levels and a speed option, and one "fusion" entry
// whose options pick a lead and a sidekick model. Next to the catalog a table maps each entry
// back to the Devin model ids behind it, so that a picked entry (and its lead and sidekick)
// becomes the candidate ids the session selects from.
//
// The label grammar and the catalog building are pure; `discover` runs the program on the
// blocking pool and keeps the last catalog in a cache shared by the Devin adapter.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include "harness/harness.h"
#include "harness/model.h"
#include "util/async_mutex.h"

namespace rovedizi::harness::acp::devin_models {

struct VariantLabel {
  std::string base;
  std::optional<ReasoningEffort> level;
  bool fast = false;
};

// The label split into its base words, its reasoning level and its "Fast" mark.
VariantLabel parse_variant_label(std::string_view label);
// Lower-cased runs of ASCII letters and digits joined by "-".
std::string slug(std::string_view text);

struct DevinVariant {
  std::string model_uid;
  bool fast = false;
  std::optional<ReasoningEffort> level;
};

// The variants behind one catalog entry; Fusion entries also carry their lead and sidekick.
struct DevinModelGroup {
  std::vector<DevinVariant> variants;
  std::optional<std::string> lead;
  std::optional<std::string> sidekick;
};

struct DevinCatalog {
  std::vector<Model> models;
  std::vector<DevinModelGroup> table;
};

struct DevinSelection {
  std::vector<std::string> candidates;
  bool fast = false;
  std::optional<ReasoningEffort> level;
};

// The catalog of one adapter: the last successful discovery and when it was stored. The lock
// is held across a whole discovery, so at most one listing runs at a time.
struct DevinCatalogCache {
  explicit DevinCatalogCache(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  util::AsyncMutex lock;
  std::optional<DevinCatalog> catalog;
  std::chrono::steady_clock::time_point stored{};
};

// Why the program's output is no catalog; `to_string` writes each text.
struct CatalogError {
  enum class Case {
    NotJson,               // "invalid Devin model catalog: <the JSON parser's error>"
    NotAnObject,           // "invalid Devin model catalog: the model list is not an object"
    NoFamilies,            // "invalid Devin model catalog: missing field `families`"
    FamiliesNotArray,      // "invalid Devin model catalog: field `families` is not an array"
    FamilyNotObject,       // "invalid Devin model catalog: a family is not an object"
    FamilyLabelNotString,  // "invalid Devin model catalog: field `family_label` is not a string"
    NoVariants,            // "invalid Devin model catalog: missing field `variants` in a family"
    VariantsNotArray,      // "invalid Devin model catalog: field `variants` is not an array"
    VariantNotObject,      // "invalid Devin model catalog: a variant is not an object"
    MissingField,          // "invalid Devin model catalog: missing field `<field>` in a variant"
    FieldNotString,  // "invalid Devin model catalog: field `<field>` in a variant is not a string"
    EmptyIdOrLabel,  // "invalid empty Devin model id or label"
    Empty,           // "Devin returned an empty model catalog"
  };
  Case which = Case::Empty;
  boost::system::error_code json = {};  // NotJson
  std::string field = {};               // MissingField, FieldNotString
};

std::string to_string(const CatalogError& error);
// The protocol error the adapter answers with for a refused catalog, keeping `error` whole.
HarnessError refusal(const CatalogError& error);

// The catalog of the program's output, or why it is refused.
std::expected<DevinCatalog, CatalogError> build_catalog(std::string_view output);

// Runs `<executable> models list --format json` within `limit` and stores its catalog in
// `cache`. A caller that waited for another's discovery takes its result.
boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover(std::filesystem::path executable,
                                                                   std::chrono::milliseconds limit,
                                                                   DevinCatalogCache* cache);

// The Devin ids behind the catalog entry `model` with the lead and sidekick of
// `model_options`, from the cached catalog (discovered first when there is none).
boost::asio::awaitable<std::optional<DevinSelection>> fusion_pair(std::string model,
                                                                  boost::json::object model_options,
                                                                  std::filesystem::path executable,
                                                                  std::chrono::milliseconds limit,
                                                                  DevinCatalogCache* cache);

// The selection of a known catalog; pure.
std::optional<DevinSelection> select(const DevinCatalog& catalog, std::string_view model,
                                     const boost::json::object& model_options);

}  // namespace rovedizi::harness::acp::devin_models
