#pragma once

// The draw calls of a dry run: a canvas draw with a fresh `Graphics` object (the frame's flat
// shapes under the per-frame limits) and a scene draw with a fresh `Scene` object (faces,
// marks and the images it uses). Each object lives for its one call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "visual/model.h"
#include "visual/script/vm.h"
#include "visual/style.h"

namespace rovedizi::visual::script {

inline constexpr std::size_t kCanvasShapes = 40'000;
inline constexpr std::size_t kCanvasPoints = 200'000;
inline constexpr std::size_t kSceneFaces = 500'000;
inline constexpr std::size_t kSceneMarks = 20'000;

struct Point2 {
  float x = 0, y = 0;
};

struct CanvasShape {
  enum class Kind { Stroke, Fill, Text } kind = Kind::Stroke;
  std::vector<Point2> points;
  bool closed = false;
  float width = 1;
  std::optional<float> dash;
  std::optional<Color> color;
  std::string text;
};

struct CanvasFrame {
  std::vector<CanvasShape> shapes;
  std::uint64_t points = 0;
  double time = 0;
  float width = 640, height = 0;
  Point2 pointer;
  bool has_pointer = true;
  bool pointer_down = false;
  bool pointer_read = false;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

struct SceneFace {
  Vec3 corners[4];
  Vec3 normal;
  int count = 3;
  bool double_sided = false;
};

// A mark (line, point, label, sprite) kept by its position(s) for the visibility check.
struct SceneMark {
  enum class Kind { Line, Point, Label, Sprite } kind = Kind::Line;
  Vec3 a, b;
};

struct SceneAssetUse {
  std::string key;  // "asset:" + the asset's name, or "model:..." for an image inside a model
  std::shared_ptr<const std::string> bytes;
};

using AssetMap = std::map<std::string, std::string>;

struct SceneRecord {
  std::vector<SceneFace> faces;
  std::vector<SceneMark> marks;  // lines, points, labels and sprites in call order
  std::vector<SceneAssetUse> used_assets;
  std::size_t sprites = 0;
  double time = 0;
  const AssetMap* assets = nullptr;
  ModelCache* models = nullptr;  // the run's cache of loaded glTF models
};

// The number of faces, lines, points and labels in front of the node's camera.
std::size_t project_scene(const SceneRecord& scene, float yaw, float pitch);

// Runs the draw function `fn` as fn(g, 640, height, time) under `budget`.
std::expected<CanvasFrame, VmError> run_canvas_draw(Vm& vm, Ref fn, float height, double time,
                                                    std::chrono::steady_clock::duration budget);
// Runs the draw function `fn` as fn(s, 0) under `budget`.
std::expected<SceneRecord, VmError> run_scene_draw(Vm& vm, Ref fn, const AssetMap& assets,
                                                   ModelCache& models,
                                                   std::chrono::steady_clock::duration budget);

// The asset's bytes, or the missing asset with the names the visual has.
std::expected<const std::string*, MissingAsset> find_asset(const AssetMap& assets,
                                                           const std::string& name);

}  // namespace rovedizi::visual::script
