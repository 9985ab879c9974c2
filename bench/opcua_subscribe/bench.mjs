// The runner: for each installation size it starts the Telvane server on a generated bus file,
// lets subscriber.mjs subscribe one client to its leaves at 1000 ms for --seconds, and samples
// the server process alone once a second (CPU from utime+stime in /proc/<pid>/stat, resident
// memory from VmRSS); then does the same against nodeopcua_server.mjs with the same number of
// Float variables as the first size, and prints the figures side by side with their ratios.
// Everything listens on 127.0.0.1; every wait is bounded.
//
//   node bench.mjs --telvane build/release/telvane [--sizes 20k,150k] [--seconds 60]
//                  [--idle-seconds 20] [--items all|value] [--no-nodeopcua] [--json out.json]
//                  [--security Basic256Sha256:SignAndEncrypt]
// --security runs every server and the subscriber under that policy and mode (the subscriber's
// certificate made here and trusted by the servers).
// --items value subscribes only to Telvane's leaves named "value" (one in nine).
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { makeBus, presets } from "./gen_bus.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
    options: {
        telvane: { type: "string" },
        sizes: { type: "string", default: "20k,150k" },
        seconds: { type: "string", default: "60" },
        "idle-seconds": { type: "string", default: "20" },
        items: { type: "string", default: "all" },
        "no-nodeopcua": { type: "boolean", default: false },
        "nodeopcua-variables": { type: "string", default: "20000" },
        "time-scale": { type: "string", default: "0.001" },
        json: { type: "string" },
        security: { type: "string", default: "None:None" },
    },
});
const seconds = Number(values.seconds);
const sizes = values.sizes.split(",").filter((s) => s);
if (!values.telvane || !(seconds >= 5 && seconds <= 600) || sizes.some((s) => !presets[s]) ||
    !["all", "value"].includes(values.items))
    throw new Error("usage: bench.mjs --telvane BIN [--sizes 20k,150k] [--seconds 60] [--items all|value]");

// Under a secure policy the subscriber presents a certificate of its own (made here by the
// openssl command line) that the servers trust.
const [securityPolicy, securityMode] = values.security.split(":");
const secure = securityPolicy !== "None";
const clientFolder = mkdtempSync(join(tmpdir(), "telvane-uabench-client-"));
const clientCert = join(clientFolder, "subscriber.pem");
if (secure) {
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
        join(clientFolder, "subscriber.key"), "-out", clientCert, "-days", "30",
        "-subj", "/CN=telvane-bench-subscriber", "-addext",
        "subjectAltName=URI:urn:telvane-bench:subscriber,DNS:localhost", "-addext",
        "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"],
    { stdio: "ignore", env: (({ OPENSSL_CONF, ...env }) => env)(process.env) });
}
const securityArgs = secure ? ["--security", values.security, "--cert", clientCert, "--key",
    join(clientFolder, "subscriber.key"), "--pki", join(clientFolder, "pki")] : [];
const suffix = secure ? ` ${values.security}` : "";
process.on("exit", () => rmSync(clientFolder, { recursive: true, force: true }));

const clockTicks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
const log = (line) => process.stderr.write(`[bench] ${line}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).map(Number);

function freePort() {
    return new Promise((resolvePort, reject) => {
        const s = createServer();
        s.once("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolvePort(port));
        });
    });
}

function cpuTicks(pid) {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);  // utime, stime
}

function status(pid) {
    const text = readFileSync(`/proc/${pid}/status`, "utf8");
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+)`, "m")) ?? [0, 0])[1]);
    return { rssKiB: field("VmRSS"), hwmKiB: field("VmHWM"), threads: field("Threads") };
}

