#pragma once

// What a call's params carry beyond its method name, for the layers that screen calls from
// agents and paired devices: the same keys whichever form the params came in, and whether the
// call names a program for the engine to start. Pure; callable from any thread.

#include <string_view>

#include <boost/json/fwd.hpp>

namespace rovedizi::automations {
struct Automation;
}

namespace rovedizi::dispatch {

// Rewrites array-form params of a method whose params the screening layers look into as the
// object form its reader reads alike (element i under field i's name). Other params, and an
// array its reader would refuse, are left as they are.
void bring_to_object_form(std::string_view method, boost::json::value& params);

// True when the call carries a program to start where its method's row says its params may name
// one: a run's own MCP server, a project action's command, an automation's tool server or script
// preflight. Params that do not read carry nothing (their handler refuses them).
bool names_a_program(std::string_view method, const boost::json::value& params);

// True when an automation's runs start programs of their own: tool servers or a script
// preflight.
bool starts_programs(const automations::Automation& automation);

}  // namespace rovedizi::dispatch
