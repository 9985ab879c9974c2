// The telvane executable on real-hardware settings, its libusb replaced by the USB emulator
// (tests/d2xx/usb_emulator, TELVANE_USB_EMULATOR_DIR) so that the real libftdi1 drives emulated
// chips carrying the simulated bus real_server_bus.json: the tree is the one the simulator-backed
// test expects, leaf for leaf, beside a chip that is not the maker's and one held by ftdi_sio;
// the scheduled chip's leaves turn not connected when it leaves the USB and good when it is back.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { connect, subscribeAll, until, StatusCodes, AttributeIds } from "./ua_helpers.mjs";
import { LineProcess, serverRun, DEADLINE, removeFolders, expectedTree, awaitTree, checkLeaves }
    from "./real_server.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const bus = JSON.parse(fs.readFileSync(busFile, "utf8"));
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-usb-"));
after(() => { removeFolders(); fs.rmSync(folder, { recursive: true, force: true }); });

// The bus with two chips more: one of another maker, one the kernel's tty driver holds.
function emulatedBus() {
    const more = (name, description, serial) => ({ name, type: 5, manufacturer: "FTDI",
        description, serial, user_area: { baud: 19200 }, bus: { devices: [] } });
    const all = { ...bus, chips: [...bus.chips, more("stranger", "FT232R USB UART", "A50285BI"),
        more("held", "Orvex Terminal", "OX5R00093")] };
    fs.writeFileSync(path.join(folder, "bus.json"), JSON.stringify(all));
    const families = { 5: "232R", 8: "232H" };
    const chips = all.chips.map((c, i) => ({ name: c.name, family: families[c.type],
        uarts: [c.name], bus: 1, ports: [i + 1], ...(c.name === "held" ? { held_by: "ftdi_sio" } : {}) }));
    fs.writeFileSync(path.join(folder, "chips.json"),
        JSON.stringify({ bus_file: "bus.json", sysfs: "sys", chips }));
}

test("the server on emulated USB chips publishes what the simulator-backed test expects", async () => {
    const libraries = process.env.TELVANE_USB_EMULATOR_DIR;
    assert.ok(libraries, "TELVANE_USB_EMULATOR_DIR is not set");
    emulatedBus();
    const run = path.join(folder, "server");
    fs.mkdirSync(run);
    const { binary, env } = serverRun(run, busFile, {
        TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_LOG_LEVEL: "warning",
        TELVANE_USB_EMULATOR: path.join(folder, "chips.json"), TELVANE_SYSFS: path.join(folder, "sys"),
        LD_LIBRARY_PATH: libraries });
    delete env.TELVANE_SIMULATION;
    const started = Date.now();
    const server = new LineProcess(binary, [], env);
    let client;
    try {
        const line = await server.line(server.out, (l) => l.startsWith("OPC UA endpoint: "), "endpoint");
        const connected = await connect(line.slice("OPC UA endpoint: ".length));
        client = connected.client;
        const session = connected.session;
        const expected = expectedTree(bus);
        const found = await awaitTree(session, expected);
        assert.deepEqual(found.map((n) => n.nodeId.replace(/^ns=1;s=/, "")).sort(),
            [...expected.keys()].sort());

        const scheduled = bus.chips.find((c) => c.schedule).name;
        const isGood = (dv) => dv.statusCode.value === StatusCodes.Good.value;
        const isNotConnected = (dv) => dv.statusCode.value === StatusCodes.BadNotConnected.value;
        const leafIds = [...expected].filter(([, n]) => n.kind === "leaf").map(([id]) => id);
        const values = await session.read(leafIds.map((id) => ({ nodeId: "ns=1;s=" + id,
            attributeId: AttributeIds.Value })), 0);
        checkLeaves(leafIds, values, expected, scheduled, started);

        // The scheduled chip leaves the USB and comes back at a new address.
        const watched = leafIds.filter((id) => id.endsWith(".value") && expected.get(id).chip === scheduled);
        assert.ok(watched.length >= 2);
        const seen = new Map(watched.map((id) => [id, []]));
        const all = (check) => watched.every((id) => seen.get(id).length && check(seen.get(id).at(-1)));
        let phase = until(() => all(isNotConnected), DEADLINE, "BadNotConnected after the unplug");
        const { subscription } = await subscribeAll(session, watched.map((id) => "ns=1;s=" + id),
            (nodeId, dv) => { seen.get(nodeId.replace(/^ns=1;s=/, "")).push(dv); phase.poke(); });
        await phase.done;
        phase = until(() => all(isGood), DEADLINE, "Good after the replug");
        await phase.done;
        await subscription.terminate();
        await session.close();
        await client.disconnect();
        client = undefined;

        // Warned of the held chip once, and of the scheduled chip's leaving (its devices' updates
        // failing at that moment too); nothing of the other maker's chip.
        const text = (l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /, "");
        assert.equal(server.err.filter((l) => text(l) === 'warning: USB device "Orvex Terminal" ' +
            "(serial OX5R00093) seen, passed over: another program has it open").length, 1,
            server.err.join("\n"));
        assert.ok(server.err.every((l) => /passed over|" lost: |stopped answering/.test(l)),
            server.err.join("\n"));
        assert.ok(!server.err.some((l) => l.includes("FT232R USB UART")), server.err.join("\n"));
    } finally {
        if (client) await client.disconnect().catch(() => {});
        await server.stop();
    }
});
