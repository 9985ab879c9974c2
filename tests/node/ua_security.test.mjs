// Security of the endpoint against node-opcua-client: every policy and mode browses, reads and
// subscribes; a secure channel renews under SignAndEncrypt, also while idle; client certificates
// are refused when untrusted (and accepted once an administrator moves them to trusted/certs,
// without a restart), outside their validity or revoked; user names, user certificates and
// Anonymous turned off; None left out on a network address; a listener on every address
// advertises the host the client dialled.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import os from "node:os";
import { mkdirSync, copyFileSync, readdirSync, renameSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { TestServer, MessageSecurityMode, SecurityPolicy, AttributeIds, StatusCodes,
    subscribeAll, until, waitForStats, opcua } from "./ua_helpers.mjs";
import { TestPki, secureClient } from "./ua_security_helpers.mjs";

const { UserTokenType } = opcua;
const valueNode = "ns=1;s=FT100.dev2.ch1.value";
let pki, server, trusted, usersFile;

function serverEnv(extra = {}) {
    return { TELVANE_PKI: pki.serverPki, TELVANE_USERS: usersFile, ...extra };
}

before(async () => {
    pki = new TestPki();
    for (const f of ["trusted/certs", "trusted/crl", "rejected/certs"])
        mkdirSync(path.join(pki.serverPki, f), { recursive: true });
    copyFileSync(path.join(pki.ca, "ca.pem"), path.join(pki.serverPki, "trusted/certs/ca.pem"));
    usersFile = path.join(pki.folder, "users");
    const line = execFileSync(process.env.TELVANE_PASSWD, ["operator"], { input: "s3cret-pass\n" });
    writeFileSync(usersFile, "# OPC UA users\n" + line.toString());
    trusted = pki.client("trusted");
    server = await TestServer.start(["--period", "100", "--min-token-lifetime", "1000"], serverEnv());
});
after(async () => {
    if (server) await server.stop();
    if (pki) pki.remove();
});

// Connects and opens a session, or returns the error on the way.
async function attempt(client, endpoint, identity) {
    try {
        await client.connect(endpoint);
        const session = await client.createSession(identity);
        return { session };
    } catch (error) {
        await client.disconnect();
        return { error };
    }
}

async function close(client, session) {
    await session.close();
    await client.disconnect();
}

const pairs = [];
for (const policy of ["Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"])
    for (const mode of ["Sign", "SignAndEncrypt"]) pairs.push([policy, mode]);

test("every policy and mode browses, reads and subscribes", async () => {
    for (const [policy, mode] of pairs) {
        const client = secureClient(pki, trusted, SecurityPolicy[policy], MessageSecurityMode[mode]);
        const { session, error } = await attempt(client, server.endpoint);
        assert.ifError(error);
        const browsed = await session.browse("ns=0;i=85");
        assert.ok(browsed.references.some((r) => r.browseName.name === "FT100"), `${policy} ${mode}`);
        const value = await session.read({ nodeId: valueNode, attributeId: AttributeIds.Value });
        assert.equal(value.statusCode.value, StatusCodes.Good.value);
        let changes = 0;
        const phase = until(() => changes >= 3, 20000, `changes under ${policy} ${mode}`);
        const { subscription } = await subscribeAll(session, [valueNode], () => {
            changes += 1;
            phase.poke();
        });
        await phase.done;
        await subscription.terminate();
        await close(client, session);
    }
    await waitForStats(server, (s) => s.connections === 0 && s.sessions === 0);
});

test("GetEndpoints lists None and every secure pair on loopback, each with the certificate", async () => {
    const client = secureClient(pki, trusted, SecurityPolicy.None, MessageSecurityMode.None);
    await client.connect(server.endpoint);
    const endpoints = await client.getEndpoints();
    await client.disconnect();
    const offered = endpoints.map((e) => `${e.securityPolicyUri.split("#")[1]}:${e.securityMode}`);
    assert.equal(offered.length, 7);
    assert.ok(offered.includes("None:1"));
    for (const [policy, mode] of pairs)
        assert.ok(offered.includes(`${policy}:${MessageSecurityMode[mode]}`), `${policy} ${mode}`);
    const der = readFileSync(path.join(pki.serverPki, "own/certs/telvane.der"));
    assert.ok(endpoints.every((e) => Buffer.compare(e.serverCertificate, der) === 0));
});

test("a secure channel renews under SignAndEncrypt while data keeps flowing", async () => {
    const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
        MessageSecurityMode.SignAndEncrypt, { defaultSecureTokenLifetime: 1200 });
    let renewals = 0;
    client.on("security_token_renewed", () => { renewals += 1; });
    const { session, error } = await attempt(client, server.endpoint);
    assert.ifError(error);
    let count = 0;
    const phase = until(() => renewals >= 2 && count > 20, 30000, "renewals");
    const { subscription } = await subscribeAll(session, [valueNode], () => {
        count += 1;
        phase.poke();
    });
    const timer = setInterval(() => phase.poke(), 200);
    await phase.done;
    clearInterval(timer);
    await subscription.terminate();
    await close(client, session);
});

