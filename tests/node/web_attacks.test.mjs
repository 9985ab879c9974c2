// The web page of the telvane executable (TELVANE_EXECUTABLE) off loopback (https, login) on the
// test bus, attacked as a stranger would: slow senders from many loopback addresses, a login form
// from another site, a stream kept open past its logout or its user's removal, old TLS versions
// and suites and renegotiation (through `openssl s_client`), foreign Host names, forged log lines
// in a user name, undecodable paths and an endless chunked body. After each, a good request is
// still answered, and every answer says once how it may be cached. TELVANE_PASSWD names the
// telvane-passwd tool that makes the users file.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { LineProcess, serverRun, removeFolders } from "./real_server.mjs";

const busFile = new URL("./real_server_bus.json", import.meta.url).pathname;
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-web-attacks-"));
const usersFile = path.join(folder, "users");
const annLine = execFileSync(process.env.TELVANE_PASSWD, ["ann"], { input: "right horse\n" })
    .toString().trim();
fs.writeFileSync(usersFile, annLine + "\n" + execFileSync(process.env.TELVANE_PASSWD, ["bob"],
    { input: "bob's horse\n" }).toString());
let server;
let port;
let origin;

before(async () => {
    const { binary, env } = serverRun(folder, busFile, {
        TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_WEB: "https://0.0.0.0:0",
        TELVANE_USERS: usersFile, TELVANE_PKI: path.join(folder, "pki"), TELVANE_HISTORY: "off",
        TELVANE_LOG_LEVEL: "info",
    });
    server = new LineProcess(binary, [], env);
    const line = await server.line(server.out, (l) => l.startsWith("Web page: "), "the page's URL");
    port = Number(line.split(":").pop());
    origin = `https://127.0.0.1:${port}`;
});
after(async () => {
    await server?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    removeFolders();
});

// A TLS connection from `localAddress` (any 127.0.0.x: loopback answers them all).
function dial(localAddress = "127.0.0.1") {
    const socket = tls.connect({ host: "127.0.0.1", port, localAddress, rejectUnauthorized: false });
    socket.received = "";
    socket.on("data", (d) => { socket.received += d.toString("latin1"); });
    socket.on("error", () => {});  // a connection the server cuts is what some cases expect
    socket.ended = new Promise((resolve) => socket.once("close", resolve));
    return socket;
}

// One request as raw bytes; resolves with status, head and body when the server closes.
async function raw(bytes, localAddress) {
    const socket = dial(localAddress);
    await once(socket, "secureConnect");
    socket.write(bytes);
    await socket.ended;
    const [head, ...body] = socket.received.split("\r\n\r\n");
    return { status: Number(head.slice(9, 12)) || 0, head, body: body.join("\r\n\r\n") };
}

function request(method, target, headers = "", body = "") {
    const length = body ? `Content-Length: ${Buffer.byteLength(body)}\r\n` : "";
    return raw(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n` +
        headers + length + "\r\n" + body);
}

const header = (r, name) => (r.head.match(new RegExp(`\r\n${name}: ([^\r]*)`, "i")) || [])[1];
const form = "Content-Type: application/x-www-form-urlencoded\r\n";

async function logIn(user = "ann", password = "right horse") {
    const r = await request("POST", "/login", form + `Origin: ${origin}\r\n`,
        `user=${encodeURIComponent(user)}&password=${encodeURIComponent(password)}`);
    assert.equal(r.status, 303, r.head);
    const cookie = header(r, "Set-Cookie");
    assert.ok(cookie, r.head);
    return `Cookie: ${cookie.split(";")[0]}\r\n`;
}

async function stillServes(what) {
    assert.equal((await request("GET", "/login")).status, 200, `the page after ${what}`);
}

// An open live stream of a session: `ended` settles when the server closes it.
async function openStream(session) {
    const socket = dial();
    await once(socket, "secureConnect");
    socket.write(`GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${session}\r\n`);
    while (!socket.received.includes("event: hello")) await once(socket, "data");
    return socket;
}

test("slow senders from many addresses leave the page answering others", async () => {
    // Five addresses, each at its per-address cap, more than all the slots together.
    const slow = [];
    for (let a = 2; a <= 6; ++a) {
        for (let i = 0; i < 16; ++i) slow.push(dial(`127.0.0.${a}`));
    }
    // Some are refused or closed at once: the per-address cap, the slots running low.
    await Promise.all(slow.map((s) => new Promise((resolve) => {
        s.once("secureConnect", resolve);
        s.once("close", resolve);
    })));
    for (const s of slow) s.write(`GET /login HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    const trickle = setInterval(() => { for (const s of slow) if (!s.destroyed) s.write("X-a: b\r\n"); }, 200);
    try {
        // Others still get their answer, well before any slow sender's deadline.
        const started = Date.now();
        const answered = await Promise.race([
            raw(`GET /login HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`, "127.0.0.99"),
            new Promise((resolve) => setTimeout(() => resolve({ status: "none within 5 s" }), 5000))]);
        assert.equal(answered.status, 200);
        console.log(`answered beside ${slow.length} slow senders in ${Date.now() - started} ms`);
    } finally {
        clearInterval(trickle);
        for (const s of slow) s.destroy();
    }
    await stillServes("the slow senders");
});

