// The comparison server: node-opcua holding `--variables` Float variables
// (ns=1;s=Bench.g<k>.v<n>) in folders of 100 under one folder of Objects (node-opcua adds a child
// in time that grows with its siblings, so one flat folder of 20,000 takes many minutes), every
// one given a new value once a second. Security None (or the one --security policy:mode,
// trusting every client), anonymous, loopback. Prints "ENDPOINT <url>" once clients can connect; ends on SIGTERM or
// SIGINT, or by itself after --lifetime seconds.
//
//   node nodeopcua_server.mjs --port 48400 --variables 20000
import { parseArgs } from "node:util";
import opcua from "node-opcua";

const { OPCUAServer, DataType, MessageSecurityMode, SecurityPolicy, Variant, StatusCodes,
    OPCUACertificateManager } = opcua;

const { values } = parseArgs({
    options: {
        port: { type: "string", default: "48400" },
        variables: { type: "string", default: "20000" },
        lifetime: { type: "string", default: "900" },
        security: { type: "string", default: "None:None" },  // the one policy:mode offered
        pki: { type: "string" },  // its PKI folder; it trusts every client
    },
});
const port = Number(values.port);
const count = Number(values.variables);
if (!(port > 0 && port < 65536 && count >= 1 && count <= 1000000))
    throw new Error("usage: nodeopcua_server.mjs --port P --variables N [--lifetime S]");

let started = false;
let stopping = false;
let timer = null;
async function stop() {
    if (stopping) return;
    stopping = true;
    clearInterval(timer);
    if (started) await server.shutdown(0);
    process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
setTimeout(stop, Number(values.lifetime) * 1000).unref();

const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    // None stays for discovery: the client fetches the server certificate through it.
    securityModes: [...new Set([MessageSecurityMode.None, MessageSecurityMode[values.security.split(":")[1]]])],
    securityPolicies: [...new Set([SecurityPolicy.None, SecurityPolicy[values.security.split(":")[0]]])],
    ...(values.pki ? { serverCertificateManager: new OPCUACertificateManager({
        rootFolder: values.pki, automaticallyAcceptUnknownCertificate: true }) } : {}),
    allowAnonymous: true,
    disableDiscovery: true,
    serverCapabilities: {
        maxSessions: 10,
        maxMonitoredItems: 1000000,
        maxMonitoredItemsPerSubscription: 1000000,
        operationLimits: { maxNodesPerBrowse: 10000, maxNodesPerRead: 10000, maxMonitoredItemsPerCall: 10000 },
    },
});
await server.initialize();

const namespace = server.engine.addressSpace.getOwnNamespace();
const folder = namespace.addFolder(server.engine.addressSpace.rootFolder.objects, {
    nodeId: "s=Bench",
    browseName: "Bench",
});
const kPerFolder = 100;
const variables = [];
let group = null;
for (let i = 0; i < count; ++i) {
    if (i % kPerFolder === 0) {
        const name = `g${String(i / kPerFolder).padStart(4, "0")}`;
        group = namespace.addFolder(folder, { nodeId: `s=Bench.${name}`, browseName: name });
    }
    const name = `v${String(i).padStart(6, "0")}`;
    variables.push(namespace.addVariable({
        componentOf: group,
        nodeId: `s=${group.nodeId.value}.${name}`,
        browseName: name,
        dataType: "Float",
        value: { dataType: DataType.Float, value: 0 },
    }));
}

// Each variable a sine of its own period, so every tick changes every value.
let tick = 0;
function update() {
    ++tick;
    for (let i = 0; i < variables.length; ++i) {
        const value = 50 + 20 * Math.sin((2 * Math.PI * tick) / (7 + (i % 13)) + i);
        variables[i].setValueFromSource(new Variant({ dataType: DataType.Float, value }), StatusCodes.Good);
    }
}
update();
timer = setInterval(update, 1000);

await server.start();
started = true;
console.log(`ENDPOINT opc.tcp://127.0.0.1:${port}`);