test("an idle secure channel lives on across three renewals", async () => {
    // A 1 s token, renewed at 0.75 s; a keep-alive every 2 s and nothing else on the wire, so
    // that the server must move to a renewed token on its own when the old one runs out.
    const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
        MessageSecurityMode.SignAndEncrypt, { defaultSecureTokenLifetime: 1000 });
    let renewals = 0, keepAlives = 0, lost = 0;
    const phase = until(() => renewals >= 3 && keepAlives >= 4, 20000, "renewals and keep-alives");
    client.on("security_token_renewed", () => { renewals += 1; phase.poke(); });
    for (const event of ["connection_lost", "start_reconnection", "close"])
        client.on(event, () => { lost += 1; });
    const { session, error } = await attempt(client, server.endpoint);
    assert.ifError(error);
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 20,
        requestedLifetimeCount: 600, maxNotificationsPerPublish: 0, publishingEnabled: true });
    subscription.on("keepalive", () => { keepAlives += 1; phase.poke(); });
    await phase.done;
    assert.equal(lost, 0, "the channel was dropped");
    const value = await session.read({ nodeId: valueNode, attributeId: AttributeIds.Value });
    assert.equal(value.statusCode.value, StatusCodes.Good.value);
    await subscription.terminate();
    await close(client, session);
});

test("an untrusted client lands in rejected/certs and gets in once moved to trusted/certs", async () => {
    const stranger = pki.client("stranger", { selfSigned: true });
    const rejected = path.join(pki.serverPki, "rejected/certs");
    const logged = server.log.length;
    const first = await attempt(secureClient(pki, stranger, SecurityPolicy.Basic256Sha256,
        MessageSecurityMode.SignAndEncrypt), server.endpoint);
    assert.ok(first.error, "an untrusted certificate must be refused");
    await server.logLine(/refused: BadCertificateUntrusted/, logged);
    const files = readdirSync(rejected);
    assert.equal(files.length, 1);
    renameSync(path.join(rejected, files[0]), path.join(pki.serverPki, "trusted/certs", files[0]));
    const client = secureClient(pki, stranger, SecurityPolicy.Aes256_Sha256_RsaPss,
        MessageSecurityMode.Sign);
    const second = await attempt(client, server.endpoint);
    assert.ifError(second.error);
    await close(client, second.session);
});

