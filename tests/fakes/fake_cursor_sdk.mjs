// A stand-in for @cursor/sdk with the calls the Cursor shim makes, for the shim's own tests.
// Its runs are chosen by words in the prompt; every call it gets is appended as one JSON line to
// $FAKE_CURSOR_LOG. $FAKE_CURSOR_RATE_LIMITS makes that many Agent.create calls fail with the
// get_models rate limit first, after a "stop" has been read when $FAKE_CURSOR_CREATE_AWAITS_STOP
// is set; $FAKE_CURSOR_CREATE_ERROR makes every Agent.create fail with that message;
// $FAKE_CURSOR_MODELS_ERROR makes the model list fail; $FAKE_CURSOR_SLOW_CLOSE makes closing an
// agent take 300 ms. A run whose prompt says "stubborn" ends only at its second cancel; a
// message that says "odd ack" is acknowledged with a word the SDK does not use.
import fs from "node:fs";
import path from "node:path";

function log(entry) {
  if (process.env.FAKE_CURSOR_LOG) fs.appendFileSync(process.env.FAKE_CURSOR_LOG, JSON.stringify(entry) + "\n");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once standard input has carried `word`. The shim's own reader was attached first, so
// it has handled the line by then.
function inputSeen(word) {
  return new Promise((resolve) => {
    const onInput = (chunk) => {
      if (!String(chunk).includes(word)) return;
      process.stdin.off("data", onInput);
      resolve();
    };
    process.stdin.on("data", onInput);
  });
}

function spawnError() {
  return Object.assign(new Error("spawn /bin/bash ENOENT"), { code: "ENOENT", syscall: "spawn /bin/bash",
    spawnargs: ["-c", "dump_bash_state"] });
}

export class JsonlLocalAgentStore {
  constructor(dir) {
    this.file = path.join(dir, "fake-store.json");
    const self = this;
    this.agents = {
      async get(agentId) {
        return self.read().agents[agentId] ?? null;
      },
      async update(doc) {
        const data = self.read();
        data.agents[doc.agentId] = doc;
        self.write(data);
      },
    };
    this.runs = {
      async get(agentId, runId) {
        return self.read().runs[`${agentId}/${runId}`] ?? null;
      },
      async update(run) {
        const data = self.read();
        data.runs[`${run.agentId}/${run.runId}`] = run;
        self.write(data);
      },
    };
  }
  read() {
    try {
      return JSON.parse(fs.readFileSync(this.file, "utf8"));
    } catch {
      return { agents: {}, runs: {}, messages: {} };
    }
  }
  write(data) {
    fs.writeFileSync(this.file, JSON.stringify(data));
  }
}

export class FileCredentialStore {
  constructor(file) {
    this.file = file;
  }
  save(key) {
    fs.writeFileSync(this.file, JSON.stringify(key));
  }
}

let createFailures = Number(process.env.FAKE_CURSOR_RATE_LIMITS ?? "0");

class FakeRun {
  constructor(agent, text, onUpdate) {
    this.agent = agent;
    this.text = text;
    this.onUpdate = onUpdate ?? (() => {});
    this.requestId = "req-1";
    this.cancelled = false;
    this.cancels = 0;
    this.steers = [];
    this.finished = new Promise((resolve) => {
      this.resolve = resolve;
    });
    this.play();
  }
  emit(update) {
    if (!this.cancelled) this.onUpdate(update);
  }
  async play() {
    const text = this.text;
    await sleep(5);
    if (text.includes("slow text")) {
      for (let i = 0; i < 200 && !this.cancelled; i++) {
        this.emit({ type: "text-delta", text: "word " });
        await sleep(20);
      }
    } else if (text.includes("run the tool")) {
      this.emit({ type: "tool-call-started", callId: "c1", toolCall: { type: "shell", args: { command: "make" } } });
      // The tool runs until the shim has read a message sent during it (or 20 s pass): the shim's
      // reader sees the same input first, so the message then waits for the tool's end.
      let steerRead = false;
      const onInput = (chunk) => {
        if (String(chunk).includes('"op":"steer"')) steerRead = true;
      };
      process.stdin.on("data", onInput);
      for (let i = 0; i < 2000 && !this.cancelled && !steerRead; i++) await sleep(10);
      process.stdin.off("data", onInput);
      this.emit({ type: "tool-call-completed", callId: "c1",
        toolCall: { type: "shell", args: { command: "make" }, result: { status: "success", value: { exitCode: 0 } } } });
      // The step boundary: a message injected by now lands in this run.
      for (let i = 0; i < 2000 && !this.cancelled && this.steers.length < 1; i++) await sleep(10);
      this.emit({ type: "text-delta", text: "built" });
    } else if (text.includes("spawn rejection")) {
      Promise.reject(spawnError());
      await sleep(20);
      this.emit({ type: "text-delta", text: "carried on" });
    } else if (text.includes("spawn exception")) {
      setTimeout(() => {
        throw spawnError();
      }, 0);
      for (let i = 0; i < 2000 && !this.cancelled; i++) await sleep(10);
    } else if (text.includes("self cancel")) {
      this.resolve({ status: "cancelled", error: { message: "cancelled upstream" } });
      return;
    } else if (text.includes("failing")) {
      this.resolve({ status: "error", requestId: "req-9",
        error: { message: "model overloaded", code: "resource_exhausted" } });
      return;
    } else if (text.includes("transport")) {
      this.emit({ type: "text-delta", text: "Error: ConnectError: [unavailable] upstream down\n" });
      this.emit({ type: "text-delta", text: "    at call (client.js:10:5)\n" });
    } else {
      this.emit({ type: "text-delta", text: "echo: " + text });
    }
    if (this.cancelled) {
      this.resolve({ status: "cancelled" });
      return;
    }
    this.emit({ type: "turn-ended", usage: { inputTokens: 3, outputTokens: 4 } });
    this.resolve({ status: "finished", requestId: "req-1" });
  }
  async cancel() {
    log({ call: "cancel", text: this.text });
    this.cancels++;
    this.cancelled = !this.text.includes("stubborn") || this.cancels >= 2;
  }
  wait() {
    return this.finished;
  }
  async steer(text) {
    log({ call: "steer", text });
    this.steers.push(text);
    return text.includes("odd ack") ? "queued_later" : "complete_delivered";
  }
}

class FakeAgent {
  constructor(agentId, options) {
    this.agentId = agentId;
    this.options = options;
    this.model = { id: options?.model?.id ?? "auto" };
  }
  async send(message, options) {
    const text = typeof message === "string" ? message : message.text;
    log({ call: "send", text, model: options?.model ?? null, force: options?.local?.force ?? false,
      images: typeof message === "string" ? 0 : message.images.length });
    const store = this.options?.local?.store;
    if (store) {
      const data = store.read();
      (data.messages[this.agentId] ??= []).push(text);
      const doc = data.agents[this.agentId] ?? { agentId: this.agentId, cwd: this.options.local.cwd };
      doc.latestCheckpoint = "cp-" + data.messages[this.agentId].length;
      data.agents[this.agentId] = doc;
      store.write(data);
    }
    if (text.includes("silent")) return new Promise(() => {});
    return new FakeRun(this, text, options?.onUpdate);
  }
  async close() {
    log({ call: "close" });
    if (process.env.FAKE_CURSOR_SLOW_CLOSE) await sleep(300);
  }
}

async function makeAgent(agentId, options) {
  log({ call: agentId ? "resume" : "create", agentId, model: options?.model ?? null,
    disallowedTools: options?.disallowedTools ?? null, mcpServers: options?.mcpServers ?? null,
    settingSources: options?.local?.settingSources ?? null });
  if (process.env.FAKE_CURSOR_CREATE_AWAITS_STOP) await inputSeen('"op":"stop"');
  if (process.env.FAKE_CURSOR_CREATE_ERROR) {
    throw Object.assign(new Error(process.env.FAKE_CURSOR_CREATE_ERROR), { code: "ECONNREFUSED" });
  }
  if (createFailures > 0) {
    createFailures--;
    throw new Error("rate limit exceeded while calling get_models");
  }
  return new FakeAgent(agentId ?? "bc-fake-1", options);
}

export const Agent = {
  create: (options) => makeAgent(null, options),
  resume: (agentId, options) => makeAgent(agentId, options),
  messages: {
    async list(agentId, options) {
      const data = options.store.read();
      const texts = data.messages[agentId] ?? [];
      const page = texts.slice(options.offset, options.offset + options.limit);
      return page.map((t) => ({ type: "user", message: { turn: { case: "agentConversationTurn",
        value: { userMessage: { text: t } } } } }));
    },
  },
};

export const Cursor = {
  models: {
    async list() {
      if (process.env.FAKE_CURSOR_MODELS_ERROR) {
        throw Object.assign(new Error(process.env.FAKE_CURSOR_MODELS_ERROR), { code: "unauthenticated" });
      }
      return { items: [{ id: "composer-2", displayName: "Composer 2", description: "fast",
        parameters: [], extra: "dropped",
        variants: [{ params: [], isDefault: false }, { params: [], isDefault: true, isMaxMode: true }, { isDefault: true }] }] };
    },
  },
  auth: {
    async login(options) {
      options.onUrl("https://cursor.example/login?code=abc");
      options.credentialStore.save({ apiKey: "minted" });
      return { email: "dev@example.com", apiKeyExpiresAtMs: 1900000000000 };
    },
    async status() {
      return { status: "logged-out" };
    },
  },
};
