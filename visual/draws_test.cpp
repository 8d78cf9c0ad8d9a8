/*
 * Runs canvas, scene and shader scripts, image headers and glTF models on small inputs built in
 * memory, and compares results and error texts exactly. Helpers build the bytes: image headers,
 * one-triangle glTF documents, textual edits of them, and GLB containers. Tests of what a script's
 * user sees go through run_draws and draw_failure. Tests of point counts, faces and used assets
 * drive a script::Vm directly and look into the frame or scene it returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/base64.h"
#include "visual/image.h"
#include "visual/model.h"
#include "visual/run.h"
#include "visual/script/draws.h"
#include "visual/script/vm.h"
#include "visual/shader.h"

namespace rovedizi::visual {
namespace {

// Runs a whole script as a visual, with a seed from a fixed text so that repeated runs start
// alike, and with a shared flag that starts false and that nothing here sets.
std::expected<VisualRunResult, RunError> run_draws(std::string_view script,
                                                   AssetTable assets = {}) {
  return run_script(script, seed_of("v:draws"), std::make_shared<AssetTable>(std::move(assets)),
                    std::make_shared<std::atomic<bool>>(false));
}

// Folds a run into one string, the error's text or "passed", so that tables can hold accepted and
// refused scripts side by side.
std::string draw_failure(std::string_view script, AssetTable assets = {}) {
  auto result = run_draws(script, std::move(assets));
  return result ? std::string("passed") : to_string(result.error());
}

// Most significant byte first, as PNG stores its numbers. The braces build a string of exactly
// four chars, zero bytes included.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Least significant byte first, the order of RIFF and GLB sizes: 18 becomes the bytes 18, 0, 0, 0.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// Header-only image files: enough for a header reader, no pixels.
std::string png(std::uint32_t w, std::uint32_t h) {
  // The lengths given to std::string keep the zero bytes, at which a plain literal would end. The
  // header's length of 13 is two sides of 4 bytes and 5 more bytes. The final four are zeros in
  // the checksum's place, so this serves a reader that does not verify it.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\x00\x00\x00", 5) + be32(0);
}
std::string jpeg(std::uint16_t w, std::uint16_t h) {
  // The explicit length is needed because the literal contains a zero byte.
  std::string s("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
  // Height comes before width, each with its high byte first.
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w);
  s += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  return s;
}
std::string hdr(int w, int h) {
  // The size line also gives the height first, so the arguments appear in swapped order.
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " +
         std::to_string(w) + "\n";
}
std::string webp(std::uint32_t w, std::uint32_t h) {
  // Each side is stored less one in 14 bits, the width in the low ones: 300 by 200 gives 299 |
  // (199 << 14) = 3260715.
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  // The outer size of 18 covers the word WEBP (4), the chunk's header (8) and its payload of 5
  // bytes padded to an even 6. The chunk's own length stays 5, without the padding.
  return "RIFF" + le32(4 + 8 + 6) + "WEBP" + "VP8L" + le32(5) + std::string("\x2f", 1) +
         le32(bits) + std::string(1, '\0');
}

// Each row gives either a size as text or the exact refusal, which keeps accepted and refused
// headers in one table.
TEST(VisualImage, ReadsKindAndSizeFromTheHeader) {
  // The rows sit on both sides of each bound. 8192 x 2048 is exactly 16,777,216 pixels and passes,
  // while 4097 x 4096 is 4096 too many. HDR has half that allowance: 4096 x 2048 is exactly
  // 8,388,608. The 9000 x 9000 row breaks both the side and the pixel bound, and its text shows
  // that sides are checked first.
  const std::pair<std::string, std::string> cases[] = {
      {png(8192, 2048), "8192x2048"},
      {png(8193, 1), "a 8193x1 image; sides run 1 to 8192 pixels"},
      {png(9000, 9000), "a 9000x9000 image; sides run 1 to 8192 pixels"},
      {hdr(9000, 1), "a 9000x1 image; sides run 1 to 8192 pixels"},
      {jpeg(4096, 4096), "4096x4096"},
      {jpeg(4097, 4096), "a 4097x4096 image; at most 16777216 pixels"},
      {hdr(4096, 2048), "4096x2048"},
      {hdr(4096, 2049), "a 4096x2049 image; at most 8388608 pixels for HDR"},
      {webp(300, 200), "300x200"},
      {"GIF89a\x01\x00\x01\x00", "not a PNG, JPEG, WebP, or Radiance HDR image"},
      {"", "not a PNG, JPEG, WebP, or Radiance HDR image"},
      {"hello", "not a PNG, JPEG, WebP, or Radiance HDR image"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto size = decode_image_asset(bytes);
    const std::string got = size ? std::to_string(size->width) + "x" + std::to_string(size->height)
                                 : to_string(size.error());
    EXPECT_EQ(got, expected);
  }
  // Twenty bytes are the signature (8), the chunk's length and name (8) and the width (4), so the
  // height is cut off. The kind can still be recognised, which makes this an unreadable image and
  // not an unknown one.
  auto cut = decode_image_asset(png(10, 10).substr(0, 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().which, ImageError::Case::Unreadable);
  // The reason is taken from the error itself, so the test fixes the prefix but not the decoder's
  // wording.
  EXPECT_EQ(to_string(cut.error()), "unreadable image: " + cut.error().reason);
}

// Covers compile_shader, the source text it wraps a pass in, the size bound, blend names and input
// names.
TEST(VisualShader, CompilesPassesInTheTemplate) {
  // The pass uses iResolution, iTime, speed, iChannel0 and iTexture1 without declaring them, so it
  // compiles only if the template supplies them.
  const std::string good =
      "precision mediump float;\n"
      "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n"
      "  fragColor = vec4(fragCoord / iResolution.xy, sin(iTime) * speed, 1.0) +\n"
      "              texture(iChannel0, fragCoord) + texture(iTexture1, fragCoord);\n"
      "}\n";
  EXPECT_EQ(compile_shader(good, {{"speed", 1}}), std::nullopt);
  // The undeclared name is on the pass's second line. The three inputs put definitions of their
  // own ahead of the pass, and the reported line must still be 2, counted within the pass.
  auto unknown =
      compile_shader("void mainImage(out vec4 c, in vec2 p) {\n  c = vec4(not_declared);\n}",
                     {{"k1", 1}, {"k2", 2}, {"k3", 3}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->which, ShaderError::Case::Compile);
  EXPECT_EQ(unknown->line, 2);
  // Looks for the name alone because the rest of the message is the compiler's wording.
  EXPECT_NE(unknown->words.find("not_declared"), std::string::npos) << unknown->words;
  EXPECT_EQ(to_string(*unknown), "shader line 2: " + unknown->words);
  // One text has no mainImage, and the other is one byte over the limit of 65,536. Both are
  // answered with a fixed sentence that carries no line number.
  const std::pair<std::string, std::string> refused[] = {
      {"void main() {}", "a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)"},
      {std::string(65537, ' '), "a shader is at most 65536 bytes"},
  };
  for (const auto& [code, text] : refused) {
    auto failed = compile_shader(code, {});
    ASSERT_TRUE(failed) << text;
    EXPECT_EQ(to_string(*failed), text);
  }
  // The word mainImage occurs only in a comment. That gets past the check for a missing
  // definition, and the failure then comes from compiling, hence Case::Compile.
  auto only_comment = compile_shader("// mainImage\nvoid f() {}", {});
  ASSERT_TRUE(only_comment);
  EXPECT_EQ(only_comment->which, ShaderError::Case::Compile);
  EXPECT_TRUE(to_string(*only_comment).starts_with("shader")) << to_string(*only_comment);
  // The wrapper's call is counted on past the pass's own last line.
  auto signature = compile_shader("void mainImage(float x) {}", {});
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->line, 4) << to_string(*signature);
  EXPECT_EQ(to_string(*signature), "shader line 4: " + signature->words);

  // Filled in by shader_source through a reference parameter.
  int prefix = 0;
  // Six inputs are packed four to a vector, so s5, at position 5, lands in vector 5 / 4 = 1 at
  // component 5 % 4 = 1, which is y. The pass mixes line ends, and the result must hold plain
  // newlines with no blank line after b.
  const auto source = shader_source(
      "a\r\nb\n", {{"s0", 0}, {"s1", 0}, {"s2", 0}, {"s3", 0}, {"s4", 0}, {"s5", 0}}, prefix);
  EXPECT_EQ(prefix, 40);
  EXPECT_NE(source.find("#define s5 (rovedizi_inputs[1].y)\na\nb\nvoid main() {"),
            std::string::npos);
  // Only a "precision " statement is blanked; its line stays, and other lines are kept.
  const auto blanked = shader_source("  precision highp float;\nprecisionx = 1;\n", {}, prefix);
  EXPECT_NE(blanked.find("(int(rovedizi_time.z))\n\nprecisionx = 1;\nvoid main() {"),
            std::string::npos);
  // A pass of exactly 65,536 bytes goes on to be compiled.
  std::string biggest = "void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n";
  // Padded with spaces, which change nothing in the shader, up to exactly kShaderBytes; the bound
  // is inclusive.
  biggest += std::string(kShaderBytes - biggest.size(), ' ');
  EXPECT_EQ(compile_shader(biggest, {}), std::nullopt);
  EXPECT_EQ(read_shader_blend("add"), ShaderBlend::Light);
  // Blend names are matched with their case, so the capital letter makes this one unknown.
  EXPECT_EQ(read_shader_blend("Alpha"), std::nullopt);
  EXPECT_TRUE(is_usable_input_name("_a1"));
  // The template's own iChannel0 does not reserve the whole family of names: number 4 is free for
  // an input.
  EXPECT_TRUE(is_usable_input_name("iChannel4"));
  // Refused are a leading digit, a character outside identifiers, the prefixes gl_ and rovedizi_,
  // names the template or GLSL already uses, and the empty name.
  for (const char* name : {"1speed", "speed-2", "gl_x", "rovedizi_x", "iTime", "main", ""})
    EXPECT_FALSE(is_usable_input_name(name)) << name;
}

TEST(VisualDraws, RunsCanvasDrawsAndReportsTheirErrors) {
  // Calls the graphics methods with awkward but legal values: a dash of 0.2, a negative width, a
  // radius far beyond the rectangle, a negative circle radius, and a polyline of one point. None
  // of them may end the draw with an error.
  auto result = run_draws(R"(
return ui.canvas { height = 100, draw = function(g, w, h, t)
  local p = g.pointer
  print(w, h, t, g.width, p.x, p.y, p.down, g.nothing)
  g:line(0, 0, 10, 10, { color = "muted", stroke = "danger", width = 100, dash = 0.2 })
  g:polygon({ 0, 0, 10, 0, 10, 10 }, { fill = "accent", stroke = "border", alpha = 0.5 })
  g:rect(10, 10, -5, 20, { radius = 100 })
  g:circle(0, 0, -50)
  g:arc(0, 0, 50, 0, math.pi, { inner = 20 })
  g:text(0, 0, 12.5, { size = "sm", weight = 650, align = "middle", baseline = "bottom" })
  g:polyline({ { 1, 2 } })
end })");
  ASSERT_TRUE(result) << to_string(result.error());
  // The pointer starts in the middle, at 640 / 2 = 320 and 100 / 2 = 50. The unknown field
  // g.nothing is nil and prints as empty text, which leaves the tab at the end.
  EXPECT_EQ(result->printed, (std::vector<std::string>{"640\t100\t0\t640\t320\t50\tfalse\t"}));

  // Argument numbers count self as #1, so g:line(0, 0, 1) lacks #5 and the options of g:rect are
  // #6. The number after "visual:" is the script's line. 1e39 is finite in Lua but beyond the
  // range of a float, so a polygon refuses it like NaN, while a line with a NaN end passes. The
  // two "late frame" rows differ in animate alone: with it the draw is also run at a time past 1,
  // without it that error is never reached.
  const std::pair<std::string, std::string> cases[] = {
      {"local x = 1\nreturn ui.canvas { height = 80, draw = function(g)\n  g:line(0, 0, 1)\nend }",
       "in a canvas draw: visual:3: bad argument #5 to `Graphics.line`: error converting Lua nil "
       "to number (expected number or string coercible to number)"},
      {"return ui.canvas { height = 80, draw = function(g) g.line(1, 2, 3, 4) end }",
       "in a canvas draw: visual:1: bad argument `self` to `Graphics.line`: error converting Lua "
       "number to userdata (expected userdata of type 'Graphics')"},
      // A wrong self is reported before missing numbers; a short call names the first missing one.
      {"return ui.canvas { height = 80, draw = function(g) g.line(5) end }",
       "in a canvas draw: visual:1: bad argument `self` to `Graphics.line`: error converting Lua "
       "number to userdata (expected userdata of type 'Graphics')"},
      {"return ui.canvas { height = 80, draw = function(g) g:line(0, 0) end }",
       "in a canvas draw: visual:1: bad argument #4 to `Graphics.line`: error converting Lua nil "
       "to number (expected number or string coercible to number)"},
      // An unknown name reads nil; no field is writable; a field called as a method is a number.
      {"return ui.canvas { height = 80, draw = function(g) g:nothing() end }",
       "in a canvas draw: visual:1: attempt to call a nil value (method 'nothing')"},
      {"return ui.canvas { height = 80, draw = function(g) g.width = 5 end }",
       "in a canvas draw: visual:1: attempt to index a userdata value (local 'g')"},
      {"return ui.canvas { height = 80, draw = function(g) g:width() end }",
       "in a canvas draw: visual:1: attempt to call a number value (method 'width')"},
      {"return ui.canvas { height = 80, draw = function(g) error(tostring(g):sub(1, 9)) end }",
       "in a canvas draw: visual:1: userdata:"},
      {"return ui.canvas { height = 80, draw = function(g) local f = g.rect f() end }",
       "in a canvas draw: visual:1: bad argument `self` to `Graphics.rect`: error converting Lua "
       "missing argument to userdata"},
      {"return ui.canvas { height = 80, draw = function(g) g:rect(1, 2, 3, 4, 5) end }",
       "in a canvas draw: visual:1: bad argument #6 to `Graphics.rect`: error converting Lua "
       "number to table"},
      // A method that a library function calls names the script line that called the library.
      {"return ui.canvas { height = 80, draw = function(g)\n\n  table.sort({ g, g }, g.rect)\nend "
       "}",
       "in a canvas draw: visual:3: bad argument #2 to `Graphics.rect`: error converting Lua "
       "userdata to number (expected number or string coercible to number)"},
      {"return ui.canvas { height = 80, draw = function(g) g:polygon({ 0, 0, 0/0, 5 }) end }",
       "in a canvas draw: visual:1: a point is NaN or infinite"},
      {"return ui.canvas { height = 80, draw = function(g) g:polygon({ 0, 0, 1e39, 5, 1, 1 }) end "
       "}",
       "in a canvas draw: visual:1: a point is NaN or infinite"},
      {"return ui.canvas { height = 80, draw = function(g) g:line(0, 0, 0/0, 5) end }", "passed"},
      {"return ui.canvas { height = 80, draw = function(g) g:text(0, 0, 'a', { size = 'huge' }) "
       "end }",
       "in a canvas draw: visual:1: unknown text size 'huge': use xs, sm, body, lg, xl, or 2xl "
       "(the transcript's type scale)"},
      {"return ui.canvas { height = 80, draw = function(g) g:circle(0, 0, 5, { fill = 'red' }) end "
       "}",
       "in a canvas draw: visual:1: unknown color 'red': colors are theme tokens (text, muted, "
       "faint, accent, on-accent, success, warning, danger, border, chart1, chart2, chart3, "
       "chart4, chart5, chart6), so a visual reads on glass and opaque, light and dark"},
      {"return ui.canvas { height = 80, animate = true, draw = function(g, w, h, t)\n"
       "  if t > 1 then error('late frame') end\nend }",
       "in a canvas draw: visual:2: late frame"},
      {"return ui.canvas { height = 80, draw = function(g, w, h, t)\n"
       "  if t > 1 then error('late frame') end\nend }",
       "passed"},
      {"local kept\nreturn function() return ui.column { ui.canvas { height = 80, draw = "
       "function(g) kept = g end }, ui.button { label = 'Use', on_click = function() "
       "kept:line(0, 0, 1, 1) end } } end",
       "after pressing 'Use': visual:2: a destructed callback or destructed userdata method was "
       "called"},
      {"local kept\nreturn function() return ui.column { ui.canvas { height = 80, draw = "
       "function(g) kept = g end }, ui.button { label = 'Use', on_click = function() "
       "return kept < 1 end } } end",
       "after pressing 'Use': visual:2: attempt to compare userdata with number"},

      {"return ui.table { rows = { { ui.canvas { height = 80, draw = function(g) error('in a "
       "cell') end } } } }",
       "in a canvas draw: visual:1: in a cell"},
  };
  // The rows with a button keep g in a local after its draw has ended and use it when the button
  // is pressed. A method call then fails as destructed, but a comparison still sees plain userdata
  // and gives Lua's ordinary error.
  for (const auto& [script, expected] : cases) EXPECT_EQ(draw_failure(script), expected) << script;
}

// A canvas height outside 40 to 720 pixels is moved to the nearer bound before the draw sees it.
TEST(VisualDraws, ACanvasHeightIsMovedIntoItsRange) {
  // The first text is pasted into the script as Lua source, so "'200'" is a string literal there
  // and shows that a numeric string is accepted. The fraction 100.5 lies in the range and is not
  // rounded.
  const std::pair<std::string, std::string> cases[] = {
      {"10", "40"}, {"1000", "720"}, {"100.5", "100.5"}, {"'200'", "200"}};
  for (const auto& [given, seen] : cases) {
    auto result = run_draws("return ui.canvas { height = " + given +
                            ", draw = function(g, w, h) print(h, g.height) end }");
    ASSERT_TRUE(result) << to_string(result.error());
    // The draw's h argument and g.height are printed together, so both must show the adjusted
    // height.
    EXPECT_EQ(result->printed, (std::vector<std::string>{seen + "\t" + seen})) << given;
  }
}

// The per-frame point limit, with a budget that a slow build cannot run past: 1250 circles of
// 160 points each make exactly the 200,000 points a frame may hold.
TEST(VisualDraws, ACanvasFrameHoldsAtMost200000Points) {
  // A Vm of its own lets the test pass its own time budgets and read the finished frame.
  auto vm = script::Vm::create(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(vm) << to_string(vm.error());
  // Builds a draw function with the 1250 circles followed by the extra statement, and runs it as a
  // canvas draw 80 pixels high at time 0.
  auto draw = [&](const std::string& extra) {
    auto fn = (*vm)->run_chunk(
        "return function(g) for i = 1, 1250 do g:circle(0, 0, 1000) end " + extra + " end",
        std::chrono::seconds(30));
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda has to
    // return a frame.
    EXPECT_TRUE(fn);
    return script::run_canvas_draw(**vm, *fn, 80, 0, std::chrono::seconds(30));
  };
  auto full = draw("");
  ASSERT_TRUE(full) << to_string(full.error());
  // 1250 x 160 = 200,000 points, so a frame may hold the limit itself.
  EXPECT_EQ(full->points, 200'000u);
  EXPECT_EQ(full->shapes.size(), 1250u);
  // Text counts against the same limit as curves, so one string is enough to go over a full frame.
  auto over = draw("g:text(0, 0, 'one more')");
  ASSERT_FALSE(over);
  // Going over the limit is raised as an error inside the script, which is why the text carries
  // the script's line.
  EXPECT_EQ(over.error().which, script::VmError::Case::Raised);
  EXPECT_EQ(to_string(over.error()), "visual:1: a canvas draws at most 200000 points per frame");
}

// Curves are flattened to their point counts: a rectangle's corner radius is held to half its
// smaller side, sharp below a quarter pixel (4 points), otherwise four quarter arcs of n + 1
// points each, a NaN radius counting as 1 for n; a circle of radius 50 has 44 points whatever
// the radius' sign; a half arc of radius 50 is 32 points, its pie one more, its donut 32 + 20.
TEST(VisualDraws, CurvesFlattenToTheirPointCounts) {
  auto vm = script::Vm::create(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(vm) << to_string(vm.error());
  // A radius of 100 on a 40 x 20 rectangle is held to 10, and its 40 points are four arcs of 10,
  // so n is 9. The NaN radius gives 28, four arcs of 7 with n = 6. A circle with both fill and
  // stroke adds two shapes of 44 points each. An inner radius of 0 gives the pie's 33 points, not
  // a donut.
  const struct {
    std::string call;
    std::vector<std::size_t> points;  // of each shape added
  } rows[] = {
      {"g:rect(0, 0, 40, 20)", {4}},
      {"g:rect(0, 0, 40, 20, { radius = 0.2 })", {4}},
      {"g:rect(0, 0, 40, 20, { radius = 100 })", {40}},
      {"g:rect(0, 0, 40, 20, { radius = 0/0 })", {28}},
      {"g:circle(0, 0, 50)", {44}},
      {"g:circle(0, 0, -50, { fill = 'accent', stroke = 'border' })", {44, 44}},
      {"g:arc(0, 0, 50, 0, math.pi)", {32}},
      {"g:arc(0, 0, 50, 0, math.pi, { fill = 'accent' })", {33}},
      {"g:arc(0, 0, 50, 0, math.pi, { inner = 20 })", {52}},
      {"g:arc(0, 0, 50, 0, math.pi, { inner = 0 })", {33}},
  };
  // The rows share one Vm, and each compiles and runs a function of its own.
  for (const auto& row : rows) {
    auto fn = (*vm)->run_chunk("return function(g) " + row.call + " end", std::chrono::seconds(30));
    ASSERT_TRUE(fn);
    auto frame = script::run_canvas_draw(**vm, *fn, 80, 0, std::chrono::seconds(30));
    ASSERT_TRUE(frame) << to_string(frame.error());
    // One count for each shape in drawing order, so a row also checks how many shapes a call adds.
    std::vector<std::size_t> points;
    for (const auto& shape : frame->shapes) points.push_back(shape.points.size());
    EXPECT_EQ(points, row.points) << row.call;
  }
}

// A one-triangle glTF document facing +z; its buffer a data URI or `uri` as given.
std::string triangle_gltf(const std::string& uri = {}, bool double_sided = false) {
  // Nine floats for three corners make 36 bytes, the figure written as byteLength in both the view
  // and the buffer below.
  std::string positions;
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) {
    char b[4];
    // Copies the float in the host's byte order. glTF buffers are little-endian, so these helpers
    // rely on a little-endian host.
    std::memcpy(b, &v, 4);
    positions.append(b, 4);
  }
  // An empty uri embeds the positions. Any other is put into the JSON as it stands, with no
  // escaping, so it must not contain quotes or backslashes.
  const std::string buffer_uri =
      uri.empty() ? "data:application/octet-stream;base64," + util::base64_encode(positions) : uri;
  // Other helpers find parts of this text by exact match, such as "material":0, "count":3, and the
  // bufferViews entry. Spacing, key order and punctuation are therefore part of what the tests
  // depend on.
  return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],)"
         R"("materials":[{"doubleSided":)" +
         std::string(double_sided ? "true" : "false") +
         R"(}],"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
         R"("min":[0,0,0],"max":[1,1,0]}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
         R"("buffers":[{"byteLength":36,"uri":")" +
         buffer_uri + R"("}]})";
}

// The one-triangle document with the first `from` of each edit, in turn, written as its `to`.
std::string edited_triangle(
    std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  std::string t = triangle_gltf();
  // If the text to replace is absent, find returns npos and replace throws std::out_of_range, so
  // an edit that no longer matches stops the test and does not pass unnoticed. Each edit works on
  // the result of the one before.
  for (auto [from, to] : edits) t.replace(t.find(from), from.size(), to);
  return t;
}

// Joins a JSON text and a binary part into a version 2 GLB container. Both chunks are padded to a
// multiple of four, the JSON with spaces so that it still parses and the binary part with zeros.
std::string glb(const std::string& json, const std::string& bin) {
  std::string j = json;
  while (j.size() % 4) j += ' ';
  std::string b = bin;
  while (b.size() % 4) b += '\0';
  // The total counts the 12-byte header, 8 bytes ahead of each chunk, and the padded chunks. A
  // JSON of 10 bytes with 36 bytes of data gives 12 + 8 + 12 + 8 + 36 = 76.
  std::string out =
      "glTF" + le32(2) + le32(static_cast<std::uint32_t>(12 + 8 + j.size() + 8 + b.size()));
  out += le32(static_cast<std::uint32_t>(j.size())) + "JSON" + j;
  // The chunk's name ends in a zero byte, so its length of four is given explicitly.
  out += le32(static_cast<std::uint32_t>(b.size())) + std::string("BIN\0", 4) + b;
  return out;
}

// Runs scene bodies through the whole visual path, with assets that are sound, broken, or that
// point to a buffer elsewhere. The second part is about which side of a face the camera sees.
TEST(VisualDraws, RunsSceneDrawsWithTheirChecks) {
  // The last three models differ from the first in their buffer's address alone: a relative file,
  // a file URI and a web URI. Each must be refused, and nothing is fetched. The messages list the
  // names alphabetically, not in the order given here.
  const AssetTable assets = {{"wood.jpg", jpeg(64, 64)},
                             {"broken.png", "not an image"},
                             {"tri.gltf", triangle_gltf()},
                             {"tri2.gltf", triangle_gltf({}, true)},
                             {"far.gltf", triangle_gltf("tri.bin")},
                             {"file.gltf", triangle_gltf("file:///etc/passwd")},
                             {"web.gltf", triangle_gltf("https://example.com/a.bin")}};
  // An environment alone does not count as geometry. The grid rows bound what one grid adds: 49 of
  // them and a point fit under 20,000 while 50 do not, so each adds 401 to 408 items and the tiny
  // step is limited. The surface rows that loop without end or build a string of 2^27 bytes, over
  // the 64 MB allowed, must end the run as such and not as an error in the surface function.
  const std::pair<std::string, std::string> cases[] = {
      {"s:box { at = { 0, 0, 0 }, size = { 1, 2, 3 }, texture = 'wood.jpg', roughness = '0.3' }",
       "passed"},
      {"",
       "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, "
       "s:point, s:model, s:sprite)"},
      {"s:environment { asset = 'wood.jpg' }",
       "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, "
       "s:point, s:model, s:sprite)"},
      {"s:sprite({ 0, 1, 0 })", "passed"},
      {"s:grid()", "passed"},
      {"s:label({ 1, 2, 3 }, 'here', { size = 'md' })", "passed"},
      {"s:sphere { at = { 0, 0, 0 }, detail = 2 } s:cylinder { at = { 1, 0, 0 }, height = -1 }",
       "passed"},
      {"s:surface { f = function(x, z) return x * z end, colors = { 'chart1', 'chart3' } }",
       "passed"},
      {"s:mesh { vertices = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } }, faces = { { 1, 2, 3 } } }",
       "passed"},
      {"s:path({ { 0, 0, 0 }, { 1, 1, 1 }, { 2, 0, 0 } }) s:axes { labels = { 'time' } }",
       "passed"},
      {"s:box { size = 2 }", "in a scene draw: visual:1: box at must be a {x, y, z} list"},
      {"s:line({ 0, 0, 0 })", "in a scene draw: visual:1: line end must be a {x, y, z} list"},
      // The table forms: a line's `from` with its `to` (a third argument ignored), a point's
      // `at` only when it is a table, a label's `at`.
      {"s:line({ from = { 0, 0, 0 }, to = { 1, 1, 1 }, width = 3 }, nil, 'ignored')", "passed"},
      {"s:line({ from = { 0, 0, 0 } })",
       "in a scene draw: visual:1: line end must be a {x, y, z} list"},
      {"s:point({ at = { 0, 0, 0 }, radius = 'big' })",
       "in a scene draw: visual:1: expected number, got string"},
      {"s:point({ at = 5 })", "passed"},
      {"s:label({ at = { 0, 0, 0 }, text = 'x', size = 'huge' })",
       "in a scene draw: visual:1: unknown text size 'huge': use xs, sm, body, lg, xl, or 2xl (the "
       "transcript's type scale)"},
      {"s:label({ 0, 0, 0 }, nil, { size = {} })",
       "in a scene draw: visual:1: expected string, got table"},
      // A path checks every point before it adds a line; an empty one adds nothing.
      {"s:path({ { 0, 0, 0 }, 'far', { 1, 1, 1 } })",
       "in a scene draw: visual:1: path point must be a {x, y, z} list"},
      {"s:path({}) s:path({ { 0, 0, 0 } }) s:point({ 0, 0, 0 })", "passed"},
      {"s:path(5)",
       "in a scene draw: visual:1: bad argument #2 to `Scene.path`: error converting Lua number to "
       "table"},
      {"s:box { at = { 0, 0/0, 0 } }",
       "in a scene draw: visual:1: a scene vertex is NaN or infinite"},
      {"s:box { at = { 0, 0, 0 }, color = '#12' }",
       "in a scene draw: visual:1: '#12' is not a #rrggbb color"},
      {"s:box { at = { 0, 0, 0 }, texture = 'Wood.jpg' }",
       "in a scene draw: visual:1: no asset named 'Wood.jpg' (this visual has broken.png, "
       "far.gltf, "
       "file.gltf, tri.gltf, tri2.gltf, web.gltf, wood.jpg)"},
      {"s:box { at = { 0, 0, 0 }, texture = 'broken.png' }",
       "in a scene draw: broken.png: not a PNG, JPEG, WebP, or Radiance HDR image"},
      {"s:surface { values = { { 1, 2 } } }",
       "in a scene draw: visual:1: scene:surface needs at least a 2x2 grid"},
      {"s:surface { }",
       "in a scene draw: visual:1: scene:surface needs f = function(x, z) or values"},
      {"s:surface { f = function(x, z) s:box { at = { 0, 0, 0 } } return 0 end }",
       "in a scene draw: visual:1: error mutably borrowing userdata"},
      // The same method again from inside its own callback is a recursive call.
      {"s:surface { f = function(x, z) s:surface { values = { { 1, 2 }, { 3, 4 } } } return 0 end "
       "}",
       "in a scene draw: visual:1: mutable callback called recursively"},
      // A userdata that is no scene object fails the self check.
      {"s.box(newproxy(true), { at = { 0, 0, 0 } })",
       "in a scene draw: visual:1: bad argument `self` to `Scene.box`: userdata is not expected "
       "type"},
      {"s:surface {\n  f = function(x, z) error('no height here') end }",
       "in a scene draw: visual:2: no height here"},
      {"s:surface { f = function(x, z) error({}) end }",
       "in a scene draw: visual:1: error in the surface function"},
      // The run's own endings inside a surface function stay what they are.
      {"s:surface { f = function(x, z) while true do end end }",
       "in a scene draw: the script ran past its time budget (an endless loop, or too much work "
       "per render; precompute data at the top level)"},
      {"s:surface { f = function(x, z) return #string.rep('x', 2^27) end }",
       "in a scene draw: the script used more than 64 MB"},
      {"s:mesh { vertices = { { 0, 0, 0 } }, faces = { { 0, 1, 2 } } }",
       "in a scene draw: visual:1: mesh face index 0 is out of range"},
      {"s:sphere { at = { 0, 0, 0 }, detail = 2.5 }",
       "in a scene draw: visual:1: expected integer, got number"},
      // A whole number from 0 below 2^32, or a string of one, is a detail; others are refused.
      {"s:sphere { at = { 0, 0, 0 }, detail = '32' }", "passed"},
      {"s:sphere { at = { 0, 0, 0 }, detail = -1 }",
       "in a scene draw: visual:1: expected integer, got number"},
      {"s:sphere { at = { 0, 0, 0 }, detail = 4294967296 }",
       "in a scene draw: visual:1: expected integer, got number"},
      {"s:sphere { at = { 0, 0, 0 }, detail = 4294967295 }", "passed"},
      {"s:sphere { at = { 0, 0, 0 }, detail = 'many' }",
       "in a scene draw: visual:1: expected integer, got string"},
      {"s:model { at = { 0, 0, 0 } }",
       "in a scene draw: visual:1: s:model needs asset = \"name.glb\""},
      {"s:environment { }", "in a scene draw: visual:1: s:environment needs asset = \"name.hdr\""},
      {"s:model { asset = 'tri.gltf', fit = 2, rotate = 90 }", "passed"},
      {"s:model { asset = 'far.gltf' }",
       "in a scene draw: visual:1: model 'far.gltf': not a usable glTF model: external reference "
       "in slice only import"},
      {"s:model { asset = 'file.gltf' }",
       "in a scene draw: visual:1: model 'file.gltf': not a usable glTF model: external reference "
       "in slice only import"},
      {"s:model { asset = 'web.gltf' }",
       "in a scene draw: visual:1: model 'web.gltf': not a usable glTF model: unsupported URI "
       "scheme"},
      {"for i = 1, 49 do s:grid { step = 0.001 } end s:point({ 0, 0, 0 })", "passed"},
      {"for i = 1, 50 do s:grid { step = 0.001 } end",
       "in a scene draw: visual:1: a scene draws at most 20000 lines, points, and labels"},
  };
  for (const auto& [body, expected] : cases) {
    const std::string script =
        "return ui.scene { height = 200, draw = function(s) " + body + " end }";
    EXPECT_EQ(draw_failure(script, assets), expected) << body;
  }
  // A single-sided triangle facing +z is hidden from a camera on the -z side.
  auto behind = [](const std::string& asset) {
    // A yaw of pi swings the camera round to the -z side, where it faces the triangle's back.
    return "return ui.scene { height = 200, camera = { yaw = math.pi }, draw = function(s) "
           "s:model { asset = '" +
           asset + "' } end }";
  };
  auto hidden = run_draws(behind("tri.gltf"), assets);
  ASSERT_FALSE(hidden);
  // The draw did add a face, but none of it can be seen from there, and the run treats that like
  // an empty scene.
  EXPECT_EQ(hidden.error().which, RunError::Case::NoGeometry) << to_string(hidden.error());
  // The same triangle marked double-sided passes, so it was its facing, not its place or size,
  // that hid the first one.
  EXPECT_EQ(draw_failure(behind("tri2.gltf"), assets), "passed");
}

// A GLB of the given corners, three to a triangle; with `triangles`, that many triangles all
// made of the first three corners through an index list.
std::string corners_glb(std::initializer_list<float> corners, std::size_t triangles = 0) {
  std::string bin;
  for (float v : corners) {
    char b[4];
    std::memcpy(b, &v, 4);
    bin.append(b, 4);
  }
  // The length of the position bytes is also where the indices begin, so it is used below both as
  // the first view's length and as the second view's byteOffset.
  const std::size_t positions = bin.size();
  const std::size_t count = corners.size() / 3;
  // Writes the indices 0, 1, 2 over and over as two-byte numbers, low byte first. A triangle takes
  // 6 bytes, so 250,000 of them take 1,500,000.
  for (std::size_t i = 0; i < triangles * 3; ++i) {
    bin += static_cast<char>(i % 3);
    bin += '\0';
  }
  // Without an index list the corners are taken in order, three to a triangle. With one, the
  // primitive refers to a second accessor, which must then be written along with its buffer view.
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0})" +
      std::string(triangles ? R"(,"indices":1)" : "") +
      R"(}]}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" + std::to_string(count) +
      R"(,"type":"VEC3"})";
  if (triangles) {
    json += R"(,{"bufferView":1,"componentType":5123,"count":)" + std::to_string(triangles * 3) +
            R"(,"type":"SCALAR"})";
  }
  json += R"(],"bufferViews":[{"buffer":0,"byteLength":)" + std::to_string(positions) + "}";
  if (triangles) {
    json += R"(,{"buffer":0,"byteOffset":)" + std::to_string(positions) + R"(,"byteLength":)" +
            std::to_string(triangles * 6) + "}";
  }
  // The buffer has no uri, which in a GLB means the binary chunk. Its length is the one before
  // padding.
  json += R"(],"buffers":[{"byteLength":)" + std::to_string(bin.size()) + "}]}";
  return glb(json, bin);
}

// The placement of a model: centred and sized by `fit`, scaled per axis, turned about the
// fixed axes x, then y, then z, and moved to `at`; a model drawn again in the scene adds its
// faces again up to the scene's 500,000.
TEST(VisualDraws, AModelIsPlacedByFitScaleRotateAndAt) {
  // The models are tiny except for the two with index lists, whose sizes are chosen around the
  // scene's limit: two of 250,000 faces reach it exactly.
  const visual::script::AssetMap assets = {
      // Bounds (0, 0, 0) to (4, 1, 1).
      {"bar.glb", corners_glb({0, 0, 0, 4, 0, 0, 0, 1, 1})},
      {"x.glb", corners_glb({1, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"quarter.glb", corners_glb({0, 0, 0, 1, 0, 0, 0, 1, 0}, 250'000)},
      {"big.glb", corners_glb({0, 0, 0, 1, 0, 0, 0, 1, 0}, 300'000)},
  };
  using script::Vec3;
  // With fit = 2 the longest side of 4 is scaled by 2 / 4 = 0.5 about the centre (2, 0.5, 0.5), so
  // the corner (4, 0, 0) goes to (1, -0.25, -0.25). A negative fit acts like its absolute value,
  // and a fit of 0 shrinks the model to the point given by at. Without fit the model is not
  // centred, as the first row shows.
  const struct {
    std::string call;
    std::vector<Vec3> corners;  // of the first face
  } rows[] = {
      {"s:model { asset = 'bar.glb' }", {{0, 0, 0}, {4, 0, 0}, {0, 1, 1}}},
      {"s:model { asset = 'bar.glb', fit = 2 }",
       {{-1, -0.25f, -0.25f}, {1, -0.25f, -0.25f}, {-1, 0.25f, 0.25f}}},
      {"s:model { asset = 'bar.glb', fit = -2 }",
       {{-1, -0.25f, -0.25f}, {1, -0.25f, -0.25f}, {-1, 0.25f, 0.25f}}},
      {"s:model { asset = 'bar.glb', fit = 0, at = { 1, 2, 3 } }",
       {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}},
      {"s:model { asset = 'bar.glb', fit = 2, scale = 2 }",
       {{-2, -0.5f, -0.5f}, {2, -0.5f, -0.5f}, {-2, 0.5f, 0.5f}}},
      {"s:model { asset = 'bar.glb', fit = 2, scale = { 1, 2, 1 } }",
       {{-1, -0.5f, -0.25f}, {1, -0.5f, -0.25f}, {-1, 0.5f, 0.25f}}},
      {"s:model { asset = 'bar.glb', fit = 2, at = { 1, 2, 3 } }",
       {{0, 1.75f, 2.75f}, {2, 1.75f, 2.75f}, {0, 2.25f, 3.25f}}},
      // A number turns about y: (1, 0, 0) goes to (0, 0, -1).
      {"s:model { asset = 'x.glb', rotate = 90 }", {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}},
      // About x: (0, 1, 0) goes to (0, 0, 1).
      {"s:model { asset = 'x.glb', rotate = { 90, 0, 0 } }", {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
      // x first, then z: (0, 1, 0) goes to (0, 0, 1) and stays there.
      {"s:model { asset = 'x.glb', rotate = { 90, 0, 90 } }", {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}},
  };
  auto vm = script::Vm::create(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(vm) << to_string(vm.error());
  // Shared by all the draws of this test, so a model used in several rows can be reused once
  // loaded.
  ModelCache cache;
  auto draw = [&](const std::string& body) {
    auto fn = (*vm)->run_chunk("return function(s) " + body + " end", std::chrono::seconds(30));
    EXPECT_TRUE(fn) << body;
    // A failed EXPECT does not leave the lambda, so a chunk that did not compile still needs a
    // value to pass here.
    return script::run_scene_draw(**vm, fn ? *fn : 0, assets, cache, std::chrono::seconds(60));
  };
  for (const auto& row : rows) {
    auto scene = draw(row.call);
    ASSERT_TRUE(scene) << row.call << ": " << to_string(scene.error());
    ASSERT_EQ(scene->faces.size(), 1u) << row.call;
    // Compared with a small tolerance because turning by 90 degrees goes through sines and
    // cosines, which leave tiny remainders where the exact answer is 0.
    for (std::size_t c = 0; c < 3; ++c) {
      const Vec3 got = scene->faces[0].corners[c];
      const Vec3 want = row.corners[c];
      EXPECT_NEAR(got.x, want.x, 1e-5) << row.call << " corner " << c;
      EXPECT_NEAR(got.y, want.y, 1e-5) << row.call << " corner " << c;
      EXPECT_NEAR(got.z, want.z, 1e-5) << row.call << " corner " << c;
    }
  }
  // Two placements of one cached model are two separate faces in the scene.
  auto twice = draw("s:model { asset = 'bar.glb' } s:model { asset = 'bar.glb', fit = 2 }");
  ASSERT_TRUE(twice) << to_string(twice.error());
  EXPECT_EQ(twice->faces.size(), 2u);
  // 250,000 + 250,000 is exactly the limit and is accepted.
  auto full = draw("s:model { asset = 'quarter.glb' } s:model { asset = 'quarter.glb' }");
  ASSERT_TRUE(full) << to_string(full.error());
  EXPECT_EQ(full->faces.size(), 500'000u);
  // The first scene is one face over, with 500,001. The second goes from 300,000 straight to
  // 600,000, so a whole model that does not fit must be refused as well.
  for (const char* over : {"s:model { asset = 'quarter.glb' } s:model { asset = 'quarter.glb' } "
                           "s:model { asset = 'bar.glb' }",
                           "s:model { asset = 'big.glb' } s:model { asset = 'big.glb' }"}) {
    auto refused = draw(over);
    ASSERT_FALSE(refused) << over;
    EXPECT_EQ(to_string(refused.error()), "visual:1: a scene draws at most 500000 faces") << over;
  }
}

// A one-triangle glTF document whose material takes its colour from one image given as
// `image` (encoded bytes); with `uvs` the triangle has texture coordinates.
std::string textured_gltf(const std::string& image, bool uvs) {
  // Fifteen floats: nine for the corners (36 bytes), then three pairs of texture coordinates (24
  // bytes), 60 bytes in all.
  std::string data;
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f}) {
    char b[4];
    std::memcpy(b, &v, 4);
    data.append(b, 4);
  }
  // The accessor and view for the texture coordinates are written in either case; uvs decides only
  // whether the primitive refers to them. The image is labelled as PNG whatever its bytes are,
  // which lets a test pass in something that is no image.
  return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0)" +
         std::string(uvs ? R"(,"TEXCOORD_0":1)" : "") +
         R"(},"material":0}]}],"materials":[{"pbrMetallicRoughness":{"baseColorTexture":)"
         R"({"index":0}}}],"textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,)" +
         util::base64_encode(image) +
         R"("}],"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
         R"("min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5126,"count":3,)"
         R"("type":"VEC2"}],"bufferViews":[{"buffer":0,"byteLength":36},)"
         R"({"buffer":0,"byteOffset":36,"byteLength":24}],"buffers":[{"byteLength":60,)"
         R"("uri":"data:application/octet-stream;base64,)" +
         util::base64_encode(data) + R"("}]})";
}

// A model's images are listed once per scene however often it is drawn, only when a triangle
// has texture coordinates and no texture prop replaces them, and checked after the draw under
// their "model:" key.
TEST(VisualDraws, AModelsImagesAreListedOncePerSceneAndCheckedAfterTheDraw) {
  // The PNG and JPEG entries are headers without pixels, which is enough for the image check.
  const visual::script::AssetMap assets = {
      {"tex.gltf", textured_gltf(png(4, 4), true)},
      {"flat.gltf", textured_gltf(png(4, 4), false)},
      {"bad.gltf", textured_gltf("not an image", true)},
      {"wood.jpg", jpeg(8, 8)},
  };
  auto vm = script::Vm::create(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(vm) << to_string(vm.error());
  ModelCache cache;
  // A key is "model:", the asset's name and the image's index, or "asset:" and a name for a
  // texture given in the script. The first row draws one model at two places and still expects a
  // single key.
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"s:model { asset = 'tex.gltf' } s:model { asset = 'tex.gltf', at = { 2, 0, 0 } }",
       {"model:tex.gltf:0"}},
      {"s:model { asset = 'tex.gltf', texture = 'wood.jpg' }", {"asset:wood.jpg"}},
      {"s:model { asset = 'flat.gltf' }", {}},
  };
  for (const auto& [body, keys] : rows) {
    auto fn = (*vm)->run_chunk("return function(s) " + body + " end", std::chrono::seconds(30));
    ASSERT_TRUE(fn) << body;
    auto scene = script::run_scene_draw(**vm, *fn, assets, cache, std::chrono::seconds(30));
    ASSERT_TRUE(scene) << body << ": " << to_string(scene.error());
    std::vector<std::string> used;
    // Keeps the order in which the scene lists its assets, so the comparison covers order as well
    // as content.
    for (const auto& use : scene->used_assets) used.push_back(use.key);
    EXPECT_EQ(used, keys) << body;
  }
  EXPECT_EQ(draw_failure("return ui.scene { height = 200, draw = function(s) s:model { asset = "
                         "'tex.gltf' } end }",
                         AssetTable(assets.begin(), assets.end())),
            "passed");
  // The model itself loads, and its image is refused later. That is why the text names the image's
  // key and has no script line.
  EXPECT_EQ(draw_failure("return ui.scene { height = 200, draw = function(s) s:model { asset = "
                         "'bad.gltf' } end }",
                         AssetTable(assets.begin(), assets.end())),
            "in a scene draw: model:bad.gltf:0: not a PNG, JPEG, WebP, or Radiance HDR image");
}

// Loads one sound GLB and checks its geometry and its caching, then goes through documents that
// each break one rule and compares the exact refusals.
TEST(VisualModel, LoadsFromMemoryAndRefusesBrokenContainers) {
  // Twenty-one floats are seven corners, 84 bytes. The seventh, (9, 9, 9), is one too many for two
  // triangles and must be left out.
  std::string positions;
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 1.f, 1.f,
                  0.f, 2.f, 2.f, 0.f, 3.f, 0.f, 0.f, 9.f, 9.f, 9.f}) {
    char b[4];
    std::memcpy(b, &v, 4);
    positions.append(b, 4);
  }
  const std::string json =
      R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0,"translation":[1,0,0]}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":7,"type":"VEC3","min":[0,0,0],"max":[9,9,9]}],)"
      R"("bufferViews":[{"buffer":0,"byteLength":84}],"buffers":[{"byteLength":84}]})";
  ModelCache cache;
  // nobin.glb is cut right after its padded JSON chunk, and short.glb ends after 8 bytes, inside
  // the 12-byte header. The node in loop.gltf has itself as a child. In huge.gltf each corner
  // takes 12 bytes, and 6148914691236517206 x 12 is 2^66 + 8, which wraps to 8 in 64 bits and
  // would seem to fit the 36-byte view.
  AssetTable assets = {
      {"m.glb", glb(json, positions)},
      {"v1.glb", "glTF" + le32(1) + le32(12)},
      {"short.glb", "glTF" + le32(2)},
      {"nobin.glb", glb(json, "").substr(0, 12 + 8 + (json.size() + 3) / 4 * 4)},
      {"lines.gltf", edited_triangle({{R"("material":0)", R"("mode":1)"}})},
      {"loop.gltf", edited_triangle({{R"({"mesh":0})", R"({"mesh":0,"children":[0]})"}})},
      {"material.gltf", edited_triangle({{R"("material":0)", R"("material":3)"}})},
      {"refs.gltf", edited_triangle({{R"("scene":0)", R"("scene":2)"},
                                     {R"({"mesh":0})", R"({"mesh":5,"children":[0,4]})"}})},
      {"values.gltf", edited_triangle({{R"("componentType":5126)", R"("componentType":1)"},
                                       {R"("material":0)", R"("material":0,"mode":9)"}})},
      {"missing.gltf",
       edited_triangle({{R"("count":3,)", ""}, {R"("attributes":{"POSITION":0},)", ""}})},
      // A count whose bytes would wrap the integer range.
      {"huge.gltf", edited_triangle({{R"("count":3,)", R"("count":6148914691236517206,)"}})},
      {"required.gltf",
       edited_triangle({{R"("scene":0)", R"("extensionsUsed":["KHR_draco_mesh_compression",)"
                                         R"("KHR_materials_ior"],"extensionsRequired":)"
                                         R"(["KHR_draco_mesh_compression","KHR_materials_ior"],)"
                                         R"("scene":0)"}})}};
  auto model = load_model(assets, cache, "m.glb");
  ASSERT_TRUE(model) << to_string(model.error());
  // Seven positions without indices make two triangles, moved by the node's translation.
  ASSERT_EQ((*model)->triangles.size(), 2u);
  // The second corner's x is 1 in the buffer and 2 after the node's translation by 1.
  EXPECT_FLOAT_EQ((*model)->triangles[0].positions[1][0], 2.f);
  // The bounds are taken after the translation too: the smallest x moves from 0 to 1.
  EXPECT_FLOAT_EQ((*model)->min[0], 1.f);
  // The document declares no materials, so this grey is the loader's default for faces without
  // one.
  EXPECT_EQ((*model)->materials.back().color, 0xCCCCCCu);
  auto again = load_model(assets, cache, "m.glb");
  ASSERT_TRUE(again);
  // The same pointer, not an equal copy, shows that the second load was answered from the cache.
  EXPECT_EQ(again->get(), model->get());

  using Case = ModelError::Case;
  // The rows refs.gltf, values.gltf and missing.gltf have two or three mistakes each, and all of
  // them must appear in one message in a fixed order. In required.gltf two extensions are required
  // but only the first is reported, since KHR_materials_ior is supported.
  const struct {
    std::string name;
    Case which;
    std::string text;
  } cases[] = {
      {"v1.glb", Case::Unusable, "model 'v1.glb': not a usable glTF model: unsupported version"},
      {"short.glb", Case::Unusable,
       "model 'short.glb': not a usable glTF model: could not completely read the object"},
      {"nobin.glb", Case::Unusable,
       "model 'nobin.glb': not a usable glTF model: missing binary portion of binary glTF"},
      {"lines.gltf", Case::NoTriangles, "model 'lines.gltf': the model has no triangle meshes"},
      {"huge.gltf", Case::NoTriangles, "model 'huge.gltf': the model has no triangle meshes"},
      {"loop.gltf", Case::NodesTooMany,
       "model 'loop.gltf': the model's node tree is too large (or loops)"},
      {"material.gltf", Case::Unusable,
       "model 'material.gltf': not a usable glTF model: invalid glTF: "
       "meshes[0].primitives[0].material: Index out of bounds;"},
      {"refs.gltf", Case::Unusable,
       "model 'refs.gltf': not a usable glTF model: invalid glTF: scene: Index out of bounds; "
       "nodes[0].children[1]: Index out of bounds; nodes[0].mesh: Index out of bounds;"},
      {"values.gltf", Case::Unusable,
       "model 'values.gltf': not a usable glTF model: invalid glTF: "
       "accessors[0].componentType: Invalid value; meshes[0].primitives[0].mode: Invalid value;"},
      {"missing.gltf", Case::Unusable,
       "model 'missing.gltf': not a usable glTF model: invalid glTF: "
       "accessors[0].count: Missing data; meshes[0].primitives[0].attributes: Missing data;"},
      {"required.gltf", Case::Unusable,
       "model 'required.gltf': not a usable glTF model: invalid glTF: "
       "extensionsRequired[0]: Unsupported extension;"},
      {"none.glb", Case::Missing,
       "no asset named 'none.glb' (this visual has huge.gltf, lines.gltf, loop.gltf, m.glb, "
       "material.gltf, missing.gltf, nobin.glb, refs.gltf, required.gltf, short.glb, v1.glb, "
       "values.gltf)"},
  };
  for (const auto& c : cases) {
    auto failed = load_model(assets, cache, c.name);
    ASSERT_FALSE(failed) << c.name;
    // The case is compared as well as the text, because several refusals share Case::Unusable and
    // differ only in their words.
    EXPECT_EQ(failed.error().which, c.which) << c.name;
    EXPECT_EQ(to_string(failed.error()), c.text);
  }
  // The cases the documents above do not reach, built by hand.
  const std::pair<ModelError, std::string> built[] = {
      {{.which = Case::NoScene, .name = "s.gltf"}, "model 's.gltf': the model has no scene"},
      {{.which = Case::TrianglesTooMany, .name = "big.glb"},
       "model 'big.glb': the model has over 400000 triangles"},
  };
  for (const auto& [error, text] : built) EXPECT_EQ(to_string(error), text);
}

// A model whose JSON nests past the bound is refused before anything follows its levels; one
// nesting 256 levels, the document's own included, loads.
TEST(VisualModel, AModelNestingPastTheBoundIsRefused) {
  // Puts a nest of empty lists into "extras", which glTF leaves to applications, so the depth is
  // the only thing that can be refused. The "scene" entry it replaces is written back after it.
  auto nested = [](std::size_t levels) {
    return R"("extras":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"scene":0)";
  };
  ModelCache cache;
  // The document's outer object counts as a level. 255 lists make 256 levels and load, 256 lists
  // make 257 and are refused, and 200,000 would be a danger to a parser that recurses once per
  // level.
  AssetTable assets = {{"deep.gltf", edited_triangle({{R"("scene":0)", nested(200'000)}})},
                       {"past.gltf", edited_triangle({{R"("scene":0)", nested(256)}})},
                       {"fine.gltf", edited_triangle({{R"("scene":0)", nested(255)}})}};
  for (const char* name : {"deep.gltf", "past.gltf"}) {
    auto refused = load_model(assets, cache, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(to_string(refused.error()), "model '" + std::string(name) +
                                              "': not a usable glTF model: the JSON nests "
                                              "deeper than 256 levels");
  }
  auto fine = load_model(assets, cache, "fine.gltf");
  EXPECT_TRUE(fine) << to_string(fine.error());
}

// Checks how a shader node's buffers, main code and textures are examined, and how each kind of
// failure is named.
TEST(VisualDraws, ChecksShaderNodes) {
  const std::string main_pass = "void mainImage(out vec4 c, in vec2 p) { c = vec4(speed); }";
  const std::string broken = "void mainImage(out vec4 c, in vec2 p) { c = nope; }";
  // The code goes between [[ and ]], Lua's long brackets, so it needs no escaping; it must not
  // contain ]] itself. The props are added after it and start with their own comma.
  auto shader = [&](const std::string& props) {
    return "return ui.shader { height = 120, inputs = { speed = 2 }, code = [[" + main_pass + "]]" +
           props + " }";
  };
  const AssetTable assets = {{"noise.png", png(256, 256)}, {"bad.png", "GIF89a"}};
  EXPECT_EQ(draw_failure(shader(", textures = { 'noise.png' }"), assets), "passed");
  auto second =
      run_draws(shader(", buffers = { [[" + main_pass + "]], [[" + broken + "]] }"), assets);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().which, RunError::Case::ShaderPass);
  // Buffers are numbered from 1. The first one here is sound, so the error must name the second.
  EXPECT_EQ(second.error().buffer, 2u);
  EXPECT_EQ(second.error().shader.line, 1);
  EXPECT_EQ(to_string(second.error()),
            "in shader buffer 2: shader line 1: " + second.error().shader.words);
  // The buffers are checked before the main code, which is not checked once a buffer fails.
  auto both = run_draws("return ui.shader { height = 120, code = [[" + broken +
                            "]], buffers = { [[" + broken + "]] } }",
                        assets);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().buffer, 1u);
  // Texture errors name the shader's textures property and carry no script line, because they are
  // found after the script has returned its node.
  EXPECT_EQ(draw_failure(shader(", textures = { 'missing.png' }"), assets),
            "shader textures: no asset named 'missing.png' (this visual has bad.png, noise.png)");
  EXPECT_EQ(draw_failure(shader(", textures = { 'bad.png' }"), assets),
            "shader textures: 'bad.png': not a PNG, JPEG, WebP, or Radiance HDR image");
}

}  // namespace

// A model's materials are simplified as they are read: the sRGB colour of the base colour, or of
// the emissive colour for a dark emitter, a glow of twice the emissive intensity up to 8, the
// roughness within 0.02..1, the opacity only for BLEND, and the glass and ior extensions.
TEST(VisualModel, MaterialsAreSimplifiedAsTheyAreRead) {
  // Swaps the triangle's whole material object for the given one, so each asset differs from the
  // others in its material alone.
  const auto with_material = [](std::string_view material) {
    return edited_triangle({{R"({"doubleSided":false})", material}});
  };
  // In glow and strong the base colour is black, so the colour must come from the emissive factor.
  // The glass entry goes outside two ranges on purpose, with a roughness of 0 and a metallic
  // factor of 2. The mask entry has an alpha of 0.25 but is not blended.
  AssetTable assets = {
      {"glow.gltf", with_material(R"({"pbrMetallicRoughness":{"baseColorFactor":[0,0,0,1]},)"
                                  R"("emissiveFactor":[1,0.5,0]})")},
      {"strong.gltf",
       with_material(
           R"({"pbrMetallicRoughness":{"baseColorFactor":[0,0,0,1]},)"
           R"("emissiveFactor":[1,0.5,0],"extensions":{"KHR_materials_emissive_strength":)"
           R"({"emissiveStrength":10}}})")},
      {"glass.gltf",
       with_material(R"({"pbrMetallicRoughness":{"baseColorFactor":[1,1,1,0.25],)"
                     R"("roughnessFactor":0,"metallicFactor":2},"alphaMode":"BLEND",)"
                     R"("doubleSided":true,"extensions":{"KHR_materials_transmission":)"
                     R"({"transmissionFactor":0.5},"KHR_materials_ior":{"ior":1.2}}})")},
      {"mask.gltf",
       with_material(R"({"pbrMetallicRoughness":{"baseColorFactor":[0.5,0.5,0.5,0.25]},)"
                     R"("alphaMode":"MASK"})")},
  };
  ModelCache cache;
  auto material_of = [&](const char* name) {
    auto model = load_model(assets, cache, name);
    EXPECT_TRUE(model) << name << ": " << (model ? "" : to_string(model.error()));
    // On a failed load a default material is returned, so the checks that follow fail by their
    // values and no missing model is dereferenced.
    return model ? (*model)->materials.front() : ModelMaterial{};
  };
  const auto glow = material_of("glow.gltf");
  // The emissive factor (1, 0.5, 0) is linear light. In sRGB 0.5 becomes about 0.735, which is 188
  // of 255 or BC, giving FFBC00.
  EXPECT_EQ(glow.color, 0xFFBC00u);
  EXPECT_FLOAT_EQ(glow.glow, 2.f);
  // Twice the strength of 10 would be 20, which is held to the upper bound of 8.
  EXPECT_FLOAT_EQ(material_of("strong.gltf").glow, 8.f);
  const auto glass = material_of("glass.gltf");
  EXPECT_EQ(glass.color, 0xFFFFFFu);
  EXPECT_FLOAT_EQ(glass.alpha, 0.25f);
  // A roughness of 0 is raised to the lower bound; the metallic factor of 2 is likewise cut to 1
  // in the next check.
  EXPECT_FLOAT_EQ(glass.roughness, 0.02f);
  EXPECT_FLOAT_EQ(glass.metal, 1.f);
  EXPECT_FLOAT_EQ(glass.glass, 0.5f);
  EXPECT_FLOAT_EQ(glass.ior, 1.2f);
  EXPECT_TRUE(glass.double_sided);
  const auto mask = material_of("mask.gltf");
  EXPECT_EQ(mask.color, 0xBCBCBCu);
  // The material's mode is MASK, not BLEND, so its 0.25 is ignored and it stays fully opaque.
  EXPECT_FLOAT_EQ(mask.alpha, 1.f);
  EXPECT_FLOAT_EQ(mask.glow, 0.f);
}

// A "data:" URI is read by its own rules whatever its media type: a buffer's bytes after
// ";base64," (or after "data:" without it), an image's bytes after ";base64," — kept as given
// when they decode, left empty when they do not — in a glTF text and in a binary container.
TEST(VisualModel, ReadsEveryDataUriByItsOwnRules) {
  std::string positions;
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) {
    char b[4];
    std::memcpy(b, &v, 4);
    positions.append(b, 4);
  }
  const std::string payload = util::base64_encode(positions);
  // Inserts an images list ahead of the accessors. Its second entry always points to far.png,
  // which is not embedded, so the tests can check that such an image keeps its place in the list
  // with empty bytes.
  const auto with_image = [](std::string document, const std::string& uri) {
    document.replace(document.find(R"("accessors")"), 0,
                     R"("images":[{"uri":")" + uri + R"("},{"uri":"far.png"}],)");
    return document;
  };
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 ";
  AssetTable assets = {
      {"plain.gltf", triangle_gltf("data:" + payload)},
      // Bytes past the byteLength are not used.
      {"long.gltf", triangle_gltf("data:application/octet-stream;base64," +
                                  util::base64_encode(positions + std::string(4, '\0')))},
      {"typed.gltf", triangle_gltf("data:model/x-thing;base64," + payload)},
      {"image.gltf", with_image(triangle_gltf("data:text/plain;base64," + payload),
                                "data:image/webp;base64," + util::base64_encode(webp))},
      {"badimage.gltf", with_image(triangle_gltf(), "data:image/png;base64,@@not base64@@")},
  };
  // An image in a buffer view that lies past its buffer's end is kept without bytes; one inside
  // keeps the view's bytes.
  std::string outside = triangle_gltf();
  // The two images refer to the buffer views 1 and 2, which the next replacement adds; the
  // document is not complete until both edits are done.
  outside.replace(outside.find(R"("accessors")"), 0,
                  R"("images":[{"bufferView":1,"mimeType":"image/png"},{"bufferView":2}],)");
  const std::string one_view = R"("bufferViews":[{"buffer":0,"byteLength":36}])";
  // The buffer has 36 bytes. View 1 would run from 30 to 50, past the end, while view 2 covers
  // bytes 12 to 16 and lies inside.
  outside.replace(outside.find(one_view), one_view.size(),
                  R"("bufferViews":[{"buffer":0,"byteLength":36},)"
                  R"({"buffer":0,"byteOffset":30,"byteLength":20},)"
                  R"({"buffer":0,"byteOffset":12,"byteLength":4}])");
  assets["outside.gltf"] = outside;
  std::string bin_json =
      with_image(triangle_gltf("data:image/webp;base64,"), "data:image/x;base64,QUJD");
  // Removes the placeholder address along with its key and leading comma. A buffer without a uri
  // takes its bytes from the container's binary chunk.
  bin_json.erase(bin_json.find(R"(,"uri":"data:image/webp;base64,")"),
                 std::string(R"(,"uri":"data:image/webp;base64,")").size());
  assets["image.glb"] = glb(bin_json, positions);
  ModelCache cache;
  // Each variant must load and yield its one triangle, even where an image cannot be read: a bad
  // image does not refuse the model.
  for (const char* name : {"plain.gltf", "long.gltf", "typed.gltf", "image.gltf", "badimage.gltf",
                           "image.glb", "outside.gltf"}) {
    auto model = load_model(assets, cache, name);
    ASSERT_TRUE(model) << name << ": " << to_string(model.error());
    EXPECT_EQ((*model)->triangles.size(), 1u) << name;
    const auto& images = (*model)->images;
    // The name is wrapped in a string_view because comparing a const char* with a literal would
    // compare addresses, not text.
    if (std::string_view(name) == "image.gltf") {
      ASSERT_EQ(images.size(), 2u);
      EXPECT_EQ(*images[0], webp);
      EXPECT_EQ(*images[1], "");
    }
    if (std::string_view(name) == "badimage.gltf") {
      ASSERT_EQ(images.size(), 2u);
      // The address has the right form, but its text is not Base64, so the image stays in the list
      // without bytes.
      EXPECT_EQ(*images[0], "");
    }
    if (std::string_view(name) == "outside.gltf") {
      ASSERT_EQ(images.size(), 2u);
      EXPECT_EQ(*images[0], "");
      // These four bytes are the second corner's x coordinate, since each corner takes 12 bytes.
      EXPECT_EQ(*images[1], positions.substr(12, 4));
    }
    if (std::string_view(name) == "image.glb") {
      ASSERT_EQ(images.size(), 2u);
      EXPECT_EQ(*images[0], "ABC");
    }
  }
}

}  // namespace rovedizi::visual
