#pragma once

// One node of a read view tree: its kind, its children in walking order (stack and grid
// children; a table's cells row by row) and what the draw pass and the interaction replay need:
// handlers, labels, options, ranges, drawing functions and shader passes.

#include <optional>
#include <string>
#include <vector>

namespace rovedizi::visual {

struct ShaderInput {
  std::string name;
  float value = 0;
};

struct ViewNode {
  std::string kind;  // "column", "row", "text", "button", ...
  std::vector<ViewNode> children;
  std::optional<int> handler;  // on_click / on_change: its place in the render's handler table
  std::string label;           // button, toggle, slider, link; a text's joined spans
  std::vector<std::string> options;  // tabs
  std::string current;               // tabs: the selected option
  bool on = false;                   // toggle
  double min = 0, max = 1;           // slider

  // canvas and scene
  std::optional<int> draw;
  bool animate = false;
  float height = 0;
  // scene and shader camera
  float yaw = 0, pitch = 0, zoom = 1;
  // shader
  std::string code;
  std::vector<std::string> buffers;
  std::vector<std::string> textures;
  std::vector<ShaderInput> inputs;  // sorted by name
};

}  // namespace rovedizi::visual