// A child whose output lines can be awaited; stderr is kept for the error message.
function start(command, args, env, withInput = false) {
    const child = spawn(command, args, { env, stdio: [withInput ? "pipe" : "ignore", "pipe", "pipe"] });
    const lines = [];
    const waiters = [];
    let stderr = "";
    const onLine = (line) => {
        const i = waiters.findIndex((w) => w.match(line));
        if (i >= 0) waiters.splice(i, 1)[0].resolve(line);
        else lines.push(line);
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", (line) => {
        if (stderr.length < 20000) stderr += line + "\n";
        onLine(line);
    });
    child.on("exit", (code, signal) => {
        for (const w of waiters.splice(0)) w.reject(new Error(`${command} ended (${code ?? signal}):\n${stderr}`));
    });
    return {
        child,
        lines,
        expect(match, timeoutMs) {
            const early = lines.findIndex(match);
            if (early >= 0) return Promise.resolve(lines.splice(early, 1)[0]);
            if (child.exitCode !== null || child.signalCode !== null)
                return Promise.reject(new Error(`${command} ended:\n${stderr}`));
            return new Promise((res, rej) => {
                const timer = setTimeout(() => rej(new Error(`${command}: no such line within ${timeoutMs} ms`)), timeoutMs);
                waiters.push({ match, resolve: (l) => { clearTimeout(timer); res(l); }, reject: (e) => { clearTimeout(timer); rej(e); } });
            });
        },
        async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            const exited = new Promise((r) => child.once("exit", r));
            child.kill("SIGTERM");
            const killer = setTimeout(() => child.kill("SIGKILL"), 10000);
            await exited;
            clearTimeout(killer);
        },
    };
}

// Samples the process `pid` once a second for `seconds`: CPU from utime+stime, VmRSS.
async function sample(pid, seconds) {
    const t0 = process.hrtime.bigint();
    const c0 = cpuTicks(pid);
    const rssStart = status(pid).rssKiB;
    let last = { t: t0, c: c0 };
    let peakCpu = 0;
    let peakRss = rssStart;
    for (let i = 1; i <= seconds; ++i) {
        const due = t0 + BigInt(i) * 1000000000n;
        const now = process.hrtime.bigint();
        if (due > now) await sleep(Number(due - now) / 1e6);
        const t = process.hrtime.bigint();
        const c = cpuTicks(pid);
        peakCpu = Math.max(peakCpu, ((c - last.c) / clockTicks) / (Number(t - last.t) / 1e9) * 100);
        peakRss = Math.max(peakRss, status(pid).rssKiB);
        last = { t, c };
    }
    const end = status(pid);
    return {
        meanCpu: ((last.c - c0) / clockTicks) / (Number(last.t - t0) / 1e9) * 100,
        peakCpu,
        rssStartMiB: rssStart / 1024,
        peakRssMiB: Math.max(peakRss, end.rssKiB) / 1024,
        endRssMiB: end.rssKiB / 1024,
        threads: end.threads,
    };
}

// Lets subscriber.mjs browse the server `pid` at `endpoint` until `expect` variables are there,
// samples the server without a subscription for --idle-seconds, then with one for --seconds.
async function measure(label, pid, endpoint, expect, items) {
    const subscriber = start(process.execPath, [join(here, "subscriber.mjs"), "--endpoint", endpoint,
        "--expect", String(expect), "--items", items, "--seconds", String(seconds), "--wait-go",
        ...securityArgs],
        process.env, true);
    try {
        await subscriber.expect((l) => l.startsWith("READY "), 900000);
        const idleSeconds = Number(values["idle-seconds"]);
        log(`${label}: tree complete; ${idleSeconds} s without a subscription`);
        const idle = idleSeconds > 0 ? await sample(pid, idleSeconds) : null;
        subscriber.child.stdin.write("go\n");
        const subscribed = await subscriber.expect((l) => l.startsWith("SUBSCRIBED "), 900000);
        const items = Number(subscribed.split(" ")[1]);
        log(`${label}: ${items} monitored items; measuring ${seconds} s`);
        const load = [loadAverage()];
        const busy = await sample(pid, seconds);
        load.push(loadAverage());
        const result = JSON.parse((await subscriber.expect((l) => l.startsWith("RESULT "), 120000)).slice(7));
        const perSecond = subscriber.lines.filter((l) => l.startsWith("SECOND ")).map((l) => Number(l.split(" ")[2]));
        // Past the first values and before the last second: the steady rate.
        const steady = perSecond.slice(2, -1);
        return {
            label,
            items,
            ...busy,
            idleCpu: idle ? idle.meanCpu : NaN,
            idleRssMiB: idle ? idle.endRssMiB : NaN,
            notificationsPerSecond: result.perSecondMean,
            steadyPerSecond: steady.reduce((a, b) => a + b, 0) / Math.max(1, steady.length),
            minPerSecond: Math.min(...steady),
            maxPerSecond: Math.max(...steady),
            perItemMedian: result.perItemMedian,
            perItemP5: result.perItemP5,
            perItemP95: result.perItemP95,
            itemsNotified: result.itemsNotified,
            publishErrors: result.publishErrors,
            load,
        };
    } finally {
        await subscriber.stop();
    }
}

