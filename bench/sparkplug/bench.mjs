// The Sparkplug B benchmark: the Telvane server on a generated bus (20,466 leaves whose float
// leaves change about once a second, bench/opcua_subscribe/gen_bus.mjs) publishing to a local
// mosquitto, one subscriber decoding every message with sparkplug-payload. Two runs of the
// server, without and with TELVANE_MQTT_URL, each sampled for --seconds once it is in a steady
// state; the difference in its CPU is what the publisher adds. During the second run a
// node-opcua client watches a sample of leaves through OPC UA (in both runs, so that it costs
// both the same): every change it sees must have come through Sparkplug too.
//
//
// With --outage-seconds N it measures store and forward instead: one run of the server with the
// publisher and its history, the broker stopped for N seconds once the births are complete, then
// started again; it prints the backlog the server forwarded, its drain rate, the delay of live
// data while the backlog drains, and the server's CPU and memory meanwhile.
//
//   node bench.mjs --telvane build/release/telvane [--preset 20k] [--seconds 60] [--sample 200]
//                  [--outage-seconds 300]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import mqtt from "mqtt";
import sparkplugPayload from "sparkplug-payload";
import opcua from "node-opcua-client";
import { makeBus, presets } from "../opcua_subscribe/gen_bus.mjs";

const { values } = parseArgs({ options: {
    telvane: { type: "string" },
    preset: { type: "string", default: "20k" },
    seconds: { type: "string", default: "60" },
    settle: { type: "string", default: "15" },
    sample: { type: "string", default: "200" },
    interval: { type: "string", default: "1000" },
    "outage-seconds": { type: "string", default: "0" },
} });
const outageSeconds = Number(values["outage-seconds"]);
const seconds = Number(values.seconds);
const settle = Number(values.settle);
if (!values.telvane || !presets[values.preset] || !(seconds >= 5))
    throw new Error("usage: bench.mjs --telvane BIN [--preset 20k|150k] [--seconds 60] [--sample 200]");

