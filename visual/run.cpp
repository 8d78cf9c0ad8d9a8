/*
 * Runs a visual script from start to finish and reports the first failure, or the printed output
 * and how many interactions were replayed. The chunk yields a view function, which is rendered to
 * a node tree; the tree's canvases, scenes and shaders are then checked, and its controls are
 * listed. Each listed control is found again in a fresh render, its handler is called, and the
 * resulting tree is rendered and drawn again. One Vm serves the whole run, so script state changed
 * by one handler is seen by later ones. The random generator is reseeded before each of these
 * steps, which keeps runs with the same seed comparable.
 */
#include "visual/run.h"

#include <chrono>
#include <optional>

#include "visual/model.h"
#include "visual/script/draws.h"

namespace rovedizi::visual {

namespace {

using script::Ref;
using script::Vm;
// Passed anew to each call (the chunk, a view call, a handler), so it bounds one call and not the
// whole run.
constexpr auto kCallBudget = std::chrono::milliseconds(250);
constexpr auto kDrawBudget = std::chrono::milliseconds(60);

struct Interaction {
  std::string description;
  // Child indices from the root: {1, 0} is the first child of the root's second child, and an
  // empty path is the root. Indices are kept because a pointer into the tree would not survive the
  // next render.
  std::vector<std::size_t> path;
  Vm::Arg argument;
};

void collect(const ViewNode& node, std::vector<std::size_t>& path, std::vector<Interaction>& out) {
  auto add = [&](std::string description, Vm::Arg argument = {}) {
    // Copies the path as it stands now; the walk goes on changing the shared vector.
    out.push_back(Interaction{std::move(description), path, std::move(argument)});
  };
  if ((node.kind == "column" || node.kind == "row") && node.handler) {
    add("clicking a row");
  } else if (node.kind == "button") {
    add("pressing '" + node.label + "'");
  } else if (node.kind == "tabs") {
    for (const auto& option : node.options) {
      // The current tab goes last: with options A, B, C and B current, the order is A, C, B.
      // Selecting B then comes after another tab has been selected.
      if (option != node.current)
        add("selecting tab '" + option + "'", Vm::Arg{Vm::Arg::Kind::Text, option});
    }
    add("selecting tab '" + node.current + "'", Vm::Arg{Vm::Arg::Kind::Text, node.current});
  } else if (node.kind == "toggle") {
    // The argument is the state after the switch, so a toggle that is on sends false.
    add("switching '" + node.label + "'", Vm::Arg{Vm::Arg::Kind::Boolean, {}, !node.on});
  } else if (node.kind == "slider") {
    const std::string label = node.label.empty() ? "a slider" : node.label;
    add("moving " + label + " to its maximum", Vm::Arg{Vm::Arg::Kind::Number, {}, false, node.max});
    add("moving " + label + " to its minimum", Vm::Arg{Vm::Arg::Kind::Number, {}, false, node.min});
  }
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    path.push_back(i);
    collect(node.children[i], path, out);
    path.pop_back();
  }
}

// One render: the view function called under its budget and its value read.
class Renderer {
 public:
  Renderer(Vm& vm, Ref view, std::uint64_t seed) : vm_(vm), view_(view), seed_(seed) {}
  ~Renderer() { release(); }

  // The returned pointer refers to this object's own tree and holds only until the next render,
  // which also releases the handlers. Callers must finish with both before rendering again.
  std::expected<const ViewNode*, RunError> render() {
    release();
    vm_.seed_random(seed_);
    auto value = vm_.call(view_, {}, kCallBudget);
    if (!value)
      return std::unexpected(RunError{.which = RunError::Case::Script, .script = value.error()});
    auto read = script::read_view(vm_, *value);
    // Released before the result is tested, so a value that can't be read as a view is let go too.
    vm_.release(*value);
    if (!read)
      return std::unexpected(
          RunError{.which = RunError::Case::View, .view = std::move(read.error())});
    read_ = std::move(*read);
    return &read_.root;
  }
  const std::vector<Ref>& handlers() const { return read_.handlers; }

 private:
  void release() {
    for (auto ref : read_.handlers) vm_.release(ref);
    read_.handlers.clear();
  }
  Vm& vm_;
  Ref view_;
  std::uint64_t seed_;
  script::ViewRead read_;
};

// The draw pass over one rendered tree: every canvas draw (twice when animated), every scene
// draw with its visibility and image checks, every shader pass and texture. The first failure
// is the answer.
class Draws {
 public:
  Draws(Vm& vm, std::uint64_t seed, const AssetTable& assets, ModelCache& models)
      : vm_(vm), seed_(seed), assets_(assets), models_(models) {}