async function runTelvane(size) {
    const work = mkdtempSync(join(tmpdir(), "telvane-uabench-"));
    try {
        const { bus, counts } = makeBus({ ...presets[size], timeScale: Number(values["time-scale"]) });
        const busFile = join(work, `bus_${size}.json`);
        writeFileSync(busFile, JSON.stringify(bus));
        mkdirSync(join(work, "run"), { mode: 0o700 });
        const port = await freePort();
        const endpoint = `opc.tcp://127.0.0.1:${port}`;
        const env = {
            ...process.env,
            TELVANE_SIMULATION: busFile,
            TELVANE_REGISTRY: join(work, "registry.reg"),
            TELVANE_OPCUA_ENDPOINT: endpoint,
            XDG_RUNTIME_DIR: join(work, "run"),
            XDG_DATA_HOME: join(work, "data"),
        };
        if (secure) {
            const trusted = join(work, "data", "telvane", "pki", "trusted", "certs");
            mkdirSync(trusted, { recursive: true });
            copyFileSync(clientCert, join(trusted, "subscriber.pem"));
        }
        log(`telvane ${size}: ${counts.leaves} leaves (${counts.channels} channels, ${counts.devices} devices, ${counts.chips} chips) at ${endpoint}`);
        const server = start(resolve(values.telvane), [], env);
        try {
            await server.expect((l) => l.includes("OPC UA endpoint:"), 60000);
            const expect = values.items === "all" ? counts.leaves : counts.valueLeaves;
            const r = await measure(`Telvane ${size}${suffix}`, server.child.pid, endpoint, expect, values.items);
            return { ...r, size, leaves: counts.leaves, floatLeaves: counts.floatLeaves };
        } finally {
            await server.stop();
        }
    } finally {
        rmSync(work, { recursive: true, force: true });
    }
}

async function runNodeOpcua(variables) {
    const port = await freePort();
    log(`node-opcua: ${variables} Float variables at opc.tcp://127.0.0.1:${port}`);
    const server = start(process.execPath, [join(here, "nodeopcua_server.mjs"), "--port", String(port),
        "--variables", String(variables), "--lifetime", String(seconds + 900),
        ...(secure ? ["--security", values.security, "--pki", join(clientFolder, "server-pki")] : [])],
        process.env);
    try {
        const line = await server.expect((l) => l.startsWith("ENDPOINT "), 300000);
        // Every variable of the comparison server is a value that moves.
        const r = await measure(`node-opcua${suffix}`, server.child.pid, line.slice(9), variables, "all");
        return { ...r, size: `${variables}`, leaves: variables, floatLeaves: variables };
    } finally {
        await server.stop();
    }
}

