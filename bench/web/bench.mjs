// Web page benchmark: the telvane executable on the 20k-leaf simulated bus (the OPC UA
// subscription benchmark's generator), measured from outside: the overview's size and time to
// answer, a /metrics scrape's time, and the server's CPU with one page's live stream open
// against the same time without it (the difference is that page's cost).
//
//   node bench/web/bench.mjs --telvane BIN [--preset 20k] [--seconds 30] [--json FILE]
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

const { values: args } = parseArgs({ options: {
  telvane: { type: "string" }, preset: { type: "string", default: "20k" },
  seconds: { type: "string", default: "30" }, json: { type: "string" } } });
if (!args.telvane) throw new Error("--telvane BIN is needed");
const seconds = Number(args.seconds);
const here = path.dirname(new URL(import.meta.url).pathname);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-web-bench-"));
const bus = path.join(work, "bus.json");
const counts = JSON.parse(execFileSync("node", [path.join(here, "../opcua_subscribe/gen_bus.mjs"),
  "--preset", args.preset, "--out", bus]).toString().trim().split("\n").pop());
for (const sub of ["run", "data", "home"]) fs.mkdirSync(path.join(work, sub));

const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("TELVANE_")));
Object.assign(env, { TELVANE_SIMULATION: bus, TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0",
  TELVANE_WEB: "http://127.0.0.1:0", TELVANE_REGISTRY: path.join(work, "registry.reg"),
  TELVANE_LOG_LEVEL: "warning", XDG_RUNTIME_DIR: path.join(work, "run"),
  XDG_DATA_HOME: path.join(work, "data"), HOME: path.join(work, "home") });
const server = spawn(args.telvane, [], { env, stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).on("line", (l) => {
    if (l.startsWith("Web page: ")) resolve(l.slice(10));
  });
  server.once("exit", () => reject(new Error("telvane ended")));
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cpuSeconds = () => {
  const f = fs.readFileSync(`/proc/${server.pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // clock ticks of 10 ms
};
async function timed(target) {
  const t0 = process.hrtime.bigint();
  const r = await fetch(url + target);
  const body = await r.text();
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes: Buffer.byteLength(body), status: r.status };
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Wait until every device has answered once: the overview then holds every channel.
for (;;) {
  const o = await (await fetch(url + "/api/overview")).json();
  const channels = o.buses.flatMap((b) => b.devices).reduce((n, d) => n + d.channels.length, 0);
  if (channels >= counts.channels) break;
  await sleep(1000);
}
const overview = [], metrics = [];
for (let i = 0; i < 10; ++i) {
  overview.push(await timed("/api/overview"));
  metrics.push(await timed("/metrics"));
}

async function cpuOver(ms) {
  const c0 = cpuSeconds(), t0 = Date.now();
  await sleep(ms);
  return (cpuSeconds() - c0) / ((Date.now() - t0) / 1000) * 100;
}
const idle = await cpuOver(seconds * 1000);
const controller = new AbortController();
let streamed = 0;
const stream = fetch(url + "/api/events", { signal: controller.signal }).then(async (r) => {
  for await (const chunk of r.body) streamed += chunk.length;
}).catch(() => {});
const live = await cpuOver(seconds * 1000);
controller.abort();
await stream;
server.kill("SIGTERM");
fs.rmSync(work, { recursive: true, force: true });

const result = {
  date: new Date().toISOString().slice(0, 10), leaves: counts.leaves, channels: counts.channels,
  overviewBytes: overview[0].bytes, overviewMs: median(overview.map((x) => x.ms)),
  metricsBytes: metrics[0].bytes, metricsMs: median(metrics.map((x) => x.ms)),
  cpuWithoutPagePercent: idle, cpuWithPagePercent: live, pageCostPercentOfCore: live - idle,
  streamBytesPerSecond: streamed / seconds,
};
console.log(`${result.leaves} leaves, ${result.channels} channels`);
console.log(`overview: ${(result.overviewBytes / 1024).toFixed(0)} KiB, ${result.overviewMs.toFixed(1)} ms (median of 10)`);
console.log(`/metrics: ${(result.metricsBytes / 1024).toFixed(0)} KiB, ${result.metricsMs.toFixed(1)} ms (median of 10)`);
console.log(`server CPU: ${idle.toFixed(2)} % of a core without a page, ${live.toFixed(2)} % with one live page: the page costs ${(live - idle).toFixed(2)} % (${(result.streamBytesPerSecond / 1024).toFixed(1)} KiB/s streamed)`);
if (args.json) fs.writeFileSync(args.json, JSON.stringify(result, null, 2));
