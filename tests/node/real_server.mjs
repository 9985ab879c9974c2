// The telvane executable itself (TELVANE_EXECUTABLE) run by node tests: one process per test on
// a simulated bus file, with its output lines awaited as they come.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { browseTree, StatusCodes } from "./ua_helpers.mjs";

// Generous: a sanitizer build of the server is several times slower.
export const DEADLINE = 60000;
const folders = [];
export function removeFolders() {
    for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
}

// The executable, from TELVANE_EXECUTABLE, and the environment of one run of it on a bus file:
// a private hive, runtime folder and home under `folder`, none of the caller's own settings,
// no web page, then `settings`.
export function serverRun(folder, busFile, settings) {
    const binary = process.env.TELVANE_EXECUTABLE;
    if (!binary) throw new Error("TELVANE_EXECUTABLE is not set");
    // A restart on the same folder finds them there.
    for (const sub of ["hive", "run", "home"]) fs.mkdirSync(path.join(folder, sub), { mode: 0o700, recursive: true });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
        !k.startsWith("TELVANE_") && !k.startsWith("XDG_") && k !== "HOME"));
    Object.assign(env, {
        TELVANE_SIMULATION: busFile, TELVANE_REGISTRY: path.join(folder, "hive", "registry.reg"),
        XDG_RUNTIME_DIR: path.join(folder, "run"), HOME: path.join(folder, "home"),
        // The web page only where a test asks for it: parallel runs would share its port.
        TELVANE_WEB: "off",
        ...settings,
    });
    return { binary, env };
}