const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "-");
const rows = [
    ["monitored items", (r) => String(r.items)],
    ["server CPU mean % without a subscription", (r) => fmt(r.idleCpu)],
    ["server CPU mean % with it", (r) => fmt(r.meanCpu)],
    ["server CPU peak % with it (1 s)", (r) => fmt(r.peakCpu)],
    ["CPU % the subscription adds", (r) => fmt(r.meanCpu - r.idleCpu)],
    ["server RSS MiB without a subscription", (r) => fmt(r.idleRssMiB)],
    ["server RSS peak MiB with it", (r) => fmt(r.peakRssMiB)],
    ["server RSS end MiB", (r) => fmt(r.endRssMiB)],
    ["notifications/s (mean, whole run)", (r) => fmt(r.notificationsPerSecond, 0)],
    ["notifications/s (steady: min..max)", (r) => `${fmt(r.steadyPerSecond, 0)} (${r.minPerSecond}..${r.maxPerSecond})`],
    ["notifications per item in the run (p5/median/p95)", (r) => `${r.perItemP5}/${r.perItemMedian}/${r.perItemP95}`],
    ["server threads", (r) => String(r.threads)],
    ["load average (1 min) start..end", (r) => `${fmt(r.load[0][0], 2)}..${fmt(r.load[1][0], 2)}`],
];

function printTable(results, ratioOf) {
    const header = ["", ...results.map((r) => r.label)];
    if (ratioOf) header.push("Telvane / node-opcua");
    const body = rows.map(([name, get]) => {
        const cells = [name, ...results.map(get)];
        if (ratioOf) cells.push(ratioOf(name) ?? "");
        return cells;
    });
    const widths = header.map((_, i) => Math.max(...[header, ...body].map((row) => row[i].length)));
    const line = (row) => row.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
    console.log(line(header));
    for (const row of body) console.log(line(row));
}

const results = [];
log(`load average at start: ${loadAverage().join(" ")}; ${seconds} s per run; items: ${values.items}`);
for (const size of sizes) results.push(await runTelvane(size));
let comparison = null;
if (!values["no-nodeopcua"]) comparison = await runNodeOpcua(Number(values["nodeopcua-variables"]));

console.log(`\nOPC UA subscription benchmark, ${new Date().toISOString().slice(0, 10)}: one client, ` +
    `1000 ms sampling and publishing, ${seconds} s; figures of the server process only`);
const shown = comparison ? [...results, comparison] : results;
const first = results[0];
printTable(shown, comparison && first ? (name) => {
    const ratio = {
        "server CPU mean % without a subscription": first.idleCpu / comparison.idleCpu,
        "server CPU mean % with it": first.meanCpu / comparison.meanCpu,
        "server CPU peak % with it (1 s)": first.peakCpu / comparison.peakCpu,
        "CPU % the subscription adds": (first.meanCpu - first.idleCpu) / (comparison.meanCpu - comparison.idleCpu),
        "server RSS MiB without a subscription": first.idleRssMiB / comparison.idleRssMiB,
        "server RSS peak MiB with it": first.peakRssMiB / comparison.peakRssMiB,
        "server RSS end MiB": first.endRssMiB / comparison.endRssMiB,
    }[name];
    return ratio === undefined ? null : fmt(ratio, 3);
} : null);
if (comparison && first) {
    const cpuOk = first.meanCpu <= comparison.meanCpu / 10;
    const rssOk = first.peakRssMiB <= comparison.peakRssMiB / 10;
    console.log(`\n${first.label} against node-opcua (${comparison.items} items): CPU ${fmt(first.meanCpu / comparison.meanCpu, 3)}x ` +
        `(target <= 0.1: ${cpuOk ? "met" : "missed"}), RSS ${fmt(first.peakRssMiB / comparison.peakRssMiB, 3)}x ` +
        `(target <= 0.1: ${rssOk ? "met" : "missed"})`);
}
for (const r of results.filter((r) => r.size === "150k"))
    console.log(`${r.label}: mean CPU ${fmt(r.meanCpu)} % of one core (target < 100: ${r.meanCpu < 100 ? "met" : "missed"})`);
if (values.json) writeFileSync(values.json, JSON.stringify(shown, null, 2));