test("a login form from another site is refused; the page's own is taken", async () => {
    const body = "user=ann&password=right+horse";
    const cases = [
        ["another site's Origin", `Origin: http://evil.example\r\n`, 403],
        ["another port's Origin", `Origin: https://127.0.0.1:1\r\n`, 403],
        ["Origin null", `Origin: null\r\n`, 403],
        ["another site's Referer", `Referer: http://evil.example/login\r\n`, 403],
        ["a Referer on a look-alike host", `Referer: ${origin}.evil.example/\r\n`, 403],
        ["neither", ``, 403],
        ["the page's Referer", `Referer: ${origin}/login\r\n`, 303],
        ["the page's Origin", `Origin: ${origin}\r\n`, 303],
    ];
    for (const [what, headers, status] of cases) {
        const r = await request("POST", "/login", form + headers, body);
        assert.equal(r.status, status, `${what}: ${r.head}`);
        assert.equal(header(r, "Set-Cookie") !== undefined, status === 303, what);
    }
    // A logout from another site is refused too (it would end the user's session).
    const session = await logIn();
    assert.equal((await request("POST", "/logout", session + "Origin: http://evil.example\r\n")).status, 403);
    assert.equal((await request("GET", "/api/overview", session)).status, 200);
});

test("the page says who is logged in; a logout ends the session and its open streams", async () => {
    const session = await logIn();
    assert.deepEqual(JSON.parse((await request("GET", "/api/session", session)).body),
        { user: "ann", login: true });
    const stream = await openStream(session);
    const out = await request("POST", "/logout", session + `Origin: ${origin}\r\n`);
    assert.equal(out.status, 303);
    await stream.ended;
    assert.equal((await request("GET", "/api/overview", session)).status, 401);
    await stillServes("a logout");
});

test("a user removed from the users file, or given a new password, loses their sessions", async () => {
    const ann = await logIn();
    const bob = await logIn("bob", "bob's horse");
    const stream = await openStream(bob);
    // bob goes, ann gets a new password: both sessions end, bob's stream with his.
    fs.writeFileSync(usersFile, execFileSync(process.env.TELVANE_PASSWD, ["ann"],
        { input: "new horse\n" }).toString());
    await stream.ended;
    assert.equal((await request("GET", "/api/overview", bob)).status, 401);
    assert.equal((await request("GET", "/api/overview", ann)).status, 401);
    await logIn("ann", "new horse");
    fs.writeFileSync(usersFile, annLine + "\n" + execFileSync(process.env.TELVANE_PASSWD, ["bob"],
        { input: "bob's horse\n" }).toString());
});

// `openssl s_client` with its arguments; resolves with what it printed once it has ended.
async function sClient(args, input = "Q\n") {
    const child = spawn("openssl", ["s_client", "-connect", `127.0.0.1:${port}`, ...args],
        { stdio: ["pipe", "pipe", "pipe"] });
    let said = "";
    child.stdout.on("data", (d) => { said += d; });
    child.stderr.on("data", (d) => { said += d; });
    const ended = once(child, "exit");
    if (typeof input === "function") await input(child, () => said);
    else child.stdin.end(input);
    await ended;
    return said;
}

