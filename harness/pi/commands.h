#pragma once

// Pi's session commands offered as slash commands: "/compact", "/session", "/name", "/export",
// "/autocompact", "/steering" and "/follow-up" become their own RPC commands instead of a
// prompt, unless a Pi extension registered a command of the same name. The session's command
// list is Pi's commands followed by the built-ins Pi does not list itself.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"

namespace rovedizi::harness::pi {

// The built-ins in list order.
std::vector<SlashCommand> builtin_slash_commands();
// True when the message is sent as a built-in's own command: it starts with one of the built-in
// command words and no extension command has that name.
bool is_builtin_command(std::string_view text, const std::set<std::string>& extension_names);
// True when the message begins with "/" and its command word, after that slash, names an
// extension command.
bool names_extension_command(std::string_view text, const std::set<std::string>& extension_names);

// The RPC command that replaces the message, or none when it is not a built-in (or an
// extension's command of that name). `auto_compaction` is the session's current setting.
std::optional<boost::json::object> run_slash_command(std::string_view text,
                                                     const std::set<std::string>& extension_names,
                                                     bool auto_compaction);

// The session's command list from a get_commands answer's data.
std::vector<SlashCommand> builtin_commands(const boost::json::value& data);

// The names of the answer's commands whose source is "extension".
void record_extension_commands(const boost::json::value& data, std::set<std::string>& names);

}  // namespace rovedizi::harness::pi
