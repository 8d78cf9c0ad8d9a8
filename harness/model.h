#pragma once

// The least of the model catalog records that the adapter interface passes around: a model, a
// family's catalog answer and the discovery context the catalog cache is keyed by.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "harness/run_settings.h"
#include "proto/invocation.h"

namespace rovedizi::harness {

struct Model {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::vector<ReasoningEffort> reasoning_levels;
  // The model's options in their JSON form.
  boost::json::array options;
  bool operator==(const Model&) const = default;
};

// A family's catalog answer; `source` is "live", "cache" or "static".
struct ModelCatalog {
  std::vector<Model> models;
  std::string source;
};

// What a cached catalog is keyed by: the executable, its version and a fingerprint over the
// family's configuration files.
struct ModelDiscoveryContext {
  std::string binary_path;
  std::optional<std::string> binary_version;
  std::string fingerprint;
};

// One skill an agent offers.
struct SkillInfo {
  std::string name;
  std::string path;
  std::string description;
  bool enabled = true;
  // The agent's own command that invokes the skill; the folder scan leaves it absent and the
  // adapters fill it.
  std::optional<proto::SkillCommand> command;
};

}  // namespace rovedizi::harness
