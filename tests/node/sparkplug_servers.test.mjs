// A list of MQTT servers (TELVANE_MQTT_URL "a,b"), on the telvane executable recording its
// history, with two independent mosquitto brokers of the test's own and the reference codec as
// the host on each: a primary host application that moves from one broker to the other takes the
// node along (one NDEATH on the first, the births on the second, the changes of the move there as
// historical data); a broker killed under the node sends it along the list, past a server that is
// down, and back after a pause. The Diagnostics folder, browsed and read over OPC UA, says which
// server the node is on. The outages last a few seconds.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Broker, Host, Telvane, checkForwarded, freePort, north, cleanUp } from "./sparkplug_helpers.mjs";
import { connect, browsePath, AttributeIds } from "./ua_helpers.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
const devices = bus.chips.map((chip) => chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0"));
after(cleanUp);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const OUTAGE_MS = 4000;
const named = (payload, name) => payload.metrics.find((m) => m.name === name);
const bdSeq = (m) => named(m.payload, "bdSeq").value;
const stateTopic = "spBv1.0/STATE/scada-m";
const setState = (host, online, timestamp) => host.client.publishAsync(stateTopic,
    JSON.stringify({ online, timestamp }), { qos: 1, retain: true });
const ofNode = (host, node, type) => host.messages.filter((m) => m.node === node && m.type === type);

async function twoBrokers() {
    const ports = [await freePort(), await freePort()];
    const brokers = ports.map((port) => new Broker([`listener ${port} 127.0.0.1`, "allow_anonymous true"]));
    return { ports, brokers, urls: ports.map((port) => `mqtt://127.0.0.1:${port}`) };
}

// The server the node is on and its connections so far, as the Diagnostics folder shows them to
// a client that browses it.
async function shown(server) {
    const { client, session } = await connect(await server.endpoint());
    try {
        const leaves = await Promise.all(["server", "connections"].map((leaf) =>
            browsePath(session, ["2:Diagnostics", "2:Sparkplug", `2:${leaf}`])));
        const [on, count] = await session.read(leaves.map((nodeId) => ({
            nodeId, attributeId: AttributeIds.Value })));
        for (const dv of [on, count]) {
            assert.equal(dv.statusCode.value, 0, dv.statusCode.toString());
            assert.ok(dv.sourceTimestamp instanceof Date, "stamped");
        }
        return `${on.value.value} #${count.value.value[1]}`;  // a UInt64 comes as [high, low]
    } finally {
        await session.close();
        await client.disconnect();
    }
}

function settingsFor(urls, node, folder) {
    return { TELVANE_MQTT_URL: urls.join(","), TELVANE_SPARKPLUG_NODE: node,
        TELVANE_SPARKPLUG_PRIMARY_HOST: "scada-m", TELVANE_HISTORY: path.join(folder, "history.sqlite") };
}

test("a primary host that moves to the other broker takes the node along; nothing of the move is lost", { timeout: 300000 }, async () => {
    const { brokers, urls } = await twoBrokers();
    await Promise.all(brokers.map((b) => b.start()));
    const [hostA, hostB] = await Promise.all(urls.map((url) => Host.connect(url)));
    await setState(hostA, true, 1000);
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-srv-"));
    const server = new Telvane(settingsFor(urls, "edge-m", folder), busFile, folder);
    try {
        const first = await hostA.next((m) => m.type === "NBIRTH" && m.node === "edge-m", "NBIRTH on A");
        assert.equal(bdSeq(first), 0);
        await hostA.next((m) => m.type === "DDATA" && m.device === north, "live data", first.index);
        assert.equal(await shown(server), `${urls[0]} #1`);

        // The host leaves A: the node dies there and goes on to B, where it waits for the host.
        await setState(hostA, false, 2000);
        const death = await hostA.next((m) => m.type === "NDEATH" && m.node === "edge-m", "NDEATH", first.index);
        assert.equal(bdSeq(death), 0);
        await server.line(server.err, (l) => l.includes(`Sparkplug: connected to ${urls[1]} (bdSeq 1); waiting`),
            "on B");
        assert.equal(await shown(server), `${urls[1]} #2`);
        await sleep(OUTAGE_MS);
        await setState(hostB, true, 3000);
        const second = await hostB.next((m) => m.type === "NBIRTH" && m.node === "edge-m", "NBIRTH on B");
        assert.equal(bdSeq(second), 1);
        await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
        await checkForwarded(server, hostB, "edge-m", death.at, second.at - 500, second.index, 2);

        // One NDEATH for the session on A, never repeated on the next connection.
        assert.deepEqual(ofNode(hostA, "edge-m", "NDEATH").map(bdSeq), [0]);
        assert.deepEqual(ofNode(hostB, "edge-m", "NDEATH"), []);
        assert.deepEqual(ofNode(hostA, "edge-m", "NBIRTH").map(bdSeq), [0]);
        server.assertHealthy(assert);
        // The session on B ends with one NDEATH too: the broker's will, on a kill.
        await server.stop("SIGKILL");
        await hostB.next((m) => m.type === "NDEATH" && m.node === "edge-m", "NDEATH on B", second.index);
        assert.deepEqual(ofNode(hostB, "edge-m", "NDEATH").map(bdSeq), [1]);
    } finally {
        await server.stop("SIGKILL");
        await Promise.all([hostA, hostB].map(async (h) => {
            await h.client.publishAsync(stateTopic, "", { qos: 1, retain: true });
            await h.close();
        }));
        await Promise.all(brokers.filter((b) => b.child).map((b) => b.stop()));
    }
});

test("the broker under the node is killed: it walks the list, pauses after a round, is born on the next", { timeout: 300000 }, async () => {
    const { brokers, urls } = await twoBrokers();
    await brokers[0].start();  // B is down at first
    const hostA = await Host.connect(urls[0]);
    await setState(hostA, true, 1000);
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-srv-"));
    const server = new Telvane(settingsFor(urls, "edge-w", folder), busFile, folder);
    let hostB;
    try {
        const first = await hostA.next((m) => m.type === "NBIRTH" && m.node === "edge-w", "NBIRTH on A");
        // Every device born and its data flowing: a kill while the library still holds a
        // message sends that message's changes again (at least once), which this test does not
        // look at.
        const births = await Promise.all(devices.map((d) => hostA.next((m) => m.type === "DBIRTH" &&
            m.node === "edge-w" && m.device === d, `DBIRTH of ${d}`, first.index)));
        const last = Math.max(...births.map((b) => b.index));
        await hostA.next((m) => m.type === "DDATA" && m.device === north &&
            m.payload.metrics.some((x) => !x.isHistorical), "live data", last + 1);
        await hostA.next((m) => m.type === "DDATA" && m.device === north &&
            m.payload.metrics.some((x) => !x.isHistorical), "more live data",
            hostA.messages.length);
        await brokers[0].child.stop("SIGKILL");
        const lost = Date.now();
        await server.line(server.err, (l) => l.includes(`Sparkplug: lost the connection to ${urls[0]}`) &&
            l.includes(`trying ${urls[1]}`), "lost A, on to B");
        // The lost server counts in the round: B down ends it.
        await server.line(server.err, (l) => l.includes(`Sparkplug: cannot connect to ${urls[1]}`) &&
            l.includes("trying the list again with growing pauses"), "B down, a round failed");
        await sleep(OUTAGE_MS);
        await brokers[1].start();
        hostB = await Host.connect(urls[1]);
        const up = Date.now();
        await setState(hostB, true, 2000);
        const second = await hostB.next((m) => m.type === "NBIRTH" && m.node === "edge-w", "NBIRTH on B");
        console.log(`# on B ${second.at - up} ms after it came up; ${second.at - lost} ms after A was killed`);
        assert.equal(bdSeq(second), 1);
        await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
        await checkForwarded(server, hostB, "edge-w", lost, second.at - 500, second.index, 2);
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        if (hostB) {
            await hostB.client.publishAsync(stateTopic, "", { qos: 1, retain: true });
            await hostB.close();
        }
        await hostA.close();
        await Promise.all(brokers.filter((b) => b.child).map((b) => b.stop()));
    }
});
