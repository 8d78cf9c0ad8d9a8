#pragma once

// The dry run of a visual script: a fresh sandboxed VM runs the top level, renders the view,
// reads it, and replays up to 24 control interactions (buttons, tabs, toggles, sliders), each
// followed by a fresh render. The first failure is the answer. Blocking: run it
// on the blocking pool. The stop flag (the call's cancellation, the engine's shutdown) ends a
// running script at its next clock read.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "visual/assets.h"
#include "visual/image.h"
#include "visual/script/view_reader.h"
#include "visual/script/vm.h"
#include "visual/shader.h"

namespace rovedizi::visual {

inline constexpr std::size_t kScriptLimit = 262'144;
inline constexpr std::size_t kMaxInteractions = 24;

struct VisualRunResult {
  std::vector<std::string> printed;
  std::uint32_t checked_interactions = 0;
};

using AssetTable = std::map<std::string, std::string>;

// Why a dry run failed: its first failure, and the interaction replayed before it, if any.
struct RunError {
  enum class Case : std::uint8_t {
    TooLarge,      // the script is over 256 KB
    Script,        // the VM's error at the top level, in a render or in a handler: `script`
    NoView,        // the script returned nothing
    NotView,       // the script returned a value of `type`, neither a function nor a node
    View,          // the read of a render: `view`
    StaleHandler,  // a node's handler is not in its render's table
    CanvasDraw,    // a canvas draw: `script`
    SceneDraw,     // a scene draw: `script`
    NoGeometry,    // a scene draw showed nothing from the node's camera
    SceneImage,    // an image a scene draw used: `asset`, `image`
    ShaderPass,    // a shader pass: `shader`, in `buffer` (1-based; 0 for the main pass)
    ShaderAsset,   // a texture the shader names is missing: `missing`
    ShaderImage,   // a shader's texture: `asset`, `image`
  };
  Case which = Case::Script;
  std::string after = {};  // the interaction ("pressing 'Go'"), or empty
  std::string type = {};   // NotView
  std::string asset = {};  // SceneImage, ShaderImage
  std::size_t buffer = 0;
  script::VmError script = {};
  script::ViewError view{std::string()};
  ImageError image = {};
  ShaderError shader = {};
  MissingAsset missing = {};
};

// The one line the run answers: "after <interaction>: " (when there is one), then the failure.
std::string to_string(const RunError& error);

std::expected<VisualRunResult, RunError> run_script(std::string_view script, std::uint64_t seed,
                                                    std::shared_ptr<const AssetTable> assets,
                                                    std::shared_ptr<const std::atomic<bool>> stop);

// The standard 64-bit FNV-1a hash of the id: the run's random seed.
std::uint64_t seed_of(std::string_view id);

}  // namespace rovedizi::visual
