/*
 * Runs short Lua scripts that return views and checks what the reader makes of them: the exact
 * text of a refusal, the case of the error, or the shape of the tree. Most tests are tables of a
 * view and its expected answer, which view_failure sends through run_script, so a refusal is
 * compared as the run reports it. view_error makes the same run but hands back the error itself,
 * for tests that look at its fields. The tree test drives a Vm and read_view directly and so has
 * to release the references it receives. The last test pins the node and depth limits from both
 * sides.
 */
#include <gtest/gtest.h>

#include "visual/run.h"
#include "visual/script/view_reader.h"
#include "visual/script/vm.h"

namespace rovedizi::visual {
namespace {

// Reduces a run to one string so that tables can compare it: the word "passed" for a success,
// otherwise the error's text. "passed" therefore covers the whole run and not just the view read,
// and a row that expects it fails with the actual refusal in the output.
std::string view_failure(std::string_view script) {
  // The seed text is the same for every call, and the asset table and the flag are created anew,
  // so no row can influence the next one.
  auto result = run_script(script, seed_of("v:view"), std::make_shared<AssetTable>(),
                           std::make_shared<std::atomic<bool>>(false));
  return result ? std::string("passed") : to_string(result.error());
}

// The run's failure, which must be the view read's.
RunError view_error(std::string_view script) {
  // The run is set up exactly as in view_failure, so a script gives the same error through either
  // helper.
  auto result = run_script(script, seed_of("v:view"), std::make_shared<AssetTable>(),
                           std::make_shared<std::atomic<bool>>(false));
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns RunError.
  EXPECT_FALSE(result) << script;
  // After an unexpected success there is no error to take, and calling error() on an expected that
  // holds a value is undefined. The default RunError keeps the helper going, and the check on the
  // case can then report as well.
  RunError error = result ? RunError{} : result.error();
  // The callers go on to read the view member, which describes the failure only when the case is
  // View. The error's text is printed so that a failure elsewhere in the run can be recognised.
  EXPECT_EQ(error.which, RunError::Case::View) << to_string(error);
  return error;
}

// Each view is returned as a node; the answer is the reader's first refusal.
TEST(VisualViewReader, ChecksPropsOfEveryKind) {
  // Limits are tried on both sides: 8000 letters pass and 8001 are refused, 500 table rows pass
  // and 501 are refused. The text limit counts bytes although its message says characters: the
  // euro sign takes 3 bytes in UTF-8, so 2700 of them make 8100 bytes and are refused. The two
  // rows with 2000 strings of 100000 bytes describe 200 million bytes in total, yet must end in
  // the ordinary length or count message.
  const std::pair<std::string, std::string> cases[] = {
      // the allowed-props check and its three suffixes
      {"ui.column { padding = 4 }",
       "ui.column has no 'padding': visuals have no containers, fills, borders, or shadows: lay "
       "content directly on the chat with gap, ui.rule(), and type"},
      {"ui.text { 'a', fontSize = 3 }",
       "ui.text has no 'fontSize': text always renders in Rovedizi's interface font; size it with "
       "size = xs, sm, body, lg, xl, or 2xl"},
      {"ui.row { spacing = 2 }",
       "ui.row has no 'spacing' (it takes gap, align, justify, wrap, hover, on_click)"},
      {"ui.rule { x = 1 }", "ui.rule has no 'x'"},
      {"ui.row { grow = 'yes' }", "ui.row 'grow' must be true or false"},
      {"ui.column { gap = 'wide' }", "ui.column 'gap': expected number, got string"},
      {"ui.column { align = 'middle', justify = 'between', width = 3000, key = 'k' }", "passed"},
      {"ui.row { justify = 'around' }", "unknown alignment 'around': use start, center, or end"},
      // text and spans
      {"ui.text { 'a', 5, true, false, ui.span { 'b', 1, weight = 600 } }", "passed"},
      {"ui.text { ui.text 'inner' }", "ui.text children must be strings or ui.span { ... }"},
      {"ui.text { { 'a', 'b' } }", "ui.text children must be strings or ui.span { ... }"},
      {"ui.text { string.rep('a', 8000) }", "passed"},
      {"ui.text { string.rep('a', 8001) }", "ui.text is over 8000 characters"},
      {"ui.text { string.rep('\\u{20AC}', 2700) }", "ui.text is over 8000 characters"},
      // A span's own error past the length limit comes first; a long list of long strings
      // fails with the length message.
      {"ui.text { string.rep('a', 8001), ui.span { 'b', weight = true } }",
       "ui.span 'weight' must be a number or a name"},
      {"ui.text { ui.span { string.rep('a', 8001) }, 'b', weight = true }",
       "ui.text is over 8000 characters"},
      {"(function() local s, t = string.rep('a', 100000), {} for i = 1, 2000 do t[i] = s end "
       "return ui.text(t) end)()",
       "ui.text is over 8000 characters"},
      {"ui.text { 'a', size = 16 }",
       "unknown text size '16': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"ui.text { 'a', size = 'md', weight = 450 }", "passed"},
      {"ui.text { 'a', weight = '600' }",
       "unknown weight '600': use 400-700 or regular, medium, semibold, bold"},
      {"ui.text { 'a', weight = true }", "ui.text 'weight' must be a number or a name"},
      {"ui.text { 'a', weight = 'bold\\0x' }",
       std::string("unknown weight 'bold") + '\0' +
           "x': use 400-700 or regular, medium, semibold, bold"},
      {"ui.text { ui.span { 'a', size = 'lg' } }",
       "ui.span has no 'size' (it takes weight, color, mono, italic)"},
      {"ui.text { 'a', color = 'Accent' }",
       "ui.text unknown color 'Accent': colors are theme tokens (text, muted, faint, accent, "
       "on-accent, success, warning, danger, border, chart1, chart2, chart3, chart4, chart5, "
       "chart6), so a visual reads on glass and opaque, light and dark"},
      {"ui.text { 'a', color = 5 }",
       "ui.text a color is a theme token name or ui.color/ui.mix, not a number"},
      {"ui.text { 'a', color = { token = 'accent' } }",
       "ui.text a color is a theme token name or ui.color/ui.mix, not a table"},
      {"ui.text { 'a', color = ui.mix('accent', 'chart03', 2) }", "passed"},
      {"ui.text { 'a', color = setmetatable({}, { __index = function() error('no') end }) }",
       "ui.text a color is a theme token name or ui.color/ui.mix, not a table"},
      {"ui.text { 'a', color = ui.mix('accent', 'nope') }",
       "ui.text unknown color 'nope': colors are theme tokens (text, muted, faint, accent, "
       "on-accent, success, warning, danger, border, chart1, chart2, chart3, chart4, chart5, "
       "chart6), so a visual reads on glass and opaque, light and dark"},
      {"ui.text { 'a', color = '#ff0000' }",
       "ui.text unknown color '#ff0000': colors are theme tokens (text, muted, faint, accent, "
       "on-accent, success, warning, danger, border, chart1, chart2, chart3, chart4, chart5, "
       "chart6), so a visual reads on glass and opaque, light and dark"},
      {"ui.text { 'a', color = { __color = true, token = {} } }",
       "ui.text expected string, got table"},
      {"ui.text { 'a', color = { __color = true, token = 'accent', alpha = 'x' } }",
       "ui.text expected number, got string"},
      // stat and table
      {"ui.stat { value = 182, label = 'p95', delta = '-3%', tone = 'success' }", "passed"},
      {"ui.stat { value = {} }", "ui.stat 'value' must be a string"},
      {"ui.table { columns = { 'Region', { label = 'p95', align = 'end', tooltip = 'x' } }, "
       "rows = { { 'eu', 12 }, { false, { ui.text 'a', ui.text 'b' } } } }",
       "passed"},
      {"ui.table { columns = { { align = 'up' } } }",
       "unknown alignment 'up': use start, center, or end"},
      {"ui.table { rows = 'x' }", "ui.table 'rows': expected table, got string"},
      {"ui.table { rows = { 'x' } }", "ui.table 'rows': expected table, got string"},
      {"ui.table { rows = { { ui.span 'x' }, 5 } }", "ui.table 'rows': expected table, got number"},
      {"ui.table { rows = { { ui.span 'x' } } }",
       "ui.span goes inside ui.text { ... }, not directly in a layout"},
      {"ui.table { rows = ui.map(ui.range(500), function(i) return { i } end) }", "passed"},
      {"ui.table { rows = ui.map(ui.range(501), function(i) return { i } end) }",
       "ui.table has more than 500 rows; summarize or paginate"},
      {"ui.table { rows = { { true } } }",
       "a view child must be a ui node or a string, not a boolean"},
      // charts
      {"ui.chart { series = { { values = { 1, 2 } } } }", "passed"},
      {"ui.chart { type = 'pie', series = {} }",
       "ui.chart has unknown type 'pie': use bar, line, area, or scatter (draw anything else "
       "with ui.canvas)"},
      {"ui.chart { }", "ui.chart needs series = { { name = ..., values = { ... } } }"},
      {"ui.chart { type = 'line', series = { { values = {} } } }",
       "ui.chart needs values in its series"},
      {"ui.chart { type = 'scatter', series = { { values = { 1 } } } }",
       "ui.chart of type scatter needs series with points = { {x, y}, ... }"},
      {"ui.chart { type = 'scatter', series = { { points = { { 1, 2 }, { x = 3, y = 4 } } } } }",
       "passed"},
      {"ui.chart { type = 'scatter', series = { { points = { { x = 'a' } } } } }",
       "expected number, got string"},
      {"ui.chart { x = ui.range(2001), series = { { values = { 1 } } } }",
       "ui.chart has more than 2,000 categories"},
      {"ui.chart { series = { { values = ui.range(2001) } } }",
       "ui.chart has more than 2,000 categories"},
      {"ui.chart { type = 'scatter', series = { { points = ui.map(ui.range(20001), function(i) "
       "return { i, i } end) } } }",
       "ui.chart has more than 20,000 values in a series"},
      {"ui.chart { series = { { values = { 1, 'x' } } } }", "expected number, got string"},
      {"ui.chart { series = { { values = { 1, 'x' } }, 5 } }",
       "ui.chart 'series': expected table, got number"},
      {"ui.chart { series = { { values = { 1 }, label = 'a' } } }",
       "ui.chart series has no 'label' (it takes name, values, points, color)"},
      {"ui.chart { series = { { values = { 1 }, color = 'chart7' } } }",
       "ui.chart series unknown color 'chart7': colors are theme tokens (text, muted, faint, "
       "accent, on-accent, success, warning, danger, border, chart1, chart2, chart3, chart4, "
       "chart5, chart6), so a visual reads on glass and opaque, light and dark"},
      {"ui.chart { series = { { values = { 1 } } }, legend = 1 }",
       "ui.chart 'legend' must be true or false"},
      // controls
      {"ui.link { url = 'example.com' }", "ui.link url must be http(s)"},
      {"ui.link { url = 'HTTPS://example.com' }", "ui.link url must be http(s)"},
      {"ui.button { label = 'a', on_click = function() end, primary = 1 }",
       "ui.button 'primary' must be true or false"},
      {"ui.tabs { options = {}, on_change = function() end }", "ui.tabs needs options = { ... }"},
      {"ui.slider { min = 0/0, on_change = function() end }", "ui.slider 'min' must be a number"},
      {"ui.slider { max = 0/0, value = 'x', on_change = function() end }",
       "ui.slider 'value': expected number, got string"},
      // drawing surfaces
      {"ui.canvas { draw = function() end }",
       "ui.canvas needs height (in pixels, 40-720); its width is the reply column's"},
      {"ui.canvas { height = 100 }", "ui.canvas needs draw = function(...) end"},
      {"ui.canvas { height = 100, draw = {} }", "ui.canvas 'draw' must be a function"},
      {"ui.scene { height = 100, draw = function(s) s:point { 0, 0, 0 } end, camera = { zoom = 'x' "
       "} }",
       "expected number, got string"},
      {"ui.scene { camera = { pitch = 'x' } }", "expected number, got string"},
      {"ui.shader { code = 'x', inputs = { 5 }, height = 'x' }",
       "ui.shader input '1' is not a usable GLSL name"},
      {"ui.shader { height = 100 }",
       "ui.shader needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)"},
      {"ui.shader { height = 100, code = 1 }", "ui.shader 'code' must be a string of GLSL"},
      {"ui.shader { code = 'x', buffers = { 'a', 'b', 'c', 'd', 'e' } }",
       "ui.shader takes at most 4 buffers"},
      {"ui.shader { code = 'x', buffers = { 1 } }",
       "ui.shader 'buffers' is a list of GLSL strings"},
      {"ui.shader { code = 'x', buffers = { 'a', 'b', 'c', 'd', 'e', 5 } }",
       "ui.shader 'buffers' is a list of GLSL strings"},
      {"(function() local s, t = string.rep('a', 100000), {} for i = 1, 2000 do t[i] = s end "
       "return ui.shader { code = 'x', textures = t } end)()",
       "ui.shader takes at most 4 textures"},
      {"ui.shader { code = 'x', textures = { {} } }",
       "ui.shader 'textures' is a list of asset names"},
      {"ui.shader { code = 'x', blend = 'Alpha' }",
       "ui.shader 'blend' is \"alpha\", \"light\", or \"opaque\""},
      {"ui.shader { code = 'x', inputs = { speed = 'fast' } }",
       "ui.shader 'inputs' maps names to numbers"},
      {"ui.shader { code = 'x', inputs = { iTime = 1 } }",
       "ui.shader input 'iTime' is not a usable GLSL name"},
      {"local i = {} for k = 1, 17 do i['v' .. k] = k end return ui.shader { code = 'x', inputs = "
       "i }",
       "ui.shader takes at most 16 inputs"},
  };
  // The reader stops at its first refusal, so rows with two faults pin the order of the checks.
  // Six buffers ending in a number report the wrong type and not the count. A scene without height
  // or draw reports its camera's pitch. A slider whose max is NaN and whose value is 'x' reports
  // the value. A series list ending in 5 reports that 5, although the first series already holds a
  // bad value. Reordering checks in the reader changes these answers.
  for (const auto& [view, expected] : cases) {
    // A row is normally an expression and is wrapped in a function that returns it. A row that
    // starts with "local " is a whole chunk with its own return, which would be a syntax error
    // after "return", so it runs as written and hands over the node itself instead of a function.
    const std::string script =
        view.starts_with("local ") ? view : "return function() return " + view + " end";
    // Both sides are std::string, so the comparison covers the full length. The weight 'bold\0x'
    // needs this: Lua reads \0 as a zero byte followed by x, and a comparison of C strings would
    // stop after "bold".
    EXPECT_EQ(view_failure(script), expected) << view;
  }
}

// Table columns, chart series and their scatter points, and cameras are read through their
// metatables; every other props table is read raw.
TEST(VisualViewReader, ReadsTheListedFieldsThroughMetatables) {
  // A marker for the row whose __index never returns. It is not the expected text: the loop below
  // recognises it and checks the error's case and the budget message instead.
  const std::string endless = "time budget";
  // meta { ... } yields an empty table whose fields exist only behind __index, so a row shows
  // which way a field is read. A bogus align inside it is refused, which proves the metatable was
  // consulted. The canvas made the same way is told that it needs height although the fields hold
  // 100, which proves that its props are read raw.
  const std::pair<std::string, std::string> cases[] = {
      {"ui.table { columns = { meta { align = 'bogus' } } }",
       "unknown alignment 'bogus': use start, center, or end"},
      {"ui.table { columns = { meta { label = {} } } }", "expected string, got table"},
      {"ui.chart { series = { meta { values = { 'x' } } } }", "expected number, got string"},
      {"ui.chart { type = 'scatter', series = { meta { points = { { 1, 2 } } } } }", "passed"},
      {"ui.chart { type = 'scatter', series = { { points = { meta { x = 'a', y = 1 } } } } }",
       "expected number, got string"},
      {"ui.scene { height = 100, camera = meta { yaw = 'a' }, draw = function(s) s:point({0, 0, "
       "0}) "
       "end }",
       "expected number, got string"},
      {"ui.canvas(meta { height = 100, draw = function() end })",
       "ui.canvas needs height (in pixels, 40-720); its width is the reply column's"},
      {"ui.table { columns = { setmetatable({}, { __index = function() error('no columns') end }) "
       "} }",
       "visual:2: no columns"},
      {"ui.table { columns = { setmetatable({}, { __index = function() while true do end end }) } "
       "}",
       endless},
  };
  for (const auto& [view, expected] : cases) {
    const std::string script =
        "local function meta(fields) return setmetatable({}, { __index = fields }) end\n"
        "return function() return " +
        view + " end";
    if (expected == endless) {
      // Without a limit on the time spent inside __index this row would hang the test. The error
      // must arrive as Raised, with TimeBudget inside it, and not as a refusal of the column.
      auto failed = view_error(script);
      EXPECT_EQ(failed.view.which, script::ViewError::Case::Raised) << view;
      EXPECT_EQ(failed.view.raised.which, script::VmError::Case::TimeBudget) << view;
      // The outer error must add nothing to the budget message: no node prefix and no position in
      // the script.
      EXPECT_EQ(to_string(failed), script::kTimeBudgetText) << view;
    } else {
      EXPECT_EQ(view_failure(script), expected) << view;
    }
  }
}

// A refusal, a word outside its vocabulary, a value that is not a colour and a metatable's error
// are told apart by their case.
TEST(VisualViewReader, NamesTheCaseOfEachRefusal) {
  using Case = script::ViewError::Case;
  // These scripts are complete chunks and run unwrapped. The two colour rows belong together: a
  // number and an unknown name both give Color, so a misspelt token is not reported as Word the
  // way a misspelt alignment is.
  const std::pair<std::string, Case> cases[] = {
      {"return { __kind = 'widget' }", Case::Refused},
      {"return ui.row { justify = 'around' }", Case::Word},
      {"return ui.text { 'a', color = 5 }", Case::Color},
      {"return ui.text { 'a', color = 'Accent' }", Case::Color},
      {"return ui.table { columns = { setmetatable({}, { __index = function() error('no') end }) "
       "} }",
       Case::Raised},
  };
  for (const auto& [script, which] : cases)
    EXPECT_EQ(view_error(script).view.which, which) << script;
  // A colour error has two layers. The outer one keeps the node's prefix with its trailing space,
  // ready to be put before the message, and the inner one says what was wrong with the value.
  auto color = view_error("return ui.text { 'a', color = 'Accent' }").view;
  EXPECT_EQ(color.refusal, "ui.text ");
  // This Word is the colour error's own case, one level below the Color case of the view error.
  EXPECT_EQ(color.color.which, script::ColorError::Case::Word);
  // The name is kept as the script spelled it, with its capital A, so the message can quote it.
  EXPECT_EQ(color.color.word.word, "Accent");
}

// The tree's shape, written as kind[children]; a text node shows its text.
void describe(const ViewNode& node, std::string& out) {
  out += node.kind;
  // A text node with an empty label shows as plain "text", without a colon.
  if (node.kind == "text" && !node.label.empty()) out += ":" + node.label;
  // A node without children gets no brackets, so an empty column reads "column" and not
  // "column[]".
  if (node.children.empty()) return;
  out += "[";
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    // The space goes before every child but the first, which gives "column[text:a rule]" with no
    // trailing blank.
    if (i > 0) out += " ";
    describe(node.children[i], out);
  }
  out += "]";
}

// One node returned is the root; anything else sits in an implicit column. false entries are
// skipped, a nil ends the children, plain lists flatten into their parent and a number or a
// string becomes a text node.
TEST(VisualViewReader, BuildsTheTreeFromNodesListsAndPlainValues) {
  // The helpers above give back errors only. To see the tree, this test creates the Vm itself and
  // calls read_view on it.
  auto vm = script::Vm::create(std::make_shared<std::atomic<bool>>(false));
  // ASSERT ends the test here, because the lambda below dereferences vm without checking it.
  ASSERT_TRUE(vm);
  auto shape = [&](const std::string& view) {
    auto value = (*vm)->run_chunk("return " + view, std::chrono::seconds(5));
    if (!value) return std::string("error");
    // The value is released straight after the read and before the result is looked at, so a
    // refused view gives up its reference too. The tree can still be described afterwards, because
    // its nodes are C++ values.
    auto read = script::read_view(**vm, *value);
    (*vm)->release(*value);
    if (!read) return script::to_string(read.error());
    std::string out;
    describe(read->root, out);
    // A successful read passes ownership of the handler references to its caller, which has to
    // release them while the Vm still exists.
    for (auto ref : read->handlers) (*vm)->release(ref);
    return out;
  };
  // The row with nil in the middle loses its 'b', because a nil ends the list, while false in the
  // same place is merely skipped. The list returned by ui.map leaves no node of its own: its two
  // spaces stand directly beside the rule. A view of nil still has a root, the empty implicit
  // column.
  const std::pair<std::string, std::string> cases[] = {
      {"ui.row { ui.text 'a' }", "row[text:a]"},
      {"{ ui.text 'a', ui.rule() }", "column[text:a rule]"},
      {"nil", "column"},
      {"ui.column { ui.text 'a', false, ui.text 'b' }", "column[text:a text:b]"},
      {"ui.column { ui.text 'a', nil, ui.text 'b' }", "column[text:a]"},
      {"ui.column { ui.rule(), ui.map({ 1, 2 }, function(v) return ui.space {} end), 42, 'hi' }",
       "column[rule space space text:42 text:hi]"},
      {"ui.column { true }", "a view child must be a ui node or a string, not a boolean"},
  };
  for (const auto& [view, expected] : cases) EXPECT_EQ(shape(view), expected) << view;
}

TEST(VisualViewReader, CountsNodesAndDepth) {
  // 4000 strings become 4000 text nodes, exactly the limit. The column put around a returned list
  // is not counted, otherwise this would already be refused.
  EXPECT_EQ(
      view_failure("local t = {} for i = 1, 4000 do t[i] = 'x' end return function() return t end"),
      "passed");
  // The same list inside an explicit ui.column makes 4001 nodes, one too many.
  EXPECT_EQ(view_failure("local t = {} for i = 1, 4000 do t[i] = 'x' end return ui.column(t)"),
            "the view has more than 4000 nodes; summarize or paginate the data");
  // Wrapping an empty table 48 times puts the innermost one 48 levels below the outermost, which
  // equals kMaxDepth. Plain lists add no node to the tree, but they do count as depth.
  EXPECT_EQ(
      view_failure("local v = {} for i = 1, 48 do v = { v } end return function() return v end"),
      "passed");
  // One more wrap gives level 49 and is refused, although the view still contains no node at all.
  // This bounds the reader's recursion for input that the node limit would not stop.
  EXPECT_EQ(
      view_failure("local v = {} for i = 1, 49 do v = { v } end return function() return v end"),
      "the view nests too deeply");
}

}  // namespace
}  // namespace rovedizi::visual
