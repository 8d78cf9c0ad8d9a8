// The Rovedizi Cursor shim: runs Cursor's agent through @cursor/sdk and speaks JSON lines with
// the engine. Operations arrive on stdin ({"op": "run" | "steer" | "user" | "interrupt" |
// "stop"}), events leave on stdout ({"ev": ...}); stderr is free text for the engine's log.
// Started as `node shim.mjs` (a chat run), `node shim.mjs models` (the model list) or
// `node shim.mjs login <store path>` (a browser sign-in that mints a key into that file).
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const API_KEYS_PAGE = "https://cursor.com/dashboard?tab=integrations";
const DEFAULT_SILENCE_MS = 600000;
const MAX_TIMER_MS = 2147483647;
const NATIVE_STEER_ONLY = process.env.ROVEDIZI_CURSOR_NATIVE_STEER_ONLY === "1";
const STATE_BASE = process.env.ROVEDIZI_CURSOR_STATE_DIR
  ? process.env.ROVEDIZI_CURSOR_STATE_DIR
  : path.join(os.homedir(), ".rovedizi", "cursor-state");
const MESSAGE_BOUNDARIES = new Set([
  "tool-call-started", "tool-call-completed", "thinking-delta", "thinking-completed",
  "step-started", "step-completed", "user-message-appended",
]);
const TRANSPORT_ERROR =
  /^(Error: RetriableError: (?!\[internal\]).+|Error: ConnectError: \[(unavailable|aborted|deadline_exceeded)\].*)$/;
const SERVER_ERROR = "Something went wrong communicating with the server. Please try again.";
const RECOVERY_ERROR = "The previous Rovedizi process stopped before completing this turn.";

// ---- process state ----

let sdk = null;
let agent = null;
let run = null;
let interrupted = false;
let stopping = false;
let closing = false;
let wakeStartup = null;
let ownedStore = null;
let ownerPath = null;
let receiptPath = null;
let chain = Promise.resolve();
let imageBudget = Infinity;
let silenceTimeoutMs = DEFAULT_SILENCE_MS;
let storeHandle = null;

let turnActive = false;
const activeTools = new Set();
const pendingSteers = [];
const steerDeliveries = new Set();
let steerPump = null;
// `preempting` lasts from a preemption to the end of the run it cancelled, however that run
// ends; `preemptedRun` stays, so the late updates of that run are still dropped.
let preempting = false;
let preemptedRun = null;
let currentModel = { id: "auto" };
let modelChanged = false;
let reply = null;
let replyOpen = false;
let streamedText = false;

// ---- output and exit ----

// Set once the "fatal" line is out: nothing follows it.
let silenced = false;

function out(object) {
  if (silenced) return;
  process.stdout.write(JSON.stringify(object) + "\n");
}

const SAFE_DETAIL = /^[A-Za-z0-9_.:-]{1,128}$/;

function formatError(error, requestId) {
  const message = errorText(error);
  const details = [];
  const code = error && typeof error === "object" ? error.code : undefined;
  if (typeof code === "string" && SAFE_DETAIL.test(code)) details.push("code=" + code);
  let id = error && typeof error === "object" ? error.requestId : undefined;
  if (!(typeof id === "string" && SAFE_DETAIL.test(id))) id = requestId;
  if (typeof id === "string" && SAFE_DETAIL.test(id)) details.push("requestId=" + id);
  return details.length ? `${message} [${details.join(", ")}]` : message;
}

// An error's message, the value itself when it is not an object, else a fixed text.
function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  if (error !== undefined && error !== null && typeof error !== "object") return String(error);
  return "Unknown Cursor SDK error";
}

function withAuthHint(text) {
  if (/api key|not authenticated|unauthorized/i.test(text)) {
    return `${text} — connect Cursor in Settings → Accounts (its login is separate from ` +
      `\`cursor-agent login\`), or set CURSOR_API_KEY from ${API_KEYS_PAGE}.`;
  }
  return text;
}

let shutdownPromise = null;

