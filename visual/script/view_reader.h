#pragma once

// Reads the value a view function returned into a view tree and the handler table of that
// render (script functions kept in the VM), with the node, depth and vocabulary limits.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "visual/node.h"
#include "visual/script/values.h"
#include "visual/script/vm.h"
#include "visual/style.h"

namespace rovedizi::visual::script {

inline constexpr int kMaxNodes = 4000;
inline constexpr int kMaxDepth = 48;

struct ViewRead {
  ViewNode root;
  std::vector<Ref> handlers;  // released by the caller
};

// Why a view was not read: the reader's refusal of a value (its text, shown as it is), a word
// outside its vocabulary, a value that is not a colour (after the node's prefix), or the error a
// metatable's __index raised while a field was read.
struct ViewError {
  enum class Case : std::uint8_t { Refused, Word, Color, Raised };
  ViewError(std::string refusal) : which(Case::Refused), refusal(std::move(refusal)) {}
  ViewError(WordError word) : which(Case::Word), word(std::move(word)) {}
  ViewError(std::string prefix, ColorError color)
      : which(Case::Color), refusal(std::move(prefix)), color(std::move(color)) {}
  ViewError(VmError raised) : which(Case::Raised), raised(std::move(raised)) {}

  Case which;
  std::string refusal;  // Refused; Color: the node's prefix ("ui.text ")
  WordError word;       // Word
  ColorError color;     // Color
  VmError raised;       // Raised
};

std::string to_string(const ViewError& error);

std::expected<ViewRead, ViewError> read_view(Vm& vm, Ref value);

}  // namespace rovedizi::visual::script
