// The telvane executable itself (TELVANE_EXECUTABLE) run by node tests: one process per test on
// a simulated bus file, with its output lines awaited as they come.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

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
    for (const sub of ["hive", "run", "home"]) fs.mkdirSync(path.join(folder, sub), { mode: 0o700 });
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
export class LineProcess {
    constructor(binary, args, env) {
        this.process = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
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

    // Resolves with the first line of `lines` that matches; fails at the deadline or if the
    // process ends first.
    line(lines, match, what) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no ${what} in time:\n` +
                lines.join("\n"))), DEADLINE);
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
        if (!this.alive()) return;
        this.process.kill(signal);
        await this.exited;
    }
}

// One run of the executable on a bus file.
export class RealServer extends LineProcess {
    constructor(endpoint, busFile) {
        const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-ua-"));
        folders.push(folder);
        const { binary, env } = serverRun(folder, busFile,
            { TELVANE_OPCUA_ENDPOINT: endpoint, TELVANE_LOG_LEVEL: "warning" });
        super(binary, [], env);
    }

    async endpoint() {
        const line = await this.line(this.out, (l) => l.startsWith("OPC UA endpoint: "), "endpoint");
        return line.slice("OPC UA endpoint: ".length);
    }

    kill() { return this.stop("SIGTERM"); }
}