// A child process whose output lines are kept, so that a test can await the one it expects.
// With `group`, the child leads a process group of its own, and stop() signals the whole group:
// for a program that runs its real work in children of its own (a launcher script).
export class LineProcess {
    constructor(binary, args, env, { group = false } = {}) {
        this.group = group;
        this.process = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: group });
        this.exited = once(this.process, "exit");
        this.out = [];
        this.err = [];
        this.waiters = [];
        for (const [stream, lines] of [[this.process.stdout, this.out], [this.process.stderr, this.err]]) {
            createInterface({ input: stream }).on("line", (line) => {
                lines.push(line);
                this.waiters = this.waiters.filter((w) => !w());
            });
        }
        this.process.once("exit", () => { this.waiters = this.waiters.filter((w) => !w()); });
    }

    alive() { return this.process.exitCode === null && this.process.signalCode === null; }

    // Resolves with the first line of `lines` that matches; fails at the deadline (`ms` after
    // the call) or if the process ends first.
    line(lines, match, what, ms = DEADLINE) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no ${what} in time:\n` +
                lines.join("\n"))), ms);
            const check = () => {
                const found = lines.find(match);
                if (found !== undefined) resolve(found);
                else if (!this.alive()) reject(new Error(`ended before ${what}:\n` +
                    this.err.join("\n")));
                else return false;
                clearTimeout(timer);
                return true;
            };
            if (!check()) this.waiters.push(check);
        });
    }

    async stop(signal = "SIGTERM") {
        if (this.group) {
            try {
                process.kill(-this.process.pid, signal);  // the launcher may be gone, its children not
            } catch (e) {
                if (e.code !== "ESRCH") throw e;
            }
        }
        if (!this.alive()) return;
        this.process.kill(signal);
        await this.exited;
    }
}

// One run of the executable on a bus file; given the folder of an earlier run, it starts again
// on that run's hive and history.
export class RealServer extends LineProcess {
    // `folder`: that of an earlier server, to restart it on its registry and history.
    constructor(endpoint, busFile, folder = undefined) {
        if (!folder) {
            folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-ua-"));
            folders.push(folder);
        }
        const { binary, env } = serverRun(folder, busFile,
            { TELVANE_OPCUA_ENDPOINT: endpoint, TELVANE_LOG_LEVEL: "warning" });
        super(binary, [], env);
        this.folder = folder;
    }

    async endpoint() {
        const line = await this.line(this.out, (l) => l.startsWith("OPC UA endpoint: "), "endpoint");
        return line.slice("OPC UA endpoint: ".length);
    }

    kill() { return this.stop("SIGTERM"); }
}

// The catalogue names of the device type codes the test bus uses.
export const typeNames = { 2: "TM-100", 8: "PR-100", 18: "AN-400", 30: "HM-100" };
export const channelLeaves = ["name", "measure", "freq", "reference", "resolution", "sense", "min_level",
    "max_level", "value"];

// What the bus file implies: node id -> { kind, value (constants only), chip, changes }.
// A chip's branch is the first 8 characters of its description and its serial padded to 15
// with zeros; a device's is its type name and serial; a channel's is its name.
export function expectedTree(bus) {
    const nodes = new Map();
    const branch = (id, chip) => nodes.set(id, { kind: "branch", chip });
    const leaf = (id, chip, value, changes = false) => nodes.set(id, { kind: "leaf", chip, value, changes });
    for (const chip of bus.chips) {
        const chipPath = chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0");
        branch(chipPath, chip.name);
        leaf(chipPath + ".name", chip.name, chip.description.slice(0, 8));
        leaf(chipPath + ".serial", chip.name, chip.serial.padStart(15, "0"));
        for (const device of chip.bus.devices) {
            const devicePath = `${chipPath}.${typeNames[device.type_code]}_${device.serial}`;
            branch(devicePath, chip.name);
            leaf(devicePath + ".name", chip.name, typeNames[device.type_code]);
            leaf(devicePath + ".serial", chip.name, String(device.serial));
            for (const channel of device.channels) {
                const channelPath = `${devicePath}.${channel.name}`;
                branch(channelPath, chip.name);
                for (const name of channelLeaves) {
                    const given = name === "name" ? channel.name : channel[name] ?? 0;
                    if (typeof given === "object") {
                        leaf(`${channelPath}.${name}`, chip.name, undefined,
                            given.sine !== undefined || given.ramp !== undefined);
                    } else {
                        leaf(`${channelPath}.${name}`, chip.name,
                            typeof given === "number" ? Math.fround(given) : given);
                    }
                }
            }
        }
    }
    return nodes;
}

// Browses until the tree holds every expected node (devices appear as the scanner finds them).
export async function awaitTree(session, expected) {
    const end = Date.now() + DEADLINE;
    for (;;) {
        const found = await browseTree(session);
        const ids = new Set(found.map((n) => n.nodeId.replace(/^ns=1;s=/, "")));
        if ([...expected.keys()].every((id) => ids.has(id))) return found;
        if (Date.now() > end) {
            throw new Error("the tree never got complete: " + [...ids].sort().join(", "));
        }
        await new Promise((r) => setTimeout(r, 200));
    }
}

// Every leaf's value, status and time stamps as read (`values`, in the order of `leafIds`) against
// the expected tree. The scheduled chip may be unplugged at the moment of reading; its leaves
// then keep their last values as not connected.
export function checkLeaves(leafIds, values, expected, scheduled, started) {
    const isGood = (dv) => dv.statusCode.value === StatusCodes.Good.value;
    const isNotConnected = (dv) => dv.statusCode.value === StatusCodes.BadNotConnected.value;
    leafIds.forEach((id, i) => {
        const dv = values[i];
        const want = expected.get(id);
        assert.ok(isGood(dv) || (want.chip === scheduled && isNotConnected(dv)),
            `${id}: ${dv.statusCode.toString()}`);
        if (want.value !== undefined) assert.equal(dv.value.value, want.value, id);
        else assert.equal(typeof dv.value.value, "number", id);
        const source = dv.sourceTimestamp.getTime();
        assert.ok(source >= started - 2000 && source <= Date.now() + 2000, `${id}: ${dv.sourceTimestamp}`);
        assert.ok(dv.serverTimestamp.getTime() >= source - 2000, id);
    });
}
