/*
 * Translates between the JSON setup of an agent session and the engine's own model catalog, in
 * both directions. On the way in, catalog_from_session reads the session's config options, folds
 * one-million-token variants into their base model and fills gaps from the built-in models. On the
 * way out, map_config_options turns the chosen model, reasoning level and options into the values
 * to set on the session. unadvertised_model and map_config_options resolve a model name through
 * the same normalize_model_alias, so a change there affects both the refusal and the value sent.
 * The functions keep no state between calls.
 */
#include "harness/acp/catalog.h"

#include <algorithm>
#include <array>

#include "harness/acp/json_view.h"
#include "harness/model_catalog/catalog_records.h"
#include "util/ascii.h"

namespace rovedizi::harness::acp {

namespace json = boost::json;

namespace {

// The list has two uses in map_config_options. It says which modes count as a bypass and need the
// chat's approval, and its order is the preference when approval is on: the first word the agent
// offers is taken. Words are compared exactly, including case.
constexpr std::array<std::string_view, 7> kPermissionModes = {
    "bypassPermissions", "bypass_permissions", "bypass",     "yolo",
    "agent-full-access", "danger-full-access", "full-access"};
// Lower-case words, because they are searched for in normalized tokens. The first one found in a
// name decides its family, so the order matters for a name that holds two.
constexpr std::array<std::string_view, 5> kFamilies = {"fable", "opus", "sonnet", "haiku", "gpt"};

bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Keeps the agent's order, which later decides between several matching values. A choice without a
// value is left out.
std::vector<std::string> allowed_values(const json::object& entry) {
  std::vector<std::string> out;
  for (const auto& choice : array_at(entry, "options")) {
    if (auto v = string_if_present(object_at(choice), "value")) out.push_back(*v);
  }
  return out;
}

// The run asks for the one-million-token context window.
bool wants_one_m(const json::object& model_options) {
  auto window = string_if_present(model_options, "contextWindow");
  return window && util::ascii_iequals(*window, "1m");
}

const json::object* option_of_category(const json::object& setup, std::string_view category) {
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto* o = entry.if_object();
    // An entry without an id is passed over, since there would be nothing to address it by. A
    // missing category compares unequal to the one sought.
    if (o && string_if_present(*o, "id") && string_if_present(*o, "category") == category) return o;
  }
  return nullptr;
}

// The option's id and its "1m" choice must stay in step with wants_one_m, which reads them back
// from the run's model options.
model_catalog::ModelOption context_window_option(std::string default_choice) {
  return {"contextWindow",
          "Context Window",
          {{"200k", "200K"}, {"1m", "1M"}},
          std::move(default_choice)};
}

// Turns a boolean or select entry into a catalog option. The result is none without an id, for
// another type, or for a select with fewer than two usable choices, where there is nothing to
// choose.
std::optional<json::object> extra_option(const json::object& entry) {
  auto id = string_if_present(entry, "id");
  if (!id) return std::nullopt;
  model_catalog::ModelOption option;
  option.id = *id;
  option.label = string_if_present(entry, "name").value_or(*id);
  auto type = string_if_present(entry, "type");
  if (type == "boolean") {
    option.choices = {{"off", "Off"}, {"on", "On"}};
    const auto& current = member_or_null(entry, "currentValue");
    // A missing or non-boolean current value reads as "off". map_config_options later turns the
    // word "on" back into a JSON true.
    option.default_choice = current.is_bool() && current.get_bool() ? "on" : "off";
    return model_catalog::option_json(option);
  }
  if (type != "select") return std::nullopt;
  for (const auto& choice : array_at(entry, "options")) {
    const auto& c = object_at(choice);
    auto value = string_if_present(c, "value");
    if (!value) continue;
    option.choices.push_back({*value, string_if_present(c, "name").value_or(*value)});
  }
  if (option.choices.size() < 2) return std::nullopt;
  // Without a current value the first listed choice is the default; the size check above
  // guarantees that there is one.
  option.default_choice =
      string_if_present(entry, "currentValue").value_or(option.choices.front().id);
  return model_catalog::option_json(option);
}

// The base of a "[1m]" or "-1m" value.
std::optional<std::string> strip_one_m(const std::string& value) {
  // Both forms give the same base: "opus[1m]" loses four characters and "opus-1m" three, each
  // leaving "opus".
  if (value.size() > 3 && value.ends_with("[1m]")) return value.substr(0, value.size() - 4);
  if (value.size() >= 3 && value.ends_with("-1m")) return value.substr(0, value.size() - 3);
  return std::nullopt;
}

// Limits partial matching to bare names. "opus" may match a longer built-in id, while a token with
// a digit, such as "opus45", names a version and must match exactly. An empty token is refused
// because it would be found in every id.
bool letters_only(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c));
  });
}

