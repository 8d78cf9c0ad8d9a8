// The per-run extension Pi loads with "--extension": it bridges the engine's MCP server into
// Pi's tools (ROVEDIZI_PI_MCP) and, for a chat that must be asked first, holds the listed tools
// (ROVEDIZI_PI_GATE) until the user confirms them through Pi's own confirm question.
#include "harness/pi/rpc.h"

namespace rovedizi::harness::pi {

namespace {

// Requests in the script share the pending map, keyed by a rising id. Reply, timeout, abort and
// connection failure all end in settle, which clears the timer, the abort listener and the map
// entry; a late reply then finds no entry and is dropped. Tool calls get 660,000 ms, other
// requests 15,000 ms. fail walks a copy of the map because each reject deletes from it. close sets
// child to null and connect replaces it, so the current() test keeps an old server's exit from
// rejecting requests made to a newer one. The text must not contain the raw string's closing
// delimiter.
constexpr std::string_view kScript =
    R"JS(// Per-run Rovedizi delegation bridge. No global settings or packages are modified.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const config = process.env.ROVEDIZI_PI_MCP ? JSON.parse(process.env.ROVEDIZI_PI_MCP) : null;
const gated = process.env.ROVEDIZI_PI_GATE ? JSON.parse(process.env.ROVEDIZI_PI_GATE) : [];

let child = null;
let lines = null;
let nextId = 0;
const pending = new Map();

function fail(error) {
  for (const entry of [...pending.values()]) entry.reject(error);
}

function close() {
  fail(new Error("Rovedizi MCP connection closed"));
  if (lines) lines.close();
  lines = null;
  if (child) child.kill();
  child = null;
}

function write(message) {
  child.stdin.write(JSON.stringify(message) + "\n");
}

function rpc(method, params, signal) {
  return new Promise((resolve, reject) => {
    if (!child || !child.stdin.writable) return reject(new Error("Rovedizi MCP is not connected"));
    if (signal && signal.aborted) return reject(new Error("Rovedizi MCP request cancelled"));
    const id = ++nextId;
    const limit = method === "tools/call" ? 660000 : 15000;
    let timer = null;
    let onAbort = null;
    const settle = (fn, value) => {
      clearTimeout(timer);
      if (signal && onAbort) signal.removeEventListener("abort", onAbort);
      pending.delete(id);
      fn(value);
    };
    timer = setTimeout(() => settle(reject, new Error(`Rovedizi MCP ${method} timed out`)), limit);
    pending.set(id, {
      resolve: (v) => settle(resolve, v),
      reject: (e) => settle(reject, e),
    });
    if (signal) {
      onAbort = () => {
        try {
          write({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: id } });
        } catch {}
        settle(reject, new Error("Rovedizi MCP request cancelled"));
      };
      signal.addEventListener("abort", onAbort, { once: true });
    }
    try {
      write({ jsonrpc: "2.0", id, method, params });
    } catch (error) {
      settle(reject, error);
    }
  });
}

function connect() {
  close();
  const server = spawn(config.command, config.args || [], {
    env: { ...process.env, ...(config.env || {}) },
    stdio: ["pipe", "pipe", "inherit"],
  });
  child = server;
  const current = () => child === server;
  server.on("error", (error) => current() && fail(error));
  server.on("exit", () => current() && fail(new Error("Rovedizi MCP server exited")));
  server.stdin.on("error", (error) => current() && fail(error));
  lines = createInterface({ input: server.stdout });
  lines.on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    const entry = message && pending.get(message.id);
    if (!entry) return;
    if (message.error) entry.reject(new Error(message.error.message));
    else entry.resolve(message.result);
  });
}

function describe(name, input) {
  if (name === "bash") return ["Allow Pi to run this command?", String(input?.command ?? "")];
  return [`Allow Pi to ${name} this file?`, String(input?.path ?? "")];
}

export default function (pi) {
  if (gated.length > 0) {
    pi.on("tool_call", async (event, ctx) => {
      if (!gated.includes(event.toolName)) return undefined;
      const [title, message] = describe(event.toolName, event.input);
      let allowed = false;
      try {
        allowed = await ctx.ui.confirm(title, message);
      } catch {
        allowed = false;
      }
      if (allowed === true) return undefined;
      return { block: true, reason: `The user did not allow this ${event.toolName} call.` };
    });
  }
  if (!config) return;
  pi.on("session_start", async () => {
    try {
      connect();
      await rpc("initialize", {
        protocolVersion: "2024-11-05",
        capabilities: {},
        clientInfo: { name: "rovedizi-pi", version: "1" },
      });
      write({ jsonrpc: "2.0", method: "notifications/initialized" });
      const listed = await rpc("tools/list", {});
      for (const tool of listed.tools || []) {
        pi.registerTool({
          name: `${config.name}_${tool.name}`,
          label: `Rovedizi: ${tool.name}`,
          description: tool.description || "",
          parameters: tool.inputSchema,
          async execute(_id, params, signal) {
            const answer = await rpc("tools/call", { name: tool.name, arguments: params }, signal);
            if (answer && answer.isError) {
              const texts = (answer.content || [])
                .filter((item) => item && item.type === "text")
                .map((item) => item.text);
              throw new Error(texts.length > 0 ? texts.join("\n") : "Rovedizi tool failed");
            }
            return { content: answer.content, details: answer.structuredContent || {} };
          },
        });
      }
    } catch (error) {
      close();
      throw error;
    }
  });
  pi.on("session_shutdown", () => close());
  process.once("exit", () => close());
}
)JS";

}  // namespace

// The view refers to a string literal and stays valid for the whole program. When Pi calls the
// script's exported function, the gate is set up first and works without an MCP server; a confirm
// that throws or returns anything but true blocks the call. With a server configured, session
// start runs in a fixed order: connect, initialize, the initialized notification, tools/list, then
// one registered tool per listed entry, prefixed with the server's configured name. A failure on
// the way closes the connection and is rethrown. A tool result marked isError becomes a thrown
// error carrying its joined text items.
std::string_view bridge_script() {
  return kScript;
}

}  // namespace rovedizi::harness::pi