test("expired, not yet valid and revoked certificates are refused with their status", async () => {
    const revoked = pki.client("revoked");
    pki.revoke(revoked, path.join(pki.serverPki, "trusted/crl/ca.crl"));
    const cases = [
        { cert: pki.client("expired", { start: "20200101000000Z", end: "20210101000000Z" }),
            status: /refused: BadCertificateTimeInvalid/ },
        { cert: pki.client("early", { start: "20400101000000Z", end: "20410101000000Z" }),
            status: /refused: BadCertificateTimeInvalid/ },
        { cert: revoked, status: /refused: BadCertificateRevoked/ },
    ];
    // (node-opcua names its application by its certificate's URI, so a certificate for another
    // application is tested with the C++ test client.)
    for (const { cert, status } of cases) {
        const client = secureClient(pki, cert, SecurityPolicy.Basic256Sha256,
            MessageSecurityMode.SignAndEncrypt);
        const logged = server.log.length;
        const result = await attempt(client, server.endpoint);
        if (result.session) await close(client, result.session);
        assert.ok(result.error, `${cert.name} must be refused`);
        await server.logLine(status, logged);
    }
    // None of these landed among the certificates to be trusted, and others are still served.
    assert.equal(readdirSync(path.join(pki.serverPki, "rejected/certs")).length, 0);
    const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
        MessageSecurityMode.SignAndEncrypt);
    const { session, error } = await attempt(client, server.endpoint);
    assert.ifError(error);
    await close(client, session);
});