  // Checks a node before its children, depth first, and stops at the first failure. The handlers
  // must come from the same render as the tree, since nodes refer to them by index.
  std::optional<RunError> run(const ViewNode& node, const std::vector<Ref>& handlers) {
    if (auto failed = one(node, handlers)) return failed;
    for (const auto& child : node.children) {
      if (auto failed = run(child, handlers)) return failed;
    }
    return std::nullopt;
  }

 private:
  std::optional<RunError> one(const ViewNode& node, const std::vector<Ref>& handlers) {
    if (node.kind == "canvas" || node.kind == "scene") {
      if (!node.draw || *node.draw < 0 || static_cast<std::size_t>(*node.draw) >= handlers.size())
        return RunError{.which = RunError::Case::StaleHandler};
      const Ref fn = handlers[static_cast<std::size_t>(*node.draw)];
      if (node.kind == "canvas") {
        // A still canvas is drawn at time 0 only; an animated one also at 1.5. Reseeding inside
        // the loop gives both frames the same random sequence, so they differ by time and script
        // state alone.
        for (double time : {0.0, 1.5}) {
          if (time > 0 && !node.animate) break;
          vm_.seed_random(seed_);
          auto frame = script::run_canvas_draw(vm_, fn, node.height, time, kDrawBudget);
          if (!frame) return RunError{.which = RunError::Case::CanvasDraw, .script = frame.error()};
        }
        return std::nullopt;
      }
      vm_.seed_random(seed_);
      auto scene = script::run_scene_draw(vm_, fn, assets_, models_, kDrawBudget);
      if (!scene) return RunError{.which = RunError::Case::SceneDraw, .script = scene.error()};
      // Projection is tried only when there are no sprites: a single sprite is enough for the
      // scene to count as having something to show.
      if (scene->sprites == 0 && script::project_scene(*scene, node.yaw, node.pitch) == 0)
        return RunError{.which = RunError::Case::NoGeometry};
      for (const auto& use : scene->used_assets) {
        auto size =
            decode_image_asset(use.bytes ? std::string_view(*use.bytes) : std::string_view());
        if (!size) {
          std::string_view key = use.key;
          // Drops the six characters of the prefix, so "asset:cat" is reported as "cat".
          if (key.starts_with("asset:")) key.remove_prefix(6);
          return RunError{.which = RunError::Case::SceneImage,
                          .asset = std::string(key),
                          .image = size.error()};
        }
      }
      return std::nullopt;
    }
    if (node.kind == "shader") {
      for (std::size_t i = 0; i < node.buffers.size(); ++i) {
        if (auto failed = compile_shader(node.buffers[i], node.inputs))
          return RunError{
              .which = RunError::Case::ShaderPass, .buffer = i + 1, .shader = std::move(*failed)};
      }
      if (auto failed = compile_shader(node.code, node.inputs))
        return RunError{.which = RunError::Case::ShaderPass, .shader = std::move(*failed)};
      for (const auto& name : node.textures) {
        auto bytes = script::find_asset(assets_, name);
        if (!bytes)
          return RunError{.which = RunError::Case::ShaderAsset,
                          .missing = std::move(bytes.error())};
        auto size = decode_image_asset(**bytes);
        if (!size)
          return RunError{
              .which = RunError::Case::ShaderImage, .asset = name, .image = size.error()};
      }
    }
    return std::nullopt;
  }

  Vm& vm_;
  std::uint64_t seed_;
  const AssetTable& assets_;
  ModelCache& models_;
};

}  // namespace

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64. The
// unsigned char matters, since a sign-extended byte of 0x80 or more would also flip the upper
// bits. "a" gives 0xaf63dc4c8601ec8c.
std::uint64_t seed_of(std::string_view id) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string to_string(const RunError& error) {
  using Case = RunError::Case;
  std::string text = error.after.empty() ? std::string() : "after " + error.after + ": ";
  switch (error.which) {
    case Case::TooLarge:
      return text + "the script is over 256 KB";
    case Case::Script:
      return text + to_string(error.script);
    case Case::NoView:
      return text +
             "the script must end with `return function() return ui.column { ... } end` (or "
             "return a node)";
    case Case::NotView:
      return text + "the script returned a " + error.type + "; return a view function or a ui node";
    case Case::View:
      return text + to_string(error.view);
    case Case::StaleHandler:
      return text + "stale handler";
    case Case::CanvasDraw:
      return text + "in a canvas draw: " + to_string(error.script);
    case Case::SceneDraw:
      return text + "in a scene draw: " + to_string(error.script);
    case Case::NoGeometry:
      return text +
             "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, "
             "s:point, s:model, s:sprite)";
    case Case::SceneImage:
      return text + "in a scene draw: " + error.asset + ": " + to_string(error.image);
    case Case::ShaderPass:
      if (error.buffer > 0) text += "in shader buffer " + std::to_string(error.buffer) + ": ";
      return text + to_string(error.shader);
    case Case::ShaderAsset:
      return text + "shader textures: " + to_string(error.missing);
    case Case::ShaderImage:
      return text + "shader textures: '" + error.asset + "': " + to_string(error.image);
  }
  // Every listed case returns above; this is reached only by a value outside the enumeration.
  return text;
}

