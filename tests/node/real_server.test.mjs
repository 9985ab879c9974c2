// The telvane executable itself (TELVANE_EXECUTABLE) on the simulated bus real_server_bus.json,
// read by node-opcua-client: the tree the bus implies, its values, statuses and time stamps,
// a chip's unplug and replug (on the bus file's schedule) seen through a subscription; and a
// server whose endpoint port is taken, which reports it and goes on serving its devices.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import { connect, browseTree, subscribeAll, until, StatusCodes, NodeClass, AttributeIds }
    from "./ua_helpers.mjs";
import { RealServer, DEADLINE, removeFolders, expectedTree as treeOf, awaitTree, checkLeaves }
    from "./real_server.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
after(removeFolders);
const expectedTree = () => treeOf(bus);


const scheduled = bus.chips.find((c) => c.schedule).name;
const isGood = (dv) => dv.statusCode.value === StatusCodes.Good.value;
const isNotConnected = (dv) => dv.statusCode.value === StatusCodes.BadNotConnected.value;

test("the server on the simulated bus: tree, values, and a chip unplugged and replugged", async () => {
    const started = Date.now();
    const server = new RealServer("opc.tcp://127.0.0.1:0", busFile);
    let client;
    try {
        const endpoint = await server.endpoint();
        assert.match(endpoint, /^opc\.tcp:\/\/127\.0\.0\.1:[1-9][0-9]*$/);
        const connected = await connect(endpoint);
        client = connected.client;
        const session = connected.session;
        const expected = expectedTree();
        const found = await awaitTree(session, expected);

        // Exactly the implied nodes, each once, with the right class, type and reference.
        assert.deepEqual(found.map((n) => n.nodeId.replace(/^ns=1;s=/, "")).sort(),
            [...expected.keys()].sort());
        for (const node of found) {
            const id = node.nodeId.replace(/^ns=1;s=/, "");
            const want = expected.get(id);
            assert.equal(node.browseName, id.slice(id.lastIndexOf(".") + 1), id);
            if (want.kind === "branch") {
                assert.equal(node.nodeClass, NodeClass.Object, id);
                assert.equal(node.typeDefinition, "ns=0;i=61", id);
                assert.equal(node.reference, "ns=0;i=35", id);
            } else {
                assert.equal(node.nodeClass, NodeClass.Variable, id);
                assert.equal(node.typeDefinition, id.endsWith(".value") ? "ns=0;i=2368" : "ns=0;i=63", id);
                assert.equal(node.reference, "ns=0;i=47", id);
            }
        }

        // Every leaf's value, status and time stamps. The scheduled chip may be unplugged at
        // this moment; its leaves then keep their last values as not connected.
        const leafIds = [...expected].filter(([, n]) => n.kind === "leaf").map(([id]) => id);
        const values = await session.read(leafIds.map((id) => ({ nodeId: "ns=1;s=" + id,
            attributeId: AttributeIds.Value })), 0);
        checkLeaves(leafIds, values, expected, scheduled, started);

        // The "value" leaves of both chips: the scheduled chip's turn BadNotConnected when it
        // is unplugged and Good when it is back; the other chip's stay Good and keep changing.
        const valueLeaves = leafIds.filter((id) => id.endsWith(".value"));
        const watched = valueLeaves.filter((id) => expected.get(id).chip === scheduled);
        const others = valueLeaves.filter((id) => expected.get(id).chip !== scheduled);
        assert.ok(watched.length >= 2 && others.length >= 2);
        const seen = new Map(valueLeaves.map((id) => [id, []]));
        const last = (id) => seen.get(id).at(-1);
        const all = (ids, check) => ids.every((id) => seen.get(id).length && check(last(id)));
        let phase = until(() => all(valueLeaves, isGood), DEADLINE, "every value leaf Good");
        const { subscription } = await subscribeAll(session, valueLeaves.map((id) => "ns=1;s=" + id),
            (nodeId, dv) => { seen.get(nodeId.replace(/^ns=1;s=/, "")).push(dv); phase.poke(); });
        await phase.done;
        phase = until(() => all(watched, isNotConnected), DEADLINE, "BadNotConnected after the unplug");
        await phase.done;
        const unpluggedAt = new Map(watched.map((id) => [id, last(id).sourceTimestamp.getTime()]));
        phase = until(() => all(watched, isGood), DEADLINE, "Good after the replug");
        await phase.done;
        for (const id of watched) assert.ok(last(id).sourceTimestamp.getTime() > unpluggedAt.get(id), id);
        for (const id of others) {
            assert.ok(seen.get(id).every(isGood), id);
            if (expected.get(id).changes) {
                assert.ok(new Set(seen.get(id).map((dv) => dv.value.value)).size >= 2, id);
            }
        }

        await subscription.terminate();
        await session.close();
        await client.disconnect();
        client = undefined;
        assert.ok(server.alive());
        // The operator was warned of the scheduled unplug, and of nothing else.
        assert.ok(server.err.length >= 1 && server.err.every((l) =>
            /^\S+ \S+ warning: USB device ".*" lost: /.test(l)), server.err.join("\n"));
    } finally {
        // A failed run must not leave a connected client holding the test process open.
        if (client) await client.disconnect().catch(() => {});
        await server.kill();
    }
});

test("a taken endpoint port is reported and the server goes on serving its devices", async () => {
    const taken = net.createServer();
    taken.listen(0, "127.0.0.1");
    await once(taken, "listening");
    const url = `opc.tcp://127.0.0.1:${taken.address().port}`;
    const server = new RealServer(url, busFile);
    try {
        // Operator log lines: a time stamp, then the level and the text.
        const text = (l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /, "");
        await server.line(server.err,
            (l) => text(l) === "error: Error!: Error on CoRegistrerClassObject",
            "class object message");
        assert.ok(text(server.err[0]).startsWith(`error: OPC UA endpoint ${url} cannot start: `),
            server.err.join("\n"));
        // Without an endpoint the scanning shows in the workers: one for each opened chip and
        // one for each device found on its bus, beside the main and scanner threads.
        const workers = bus.chips.length +
            bus.chips.reduce((n, c) => n + c.bus.devices.length, 0);
        const threads = () => fs.readdirSync(`/proc/${server.process.pid}/task`).length;
        const end = Date.now() + DEADLINE;
        while (threads() < workers + 2) {
            assert.ok(server.alive(), server.err.join("\n"));
            assert.ok(Date.now() < end, `${threads()} threads`);
            await new Promise((r) => setTimeout(r, 100));
        }
        assert.ok(server.alive());
        assert.equal(server.err.length, 2, server.err.join("\n"));
        assert.ok(!server.out.some((l) => l.startsWith("OPC UA endpoint")), server.out.join("\n"));
    } finally {
        await server.kill();
        taken.close();
    }
});