// Builds one catalog model from what the agent said and the built-in model that fits its id. An
// exact match on normalized ids is preferred; otherwise a letters-only id takes the first built-in
// model whose id contains it.
Model advertised_model(const std::string& id, std::optional<std::string> name,
                       std::optional<std::string> description, json::array options,
                       const std::vector<Model>& builtin,
                       const std::vector<ReasoningEffort>& session_levels) {
  auto token = normalize_token(id);
  const Model* exact = nullptr;
  const Model* partial = nullptr;
  for (const auto& b : builtin) {
    if (normalize_token(b.id) == token) {
      exact = &b;
      break;
    }
  }
  if (!exact && letters_only(token)) {
    for (const auto& b : builtin) {
      if (normalize_token(b.id).find(token) != std::string::npos) {
        partial = &b;
        break;
      }
    }
  }
  const Model* matched = exact ? exact : partial;
  Model m;
  m.id = id;
  // After a partial match the built-in label wins over the agent's name. After an exact match the
  // agent's name comes first and the built-in label only fills in.
  if (partial) {
    m.label = partial->label;
  } else if (name) {
    m.label = *name;
  } else {
    m.label = exact ? exact->label : id;
  }
  if (partial && partial->description) {
    m.description = partial->description;
  } else if (description) {
    m.description = description;
  } else if (matched) {
    m.description = matched->description;
  }
  // Levels known for the built-in model take precedence over the session's, which apply to the
  // whole session and not to one model.
  m.reasoning_levels =
      matched && !matched->reasoning_levels.empty() ? matched->reasoning_levels : session_levels;
  m.options = std::move(options);
  return m;
}

// Cuts only the last group in parentheses: "Opus (new) (1M)" becomes "Opus (new)". A name that
// does not end with ")" is returned whole.
std::string name_before_paren(const std::string& name) {
  auto cut = name.rfind(" (");
  if (cut == std::string::npos || !name.ends_with(")")) return name;
  return name.substr(0, cut);
}

}  // namespace

// Reduces a name to lower-case ASCII letters and digits, so "Opus-4.5" and "opus 4 5" both become
// "opus45". Other bytes are dropped, and text without any letter or digit gives an empty token.
std::string normalize_token(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) out += util::ascii_lower(c);
  }
  return out;
}

