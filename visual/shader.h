#pragma once

// The shader node's vocabulary and its compile check: each pass is wrapped in the fixed GLSL
// template the application renders with, parsed as a GLSL 450 fragment shader and validated as
// SPIR-V. Nothing is ever run. Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visual/node.h"

namespace rovedizi::visual {

inline constexpr std::size_t kShaderBytes = 65'536;

enum class ShaderBlend { Alpha, Light, Opaque };

std::optional<ShaderBlend> read_shader_blend(std::string_view word);
bool is_usable_input_name(std::string_view name);

// The template with the input defines, the pass and the main wrapper.
std::string shader_source(std::string_view code, const std::vector<ShaderInput>& inputs,
                          int& prefix_lines);

// Nothing when the pass compiles and validates, else one message ("shader line N: ...").
std::optional<std::string> compile_shader(std::string_view code,
                                          const std::vector<ShaderInput>& inputs);

}  // namespace rovedizi::visual
