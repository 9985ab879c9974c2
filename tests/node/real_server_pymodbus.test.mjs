// The telvane executable against remote devices nobody here wrote: each bus a pymodbus slave
// (modbus_bus_peer.py) on one end of a socat pty pair, the simulated chip's serial side on the
// other, read by node-opcua-client. A table of faults, each on a bus of its own with healthy
// neighbours, all buses at once: while a fault lasts no value shows Good older than its
// freshness limit, the faulty device's value leaves go through the statuses the case names
// (Uncertain while overdue, Bad once it failed), its neighbours stay Good, and the server's
// standard error holds exactly the lines the case names for each device. A fault lasts until
// what it must show has been shown, then a few seconds more.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { connect, AttributeIds, StatusCodes } from "./ua_helpers.mjs";
import { serverRun, LineProcess, removeFolders } from "./real_server.mjs";

after(removeFolders);
const peerScript = new URL("./modbus_bus_peer.py", import.meta.url).pathname;

const kBaud = 19200;
const Good = StatusCodes.Good.value;
const Uncertain = StatusCodes.UncertainLastUsableValue.value;
const Bad = StatusCodes.BadNoCommunication.value;
const statusName = { [Good]: "Good", [Uncertain]: "Uncertain", [Bad]: "Bad" };
// What sampling and the watch's rhythm may add to a freshness limit.
const kSlackMs = 700;
// How long a fault goes on once it has shown what it must, and the most it may take to.
const kAfterShownMs = 3000;
const kFaultPatienceMs = 100000;

const kStopped = "stopped answering: reading from the link: no answer within the read " +
    "timeout, or a short answer \\(FTDI 57\\)";
const again = (how) => `answers again, after ${how} for \\d+ s \\(\\d+ failed pass(es)?\\)`;
const kBusy = ["answers busy since \\d\\d:\\d\\d:\\d\\d, its values are \\d+ s old",
    again("answering busy")];
const kLate = ["answers late, after the read timeout \\(FTDI 57\\)", again("answering late")];

// Per case: the faulty devices (address, fault row, the status runs of their value leaves
// after Good, their exact lines). Neighbours at the other addresses of 2, 3, 4.
const kCases = [
    { name: "busy", faulty: [{ address: 3, fault: { fault: "busy" },
        runs: ["Uncertain", "Bad"], log: kBusy }] },
    { name: "busy beside a silent one", faulty: [
        { address: 3, fault: { fault: "busy" }, runs: ["Uncertain", "Bad"], log: kBusy },
        { address: 4, fault: { fault: "silent" }, runs: ["Bad"],
            log: [kStopped, again("not answering")] }] },
    // Late within the read timeout (100 ms): answered in time. Not 90 ms as on the simulator:
    // the answer also crosses socat twice and waits on Python, and a loaded machine spends
    // more than the last 10 ms on that.
    { name: "late 75 ms", faulty: [{ address: 3, fault: { fault: "late", ms: 75 }, runs: [],
        log: [], lasts: 8000 }] },
    ...[110, 250, 400, 300].map((ms) => ({ name: `late ${ms} ms`, faulty: [{ address: 3,
        fault: { fault: "late", ms }, runs: ["Bad"], log: kLate }] })),
    // Later than the master waits for an answer and for the line to go quiet after it: the
    // answers land on later exchanges, with this device or its neighbours, and until one of
    // its own is heard there the device is told silent.
    { name: "late 600 ms", faulty: [{ address: 3, fault: { fault: "late", ms: 600 },
        runs: ["Bad"], log: [`(${kStopped}|${kLate[0]})`,
            again("(not answering|answering late)")] }] },
    { name: "garbled", faulty: [{ address: 3, fault: { fault: "bad_crc" }, runs: ["Bad"],
        log: ["answers garbled \\(wrong CRC\\)", again("answering garbled")] }] },
    { name: "silent", faulty: [{ address: 3, fault: { fault: "silent" }, runs: ["Bad"],
        log: [kStopped, again("not answering")] }] },
];
// A neighbour may lose an exchange to the faulty device's late answer and get it back by being
// asked again: one line at most says so.
const kLostExchange = new RegExp("^lost an exchange to (slave \\d+'s late answer, and answered " +
    "when asked again|another slave's late answer, and the one asked again too: .*)$");

const typeNames = { 2: "TM-100", 8: "PR-100", 30: "HM-100" };
const devices = (bus) => [2, 3, 4].map((address) => ({
    slave: address, type: [2, 8, 30][address - 2], serial: 1000 * bus + address,
    channels: [0, 1].map((c) => ({ name: `Ch${address}${c}`, measure: "bar",
        value: 10 * address + c, min_level: 0, max_level: 100, resolution: 0.1 })),
}));
const chipPath = (bus) => `OrvexF${bus}_${`F${bus}`.padStart(15, "0")}`;
const devicePath = (bus, d) => `${chipPath(bus)}.${typeNames[d.type]}_${d.serial}`;

