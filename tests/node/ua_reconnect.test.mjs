// A connection lost under a live subscription: node-opcua reconnects on a new secure channel,
// activates its session there, and the subscription goes on delivering. The client talks
// through a small TCP relay of the test's own, which is cut as a network fault would.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { TestServer, connect, subscribeAll, until, waitForStats } from "./ua_helpers.mjs";

let server, relay;
const sockets = new Set();
before(async () => {
    server = await TestServer.start(["--usb", "1", "--remotes", "1", "--channels", "1",
        "--period", "100"]);
    const port = Number(new URL(server.endpoint.replace("opc.tcp", "http")).port);
    relay = net.createServer((down) => {
        const up = net.connect(port, "127.0.0.1");
        for (const s of [down, up]) {
            sockets.add(s);
            s.on("close", () => sockets.delete(s));
            s.on("error", () => {});
        }
        down.pipe(up);
        up.pipe(down);
        down.on("close", () => up.destroy());
        up.on("close", () => down.destroy());
    });
    await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
});
after(async () => {
    relay?.close();
    if (server) await server.stop();
});

test("the session and its subscription survive a lost connection", async () => {
    const { client, session } = await connect(`opc.tcp://127.0.0.1:${relay.address().port}`, {
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 500 },
    });
    try {
        let count = 0;
        let phase = until(() => count >= 5, 20000, "notifications");
        await subscribeAll(session, ["ns=1;s=FT100.dev2.ch1.value"], () => {
            count += 1;
            phase.poke();
        });
        await phase.done;

        const back = new Promise((resolve) => client.once("connection_reestablished", resolve));
        for (const s of sockets) s.destroy();
        await back;
        count = 0;
        phase = until(() => count >= 5, 20000, "notifications after the reconnection");
        await phase.done;
        const stats = await waitForStats(server, (s) => s.connections === 1);
        assert.equal(stats.sessions, 1);
        assert.equal(stats.subscriptions, 1);
    } finally {
        await session.close().catch(() => {});
        await client.disconnect();
    }
});
