#pragma once

// The shader node's vocabulary and its compile check: each pass is wrapped in the fixed GLSL
// template the application renders with, parsed as a GLSL 450 fragment shader and validated as
// SPIR-V. Nothing is ever run. Thread-safe.

#include <cstdint>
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

// Why a pass does not compile.
struct ShaderError {
  enum class Case : std::uint8_t {
    TooLarge,  // over 64 KiB
    NoEntry,   // no mainImage
    Compile,   // the compiler's first error: `words`, at the author's `line` (0: none)
    Invalid,   // the SPIR-V validator's first error: `words`
  };
  Case which = Case::Compile;
  int line = 0;
  std::string words = {};  // may be empty
};

// "shader line N: ..." or "shader: ..." for the compiler's and the validator's errors.
std::string to_string(const ShaderError& error);

// Nothing when the pass compiles and validates, else its first error.
std::optional<ShaderError> compile_shader(std::string_view code,
                                          const std::vector<ShaderInput>& inputs);

}  // namespace rovedizi::visual
