// Store and forward, on the telvane executable (TELVANE_EXECUTABLE) recording its history, with a
// mosquitto of the test's own and the reference codec as the host: while the broker is stopped,
// or the primary host application is offline, no data go out; afterwards, behind the births,
// every change of that time arrives once, in order, as DDATA flagged historical, and live data go
// on. The same when the server is killed (-9) during the outage and started again. What arrived
// is checked against the server's own history, read over OPC UA. The outages last about ten
// seconds: long enough for the node's reconnect back-off to grow and for blocks of the history
// to be flushed; a minute would prove nothing more.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { connect } from "./ua_helpers.mjs";
import { Broker, Host, Telvane, freePort, cleanUp } from "./sparkplug_helpers.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
after(cleanUp);

const chipBranch = (chip) => chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0");
const north = chipBranch(bus.chips.find((c) => c.name === "north"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const OUTAGE_MS = 10000;

// Every data metric of the node as (device, name, timestamp, value, historical, session), the
// names taken from each session's births (aliases are the session's own).
function dataOf(host, node) {
    const out = [];
    let names = new Map();
    let session = 0;
    for (const [index, m] of host.messages.entries()) {
        if (m.node !== node) continue;
        if (m.type === "NBIRTH") {
            names = new Map();
            session += 1;
        } else if (m.type === "DBIRTH") {
            for (const x of m.payload.metrics) names.set(`${m.device}:${x.alias}`, x.name);
        } else if (m.type === "DDATA") {
            for (const x of m.payload.metrics) {
                out.push({ device: m.device, name: names.get(`${m.device}:${x.alias}`), at: x.timestamp,
                    value: x.value, historical: x.isHistorical === true, session, index });
            }
        }
    }
    return out;
}

// The recorded values of a leaf with from <= time < to, as "ms value" texts.
async function recorded(session, device, name, from, to) {
    const nodeId = `ns=1;s=${device}.${name.replaceAll("/", ".")}`;
    const values = [];
    let continuationPoint = null;
    do {
        const r = await session.readHistoryValue({ nodeId, continuationPoint }, new Date(from),
            new Date(to - 1), { returnBounds: false, numValuesPerNode: 1000 });
        assert.ok(r.statusCode.isGood(), r.statusCode.toString());
        values.push(...(r.historyData?.dataValues ?? []));
        continuationPoint = r.continuationPoint;
    } while (continuationPoint && continuationPoint.length);
    return values.filter((dv) => dv.value.value !== null)
        .map((dv) => `${dv.sourceTimestamp.getTime()} ${dv.value.value}`);
}

// The checks every case shares: historical data only behind the births of the later session,
// each change of [from, to) of north's values exactly as recorded, once, in order; nothing sent
// twice at all; live data after the backlog.
async function checkForwarded(server, host, node, from, to, since) {
    // Values read after the backlog went out come after it: by then all of it has arrived.
    const drained = Date.now();
    await host.next((m) => m.type === "DDATA" && m.node === node && m.device === north &&
        m.payload.metrics.some((x) => !x.isHistorical && x.timestamp > drained + 1000),
        "live data after the backlog", since);
    const data = dataOf(host, node);
    const last = data[data.length - 1].session;
    const historical = data.filter((d) => d.historical);
    assert.ok(historical.length > 0, "no historical data:\n" + server.sparkplugLines().join("\n"));
    assert.ok(historical.every((d) => d.session === last && d.name !== undefined),
        "historical data only in the last session, under aliases of its births");
    const seen = new Set();
    for (const d of data) {
        const key = `${d.device} ${d.name} ${d.at} ${d.value}`;
        assert.ok(!seen.has(key), `sent twice: ${key}`);
        seen.add(key);
    }
    const { client, session } = await connect(await server.endpoint());
    try {
        const names = [...new Set(data.filter((d) => d.device === north && d.name.endsWith("/value"))
            .map((d) => d.name))];
        assert.ok(names.length >= 2, names.join());
        for (const name of names) {
            const want = await recorded(session, north, name, from, to);
            const got = historical.filter((d) => d.device === north && d.name === name &&
                d.at >= from && d.at < to).map((d) => `${d.at} ${d.value}`);
            assert.ok(want.length >= 5, `${name}: only ${want.length} recorded`);
            assert.deepEqual(got, want, `${name}: the outage's changes`);
        }
    } finally {
        await session.close();
        await client.disconnect();
    }
}

function settingsFor(port, node, folder, extra = {}) {
    return { TELVANE_MQTT_URL: `mqtt://127.0.0.1:${port}`, TELVANE_SPARKPLUG_NODE: node,
        TELVANE_HISTORY: path.join(folder, "history.sqlite"), ...extra };
}

test("a broker stopped while values change: afterwards every change of the outage comes once, historical", { timeout: 300000 }, async () => {
    const port = await freePort();
    const broker = await Broker.start([`listener ${port} 127.0.0.1`, "allow_anonymous true"]);
    const host = await Host.connect(`mqtt://127.0.0.1:${port}`);
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-fwd-"));
    const server = new Telvane(settingsFor(port, "edge-f", folder), busFile, folder);
    try {
        const first = await host.next((m) => m.type === "NBIRTH", "NBIRTH");
        await host.next((m) => m.type === "DDATA" && m.device === north, "live data", first.index);
        await broker.stop();
        await server.line(server.err, (l) => l.includes("Sparkplug: lost the connection"), "lost");
        const lost = Date.now();
        await sleep(OUTAGE_MS);
        await broker.start();
        const second = await host.next((m) => m.type === "NBIRTH", "NBIRTH after the outage", first.index + 1);
        await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
        assert.equal(server.err.filter((l) => l.includes("Sparkplug: forwarding about")).length, 1);
        await checkForwarded(server, host, "edge-f", lost, second.at - 500, second.index);
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        await host.close();
        await broker.stop();
    }
});

test("killed (-9) during the outage and started again: the backlog of both runs comes once", { timeout: 300000 }, async () => {
    const port = await freePort();
    const broker = await Broker.start([`listener ${port} 127.0.0.1`, "allow_anonymous true"]);
    const host = await Host.connect(`mqtt://127.0.0.1:${port}`);
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-fwd-"));
    const settings = settingsFor(port, "edge-k", folder);
    let server = new Telvane(settings, busFile, folder);
    try {
        const first = await host.next((m) => m.type === "NBIRTH", "NBIRTH");
        await host.next((m) => m.type === "DDATA" && m.device === north, "live data", first.index);
        await broker.stop();
        await server.line(server.err, (l) => l.includes("Sparkplug: lost the connection"), "lost");
        const lost = Date.now();
        await sleep(OUTAGE_MS / 2);
        await server.stop("SIGKILL");
        server = new Telvane(settings, busFile, folder);
        await server.line(server.err, (l) => l.includes("Sparkplug: cannot connect"), "restarted, broker away");
        await sleep(OUTAGE_MS / 2);
        await broker.start();
        const second = await host.next((m) => m.type === "NBIRTH", "NBIRTH after the outage",
            first.index + 1);
        await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
        await checkForwarded(server, host, "edge-k", lost, second.at - 500, second.index);
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        await host.close();
        await broker.stop();
    }
});

test("primary host offline, then online: births, then the backlog of the time it was away", { timeout: 300000 }, async () => {
    const port = await freePort();
    const broker = await Broker.start([`listener ${port} 127.0.0.1`, "allow_anonymous true"]);
    const host = await Host.connect(`mqtt://127.0.0.1:${port}`);
    const stateTopic = "spBv1.0/STATE/scada-f";
    const setState = (online, timestamp) => host.client.publishAsync(stateTopic,
        JSON.stringify({ online, timestamp }), { qos: 1, retain: true });
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-fwd-"));
    await setState(true, 1000);
    const server = new Telvane(settingsFor(port, "edge-p", folder,
        { TELVANE_SPARKPLUG_PRIMARY_HOST: "scada-f" }), busFile, folder);
    try {
        const first = await host.next((m) => m.type === "NBIRTH", "NBIRTH");
        await host.next((m) => m.type === "DDATA" && m.device === north, "live data", first.index);
        await setState(false, 2000);
        const death = await host.next((m) => m.type === "NDEATH" && m.node === "edge-p", "NDEATH", first.index);
        await sleep(OUTAGE_MS);
        assert.deepEqual(host.messages.slice(death.index + 1).filter((m) => m.node === "edge-p")
            .map((m) => m.type).filter((t) => t !== "NDEATH"), [], "nothing while the host is offline");
        await setState(true, 3000);
        const second = await host.next((m) => m.type === "NBIRTH", "NBIRTH when online", death.index);
        await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
        await checkForwarded(server, host, "edge-p", death.at, second.at - 500, second.index);
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        await host.client.publishAsync(stateTopic, "", { qos: 1, retain: true });
        await host.close();
        await broker.stop();
    }
});