std::optional<ReasoningEffort> parse_reasoning_word(std::string_view word) {
  auto token = normalize_token(word);
  for (std::size_t i = 0; i < proto::kReasoningEffortWords.size(); ++i) {
    // The position of the word is used as the enum value, so the word list and ReasoningEffort
    // must keep the same order.
    if (token == normalize_token(proto::kReasoningEffortWords[i]))
      return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

std::vector<Model> catalog_from_session(const json::object& setup,
                                        const std::vector<Model>& builtin) {
  std::vector<ReasoningEffort> levels;
  if (const auto* thought = option_of_category(setup, "thought_level")) {
    for (const auto& value : allowed_values(*thought)) {
      if (auto level = parse_reasoning_word(value)) levels.push_back(*level);
    }
    // Sorting puts the levels in enum order and brings duplicates together, which std::unique
    // needs because it removes only neighbours.
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  }
  json::array extras;
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto& o = object_at(entry);
    auto category = string_if_present(o, "category");
    // These three categories are handled elsewhere. An entry without a category is kept as an
    // extra option.
    if (category == "thought_level" || category == "model" || category == "mode") continue;
    if (auto option = extra_option(o)) extras.push_back(std::move(*option));
  }
  std::vector<Model> models;
  // The models come from the first model entry that lists choices.
  const json::object* model_option = nullptr;
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto* o = entry.if_object();
    if (o && string_if_present(*o, "id") && string_if_present(*o, "category") == "model" &&
        member_or_null(*o, "options").is_array()) {
      model_option = o;
      break;
    }
  }
  // Once such an entry is found its result is final, even when it yields no models; the "models"
  // list further down is then not read.
  if (model_option) {
    auto values = allowed_values(*model_option);
    // An agent's "default" choice is hidden when it offers a real model beside it. When it is the
    // only value it stays, so the catalog does not end up empty.
    bool non_default = std::any_of(values.begin(), values.end(),
                                   [](const auto& v) { return normalize_token(v) != "default"; });
    for (const auto& choice : array_at(*model_option, "options")) {
      const auto& c = object_at(choice);
      auto value = string_if_present(c, "value");
      if (!value) continue;
      if (non_default && normalize_token(*value) == "default") continue;
      // Each model needs its own copy, because the list is extended and then moved away below.
      auto options = extras;
      auto name = string_if_present(c, "name");
      auto description = string_if_present(c, "description");
      if (auto base = strip_one_m(*value)) {
        // With both "opus" and "opus[1m]" offered, the variant is dropped here and "opus" gets the
        // window option with default 200k on its own turn. With only "opus[1m]" offered, the model
        // is listed as "opus" with default 1m.
        if (contains(values, *base)) continue;
        options.push_back(model_catalog::option_json(context_window_option("1m")));
        std::optional<std::string> base_name;
        if (name) base_name = name_before_paren(*name);
        models.push_back(
            advertised_model(*base, base_name, description, std::move(options), builtin, levels));
        continue;
      }
      bool has_variant = std::any_of(values.begin(), values.end(), [&](const auto& other) {
        return other != *value && strip_one_m(other) == *value;
      });
      if (has_variant) options.push_back(model_catalog::option_json(context_window_option("200k")));
      models.push_back(
          advertised_model(*value, name, description, std::move(options), builtin, levels));
    }
    return models;
  }
  // For agents that list models outside the config options. Here a model's options come from the
  // built-in model with the same normalized id; the session's extra options are not added.
  for (const auto& entry : array_at(object_at(setup, "models"), "availableModels")) {
    const auto& e = object_at(entry);
    auto id = string_if_present(e, "modelId");
    if (!id) continue;
    json::array options;
    for (const auto& b : builtin) {
      if (normalize_token(b.id) == normalize_token(*id)) {
        options = b.options;
        break;
      }
    }
    models.push_back(advertised_model(*id, string_if_present(e, "name"),
                                      string_if_present(e, "description"), std::move(options),
                                      builtin, levels));
  }
  return models;
}

// Finds the offered value that stands for a requested model: first the exact name, with a
// long-context suffix if that window is wanted, then any value of the same family. None means that
// the name is not offered and either has no known family or no value shares it.
std::optional<std::string> normalize_model_alias(std::string_view model,
                                                 const std::vector<std::string>& allowed,
                                                 bool one_m) {
  std::string id(model);
  if (one_m) {
    for (const auto& candidate : {id + "[1m]", id + "-1m"}) {
      if (contains(allowed, candidate)) return candidate;
    }
  }
  // Also reached when the long window is wanted but no variant with a suffix is offered; the plain
  // value is then accepted.
  if (contains(allowed, id)) return id;
  auto token = normalize_token(id);
  std::optional<std::string_view> family;
  for (auto f : kFamilies) {
    if (token.find(f) != std::string::npos) {
      family = f;
      break;
    }
  }
  if (!family) return std::nullopt;
  std::vector<std::string> candidates;
  for (const auto& v : allowed) {
    if (normalize_token(v).find(*family) != std::string::npos) candidates.push_back(v);
  }
  if (candidates.empty()) return std::nullopt;
  // Prefers a family member whose suffix fits the wanted window. From "opus" and "opus[1m]", a
  // request for "claude-opus" gives "opus" normally and "opus[1m]" with the long window. If none
  // fits, the first candidate is used.
  for (const auto& c : candidates) {
    bool agrees = c.find("[1m]") != std::string::npos
                      ? one_m
                      : (c.size() > 2 ? c.ends_with("-1m") == one_m : !one_m);
    if (agrees) return c;
  }
  return candidates.front();
}

