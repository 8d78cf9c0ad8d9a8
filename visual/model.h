#pragma once

// glTF 2.0 models for scene draws: read from an asset's bytes only (a GLB container or glTF
// JSON with "data:" buffers; no URI ever reaches the file system), walked into a flat list of
// triangles in model space. Loaded models are kept in a per-run cache.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "visual/assets.h"

namespace rovedizi::visual {

inline constexpr std::size_t kModelTriangles = 400'000;
inline constexpr std::size_t kModelNodeVisits = 100'000;
// The most arrays and objects a model's JSON may nest.
inline constexpr std::size_t kModelJsonDepth = 256;

struct ModelTriangle {
  std::array<std::array<float, 3>, 3> positions{};
  bool has_normals = false;
  std::array<std::array<float, 3>, 3> normals{};
  bool has_uvs = false;
  std::array<std::array<float, 2>, 3> uvs{};
  std::size_t material = 0;
};

struct ModelMaterial {
  std::optional<std::size_t> texture;  // an index into the model's images
  float roughness = 0.55f, metal = 0, glow = 0, glass = 0, ior = 1.5f, dispersion = 0;
  std::uint32_t color = 0xCCCCCC;
  float alpha = 1;
  bool double_sided = false;
};

struct GltfModel {
  std::vector<ModelTriangle> triangles;
  std::vector<ModelMaterial> materials;                    // the document's, then the default one
  std::vector<std::shared_ptr<const std::string>> images;  // encoded, never decoded here
  std::array<float, 3> min{}, max{};
};

class ModelCache {
 public:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const GltfModel>> models;
};

// Why a model was not loaded: the asset is missing, or the model of the asset `name` is refused.
struct ModelError {
  enum class Case : std::uint8_t {
    Missing,       // no such asset: `missing`
    Unusable,      // not a glTF model we read: `reason`, the loader's words (our container and
                   // buffer checks answer in the same words)
    NoScene,       // the document has no scene
    NodesTooMany,  // the node tree is over the visit limit, or loops
    TrianglesTooMany,
    NoTriangles,  // no triangle mesh in the scene
  };
  Case which = Case::Unusable;
  std::string name;
  std::string reason = {};
  MissingAsset missing = {};
};

std::string to_string(const ModelError& error);

// The model of the asset `name`, loaded once per cache.
std::expected<std::shared_ptr<const GltfModel>, ModelError> load_model(
    const std::map<std::string, std::string>& assets, ModelCache& cache, const std::string& name);

}  // namespace rovedizi::visual