test("a user name logs in with the right password only, also over a None channel", async () => {
    for (const [policy, mode] of [["None", "None"], ["Basic256Sha256", "SignAndEncrypt"]]) {
        const right = secureClient(pki, trusted, SecurityPolicy[policy], MessageSecurityMode[mode]);
        const ok = await attempt(right, server.endpoint,
            { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" });
        assert.ifError(ok.error);
        const value = await ok.session.read({ nodeId: valueNode });
        assert.equal(value.statusCode.value, StatusCodes.Good.value);
        await close(right, ok.session);
        for (const [userName, password] of [["operator", "wrong"], ["nobody", "s3cret-pass"]]) {
            const wrong = secureClient(pki, trusted, SecurityPolicy[policy], MessageSecurityMode[mode]);
            const refused = await attempt(wrong, server.endpoint,
                { type: UserTokenType.UserName, userName, password });
            assert.ok(refused.error, `${userName}/${password} must be refused`);
            assert.match(refused.error.message, /BadUserAccessDenied/);
        }
    }
});

test("a user added while the server runs logs in at once", async () => {
    const line = execFileSync(process.env.TELVANE_PASSWD, ["latecomer"], { input: "n3w-pass\n" });
    writeFileSync(usersFile, readFileSync(usersFile, "utf8") + line.toString());
    const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256, MessageSecurityMode.Sign);
    const { session, error } = await attempt(client, server.endpoint,
        { type: UserTokenType.UserName, userName: "latecomer", password: "n3w-pass" });
    assert.ifError(error);
    await close(client, session);
});

test("a trusted user certificate logs in", async () => {
    const user = pki.client("user-alice");
    const der = execFileSync("openssl", ["x509", "-in", user.cert, "-outform", "DER"]);
    const client = secureClient(pki, trusted, SecurityPolicy.Aes256_Sha256_RsaPss,
        MessageSecurityMode.SignAndEncrypt);
    const { session, error } = await attempt(client, server.endpoint, {
        type: UserTokenType.Certificate, certificateData: der,
        privateKey: readFileSync(user.key, "utf8") });
    assert.ifError(error);
    await close(client, session);
});

test("Anonymous is refused where it is turned off", async () => {
    const closed = await TestServer.start([], serverEnv({ TELVANE_OPCUA_ANONYMOUS: "off" }));
    try {
        const anonymous = await attempt(secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
            MessageSecurityMode.Sign), closed.endpoint);
        assert.ok(anonymous.error, "Anonymous must be refused");
        const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256, MessageSecurityMode.Sign);
        const named = await attempt(client, closed.endpoint,
            { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" });
        assert.ifError(named.error);
        await close(client, named.session);
    } finally {
        await closed.stop();
    }
});

test("keys over 2048 bits on either side (the extra padding byte), a certificate of our own", async () => {
    // The server's certificate made beforehand (3072 bits), the client's 4096 bits.
    const folder = path.join(pki.folder, "big-server-pki");
    for (const f of ["own/certs", "own/private", "trusted/certs"])
        mkdirSync(path.join(folder, f), { recursive: true });
    const own = pki.client("big-server", { uri: "urn:Orvex:Telvane", selfSigned: true, bits: 3072 });
    execFileSync("openssl", ["x509", "-in", own.cert, "-outform", "DER", "-out",
        path.join(folder, "own/certs/telvane.der")]);
    copyFileSync(own.key, path.join(folder, "own/private/telvane.pem"));
    copyFileSync(path.join(pki.ca, "ca.pem"), path.join(folder, "trusted/certs/ca.pem"));
    const big = pki.client("big-client", { bits: 4096 });
    const bigServer = await TestServer.start([], serverEnv({ TELVANE_PKI: folder }));
    try {
        for (const policy of ["Basic256Sha256", "Aes256_Sha256_RsaPss"]) {
            const client = secureClient(pki, big, SecurityPolicy[policy], MessageSecurityMode.SignAndEncrypt);
            const { session, error } = await attempt(client, bigServer.endpoint,
                { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" });
            assert.ifError(error);
            const value = await session.read({ nodeId: valueNode });
            assert.equal(value.statusCode.value, StatusCodes.Good.value);
            await close(client, session);
        }
    } finally {
        await bigServer.stop();
    }
});

test("a network address offers no None by default", async () => {
    const open = await TestServer.start(["--endpoint", "opc.tcp://0.0.0.0:0"], serverEnv());
    try {
        const endpoint = open.endpoint.replace("0.0.0.0", "127.0.0.1");
        const none = await attempt(secureClient(pki, trusted, SecurityPolicy.None,
            MessageSecurityMode.None), endpoint);
        assert.ok(none.error, "a None channel must be refused");
        const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
            MessageSecurityMode.SignAndEncrypt);
        const { session, error } = await attempt(client, endpoint);
        assert.ifError(error);
        const endpoints = await client.getEndpoints();
        assert.equal(endpoints.length, 6);
        assert.ok(endpoints.every((e) => e.securityMode !== MessageSecurityMode.None));
        await close(client, session);
    } finally {
        await open.stop();
    }
});

test("a listener on every address advertises the host the client dialled", async () => {
    // A PKI folder of its own, so that the certificate is made for this listener.
    const folder = path.join(pki.folder, "wildcard-pki");
    mkdirSync(path.join(folder, "trusted/certs"), { recursive: true });
    copyFileSync(path.join(pki.ca, "ca.pem"), path.join(folder, "trusted/certs/ca.pem"));
    const open = await TestServer.start(["--endpoint", "opc.tcp://0.0.0.0:0"],
        serverEnv({ TELVANE_PKI: folder }));
    try {
        const port = new URL(open.endpoint.replace("opc.tcp:", "http:")).port;
        const outside = Object.values(os.networkInterfaces()).flat()
            .find((a) => a.family === "IPv4" && !a.internal);
        const hosts = ["127.0.0.1", os.hostname(), ...(outside ? [outside.address] : [])];
        for (const host of hosts) {
            const dialled = `opc.tcp://${host}:${port}`;
            const client = secureClient(pki, trusted, SecurityPolicy.Basic256Sha256,
                MessageSecurityMode.SignAndEncrypt);
            await client.connect(dialled);
            const endpoints = await client.getEndpoints();
            const servers = await client.findServers();
            await client.disconnect();
            assert.equal(endpoints.length, 6);
            const urls = [...endpoints.map((e) => e.endpointUrl),
                ...endpoints.flatMap((e) => e.server.discoveryUrls),
                ...servers.flatMap((s) => s.discoveryUrls)];
            assert.ok(urls.length >= 13, urls.join(" "));
            for (const url of urls) assert.equal(url, dialled);
        }
        // The certificate names the host name and the addresses a client may dial.
        const der = readFileSync(path.join(folder, "own/certs/telvane.der"));
        const names = new X509Certificate(der).subjectAltName.split(", ");
        assert.ok(names.includes(`DNS:${os.hostname()}`), names.join(" "));
        assert.ok(names.includes("IP Address:127.0.0.1"), names.join(" "));
        if (outside) assert.ok(names.includes(`IP Address:${outside.address}`), names.join(" "));
        assert.ok(!names.some((n) => n.includes("0.0.0.0")), names.join(" "));
    } finally {
        await open.stop();
    }
});
