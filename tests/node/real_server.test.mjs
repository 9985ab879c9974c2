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
import { RealServer, DEADLINE, removeFolders } from "./real_server.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
after(removeFolders);


// The catalogue names of the device type codes the test bus uses.
const typeNames = { 2: "TM-100", 8: "PR-100", 18: "AN-400", 30: "HM-100" };
const channelLeaves = ["name", "measure", "freq", "reference", "resolution", "sense", "min_level",
    "max_level", "value"];

// What the bus file implies: node id -> { kind, value (constants only), chip, changes }.
// A chip's branch is the first 8 characters of its description and its serial padded to 15
// with zeros; a device's is its type name and serial; a channel's is its name.
function expectedTree() {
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
async function awaitTree(session, expected) {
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
