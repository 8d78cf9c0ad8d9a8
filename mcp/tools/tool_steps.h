#pragma once

// The two ways a tool step ends its call early, for tool coroutines returning
// std::expected<…, engine::ToolError>: an argument that does not read ("invalid arguments: "
// and the text of its ArgError), and a failed awaited step (its error unchanged). The awaited
// value is named first, as g++ 12 needs.

#define TRY_ARG(name, expr)                                     \
  auto name = (expr);                                           \
  if (!name)                                                    \
  co_return std::unexpected(::rovedizi::mcp::engine::ToolError( \
      "invalid arguments", ::rovedizi::util::KeptError(std::move(name.error()))))

#define TRY_STEP(name, expr)   \
  auto name = co_await (expr); \
  if (!name) co_return std::unexpected(::rovedizi::mcp::engine::ToolError(std::move(name.error())))
