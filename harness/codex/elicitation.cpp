/*
 * Translates an MCP elicitation request into questions for the user and the answers back into a
 * JSON reply. read_elicitation builds a form whose fields and questions are tied by generated ids,
 * and elicitation_result later needs that same form to find each answer and give it the type the
 * schema asked for. Both directions are all or nothing: one property that can't be asked, or one
 * answer that can't be converted, declines the whole request. The functions keep no state between
 * calls.
 */
#include "harness/codex/elicitation.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "harness/codex/read.h"
#include "util/ascii.h"
#include "util/json_write.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

// Reads a choice list from "enum", or else from "oneOf" or "anyOf". No result means the schema is
// not a readable list of string choices; a result with no values means the list is there but
// empty, and read_elicitation treats the two differently. Values and labels have the same length
// and order, which label_index and elicitation_result rely on.
std::optional<ElicitationOptions> schema_to_options(const json::value& schema) {
  const auto* o = schema.if_object();
  if (!o) return std::nullopt;
  ElicitationOptions options;
  if (const auto* values = field(*o, "enum").if_array()) {
    for (const auto& v : *values) {
      if (!v.is_string()) return std::nullopt;
      options.values.emplace_back(v.get_string());
    }
    // Values double as labels unless a full set of names replaces them. For enum ["a","b"], names
    // ["Alpha","Beta"] are taken, while ["Alpha"] alone is ignored because the sizes differ.
    options.labels = options.values;
    if (const auto* names = field(*o, "enumNames").if_array();
        names && names->size() == values->size()) {
      std::vector<std::string> labels;
      for (const auto& n : *names) {
        // Stopping early leaves labels shorter than values, so the size check below drops the
        // partial set.
        if (!n.is_string()) break;
        labels.emplace_back(n.get_string());
      }
      if (labels.size() == values->size()) options.labels = std::move(labels);
    }
    return options;
  }
  const json::value* entries = o->if_contains("oneOf");
  if (!entries) entries = o->if_contains("anyOf");
  if (!entries) return std::nullopt;
  if (!entries->is_array()) return std::nullopt;
  for (const auto& entry : entries->get_array()) {
    const auto* e = entry.if_object();
    if (!e) return std::nullopt;
    const auto* constant = field(*e, "const").if_string();
    if (!constant) return std::nullopt;
    options.values.emplace_back(*constant);
    const auto* title = field(*e, "title").if_string();
    options.labels.emplace_back(title ? std::string(*title) : std::string(*constant));
  }
  return options;
}

json::value elicitation_decline() {
  return json::object{{"action", "decline"}};
}

namespace {

// Returns the empty form so that a caller can log and decline in one statement.
std::optional<ElicitationForm> unaskable(const json::object& params) {
  spdlog::info("codex: declining an MCP elicitation Rovedizi can't ask (mode={})",
               text(params, "mode"));
  return std::nullopt;
}

}  // namespace

std::optional<ElicitationForm> read_elicitation(const json::value& value) {
  const auto* params = value.if_object();
  if (!params) {
    spdlog::info("codex: declining an MCP elicitation Rovedizi can't ask (mode=)");
    return std::nullopt;
  }
  const auto& mode = field(*params, "mode");
  // A request without a mode is read as a form; another mode given as a string is declined.
  if (mode.is_string() && mode.get_string() != "form") return unaskable(*params);
  const auto* schema_value = params->if_contains("requestedSchema");
  if (!schema_value) return unaskable(*params);
  const json::object* properties = nullptr;
  std::vector<std::string> required;
  if (const auto* schema = schema_value->if_object()) {
    const auto& props = field(*schema, "properties");
    if (!props.is_null() && !props.is_object()) return unaskable(*params);
    properties = props.if_object();
    for (const auto& r : array_of(field(*schema, "required"))) {
      if (r.is_string()) required.emplace_back(r.get_string());
    }
  }
  auto server = text(*params, "serverName");
  if (server.empty()) server = "MCP server";
  std::string message;
  if (const auto* m = field(*params, "message").if_string()) message = std::string(util::trim(*m));
  std::string header = server + " asks";

  ElicitationForm form;
  // With nothing to fill in, the form has one question and no fields. elicitation_result then goes
  // by the confirmation flag and that question's id.
  if (!properties || properties->empty()) {
    form.confirmation = true;
    UserInputQuestion q;
    q.id = util::new_uuid();
    q.header = header;
    q.question = message.empty() ? server + " asks to continue. Accept?" : message;
    q.options = {"Accept", "Decline"};
    form.questions.push_back(std::move(q));
    return form;
  }
  bool first = true;
  // Each property gives one field and one question, in the schema's order.
  for (const auto& property : *properties) {
    const auto* schema = property.value().if_object();
    if (!schema) return unaskable(*params);
    const auto* type = field(*schema, "type").if_string();
    if (!type) return unaskable(*params);
    ElicitationField f;
    f.name = std::string(property.key());
    f.question_id = util::new_uuid();
    if (const auto* d = schema->if_contains("default")) f.default_value = *d;
    f.required = std::find(required.begin(), required.end(), f.name) != required.end();
    if (*type == "string") {
      auto options = schema_to_options(property.value());
      // A string without a choice list becomes free text, but an empty list is declined, since no
      // answer could satisfy it.
      if (!options) {
        f.kind = FieldKind::Text;
      } else if (options->values.empty()) {
        return unaskable(*params);
      } else {
        f.kind = FieldKind::Choice;
        f.options = std::move(*options);
      }
    } else if (*type == "number" || *type == "integer") {
      f.kind = FieldKind::Number;
      f.integer = *type == "integer";
    } else if (*type == "boolean") {
      f.kind = FieldKind::Boolean;
    } else if (*type == "array") {
      const auto* items = schema->if_contains("items");
      auto options = items ? schema_to_options(*items) : std::nullopt;
      // An array can be asked just as a pick from known choices; one of free strings or numbers is
      // declined.
      if (!options || options->values.empty()) return unaskable(*params);
      f.kind = FieldKind::MultiChoice;
      f.options = std::move(*options);
    } else {
      return unaskable(*params);
    }
    UserInputQuestion q;
    q.id = f.question_id;
    q.header = header;
    auto description = text(*schema, "description");
    auto title = text(*schema, "title");
    q.question = !description.empty() ? description : !title.empty() ? title : f.name;
    // The server's message goes before the first question alone, so it is shown once. Message
    // "Deploy" and description "Region" give "Deploy", a blank line, then "Region".
    if (first && !message.empty()) q.question = message + "\n\n" + q.question;
    first = false;
    if (f.kind == FieldKind::Choice || f.kind == FieldKind::MultiChoice)
      q.options = f.options.labels;
    if (f.kind == FieldKind::Boolean) q.options = {"Yes", "No"};
    q.multi_select = f.kind == FieldKind::MultiChoice;
    // Only typed fields get a prefill: a numeric default of 5 becomes the text "5". Defaults of
    // other kinds are not shown here, but elicitation_result still sends them when the question is
    // left unanswered.
    if (f.default_value && (f.kind == FieldKind::Text || f.kind == FieldKind::Number)) {
      if (f.default_value->is_string()) {
        q.prefill = std::string(f.default_value->get_string());
      } else if (f.kind == FieldKind::Number && f.default_value->is_number()) {
        q.prefill = util::json_compact(*f.default_value);
      }
    }
    form.questions.push_back(std::move(q));
    form.fields.push_back(std::move(f));
  }
  return form;
}

