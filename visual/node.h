#pragma once

// One node of a read view tree: its kind, its children in reading order and what the
// interaction replay needs of a control (its handler, label, options, current value, range).

#include <optional>
#include <string>
#include <vector>

namespace rovedizi::visual {

struct ViewNode {
  std::string kind;  // "column", "row", "text", "button", ...
  std::vector<ViewNode> children;
  std::optional<int> handler;  // the script function's place in the render's handler table
  std::string label;
  std::vector<std::string> options;  // tabs
  std::string current;               // tabs: the selected option
  bool on = false;                   // toggle
  double min = 0, max = 1;           // slider
};

}  // namespace rovedizi::visual