test("only TLS 1.2 and 1.3 with forward-secret AEAD suites, and no renegotiation", async () => {
    const old = "DEFAULT@SECLEVEL=0";  // lets the client offer what it would refuse itself
    const cases = [
        ["TLS 1.0", ["-tls1", "-cipher", old], false],
        ["TLS 1.1", ["-tls1_1", "-cipher", old], false],
        ["TLS 1.2", ["-tls1_2"], true],
        ["TLS 1.3", ["-tls1_3"], true],
        ["static RSA key exchange", ["-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-SHA"], false],
        ["CBC with SHA-1", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA"], false],
        ["CBC with SHA-256", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"], false],
        ["ECDHE with AES-GCM", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], true],
        ["ECDHE with ChaCha20-Poly1305", ["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], true],
    ];
    for (const [what, args, taken] of cases) {
        const said = await sClient(args);
        assert.equal(!/Cipher is \(NONE\)/.test(said) && /Cipher is /.test(said), taken, `${what}:\n${said}`);
    }
    // The page's certificate is a web server's leaf of its own.
    const cert = await sClient(["-showcerts"]);
    const pem = cert.match(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/)[0];
    const text = execFileSync("openssl", ["x509", "-noout", "-text"], { input: pem }).toString();
    assert.match(text, /Key Usage: critical\s+Digital Signature\s/);
    assert.match(text, /Extended Key Usage:\s+TLS Web Server Authentication\s/);
    assert.match(text, /CA:FALSE/);
    // A client's renegotiation ends its connection: the request after it is never answered.
    const renegotiated = await sClient(["-tls1_2"], async (child, said) => {
        while (!said().includes("Verify return code")) await once(child.stdout, "data");
        child.stdin.write("R\n");
        setTimeout(() => child.stdin.write(`GET /login HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`), 300)
            .unref();
    });
    assert.match(renegotiated, /RENEGOTIATING/);
    assert.doesNotMatch(renegotiated, /HTTP\/1\.1 200/);
    await stillServes("a renegotiation");
});

test("foreign names, undecodable paths and oversized chunked bodies get their errors; one Cache-Control", async () => {
    const chunks = Array.from({ length: 40 }, () => "100\r\n" + "a".repeat(256) + "\r\n").join("");
    const cases = [
        ["another site's Host", `GET /api/log HTTP/1.1\r\nHost: evil.example\r\n\r\n`, 421],
        ["a rebinding name with our port", `GET /metrics HTTP/1.1\r\nHost: evil.example:${port}\r\n\r\n`, 421],
        ["localhost", `GET /login HTTP/1.1\r\nHost: localhost:${port}\r\n\r\n`, 200],
        ["NUL before an extension", `GET /assets/app.js%00.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, 400],
        ["only a NUL", `GET /%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, 400],
        ["not UTF-8", `GET /login%c0%af HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, 400],
        ["a chunked body past the limit", `POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n` +
            `Transfer-Encoding: chunked\r\n\r\n${chunks}0\r\n\r\n`, 413],
    ];
    for (const [what, bytes, status] of cases) {
        const r = await raw(bytes.replace("\r\n", "\r\nConnection: close\r\n"));
        assert.equal(r.status, status, `${what}: ${r.head}`);
        await stillServes(what);
    }
    // Each answer says once how it may be cached.
    for (const target of ["/login", "/assets/app.js", "/nowhere"]) {
        const r = await request("GET", target);
        assert.equal((r.head.match(/\r\nCache-Control:/gi) || []).length, 1, `${target}: ${r.head}`);
    }
});

test("a user name with forged lines and escape codes is logged escaped, once a minute", async () => {
    const forged = "mallory\n2027-01-01 00:00:00 warning: forged\x1b[2J\"";
    for (let i = 0; i < 2; ++i) {
        const r = await request("POST", "/login", form + `Origin: ${origin}\r\n`,
            `user=${encodeURIComponent(forged)}%FF&password=x`);  // and a byte that is not UTF-8
        assert.equal(header(r, "Location"), "/login?failed");
    }
    const told = await server.line(server.err, (l) => l.includes("mallory"), "the refused login");
    assert.match(told, /a login as "mallory\\n2027-01-01 00:00:00 warning: forged\\x1b\[2J\\"\\xff" from 127\.0\.0\.1 was refused/);
    assert.equal(server.err.filter((l) => l.includes("forged")).length, 1, server.err.join("\n"));
    assert.ok(!server.err.some((l) => l.includes("\x1b") || l.includes("\ufffd")));
    // The log view shows the same line, once.
    const session = await logIn();
    const lines = JSON.parse((await request("GET", "/api/log", session)).body);
    assert.equal(lines.filter((l) => l[3].includes("mallory")).length, 1);
});