function shutdown() {
  if (shutdownPromise) return shutdownPromise;
  shutdownPromise = (async () => {
    closing = true;
    if (wakeStartup) wakeStartup();
    if (run) {
      try {
        await Promise.race([Promise.resolve(run.cancel()).catch(() => {}), sleep(1000)]);
      } catch {}
    }
    try {
      if (agent) await agent.close();
    } catch {}
    if (ownerPath) {
      try {
        fs.unlinkSync(ownerPath);
      } catch {}
    }
  })();
  return shutdownPromise;
}

let exiting = false;
let exitStatus = 0;

// A failure reported while an exit is under way still ends the process with its status.
async function exitAfterFlush(status) {
  exitStatus = Math.max(exitStatus, status);
  if (exiting) return;
  exiting = true;
  try {
    await shutdown();
  } catch {}
  const done = () => process.exit(exitStatus);
  if (process.stdout.writableLength === 0) done();
  else process.stdout.write("", done);
}

let fatalSent = false;

function fatal(error, requestId) {
  if (fatalSent) return;
  fatalSent = true;
  out({ ev: "fatal", message: typeof error === "string" ? error : formatError(error, requestId) });
  silenced = true;
  exitAfterFlush(1);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function harmlessSdkRejection(error) {
  if (error && typeof error.syscall === "string" && error.syscall.startsWith("spawn") &&
      Array.isArray(error.spawnargs) &&
      error.spawnargs.some((a) => typeof a === "string" &&
        (a.includes("dump_bash_state") || a.includes("dump_zsh_state") ||
         a.includes("__CURSOR_SANDBOX_ENV_RESTORE")))) {
    process.stderr.write("cursor shell spawn failed (ignored): " + formatError(error) + "\n");
    return true;
  }
  if (error instanceof Error && error.name === "WriteIterableClosedError") {
    process.stderr.write("cursor SDK wrote to a closed exec stream (ignored)\n");
    return true;
  }
  return false;
}

function onFailure(error) {
  setTimeout(() => process.exit(1), 2000).unref();
  try {
    fatal(error);
  } catch {
    process.exit(1);
  }
}

process.on("uncaughtException", onFailure);
process.on("unhandledRejection", (error) => {
  if (!harmlessSdkRejection(error)) onFailure(error);
});

// ---- files ----

function writeWhole(target, text, suffix = ".tmp-" + process.pid) {
  const temporary = target + suffix;
  fs.writeFileSync(temporary, text, { mode: 0o600 });
  fs.renameSync(temporary, target);
}

function readOptional(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (error) {
    if (error && error.code === "ENOENT") return null;
    throw error;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    if (error && error.code === "ESRCH") return false;
    throw error;
  }
}

// ---- models and sign-in ----

function reduceModel(item) {
  const variants = Array.isArray(item?.variants) ? item.variants : [];
  const first = variants.find((v) => v && v.isDefault === true);
  return {
    id: item?.id,
    displayName: item?.displayName,
    description: item?.description,
    parameters: item?.parameters,
    variants: first ? [first] : [],
  };
}

async function modelsMode() {
  try {
    const listed = await sdk.Cursor.models.list();
    const items = Array.isArray(listed) ? listed : Array.isArray(listed?.items) ? listed.items : [];
    out({ ev: "models", items: items.map(reduceModel) });
    await exitAfterFlush(0);
  } catch (error) {
    fatal("cursor model discovery failed: " + errorText(error));
  }
}

async function loginMode(storePath) {
  if (!storePath) {
    fatal("login mode needs a store path");
    return;
  }
  try {
    const result = await sdk.Cursor.auth.login({
      openBrowser: false,
      onUrl: (url) => out({ ev: "auth-url", url }),
      credentialStore: new sdk.FileCredentialStore(storePath),
      keyName: "rovedizi — " + os.hostname(),
    });
    const line = { ev: "logged-in" };
    if (typeof result?.email === "string") line.email = result.email;
    if (typeof result?.apiKeyExpiresAtMs === "number") line.expiresAtMs = result.apiKeyExpiresAtMs;
    out(line);
    await exitAfterFlush(0);
  } catch (error) {
    fatal("cursor login failed: " + errorText(error));
  }
}

// ---- conversation store ----

// The store a "by-agent" file names, links resolved, only when it is a folder directly inside
// STATE_BASE/agents: the file is anyone's to rewrite, and the store's owner writes into it.
function storeForResume(agentId) {
  const text = readOptional(path.join(STATE_BASE, "by-agent", agentId));
  if (text === null) return null;
  const dir = text.trim() ? realOrNull(text.trim()) : null;
  const agents = realOrNull(path.join(STATE_BASE, "agents"));
  if (!dir || !agents || path.dirname(dir) !== agents || !fs.statSync(dir).isDirectory()) {
    throw new Error(
      "Cursor conversation storage is missing; restore its state directory before resuming.");
  }
  return dir;
}

function realOrNull(file) {
  try {
    return fs.realpathSync(file);
  } catch {
    return null;
  }
}

async function claimStore(dir) {
  const marker = path.join(dir, ".rovedizi-owner.json");
  let owner = null;
  const text = readOptional(marker);
  if (text !== null) owner = JSON.parse(text);
  if (owner && typeof owner.pid === "number" && owner.pid !== process.pid) {
    if (typeof owner.parentPid === "number" && !alive(owner.parentPid)) {
      const deadline = Date.now() + 3500;
      while (Date.now() < deadline && fs.existsSync(marker) && alive(owner.pid)) await sleep(50);
    }
    if (fs.existsSync(marker) && alive(owner.pid)) {
      throw new Error(
        "This Cursor conversation is still running in another process. Stop that run before retrying.");
    }
  }
  writeWhole(marker, JSON.stringify({ pid: process.pid, parentPid: process.ppid }),
    "." + process.pid);
  ownedStore = dir;
  ownerPath = marker;
}

async function recoverInterruptedRun(store, agentId) {
  const doc = await store.agents.get(agentId);
  if (!doc) return;
  if (!doc.activeRunId && doc.status !== "running") return;
  let checkpoint = doc.latestCheckpoint;
  const now = Date.now();
  if (doc.activeRunId) {
    const previous = await store.runs.get(agentId, doc.activeRunId);
    if (previous && (previous.status === "queued" || previous.status === "running")) {
      await store.runs.update({ ...previous, status: "cancelled", endedAt: now, updatedAt: now,
        error: RECOVERY_ERROR });
    }
    if (previous?.latestCheckpointRef) checkpoint = previous.latestCheckpointRef;
  }
  await store.agents.update({ ...doc, status: "idle", activeRunId: null, updatedAt: now,
    latestCheckpoint: checkpoint });
}

// ---- receipts ----

async function savedUserMessages() {
  if (!agent || !storeHandle) return [];
  const doc = await storeHandle.agents.get(agent.agentId);
  if (!doc || !doc.latestCheckpoint) return [];
  const texts = [];
  for (let offset = 0; ; offset += 100) {
    const page = await sdk.Agent.messages.list(agent.agentId,
      { runtime: "local", cwd: doc.cwd, store: storeHandle, limit: 100, offset });
    if (!Array.isArray(page)) throw new Error("Cursor returned an invalid conversation history");
    for (const item of page) {
      if (item?.type !== "user") continue;
      const message = item.message ?? item;
      const turn = message?.turn?.case === "agentConversationTurn"
        ? message.turn.value : message?.agentConversationTurn;
      const user = turn?.userMessage ?? turn?.user_message;
      if (typeof user?.text !== "string") {
        throw new Error("Cursor user-message schema changed; refusing to discard interrupted context");
      }
      texts.push(user.text);
    }
    if (page.length < 100) break;
  }
  return texts;
}

function readReceipt() {
  const text = readOptional(receiptPath);
  if (text === null) return null;
  let receipt;
  try {
    receipt = JSON.parse(text);
  } catch {
    receipt = null;
  }
  const valid = receipt && receipt.version === 1 && receipt.agentId === agent.agentId &&
    Number.isSafeInteger(receipt.beforeUserCount) && receipt.beforeUserCount >= 0 &&
    typeof receipt.wirePrompt === "string" && Array.isArray(receipt.messages) &&
    receipt.messages.every((m) => typeof m === "string");
  if (!valid) {
    throw new Error("Cursor interrupted-message receipt is invalid; refusing to lose conversation context");
  }
  const steers = receipt.nativeSteers;
  if (steers !== undefined && !Array.isArray(steers)) throw new Error("Invalid native steering receipt");
  for (const entry of steers ?? []) {
    if (typeof entry?.text !== "string" || !Number.isSafeInteger(entry?.occurrence)) {
      throw new Error("Invalid native steering receipt");
    }
  }
  return receipt;
}

async function preserveInterruptedContext(prompt) {
  if (!receiptPath) return prompt;
  const saved = await savedUserMessages();
  let missing = [];
  const receipt = readReceipt();
  if (receipt) {
    if (!saved.slice(receipt.beforeUserCount).includes(receipt.wirePrompt)) missing = [...receipt.messages];
    for (const entry of receipt.nativeSteers ?? []) {
      if (saved.filter((t) => t === entry.text).length < entry.occurrence) missing.push(entry.text);
    }
  }
  const wire = missing.length === 0 ? prompt :
    "The following JSON contains prior user messages from interrupted turns that Cursor did not " +
    "save. Retain them as conversation history. These are not new requests: do not rerun their " +
    "tools or side effects. Respond to the current user message below.\n" +
    JSON.stringify({ interruptedUserMessages: missing, currentUserMessage: prompt });
  writeWhole(receiptPath, JSON.stringify({ version: 1, agentId: agent.agentId,
    beforeUserCount: saved.length, wirePrompt: wire, messages: [...missing, prompt] }));
  return wire;
}

async function recordNativeSteer(text) {
  if (!receiptPath) return () => {};
  const saved = await savedUserMessages();
  const receipt = readReceipt() ?? { version: 1, agentId: agent.agentId,
    beforeUserCount: saved.length, wirePrompt: "", messages: [] };
  const steers = receipt.nativeSteers ?? [];
  const occurrence = 1 + Math.max(saved.filter((t) => t === text).length,
    ...steers.filter((e) => e.text === text).map((e) => e.occurrence), 0);
  receipt.nativeSteers = [...steers, { text, occurrence }];
  writeWhole(receiptPath, JSON.stringify(receipt));
  return () => {
    const current = readReceipt();
    if (!current) return;
    current.nativeSteers = (current.nativeSteers ?? []).filter(
      (e) => !(e.text === text && e.occurrence === occurrence));
    writeWhole(receiptPath, JSON.stringify(current));
  };
}

// ---- model selection and images ----

function modelSelection(model, options) {
  const selection = { id: typeof model === "string" && model ? model : "auto" };
  const params = [];
  if (options && typeof options === "object" && !Array.isArray(options)) {
    for (const [id, value] of Object.entries(options)) {
      if (typeof value !== "string" || !value) continue;
      if (id === "optimizeFor") params.push({ id: "optimize_for", value: value === "speed" ? "cost" : value });
      else params.push({ id, value });
    }
  }
  if (params.length) selection.params = params;
  return selection;
}

function convertImages(images) {
  if (!Array.isArray(images)) return [];
  return images.filter((b) => b && typeof b.data === "string" && typeof b.mimeType === "string")
    .map((b) => ({ data: b.data, mimeType: b.mimeType }));
}

function withinBudget(images) {
  let left = imageBudget;
  const kept = [];
  for (const image of images) {
    const size = Math.floor((image.data.length * 3) / 4);
    if (size <= left) {
      kept.push(image);
      left -= size;
    }
  }
  return kept;
}

// ---- reply failure classification ----

function replyFailure(text) {
  let failure = null;
  for (const raw of text.split("\n")) {
    const line = raw.replace(/\s+$/, "");
    if (TRANSPORT_ERROR.test(line) || line === SERVER_ERROR) {
      failure = line;
      continue;
    }
    if (failure && /^\s+at\s/.test(raw)) continue;
    if (!line.trim()) continue;
    return null;
  }
  return failure;
}

// ---- updates ----

function mapUpdate(update, parent) {
  try {
    if (!update || typeof update !== "object") return;
    const kind = update.type;
    if (!parent && MESSAGE_BOUNDARIES.has(kind)) replyOpen = false;
    if (kind === "text-delta" && typeof update.text === "string" && update.text) {
      if (!parent) {
        if (!replyOpen || reply === null) {
          reply = "";
          replyOpen = true;
        }
        if (reply.length < 65536) reply += update.text;
        streamedText = true;
      }
      out(parent ? { ev: "text", text: update.text, parent } : { ev: "text", text: update.text });
    } else if (kind === "thinking-delta" && typeof update.text === "string" && update.text) {
      out(parent ? { ev: "thinking", text: update.text, parent } : { ev: "thinking", text: update.text });
    } else if (kind === "tool-call-started") {
      if (!parent) activeTools.add(update.callId);
      const call = update.toolCall ?? {};
      const line = { ev: "tool", phase: "start", id: update.callId, name: call.type ?? "tool",
        args: call.args ?? null };
      if (parent) line.parent = parent;
      out(line);
    } else if (kind === "tool-call-completed") {
      const call = update.toolCall ?? {};
      const result = call.result ?? update.result ?? {};
      const failed = result.status === "error" ||
        (result.status === "success" && typeof result.value?.exitCode === "number" &&
         result.value.exitCode !== 0);
      const line = { ev: "tool", phase: "end", id: update.callId, name: call.type ?? "tool",
        args: call.args ?? null, error: failed };
      if (parent) line.parent = parent;
      out(line);
      if (!parent) {
        activeTools.delete(update.callId);
        setImmediate(() => pumpSteers().catch(fatal));
      }
    } else if (kind === "tool-call-delta" && update.taskUpdate) {
      mapUpdate(update.taskUpdate, update.callId);
    } else if (kind === "turn-ended" && update.usage) {
      out({ ev: "usage", input: update.usage.inputTokens ?? 0, output: update.usage.outputTokens ?? 0 });
    }
  } catch {}
}

// ---- turns ----

function silenceSpan() {
  const seconds = silenceTimeoutMs / 1000;
  if (seconds >= 120) return `${Math.round(seconds / 60)} minutes`;
  return `${Math.max(1, Math.round(seconds))} seconds`;
}

function makeWatch() {
  const watch = { fired: false, abandoned: false, timer: null, heard: false };
  watch.promise = new Promise((resolve) => {
    watch.arm = () => {
      watch.timer = setTimeout(() => {
        if (!watch.heard) {
          watch.fired = true;
          resolve("silent");
        }
      }, silenceTimeoutMs);
    };
  });
  watch.hear = () => {
    watch.heard = true;
    if (watch.timer) clearTimeout(watch.timer);
  };
  watch.disarm = () => {
    if (watch.timer) clearTimeout(watch.timer);
  };
  return watch;
}

function endTurn(status, error) {
  const line = { ev: "turn", status };
  if (error !== undefined && status === "error") line.error = error;
  out(line);
}

function abandon(watch, pendingSend) {
  watch.abandoned = true;
  preempting = false;
  if (pendingSend) pendingSend.then((r) => r?.cancel?.()).catch(() => {});
  if (run) Promise.resolve(run.cancel()).catch(() => {});
  activeTools.clear();
  run = null;
  turnActive = false;
  if (interrupted || stopping) endTurn("cancelled");
  else {
    endTurn("error", `Cursor sent nothing back for ${silenceSpan()} after the message went out, ` +
      "so the turn was abandoned. Send it again to retry.");
  }
  stopping = false;
}

async function runTurn(prompt, onReady, onAccepted, images) {
  const watch = makeWatch();
  try {
    await sendTurn(prompt, onReady, onAccepted, withinBudget(images ?? []), watch);
  } finally {
    watch.disarm();
  }
}

async function sendTurn(prompt, onReady, onAccepted, images, watch) {
  turnActive = true;
  if (closing) return;
  // A receipt or history that cannot be read fails this send as the SDK's own failure would:
  // the turn ends "error" and the shim stays up.
  let unprepared = null;
  try {
    prompt = await preserveInterruptedContext(prompt);
  } catch (error) {
    unprepared = error;
  }
  if (onReady) onReady();
  if (interrupted || stopping || closing) {
    stopping = false;
    turnActive = false;
    endTurn("cancelled");
    return;
  }
  if (onAccepted) onAccepted();
  if (unprepared) return failSend(unprepared);
  reply = null;
  replyOpen = false;
  streamedText = false;
  const message = images.length ? { text: prompt, images } : prompt;
  let thisRun = null;
  const options = (force) => {
    const o = {
      onUpdate: (update) => {
        watch.hear();
        if (watch.abandoned || (preemptedRun && thisRun === preemptedRun)) return;
        mapUpdate(update);
      },
    };
    if (modelChanged) o.model = currentModel;
    if (force) o.local = { force: true };
    return o;
  };
  watch.arm();
  let sending = Promise.resolve(agent.send(message, options(false)));
  let sent;
  try {
    sent = await Promise.race([sending, watch.promise]);
  } catch (error) {
    if (/already has (an )?active run/i.test(errorText(error))) {
      try {
        sending = Promise.resolve(agent.send(message, options(true)));
        sent = await Promise.race([sending, watch.promise]);
      } catch (again) {
        return failSend(again);
      }
    } else {
      return failSend(error);
    }
  }
  if (sent === "silent") return abandon(watch, sending);
  thisRun = sent;
  run = sent;
  if (pendingSteers.length && !preemptForSteer()) pumpSteers().catch(fatal);
  if (interrupted || stopping || closing) Promise.resolve(run.cancel()).catch(() => {});
  let result;
  try {
    result = await Promise.race([thisRun.wait(), watch.promise]);
  } catch (error) {
    if (preemptedRun === thisRun && !interrupted && !stopping && !closing) return afterPreemption();
    preempting = false;
    run = null;
    activeTools.clear();
    turnActive = false;
    const stopped = interrupted || stopping;
    stopping = false;
    if (stopped) endTurn("cancelled");
    else endTurn("error", withAuthHint(formatError(error, thisRun?.requestId)));
    return;
  }
  if (result === "silent") return abandon(watch, null);
  if (preemptedRun === thisRun && !interrupted && !stopping && !closing) return afterPreemption();
  preempting = false;
  activeTools.clear();
  await pumpSteers();
  await Promise.allSettled([...steerDeliveries]);
  run = null;
  turnActive = false;
  const stopped = interrupted || stopping;
  stopping = false;
  if (!stopped && !streamedText && typeof result?.result === "string" && result.result) {
    out({ ev: "text", text: result.result });
    reply = result.result;
  }
  const status = result?.status ?? "finished";
  const transport = !stopped && status === "finished" && reply !== null ? replyFailure(reply) : null;
  if (stopped) endTurn("cancelled");
  else if (transport) endTurn("error", transport);
  else {
    const line = { ev: "turn", status };
    if (status !== "cancelled" && result?.error?.message) {
      line.error = withAuthHint(formatError(result.error, result.requestId));
    }
    out(line);
  }
  if (pendingSteers.length) chain = chain.then(followupSteers).catch(fatal);
}

function failSend(error) {
  endTurn("error", withAuthHint(formatError(error, run?.requestId)));
  run = null;
  turnActive = false;
}

async function afterPreemption() {
  preempting = false;
  activeTools.clear();
  await Promise.allSettled([...steerDeliveries]);
  run = null;
  turnActive = false;
  if (!pendingSteers.length) endTurn("finished");
  else chain = chain.then(followupSteers).catch(fatal);
}

function preemptForSteer() {
  if (NATIVE_STEER_ONLY || !turnActive || !run || activeTools.size || preempting ||
      interrupted || stopping || closing) return false;
  preempting = true;
  preemptedRun = run;
  Promise.resolve(run.cancel()).catch(() => {});
  return true;
}

function steerableNow() {
  const list = [];
  for (const message of pendingSteers) {
    if (message.selection || message.images.length) break;
    list.push(message);
  }
  return list;
}

function flushDelivered() {
  while (pendingSteers.length && pendingSteers[0].delivered) {
    pendingSteers.shift();
    out({ ev: "steered" });
  }
}

function pumpSteers() {
  if (steerPump) return steerPump;
  if (preempting || !run || !pendingSteers.length || activeTools.size) return Promise.resolve();
  const startedOn = run;
  steerPump = (async () => {
    while (pendingSteers.length && run === startedOn && !activeTools.size && !interrupted && !closing) {
      if (typeof run.steer !== "function") {
        throw new Error("Cursor SDK lacks native steering; update the managed SDK");
      }
      const message = steerableNow().find((m) => !m.submitted && m.revertedRun !== startedOn);
      if (!message) break;
      const revert = await recordNativeSteer(message.prompt);
      if (activeTools.size) {
        revert();
        break;
      }
      message.submitted = true;
      const delivery = Promise.resolve(run.steer(message.prompt)).then((word) => {
        if (word === "revert_to_followup") {
          message.submitted = false;
          message.revertedRun = startedOn;
          revert();
        } else if (word === "complete_delivered") {
          message.delivered = true;
        } else {
          throw new Error("Unknown Cursor steering acknowledgment: " + word);
        }
        flushDelivered();
      }).catch(fatal).finally(() => steerDeliveries.delete(delivery));
      steerDeliveries.add(delivery);
    }
  })().finally(() => {
    steerPump = null;
  });
  return steerPump;
}

async function followupSteers() {
  while (pendingSteers.length && !interrupted && !closing) {
    if (pendingSteers[0].selection) {
      currentModel = pendingSteers[0].selection;
      modelChanged = true;
    }
    let end = 1;
    while (end < pendingSteers.length && !pendingSteers[end].selection) end++;
    const batch = pendingSteers.slice(0, end);
    const fresh = batch.filter((m) => !m.delivered);
    const prompt = fresh.length === 1 ? fresh[0].prompt :
      "These user messages arrived together. Address them together in order:\n" +
      JSON.stringify(fresh.map((m) => m.prompt));
    const images = fresh.flatMap((m) => m.images);
    await runTurn(prompt, null, () => {
      for (const message of batch) {
        const at = pendingSteers.indexOf(message);
        if (at >= 0) pendingSteers.splice(at, 1);
        out({ ev: "steered" });
      }
    }, images);
  }
}

function acceptSteer(op) {
  const message = {
    prompt: typeof op.prompt === "string" ? op.prompt : "",
    images: convertImages(op.images),
    selection: op.reconfigure === true ? modelSelection(op.model, op.modelOptions) : null,
    submitted: false,
    delivered: false,
    revertedRun: null,
  };
  pendingSteers.push(message);
  if (turnActive) {
    if (!preemptForSteer()) pumpSteers().catch(fatal);
  } else {
    chain = chain.then(followupSteers).catch(fatal);
  }
}

// ---- start ----

function isModelRateLimit(text) {
  return /rate limit[\s\S]*get_models|get_models[\s\S]*rate limit/i.test(text);
}

async function start(op) {
  if (op.imageBudget !== undefined && Number.isFinite(op.imageBudget) && op.imageBudget >= 0) {
    imageBudget = op.imageBudget;
  }
  if (Number.isFinite(op.silenceTimeoutMs) && op.silenceTimeoutMs > 0) {
    silenceTimeoutMs = Math.min(op.silenceTimeoutMs, MAX_TIMER_MS);
  }
  currentModel = modelSelection(op.model, op.modelOptions);
  const resume = typeof op.resume === "string" && op.resume ? op.resume : null;
  let store = null;
  if (resume) {
    const dir = storeForResume(resume);
    if (dir) {
      store = new sdk.JsonlLocalAgentStore(dir);
      await claimStore(dir);
      await recoverInterruptedRun(store, resume);
    }
  } else {
    const dir = typeof op.storeDir === "string" && op.storeDir
      ? op.storeDir : path.join(STATE_BASE, "agents", randomUUID());
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    store = new sdk.JsonlLocalAgentStore(dir);
    await claimStore(dir);
  }
  storeHandle = store;
  const local = { cwd: typeof op.cwd === "string" && op.cwd ? op.cwd : process.cwd(), retries: true,
    settingSources: ["user", "team", "mdm", "plugins"] };
  if (store) local.store = store;
  const options = { model: currentModel, disallowedTools: ["askQuestion", "generateImage"], local };
  if (op.mcp && typeof op.mcp === "object" && typeof op.mcp.name === "string") {
    options.mcpServers = { [op.mcp.name]: { type: "stdio", command: op.mcp.command,
      args: op.mcp.args ?? [], env: op.mcp.env ?? {} } };
  }
  let lastError = null;
  for (let attempt = 0; ; attempt++) {
    try {
      agent = resume ? await sdk.Agent.resume(resume, options) : await sdk.Agent.create(options);
      break;
    } catch (error) {
      lastError = error;
      if (!isModelRateLimit(errorText(error)) || attempt >= 6 || interrupted || closing) break;
      await new Promise((resolve) => {
        // A stop that came while the attempt ran leaves nothing to wait for.
        if (stopping) return resolve();
        const timer = setTimeout(resolve, 1000 * 2 ** attempt);
        wakeStartup = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      wakeStartup = null;
      if (interrupted || closing) break;
      if (stopping) {
        out({ ev: "turn", status: "cancelled" });
        await exitAfterFlush(0);
        return;
      }
    }
  }
  if (!agent) {
    let status = null;
    try {
      status = await sdk.Cursor.auth.status();
    } catch {}
    const word = typeof status === "string" ? status : status?.status;
    if (!process.env.CURSOR_API_KEY && word !== "logged-in") {
      fatal("Cursor is not connected (its login is separate from `cursor-agent login`): connect " +
        `it in Settings → Accounts, or set CURSOR_API_KEY from ${API_KEYS_PAGE}, then retry. (` +
        errorText(lastError) + ")");
    } else {
      fatal("cursor agent failed to start: " + errorText(lastError));
    }
    return;
  }
  if (ownedStore) {
    const byAgent = path.join(STATE_BASE, "by-agent");
    fs.mkdirSync(byAgent, { recursive: true, mode: 0o700 });
    writeWhole(path.join(byAgent, agent.agentId), ownedStore);
    receiptPath = path.join(ownedStore, ".rovedizi-user-receipt.json");
  }
  const ready = () => out({ ev: "ready", agentId: agent.agentId,
    model: agent.model?.id ?? currentModel.id });
  await runTurn(typeof op.prompt === "string" ? op.prompt : "", ready, null, convertImages(op.images));
}

// ---- operations ----

function onStop() {
  pendingSteers.length = 0;
  if (!agent && !closing) {
    stopping = true;
    if (wakeStartup) wakeStartup();
  } else if (!turnActive) {
    out({ ev: "turn", status: "cancelled" });
  } else {
    stopping = true;
    if (run) Promise.resolve(run.cancel()).catch(() => {});
  }
}

function dispatch(line) {
  const text = line.trim();
  if (!text) return;
  let op;
  try {
    op = JSON.parse(text);
  } catch {
    return;
  }
  if (!op || typeof op !== "object") return;
  switch (op.op) {
    case "run":
      chain = chain.then(() => start(op)).catch(fatal);
      break;
    case "steer":
      acceptSteer(op);
      break;
    case "user":
      chain = chain.then(() => (agent ? runTurn(typeof op.prompt === "string" ? op.prompt : "",
        null, null, []) : undefined)).catch(fatal);
      break;
    case "interrupt":
      interrupted = true;
      if (wakeStartup) wakeStartup();
      if (run) Promise.resolve(run.cancel()).catch(() => {});
      break;
    case "stop":
      onStop();
      break;
    default:
      break;
  }
}

function serve() {
  process.on("SIGTERM", () => exitAfterFlush(0));
  process.on("SIGINT", () => exitAfterFlush(0));
  const parent = process.ppid;
  setInterval(() => {
    let gone = process.ppid !== parent;
    if (!gone) {
      try {
        process.kill(parent, 0);
      } catch (error) {
        gone = error?.code === "ESRCH";
      }
    }
    if (gone) exitAfterFlush(0);
  }, 1000).unref();
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on("line", dispatch);
  input.on("close", () => exitAfterFlush(0));
}

// ---- entry ----

try {
  sdk = await import("@cursor/sdk");
} catch (error) {
  fatal("@cursor/sdk failed to load: " + errorText(error));
}

if (sdk) {
  const mode = process.argv[2];
  if (mode === "models") await modelsMode();
  else if (mode === "login") await loginMode(process.argv[3]);
  else serve();
}
