// A real broker cluster: three RabbitMQ nodes with the MQTT plugin on loopback, started by the
// test, their MQTT URLs as the telvane executable's list of servers, and the reference codec as
// an independent host on the third node. The node the edge node is on is killed (-9) while
// values change: the edge node goes on to the next node of the list, is born again with the next
// bdSeq, and the host receives every change of the outage once, in order, historical, the
// session's seq running on without a gap; a stop then sends one NDEATH. (RabbitMQ keeps retained
// messages per node, so a primary host's STATE, which Sparkplug keeps retained, cannot be tested
// here; the two-broker test does that.) A change is a birth's value or a DDATA's, so the check
// across the kill counts both. Every wait on a peer is bounded and says what did not come; the
// cluster's start, some 10 to 40 s by the machine's load, is most of the test's time.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { connect } from "./ua_helpers.mjs";
import { DEADLINE, Host, RABBITMQ, RabbitCluster, Telvane, checkForwarded, cleanUp, dataOf, north, recorded, within }
    from "./sparkplug_helpers.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
after(cleanUp);

const named = (payload, name) => payload.metrics.find((m) => m.name === name);

// The recorded changes of north's values with from <= time < to that the host has not been told
// (in a DDATA, live or historical, or as a birth's value), and those it got twice in DDATA.
async function acrossTheKill(ua, host, from, to) {
    const data = dataOf(host, "edge-c").filter((d) => d.device === north && d.name?.endsWith("/value"));
    const result = { missing: [], twice: [], checked: 0 };
    for (const name of new Set(data.map((d) => d.name))) {
        const want = await recorded(ua, north, name, from, to);
        result.checked += want.length;
        const got = data.filter((d) => d.name === name && d.at >= from && d.at < to).map((d) => `${d.at} ${d.value}`);
        const told = host.messages.filter((m) => m.type === "DBIRTH" && m.node === "edge-c" && m.device === north)
            .map((m) => m.payload.metrics.find((x) => x.name === name))
            .filter((x) => x && x.timestamp >= from && x.timestamp < to).map((x) => `${x.timestamp} ${x.value}`);
        result.missing.push(...want.filter((w) => !got.includes(w) && !told.includes(w)).map((w) => `${name} ${w}`));
        result.twice.push(...got.filter((g, i) => got.indexOf(g) !== i).map((g) => `${name} ${g}`));
    }
    return result;
}
const bdSeq = (m) => named(m.payload, "bdSeq").value;