const codec = sparkplugPayload.get("spBv1.0");
const clockTicks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
const log = (line) => process.stderr.write(`[bench] ${line}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).map(Number);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

function freePort() {
    return new Promise((res, rej) => {
        const s = createServer();
        s.once("error", rej);
        s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => res(port)); });
    });
}

function cpuSeconds(pid) {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / clockTicks;  // utime + stime
}

// A child process whose output lines can be awaited.
function start(command, args, env) {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    const lines = [];
    const waiters = [];
    for (const stream of [child.stdout, child.stderr]) {
        createInterface({ input: stream }).on("line", (line) => {
            lines.push(line);
            for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
        });
    }
    return {
        child, lines,
        expect(match, ms) {
            return new Promise((res, rej) => {
                const timer = setTimeout(() => rej(new Error(`${command}: no such line in ${ms} ms:\n` +
                    lines.slice(-20).join("\n"))), ms);
                const check = () => { const l = lines.find(match); if (l === undefined) return false;
                    clearTimeout(timer); res(l); return true; };
                if (!check()) waiters.push(check);
            });
        },
        async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            const exited = new Promise((r) => child.once("exit", r));
            child.kill("SIGTERM");
            await exited;
        },
    };
}

const { bus, counts } = makeBus(presets[values.preset]);
const chipBranch = (chip) => chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0");
const leavesPerChip = counts.leaves / counts.chips;

// The Sparkplug side: every message decoded; per metric alias the (timestamp, value) updates.
class Subscriber {
    constructor(url) {
        this.messages = 0;
        this.metrics = 0;
        this.delays = [];
        this.measuring = false;
        this.historical = { metrics: 0, first: 0, last: 0 };  // arrival times, ms
        this.liveDelays = [];      // [arrival ms, delay ms] of live metrics, for the outage run
        this.births = new Map();   // device -> metric count of its last DBIRTH
        this.names = new Map();    // device/name -> alias
        this.updates = new Map();  // alias -> [timestamp ms]
        this.client = mqtt.connect(url, { reconnectPeriod: 100 });
        this.client.on("message", (topic, bytes) => this.take(topic, bytes));
    }
    async ready() {
        await new Promise((r) => this.client.once("connect", r));
        await this.client.subscribeAsync("spBv1.0/#", { qos: 0 });
    }
    take(topic, bytes) {
        const payload = codec.decodePayload(bytes);
        const decoded = Date.now();
        const [, , type, , device] = topic.split("/");
        const metrics = payload.metrics ?? [];
        if (type === "DBIRTH") {
            this.births.set(device, metrics.length);
            for (const m of metrics) this.names.set(`${device}/${m.name}`, Number(m.alias));
        }
        const counting = this.measuring && (type === "DDATA" || type === "DBIRTH");
        if (counting) { this.messages += 1; this.metrics += metrics.length; }
        for (const m of metrics) {
            const stamp = Number(m.timestamp);
            if (counting && type === "DDATA") this.delays.push(decoded - stamp);
            if (type === "DDATA" && m.isHistorical) {
                const h = this.historical;
                h.metrics += 1;
                h.first = h.first || decoded;
                h.last = decoded;
            } else if (type === "DDATA" && this.recordLive) {
                this.liveDelays.push([decoded, decoded - stamp]);
            }
            const alias = Number(m.alias);
            if (this.watched?.has(alias)) this.updates.get(alias).push(stamp);
        }
    }
    watch(aliases) {
        this.watched = new Set(aliases);
        for (const a of aliases) this.updates.set(a, []);
    }
    async close() { await this.client.endAsync(true); }
}

// The OPC UA side: change notifications of a sample of float leaves, with their source stamps.
async function watchThroughUa(endpoint, nodeIds) {
    const client = opcua.OPCUAClient.create({ securityMode: opcua.MessageSecurityMode.None,
        securityPolicy: opcua.SecurityPolicy.None, connectionStrategy: { maxRetry: 3 } });
    await client.connect(endpoint);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({ requestedPublishingInterval: 200,
        requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10, publishingEnabled: true });
    const changes = new Map(nodeIds.map((id) => [id, []]));
    const group = await subscription.monitorItems(nodeIds.map((nodeId) => ({ nodeId,
        attributeId: opcua.AttributeIds.Value })), { samplingInterval: 50, queueSize: 10 },
        opcua.TimestampsToReturn.Both);
    group.on("changed", (item, dv) => changes.get(item.itemToMonitor.nodeId.toString())
        .push(dv.sourceTimestamp.getTime()));
    return { changes, close: async () => { await session.close(); await client.disconnect(); } };
}

// The sample: float leaves spread over every chip, named as Sparkplug and OPC UA name them.
function sampleLeaves(subscriber) {
    const floats = [...subscriber.names.keys()].filter((k) => /\/(value|freq|sense|reference)$/.test(k));
    const step = Math.max(1, Math.floor(floats.length / Number(values.sample)));
    return floats.filter((_, i) => i % step === 0).slice(0, Number(values.sample)).map((key) => {
        const [device, ...rest] = key.split("/");
        return { alias: subscriber.names.get(key), nodeId: `ns=1;s=${device}.${rest.join(".")}` };
    });
}

async function run(withMqtt, brokerPort) {
    const work = mkdtempSync(join(tmpdir(), "telvane-spbench-"));
    const busFile = join(work, "bus.json");
    writeFileSync(busFile, JSON.stringify(bus));
    mkdirSync(join(work, "run"), { mode: 0o700 });
    const endpoint = `opc.tcp://127.0.0.1:${await freePort()}`;
    const env = { ...process.env, TELVANE_SIMULATION: busFile, TELVANE_REGISTRY: join(work, "registry.reg"),
        TELVANE_OPCUA_ENDPOINT: endpoint, XDG_RUNTIME_DIR: join(work, "run"), XDG_DATA_HOME: join(work, "data"),
        TELVANE_SPARKPLUG_NODE: "bench", TELVANE_SPARKPLUG_INTERVAL: values.interval };
    delete env.TELVANE_MQTT_URL;
    if (withMqtt) env.TELVANE_MQTT_URL = `mqtt://127.0.0.1:${brokerPort}`;
    const subscriber = new Subscriber(`mqtt://127.0.0.1:${brokerPort}`);
    await subscriber.ready();
    const server = start(resolve(values.telvane), [], env);
    let ua;
    try {
        await server.expect((l) => l.includes("OPC UA endpoint:"), 60000);
        // The sample's names come from the births, so both runs wait for them; the run without
        // the publisher takes the names of the first.
        if (withMqtt) {
            for (const end = Date.now() + 600000; ; await sleep(200)) {
                if (bus.chips.every((c) => subscriber.births.get(chipBranch(c)) === leavesPerChip)) break;
                if (Date.now() > end) throw new Error("the births never got complete");
            }
            run.sample = sampleLeaves(subscriber);
        } else {
            await sleep(20000);  // the tree fills within seconds at this time scale
        }
        ua = await watchThroughUa(endpoint, run.sample.map((s) => s.nodeId));
        subscriber.watch(run.sample.map((s) => s.alias));
        log(`${withMqtt ? "with" : "without"} the publisher: steady; ${settle} s more, then ${seconds} s measured`);
        await sleep(settle * 1000);
        const load = [loadAverage()];
        const t0 = Date.now();
        const c0 = cpuSeconds(server.child.pid);
        subscriber.measuring = true;
        await sleep(seconds * 1000);
        subscriber.measuring = false;
        const t1 = Date.now();
        const cpu = (cpuSeconds(server.child.pid) - c0) / ((t1 - t0) / 1000) * 100;
        load.push(loadAverage());
        await sleep(2500);  // the last interval's messages arrive
        // Every change OPC UA saw inside the window must have come through Sparkplug too.
        let seen = 0;
        let missing = 0;
        for (const { alias, nodeId } of run.sample) {
            const delivered = new Set(subscriber.updates.get(alias));
            for (const stamp of ua.changes.get(nodeId).filter((s) => s >= t0 && s <= t1)) {
                seen += 1;
                if (!delivered.has(stamp)) missing += 1;
            }
        }
        const span = (t1 - t0) / 1000;
        return { cpu, load, span, messagesPerSecond: subscriber.messages / span,
            metricsPerSecond: subscriber.metrics / span, delays: subscriber.delays, seen, missing };
    } finally {
        if (ua) await ua.close();
        await server.stop();
        await subscriber.close();
        rmSync(work, { recursive: true, force: true });
    }
}

