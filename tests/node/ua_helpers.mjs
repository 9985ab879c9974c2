// Shared by the node-opcua tests: starts the C++ test server (UA_TEST_SERVER) on a free port,
// talks to it over its standard input, and connects node-opcua clients to it.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as opcua from "node-opcua-client";

export const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, StatusCodes,
    BrowseDirection, NodeClass, TimestampsToReturn, DataType } = opcua;
export { opcua };

export class TestServer {
    // `env` adds to (or overrides) this process's environment for the server.
    static async start(args = [], env = {}) {
        const binary = process.env.UA_TEST_SERVER;
        if (!binary) throw new Error("UA_TEST_SERVER is not set");
        const server = new TestServer();
        server.process = spawn(binary, args, {
            stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
        // The operator log passes through, and is kept for tests that look at what it said.
        server.log = [];
        server.logWaiters = [];
        createInterface({ input: server.process.stderr }).on("line", (line) => {
            server.log.push(line);
            process.stderr.write(line + "\n");
            server.logWaiters = server.logWaiters.filter((w) => !w(line));
        });
        server.lines = [];
        server.waiters = [];
        createInterface({ input: server.process.stdout }).on("line", (line) => {
            const waiter = server.waiters.findIndex((w) => w.match(line));
            if (waiter >= 0) server.waiters.splice(waiter, 1)[0].resolve(line);
            else server.lines.push(line);
        });
        const line = await server.expect((l) => l.startsWith("ENDPOINT "), 10000);
        server.endpoint = line.slice("ENDPOINT ".length);
        return server;
    }

    expect(match, timeout = 10000) {
        const early = this.lines.findIndex(match);
        if (early >= 0) return Promise.resolve(this.lines.splice(early, 1)[0]);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("test server did not answer")), timeout);
            this.waiters.push({ match, resolve: (l) => { clearTimeout(timer); resolve(l); } });
        });
    }

    // Resolves with the first line of the operator log from line `from` on that matches.
    logLine(match, from = 0, timeout = 10000) {
        const early = this.log.slice(from).find((l) => match.test(l));
        if (early) return Promise.resolve(early);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no log line ${match}`)), timeout);
            this.logWaiters.push((line) => {
                if (!match.test(line)) return false;
                clearTimeout(timer);
                resolve(line);
                return true;
            });
        });
    }

    async command(text) {
        const cmd = text.split(" ")[0];
        const answer = this.expect((l) => l === `OK ${cmd}` || l.startsWith("ERROR"));
        this.process.stdin.write(text + "\n");
        const line = await answer;
        if (line.startsWith("ERROR")) throw new Error(line);
    }

    async snapshot() {
        const answer = this.expect((l) => l.startsWith("SNAPSHOT "));
        await this.command("snapshot");
        return JSON.parse((await answer).slice("SNAPSHOT ".length));
    }

    async stop() {
        if (this.process.exitCode !== null) return;
        const exited = new Promise((resolve) => this.process.once("exit", resolve));
        this.process.stdin.end("quit\n");
        await exited;
    }
}

export function makeClient(options = {}) {
    return OPCUAClient.create({
        applicationName: "telvane-node-test",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        ...options,
    });
}

export async function connect(endpoint, options = {}) {
    const client = makeClient(options);
    await client.connect(endpoint);
    const session = await client.createSession();
    return { client, session };
}

// The references a tree walk follows: a device folder is also reached by HasNotifier (a
// hierarchical reference too) from the folder above it, which is no second place in the tree.
const kTreeReferences = new Set(["ns=0;i=35", "ns=0;i=46", "ns=0;i=47"]);

// Every node below Objects reached by forward Organizes, HasComponent and HasProperty, depth first.
export async function browseTree(session, root = "ns=0;i=85") {
    const found = [];
    const pending = [root];
    while (pending.length) {
        const nodeId = pending.pop();
        let result = await session.browse({
            nodeId, browseDirection: BrowseDirection.Forward, includeSubtypes: true,
            referenceTypeId: "HierarchicalReferences", resultMask: 63,
        });
        const refs = [...result.references];
        while (result.continuationPoint && result.continuationPoint.length) {
            result = await session.browseNext(result.continuationPoint, false);
            refs.push(...result.references);
        }
        for (const ref of refs) {
            const id = ref.nodeId.toString();
            if (!id.startsWith("ns=1;") || !kTreeReferences.has(ref.referenceTypeId.toString())) continue;
            found.push({ nodeId: id, nodeClass: ref.nodeClass, browseName: ref.browseName.name,
                typeDefinition: ref.typeDefinition.toString(), reference: ref.referenceTypeId.toString() });
            if (ref.nodeClass === NodeClass.Object) pending.push(id);
        }
    }
    return found;
}

// The node id reached from `from` by forward hierarchical references through the browse names
// `names` ("ns:name"), one Browse per step, as a client walks down a tree it does not know.
export async function browsePath(session, names, from = "ns=0;i=85") {
    let nodeId = from;
    for (const name of names) {
        let result = await session.browse({ nodeId, referenceTypeId: "HierarchicalReferences",
            browseDirection: BrowseDirection.Forward, includeSubtypes: true, resultMask: 63 });
        const refs = [...result.references];
        while (result.continuationPoint && result.continuationPoint.length) {
            result = await session.browseNext(result.continuationPoint, false);
            refs.push(...result.references);
        }
        const found = refs.find((r) => r.browseName.toString() === name);
        if (!found) {
            throw new Error(`no ${name} under ${nodeId}, only ${refs.map((r) => r.browseName.toString()).join(", ")}`);
        }
        nodeId = found.nodeId.toString();
    }
    return nodeId;
}

// Reads `nodeId` until it comes back Good (a server just started may not have read its devices
// yet); resolves with that DataValue.
export async function whenReadable(session, nodeId, timeout = 60000) {
    const end = Date.now() + timeout;
    for (;;) {
        const dv = await session.read({ nodeId, attributeId: AttributeIds.Value });
        if (dv.statusCode.value === StatusCodes.Good.value) return dv;
        if (Date.now() > end) throw new Error(`${nodeId}: ${dv.statusCode.toString()}`);
        await new Promise((r) => setTimeout(r, 100));
    }
}

export function itemPath(nodeId) { return nodeId.replace(/^ns=1;s=/, ""); }

export async function stats(server) {
    const answer = server.expect((l) => l.startsWith("STATS "));
    await server.command("stats");
    return Object.fromEntries((await answer).slice(6).split(" ").map((kv) => {
        const [k, v] = kv.split("=");
        return [k, Number(v)];
    }));
}

// Polls the test server's counters until `check` holds (the server drops state on its own
// schedule, so there is no event to await here).
export async function waitForStats(server, check, timeout = 20000) {
    const end = Date.now() + timeout;
    for (;;) {
        const s = await stats(server);
        if (check(s)) return s;
        if (Date.now() > end) throw new Error("server state never reached: " + JSON.stringify(s));
        await new Promise((r) => setTimeout(r, 100));
    }
}

// Subscribes to the given node ids; `onChange(nodeId, dataValue)` sees every notification.
export async function subscribeAll(session, nodeIds, onChange, parameters = {}) {
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100, requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true,
        priority: 1, ...parameters,
    });
    const group = await subscription.monitorItems(
        nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: 50, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
    group.on("changed", (item, dataValue) => onChange(item.itemToMonitor.nodeId.toString(), dataValue));
    return { subscription, group };
}

// Resolves when `predicate()` holds, checking after every call of the returned `poke`.
export function until(predicate, timeout = 20000, what = "condition") {
    let poke;
    const done = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(what + " not met in time")), timeout);
        poke = () => { if (predicate()) { clearTimeout(timer); resolve(); } };
    });
    return { done, poke };
}
