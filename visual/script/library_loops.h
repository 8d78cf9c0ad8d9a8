#pragma once

// The stock library functions that loop in C over a count the script chooses without
// allocating as they go: string.rep (zero-length pieces) and table.move, insert, remove and
// sort (a range or a __len of any size over absent keys; sort with a C comparator or a C
// __index never reaches the instruction hook). Their counting copies call the VM's budget
// check every thousand steps or so, so such a call ends with the script's budget or stop error
// like any other script work. Results, metamethod calls and error texts are those of the stock
// library.
//
// Runs on the VM's own thread; `check` raises a Lua error (it does not return) when the call
// must end.

#include "visual/script/pattern.h"

struct lua_State;

namespace rovedizi::visual::script {

// Replaces rep in the global string library and move, insert, remove and sort in the global table
// library by the counting ones, each calling `check` as it goes.
void bound_library_loops(lua_State* L, StepCheck check);

}  // namespace rovedizi::visual::script
