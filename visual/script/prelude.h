#pragma once

// The `ui` library's script part: the node constructors and the pure helpers, compiled as the
// chunk "ui" in every fresh VM.

namespace rovedizi::visual::script {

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
function ui.series(i) return "chart" .. math.tointeger(((i - 1) % 6) + 1) end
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
return ui
)lua";

}  // namespace rovedizi::visual::script
