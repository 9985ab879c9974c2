// Several clients: two at once each get their own notifications; a client killed without
// closing loses its connection at once and its session when the session times out, while the
// others go on.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { TestServer, connect, subscribeAll, until, waitForStats } from "./ua_helpers.mjs";

let server;
before(async () => {
    server = await TestServer.start(["--usb", "1", "--remotes", "1", "--channels", "2",
        "--period", "100"]);
});
after(async () => { if (server) await server.stop(); });

const leaves = ["ns=1;s=FT100.dev2.ch1.value", "ns=1;s=FT100.dev2.ch2.value"];

test("two clients at once, and one that vanishes", async () => {
    const a = await connect(server.endpoint);
    const b = await connect(server.endpoint);
    const counts = { a: 0, b: 0 };
    let phase = until(() => counts.a >= 10 && counts.b >= 10, 20000, "both clients notified");
    await subscribeAll(a.session, leaves, () => { counts.a += 1; phase.poke(); });
    await subscribeAll(b.session, leaves, () => { counts.b += 1; phase.poke(); });
    await phase.done;

    const child = spawn(process.execPath, [new URL("./vanishing_client.mjs", import.meta.url).pathname,
        server.endpoint], { stdio: ["ignore", "pipe", "inherit"] });
    await new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).on("line", (l) => { if (l === "READY") resolve(); });
        child.once("exit", () => reject(new Error("the vanishing client ended early")));
    });
    await waitForStats(server, (s) => s.connections === 3 && s.sessions === 3);
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGKILL");
    await exited;
    // The socket goes at once; the session only when its 2 s timeout has passed.
    await waitForStats(server, (s) => s.connections === 2);
    await waitForStats(server, (s) => s.sessions === 2 && s.subscriptions === 2);

    counts.a = counts.b = 0;
    phase = until(() => counts.a >= 5 && counts.b >= 5, 20000, "the others go on");
    await phase.done;
    for (const c of [a, b]) {
        await c.session.close();
        await c.client.disconnect();
    }
    await waitForStats(server, (s) => s.connections === 0 && s.sessions === 0);
});
