// Subscriptions to every "value" leaf: changes arrive, a branch unplugged turns its leaves
// BadNotConnected and replugging turns them Good; the secure channel is renewed under a live
// subscription; a clean disconnect leaves nothing behind on the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { TestServer, connect, browseTree, subscribeAll, until, waitForStats, StatusCodes,
    NodeClass } from "./ua_helpers.mjs";

let server;
before(async () => {
    server = await TestServer.start(["--usb", "2", "--remotes", "2", "--channels", "3",
        "--period", "100", "--min-token-lifetime", "1000"]);
});
after(async () => { if (server) await server.stop(); });

async function valueLeaves(session) {
    const nodes = await browseTree(session);
    return nodes.filter((n) => n.nodeClass === NodeClass.Variable && n.browseName === "value")
        .map((n) => n.nodeId);
}

test("changes of every value leaf arrive; unplug and replug show in the status", async () => {
    const { client, session } = await connect(server.endpoint);
    const leaves = await valueLeaves(session);
    assert.equal(leaves.length, 12);
    const seen = new Map(leaves.map((id) => [id, []]));
    let phase = until(() => [...seen.values()].every((v) => v.length >= 3), 20000, "changes");
    const { subscription } = await subscribeAll(session, leaves, (id, dv) => {
        seen.get(id).push(dv);
        phase.poke();
    });
    await phase.done;
    for (const values of seen.values()) {
        assert.ok(values.every((dv) => dv.statusCode.value === StatusCodes.Good.value));
        assert.ok(new Set(values.map((dv) => dv.value.value)).size >= 2);
    }

    const unplugged = leaves.filter((id) => id.startsWith("ns=1;s=FT100."));
    const last = (id) => seen.get(id)[seen.get(id).length - 1];
    phase = until(() => unplugged.every((id) => last(id).statusCode.value ===
        StatusCodes.BadNotConnected.value), 20000, "BadNotConnected");
    await server.command("unplug FT100");
    await phase.done;
    // The other device's leaves stay good and keep changing.
    const other = leaves.filter((id) => !unplugged.includes(id));
    assert.ok(other.every((id) => last(id).statusCode.value === StatusCodes.Good.value));

    phase = until(() => unplugged.every((id) => last(id).statusCode.value ===
        StatusCodes.Good.value), 20000, "Good again");
    await server.command("plug FT100");
    await phase.done;

    await subscription.terminate();
    await session.close();
    await client.disconnect();
    await waitForStats(server, (s) => s.connections === 0 && s.sessions === 0 &&
        s.subscriptions === 0 && s.items === 0);
});

test("the secure channel is renewed on the same connection and data keeps flowing", async () => {
    const { client, session } = await connect(server.endpoint, { defaultSecureTokenLifetime: 1200 });
    let renewals = 0;
    client.on("security_token_renewed", () => { renewals += 1; });
    const leaves = await valueLeaves(session);
    let count = 0;
    const phase = until(() => renewals >= 2 && count > 50, 30000, "renewals");
    const { subscription } = await subscribeAll(session, leaves.slice(0, 2), () => {
        count += 1;
        phase.poke();
    });
    const timer = setInterval(() => phase.poke(), 200);
    await phase.done;
    clearInterval(timer);
    const stats = await waitForStats(server, (s) => s.connections === 1);
    assert.equal(stats.sessions, 1);
    await subscription.terminate();
    await session.close();
    await client.disconnect();
});
