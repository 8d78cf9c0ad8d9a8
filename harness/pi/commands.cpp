/*
 * Decides whether a chat message is one of Pi's session commands and builds the JSON command sent
 * in its place. Messages are trimmed and split into a command word and the rest, then matched word
 * by word. The set of extension names, filled from Pi's command list by record_extension_commands,
 * is consulted first, so an extension's command wins over a built-in of the same name. The same
 * answer also feeds the merged list shown for the session.
 */
#include "harness/pi/commands.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "util/utf8.h"

namespace rovedizi::harness::pi {

namespace json = boost::json;

namespace {

// An entry here only lists a command; run_slash_command needs its own branch before the word does
// anything.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBuiltins = {{
    {"compact", "Compact context"},
    {"session", "Session statistics"},
    {"name", "Set session name"},
    {"export", "Export session to HTML"},
    {"autocompact", "Toggle automatic compaction"},
    {"steering", "Steering queue mode"},
    {"follow-up", "Follow-up queue mode"},
}};

// The command word and the trimmed rest of a trimmed text.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = util::decode_at(text, at);
    if (util::is_whitespace(decoded.code_point)) {
      // "/name  my chat" gives "/name" and "my chat"; whitespace inside the rest is kept.
      return {text.substr(0, at), util::trim(text.substr(at + decoded.length))};
    }
    // A zero length still advances one byte, so the loop cannot stall.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return {text, {}};
}

}  // namespace

std::vector<SlashCommand> builtin_slash_commands() {
  std::vector<SlashCommand> out;
  for (const auto& [name, description] : kBuiltins)
    out.push_back(SlashCommand{std::string(name), std::string(description), std::nullopt});
  return out;
}

bool is_builtin_command(std::string_view text, const std::set<std::string>& extension_names) {
  // The flag affects just the value sent for "/autocompact", not whether a command results, so a
  // fixed true is enough here.
  return run_slash_command(text, extension_names, true).has_value();
}

bool names_extension_command(std::string_view text, const std::set<std::string>& extension_names) {
  // Tested before trimming, so a message with leading whitespace does not count; it also
  // guarantees a first character for substr(1) to drop.
  if (!text.starts_with('/')) return false;
  auto [word, rest] = split_word(util::trim(text));
  return extension_names.contains(std::string(word.substr(1)));
}

std::optional<json::object> run_slash_command(std::string_view text,
                                              const std::set<std::string>& extension_names,
                                              bool auto_compaction) {
  auto [word, rest] = split_word(util::trim(text));
  std::string_view name = word;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Must come before the built-in branches, or an extension's "compact" would be shadowed by
  // "/compact".
  if (extension_names.contains(std::string(name))) return std::nullopt;
  if (word == "/compact") return json::object{{"type", "compact"}, {"customInstructions", rest}};
  if (word == "/session") return json::object{{"type", "get_session_stats"}};
  if (word == "/name") return json::object{{"type", "set_session_name"}, {"name", rest}};
  if (word == "/export") {
    json::object o{{"type", "export_html"}};
    // The key is left out, not sent empty, when no path was given.
    if (!rest.empty()) o["outputPath"] = rest;
    return o;
  }
  if (word == "/autocompact") {
    // Anything but "on" or "off" flips the current setting: a bare "/autocompact" while it is true
    // sends enabled false.
    bool enabled = rest == "on" ? true : rest == "off" ? false : !auto_compaction;
    return json::object{{"type", "set_auto_compaction"}, {"enabled", enabled}};
  }
  if (word == "/steering" || word == "/follow-up") {
    // Without a mode the command asks for the state and changes nothing.
    if (rest.empty()) return json::object{{"type", "get_state"}};
    return json::object{{"type", word == "/steering" ? "set_steering_mode" : "set_follow_up_mode"},
                        {"mode", rest}};
  }
  return std::nullopt;
}

std::vector<SlashCommand> builtin_commands(const json::value& data) {
  std::vector<SlashCommand> out;
  const auto* o = data.if_object();
  const auto* commands = o ? o->if_contains("commands") : nullptr;
  if (commands && commands->is_array()) {
    for (const auto& entry : commands->get_array()) {
      const auto* e = entry.if_object();
      // Malformed entries are skipped one by one, so the rest of the answer is still listed; with
      // no usable answer the built-ins alone remain.
      if (!e) continue;
      const auto* name = e->if_contains("name");
      if (!name || !name->is_string()) continue;
      SlashCommand command;
      command.name = name->get_string();
      if (const auto* d = e->if_contains("description"); d && d->is_string())
        command.description = d->get_string();
      out.push_back(std::move(command));
    }
  }
  for (auto& builtin : builtin_slash_commands()) {
    bool listed = false;
    // Names are compared without a slash. Only built-ins are checked for duplicates; Pi's own
    // entries stay as they came, with their descriptions.
    for (const auto& c : out) listed = listed || c.name == builtin.name;
    if (!listed) out.push_back(std::move(builtin));
  }
  return out;
}

// Adds to the set without clearing it, so names from earlier answers stay.
void record_extension_commands(const json::value& data, std::set<std::string>& names) {
  const auto* o = data.if_object();
  const auto* commands = o ? o->if_contains("commands") : nullptr;
  if (!commands || !commands->is_array()) return;
  for (const auto& entry : commands->get_array()) {
    const auto* e = entry.if_object();
    if (!e) continue;
    const auto* source = e->if_contains("source");
    if (!source || *source != "extension") continue;
    const auto* name = e->if_contains("name");
    names.insert(name && name->is_string() ? std::string(name->get_string()) : std::string());
  }
}

}  // namespace rovedizi::harness::pi