namespace {

// The pointer looks into the caller's vector and is null for an unanswered question. If an id
// occurs twice, the first answer counts.
const UserInputAnswer* answer_for(const std::vector<UserInputAnswer>& answers,
                                  const std::string& id) {
  for (const auto& a : answers) {
    if (a.question_id == id) return &a;
  }
  return nullptr;
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  // from_chars takes a minus itself; a plus is ours to skip, and never before a minus.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up and fit 64 bits: "+42" gives 42, while "42x", "4.2", a lone "+"
  // and an overflowing number give nothing.
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it can't use and also accepts "inf" and "nan". Checking
  // the end refuses "1.5kg"; checking for finite values refuses those words and an overflow such
  // as "1e999", which JSON can't express as numbers.
  if (end != s.c_str() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::size_t> label_index(const ElicitationOptions& options,
                                       const std::string& label) {
  for (std::size_t i = 0; i < options.labels.size(); ++i) {
    if (options.labels[i] == label) return i;
  }
  return std::nullopt;
}

}  // namespace

// Without answers the request is declined outright, even if its fields have defaults. Otherwise
// the reply is an accept whose content is keyed by the property names of the schema.
json::value elicitation_result(const ElicitationForm& form,
                               const std::optional<std::vector<UserInputAnswer>>& answers) {
  if (!answers || answers->empty()) return elicitation_decline();
  if (form.confirmation) {
    const auto* a = answer_for(*answers, form.questions.front().id);
    if (a) {
      for (const auto& label : a->labels) {
        // Consent has to be explicit: a missing answer or any label other than "accept", in
        // whatever case, ends in the decline below.
        if (util::ascii_iequals(label, "accept")) {
          return json::object{{"action", "accept"}, {"content", json::object{}}};
        }
      }
    }
    return elicitation_decline();
  }
  json::object content;
  for (const auto& f : form.fields) {
    std::vector<std::string> labels;
    if (const auto* a = answer_for(*answers, f.question_id)) {
      for (const auto& label : a->labels) {
        auto trimmed = util::trim(label);
        if (!trimmed.empty()) labels.emplace_back(trimmed);
      }
    }
    // Blank labels were dropped above, so an answer of spaces counts as none. The default then
    // goes out with its original JSON type, even for a required field; without one, a required
    // field declines the form and an optional one is left out of the content.
    if (labels.empty()) {
      if (f.default_value) {
        content[f.name] = *f.default_value;
      } else if (f.required) {
        return elicitation_decline();
      }
      continue;
    }
    switch (f.kind) {
      case FieldKind::Text:
        content[f.name] = labels.front();
        break;
      case FieldKind::Number:
        if (f.integer) {
          auto n = parse_integer(labels.front());
          if (!n) return elicitation_decline();
          content[f.name] = *n;
        } else {
          auto n = parse_number(labels.front());
          if (!n) return elicitation_decline();
          content[f.name] = *n;
        }
        break;
      case FieldKind::Boolean:
        // "Yes" in any case gives true and any other label false, so "No" needs no check of its
        // own.
        content[f.name] = util::ascii_iequals(labels.front(), "yes");
        break;
      case FieldKind::Choice: {
        auto i = label_index(f.options, labels.front());
        if (!i) return elicitation_decline();
        // The user picked a label, but the server expects the value at the same index: picking
        // "Alpha" from values ["a","b"] and labels ["Alpha","Beta"] sends "a".
        content[f.name] = f.options.values[*i];
        break;
      }
      case FieldKind::MultiChoice: {
        json::array values;
        for (const auto& label : labels) {
          auto i = label_index(f.options, label);
          // One unknown label declines the whole form rather than sending a shortened selection.
          if (!i) return elicitation_decline();
          values.push_back(json::string(f.options.values[*i]));
        }
        content[f.name] = std::move(values);
        break;
      }
    }
  }
  return json::object{{"action", "accept"}, {"content", std::move(content)}};
}

}  // namespace rovedizi::harness::codex