std::expected<VisualRunResult, RunError> run_script(std::string_view text, std::uint64_t seed,
                                                    std::shared_ptr<const AssetTable> assets,
                                                    std::shared_ptr<const std::atomic<bool>> stop) {
  // A null table counts as an empty one, so the dereference below is valid.
  if (!assets) assets = std::make_shared<const AssetTable>();
  if (text.size() > kScriptLimit)
    return std::unexpected(RunError{.which = RunError::Case::TooLarge});
  auto created = Vm::create(std::move(stop));
  if (!created)
    return std::unexpected(RunError{.which = RunError::Case::Script, .script = created.error()});
  Vm& vm = **created;
  vm.seed_random(seed);
  auto returned = vm.run_chunk(text, kCallBudget);
  if (!returned)
    return std::unexpected(RunError{.which = RunError::Case::Script, .script = returned.error()});
  const std::string type = vm.type_of(*returned);
  Ref view = *returned;
  if (type == "table") {
    // The "return a node" form: every render returns that same table.
    view = vm.constant_function(*returned);
    // From here on the constant function stands in for the table, so this reference is no longer
    // needed.
    vm.release(*returned);
  } else if (type == "nil") {
    return std::unexpected(RunError{.which = RunError::Case::NoView});
  } else if (type != "function") {
    return std::unexpected(RunError{.which = RunError::Case::NotView, .type = type});
  }

  // Declared after the Vm's owner, and so destroyed before it: the destructor still releases
  // handlers through the Vm.
  Renderer renderer(vm, view, seed);
  ModelCache models;
  Draws draws(vm, seed, *assets, models);
  auto first = renderer.render();
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto failed = draws.run(**first, renderer.handlers())) return std::unexpected(*failed);
  std::vector<Interaction> interactions;
  std::vector<std::size_t> path;
  // The list is taken from the first tree only; controls that appear after a handler has run are
  // not added.
  collect(**first, path, interactions);

  VisualRunResult result;
  // Interactions past the limit are dropped in walking order, without an error.
  const std::size_t tried = std::min(interactions.size(), kMaxInteractions);
  for (std::size_t i = 0; i < tried; ++i) {
    const auto& entry = interactions[i];
    auto after = [&entry](RunError error) {
      error.after = entry.description;
      return std::unexpected(std::move(error));
    };
    auto tree = renderer.render();
    if (!tree) return std::unexpected(std::move(tree.error()));
    const ViewNode* node = *tree;
    for (std::size_t step : entry.path) {
      node = step < node->children.size() ? &node->children[step] : nullptr;
      if (!node) break;
    }
    // An earlier handler may have changed the tree so that the path ends early or the node has no
    // handler. Such an entry is skipped and not counted, but it still uses up one of the tries.
    if (!node || !node->handler) continue;
    if (*node->handler < 0 ||
        static_cast<std::size_t>(*node->handler) >= renderer.handlers().size())
      return after(RunError{.which = RunError::Case::StaleHandler});
    vm.seed_random(seed);
    auto called = vm.call(renderer.handlers()[static_cast<std::size_t>(*node->handler)],
                          entry.argument, kCallBudget);
    if (!called) return after(RunError{.which = RunError::Case::Script, .script = called.error()});
    vm.release(*called);
    auto rendered = renderer.render();
    if (!rendered) return after(std::move(rendered.error()));
    // Only an interaction whose handler, render and draws all succeed is counted.
    if (auto failed = draws.run(**rendered, renderer.handlers())) return after(std::move(*failed));
    ++result.checked_interactions;
  }
  result.printed = vm.printed();
  return result;
}

}  // namespace rovedizi::visual
