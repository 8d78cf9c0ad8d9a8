#pragma once

// The string library's pattern functions (find, match, gmatch, gsub) over a matcher that counts
// its steps: every few thousand steps it calls the VM's budget check, so a pattern that
// backtracks for ages ends with the script's budget or stop error like any other script work.
// The results are those of the stock library, case for case and error text for error text.
//
// Runs on the VM's own thread; `check` raises a Lua error (it does not return) when the call
// must end.

struct lua_State;

namespace rovedizi::visual::script {

using StepCheck = void (*)(lua_State*);

// Replaces find, match, gmatch and gsub in the table on top of the stack (the string library)
// by the counting ones, each calling `check` as it goes.
void bound_pattern_functions(lua_State* L, StepCheck check);

}  // namespace rovedizi::visual::script
