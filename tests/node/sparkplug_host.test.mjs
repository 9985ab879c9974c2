// The telvane executable with a primary host application (TELVANE_SPARKPLUG_PRIMARY_HOST): the
// host stand-in publishes retained STATE messages as Sparkplug 3.0 hosts do, and the node's
// births wait for it to be online, its offline ends the session, a stale online is ignored; the
// bdSeq goes on after a kill and a restart on the same data folder; every Quality is 0, 192 or
// 500; a device found bit by bit and a replugged one each get one DBIRTH with all its metrics.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Broker, Host, Telvane, freePort, tempFolder, cleanUp } from "./sparkplug_helpers.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
after(cleanUp);

const chipBranch = (chip) => chip.description.slice(0, 8) + "_" + chip.serial.padStart(15, "0");
const south = chipBranch(bus.chips.find((c) => c.name === "south"));
const leafCount = (chip) => 2 + chip.bus.devices.reduce((n, d) => n + 2 + 9 * d.channels.length, 0);
const full = new Map(bus.chips.map((c) => [chipBranch(c), leafCount(c)]));
const named = (payload, name) => payload.metrics.find((m) => m.name === name);
const bdSeq = (m) => named(m.payload, "bdSeq").value;

const stateTopic = "spBv1.0/STATE/scada-1";
const state = (online, timestamp) => JSON.stringify({ online, timestamp });

test("births wait for the primary host; its offline ends the session; bdSeq goes on after kill -9", { timeout: 300000 }, async () => {
    const port = await freePort();
    const broker = await Broker.start([`listener ${port} 127.0.0.1`, "allow_anonymous true"]);
    const host = await Host.connect(`mqtt://127.0.0.1:${port}`);
    const setState = (online, timestamp) => host.client.publishAsync(stateTopic,
        state(online, timestamp), { qos: 1, retain: true });
    // Offline, retained, before the node starts.
    await setState(false, 1000);
    const settings = { TELVANE_MQTT_URL: `mqtt://127.0.0.1:${port}`, TELVANE_SPARKPLUG_NODE: "edge-h",
        TELVANE_SPARKPLUG_PRIMARY_HOST: "scada-1", TELVANE_SPARKPLUG_INTERVAL: "2500",
        TELVANE_LOG_LEVEL: "debug" };
    let server = new Telvane(settings, busFile);
    const fromNode = () => host.messages.filter((m) => m.node === "edge-h");
    try {
        await server.line(server.err, (l) => l.includes("Sparkplug: connected") &&
            l.includes("(bdSeq 0); waiting for the primary host application scada-1"), "connected");
        await server.line(server.err, (l) => l.includes("scada-1 is offline; waiting"), "offline seen");
        // An online older than the offline seen is a leftover of the host's earlier run.
        await setState(true, 999);
        await server.line(server.err, (l) => l.includes("STATE of scada-1 that is malformed or older"),
            "stale online ignored");
        await setState(true, "soon");
        await server.line(server.err, () => server.err.filter((x) =>
            x.includes("STATE of scada-1 that is")).length >= 2, "malformed ignored");
        assert.deepEqual(fromNode(), [], "nothing before the host is online");

        // Online: the births, with the session's bdSeq, and data.
        const seen = host.messages.length;
        await setState(true, 1000);
        const nbirth = await host.next((m) => m.type === "NBIRTH" && m.node === "edge-h", "NBIRTH", seen);
        assert.equal(bdSeq(nbirth), 0);
        // Every change, not the latest of each interval: a channel re-read several times within
        // one interval shows several times in one DDATA, its stamps rising.
        const repeated = await host.next((m) => m.type === "DDATA" && m.node === "edge-h" &&
            new Set(m.payload.metrics.map((x) => x.alias)).size < m.payload.metrics.length,
            "a DDATA with an alias more than once", nbirth.index);
        const stamps = new Map();
        for (const m of host.messages.slice(nbirth.index, repeated.index + 1)) {
            if (m.type !== "DDATA") continue;
            for (const x of m.payload.metrics) {
                assert.ok(x.timestamp >= (stamps.get(x.alias) ?? 0), `alias ${x.alias} in order`);
                stamps.set(x.alias, x.timestamp);
            }
        }

        // Offline: the NDEATH of this session, a goodbye, and a new connection that waits.
        const before = host.messages.length;
        await setState(false, 2000);
        const ndeath = await host.next((m) => m.type === "NDEATH" && m.node === "edge-h", "NDEATH", before);
        assert.equal(bdSeq(ndeath), 0);
        await server.line(server.err, (l) => l.includes("Sparkplug: connected") && l.includes("(bdSeq 1); waiting"),
            "reconnected");
        await server.line(server.err, (l) => l.includes("went offline; the node's session ends"), "log line");
        await server.line(server.err, () => server.err.filter((x) =>
            x.includes("scada-1 is offline; waiting")).length >= 2, "the retained offline seen again");
        assert.deepEqual(host.messages.slice(ndeath.index + 1).filter((m) => m.node === "edge-h" &&
            m.type !== "NDEATH").map((m) => m.type), [], "nothing while the host is offline");

        const back = host.messages.length;
        await setState(true, 3000);
        const again = await host.next((m) => m.type === "NBIRTH" && m.node === "edge-h", "NBIRTH again", back);
        assert.equal(bdSeq(again), 1);

        // Killed and started again on the same folder: the next bdSeq, never one used before.
        server.assertHealthy(assert);
        await server.stop("SIGKILL");
        const killed = await host.next((m) => m.type === "NDEATH" && m.node === "edge-h" &&
            bdSeq(m) === 1, "the broker's NDEATH", again.index);
        server = new Telvane(settings, busFile, server.folder);
        const restarted = await host.next((m) => m.type === "NBIRTH" && m.node === "edge-h",
            "NBIRTH after the restart", killed.index);
        assert.equal(bdSeq(restarted), 2);
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        await host.client.publishAsync(stateTopic, "", { qos: 1, retain: true });
        await host.close();
        await broker.stop();
    }
});

