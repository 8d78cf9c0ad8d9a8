/*
 * Runs small Luau scripts through `run_script` and compares what comes back: the printed lines and
 * interaction count of a run that passes, or the single error line of one that fails. Most tests
 * go through two helpers, one keeping the whole result and one reducing it to text, so a table of
 * script and expected line covers many refusals at once. The stop test works on the VM directly,
 * because it needs a thread that acts while the script is looping. The last groups feed scripts
 * that would run for ages and check that the time budget or the stop flag ends them.
 */
#include "visual/run.h"

#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include "visual/script/vm.h"

extern "C" {
#include <lua.h>
}

namespace rovedizi::visual {
namespace {

using script::kTimeBudgetText;

// Every run here gets an empty asset table and the seed of one fixed id, so random numbers are the
// same from run to run. Without a `stop` argument the pointer is empty, and a fresh flag set to
// false takes its place; a test passes its own flag only when the stop itself is under test.
std::expected<VisualRunResult, RunError> run(std::string_view script,
                                             std::shared_ptr<std::atomic<bool>> stop = {}) {
  return run_script(script, seed_of("v:test"), std::make_shared<AssetTable>(),
                    stop ? stop : std::make_shared<std::atomic<bool>>(false));
}

// Turns either outcome into text. A script that unexpectedly succeeds yields "passed", so a case
// in a table of errors then fails with a readable mismatch instead of reading the error of a
// result that has none.
std::string failure(std::string_view script) {
  auto result = run(script);
  return result ? std::string("passed") : to_string(result.error());
}

TEST(VisualRun, AcceptsAViewFunctionOrANodeAndCollectsPrintedLines) {
  // The view has one button, so one interaction is replayed: the first render prints 0, the
  // handler adds 1, and the render after it prints 1. The test reads the first two lines and the
  // last one, leaving the number of renders between them open. A nil argument prints as empty
  // text, which is why two tabs stand side by side in the first line. The final check returns a
  // bare node instead of a function.
  auto result = run(R"(
print("top", 5, 2.5, nil, true)
local state = ui.state({ n = 0 })
return function()
  print("render", state.n)
  return ui.column { ui.text("count " .. state.n), ui.button { label = "Add", on_click = function() state.n = state.n + 1 end } }
end)");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->checked_interactions, 1u);
  ASSERT_GE(result->printed.size(), 3u);
  EXPECT_EQ(result->printed[0], "top\t5\t2.5\t\ttrue");
  EXPECT_EQ(result->printed[1], "render\t0");
  EXPECT_EQ(result->printed.back(), "render\t1");
  EXPECT_TRUE(run("return ui.column { ui.text 'hi' }"));
}

TEST(VisualRun, RefusesWithTheFirstErrorAndItsLine) {
  // The expected position counts lines of the script itself, so a leading newline moves the error
  // to `visual:2`. The entry that tests for `warn`, `os` and the like returns 5 on purpose: when
  // all those globals are nil it reaches the message about a number, and if one existed it would
  // say 'present'. The entries that take the second result of `pairs` check that iteration does
  // not hand out a writable library table.
  const std::pair<std::string, std::string> cases[] = {
      {"local x = ", "visual:1: unexpected symbol near <eof>"},
      {"local x = 1",
       "the script must end with `return function() return ui.column { ... } end` (or "
       "return a node)"},
      {"return 'hi'", "the script returned a string; return a view function or a ui node"},
      {"return 5", "the script returned a number; return a view function or a ui node"},
      {"ui.x = 1\nreturn ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"\nmath.pi = 3\nreturn ui.column {}", "visual:2: attempt to modify a readonly table"},
      {"_G.x = 1 return ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"local s = string.rep('x', 100 * 1024 * 1024) return ui.column {}",
       "the script used more than 64 MB"},
      {"while true do end", kTimeBudgetText},
      {"return { __kind = 'widget' }", "unknown node 'widget'"},
      {"return ui.column { ui.span 'x' }",
       "ui.span goes inside ui.text { ... }, not directly in a layout"},
      {"local t = {} for i = 1, 4001 do t[i] = 'x' end return ui.column(t)",
       "the view has more than 4000 nodes; summarize or paginate the data"},
      {"return ui.button { on_click = function() end }", "ui.button needs label"},
      {"return ui.button { label = 'Go' }", "ui.button needs on_click = function(...) end"},
      {"return ui.button { label = 'Go', on_click = function() error('broken') end }",
       "after pressing 'Go': visual:1: broken"},
      {"return ui.button { label = 'Spin', on_click = function() while true do end end }",
       "after pressing 'Spin': " + std::string(kTimeBudgetText)},
      {"return ui.slider { min = 0/0, on_change = function() end }",
       "ui.slider 'min' must be a number"},
      {"return function() return { true } end",
       "a view child must be a ui node or a string, not a boolean"},
      {"collectgarbage() return ui.column {}",
       "visual:1: collectgarbage called with invalid option"},
      {"collectgarbage('count', 1.5) return ui.column {}",
       "visual:1: bad argument #2 to 'collectgarbage' (number has no integer representation)"},
      {"require('x') return ui.column {}", "visual:1: require is not supported in this context"},
      {"if warn or coroutine or os or debug or io or buffer or vector then error('present') end "
       "return 5",
       "the script returned a number; return a view function or a ui node"},
      {"local f = loadstring(string.dump(print)) return ui.column {}",
       "visual:1: attempt to call a nil value (field 'dump')"},
      {"local _, m = pairs(math) m.random = print return ui.column {}",
       "visual:1: attempt to modify a readonly table"},
      {"local _, g = pairs(_G) g.ui = {} return ui.column {}",
       "visual:1: attempt to modify a readonly table"},
      {"local _, s = pairs(getmetatable('')) s.__index = {} return ui.column {}",
       "visual:1: attempt to modify a readonly table"},
      {"rawset(ui, 'x', 1) return ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"rawset(_G, 'ui', {}) return ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"setmetatable(ui, {}) return ui.column {}", "visual:1: cannot change a protected metatable"},
  };
  // The script is streamed as the failure message, since the loop gives every case the same line
  // in the test's output.
  for (const auto& [script, expected] : cases) EXPECT_EQ(failure(script), expected) << script;
}

TEST(VisualRun, ReplaysControlsInPreOrderAtMost24) {
  // The strip starts on "b", so the other options are selected first, in order, and then "b"
  // again: a, c, b. The toggle gets the opposite of its value, and the slider gets its maximum
  // before its minimum. That makes 3 + 1 + 2 = 6 interactions, in the order in which the controls
  // stand in the tree.
  auto result = run(R"(
local s = ui.state({ tab = "b", on = false, v = 5 })
return function()
  return ui.column {
    ui.tabs { options = { "a", "b", "c" }, value = s.tab, on_change = function(t) print("tab " .. t) s.tab = t end },
    ui.toggle { label = "Dark", value = s.on, on_change = function(v) print("toggle " .. tostring(v)) end },
    ui.slider { label = "Size", min = 1, max = 9, on_change = function(v) print("slider " .. v) end },
  }
end)");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->checked_interactions, 6u);
  EXPECT_EQ(result->printed, (std::vector<std::string>{"tab a", "tab c", "tab b", "toggle true",
                                                       "slider 9", "slider 1"}));
  // Thirty buttons give more interactions than the limit. The surplus is left out without an
  // error, so the run still passes and reports 24.
  auto many = run(R"(
local list = {}
for i = 1, 30 do list[i] = ui.button { label = "b" .. i, on_click = function() end } end
return ui.column(list))");
  ASSERT_TRUE(many) << to_string(many.error());
  EXPECT_EQ(many->checked_interactions, 24u);
}

// A script of exactly the source limit runs; one byte more is refused before it runs.
TEST(VisualRun, AcceptsExactlyTheSizeLimit) {
  // The body ends by opening a Luau comment, so the filler changes the script's length and nothing
  // else. The body is 22 bytes long, which leaves 262,122 bytes of 'x' to reach the limit exactly.
  const std::string body = "return ui.column {}\n--";
  std::string script = body + std::string(kScriptLimit - body.size(), 'x');
  ASSERT_EQ(script.size(), 262'144u);
  auto fitting = run(script);
  EXPECT_TRUE(fitting) << to_string(fitting.error());
  script += 'x';
  EXPECT_EQ(failure(script), "the script is over 256 KB");
}

// Each entry follows its path in the tree of the moment: a node now at the path has its own
// handler called with the entry's argument, and a node without a handler there is skipped and not
// counted.
TEST(VisualRun, ReplaysEachEntryOnTheTreeAsTheEntriesBeforeLeftIt) {
  // The first tree gives ten entries: the row, Hide, Old, Last, the toggle, two for the slider and
  // three for the tabs. Pressing Hide changes the tree under the entries still waiting. At the
  // second place a slider now stands where the button Old was; its handler is called with a
  // button's argument, which is none, hence "new nil". At the third place there is only text, so
  // that entry is dropped.
  auto result = run(R"(
local s = ui.state({ gone = false })
return function()
  local kids = {}
  kids[1] = ui.column { on_click = function() print("row") end,
    ui.button { label = "Hide", on_click = function() print("hide") s.gone = true end } }
  if s.gone then
    kids[2] = ui.slider { on_change = function(v) print("new " .. tostring(v)) end }
    kids[3] = ui.text "gone"
  else
    kids[2] = ui.button { label = "Old", on_click = function() print("old") end }
    kids[3] = ui.button { label = "Last", on_click = function() print("last") end }
  end
  kids[4] = ui.toggle { label = "On", value = true, on_change = function(v) print("toggle " .. tostring(v)) end }
  kids[5] = ui.slider { min = 1, max = 9, on_change = function(v) print("slider " .. v) end }
  kids[6] = ui.tabs { options = { "A", "B" }, value = "Z", on_change = function(t) print("tab " .. t) end }
  return ui.column(kids)
end)");
  ASSERT_TRUE(result) << to_string(result.error());
  // "row" comes before "hide" because a parent is replayed before its children. The strip's value
  // "Z" is not among its options, so both options are selected and the strip is then put back to
  // "Z".
  EXPECT_EQ(result->printed,
            (std::vector<std::string>{"row", "hide", "new nil", "toggle false", "slider 9",
                                      "slider 1", "tab A", "tab B", "tab Z"}));
  // Ten entries less the one whose place no longer has a handler.
  EXPECT_EQ(result->checked_interactions, 9u);

  // A control without a label is named by its kind, as in "a row" or "a slider", and one with a
  // label by that label. The second script passes at the maximum of 1 and fails only at 0, so its
  // message shows that the minimum comes second. The third gives no range, and its handler
  // receives 1 as the maximum.
  const std::pair<std::string, std::string> cases[] = {
      {"return ui.row { on_click = function() error('x') end }",
       "after clicking a row: visual:1: x"},
      {"return ui.slider { min = 0, max = 1, on_change = function(v) if v < 1 then error('low') "
       "end "
       "end }",
       "after moving a slider to its minimum: visual:1: low"},
      {"return ui.slider { label = 'Size', on_change = function(v) error('at ' .. v) end }",
       "after moving Size to its maximum: visual:1: at 1"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(failure(script), expected) << script;
}

// A long tab strip is replayed by its options in order up to the 24th interaction, the selected
// one left out; a strip of many long options passes.
TEST(VisualRun, ReplaysTheFirstOptionsOfALongTabStrip) {
  // The first strip uses up all 24 interactions, so the second adds none and only has to be read.
  // Its 2000 options are one string of 100,000 bytes, which would come to 200 million bytes if
  // each option held its own copy.
  auto result = run(R"(
local options = {}
for i = 1, 30 do options[i] = "o" .. i end
local long = string.rep("x", 100000)
local many = {}
for i = 1, 2000 do many[i] = long end
return ui.column {
  ui.tabs { options = options, value = "o3", on_change = function(t) print(t) end },
  ui.tabs { options = many, on_change = function() end },
})");
  ASSERT_TRUE(result) << to_string(result.error());
  std::vector<std::string> expected{"o1", "o2"};
  // o1 and o2 are followed by o4 to o25, since o3 is the selected option: 2 + 22 = 24 lines. Going
  // back to o3 would come after o30, beyond the limit.
  for (int i = 4; i <= 25; ++i) expected.push_back("o" + std::to_string(i));
  EXPECT_EQ(result->printed, expected);
  EXPECT_EQ(result->checked_interactions, 24u);
}

// What the controls hand their handlers follows from their props as read: a tab strip without
// a value selects its first option, a toggle without one is off, a slider's maximum is at least
// its minimum plus 2^-52 and its options and labels may be numbers.
TEST(VisualRun, ControlsHandTheirHandlersTheValuesTheirPropsMake) {
  // The slider with only a minimum of 10 prints "ten true" twice: its maximum becomes 10 + 2^-52,
  // which a double rounds back to 10. With a minimum and maximum of 0 the same addition gives
  // 2^-52, which is distinct from 0, hence "max" and then "min". The numeric options 1 and 2 reach
  // the handler as strings. The value 5 outside its range and the negative step do not change what
  // the handlers receive.
  auto result = run(R"(
return ui.column {
  ui.tabs { options = { "p95", "p99" }, on_change = function(t) print("tab " .. t) end },
  ui.tabs { options = { 1, 2 }, value = 2, on_change = function(t) print("num " .. type(t) .. " " .. t) end },
  ui.toggle { on_change = function(v) print("toggle " .. tostring(v)) end },
  ui.slider { min = 10, on_change = function(v) print("ten " .. tostring(v == 10)) end },
  ui.slider { min = 0, max = 0, value = 5, on_change = function(v) print("zero " .. (v == 2 ^ -52 and "max" or v == 0 and "min" or tostring(v))) end },
  ui.slider { min = 0, max = 100, step = -1, on_change = function(v) print("hundred " .. v) end },
})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed,
            (std::vector<std::string>{"tab p99", "tab p95", "num string 1", "num string 2",
                                      "toggle true", "ten true", "ten true", "zero max", "zero min",
                                      "hundred 100", "hundred 0"}));
  // A numeric label is written as text in the name of the interaction.
  EXPECT_EQ(failure("return ui.button { label = 5, on_click = function() error('x') end }"),
            "after pressing '5': visual:1: x");
}

TEST(VisualRun, RandomNumbersRepeatOnEveryRender) {
  // The two draws can only match if the generator starts from the same seed at the top level and
  // again for the render. The wide range makes a chance match about one in a million. There are no
  // controls to replay, so the view is rendered once and exactly two lines are printed.
  auto result = run(R"(
print(math.random(1, 1000000))
return function() print(math.random(1, 1000000)) return ui.column {} end)");
  ASSERT_TRUE(result) << to_string(result.error());
  ASSERT_EQ(result->printed.size(), 2u);
  EXPECT_EQ(result->printed[0], result->printed[1]);
}

TEST(VisualRun, RunsLuauSyntax) {
  // The loop skips even numbers, so the total is 1 + 3 + 5 + 7 + 9 = 25. The literals with an
  // underscore and in binary add up to 1,000,005, and the compound assignment through an index
  // turns 1 into 3. The quotient 10 / 2 prints as 5, without a decimal part.
  auto result = run(R"(
type Point = { x: number, y: number }
local total: number = 0
for i = 1, 10 do
  if i % 2 == 0 then continue end
  total += i
end
local names = { "a", "b" }
for i, name in names do
  print(`{i}: {name}`)
end
local function add(a: number, b: number): number
  return a + b
end
local counts = { a = 1 }
local function bump() counts["a"] *= 3 end bump()
local big = 1_000_000 + 0b101
print(total, add(2, 3), big, 10 / 2, counts.a)
return function() return ui.column { ui.text(`total {total}`) } end)");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed, (std::vector<std::string>{"1: a", "2: b", "25\t5\t1000005\t5\t3"}));
  // `rfind` with position 0 tests for a prefix, so only the reported line is fixed here and the
  // wording of the syntax error stays open.
  EXPECT_EQ(failure("local x = 1\nlocal y = = 2\nreturn ui.column {}").rfind("visual:2:", 0), 0u);
}

TEST(VisualRun, RunsIfExpressionsRepeatContinueAndJoinsNumbersAsLuau) {
  auto result = run(R"(
local n = 3
local a = if n > 2 then "big" else "small"
local b = if n > 5 then 1 elseif n > 2 then nil else 3
local c = { w = if n == 3 then false else true, if n == 1 then "x" else if n == 3 then "y" else "z" }
print(a, b, c.w, c[1], (if n then 10 else 20) + 1)
local i, seen = 0, ""
repeat
  i += 1
  local twice = i * 2
  if i == 2 then continue end
  local label = "#" .. i
  seen ..= label
until twice >= 8
print(seen)
local half = 10 / 2
print(half .. "", "x" .. 2.5, 1 + 1.0 .. "|" .. -(3.0), #"ab" .. 2 ^ 2, ("%d"):format(4) .. 0.5 * 2)
local t = setmetatable({}, { __concat = function(l, r) return "meta" end })
print(t .. 1, 7 // 1 .. "", math.floor(2.0) .. "", loadstring("return 10 / 4 * 2 .. '!'")())
print(string.format("%s|%5s|%-3s|%%s|%d|%s|%s", half, 1.0, 2, 3, 0.5, "x"), ("%.1f %s"):format(2, 3.0))
print(pcall(function() return string.format("%d", 2.5) end))
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed,
            (std::vector<std::string>{"big\t\tfalse\ty\t11", "#1#3#4", "5\tx2.5\t2|-3\t24\t41",
                                      "meta\t7\t2\t5!", "5|    1|2  |%s|3|0.5|x\t2.0 3",
                                      "false\tvisual:21: bad argument #2 to 'format' "
                                      "(number has no integer representation)"}));
}

TEST(VisualRun, OffersTheLuauLibraryAndCompilesTextOnly) {
  // Text that starts with the escape character and "Lua" carries the header of a precompiled
  // chunk; `loadstring` must answer nil and an error string for it. The assignment to `x` shows
  // where globals go: the script can read its own `x`, yet `_G.x` stays nil and a direct write to
  // `_G` is refused. `unpack` stands last in its call, so all three of its values are printed.
  auto result = run(R"(
print(_VERSION, typeof(1), typeof("s"), bit32.band(12, 10), bit32.lshift(1, 4), bit32.bnot(0))
print(table.find({ "a", "b" }, "b"), #string.split("a,b,c", ","), math.clamp(5, 1, 3), math.round(2.5))
local chunk, err = loadstring(string.char(27) .. "Lua")
print(chunk == nil, type(err))
local f = loadstring("return 1 + 1")
print(f(), tostring(4.0), 7 // 2, io == nil, os == nil, debug == nil, coroutine == nil)
print(collectgarbage("count") > 0, collectgarbage("count", 2) > 0)
x = 1
print(x, _G.x == nil, pcall(function() _G.y = 1 end))
print(gcinfo() > 0, table.getn({ 1, 2 }), table.maxn({ 1, [7] = 2, x = 3 }), unpack({ 1, 2, 3 }))
print(table.foreachi({ "a", "b" }, function(i, v) if v == "b" then return i end end),
  table.foreach({ k = 5 }, function(k, v) return k .. v end))
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed, (std::vector<std::string>{
                                 "Luau 0.740\tnumber\tstring\t8\t16\t4294967295", "2\t3\t3\t3",
                                 "true\tstring", "2\t4\t3\ttrue\ttrue\ttrue\ttrue", "true\ttrue",
                                 "1\ttrue\tfalse\tvisual:10: attempt to modify a readonly "
                                 "table",
                                 "true\t2\t7\t1\t2\t3", "2\tk5"}));
}

// Reading a library through pairs still sees all of it, and rawset still writes the
// script's own tables.
TEST(VisualRun, ReadOnlyLibrariesIterateAndOwnTablesTakeRawWrites) {
  // The keys are walked both by a `for` loop and by calling the iterator by hand, so the triple
  // that `pairs` returns must work in both forms. `pi` has to turn up exactly once. `rawset`
  // returns the table it wrote to, which allows indexing its result directly.
  auto result = run(R"(
local names = {}
for name, value in pairs(math) do if name == "pi" then names[#names + 1] = value end end
local n = 0
for _ in pairs(ui) do n += 1 end
local f, s, k = pairs(string)
local first = f(s, k)
local own = rawset({}, "a", 1)
print(#names, names[1] == math.pi, n > 20, type(first), own.a, rawset(own, 2, "b")[2])
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed, (std::vector<std::string>{"1\ttrue\ttrue\tstring\t1\tb"}));
}

// A table's __gc never runs, as in Luau: not during the run, where the budget hook is off inside
// a finalizer, and not when the state closes after the run, where no watchdog is left.
TEST(VisualRun, TableFinalizersNeverRun) {
  // The second loop makes 20,000 short-lived tables and keeps at most 64 of them, which gives the
  // collector work while the script still runs. The count must stay 0, yet the metatable must
  // still show its `__gc` field as a function.
  auto counted = run(R"(
local ran = 0
local mt = { __gc = function() ran += 1 end }
for i = 1, 2000 do setmetatable({}, mt) end
local keep = {}
for i = 1, 20000 do keep[i % 64 + 1] = { i } end
print(ran, type(getmetatable(setmetatable({}, mt)).__gc))
return ui.column {})");
  ASSERT_TRUE(counted) << to_string(counted.error());
  ASSERT_EQ(counted->printed, (std::vector<std::string>{"0\tfunction"}));
  // Three ways to attach a finalizer: a function set from the start, a placeholder `true` replaced
  // by a function after `setmetatable`, and one attached inside a render. Each would loop without
  // end, so if one ran as the state closed, the test would hang rather than report a mismatch.
  auto endless = run(R"(
setmetatable({}, { __gc = function() while true do end end })
local stuck = setmetatable({}, { __gc = true })
getmetatable(stuck).__gc = function() while true do end end
local forever = { __gc = function() while true do end end }
return function() setmetatable({}, forever) return ui.column {} end)");
  EXPECT_TRUE(endless) << to_string(endless.error());
}

// A printed line keeps at most its first 8 KiB, cut before a character, whatever its arguments.
TEST(VisualRun, PrintKeepsTheStartOfALongLine) {
  // The cap is 8192 bytes, and the cases approach it from both sides. With 8188 letters, a tab and
  // the three-byte euro sign the line is exactly 8192 and all of it stays. With 8189 letters it
  // would be 8193, so the whole sign goes and the tab remains. The byte 255 is not valid UTF-8 and
  // is written as a three-byte replacement, which no longer fits after 8191 letters; the "b"
  // behind it is dropped too, although it alone would fit.
  const std::string ab = std::string(script::kPrintedLineBytes, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::pair<std::string, std::string> cases[] = {
      // Far past the cap, yet quick to build within the run's time budget on a busy machine.
      {"print(string.rep('a', 256 * 1024))", ab},
      {"print(string.rep('a', 8190), '\\u{20AC}')", std::string(8190, 'a') + "\t"},
      {"print(string.rep('a', 8189), '\\u{20AC}')", std::string(8189, 'a') + "\t"},
      {"print(string.rep('a', 8188), '\\u{20AC}')", std::string(8188, 'a') + "\t" + euro},
      {"print(string.rep('a', 8191) .. '\\255b')", std::string(8191, 'a')},
      {"print(string.rep('a', 8192), 'b', 'c')", ab},
      {"print(string.rep('a', 8000), string.rep('b', 8000))",
       std::string(8000, 'a') + "\t" + std::string(191, 'b')},
      {"print(string.rep('a', 8192))", ab},
  };
  for (const auto& [call, line] : cases) {
    auto result = run(call + "\nreturn ui.column {}");
    ASSERT_TRUE(result) << to_string(result.error());
    ASSERT_EQ(result->printed.size(), 1u) << call;
    EXPECT_EQ(result->printed[0], line) << call;
  }
}

TEST(VisualRun, FormatsNumbersAndTicks) {
  // Without `decimals`, the digits shrink as the number grows: 3.14, 12.3, 1,234. The half in
  // 1234.5 goes to the even neighbour, the sign stands before the prefix, and nine decimals are
  // cut to six. A unit starting with "%" is joined directly, others after a space. The count given
  // to `ui.ticks` is a target: 4 yields six round values, and 1000 yields 100. A NaN or infinite
  // bound yields none. Series colours repeat after six, so 13 gives chart1 and 0 gives chart6.
  auto result = run(R"(
print(ui.fmt(1234.5), ui.fmt(3.14159), ui.fmt(12.34), ui.fmt(-0.5, { prefix = "$" }))
print(ui.fmt(42, { unit = "%" }), ui.fmt(1500, { unit = "ms" }), ui.fmt(2.5, { decimals = 9 }))
print(ui.fmt(999.99), ui.fmt(0), ui.fmt(-1234567.891), ui.fmt(50, { unit = "% used" }))
print(table.concat(ui.ticks(0, 100), " "), table.concat(ui.ticks(0, 1, 4), " "))
print(#ui.ticks(0, 1000, 1000), #ui.ticks(0 / 0, 1), table.concat(ui.ticks(0, 10, 0), " "))
print(#ui.ticks(0, 0 / 0), #ui.ticks(1 / 0, 0), table.concat(ui.ticks(0, 1, "2"), " "))
print(ui.series(0), ui.series(13), ui.scale(5, 5, 0, 100)(6), ui.series(2.5))
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed,
            (std::vector<std::string>{"1,234\t3.14\t12.3\t-$0.50", "42%\t1,500 ms\t2.500000",
                                      "1,000\t0\t-1,234,568\t50% used",
                                      "0 20 40 60 80 100\t0 0.2 0.4 0.6 0.8 1", "100\t0\t0 10",
                                      "0\t0\t0 0.5 1", "chart6\tchart1\t100\tchart2.5"}));
}

// The constructors only tag their props table; a table that is already a node is wrapped.
// Print keeps the first 200 lines of the whole run.
TEST(VisualRun, ConstructorsTagOrWrapAndPrintKeeps200Lines) {
  // `ui.text(p)` tags `p` itself and returns it. The second call finds it tagged already and puts
  // it inside a new node, so `again[1]` is `p`. `ui.map` stops at the first nil, which is why the
  // 4 behind the gap is missing from "11 22".
  auto result = run(R"(
local n = ui.text "a"
local c = ui.column(n)
print(c.__kind, c[1] == n, n.__kind, #c)
local p = { "x" }
local first = ui.text(p)
local again = ui.text(p)
print(first == p, again == p, again[1] == p, p.__kind, again.__kind)
local t = ui.text(5)
print(t[1], type(t[1]), #ui.row(), ui.state(false) ~= nil, ui.lerp(2, 4, 0.5), ui.clamp(9, 0, 5))
print(table.concat(ui.map({ 1, 2, nil, 4 }, function(v, i) return v * 10 + i end), " "))
print(table.concat(ui.range(3), " "), table.concat(ui.range(1, 10, 3), " "))
for i = 6, 300 do print(i) end
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  ASSERT_EQ(result->printed.size(), 200u);
  EXPECT_EQ(
      std::vector<std::string>(result->printed.begin(), result->printed.begin() + 6),
      (std::vector<std::string>{"column\ttrue\ttext\t1", "true\tfalse\ttrue\ttext\ttext",
                                "5\tnumber\t0\ttrue\t3\t5", "11 22", "1 2 3\t1 4 7 10", "6"}));
  // Five lines are printed before the loop, and the loop starts at 6, so each number equals its
  // own line number. The last line kept is therefore "200", and the numbers up to 300 are dropped
  // without an error.
  EXPECT_EQ(result->printed.back(), "200");
}

TEST(VisualRun, NativeHelpersRefuseUnreadableArgumentsAtTheCallingLine) {
  const std::string coercible = " (expected number or string coercible to number)";
  const std::pair<std::string, std::string> cases[] = {
      {"ui.fmt({})", "visual:2: bad argument #1: error converting Lua table to number" + coercible},
      {"ui.fmt()", "visual:2: bad argument #1: error converting Lua nil to number" + coercible},
      {"ui.fmt(1, 5)", "visual:2: bad argument #2: error converting Lua number to table"},
      {"ui.fmt(1, { prefix = {} })", "visual:2: expected string, got table"},
      {"ui.fmt(1, { decimals = true })", "visual:2: expected number, got boolean"},
      {"ui.ticks('a', 1)",
       "visual:2: bad argument #1: error converting Lua string to number" + coercible},
      {"ui.ticks(0, {})",
       "visual:2: bad argument #2: error converting Lua table to number" + coercible},
      {"ui.ticks(0, 1, 1.5)",
       "visual:2: bad argument #3: error converting Lua number to integer (out of range)"},
      {"ui.ticks(0, 1, -1)",
       "visual:2: bad argument #3: error converting Lua number to integer (out of range)"},
      {"ui.ticks(0, 1, 2 ^ 64)",
       "visual:2: bad argument #3: error converting Lua number to integer (out of range)"},
      {"ui.ticks(0, 1, 'many')",
       "visual:2: bad argument #3: error converting Lua string to integer" + coercible},
  };
  for (const auto& [call, expected] : cases)
    EXPECT_EQ(failure("\n" + call + " return ui.column {}"), expected) << call;
  // The counterpart to the refusals: a numeric string serves as a number and a number as text.
  // "1234" with one decimal and the unit 5 becomes "1,234.0 5", and the prefix 2 before 3 gives
  // "23".
  auto read = run(R"(
print(ui.fmt("1234", { unit = 5, decimals = "1" }), ui.fmt(3, { prefix = 2 }))
return ui.column {})");
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(read->printed, (std::vector<std::string>{"1,234.0 5\t23"}));
}

TEST(VisualRun, PrintWritesEachValueByTheValueToTextRule) {
  // Numbers are rounded to at most four decimals and written without an exponent; a tiny negative
  // number rounds to "-0", keeping its sign. Tables and functions print their type name without an
  // address, so the output does not differ between runs. In the expected text the "b" is a
  // separate literal, because a hex escape in C++ would otherwise take it as another digit.
  auto result = run(R"(
print(12.5, 3.14159, 1 / 3, 1e20, 0.00001, -0.00001, 0 / 0, -1 / 0, 1e15, 999999999999999)
print({}, print, false, nil, "a\255b")
print()
return ui.column {})");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->printed, (std::vector<std::string>{
                                 "12.5\t3.1416\t0.3333\t100000000000000000000\t0\t-0\tNaN\t-inf\t"
                                 "1000000000000000\t999999999999999",
                                 "table\tfunction\tfalse\t\ta\xEF\xBF\xBD"
                                 "b",
                                 ""}));
}

// Each failure of a run and its one line, after the interaction that led to it when there is one.
TEST(VisualRun, EachFailureWritesItsLine) {
  using Case = RunError::Case;
  using Vm = script::VmError::Case;
  // Builds the errors by hand, so lines are covered that the scripts above do not produce. Buffer
  // 0 is the main pass and is written as "shader", and a shader line of 0 is left out of the text.
  // The 4096x2049 image has 8,392,704 pixels, one row more than the 8,388,608 allowed for HDR.
  const std::pair<RunError, std::string> cases[] = {
      {{.which = Case::TooLarge}, "the script is over 256 KB"},
      {{.which = Case::Script, .script = {Vm::OutOfMemory, {}}}, "the script used more than 64 MB"},
      {{.which = Case::Script,
        .after = "pressing 'Go'",
        .script = {Vm::Raised, "visual:1: broken"}},
       "after pressing 'Go': visual:1: broken"},
      {{.which = Case::Script, .script = {Vm::NotText, "table"}}, "error object is a table value"},
      {{.which = Case::NoView},
       "the script must end with `return function() return ui.column { ... } end` (or return a "
       "node)"},
      {{.which = Case::NotView, .type = "string"},
       "the script returned a string; return a view function or a ui node"},
      {{.which = Case::View, .view = std::string("unknown node 'x'")}, "unknown node 'x'"},
      {{.which = Case::View,
        .after = "selecting tab 'B'",
        .view = script::VmError{Vm::Stopped, {}}},
       "after selecting tab 'B': " + std::string(script::kStoppedText)},
      {{.which = Case::StaleHandler, .after = "switching 'On'"},
       "after switching 'On': stale handler"},
      {{.which = Case::CanvasDraw, .script = {Vm::TimeBudget, {}}},
       "in a canvas draw: " + std::string(kTimeBudgetText)},
      {{.which = Case::SceneDraw, .script = {Vm::Raised, "visual:3: x"}},
       "in a scene draw: visual:3: x"},
      {{.which = Case::NoGeometry},
       "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, s:point, "
       "s:model, s:sprite)"},
      {{.which = Case::SceneImage,
        .asset = "a.png",
        .image = {.which = ImageError::Case::Sides, .width = 0, .height = 5}},
       "in a scene draw: a.png: a 0x5 image; sides run 1 to 8192 pixels"},
      {{.which = Case::ShaderPass,
        .buffer = 2,
        .shader = {ShaderError::Case::Compile, 3, "'x' : undeclared identifier"}},
       "in shader buffer 2: shader line 3: 'x' : undeclared identifier"},
      {{.which = Case::ShaderPass, .shader = {ShaderError::Case::Invalid, 0, ""}},
       "shader: the module does not validate"},
      {{.which = Case::ShaderPass, .shader = {ShaderError::Case::Compile, 0, ""}},
       "shader: failed to compile"},
      {{.which = Case::ShaderAsset, .missing = {"n.png", {}}},
       "shader textures: no asset named 'n.png' (pass files in show_visual's assets)"},
      {{.which = Case::ShaderImage,
        .asset = "b.png",
        .image = {.which = ImageError::Case::Pixels, .width = 4096, .height = 2049, .hdr = true}},
       "shader textures: 'b.png': a 4096x2049 image; at most 8388608 pixels for HDR"},
      {{.which = Case::ShaderImage,
        .asset = "c.jpg",
        .image = {.which = ImageError::Case::Unreadable, .reason = "bad huffman code"}},
       "shader textures: 'c.jpg': unreadable image: bad huffman code"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

// The word a script gives once: the first give fulfils the promise, later ones do nothing.
struct Word {
  std::promise<void> promise;
  std::atomic<bool> given = false;
  // Setting a promise twice throws, and this is called both by the script and by the test itself.
  // The atomic exchange lets just the first caller through.
  void give() {
    if (!given.exchange(true)) promise.set_value();
  }
};

// The script tells when it is in its loop; the stop is set from another thread on that word,
// and the call's budget is too long to end it first.
TEST(VisualRun, AStopEndsARunningScript) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Uses the VM without `run_script`, since the test has to pass a native function into the script
  // and choose the budget itself.
  auto vm = script::Vm::create(stop);
  ASSERT_TRUE(vm) << to_string(vm.error());
  constexpr auto kLong = std::chrono::hours(1);
  // An endless loop that keeps catching its own errors still ends.
  auto looping = (*vm)->run_chunk(
      "return function(entered) entered() while true do pcall(function() while true do end end) "
      "end end",
      kLong);
  ASSERT_TRUE(looping) << to_string(looping.error());
  Word entered;
  // The thread starts after the last assertion that can leave the test early and is joined before
  // the next one. Destroying a thread that is still joinable would end the whole test program. It
  // holds `entered` by reference, so the join must also come before that object goes out of scope.
  std::thread stopper([&entered, stop] {
    entered.promise.get_future().wait();
    stop->store(true);
  });
  auto ended = (*vm)->call_pushed(
      *looping,
      [&entered](void* raw) {
        // Pushes the one argument of the script's function: a C closure that carries the address
        // of `entered` as light userdata. Lua does not own that memory; the object has to outlive
        // the call, which it does as a local of the test.
        auto* L = static_cast<lua_State*>(raw);
        lua_pushlightuserdata(L, &entered);
        lua_pushcclosure(
            L,
            [](lua_State* L) {
              static_cast<Word*>(lua_touserdata(L, lua_upvalueindex(1)))->give();
              return 0;
            },
            1);
        return 1;
      },
      kLong);
  // Must be read before the test gives the word itself on the next line, or it would be true even
  // when the script did not reach its loop.
  const bool told = entered.given;
  entered.give();  // lets the stopper end when the script failed before its word
  stopper.join();
  EXPECT_TRUE(told);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().which, script::VmError::Case::Stopped) << to_string(ended.error());
  EXPECT_EQ(to_string(ended.error()), script::kStoppedText);
}

// Each stuck line ends with the budget's error, at the top level and in a render.
void expect_each_ends_with_the_budget(std::span<const char* const> stuck_lines) {
  // The `return` after each stuck line matters for the entries wrapped in `pcall`: if the budget's
  // error could be caught there, the script would go on, return a valid node and be reported as
  // "passed". Each line is tried twice because the top level and a render are separate calls into
  // the VM.
  for (const char* stuck : stuck_lines) {
    const std::string top_level = std::string(stuck) + "\nreturn ui.column {}";
    EXPECT_EQ(failure(top_level), kTimeBudgetText) << stuck;
    const std::string in_a_render =
        std::string("return function()\n") + stuck + "\nreturn ui.column {} end";
    EXPECT_EQ(failure(in_a_render), kTimeBudgetText) << stuck;
  }
}

// Each stuck line ends at once with the stop's error when the stop is already set.
void expect_each_ends_with_a_stop(std::span<const char* const> stuck_lines) {
  // One flag serves all the runs, as a run only reads it. Both the outer and the inner case are
  // checked besides the text, so a stop is told apart from an exhausted budget.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  for (const char* stuck : stuck_lines) {
    auto result = run(std::string(stuck) + "\nreturn ui.column {}", stop);
    ASSERT_FALSE(result) << stuck;
    EXPECT_EQ(result.error().which, RunError::Case::Script) << stuck;
    EXPECT_EQ(result.error().script.which, script::VmError::Case::Stopped) << stuck;
    EXPECT_EQ(to_string(result.error()), script::kStoppedText) << stuck;
  }
}

// Patterns that backtrack for ages, through every function that runs the matcher: each ends with
// the budget's error, which pcall cannot catch.
const char* const kStuckInTheMatcher[] = {
    R"x(string.find(string.rep("a", 60), string.rep("a*", 25) .. "b"))x",
    R"x(string.match(string.rep("a", 60), string.rep("a-", 25) .. "b"))x",
    R"x(for w in string.gmatch(string.rep("a", 60), string.rep("a?", 40) .. string.rep("a", 40) .. "b") do end)x",
    R"x(string.gsub(string.rep("a", 60), string.rep("a*", 25) .. "b", "x"))x",
    R"x(("("):rep(200000):find("%b()"))x",
    R"x(string.find(string.rep("a", 4000000), string.rep("a", 2000000) .. "b", 1, true))x",
    R"x(pcall(string.find, string.rep("a", 60), string.rep("a*", 25) .. "b"))x",
};

// With 25 starred items over 60 letters and no "b" to finish on, the matcher tries the ways of
// dividing the letters among the items, far too many to complete. The unclosed parentheses cost a
// scan to the end from each of 200,000 starts, about 2 * 10^10 steps. The plain search compares up
// to two million bytes at each of about two million starts. All of this happens inside a single
// library call.
TEST(VisualRun, AScriptStuckInThePatternMatcherEndsWithItsBudget) {
  expect_each_ends_with_the_budget(kStuckInTheMatcher);
}

TEST(VisualRun, AStopEndsAScriptStuckInThePatternMatcher) {
  expect_each_ends_with_a_stop(kStuckInTheMatcher);
}

// Stock library loops over a count the script chooses, through every function that has one:
// each ends with the budget's error, which pcall cannot catch.
const char* const kStuckInALibraryLoop[] = {
    R"x(table.move({}, 1, 1e15, 2))x",
    R"x(table.move({}, 1, 1e15, 1e15 - 1))x",
    R"x(table.move({}, 1, 1e15, 2, {}))x",
    R"x(table.insert(setmetatable({}, { __len = function() return 1e15 end }), 1, 0))x",
    R"x(table.remove(setmetatable({}, { __len = function() return 1e15 end }), 1))x",
    R"x(table.sort(setmetatable({}, { __len = function() return 2^31 - 2 end, __index = rawlen })))x",
    R"x(table.sort(setmetatable({}, { __len = function() return 2^31 - 2 end }), rawequal))x",
    R"x(pcall(table.move, {}, 1, 1e15, 2))x",
    R"x(pcall(function() table.remove(setmetatable({}, { __len = function() return 1e15 end }), 1) end))x",
};

// The tables are empty and only claim a length, through an argument or `__len`, so the work lies
// in the count and not in stored data. The sort uses 2^31 - 2, the largest length the stock
// function accepts. Its elements would be nil, which `<` cannot compare; `rawlen` as `__index`
// supplies numbers instead, and `rawequal` as the comparison accepts nil.
TEST(VisualRun, AScriptStuckInALibraryLoopEndsWithItsBudget) {
  expect_each_ends_with_the_budget(kStuckInALibraryLoop);
}

TEST(VisualRun, AStopEndsAScriptStuckInALibraryLoop) {
  expect_each_ends_with_a_stop(kStuckInALibraryLoop);
}

TEST(VisualRun, RepeatsZeroLengthPiecesAtOnce) {
  // A loop over 10^15 empty pieces would use up the time budget although the result is empty, so
  // these calls must return without counting, both at the top level and in a render. The third
  // call checks that an ordinary repeat still puts the separator between pieces; its result is
  // also the assertion's message, so a wrong value would show in the failure.
  const char* script = R"x(
local a, b, c = string.rep("", 1e15), string.rep("", 1e15, ""), ("ab"):rep(3, "-")
assert(a == "" and b == "" and c == "ab-ab-ab", c)
return function()
  assert(string.rep("", 1e15) == "")
  return ui.text(a .. b .. c)
end)x";
  EXPECT_EQ(failure(script), "passed");
}

}  // namespace
}  // namespace rovedizi::visual
