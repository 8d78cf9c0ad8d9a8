/*
 * Converts catalog records to and from JSON in two styles. The strict readers refuse a whole
 * model, or a whole saved file, at the first bad member, while the readers of discovered data skip
 * a bad entry or return none. Both styles build a typed ModelOption first and pass it through
 * option_json, so the options a Model carries have one form whichever reader made them. Provider
 * records and reasoning groups are turned into models without any JSON input. The functions share
 * no mutable state.
 */
#include "harness/model_catalog/catalog_records.h"

#include <algorithm>

#include <boost/json/array.hpp>

#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::harness::model_catalog {
namespace {

namespace json = boost::json;

// A member that is a string of at least one byte.
const json::string* nonempty(const json::object& o, std::string_view key) {
  // The pointer returned refers into the object, so it is good only while that object lives
  // unchanged.
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return nullptr;
  return &v->get_string();
}

// An absent, empty or non-string "displayName" falls back to the id, so a label is never empty
// when the id came from nonempty.
std::string label_or(const json::object& o, const json::string& id) {
  const auto* name = nonempty(o, "displayName");
  return std::string(name != nullptr ? *name : id);
}

using Read = std::expected<void, ModelReadError>;
using Shape = ModelReadError::Shape;

// The expected shape keeps its default here; to_string reads it for WrongType alone.
std::unexpected<ModelReadError> missing(std::string_view key) {
  return std::unexpected(ModelReadError{ModelReadError::Kind::Missing, std::string(key)});
}
std::unexpected<ModelReadError> wrong_type(std::string_view key, Shape expected) {
  return std::unexpected(
      ModelReadError{ModelReadError::Kind::WrongType, std::string(key), expected});
}

// A required string member into `out`.
Read take_string(const json::object& o, std::string_view key, std::string& out) {
  // Unlike nonempty, this accepts an empty string. On an error the output is left untouched.
  const auto* v = o.if_contains(key);
  if (v == nullptr) return missing(key);
  if (!v->is_string()) return wrong_type(key, Shape::String);
  out = std::string(v->get_string());
  return {};
}

// The typed option is written back through option_json instead of copying the input, so keys it
// does not know are dropped. The order of the checks decides which fault is reported: with
// "choices" and "defaultChoice" both missing, the error names "choices".
std::expected<json::object, ModelReadError> read_option(const json::value& value) {
  if (!value.is_object()) return wrong_type("options", Shape::OptionObjects);
  const auto& o = value.get_object();
  ModelOption option;
  if (auto r = take_string(o, "id", option.id); !r) return std::unexpected(r.error());
  if (auto r = take_string(o, "label", option.label); !r) return std::unexpected(r.error());
  const auto* choices = o.if_contains("choices");
  if (choices == nullptr) return missing("choices");
  if (!choices->is_array()) return wrong_type("choices", Shape::Array);
  if (auto r = take_string(o, "defaultChoice", option.default_choice); !r) {
    return std::unexpected(r.error());
  }
  for (const auto& c : choices->get_array()) {
    if (!c.is_object()) return wrong_type("choices", Shape::ChoiceObjects);
    ModelOptionChoice choice;
    if (auto r = take_string(c.get_object(), "id", choice.id); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = take_string(c.get_object(), "label", choice.label); !r) {
      return std::unexpected(r.error());
    }
    option.choices.push_back(std::move(choice));
  }
  return option_json(option);
}

}  // namespace

std::string to_string(const ModelReadError& error) {
  // Indexed by the numeric value of Shape, so the texts must stay in the order of its enumerators:
  // OptionObjects is 4 and picks "an array of option objects". A shape added to the enum needs its
  // text at the same position.
  static constexpr std::string_view kShapes[] = {"a string",
                                                 "an object",
                                                 "an array",
                                                 "an array of strings",
                                                 "an array of option objects",
                                                 "an array of choice objects"};
  switch (error.kind) {
    case ModelReadError::Kind::Missing:
      return "missing field `" + error.field + "`";
    case ModelReadError::Kind::WrongType:
      return "invalid type for `" + error.field + "`: expected " +
             std::string(kShapes[static_cast<std::size_t>(error.expected)]);
    case ModelReadError::Kind::UnknownLevel:
      return "unknown reasoning level `" + error.field + "`";
  }
  // Reached only for a kind outside the enumerators, since each case above returns.
  return {};
}

