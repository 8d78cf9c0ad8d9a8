#include "engine/automations/defs_file.h"

#include <algorithm>

#include <boost/json/array.hpp>

#include "engine/automations/json_in.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::automations {

namespace json = boost::json;
using namespace json_in;

namespace {

Read<AutomationState> read_state(const json::value& v) {
  AUT_READ(o, object(v, "struct AutomationState"));
  AutomationState s;
  AUT_READ(last, optional(*o, "lastCheck", instant));
  AUT_READ(failures, or_default(*o, "consecutiveFailures", std::uint32_t{0}, u32));
  AUT_READ(paused, optional(*o, "pausedError", text));
  AUT_READ(next, optional(*o, "nextRunOverride", instant));
  AUT_READ(seen, or_default(*o, "seenShas", std::map<std::string, std::string>{}, text_map));
  s.lastCheck = last;
  s.consecutiveFailures = failures;
  s.pausedError = std::move(paused);
  s.nextRunOverride = next;
  s.seenShas = std::move(seen);
  return s;
}

Read<PendingChange> read_pending(const json::value& v) {
  AUT_READ(o, object(v, "struct PendingChange"));
  PendingChange c;
  AUT_READ(id, required(*o, "id", text));
  AUT_READ(automation, optional(*o, "automationId", text));
  AUT_READ(proposed, required(*o, "proposed", read_automation));
  AUT_READ(chat, optional(*o, "requestedByChat", text));
  AUT_READ(note, optional(*o, "note", text));
  AUT_READ(created, required(*o, "createdAt", instant));
  c.id = std::move(id);
  c.automationId = std::move(automation);
  c.proposed = std::move(proposed);
  c.requestedByChat = std::move(chat);
  c.note = std::move(note);
  c.createdAt = created;
  return c;
}

json::value sorted(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return v;
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& [k, item] : *o) members.emplace_back(std::string_view(k), &item);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (const auto& [k, item] : members) out[k] = sorted(*item);
  return out;
}

}  // namespace

std::expected<DefsFile, std::string> read_defs_file(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  AUT_READ(o, object(*parsed, "struct DefsFile"));
  DefsFile defs;
  AUT_READ(version, or_default(*o, "version", std::uint32_t{0}, u32));
  AUT_READ(automations,
           or_default(*o, "automations", std::vector<Automation>{}, [](const json::value& v) {
             return list_of<Automation>(v, [](const json::value& a) { return read_automation(a); });
           }));
  std::map<std::string, AutomationState> state;
  if (const auto* s = o->if_contains("state")) {
    const auto* states = s->if_object();
    if (!states) return std::unexpected(invalid_type(*s, "a map"));
    for (const auto& [id, item] : *states) {
      AUT_READ(one, read_state(item));
      state[std::string(id)] = std::move(one);
    }
  }
  AUT_READ(pending,
           or_default(*o, "pending", std::vector<PendingChange>{}, [](const json::value& v) {
             return list_of<PendingChange>(v, read_pending);
           }));
  AutomationSettings settings;
  if (const auto* s = o->if_contains("settings")) {
    AUT_READ(so, object(*s, "struct Settings"));
    AUT_READ(max, or_default(*so, "maxConcurrentRuns", std::uint32_t{2}, u32));
    settings.maxConcurrentRuns = max;
  }
  defs.version = version;
  defs.automations = std::move(automations);
  defs.state = std::move(state);
  defs.pending = std::move(pending);
  defs.settings = settings;
  return defs;
}

json::value to_value(const AutomationState& s) {
  json::object o;
  if (s.lastCheck) o["lastCheck"] = instant_text(*s.lastCheck);
  o["consecutiveFailures"] = s.consecutiveFailures;
  if (s.pausedError) o["pausedError"] = *s.pausedError;
  if (s.nextRunOverride) o["nextRunOverride"] = instant_text(*s.nextRunOverride);
  if (!s.seenShas.empty()) {
    json::object seen;
    for (const auto& [k, v] : s.seenShas) seen[k] = v;
    o["seenShas"] = std::move(seen);
  }
  return o;
}

json::value to_value(const PendingChange& c) {
  json::object o;
  o["id"] = c.id;
  if (c.automationId) o["automationId"] = *c.automationId;
  o["proposed"] = to_value(c.proposed);
  if (c.requestedByChat) o["requestedByChat"] = *c.requestedByChat;
  if (c.note) o["note"] = *c.note;
  o["createdAt"] = instant_text(c.createdAt);
  return o;
}

std::string write_defs_file(const DefsFile& defs) {
  json::object o;
  o["version"] = defs.version;
  json::array automations;
  for (const auto& a : defs.automations) automations.push_back(to_value(a));
  o["automations"] = std::move(automations);
  json::object state;
  for (const auto& [id, s] : defs.state) state[id] = to_value(s);
  o["state"] = std::move(state);
  json::array pending;
  for (const auto& c : defs.pending) pending.push_back(to_value(c));
  o["pending"] = std::move(pending);
  json::object settings;
  settings["maxConcurrentRuns"] = defs.settings.maxConcurrentRuns;
  o["settings"] = std::move(settings);
  return util::json_pretty(o) + "\n";
}

std::optional<Secrets> read_secrets(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [key, entry] : parsed->get_object()) {
    if (!entry.is_object()) return std::nullopt;
    for (const auto& [name, vars] : entry.get_object()) {
      if (!vars.is_object()) return std::nullopt;
      for (const auto& [var, value] : vars.get_object()) {
        if (!value.is_string()) return std::nullopt;
      }
    }
  }
  return std::move(parsed->get_object());
}

std::string write_secrets(const Secrets& secrets) {
  return util::json_pretty(sorted(secrets));
}

ToolSecrets tool_secrets_of(const Secrets& secrets, std::string_view automation_id) {
  ToolSecrets out;
  const auto* entry = secrets.if_contains(automation_id);
  if (!entry || !entry->is_object()) return out;
  for (const auto& [tool, vars] : entry->get_object()) {
    if (!vars.is_object()) continue;
    auto& map = out[std::string(tool)];
    for (const auto& [var, value] : vars.get_object()) {
      if (value.is_string()) map[std::string(var)] = std::string(value.get_string());
    }
  }
  return out;
}

json::object tool_secrets_value(const ToolSecrets& secrets) {
  json::object out;
  for (const auto& [tool, vars] : secrets) {
    json::object one;
    for (const auto& [var, value] : vars) one[var] = value;
    out[tool] = std::move(one);
  }
  return out;
}

}  // namespace rovedizi::automations