test("one DBIRTH per device with all its metrics, again after a replug; Quality only 0, 192 or 500", { timeout: 300000 }, async () => {
    const port = await freePort();
    const broker = await Broker.start([`listener ${port} 127.0.0.1`, "allow_anonymous true"]);
    const host = await Host.connect(`mqtt://127.0.0.1:${port}`);
    // North's first remote device falls silent for a while: its channels keep their values,
    // stale.
    const silentBus = structuredClone(bus);
    silentBus.chips.find((c) => c.name === "north").bus.devices[0].faults =
        [{ fault: "silent", from: 5000, for: 3000 }];
    const silentFile = path.join(tempFolder("telvane-bus-"), "bus.json");
    fs.writeFileSync(silentFile, JSON.stringify(silentBus));
    // A short interval, so that a device still being found would show in several births.
    const server = new Telvane({ TELVANE_MQTT_URL: `mqtt://127.0.0.1:${port}`,
        TELVANE_SPARKPLUG_NODE: "edge-q", TELVANE_SPARKPLUG_INTERVAL: "50" }, silentFile);
    try {
        const nbirth = await host.next((m) => m.type === "NBIRTH", "NBIRTH");
        // The scheduled unplug and replug of the south chip, twice.
        let from = nbirth.index;
        for (let round = 0; round < 2; ++round) {
            const death = await host.next((m) => m.type === "DDEATH" && m.device === south, "DDEATH", from);
            const reborn = await host.next((m) => m.type === "DBIRTH" && m.device === south, "DBIRTH", death.index);
            from = reborn.index;
        }
        const births = host.messages.filter((m) => m.type === "DBIRTH");
        for (const [device, count] of full) {
            const mine = births.filter((m) => m.device === device);
            assert.ok(mine.length >= 1, device);
            for (const b of mine) assert.equal(b.payload.metrics.length, count, `${device}: every birth is full`);
        }
        // Between two deaths of south exactly one birth; north is born once.
        const southTypes = host.messages.filter((m) => m.device === south && m.type !== "DDATA").map((m) => m.type);
        assert.ok(!southTypes.join(",").includes("DBIRTH,DBIRTH"), southTypes.join(","));
        assert.equal(births.filter((m) => m.device !== south).length, full.size - 1);

        const qualities = new Set(host.messages.flatMap((m) => m.payload.metrics ?? [])
            .filter((m) => m.properties?.Quality).map((m) => m.properties.Quality.value));
        assert.ok([...qualities].every((q) => [0, 192, 500].includes(q)), [...qualities].join(","));
        assert.ok(qualities.has(192) && qualities.has(500), [...qualities].join(","));
        server.assertHealthy(assert);
    } finally {
        await server.stop("SIGKILL");
        await host.close();
        await broker.stop();
    }
});
