/*
 * Builds the complete GLSL text of a shader pass and checks that it compiles to valid Vulkan
 * SPIR-V. compile_shader turns away oversized code and code that lacks the entry name, lets
 * shader_source wrap the rest, then has glslang parse and link it and SPIRV-Tools validate the
 * result. shader_source also reports how many lines it put before the author's code, so that the
 * line found by first_error can be turned back into the author's numbering. The first failing step
 * ends the check with a ShaderError; on success the generated SPIR-V is dropped.
 */
#include "visual/shader.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

#include <algorithm>
#include <mutex>

#include "util/ascii.h"

namespace rovedizi::visual {

namespace {

// Vulkan GLSL keeps textures and samplers as separate uniforms, so the macros pair them and a pass
// can use iChannel0 like an ordinary sampler2D. The #version line has to stay first.
// rovedizi_inputs holds four vec4, which gives the 16 scalar slots that shader_source hands out.
constexpr std::string_view kTemplate =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform RovediziShader {\n"
    "    vec4 rovedizi_resolution;\n"
    "    vec4 iMouse;\n"
    "    vec4 iCamera;\n"
    "    vec4 rovedizi_time;\n"
    "    vec4 rovedizi_inputs[4];\n"
    "    vec4 iChannelResolution[4];\n"
    "};\n"
    "layout(set = 0, binding = 1) uniform texture2D rovedizi_channel0;\n"
    "layout(set = 0, binding = 2) uniform texture2D rovedizi_channel1;\n"
    "layout(set = 0, binding = 3) uniform texture2D rovedizi_channel2;\n"
    "layout(set = 0, binding = 4) uniform texture2D rovedizi_channel3;\n"
    "layout(set = 0, binding = 5) uniform texture2D rovedizi_noise;\n"
    "layout(set = 0, binding = 6) uniform sampler rovedizi_clamp;\n"
    "layout(set = 0, binding = 7) uniform sampler rovedizi_repeat;\n"
    "layout(set = 0, binding = 8) uniform texture2D rovedizi_texture0;\n"
    "layout(set = 0, binding = 9) uniform texture2D rovedizi_texture1;\n"
    "layout(set = 0, binding = 10) uniform texture2D rovedizi_texture2;\n"
    "layout(set = 0, binding = 11) uniform texture2D rovedizi_texture3;\n"
    "layout(location = 0) out vec4 rovedizi_color;\n"
    "#define iChannel0 sampler2D(rovedizi_channel0, rovedizi_clamp)\n"
    "#define iChannel1 sampler2D(rovedizi_channel1, rovedizi_clamp)\n"
    "#define iChannel2 sampler2D(rovedizi_channel2, rovedizi_clamp)\n"
    "#define iChannel3 sampler2D(rovedizi_channel3, rovedizi_clamp)\n"
    "#define iNoise sampler2D(rovedizi_noise, rovedizi_repeat)\n"
    "#define iTexture0 sampler2D(rovedizi_texture0, rovedizi_repeat)\n"
    "#define iTexture1 sampler2D(rovedizi_texture1, rovedizi_repeat)\n"
    "#define iTexture2 sampler2D(rovedizi_texture2, rovedizi_repeat)\n"
    "#define iTexture3 sampler2D(rovedizi_texture3, rovedizi_repeat)\n"
    "#define iResolution (rovedizi_resolution.xyz)\n"
    "#define iTime (rovedizi_time.x)\n"
    "#define iTimeDelta (rovedizi_time.y)\n"
    "#define iFrame (int(rovedizi_time.z))\n";
// Has to equal the number of line feeds in kTemplate; a line added there without a change here
// shifts the reported error lines by one.
constexpr int kTemplateLines = 34;

// The leading line feed ends the author's last line, so a closing // comment without its own line
// feed cannot swallow main.
constexpr std::string_view kMainWrapper =
    "\nvoid main() {\n    vec4 color = vec4(0.0, 0.0, 0.0, 1.0);\n    mainImage(color, "
    "gl_FragCoord.xy);\n    rovedizi_color = color;\n}\n";

// glslang needs its process-wide set-up before the first parse; call_once makes simultaneous first
// compiles wait until one of them has finished it.
void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

// The first "ERROR: " entry of an info log: its line (0 when it has none) and its text.
std::pair<int, std::string> first_error(const std::string& log) {
  const auto at = log.find("ERROR: ");
  if (at == std::string::npos) return {0, {}};
  auto end = log.find('\n', at);
  std::string entry =
      log.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  // "<string>:<line>: <text>"
  const auto colon = entry.find(':');
  if (colon != std::string::npos && colon > 0 && entry.find_first_not_of("0123456789") == colon) {
    const auto second = entry.find(':', colon + 1);
    const std::string digits =
        second == std::string::npos ? "" : entry.substr(colon + 1, second - colon - 1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      std::string text = entry.substr(second + 1);
      if (text.starts_with(" ")) text.erase(0, 1);
      return {std::stoi(digits), text};
    }
  }
  return {0, entry};
}

}  // namespace

std::optional<ShaderBlend> read_shader_blend(std::string_view word) {
  if (word == "alpha") return ShaderBlend::Alpha;
  if (word == "light" || word == "add" || word == "additive") return ShaderBlend::Light;
  if (word == "opaque") return ShaderBlend::Opaque;
  return std::nullopt;
}

// The name becomes a macro ahead of the pass, so it must be an identifier and must not replace a
// word the wrapping relies on: an input called "main" would rewrite the wrapper's own void main.
bool is_usable_input_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return util::is_ascii_alpha(c) || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !util::is_ascii_digit(c)) return false;
  // GLSL reserves gl_, and the rovedizi_ prefix covers the template's internal uniforms, which
  // therefore need no entry in kTaken.
  if (name.starts_with("gl_") || name.starts_with("rovedizi_")) return false;
  static constexpr std::string_view kTaken[] = {
      "main",    "iResolution", "iTime",     "iTimeDelta", "iFrame",    "iMouse",
      "iCamera", "iChannel0",   "iChannel1", "iChannel2",  "iChannel3", "iChannelResolution",
      "iNoise",  "iTexture0",   "iTexture1", "iTexture2",  "iTexture3"};
  for (auto taken : kTaken)
    if (taken == name) return false;
  return true;
}

