// Reverse connect against node-opcua-client's listener (ClientReverseConnect), dialled by the
// telvane executable: a listener that is down at first and then up, a session under
// Basic256Sha256 SignAndEncrypt with a user name, a subscription that goes on after the
// connection drops in its middle (the executable dials again, the client resumes), and a
// second listener that answers the ReverseHello with nonsense and is dialled again later; the
// Diagnostics folder shows both clients' state to a client that browses it, and its
// subscription hears each change.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import * as opcua from "node-opcua-client";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";
import { LineProcess, serverRun, DEADLINE, removeFolders } from "./real_server.mjs";
import { TestPki } from "./ua_security_helpers.mjs";
import { browsePath, subscribeAll, until } from "./ua_helpers.mjs";

const { OPCUAClient, ClientReverseConnect, MessageSecurityMode, SecurityPolicy, AttributeIds,
    TimestampsToReturn, UserTokenType, StatusCodes } = opcua;
const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const flow = "ns=1;s=Orvex RS_000000OX8H00501.TM-100_100231.Flow temperature.value";
let pki;
after(() => {
    removeFolders();
    if (pki) pki.remove();
});

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

// What the executable dials: it forwards each connection to the client's listener, so that
// the test can cut one in the middle. Not listening until up().
class Relay {
    constructor(port, to) {
        this.port = port;
        this.to = to;
        this.pairs = [];
        this.server = net.createServer((inbound) => {
            const outbound = net.connect(this.to, "127.0.0.1");
            inbound.pipe(outbound).pipe(inbound);
            const drop = () => { inbound.destroy(); outbound.destroy(); };
            inbound.on("error", drop).on("close", drop);
            outbound.on("error", drop).on("close", drop);
            this.pairs.push({ inbound, drop });
        });
    }
    up() { return new Promise((r) => this.server.listen(this.port, "127.0.0.1", r)); }
    close() {
        for (const p of this.pairs) p.drop();
        return new Promise((r) => this.server.close(r));
    }
}

// A listener that answers whatever comes with nonsense; keeps what each connection sent first.
class Nonsense {
    constructor() {
        this.first = [];
        this.waiters = [];
        this.server = net.createServer((socket) => {
            socket.once("data", (data) => {
                this.first.push(data);
                socket.write("SSH-2.0-OpenSSH_9.2\r\n".repeat(4));
                this.waiters = this.waiters.filter((w) => !w());
            });
            socket.on("error", () => {});
        });
    }
    start() { return new Promise((r) => this.server.listen(0, "127.0.0.1", r)); }
    get url() { return `opc.tcp://127.0.0.1:${this.server.address().port}`; }
    connections(n) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`not ${n} connections`)), DEADLINE);
            const check = () => {
                if (this.first.length < n) return false;
                clearTimeout(timer);
                resolve();
                return true;
            };
            if (!check()) this.waiters.push(check);
        });
    }
    close() { return new Promise((r) => this.server.close(r)); }
}

