#pragma once

// The model catalog records: their JSON form (the ListModels result and the cached catalog
// file) and the small readers that turn what agent programs print into them. Pure and
// thread-safe; none of the discovered-data readers fails with an error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/model.h"

namespace rovedizi::harness::model_catalog {

struct ModelOptionChoice {
  std::string id;
  std::string label;
  bool operator==(const ModelOptionChoice&) const = default;
};

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<ModelOptionChoice> choices;
  std::string default_choice;
  bool operator==(const ModelOption&) const = default;
};

// {"id","label","choices","defaultChoice"}; the form a `Model` keeps in its options.
boost::json::object option_json(const ModelOption& option);

// {"id","label","description" (left out when absent),"reasoningLevels","options"}.
boost::json::object model_json(const Model& model);
// Reads a `Model` object strictly: "id" and "label" required, "description" missing or null,
// "reasoningLevels" and "options" missing or arrays; options need all four keys. None on
// any fault.
std::optional<Model> read_model(const boost::json::value& value);
// Why a `Model` object was refused.
struct ModelReadError {
  enum class Kind { Missing, WrongType, UnknownLevel };
  // What a member of the wrong type should have been.
  enum class Shape { String, Object, Array, Strings, OptionObjects, ChoiceObjects };
  Kind kind = Kind::Missing;
  std::string field;  // Missing, WrongType: the member's name; UnknownLevel: the word read
  Shape expected = Shape::String;  // WrongType
};
// "missing field `label`", "invalid type for `description`: expected a string", "unknown
// reasoning level `x`".
std::string to_string(const ModelReadError& error);

// The same reading, with the reason of a refusal.
std::expected<Model, ModelReadError> read_model_checked(const boost::json::value& value);

// One cached catalog file.
struct Saved {
  std::uint32_t schema_version = 1;
  std::uint64_t fetched_at = 0;
  std::optional<std::string> binary_version;
  std::vector<Model> catalog;
};
// Compact JSON, keys schema_version, fetched_at, binary_version (or null), catalog.
std::string write_saved(const Saved& saved);
std::optional<Saved> read_saved_text(std::string_view text);

// Readers of discovered data.
std::optional<ModelOptionChoice> parse_option_choice(const boost::json::value& value);
std::optional<ModelOption> parse_model_option(const boost::json::value& value,
                                              const std::vector<boost::json::value>& defaults);
std::optional<Model> parse_discovered_model(const boost::json::value& value);
std::optional<SlashCommand> parse_command(const boost::json::value& value);
std::optional<ReasoningEffort> parse_reasoning_effort(const boost::json::value& value);
std::optional<ReasoningEffort> parse_level_word(std::string_view word);

// One provider of a provider catalog: its models keyed by model key, each with an optional
// name and the variant words it offers.
struct ProviderModel {
  std::optional<std::string> name;
  std::vector<std::string> variants;
};
struct Provider {
  std::string id;
  std::string name;
  std::map<std::string, ProviderModel> models;
};
std::vector<Model> provider_models(const Provider& provider);

// Models whose labels differ only by a reasoning suffix, folded into one.
struct ReasoningGroup {
  struct Member {
    ReasoningEffort level;
    std::string model_id;
  };
  std::string id;
  std::string label;
  std::vector<Member> members;
};
std::optional<Model> fold_reasoning_group(const std::vector<Model>& models,
                                          const ReasoningGroup& group);

// Whether `path` or an ancestor is a "skills" folder directly inside an ".agents" folder.
bool is_agents_skills_dir(const std::filesystem::path& path);

}  // namespace rovedizi::harness::model_catalog
