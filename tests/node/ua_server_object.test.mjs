// The Server object as a second, independent client stack reads it on connect: every
// mandatory node answers, and the answers that had been wrong say what is so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { TestServer, connect, AttributeIds, StatusCodes, BrowseDirection } from "./ua_helpers.mjs";

let server, client, session;
before(async () => {
    server = await TestServer.start(["--usb", "1", "--remotes", "1", "--channels", "1"]);
    ({ client, session } = await connect(server.endpoint));
});
after(async () => {
    if (session) await session.close();
    if (client) await client.disconnect();
    if (server) await server.stop();
});

const read = (ids, attributeId = AttributeIds.Value) =>
    session.read(ids.map((i) => ({ nodeId: `ns=0;i=${i}`, attributeId })));

test("the mandatory nodes of Server and ServerCapabilities browse and read", async () => {
    const mandatory = { 2274: "ServerDiagnostics", 2275: "ServerDiagnosticsSummary",
        2290: "SubscriptionDiagnosticsArray", 3706: "SessionsDiagnosticsSummary",
        2294: "EnabledFlag", 2295: "VendorServerInfo", 2296: "ServerRedundancy",
        3709: "RedundancySupport", 3704: "SoftwareCertificates", 2996: "ModellingRules",
        2997: "AggregateFunctions" };
    const names = await read(Object.keys(mandatory), AttributeIds.BrowseName);
    assert.deepEqual(names.map((n) => n.value.value.name), Object.values(mandatory));
    for (const [parent, children] of [[2253, ["ServerDiagnostics", "VendorServerInfo",
        "ServerRedundancy"]], [2268, ["SoftwareCertificates", "ModellingRules",
        "AggregateFunctions"]]]) {
        const browsed = await session.browse({ nodeId: `ns=0;i=${parent}`,
            referenceTypeId: "HierarchicalReferences", browseDirection: BrowseDirection.Forward,
            includeSubtypes: true, resultMask: 63 });
        const found = browsed.references.map((r) => r.browseName.name);
        for (const child of children) assert.ok(found.includes(child), `${parent}: ${child}`);
    }
    const values = await read([2275, 2290, 2294, 3709, 3704]);
    for (const v of values) assert.equal(v.statusCode.value, StatusCodes.Good.value);
    const [summary, subscriptions, enabled, redundancy, certificates] = values.map((v) => v.value.value);
    assert.equal(summary.currentSessionCount, 1);
    assert.ok(summary.cumulatedSessionCount >= 1);
    assert.equal(subscriptions.length, 0);
    assert.equal(enabled, false);
    assert.equal(redundancy, 0);
    assert.equal(certificates.length, 0);
});

test("limits, build date and profile say what is so", async () => {
    const [perCall, perRead, buildDate, startTime, profiles] =
        (await read([11714, 11705, 2266, 2257, 2269])).map((v) => v.value.value);
    assert.equal(perCall, 10000);
    assert.equal(perRead, 10000);
    assert.ok(buildDate < startTime, `${buildDate} ${startTime}`);
    assert.ok(buildDate.getUTCFullYear() >= 2020, String(buildDate));
    // On loopback: None and every secure policy, user names and user certificates.
    const policy = "http://opcfoundation.org/UA/SecurityPolicy#";
    const token = "http://opcfoundation.org/UA-Profile/Security/UserToken/Server/";
    // The facets of events and alarms: what node-opcua's alarm list and the event tests use.
    const facets = ["StandardEventSubscription", "ACBaseCondition", "ACRefresh2",
        "ACAddressSpaceInstance", "ACEnable", "ACAlarm", "ACAckAlarm", "ACExclusiveAlarming"]
        .map((f) => `http://opcfoundation.org/UA-Profile/Server/${f}`);
    assert.deepEqual([...profiles].sort(), [
        "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017", ...facets,
        `${policy}Aes128_Sha256_RsaOaep`, `${policy}Aes256_Sha256_RsaPss`,
        `${policy}Basic256Sha256`, `${policy}None`,
        `${token}UserNamePassword`, `${token}X509Certificate`].sort());
    const status = await session.read({ nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value });
    assert.equal(status.value.value.buildInfo.buildDate.getTime(), buildDate.getTime());
});