// A child process fed on its standard input, whose output lines are awaited as they come.
class Child {
    constructor(command, args) {
        this.process = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"] });
        this.exited = once(this.process, "exit");
        this.lines = [];
        this.waiters = [];
        for (const stream of [this.process.stdout, this.process.stderr]) {
            createInterface({ input: stream }).on("line", (line) => {
                this.lines.push(line);
                this.waiters = this.waiters.filter((w) => !w());
            });
        }
    }

    line(match, what, ms = 60000) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no ${what}:\n${this.lines.join("\n")}`)), ms);
            const check = () => {
                if (!this.lines.some((l) => match.test(l))) return false;
                clearTimeout(timer);
                resolve();
                return true;
            };
            if (!check()) this.waiters.push(check);
        });
    }

    async stop() {
        if (this.process.exitCode !== null || this.process.signalCode !== null) return;
        this.process.kill("SIGTERM");
        await this.exited;
    }
}

// One bus: the pty pair and the peer serving its three devices.
async function startBus(folder, bus) {
    const ours = path.join(folder, `chip${bus}`);
    const theirs = path.join(folder, `slave${bus}`);
    const socat = new Child("/usr/bin/socat", ["-d", "-d", `pty,raw,echo=0,link=${ours}`,
        `pty,raw,echo=0,link=${theirs}`]);
    await socat.line(/starting data transfer loop/, "socat's pty pair (tools/install_deps.sh)");
    const peer = new Child("/usr/bin/python3", [peerScript, theirs, String(kBaud),
        JSON.stringify(devices(bus))]);
    await peer.line(/^ready$/, "pymodbus peer");
    return { ours, socat, peer };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("faults of pymodbus devices through the real executable, one bus each", async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-pymodbus-"));
    const buses = [];
    let server;
    let client;
    let sampling = false;
    let sampler;
    try {
        for (let b = 0; b < kCases.length; ++b) buses.push(await startBus(folder, b));
        const busFile = path.join(folder, "bus.json");
        fs.writeFileSync(busFile, JSON.stringify({ time_scale: 1, chips: buses.map((bus, b) => ({
            name: `f${b}`, type: 8, description: `OrvexF${b}`, serial: `F${b}`,
            user_area: { baud: kBaud }, serial_port: bus.ours })) }));
        const { binary, env } = serverRun(folder, busFile,
            { TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_LOG_LEVEL: "info" });
        server = new LineProcess(binary, [], env);
        const endpoint = (await server.line(server.out, (l) => l.startsWith("OPC UA endpoint: "),
            "endpoint")).slice("OPC UA endpoint: ".length);
        const connected = await connect(endpoint);
        client = connected.client;
        const session = connected.session;

        // Every value leaf of every bus, sampled faster than the devices update.
        const leaves = [];
        kCases.forEach((c, b) => devices(b).forEach((d) => d.channels.forEach((ch) => leaves.push({
            bus: b, address: d.slave, id: `ns=1;s=${devicePath(b, d)}.${ch.name}.value`,
            base: ch.value,
            faulty: c.faulty.some((f) => f.address === d.slave),
            samples: [], runs: [], goodStamps: [] }))));
        const limits = kCases.map(() => 0);
        const wrongs = [];
        sampling = true;
        const sample = async () => {
            const values = await session.read(leaves.map((l) => ({ nodeId: l.id,
                attributeId: AttributeIds.Value })), 0);
            const now = Date.now();
            values.forEach((dv, i) => {
                const leaf = leaves[i];
                const status = dv.statusCode.value;
                const source = dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : 0;
                if (status === StatusCodes.BadNodeIdUnknown.value) return;
                if (leaf.runs.at(-1) !== status) leaf.runs.push(status);
                if (status === Good) {
                    if (leaf.goodStamps.at(-1) !== source) leaf.goodStamps.push(source);
                    // The peer moves each value by at most 0.5 around its own.
                    if (Math.abs(dv.value.value - leaf.base) > 0.5001) {
                        wrongs.push(`${leaf.id} Good with ${dv.value.value}, not its own value`);
                    }
                    if (limits[leaf.bus] && now - source > limits[leaf.bus] + kSlackMs) {
                        wrongs.push(`${leaf.id} Good but ${now - source} ms old`);
                    }
                }
            });
        };
        sampler = (async () => {
            while (sampling) {
                await sample();
                await sleep(100);
            }
        })();
        const awaitSamples = async (holds, ms, what) => {
            const end = Date.now() + ms;
            while (!holds()) {
                if (Date.now() > end) throw new Error(`${what} not in time`);
                await sleep(100);
            }
        };

        // Normal: every channel Good through five updates; its freshness limit is three of its
        // device's quickest passes, at most three of the longest interval seen.
        await awaitSamples(() => leaves.every((l) => l.goodStamps.length >= 6), 60000,
            "five updates of every channel");
        const gap = (ls, from) => Math.max(...ls.map((l) => Math.max(...l.goodStamps.slice(from(l))
            .map((s, k, a) => (k ? s - a[k - 1] : 0)))));
        const normal = kCases.map((c, b) => gap(leaves.filter((l) => l.bus === b), () => 1));
        normal.forEach((n, b) => { limits[b] = 3 * n; });
        const faultFrom = new Map(leaves.map((l) => [l, l.goodStamps.length - 1]));
        for (const leaf of leaves) leaf.runs = [Good];

        // The faults, each until its device has shown what it must, then a little longer.
        const shown = (b, f) => {
            const mine = leaves.filter((l) => l.bus === b && l.address === f.address);
            const lines = deviceLines(server.err, devicePath(b, devices(b)[f.address - 2]));
            return mine.every((l) => f.runs.every((r) => l.runs.map((s) => statusName[s])
                .includes(r))) && lines.length >= (f.log.length ? 1 : 0);
        };
        const started = Date.now();
        await Promise.all(kCases.map(async (c, b) => {
            for (const f of c.faulty) {
                buses[b].peer.process.stdin.write(JSON.stringify({ slave: f.address,
                    for: kFaultPatienceMs / 1000, ...f.fault }) + "\n");
            }
            for (const f of c.faulty) {
                await buses[b].peer.line(new RegExp(`^fault ${f.address} \\S+ on$`), "fault on");
            }
            const begun = Date.now();
            await awaitSamples(() => c.faulty.every((f) => shown(b, f)) &&
                Date.now() - begun >= (c.faulty[0].lasts ?? 0), kFaultPatienceMs,
            `${c.name}: what the fault must show`);
            await sleep(kAfterShownMs);
            c.lastedMs = Date.now() - begun;
            for (const f of c.faulty) {
                buses[b].peer.process.stdin.write(JSON.stringify({ slave: f.address, fault: "none",
                    for: 0 }) + "\n");
            }
        }));
        const faultsMs = Date.now() - started;

        // Over: every value Good again, each faulty device told of its return.
        await awaitSamples(() => leaves.every((l) => l.runs.at(-1) === Good), 60000,
            "every value Good again");
        await awaitSamples(() => kCases.every((c, b) => c.faulty.every((f) =>
            deviceLines(server.err, devicePath(b, devices(b)[f.address - 2])).length >=
                f.log.length)), 30000, "the returns told");
        sampling = false;
        await sampler;

        assert.deepEqual(wrongs, [], `${wrongs.length} Good values stale or not their own`);
        const report = [];
        kCases.forEach((c, b) => {
            const healthy = leaves.filter((l) => l.bus === b && !l.faulty);
            const longest = gap(healthy, (l) => Math.max(faultFrom.get(l), 1));
            report.push(`${c.name}: fault ${c.lastedMs} ms, healthy neighbours' longest ` +
                `interval ${longest} ms (normal ${normal[b]} ms)`);
            for (const leaf of leaves.filter((l) => l.bus === b)) {
                const runs = leaf.runs.map((s) => statusName[s] ?? `0x${s.toString(16)}`);
                const want = (leaf.faulty
                    ? ["Good", ...c.faulty.find((f) => f.address === leaf.address).runs, "Good"]
                    : ["Good"]).filter((r, k, a) => k === 0 || r !== a[k - 1]);
                assert.deepEqual(runs, want, `${c.name}: ${leaf.id} went through ${runs.join(", ")}`);
            }
            for (const d of devices(b)) {
                const lines = deviceLines(server.err, devicePath(b, d));
                const f = c.faulty.find((x) => x.address === d.slave);
                const what = `${c.name}: lines of address ${d.slave}:\n${lines.join("\n")}`;
                report.push(...lines.map((l) => `  ${d.slave}: ${l}`));
                if (f) {
                    assert.equal(lines.length, f.log.length, what);
                    lines.forEach((l, k) => assert.match(l, new RegExp(`^${f.log[k]}` +
                        "( \\((flapping: \\d+ changes since the last line, this one )?\\d+ s ago\\))?$"),
                    what));
                } else {
                    assert.ok(lines.length <= 1 && lines.every((l) => kLostExchange.test(l)), what);
                }
            }
        });
        console.log(`faults over in ${faultsMs} ms\n${report.join("\n")}`);
    } catch (e) {
        if (server) e.message += "\nstandard error of the server:\n" + server.err.join("\n");
        throw e;
    } finally {
        sampling = false;
        await sampler?.catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        if (server) await server.stop();
        for (const bus of buses) {
            bus.peer.process.stdin.end();
            await bus.peer.stop();
            await bus.socat.stop();
        }
        fs.rmSync(folder, { recursive: true, force: true });
    }
});

// The operator log's lines about one device, without their time stamps and the line of its
// finding.
function deviceLines(err, device) {
    const head = new RegExp(`^\\S+ \\S+ (\\w+: )?Remote device "${device.replace(/[.]/g, "\\.")}" ` +
        "at bus address \\d+ ");
    return err.filter((l) => head.test(l) && !/ found at bus address /.test(l))
        .map((l) => l.replace(head, ""));
}