function memoryMb(pid) {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kb = (name) => Number((status.match(new RegExp(`${name}:\\s+(\\d+)`)) ?? [0, 0])[1]);
    return { rss: Math.round(kb("VmRSS") / 1024), peak: Math.round(kb("VmHWM") / 1024) };
}

// Store and forward: the broker away for the outage, then back; the backlog's drain measured.
async function outageRun(brokerPort, broker) {
    const work = mkdtempSync(join(tmpdir(), "telvane-spbench-"));
    const busFile = join(work, "bus.json");
    writeFileSync(busFile, JSON.stringify(bus));
    mkdirSync(join(work, "run"), { mode: 0o700 });
    const env = { ...process.env, TELVANE_SIMULATION: busFile, TELVANE_REGISTRY: join(work, "registry.reg"),
        TELVANE_OPCUA_ENDPOINT: `opc.tcp://127.0.0.1:${await freePort()}`, XDG_RUNTIME_DIR: join(work, "run"),
        XDG_DATA_HOME: join(work, "data"), TELVANE_SPARKPLUG_NODE: "bench",
        TELVANE_SPARKPLUG_INTERVAL: values.interval, TELVANE_MQTT_URL: `mqtt://127.0.0.1:${brokerPort}` };
    const subscriber = new Subscriber(`mqtt://127.0.0.1:${brokerPort}`);
    await subscriber.ready();
    const server = start(resolve(values.telvane), [], env);
    try {
        await server.expect((l) => l.includes("OPC UA endpoint:"), 60000);
        for (const end = Date.now() + 600000; ; await sleep(200)) {
            if (bus.chips.every((c) => subscriber.births.get(chipBranch(c)) === leavesPerChip)) break;
            if (Date.now() > end) throw new Error("the births never got complete");
        }
        log(`births complete; ${settle} s more, then the broker stops for ${outageSeconds} s`);
        await sleep(settle * 1000);
        await broker.stop();
        const away = Date.now();
        await sleep(outageSeconds * 1000);
        await broker.restart();
        const back = Date.now();
        log("the broker is back");
        subscriber.recordLive = true;
        const started = await server.expect((l) => l.includes("Sparkplug: forwarding about"), 600000);
        const c0 = cpuSeconds(server.child.pid);
        const t0 = Date.now();
        let peak = memoryMb(server.child.pid);
        const sampler = setInterval(() => { const m = memoryMb(server.child.pid);
            if (m.rss > peak.rss) peak = m; }, 500);
        const done = await server.expect((l) => l.includes("Sparkplug: the backlog is forwarded"),
            3600000).finally(() => clearInterval(sampler));
        const t1 = Date.now();
        const cpu = (cpuSeconds(server.child.pid) - c0) / ((t1 - t0) / 1000) * 100;
        await sleep(2500);  // the last messages arrive
        const [, sent, drainSeconds] = done.match(/forwarded: (\d+) changes in ([\d.]+) s/) ?? [];
        const h = subscriber.historical;
        const during = subscriber.liveDelays.filter(([at]) => at >= h.first && at <= h.last).map(([, d]) => d);
        return {
            date: new Date().toISOString().slice(0, 10), leaves: counts.leaves,
            outage_s: outageSeconds, reconnected_after_s: +((t0 - away) / 1000).toFixed(1),
            broker_back_to_drain_start_s: +((t0 - back) / 1000).toFixed(1),
            backlog_logged: started.replace(/.*forwarding /, "").replace(/ as .*/, ""),
            backlog_changes_sent: Number(sent), drain_s: Number(drainSeconds),
            drain_rate_per_s: Math.round(Number(sent) / Number(drainSeconds)),
            historical_metrics_received: h.metrics,
            received_rate_per_s: Math.round(h.metrics / Math.max(0.001, (h.last - h.first) / 1000)),
            live_metrics_during_drain: during.length,
            live_delay_ms_median: median(during), live_delay_ms_p95: quantile(during, 0.95),
            server_cpu_percent_during_drain: +cpu.toFixed(1),
            server_rss_mb_peak_during_drain: peak.rss, load: loadAverage(),
        };
    } finally {
        await server.stop();
        await subscriber.close();
        rmSync(work, { recursive: true, force: true });
    }
}