test("a client behind a listener: down at first, then a secure session with a user, a subscription across a dropped connection; nonsense dialled again", async () => {
    pki = new TestPki();
    const serverPki = pki.serverPki;
    for (const f of ["trusted/certs", "trusted/crl", "rejected/certs"])
        fs.mkdirSync(path.join(serverPki, f), { recursive: true });
    fs.copyFileSync(path.join(pki.ca, "ca.pem"), path.join(serverPki, "trusted/certs/ca.pem"));
    const usersFile = path.join(pki.folder, "users");
    const line = execFileSync(process.env.TELVANE_PASSWD, ["operator"], { input: "s3cret-pass\n" });
    fs.writeFileSync(usersFile, line.toString());
    const certificate = pki.client("reverse");

    const listener = new ClientReverseConnect({ connectionUrl: "opc.tcp://127.0.0.1:0" });
    await listener.start();
    const relay = new Relay(await freePort(), listener.listeningPort);
    const nonsense = new Nonsense();
    await nonsense.start();

    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-reverse-"));
    const { binary, env } = serverRun(folder, busFile, {
        TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_LOG_LEVEL: "info",
        TELVANE_PKI: serverPki, TELVANE_USERS: usersFile, TELVANE_OPCUA_ANONYMOUS: "off",
        TELVANE_OPCUA_REVERSE: `opc.tcp://127.0.0.1:${relay.port},${nonsense.url}`,
    });
    const server = new LineProcess(binary, [], env);
    let client;
    try {
        await server.line(server.out, (l) => l.startsWith("OPC UA endpoint: "), "endpoint");
        const said = (what) => server.line(server.err, (l) => l.includes(`127.0.0.1:${relay.port}: ${what}`), what);
        await said("cannot connect: Connection refused");
        await relay.up();

        client = OPCUAClient.create({
            applicationName: "telvane-reverse-test", applicationUri: certificate.uri,
            certificateFile: certificate.cert, privateKeyFile: certificate.key,
            clientCertificateManager: new OPCUACertificateManager({
                rootFolder: path.join(pki.folder, "client-pki"), automaticallyAcceptUnknownCertificate: true }),
            securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256,
            serverCertificate: fs.readFileSync(path.join(serverPki, "own/certs/telvane.der")),
            endpointMustExist: false,
            connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 1000 },
        });
        await client.connectReverse(listener);
        const session = await client.createSession(
            { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" });
        await said("the client uses the connection");
        // Each client's leaves, found as a client finds them: browsed from Objects through the
        // Diagnostics folder; then subscribed to.
        const leafIds = new Map();
        for (const n of [1, 2]) {
            for (const leaf of ["url", "state", "reason", "connections"]) {
                leafIds.set(`${n}.${leaf}`,
                    await browsePath(session, ["2:Diagnostics", "2:ReverseConnect", `2:${n}`, `2:${leaf}`]));
            }
        }
        const latest = new Map();
        const pokes = [];
        await subscribeAll(session, [...leafIds.values()], (nodeId, dv) => {
            latest.set(nodeId, dv);
            for (const poke of pokes) poke();
        });
        const shown = (key) => latest.get(leafIds.get(key));
        const shows = (key, goal) => {
            const wait = until(() => shown(key)?.value.value === goal, DEADLINE,
                `ReverseConnect.${key} showing ${goal}`);
            pokes.push(wait.poke);
            wait.poke();
            return wait.done;
        };
        await shows("1.state", "connected");
        await shows("1.url", `opc.tcp://127.0.0.1:${relay.port}`);
        await shows("2.url", nonsense.url);
        assert.equal(shown("1.state").statusCode.value, StatusCodes.Good.value);
        assert.ok(shown("1.state").sourceTimestamp instanceof Date, "stamped");

        const subscription = await session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
            maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
        const item = await subscription.monitor({ nodeId: flow, attributeId: AttributeIds.Value },
            { samplingInterval: 50, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
        let changes = 0;
        let waiter = () => {};
        item.on("changed", (dv) => {
            if (dv.statusCode.value === StatusCodes.Good.value) ++changes;
            waiter();
        });
        const moreChanges = (n) => new Promise((resolve, reject) => {
            const goal = changes + n;
            const timer = setTimeout(() => reject(new Error(`no ${n} more changes`)), DEADLINE);
            waiter = () => { if (changes >= goal) { clearTimeout(timer); resolve(); } };
            waiter();
        });
        await moreChanges(3);

        // Cut the connection in use; the executable keeps an idle one ready, and the client
        // comes back over it to the same session and subscription.
        const reconnected = new Promise((r) => client.once("connection_reestablished", r));
        relay.pairs[0].drop();
        await reconnected;
        await moreChanges(3);
        assert.equal(subscription.isActive, true);
        const dv = await session.read({ nodeId: flow, attributeId: AttributeIds.Value });
        assert.equal(dv.statusCode.value, StatusCodes.Good.value);

        // The nonsense listener heard a ReverseHello each time and was dialled again.
        await nonsense.connections(2);
        for (const first of nonsense.first) assert.equal(first.subarray(0, 4).toString(), "RHEF");
        const rejected = server.err.filter((l) => l.includes(`${nonsense.url}: the client closed`));
        assert.equal(rejected.length, 1, "said once, not once per attempt:\n" + server.err.join("\n"));
        await shows("2.reason", "the client closed the connection without a Hello");

        await session.close();
        await client.disconnect();
        client = undefined;
    } finally {
        if (client) await client.disconnect().catch(() => {});
        await server.stop();
        await relay.close();
        await nonsense.close();
        await listener.stop();
        fs.rmSync(folder, { recursive: true, force: true });
    }
});
