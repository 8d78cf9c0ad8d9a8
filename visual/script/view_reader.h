#pragma once

// Reads the value a view function returned into a view tree and the handler table of that
// render (script functions kept in the VM), with the node, depth and vocabulary limits.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "visual/node.h"
#include "visual/script/vm.h"

namespace rovedizi::visual::script {

inline constexpr int kMaxNodes = 4000;
inline constexpr int kMaxDepth = 48;

struct ViewRead {
  ViewNode root;
  std::vector<Ref> handlers;  // released by the caller
};

// Why a view was not read: the reader's refusal of a value (its text, shown as it is), or the
// error a metatable's __index raised while a field was read.
struct ViewError {
  enum class Case : std::uint8_t { Refused, Raised };
  ViewError(std::string refusal) : which(Case::Refused), refusal(std::move(refusal)) {}
  ViewError(VmError raised) : which(Case::Raised), raised(std::move(raised)) {}

  Case which;
  std::string refusal;  // Refused
  VmError raised;       // Raised
};

std::string to_string(const ViewError& error);

std::expected<ViewRead, ViewError> read_view(Vm& vm, Ref value);

}  // namespace rovedizi::visual::script