const brokerPort = await freePort();
const brokerFolder = mkdtempSync(join(tmpdir(), "telvane-spbench-broker-"));
writeFileSync(join(brokerFolder, "mosquitto.conf"), [`listener ${brokerPort} 127.0.0.1`,
    "allow_anonymous true", "log_dest stderr", "log_type information", `user ${userInfo().username}`, ""].join("\n"));
const startBroker = () => start("/usr/sbin/mosquitto", ["-c", join(brokerFolder, "mosquitto.conf")], process.env);
let mosquitto = startBroker();
const broker = {
    expect: (...a) => mosquitto.expect(...a),
    stop: () => mosquitto.stop(),
    async restart() { mosquitto = startBroker(); await mosquitto.expect((l) => l.endsWith(" running"), 10000); },
};
try {
    await broker.expect((l) => l.endsWith(" running"), 10000);
    log(`${counts.leaves} leaves (${counts.floatLeaves} moving), mosquitto on port ${brokerPort}`);
    if (outageSeconds > 0) {
        console.log(JSON.stringify(await outageRun(brokerPort, broker), null, 1));
    } else {
        await measureLive();
    }
} finally {
    await broker.stop();
    rmSync(brokerFolder, { recursive: true, force: true });
}

async function measureLive() {
    const withPublisher = await run(true, brokerPort);
    const without = await run(false, brokerPort);
    const d = withPublisher.delays;
    const figures = {
        date: new Date().toISOString().slice(0, 10),
        leaves: counts.leaves,
        interval_ms: Number(values.interval),
        seconds: Math.round(withPublisher.span),
        messages_per_s: +withPublisher.messagesPerSecond.toFixed(1),
        metrics_per_s: Math.round(withPublisher.metricsPerSecond),
        delay_ms_median: median(d), delay_ms_p95: quantile(d, 0.95), delay_ms_max: d.reduce((a, b) => Math.max(a, b), -Infinity),
        sampled_changes: withPublisher.seen, sampled_changes_missing: withPublisher.missing,
        cpu_percent_without: +without.cpu.toFixed(2), cpu_percent_with: +withPublisher.cpu.toFixed(2),
        cpu_percent_added: +(withPublisher.cpu - without.cpu).toFixed(2),
        load_with: withPublisher.load, load_without: without.load,
    };
    console.log(JSON.stringify(figures, null, 1));
}