test("the cluster node under the edge node is killed: born again on another, the outage arrives once", {
    timeout: 360000,
    skip: !fs.existsSync(RABBITMQ) && "rabbitmq-server is not installed (tools/install_deps.sh installs it)",
}, async () => {
    const begun = Date.now();
    const cluster = await RabbitCluster.start(3);
    console.log(`# the cluster of three started in ${Date.now() - begun} ms`);
    const host = await Host.connect(cluster.urls[2]);
    const folder = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "telvane-cluster-"));
    const server = new Telvane({ TELVANE_MQTT_URL: cluster.urls.join(","), TELVANE_SPARKPLUG_NODE: "edge-c",
        TELVANE_HISTORY: path.join(folder, "history.sqlite") }, busFile, folder);
    const ofNode = (type, from = 0) => host.messages.slice(from).filter((m) => m.node === "edge-c" &&
        (!type || m.type === type));
    try {
        const first = await host.next((m) => m.type === "NBIRTH" && m.node === "edge-c", "NBIRTH");
        assert.equal(bdSeq(first), 0);
        await server.line(server.err, (l) => l.includes(`Sparkplug: connected to ${cluster.urls[0]} (bdSeq 0)`),
            "on the first node");
        await host.next((m) => m.type === "DDATA" && m.device === north &&
            m.payload.metrics.some((x) => !x.isHistorical), "live data", first.index);

        await cluster.kill(0);
        const killed = Date.now();
        const second = await host.next((m) => m.type === "NBIRTH" && m.node === "edge-c", "NBIRTH after the kill",
            first.index + 1);
        console.log(`# born again ${second.at - killed} ms after the kill at ${killed}`);
        await server.line(server.err, (l) => l.includes(`Sparkplug: lost the connection to ${cluster.urls[0]}`) &&
            l.includes(`trying ${cluster.urls[1]}`), "lost, on to the next");
        await server.line(server.err, (l) => l.includes(`Sparkplug: connected to ${cluster.urls[1]} (bdSeq 1)`),
            "on the second node");
        // A surviving node may still hold the node's connection of before the kill for a moment
        // and end the new one at once: the node then goes on along the list, pausing after a round.
        // Across the kill, live and historical together: every recorded change of north's values
        // from the first birth to a moment after the second, none twice, awaited as the data come
        // (a backlog may wait for a device still settling).
        const settled = Date.now();
        const { client, session: ua } = await within(connect(await server.endpoint()), "an OPC UA session");
        try {
            const end = Date.now() + DEADLINE;
            let result;
            for (let from = second.index; ;) {
                const live = await host.next((m) => m.type === "DDATA" && m.node === "edge-c" && m.device === north &&
                    m.payload.metrics.some((x) => !x.isHistorical && x.timestamp > settled + 1000), "later live data",
                    from);
                from = live.index + 1;
                result = await acrossTheKill(ua, host, first.at, settled);
                if (result.missing.length === 0 || Date.now() > end) break;
            }
            assert.deepEqual(result.missing, [], "every change across the kill");
            assert.deepEqual(result.twice, [], "no DDATA change twice");
            console.log(`# ${result.checked} recorded changes of north's values across the kill, none lost`);
        } finally {
            await within(ua.close(), "the OPC UA session's close");
            await within(client.disconnect(), "the OPC UA client's goodbye");
        }
        // A failover that lost nothing owes no backlog, and the log then tells of none. One that
        // owed changes forwards them as historical data, exactly as recorded; the outage may be
        // too short to hold a change of north's (then the other tests' longer outages show it).
        if (server.err.some((l) => l.includes("Sparkplug: forwarding about"))) {
            await server.line(server.err, (l) => l.includes("Sparkplug: the backlog is forwarded"), "drained");
            if (second.at - 500 > killed + 100) {
                await checkForwarded(server, host, "edge-c", killed + 100, second.at - 500, second.index, 0,
                    second.at - 2500);
            }
        }

        // The sessions since the kill (the first on bdSeq 1, its connection the first after the
        // kill; a session ended at once may not have got its births out), their bdSeq in order;
        // the last one's seq runs on from its NBIRTH without a gap or a repeat.
        const births = ofNode("NBIRTH", second.index);
        const last = births[births.length - 1];
        console.log(`# ${births.length} session(s) since the kill, the last on bdSeq ${bdSeq(last)}`);
        assert.ok(births.every((m, i) => bdSeq(m) >= 1 && (i === 0 || bdSeq(m) > bdSeq(births[i - 1]))),
            `bdSeq in order: ${births.map(bdSeq).join(", ")}`);
        const session = ofNode(undefined, host.messages.indexOf(births.at(-1)));
        session.forEach((m, i) => assert.equal(m.payload.seq, i % 256, `${m.type} #${i}`));

        // A stop ends the session with exactly one NDEATH of its bdSeq.
        const before = host.messages.length;
        await within(server.stop("SIGTERM"), "the server's stop");
        const death = await host.next((m) => m.type === "NDEATH" && m.node === "edge-c", "NDEATH", before);
        assert.equal(bdSeq(death), bdSeq(last));
        await Host.connect(cluster.urls[1]).then((h) => h.close());  // a round trip: all has arrived
        assert.deepEqual(ofNode("NDEATH", host.messages.indexOf(births.at(-1))).map(bdSeq), [bdSeq(last)]);
    } catch (e) {
        e.message += "\n" + server.sparkplugLines().join("\n");
        throw e;
    } finally {
        await server.stop("SIGKILL");
        await host.close();
        await cluster.stop();
    }
});
