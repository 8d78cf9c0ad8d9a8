#pragma once

// Reads the value a view function returned into a view tree and the handler table of that
// render (script functions kept in the VM), with the node, depth and vocabulary limits.

#include <expected>
#include <string>

#include "visual/node.h"
#include "visual/script/vm.h"

namespace rovedizi::visual::script {

inline constexpr int kMaxNodes = 4000;
inline constexpr int kMaxDepth = 48;

struct ViewRead {
  ViewNode root;
  std::vector<Ref> handlers;  // released by the caller
};

std::expected<ViewRead, std::string> read_view(Vm& vm, Ref value);

}  // namespace rovedizi::visual::script
