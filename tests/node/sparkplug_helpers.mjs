// Shared by the Sparkplug tests: a mosquitto broker of the test's own on loopback ports, the
// telvane executable (TELVANE_EXECUTABLE) on a simulated bus with settings of the test's
// choosing, and a Sparkplug host stand-in: an mqtt.js client that decodes every message with
// sparkplug-payload, the reference codec.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import mqtt from "mqtt";
import sparkplugPayload from "sparkplug-payload";
import { DEADLINE, LineProcess, serverRun } from "./real_server.mjs";
import { connect } from "./ua_helpers.mjs";

const codec = sparkplugPayload.get("spBv1.0");
const bus = JSON.parse(fs.readFileSync(new URL("./real_server_bus.json", import.meta.url), "utf8"));
const chipBranch = (chip) => chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0");
export const north = chipBranch(bus.chips.find((c) => c.name === "north"));

export { DEADLINE };

// `promise`, or a failure that says what did not happen within `ms`: no wait of a test on a peer
// is left unbounded.
export function within(promise, what, ms = DEADLINE) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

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
    constructor(binary, args, env, options) {
        super(binary, args, env, options);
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
        try {
            await within(once(host.client, "connect"), `the host's connection to ${url}`);
            await within(host.client.subscribeAsync("spBv1.0/#", { qos: 1 }), `the host's subscription at ${url}`);
        } catch (e) {
            host.client.end(true);
            throw e;
        }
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

    async close() { await within(this.client.endAsync(true), "the host's goodbye"); }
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
    // The same keys again in certificates that expired long ago ("openssl ca" takes dates).
    fs.writeFileSync(file("index.txt"), "");
    fs.writeFileSync(file("serial"), "1000\n");
    fs.writeFileSync(file("ca.cnf"), ["[ca]", "default_ca = d", "[d]", `database = ${file("index.txt")}`,
        `new_certs_dir = ${folder}`, `serial = ${file("serial")}`, "default_md = sha256", "policy = p",
        "unique_subject = no", "[p]", "commonName = supplied", ""].join("\n"));
    for (const who of ["server", "client"]) {
        openssl("ca", "-batch", "-config", file("ca.cnf"), "-cert", file("ca.crt"), "-keyfile", file("ca.key"),
            "-in", file(`${who}.csr`), "-out", file(`${who}-expired.crt`), "-extfile", file(`${who}.ext`),
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext");
    }
    return { ca: file("ca.crt"), serverCert: file("server.crt"), serverKey: file("server.key"),
        clientCert: file("client.crt"), clientKey: file("client.key"),
        expiredServerCert: file("server-expired.crt"), expiredClientCert: file("client-expired.crt") };
}

// Every data metric of the node as (device, name, timestamp, value, quality, historical, session,
// afterBirth: in the DDATA right behind its device's DBIRTH), the names taken from each session's
// births (aliases are the session's own).
export function dataOf(host, node) {
    const out = [];
    let names = new Map();
    let session = 0;
    let previous = null;
    for (const [index, m] of host.messages.entries()) {
        if (m.node !== node) continue;
        if (m.type === "NBIRTH") {
            names = new Map();
            session += 1;
        } else if (m.type === "DBIRTH") {
            for (const x of m.payload.metrics) names.set(`${m.device}:${x.alias}`, x.name);
        } else if (m.type === "DDATA") {
            const afterBirth = previous?.type === "DBIRTH" && previous.device === m.device;
            for (const x of m.payload.metrics) {
                out.push({ device: m.device, name: names.get(`${m.device}:${x.alias}`), at: x.timestamp,
                    value: x.value, quality: x.properties?.Quality?.value, historical: x.isHistorical === true,
                    session, index, afterBirth });
            }
        }
        previous = m;
    }
    return out;
}

// The recorded values of a leaf with from <= time < to, as "ms value" texts.
export async function recorded(session, device, name, from, to) {
    const nodeId = `ns=1;s=${device}.${name.replaceAll("/", ".")}`;
    const values = [];
    let continuationPoint = null;
    do {
        // A raw read's end time is not part of its range.
        const r = await session.readHistoryValue({ nodeId, continuationPoint }, new Date(from),
            new Date(to), { returnBounds: false, numValuesPerNode: 1000 });
        // GoodNoData (a window without a change) is good too; node-opcua's isGood() says not.
        assert.ok((r.statusCode.value & 0xC0000000) === 0, r.statusCode.toString());
        values.push(...(r.historyData?.dataValues ?? []));
        continuationPoint = r.continuationPoint;
    } while (continuationPoint && continuationPoint.length);
    return values.filter((dv) => dv.value.value !== null)
        .map((dv) => `${dv.sourceTimestamp.getTime()} ${dv.value.value}`);
}

// The checks the store and forward cases share: historical data only behind the births of the
// later session (or right behind a DBIRTH: what its device wrote while it settled), each change
// of [from, to) of north's values exactly as recorded, once, in order; nothing sent twice at
// all; live data after the backlog. An outage of a few seconds records `least` changes or more.
// From `liveAfter` on, a change may also come as live data of the last session: the node was
// connected again before its births went out (a cluster's broker may take a while to grant the
// node's subscriptions), and what changed since belongs to the new session.
export async function checkForwarded(server, host, node, from, to, since, least = 5, liveAfter = Infinity) {
    // Values read after the backlog went out come after it: by then all of it has arrived.
    const drained = Date.now();
    await host.next((m) => m.type === "DDATA" && m.node === node && m.device === north &&
        m.payload.metrics.some((x) => !x.isHistorical && x.timestamp > drained + 1000),
        "live data after the backlog", since);
    const data = dataOf(host, node);
    const last = data[data.length - 1].session;
    const historical = data.filter((d) => d.historical);
    assert.ok(historical.length > 0, "no historical data:\n" + server.sparkplugLines().join("\n"));
    assert.ok(historical.every((d) => (d.session === last || d.afterBirth) && d.name !== undefined),
        "historical data only in the last session, under aliases of its births");
    // The quality belongs to a change: a channel that fails and then loses its chip within one
    // millisecond is marked stale, then bad, at the same time stamp with the same value.
    const seen = new Set();
    for (const d of data) {
        const key = `${d.device} ${d.name} ${d.at} ${d.value} ${d.quality}`;
        assert.ok(!seen.has(key), `sent twice: ${key}`);
        seen.add(key);
    }
    const { client, session } = await within(connect(await server.endpoint()), "an OPC UA session");
    try {
        const names = [...new Set(data.filter((d) => d.device === north && d.name.endsWith("/value"))
            .map((d) => d.name))];
        assert.ok(names.length >= 2, names.join());
        for (const name of names) {
            const want = await recorded(session, north, name, from, to);
            const got = data.filter((d) => d.device === north && d.name === name &&
                d.at >= from && d.at < to &&
                (d.historical || (d.session === last && d.at >= liveAfter)))
                .map((d) => `${d.at} ${d.value}`);
            assert.ok(want.length >= least, `${name}: only ${want.length} recorded`);
            assert.deepEqual(got, want, `${name}: the outage's changes`);
        }
    } finally {
        await session.close();
        await client.disconnect();
    }
}

export const RABBITMQ = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// A node's start takes some 10 s on an idle machine and three times that beside other tests; past
// this, it is a failure that says which node and shows its last lines.
const RABBIT_START_MS = 150000;

// A RabbitMQ cluster of `size` nodes on loopback with the MQTT plugin (Sparkplug topics on), formed
// at their first start from the list of its nodes; each node's MQTT URL in `urls`. RabbitMQ keeps
// retained messages per node, so a test that relies on retained STATE cannot use it; live
// messages reach the clients of every node. Each node runs in a process group of its own (its
// launcher script, the Erlang VM and the VM's helpers), so that a kill, and cleanUp() after a
// failed test, leave nothing of it running. The VMs' schedulers are few and do not spin while
// idle: the cluster shares the machine with other tests.
export class RabbitCluster {
    static async start(size) {
        const cluster = new RabbitCluster();
        cluster.folder = tempFolder("telvane-rabbit-");
        fs.writeFileSync(path.join(cluster.folder, ".erlang.cookie"), `telvane-test-${process.pid}`,
            { mode: 0o400 });
        const names = [...Array(size).keys()].map((i) => `telvane${process.pid}n${i}@localhost`);
        cluster.ports = [];
        for (let i = 0; i < size; ++i) cluster.ports.push([await freePort(), await freePort(), await freePort()]);
        cluster.urls = cluster.ports.map(([, mqttPort]) => `mqtt://127.0.0.1:${mqttPort}`);
        const startNode = (name, i) => {
            const base = path.join(cluster.folder, `node${i}`);
            fs.mkdirSync(base);
            fs.writeFileSync(path.join(base, "enabled_plugins"), "[rabbitmq_mqtt].\n");
            const [amqpPort, mqttPort, distPort] = cluster.ports[i];
            fs.writeFileSync(path.join(base, "rabbitmq.conf"), [`listeners.tcp.default = 127.0.0.1:${amqpPort}`,
                `mqtt.listeners.tcp.default = 127.0.0.1:${mqttPort}`, "mqtt.allow_anonymous = true",
                "mqtt.sparkplug = true", "loopback_users = none",
                "cluster_formation.peer_discovery_backend = classic_config",
                ...names.map((n, k) => `cluster_formation.classic_config.nodes.${k + 1} = ${n}`), ""].join("\n"));
            return new Child(RABBITMQ, [], { ...process.env, HOME: cluster.folder,
                RABBITMQ_NODENAME: name, RABBITMQ_DIST_PORT: String(distPort), RABBITMQ_BASE: base,
                RABBITMQ_MNESIA_BASE: path.join(base, "mnesia"), RABBITMQ_LOG_BASE: base,
                RABBITMQ_CONFIG_FILE: path.join(base, "rabbitmq.conf"),
                RABBITMQ_ENABLED_PLUGINS_FILE: path.join(base, "enabled_plugins"),
                RABBITMQ_PID_FILE: path.join(base, "pid"), RABBITMQ_LOGS: "-",
                RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS: "+S 2:2 +sbwt none +sbwtdcpu none +sbwtdio none" },
            { group: true });
        };
        const started = (n, i) => n.line(n.out, (l) => l.includes("Server startup complete"),
            `start of RabbitMQ node ${i} within ${RABBIT_START_MS / 1000} s`, RABBIT_START_MS);
        // One node after the other: each joins the cluster, and the MQTT plugin's client ID tracker
        // (a Raft group of the nodes), while no other does. Two joining at once can leave one
        // outside the group, which then loses its majority with the first node killed, and the
        // survivors end every MQTT connection right after accepting it.
        cluster.nodes = [];
        try {
            for (const [i, name] of names.entries()) {
                cluster.nodes.push(startNode(name, i));
                await started(cluster.nodes[i], i);
            }
            // RabbitMQ keeps a client's QoS 1 subscription in a durable queue on the node it is
            // connected to; were that node killed, the queue would stay there, down, and every
            // node would refuse the client's next connection until it came back. Mirrored on
            // every node, it lives on.
            await new Promise((resolve, reject) => execFile(RABBITMQCTL, ["-n", names[0], "set_policy",
                "--apply-to", "queues", "mqtt-subscriptions", "^mqtt-subscription-", '{"ha-mode":"all"}'],
            { env: { ...process.env, HOME: cluster.folder }, timeout: RABBIT_START_MS },
            (error, stdout, stderr) => (error ? reject(new Error(`the mirroring policy: ${error.message}\n${stdout}${stderr}`))
                : resolve())));
        } catch (e) {
            await cluster.stop();
            throw e;
        }
        return cluster;
    }

    // The node's whole process group, the Erlang VM with it.
    async kill(i) { await this.nodes[i].stop("SIGKILL"); }

    async stop() { await Promise.all(this.nodes.map((n, i) => this.kill(i))); }
}