json::object option_json(const ModelOption& option) {
  json::object o;
  o["id"] = option.id;
  o["label"] = option.label;
  json::array choices;
  for (const auto& c : option.choices) {
    json::object choice;
    choice["id"] = c.id;
    choice["label"] = c.label;
    choices.push_back(std::move(choice));
  }
  o["choices"] = std::move(choices);
  o["defaultChoice"] = option.default_choice;
  return o;
}

json::object model_json(const Model& model) {
  json::object o;
  o["id"] = model.id;
  o["label"] = model.label;
  if (model.description) o["description"] = *model.description;
  json::array levels;
  // Levels are stored as words instead of enum numbers, so a saved file does not depend on the
  // enum's numbering.
  for (auto level : model.reasoning_levels)
    levels.emplace_back(proto::reasoning_effort_word(level));
  o["reasoningLevels"] = std::move(levels);
  // These are already JSON objects in the form option_json writes, so they are copied as they
  // stand.
  o["options"] = model.options;
  return o;
}

// Stops at the first fault and drops the partly filled model, so a caller gets a complete model or
// one reason. A fault inside an option is reported by its bare key: an option without a label
// gives "missing field `label`", the same text as a model without one.
std::expected<Model, ModelReadError> read_model_checked(const json::value& value) {
  if (!value.is_object()) return wrong_type("model", Shape::Object);
  const auto& o = value.get_object();
  Model model;
  if (auto r = take_string(o, "id", model.id); !r) return std::unexpected(r.error());
  if (auto r = take_string(o, "label", model.label); !r) return std::unexpected(r.error());
  // Null counts as absent, but any other value that is not a string refuses the model.
  if (const auto* d = o.if_contains("description"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return wrong_type("description", Shape::String);
    model.description = std::string(d->get_string());
  }
  if (const auto* levels = o.if_contains("reasoningLevels")) {
    if (!levels->is_array()) return wrong_type("reasoningLevels", Shape::Array);
    for (const auto& word : levels->get_array()) {
      if (!word.is_string()) return wrong_type("reasoningLevels", Shape::Strings);
      // An unknown word refuses the whole model, and through read_saved_text the whole saved file.
      // The discovered-data readers merely pass over such a word.
      auto level = proto::reasoning_effort_from(word.get_string());
      if (!level) {
        return std::unexpected(
            ModelReadError{ModelReadError::Kind::UnknownLevel, std::string(word.get_string())});
      }
      model.reasoning_levels.push_back(*level);
    }
  }
  if (const auto* options = o.if_contains("options")) {
    if (!options->is_array()) return wrong_type("options", Shape::Array);
    for (const auto& option : options->get_array()) {
      auto read = read_option(option);
      if (!read) return std::unexpected(std::move(read.error()));
      model.options.push_back(std::move(*read));
    }
  }
  return model;
}

std::optional<Model> read_model(const json::value& value) {
  auto read = read_model_checked(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string write_saved(const Saved& saved) {
  json::object o;
  o["schema_version"] = saved.schema_version;
  o["fetched_at"] = saved.fetched_at;
  // None is written as null so that the key is present in each file; read_saved_text takes null
  // and a missing key alike as no version.
  o["binary_version"] = saved.binary_version ? json::value(*saved.binary_version) : json::value();
  json::array models;
  for (const auto& m : saved.catalog) models.push_back(model_json(m));
  o["catalog"] = std::move(models);
  return util::json_compact(o);
}

// All or nothing: one unreadable model discards the file, so a caller never gets a shortened
// catalog. The schema version is only read here; comparing it with a wanted version is left to the
// caller.
std::optional<Saved> read_saved_text(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  using util::json_fields::as_u64;
  using util::json_fields::member_or_null;
  auto schema = as_u64(member_or_null(o, "schema_version"));
  auto fetched = as_u64(member_or_null(o, "fetched_at"));
  const auto* catalog = o.if_contains("catalog");
  // The range test has to come before the cast to 32 bits below, which would turn 4294967297 into
  // 1.
  if (!schema || *schema > UINT32_MAX || !fetched || catalog == nullptr || !catalog->is_array()) {
    return std::nullopt;
  }
  Saved saved{static_cast<std::uint32_t>(*schema), *fetched, std::nullopt, {}};
  if (const auto* v = o.if_contains("binary_version"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    saved.binary_version = std::string(v->get_string());
  }
  for (const auto& m : catalog->get_array()) {
    auto model = read_model(m);
    if (!model) return std::nullopt;
    saved.catalog.push_back(std::move(*model));
  }
  return saved;
}

// The choice's id comes from "value", not from "id": {"value":"fast"} gives a choice with both id
// and label "fast".
std::optional<ModelOptionChoice> parse_option_choice(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* id = nonempty(value.get_object(), "value");
  if (id == nullptr) return std::nullopt;
  return ModelOptionChoice{std::string(*id), label_or(value.get_object(), *id)};
}

// Takes the option's own record and the parameter list of the default variant, which may be empty.
// Choices that cannot be read are skipped, and an option left with none is dropped, so an option
// returned from here has at least one choice.
std::optional<ModelOption> parse_model_option(const json::value& value,
                                              const std::vector<json::value>& defaults) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* id = nonempty(o, "id");
  if (id == nullptr) return std::nullopt;
  ModelOption option{std::string(*id), label_or(o, *id), {}, ""};
  if (const auto* values = o.if_contains("values"); values != nullptr && values->is_array()) {
    for (const auto& v : values->get_array()) {
      if (auto choice = parse_option_choice(v)) option.choices.push_back(std::move(*choice));
    }
  }
  if (option.choices.empty()) return std::nullopt;
  // The first choice stands in until a matching default is found; the emptiness test above is what
  // makes front() valid.
  option.default_choice = option.choices.front().id;
  // The first entry with this option's id decides, and the search ends there even if its value is
  // missing or empty. With choices "low" and "high", an entry whose value is "high" makes the
  // default "high"; without a usable value it stays "low".
  for (const auto& d : defaults) {
    if (!d.is_object()) continue;
    const auto* did = d.get_object().if_contains("id");
    if (did == nullptr || !did->is_string() || did->get_string() != *id) continue;
    if (const auto* v = nonempty(d.get_object(), "value")) option.default_choice = std::string(*v);
    break;
  }
  return option;
}

std::optional<Model> parse_discovered_model(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* id = nonempty(o, "id");
  // The comparison is exact, so only an id spelled "default" in lower case is left out.
  if (id == nullptr || *id == "default") return std::nullopt;
  Model model{std::string(*id), label_or(o, *id), std::nullopt, {}, {}};
  // The default variant has to be found before the parameters are read, because parse_model_option
  // needs its values to choose each option's default.
  std::vector<json::value> defaults;
  if (const auto* variants = o.if_contains("variants");
      variants != nullptr && variants->is_array()) {
    for (const auto& v : variants->get_array()) {
      if (!v.is_object()) continue;
      const auto* is_default = v.get_object().if_contains("isDefault");
      if (is_default == nullptr || !is_default->is_bool() || !is_default->get_bool()) continue;
      const auto* params = v.get_object().if_contains("params");
      if (params != nullptr && params->is_array()) {
        defaults.assign(params->get_array().begin(), params->get_array().end());
      }
      // The first variant marked as default ends the search even when it has no parameter list;
      // the defaults then stay empty and each option falls back to its first choice.
      break;
    }
  }
  if (const auto* params = o.if_contains("parameters"); params != nullptr && params->is_array()) {
    for (const auto& p : params->get_array()) {
      // A parameter that yields no option is skipped without losing the model.
      if (auto option = parse_model_option(p, defaults)) {
        model.options.push_back(option_json(*option));
      }
    }
  }
  if (const auto* d = nonempty(o, "description")) model.description = std::string(*d);
  return model;
}

// Only the name is required. Name and hint are trimmed, while the description is kept as written:
// a name " plan " becomes "plan", and a hint of blanks gives no hint at all.
std::optional<SlashCommand> parse_command(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* name = o.if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto trimmed = util::trim(name->get_string());
  if (trimmed.empty()) return std::nullopt;
  SlashCommand command{std::string(trimmed), "", std::nullopt};
  if (const auto* d = o.if_contains("description"); d != nullptr && d->is_string()) {
    command.description = std::string(d->get_string());
  }
  if (const auto* h = o.if_contains("argumentHint"); h != nullptr && h->is_string()) {
    auto hint = util::trim(h->get_string());
    if (!hint.empty()) command.input_hint = std::string(hint);
  }
  return command;
}

// Accepts either the bare word or an object holding it under "reasoningEffort", and reads both
// through the same pointer.
std::optional<ReasoningEffort> parse_reasoning_effort(const json::value& value) {
  const json::value* v = &value;
  if (value.is_object()) {
    v = value.get_object().if_contains("reasoningEffort");
    if (v == nullptr) return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  auto level = proto::reasoning_effort_from(v->get_string());
  if (!level) return std::nullopt;
  return *level;
}

// Matching is exact and in lower case, with "x-high" as a second spelling of "xhigh". Other words
// give none, which lets provider_models ignore variants that are not reasoning levels.
std::optional<ReasoningEffort> parse_level_word(std::string_view word) {
  if (word == "minimal") return ReasoningEffort::Minimal;
  if (word == "low") return ReasoningEffort::Low;
  if (word == "medium") return ReasoningEffort::Medium;
  if (word == "high") return ReasoningEffort::High;
  if (word == "xhigh" || word == "x-high") return ReasoningEffort::Xhigh;
  if (word == "max") return ReasoningEffort::Max;
  return std::nullopt;
}

std::vector<Model> provider_models(const Provider& provider) {
  std::vector<Model> out;
  for (const auto& [key, m] : provider.models) {
    // The provider's id is put before the key, so equal keys of two providers stay apart: provider
    // "p" with key "m" gives "p/m". The label falls back to the key, and the description carries
    // the provider's name.
    Model model{provider.id + "/" + key, m.name.value_or(key), provider.name, {}, {}};
    for (const auto& word : m.variants) {
      if (auto level = parse_level_word(word)) model.reasoning_levels.push_back(*level);
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first. The variants
    // "xhigh", "low", "x-high" parse to three levels, of which the two Xhigh end up side by side
    // and one is erased.
    std::sort(model.reasoning_levels.begin(), model.reasoning_levels.end());
    model.reasoning_levels.erase(
        std::unique(model.reasoning_levels.begin(), model.reasoning_levels.end()),
        model.reasoning_levels.end());
    out.push_back(std::move(model));
  }
  return out;
}

std::optional<Model> fold_reasoning_group(const std::vector<Model>& models,
                                          const ReasoningGroup& group) {
  auto find = [&](const std::string& id) {
    return std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.id == id; });
  };
  // A group without members stands for a single model, which is returned as it is, with its own
  // label and levels instead of the group's.
  if (group.members.empty()) {
    auto it = find(group.id);
    if (it == models.end()) return std::nullopt;
    return *it;
  }
  // Only the first member is looked up, and its options speak for the whole group; if it is not
  // among the models, the group gives none. The levels come from the group itself, in its order,
  // so they are neither sorted nor checked against the models.
  auto it = find(group.members.front().model_id);
  if (it == models.end()) return std::nullopt;
  Model folded{group.id, group.label, std::nullopt, {}, it->options};
  for (const auto& member : group.members) folded.reasoning_levels.push_back(member.level);
  return folded;
}

bool is_agents_skills_dir(const std::filesystem::path& path) {
  // Works on the path's text alone and never touches the disk, so links are not resolved. For
  // "/a/.agents/skills/x" the first step finds "x", the second finds "skills" under ".agents" and
  // returns true.
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "skills" && p.parent_path().filename() == ".agents") return true;
    // The parent of a root is the root itself, so without this an absolute path would loop
    // forever; a relative path ends by becoming empty.
    if (p == p.parent_path()) break;
  }
  return false;
}

}  // namespace rovedizi::harness::model_catalog