bool is_model_option(const json::object& setup, std::string_view id) {
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto& o = object_at(entry);
    // The first entry with this id decides, even if a later one repeats the id under another
    // category.
    if (string_if_present(o, "id") == id) return string_if_present(o, "category") == "model";
  }
  return false;
}

// Returns the message for a model the session cannot switch to. The result is none when the name
// resolves, and also when the session has no model select to check against.
std::optional<std::string> unadvertised_model(const json::object& setup, const std::string& target,
                                              const json::object& model_options) {
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto& o = object_at(entry);
    if (string_if_present(o, "type") != "select" || string_if_present(o, "category") != "model")
      continue;
    auto values = allowed_values(o);
    if (normalize_model_alias(target, values, wants_one_m(model_options))) return std::nullopt;
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
    return "agent does not advertise requested model " + target + "; available models: " + joined;
  }
  return std::nullopt;
}

// Gives the id and value of each option to change, in the agent's order. An entry is left alone
// when nothing is wanted for it, the wanted value is not offered, or it already has that value.
std::vector<std::pair<std::string, json::object>> map_config_options(
    const json::object& setup, const std::optional<std::string>& model,
    const std::vector<std::string>& reasoning_candidates, const json::object& model_options,
    bool auto_approve) {
  std::vector<std::pair<std::string, json::object>> out;
  const bool one_m = wants_one_m(model_options);
  for (const auto& entry : array_at(setup, "configOptions")) {
    const auto& o = object_at(entry);
    auto id = string_if_present(o, "id");
    if (!id) continue;
    auto type = string_if_present(o, "type").value_or("");
    auto category = string_if_present(o, "category");
    auto allowed = allowed_values(o);
    std::optional<json::value> desired;
    if (type == "select" && category == "mode") {
      // A mode named in the model options is taken unless it is a bypass mode the chat's own
      // approval does not allow: model options never widen the chat's rights.
      auto named = string_if_present(model_options, "mode");
      const bool bypass = named && std::find(kPermissionModes.begin(), kPermissionModes.end(),
                                             *named) != kPermissionModes.end();
      if (named && contains(allowed, *named) && (auto_approve || !bypass)) {
        desired = json::value(*named);
      } else if (auto_approve) {
        // Also reached when a named mode is not among the agent's choices. Without approval the
        // mode then stays as the session has it.
        for (auto word : kPermissionModes) {
          if (contains(allowed, word)) {
            desired = json::value(word);
            break;
          }
        }
      }
    } else if (type == "select" && category == "thought_level") {
      // The candidates are in order of preference, so the first one the agent offers is taken.
      for (const auto& word : reasoning_candidates) {
        if (contains(allowed, word)) {
          desired = json::value(word);
          break;
        }
      }
    } else if (type == "select" && category == "model") {
      if (model) {
        if (auto alias = normalize_model_alias(*model, allowed, one_m))
          desired = json::value(*alias);
      }
    } else if (category != "mode" && category != "thought_level" && category != "model") {
      auto token = normalize_token(*id);
      for (const auto& [key, value] : model_options) {
        // Keys and ids are compared as tokens, so "web-search" finds "webSearch". The context
        // window is skipped because it is already expressed by which model value was chosen.
        if (key == "contextWindow" || normalize_token(key) != token) continue;
        if (type == "boolean") {
          bool on = value.is_bool()
                        ? value.get_bool()
                        : value.is_string() && util::ascii_iequals(value.get_string(), "on");
          desired = json::value(on);
          break;
        }
        // A value the agent does not offer is not sent; the search goes on with the next key that
        // has the same token.
        if (type == "select" && value.is_string() && contains(allowed, value.get_string())) {
          desired = value;
          break;
        }
      }
    }
    if (!desired) continue;
    if (const auto* current = o.if_contains("currentValue"); current && *current == *desired)
      continue;
    json::object value;
    // Only a boolean value carries a type field; a select value is sent by itself.
    if (desired->is_bool()) value["type"] = "boolean";
    value["value"] = *desired;
    out.emplace_back(*id, std::move(value));
  }
  return out;
}

}  // namespace rovedizi::harness::acp