std::string shader_source(std::string_view code, const std::vector<ShaderInput>& inputs,
                          int& prefix_lines) {
  std::string source(kTemplate);
  prefix_lines = kTemplateLines;
  static constexpr char kComponents[] = {'x', 'y', 'z', 'w'};
  // Input i sits in vec4 i / 4 at component i % 4, so the seventh input (i = 6) becomes
  // rovedizi_inputs[1].z. Inputs past the sixteenth get no define, because the uniform has no slot
  // for them.
  for (std::size_t i = 0; i < inputs.size() && i < 16; ++i) {
    source += "#define " + inputs[i].name + " (rovedizi_inputs[" + std::to_string(i / 4) + "]." +
              kComponents[i % 4] + ")\n";
    ++prefix_lines;
  }
  // Precision statements are blanked (the lines stay, so the author's numbering holds).
  std::size_t start = 0;
  bool first = true;
  // The comparison includes equality so that empty code still passes through once and a final line
  // feed reaches the check below.
  while (start <= code.size()) {
    auto end = code.find('\n', start);
    if (end == std::string_view::npos) end = code.size();
    std::string_view line = code.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line.substr(lead).starts_with("precision ")) line = {};
    const bool last = end == code.size();
    // For "a\n" the second round starts at 2, the end of the code, and would add an empty line.
    // The test on start keeps a last line that was blanked as a precision statement, since that
    // one began before the end.
    if (last && line.empty() && !first && start == code.size()) break;  // a final line feed
    if (!first) source += '\n';
    source.append(line);
    first = false;
    if (last) break;
    start = end + 1;
  }
  source += kMainWrapper;
  return source;
}

std::string to_string(const ShaderError& error) {
  switch (error.which) {
    case ShaderError::Case::TooLarge:
      // The number is written out here and has to follow kShaderBytes.
      return "a shader is at most 65536 bytes";
    case ShaderError::Case::NoEntry:
      return "a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)";
    case ShaderError::Case::Compile:
      if (error.words.empty()) return "shader: failed to compile";
      if (error.line >= 1) return "shader line " + std::to_string(error.line) + ": " + error.words;
      return "shader: " + error.words;
    case ShaderError::Case::Invalid:
      return "shader: " + (error.words.empty() ? "the module does not validate" : error.words);
  }
  return {};
}

std::optional<ShaderError> compile_shader(std::string_view code,
                                          const std::vector<ShaderInput>& inputs) {
  if (code.size() > kShaderBytes) return ShaderError{ShaderError::Case::TooLarge};
  // A plain text search: a mention in a comment passes here, and the missing function then
  // surfaces as a compile error.
  if (code.find("mainImage") == std::string_view::npos)
    return ShaderError{ShaderError::Case::NoEntry};
  int prefix = 0;
  const std::string source = shader_source(code, inputs, prefix);
  initialize_once();
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  glslang::TShader shader(EShLangFragment);
  const char* text = source.c_str();
  const int length = static_cast<int>(source.size());
  // glslang keeps these pointers rather than copying the text, so source, text and length must
  // stay alive and unchanged until parse returns.
  shader.setStringsWithLengths(&text, &length, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
    auto [line, error] = first_error(shader.getInfoLog());
    return ShaderError{ShaderError::Case::Compile, std::max(line - prefix, 0), std::move(error)};
  }
  // Declared after the shader so that it is destroyed first: the program holds a pointer to the
  // shader added to it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    auto [line, error] = first_error(program.getInfoLog());
    return ShaderError{ShaderError::Case::Compile, 0, std::move(error)};
  }
  std::vector<unsigned> spirv;
  glslang::GlslangToSpv(*program.getIntermediate(EShLangFragment), spirv);
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
  std::string invalid;
  tools.SetMessageConsumer(
      [&](spv_message_level_t level, const char*, const spv_position_t&, const char* message) {
        // Lower levels are more severe, so this takes errors and worse but no warnings, and keeps
        // the first message.
        if (invalid.empty() && level <= SPV_MSG_ERROR) invalid = message;
      });
  if (!tools.Validate(spirv)) return ShaderError{ShaderError::Case::Invalid, 0, std::move(invalid)};
  return std::nullopt;
}

}  // namespace rovedizi::visual
