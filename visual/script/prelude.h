/*
 * Holds Lua source text that builds a table of functions named `ui` and returns it as the chunk's
 * value. The node constructors come from one loop over a list of kinds, and each tags its props
 * table with `__kind`, so a node is an ordinary table and nothing is drawn here. Colours are
 * tables tagged with `__color` in the same manner. The remaining functions work from their
 * arguments and keep no state between calls. ui.fmt and ui.ticks check their arguments themselves
 * and raise errors through local helpers, which must be defined above them.
 */
#pragma once

// The `ui` library's script part: the node constructors and the pure helpers, compiled as the
// chunk "ui" in every fresh VM.

namespace rovedizi::visual::script {

// A constructor tags a plain table in place but wraps anything else, including a finished node, so
// ui.text("hi") gives { "hi" } with its kind. The helpers raise errors at level 3 because they sit
// one call below ui.fmt or ui.ticks; another call in between would blame the wrong line.
// ui.fmt(-12.34, { prefix = "$" }) picks one decimal and puts the sign first: "-$12.3".
// ui.ticks(0, 10) has a raw step of 2 and returns 0, 2, 4, 6, 8, 10.
inline constexpr const char* kPrelude = R"lua(
local ui = {}
local kinds = { "column", "row", "grid", "text", "span", "rule", "space", "stat", "table",
  "chart", "canvas", "scene", "shader", "button", "tabs", "toggle", "slider", "link" }
for _, kind in ipairs(kinds) do
  ui[kind] = function(props)
    if type(props) ~= "table" or rawget(props, "__kind") ~= nil then
      props = { props }
    end
    props.__kind = kind
    return props
  end
end
function ui.color(token, alpha) return { __color = true, token = token, alpha = alpha } end
function ui.mix(a, b, t) return { __color = true, token = a, mix = b, t = t } end
function ui.series(i)
  local n = ((i - 1) % 6) + 1
  return "chart" .. (math.tointeger(n) or n)
end
function ui.state(initial)
  if initial then return initial end
  return {}
end
function ui.scale(d0, d1, r0, r1)
  local span = d1 - d0
  if span == 0 then span = 1 end
  return function(v) return r0 + (v - d0) / span * (r1 - r0) end
end
function ui.clamp(v, lo, hi) return math.max(lo, math.min(hi, v)) end
function ui.lerp(a, b, t) return a + (b - a) * t end
function ui.map(list, f)
  local out = {}
  for i, v in ipairs(list) do out[i] = f(v, i) end
  return out
end
function ui.range(a, b, step)
  if b == nil then a, b = 1, a end
  local out = {}
  for v = a, b, step or 1 do out[#out + 1] = v end
  return out
end
-- A refused argument of ui.fmt or ui.ticks, raised at the script's call.
local function bad_argument(position, value, target, detail)
  local text = "bad argument #" .. position .. ": error converting Lua " .. type(value) .. " to " .. target
  if detail then text = text .. " (" .. detail .. ")" end
  error(text, 3)
end
local function numeric(v)
  if type(v) == "number" or type(v) == "string" then return tonumber(v) end
  return nil
end
local coercible = "expected number or string coercible to number"
local function option_text(opts, name)
  local v = opts[name]
  if v == nil then return "" end
  if type(v) == "number" then return tostring(v) end
  if type(v) ~= "string" then error("expected string, got " .. type(v), 3) end
  return v
end
function ui.fmt(n, opts)
  local v = numeric(n)
  if v == nil then bad_argument(1, n, "number", coercible) end
  if opts ~= nil and type(opts) ~= "table" then bad_argument(2, opts, "table") end
  opts = opts or {}
  local prefix, unit = option_text(opts, "prefix"), option_text(opts, "unit")
  local given = opts.decimals
  if given ~= nil and numeric(given) == nil then
    error("expected number, got " .. type(given), 2)
  end
  local decimals
  if given ~= nil then
    local d = numeric(given)
    if d ~= d then d = 0 end
    if d < 0 then d = 0 elseif d > 6 then d = 6 end
    decimals = math.tointeger(d >= 0 and math.floor(d) or math.ceil(d))
  elseif math.abs(v) >= 100 or v == math.floor(v) then
    decimals = 0
  elseif math.abs(v) >= 10 then
    decimals = 1
  else
    decimals = 2
  end
  local text
  if v ~= v then text = "NaN"
  elseif v == math.huge then text = "inf"
  elseif v == -math.huge then text = "-inf"
  else text = string.format("%." .. decimals .. "f", v) end
  local sign = ""
  if text:sub(1, 1) == "-" then sign, text = "-", text:sub(2) end
  local whole, fraction = text:match("^([^.]*)%.?(.*)$")
  local grouped = whole:reverse():gsub("(%d%d%d)", "%1,"):reverse()
  if grouped:sub(1, 1) == "," then grouped = grouped:sub(2) end
  local space = (unit ~= "" and unit:sub(1, 1) ~= "%") and " " or ""
  local out = sign .. prefix .. grouped
  if fraction ~= "" then out = out .. "." .. fraction end
  return out .. space .. unit
end
function ui.ticks(lo, hi, count)
  local a, b = numeric(lo), numeric(hi)
  if a == nil then bad_argument(1, lo, "number", coercible) end
  if b == nil then bad_argument(2, hi, "number", coercible) end
  local n = 5
  if count ~= nil then
    n = numeric(count)
    if n == nil then bad_argument(3, count, "integer", coercible) end
    if n ~= n or n <= -1 or n >= 2 ^ 64 or n ~= math.floor(n) then
      bad_argument(3, count, "integer", "out of range")
    end
  end
  if n < 2 then n = 1 end
  -- A NaN would slip through math.min and math.max.
  if a ~= a or b ~= b or math.abs(a) == math.huge or math.abs(b) == math.huge then return {} end
  local mn, mx = math.min(a, b), math.max(a, b)
  if mx - mn < 2.220446049250313e-16 then return { mn } end
  local raw = (mx - mn) / n
  local mag = 10 ^ math.floor(math.log(raw, 10))
  local r = raw / mag
  local step = mag * (r < 1.5 and 1 or r < 3 and 2 or r < 7 and 5 or 10)
  local d = math.max(-math.floor(math.log(step, 10)), 0)
  local p = 10 ^ d
  local function round(x) if x >= 0 then return math.floor(x + 0.5) end return math.ceil(x - 0.5) end
  local out, c, top = {}, step * math.ceil(mn / step), mx + step * 1e-9
  while c <= top and #out < 100 do
    local tick = round(p * (step * round(c / step))) / p
    out[#out + 1] = math.tointeger(tick) or tick
    c = c + step
  end
  return out
end
return ui
)lua";

}  // namespace rovedizi::visual::script
