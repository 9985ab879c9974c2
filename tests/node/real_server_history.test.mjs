// The telvane executable itself (TELVANE_EXECUTABLE) on the simulated bus real_server_bus.json,
// recording its history, read back through node-opcua-client's HistoryRead: a leaf's raw values
// paged across continuation points equal the same range read at once (in time order, none
// twice, none missing), the bounds around the range, and each aggregate over the range equal
// to what the raw values give when worked out here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { connect, browseTree, AttributeIds, StatusCodes } from "./ua_helpers.mjs";
import { RealServer, removeFolders } from "./real_server.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
let server, client, session, leaf, from, to;

before(async () => {
    server = new RealServer("opc.tcp://127.0.0.1:0", busFile);
    ({ client, session } = await connect(await server.endpoint()));
    from = new Date(Date.now() - 1000);
    const tree = await browseTree(session);
    // A channel of the chip that stays plugged in ("north").
    leaf = tree.find((n) => n.nodeId.startsWith("ns=1;s=Orvex RS_") &&
        n.nodeId.endsWith(".value")).nodeId;
    // Some writes, and past the second after which the store has them on disk.
    for (let waited = 0; ; waited += 500) {
        await new Promise((resolve) => setTimeout(resolve, 500));
        const r = await session.readHistoryValue(leaf, from, new Date(Date.now() - 1500),
            { returnBounds: false });
        if ((r.historyData?.dataValues?.length ?? 0) >= 20) break;
        assert.ok(waited < 30000, "no recorded values in time");
    }
    to = new Date(Date.now() - 1500);
});
after(async () => {
    if (session) await session.close();
    if (client) await client.disconnect();
    if (server) await server.kill();
    removeFolders();
});

// A value's time to the tick: a JavaScript date has milliseconds, the picoseconds the rest.
const ticks = (dv) => dv.sourceTimestamp.getTime() * 10000 + Math.floor(dv.sourcePicoseconds / 100000);

async function readAll(options) {
    const values = [];
    let continuationPoint = null;
    let calls = 0;
    do {
        const r = await session.readHistoryValue({ nodeId: leaf, continuationPoint }, from, to,
            options);
        assert.ok(r.statusCode.isGood(), r.statusCode.toString());
        values.push(...(r.historyData?.dataValues ?? []));
        continuationPoint = r.continuationPoint;
        calls += 1;
    } while (continuationPoint && continuationPoint.length && calls < 1000);
    return { values, calls };
}

test("the leaf says it is historized", async () => {
    const [access, historizing] = await session.read([
        { nodeId: leaf, attributeId: AttributeIds.AccessLevel },
        { nodeId: leaf, attributeId: AttributeIds.Historizing }]);
    assert.equal(access.value.value & 5, 5);
    assert.equal(historizing.value.value, true);
});

test("paged raw values equal the range read at once, in order, bounds around", async () => {
    const whole = await readAll({ returnBounds: false });
    assert.equal(whole.calls, 1);
    const paged = await readAll({ returnBounds: false, numValuesPerNode: 7 });
    assert.ok(paged.calls > 2, `${paged.calls} calls`);
    assert.deepEqual(paged.values.map(ticks), whole.values.map(ticks));
    assert.deepEqual(paged.values.map((dv) => dv.value.value), whole.values.map((dv) => dv.value.value));
    const times = whole.values.map(ticks);
    for (let i = 1; i < times.length; ++i) assert.ok(times[i] >= times[i - 1], `order at ${i}`);
    for (const t of times) assert.ok(t >= from.getTime() * 10000 && t < to.getTime() * 10000);

    const bounded = await readAll({ returnBounds: true, numValuesPerNode: 7 });
    assert.deepEqual(bounded.values.slice(1, -1).map(ticks), times);
    // Before the server started there was nothing; after the range there is.
    const first = bounded.values[0], last = bounded.values[bounded.values.length - 1];
    assert.ok(first.statusCode.name === "BadBoundNotFound" || ticks(first) < times[0]);
    assert.ok(last.statusCode.name === "BadBoundNotFound" || ticks(last) >= to.getTime() * 10000);
});

test("each aggregate over the range equals what its raw values give", async () => {
    const raw = (await readAll({ returnBounds: false })).values;
    const good = raw.filter((dv) => (dv.statusCode.value & 0x80000000) === 0)
        .map((dv) => dv.value.value);
    assert.ok(good.length > 0);
    const expected = {
        2352: good.length,                                   // Count
        2342: good.reduce((a, b) => a + b, 0) / good.length, // Average
        2346: Math.min(...good),                             // Minimum
        2347: Math.max(...good),                             // Maximum
        2357: raw[0].value.value,                            // Start
        2358: raw[raw.length - 1].value.value,               // End
    };
    for (const [aggregate, want] of Object.entries(expected)) {
        const r = await session.readAggregateValue({ nodeId: leaf }, from, to, Number(aggregate), 0);
        assert.equal(r.statusCode.value, StatusCodes.Good.value, aggregate);
        const values = r.historyData.dataValues;
        assert.equal(values.length, 1, aggregate);
        assert.ok(Math.abs(values[0].value.value - want) <= 1e-6 * Math.max(1, Math.abs(want)),
            `aggregate ${aggregate}: ${values[0].value.value} for ${want}`);
    }
});
