/*
 * Turns the Devin program's JSON listing into models plus a table of variant groups, and resolves
 * a picked model back to candidate ids through that table. build_catalog checks the listing, takes
 * level and speed out of each label, and joins variants of a family that differ only in those.
 * discover runs the program on the blocking pool and replaces the cached catalog only after a
 * successful build; fusion_pair reads that cache, discovering first when it is empty. Both use the
 * cache under its lock, while select works on whatever catalog it is handed.
 */
#include "harness/acp/devin_models.h"

#include <sys/wait.h>
#include <algorithm>

#include <set>

#include <boost/json.hpp>

#include "harness/acp/json_view.h"
#include "harness/exit_report.h"
#include "harness/harness.h"
#include "harness/model_catalog/catalog_records.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/kept_error.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp::devin_models {

namespace json = boost::json;
namespace fs = std::filesystem;
using R = ReasoningEffort;

namespace {

// Runs of ASCII whitespace count as one break, so no empty word is returned and blank text gives
// an empty list.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Matches whole words with exact case: "High" is a level, while "high" gives none and so stays in
// the model's name. "None" and "Minimal" share the lowest level.
std::optional<R> level_word(std::string_view word) {
  if (word == "None" || word == "Minimal") return R::Minimal;
  if (word == "Low") return R::Low;
  if (word == "Medium") return R::Medium;
  if (word == "High") return R::High;
  if (word == "XHigh" || word == "X-High") return R::Xhigh;
  if (word == "Max") return R::Max;
  return std::nullopt;
}

// The size test comes first because front() and back() need a non-empty key, and size() - 2 would
// wrap around for a single character.
bool is_fusion_key(std::string_view key) {
  return key.size() >= 2 && key.front() == '(' && key.back() == ')' &&
         key.substr(1, key.size() - 2).find(" + ") != std::string_view::npos;
}

// Variants of one family whose labels agree once level and speed are taken out. `key` is that
// remaining text and is what later variants are matched on; `label` is the text shown for the
// entry.
struct Group {
  std::string key;
  std::string label;
  std::optional<std::string> description;
  std::vector<DevinVariant> variants;
  // A group opened by a variant with neither mark takes no further variants, so "Alpha" and "Alpha
  // High" become two entries.
  bool any_marked() const {
    return std::any_of(variants.begin(), variants.end(),
                       [](const DevinVariant& v) { return v.level || v.fast; });
  }
  // A missing level equals only another missing level, so a variant that is just "Fast" does not
  // clash with "High Fast".
  bool has(std::optional<R> level, bool fast) const {
    return std::any_of(variants.begin(), variants.end(),
                       [&](const DevinVariant& v) { return v.level == level && v.fast == fast; });
  }
  // Gives each level once, in the order of the enum's values and not in listing order.
  std::vector<ReasoningEffort> levels() const {
    std::vector<ReasoningEffort> out;
    for (const auto& v : variants) {
      if (v.level && std::find(out.begin(), out.end(), *v.level) == out.end())
        out.push_back(*v.level);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

json::object speed_option(std::string label) {
  return model_catalog::option_json(
      {"speed", std::move(label), {{"standard", "Standard"}, {"fast", "Fast"}}, "standard"});
}

using Case = CatalogError::Case;

std::unexpected<CatalogError> refused(Case which) {
  return std::unexpected(CatalogError{which});
}

// The required string member `key` of a variant, or the reader's error.
std::expected<std::string, CatalogError> required(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::unexpected(CatalogError{Case::MissingField, {}, std::string(key)});
  if (!v->is_string())
    return std::unexpected(CatalogError{Case::FieldNotString, {}, std::string(key)});
  return std::string(v->get_string());
}

// Collects the lead and sidekick pairs of the whole listing, across families, since they end up as
// one model. `levels` may hold repeats until the end of build_catalog; label and description come
// from the first pair met.
struct Fusion {
  std::vector<model_catalog::ModelOptionChoice> leads, sidekicks;
  std::vector<ReasoningEffort> levels;
  std::optional<std::string> label;
  std::optional<std::string> description;
  bool seen = false;
  bool fast = false;
};

// Choices are compared by slug, so "Alpha 1" and "Alpha-1" count as one and the first spelling is
// kept. Listing order is kept too, which makes the first pair's lead and sidekick the front
// entries.
void add_choice(std::vector<model_catalog::ModelOptionChoice>& choices, const std::string& text) {
  auto id = slug(text);
  for (const auto& c : choices) {
    if (c.id == id) return;
  }
  choices.push_back({id, text});
}

}  // namespace

// Words that are not marks keep their order in the base. "Alpha High Thinking Fast" gives base
// "Alpha", level High and fast true; "Alpha No Thinking" gives base "Alpha" and level Minimal.
VariantLabel parse_variant_label(std::string_view label) {
  VariantLabel out;
  auto words = split_words(label);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    // Only the first level found counts; a later level word stays part of the base.
    if (!out.level) {
      if (w == "No" && i + 1 < words.size() && words[i + 1] == "Thinking") {
        out.level = R::Minimal;
        ++i;
        continue;
      }
      if (auto level = level_word(w)) {
        out.level = level;
        // "Thinking" is dropped only directly after a level word. On its own it remains in the
        // base and keeps that variant in a separate group.
        if (i + 1 < words.size() && words[i + 1] == "Thinking") ++i;
        continue;
      }
    }
    if (w == "Fast") {
      out.fast = true;
      continue;
    }
    kept.push_back(w);
  }
  out.base = join_words(kept);
  return out;
}

// A separator is held back until another letter or digit follows, so none is written at either
// end: "(Alpha 1.5)" gives "alpha-1-5". Text without ASCII letters or digits gives an empty
// string.
std::string slug(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    bool alnum = util::is_ascii_alnum(c);
    if (!alnum) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back('-');
    pending = false;
    out.push_back(util::ascii_lower(c));
  }
  return out;
}

std::string to_string(const CatalogError& error) {
  const std::string invalid = "invalid Devin model catalog: ";
  switch (error.which) {
    case Case::NotJson:
      return invalid + error.json.message();
    case Case::NotAnObject:
      return invalid + "the model list is not an object";
    case Case::NoFamilies:
      return invalid + "missing field `families`";
    case Case::FamiliesNotArray:
      return invalid + "field `families` is not an array";
    case Case::FamilyNotObject:
      return invalid + "a family is not an object";
    case Case::FamilyLabelNotString:
      return invalid + "field `family_label` is not a string";
    case Case::NoVariants:
      return invalid + "missing field `variants` in a family";
    case Case::VariantsNotArray:
      return invalid + "field `variants` is not an array";
    case Case::VariantNotObject:
      return invalid + "a variant is not an object";
    case Case::MissingField:
      return invalid + "missing field `" + error.field + "` in a variant";
    case Case::FieldNotString:
      return invalid + "field `" + error.field + "` in a variant is not a string";
    case Case::EmptyIdOrLabel:
      return "invalid empty Devin model id or label";
    case Case::Empty:
      return "Devin returned an empty model catalog";
  }
  // Reached only when `which` holds a value outside the listed cases.
  return "Devin returned an empty model catalog";
}

HarnessError refusal(const CatalogError& error) {
  return HarnessError::protocol({}, util::KeptError(error));
}

// The first malformed family or variant refuses the whole listing, so a caller gets no partial
// catalog.
std::expected<DevinCatalog, CatalogError> build_catalog(std::string_view output) {
  boost::system::error_code ec;
  auto parsed = json::parse(output, ec);
  if (ec) return std::unexpected(CatalogError{Case::NotJson, ec});
  if (!parsed.is_object()) return refused(Case::NotAnObject);
  const auto* families = parsed.get_object().if_contains("families");
  if (families == nullptr) return refused(Case::NoFamilies);
  if (!families->is_array()) return refused(Case::FamiliesNotArray);

  DevinCatalog out;
  Fusion fusion;
  // Ids are tracked across families, while groups are kept per family below, so equal names in two
  // families do not merge.
  std::set<std::string> taken;
  for (const auto& family_value : families->get_array()) {
    if (!family_value.is_object()) return refused(Case::FamilyNotObject);
    const auto& family = family_value.get_object();
    std::string family_label;
    // A missing or null family label is accepted and leaves the text empty; another type is
    // refused.
    if (const auto* l = family.if_contains("family_label"); l && !l->is_null()) {
      if (!l->is_string()) return refused(Case::FamilyLabelNotString);
      family_label = std::string(l->get_string());
    }
    const auto* variants = family.if_contains("variants");
    if (variants == nullptr) return refused(Case::NoVariants);
    if (!variants->is_array()) return refused(Case::VariantsNotArray);

    std::vector<Group> groups;
    for (const auto& variant_value : variants->get_array()) {
      if (!variant_value.is_object()) return refused(Case::VariantNotObject);
      const auto& variant = variant_value.get_object();
      auto uid = required(variant, "model_uid");
      if (!uid) return std::unexpected(uid.error());
      auto label = required(variant, "label");
      if (!label) return std::unexpected(label.error());
      std::optional<std::string> cost;
      // The cost is optional: a value that is not a string is passed over without refusing the
      // listing.
      if (const auto* c = variant.if_contains("cost_summary"); c && c->is_string())
        cost = std::string(c->get_string());
      if (util::trim(*uid).empty() || util::trim(*label).empty())
        return refused(Case::EmptyIdOrLabel);
      // The first variant with an id wins. The checks above have already run, so a malformed
      // repeat still refuses the listing.
      if (!taken.insert(*uid).second) continue;

      std::string_view text = *label;
      // The family name is cut only at a word boundary: with family "Alpha 1", "Alpha 1 High"
      // leaves "High", but "Alpha 10 High" stays whole. The size test first keeps the index in
      // range.
      if (!family_label.empty() && text.starts_with(family_label) &&
          (text.size() == family_label.size() || text[family_label.size()] == ' '))
        text.remove_prefix(family_label.size());
      text = util::trim(text);

      std::string key;
      std::optional<R> level;
      bool fast = false;
      // The position is relative to the text between the brackets, matching `inner` below.
      auto plus =
          text.size() >= 2 ? text.substr(1, text.size() - 2).find(" + ") : std::string_view::npos;
      if (text.size() >= 2 && text.front() == '(' && text.back() == ')' &&
          plus != std::string_view::npos) {
        auto inner = text.substr(1, text.size() - 2);
        auto lead = parse_variant_label(inner.substr(0, plus));
        // Only a trailing "Fast" is taken from the sidekick; its level words stay in the key.
        // "(Alpha High + Beta Fast)" gives key "(Alpha + Beta)", level High and fast true, while
        // "(Alpha High + Beta Low)" gives key "(Alpha + Beta Low)".
        auto rest = split_words(inner.substr(plus + 3));
        bool rest_fast = !rest.empty() && rest.back() == "Fast";
        if (rest_fast) rest.pop_back();
        key = "(" + lead.base + " + " + join_words(rest) + ")";
        level = lead.level;
        fast = lead.fast || rest_fast;
      } else if (text.starts_with("(") || text.find('+') != std::string_view::npos) {
        // Other labels with an opening bracket or a plus are kept whole, without level or speed,
        // so each opens its own group.
        key = std::string(text);
      } else {
        auto parsed_label = parse_variant_label(text);
        key = std::move(parsed_label.base);
        level = parsed_label.level;
        fast = parsed_label.fast;
      }

      DevinVariant entry{*uid, fast, level};
      bool joined = false;
      if (level || fast) {
        for (auto& g : groups) {
          if (g.key != key || !g.any_marked()) continue;
          // Outside lead and sidekick pairs, a group holds one variant per level and speed; a
          // second "Alpha High" with another id tries later groups or opens a new one. Pairs do
          // take such repeats, as further candidates.
          if (key.find(" + ") == std::string::npos && g.has(level, fast)) continue;
          g.variants.push_back(entry);
          joined = true;
          break;
        }
      }
      if (joined) continue;
      Group g;
      g.key = key;
      if (!level && !fast) {
        g.label = *label;
      } else if (key.empty()) {
        // The label held nothing beyond the family name but marks, so the family name alone is
        // shown: "Alpha High" in family "Alpha" is listed as "Alpha".
        g.label = family_label.empty() ? *label : family_label;
      } else if (family_label.empty()) {
        g.label = *label;
      } else {
        g.label = family_label + " " + key;
      }
      g.description = cost;
      g.variants.push_back(entry);
      groups.push_back(std::move(g));
    }

    for (auto& g : groups) {
      auto levels = g.levels();
      if (is_fusion_key(g.key)) {
        auto inner = std::string_view(g.key).substr(1, g.key.size() - 2);
        auto plus = inner.find(" + ");
        std::string lead_text(inner.substr(0, plus));
        auto words = split_words(inner.substr(plus + 3));
        // Dropped from the choice text only; the group's key still has it.
        std::erase(words, std::string("Thinking"));
        auto sidekick_text = join_words(words);
        add_choice(fusion.leads, lead_text);
        add_choice(fusion.sidekicks, sidekick_text);
        fusion.levels.insert(fusion.levels.end(), levels.begin(), levels.end());
        if (!fusion.seen) {
          fusion.seen = true;
          fusion.label = family_label;
          fusion.description = g.description;
        }
        for (const auto& v : g.variants) fusion.fast = fusion.fast || v.fast;
        // The slugs come from the same texts as the choices, so a chosen id finds its row in
        // select. The variants are moved out here, so everything read from them has to come
        // before.
        out.table.push_back({std::move(g.variants), slug(lead_text), slug(sidekick_text)});
        continue;
      }
      Model m;
      auto first = std::find_if(g.variants.begin(), g.variants.end(),
                                [](const DevinVariant& v) { return !v.fast; });
      // The entry is named after its first variant that is not fast, or the first variant when all
      // are fast.
      m.id = first != g.variants.end() ? first->model_uid : g.variants.front().model_uid;
      m.label = g.label;
      m.description = g.description;
      m.reasoning_levels = std::move(levels);
      bool any_fast = std::any_of(g.variants.begin(), g.variants.end(),
                                  [](const DevinVariant& v) { return v.fast; });
      if (any_fast) m.options.push_back(speed_option("Speed"));
      out.models.push_back(std::move(m));
      // Rows without lead and sidekick are how select tells ordinary models from pairs.
      out.table.push_back({std::move(g.variants), std::nullopt, std::nullopt});
    }
  }

  // Leads and sidekicks are added together, so a non-empty lead list means front() is valid on
  // both.
  if (!fusion.leads.empty()) {
    std::sort(fusion.levels.begin(), fusion.levels.end());
    // unique drops only neighbouring repeats, hence the sort before it.
    fusion.levels.erase(std::unique(fusion.levels.begin(), fusion.levels.end()),
                        fusion.levels.end());
    Model m;
    m.id = "fusion";
    m.label = fusion.label.value_or("");
    m.description = fusion.description;
    m.reasoning_levels = fusion.levels;
    m.options.push_back(
        model_catalog::option_json({"lead", "Lead", fusion.leads, fusion.leads.front().id}));
    m.options.push_back(model_catalog::option_json(
        {"sidekick", "Sidekick", fusion.sidekicks, fusion.sidekicks.front().id}));
    if (fusion.fast) m.options.push_back(speed_option("Fast Mode"));
    auto adaptive = std::find_if(out.models.begin(), out.models.end(),
                                 [](const Model& model) { return model.id == "adaptive"; });
    // The entry goes right after "adaptive", or to the front of the list when there is none.
    auto at = adaptive == out.models.end() ? out.models.begin() : adaptive + 1;
    out.models.insert(at, std::move(m));
  }
  if (out.models.empty()) return refused(Case::Empty);
  return out;
}

namespace {

struct Listing {
  std::optional<int> status;  // none: the limit passed
  std::string out, err;
  // Why it could not be started, or why the outcome of a run that ended is unknown (its status
  // taken elsewhere, its output lost to a failed read).
  std::optional<std::error_code> start_error;
};

Listing list_models_blocking(const fs::path& executable, std::chrono::milliseconds limit) {
  process::ChildCommand command(executable.string());
  for (const auto* a : {"models", "list", "--format", "json"}) command.arg(a);
  // With no input attached, a program that reads stdin sees its end at once and does not wait for
  // it.
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  process::child_path(command, executable);
  process::BlockingChildOptions options;
  options.max_output = 16 * 1024 * 1024;
  options.reader_name = "devin-models";
  Listing listing;
  auto child = process::BlockingChild::start(std::move(command), options);
  if (!child) {
    listing.start_error = child.error();
    return listing;
  }
  // One deadline covers both waiting for the exit and waiting for the output, so the two together
  // share `limit`.
  auto deadline = process::BlockingChild::Clock::now() + limit;
  auto exited = child->wait_exit(deadline);
  if (exited) child->wait_output(deadline);
  // The listing is over either way: what is left of its group goes with the reap.
  if (!exited) child->kill_group();
  const auto outcome = child->outcome();
  // After a timeout the outcome's error is ignored and the status stays empty, which discover
  // reports as a timeout.
  if (exited && !outcome) {
    listing.start_error = outcome.error();
    return listing;
  }
  if (exited) listing.status = *outcome;
  listing.out = child->output(process::BlockingChild::Stream::Stdout);
  listing.err = child->output(process::BlockingChild::Stream::Stderr);
  return listing;
}

}  // namespace

boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover(fs::path executable,
                                                                   std::chrono::milliseconds limit,
                                                                   DevinCatalogCache* cache) {
  // Taken before waiting for the lock: a catalog stored during the wait is new enough to return,
  // while an older one leads to a fresh listing. `cache` is a plain pointer and must outlive the
  // coroutine.
  auto began = std::chrono::steady_clock::now();
  auto guard = co_await cache->lock.lock();
  if (cache->catalog && cache->stored >= began) co_return cache->catalog->models;
  auto job = [executable, limit] { return list_models_blocking(executable, limit); };
  auto listing = co_await util::run_blocking(job);
  // Has to be tested before the status, because a failed start leaves the status empty as well and
  // would read as a timeout.
  if (listing.start_error) co_return std::unexpected(HarnessError::io(*listing.start_error));
  if (!listing.status)
    co_return std::unexpected(HarnessError::protocol("Devin model discovery timed out"));
  // A program ended by a signal fails here too, not only one with a non-zero exit code.
  if (!WIFEXITED(*listing.status) || WEXITSTATUS(*listing.status) != 0) {
    auto err = util::utf8_lossy(listing.err);
    co_return std::unexpected(HarnessError::protocol("Devin models list failed (" +
                                                     describe_exit_status(listing.status) +
                                                     "): " + std::string(util::trim(err))));
  }
  auto built = build_catalog(listing.out);
  if (!built) co_return std::unexpected(refusal(built.error()));
  // Earlier failures return before this point, so they leave the previous catalog and its time in
  // place.
  cache->catalog = std::move(*built);
  cache->stored = std::chrono::steady_clock::now();
  co_return cache->catalog->models;
}

// Every id of the matching group becomes a candidate, in listing order. None means that no row
// matches.
std::optional<DevinSelection> select(const DevinCatalog& catalog, std::string_view model,
                                     const json::object& model_options) {
  auto ids = [](const DevinModelGroup& g) {
    std::vector<std::string> out;
    for (const auto& v : g.variants) out.push_back(v.model_uid);
    return out;
  };
  if (model == "fusion") {
    const DevinModelGroup* first = nullptr;
    for (const auto& g : catalog.table) {
      // The first pair in the table supplies the defaults, the same pair whose parts head the
      // choice lists in build_catalog.
      if (g.lead) {
        first = &g;
        break;
      }
    }
    auto pick = [&](std::string_view key, const std::optional<std::string>& fallback) {
      if (auto v = string_if_present(model_options, key)) return v;
      return fallback;
    };
    auto lead = pick("lead", first ? first->lead : std::nullopt);
    auto sidekick = pick("sidekick", first ? first->sidekick : std::nullopt);
    // Each part falls back separately, so this happens only when a part is not given and the
    // catalog has no pairs. A chosen lead with the default sidekick can still match no row below.
    if (!lead || !sidekick) return std::nullopt;
    for (const auto& g : catalog.table) {
      if (g.lead == lead && g.sidekick == sidekick) return DevinSelection{ids(g), false, {}};
    }
    return std::nullopt;
  }
  for (const auto& g : catalog.table) {
    for (const auto& v : g.variants) {
      // Any variant's id matches, not just the one the entry is named after, and the speed and
      // level returned are those of that variant.
      if (v.model_uid == model) return DevinSelection{ids(g), v.fast, v.level};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<DevinSelection>> fusion_pair(std::string model,
                                                                  json::object model_options,
                                                                  fs::path executable,
                                                                  std::chrono::milliseconds limit,
                                                                  DevinCatalogCache* cache) {
  bool known = false;
  {
    // The inner scope releases the lock before discover, which takes the same one.
    auto guard = co_await cache->lock.lock();
    known = cache->catalog.has_value();
  }
  if (!known) {
    auto discovered = co_await discover(executable, limit, cache);
    // The discovery error is dropped, so the caller can't tell a failed listing from a model that
    // was not found.
    if (!discovered) co_return std::nullopt;
  }
  auto guard = co_await cache->lock.lock();
  // The lock was given up in between, so the catalog is checked again before it is dereferenced.
  if (!cache->catalog) co_return std::nullopt;
  co_return select(*cache->catalog, model, model_options);
}

}  // namespace rovedizi::harness::acp::devin_models
