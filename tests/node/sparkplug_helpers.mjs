// Shared by the Sparkplug tests: a mosquitto broker of the test's own on loopback ports, the
// telvane executable (TELVANE_EXECUTABLE) on a simulated bus with settings of the test's
// choosing, and a Sparkplug host stand-in: an mqtt.js client that decodes every message with
// sparkplug-payload, the reference codec.
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import mqtt from "mqtt";
import sparkplugPayload from "sparkplug-payload";
import { DEADLINE, LineProcess, serverRun } from "./real_server.mjs";

const codec = sparkplugPayload.get("spBv1.0");

export { DEADLINE };

const folders = [];
const children = [];
export function tempFolder(prefix) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    folders.push(folder);
    return folder;
}
// Ends every process still running (a failed test may leave some) and removes the folders.
export async function cleanUp() {
    await Promise.all(children.splice(0).map((c) => c.stop("SIGKILL")));
    for (const f of folders.splice(0)) fs.rmSync(f, { recursive: true, force: true });
}

export async function freePort() {
    const server = net.createServer();
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const { port } = server.address();
    server.close();
    await once(server, "close");
    return port;
}

// A child process ended by cleanUp() if the test does not end it.
class Child extends LineProcess {
    constructor(binary, args, env) {
        super(binary, args, env);
        children.push(this);
    }
}

// mosquitto with the given configuration lines (listeners and their options).
export class Broker {
    constructor(configLines) {
        this.folder = tempFolder("telvane-broker-");
        this.config = path.join(this.folder, "mosquitto.conf");
        // Run as root, mosquitto would become the user "mosquitto", who cannot read the test's
        // private folders.
        fs.writeFileSync(this.config, ["log_dest stderr", "log_type error", "log_type warning",
            "log_type notice", "log_type information", `user ${os.userInfo().username}`,
            ...configLines, ""].join("\n"));
    }

    static async start(configLines) {
        const broker = new Broker(configLines);
        await broker.start();
        return broker;
    }

    async start() {
        this.child = new Child("/usr/sbin/mosquitto", ["-c", this.config], process.env);
        await this.child.line(this.child.err, (l) => / running$/.test(l), "broker start");
    }

    async stop() { await this.child.stop(); }
}

// The telvane executable with a private hive, runtime folder and home, on a bus file.
export class Telvane extends Child {
    // A restart passes the folder of the run before, which keeps what the server keeps on disk.
    constructor(settings, busFile, folder = tempFolder("telvane-sp-")) {
        const { binary, env } = serverRun(folder, busFile,
            { TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", ...settings });
        super(binary, [], env);
        this.folder = folder;
    }

    async endpoint() {
        const line = await this.line(this.out, (l) => l.startsWith("OPC UA endpoint: "), "endpoint");
        return line.slice("OPC UA endpoint: ".length);
    }

    // Still running, and no sanitizer has spoken (a sanitizer build may report and go on).
    assertHealthy(assert) {
        assert.ok(this.alive(), "the server ended:\n" + this.err.join("\n"));
        assert.deepEqual(this.err.filter((l) => /Sanitizer|runtime error:/.test(l)), []);
    }

    // The operator log's lines about the publisher.
    sparkplugLines() { return this.err.filter((l) => l.includes("Sparkplug")); }
}

// 64-bit fields come back from the reference decoder as Long objects; the tests compare numbers.
function plain(value) {
    if (value && typeof value === "object") {
        if ("low" in value && "high" in value && "unsigned" in value) return value.toNumber();
        if (Array.isArray(value)) return value.map(plain);
        return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
    }
    return value;
}

export function encode(payload) { return codec.encodePayload(payload); }

// A Sparkplug host stand-in: every message under spBv1.0/#, decoded, in order of arrival.
// STATE messages of host applications stay JSON text.
export class Host {
    static async connect(url, options = {}) {
        const host = new Host();
        host.messages = [];
        host.waiters = [];
        host.client = mqtt.connect(url, { reconnectPeriod: 100, ...options });
        host.client.on("message", (topic, bytes) => {
            const [, group, type, node, device] = topic.split("/");
            if (group === "STATE") {
                // A host application's STATE, JSON text: kept as it came.
                host.messages.push({ topic, type: "STATE", host: type, at: Date.now(),
                    payload: bytes.toString() });
            } else {
                host.messages.push({ topic, group, type, node, device, at: Date.now(),
                    payload: plain(codec.decodePayload(bytes)) });
            }
            host.waiters = host.waiters.filter((w) => !w());
        });
        await once(host.client, "connect");
        await host.client.subscribeAsync("spBv1.0/#", { qos: 1 });
        return host;
    }

    // The first message from index `from` on that matches, once it has come.
    next(match, what, from = 0) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no ${what} in time; got: ` +
                this.messages.slice(from).map((m) => m.topic).join(", "))), DEADLINE);
            const check = () => {
                const i = this.messages.findIndex((m, index) => index >= from && match(m));
                if (i < 0) return false;
                clearTimeout(timer);
                resolve({ ...this.messages[i], index: i });
                return true;
            };
            if (!check()) this.waiters.push(check);
        });
    }

    publish(topic, payload) { return this.client.publishAsync(topic, encode(payload), { qos: 1 }); }

    async close() { await this.client.endAsync(true); }
}

// A CA, and certificates signed by it, made with the openssl command line.
export function makeCertificates(folder, name) {
    const file = (f) => path.join(folder, `${name}-${f}`);
    // The OPC UA client's certificate code may have set OPENSSL_CONF for its own use.
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "OPENSSL_CONF"));
    const openssl = (...args) => execFileSync("openssl", args, { env, stdio: ["ignore", "ignore", "pipe"] });
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", `/CN=${name} test CA`,
        "-keyout", file("ca.key"), "-out", file("ca.crt"));
    const issue = (who, subject, extensions) => {
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", file(`${who}.key`),
            "-out", file(`${who}.csr`));
        fs.writeFileSync(file(`${who}.ext`), extensions + "\n");
        openssl("x509", "-req", "-in", file(`${who}.csr`), "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", file(`${who}.ext`), "-out", file(`${who}.crt`));
    };
    issue("server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    issue("client", "/CN=telvane", "extendedKeyUsage=clientAuth");
    return { ca: file("ca.crt"), serverCert: file("server.crt"), serverKey: file("server.key"),
        clientCert: file("client.crt"), clientKey: file("client.key") };
}
