// The web page in a real browser: Debian's chromium, headless, driven by puppeteer-core (no
// browser download), against the telvane executable (TELVANE_EXECUTABLE) on the demo bus with
// its second USB device unplugged and plugged back early. Screenshots of the overview and a
// channel page go to TELVANE_SCREENSHOTS (default: the system's temporary folder).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { LineProcess, serverRun, DEADLINE, removeFolders } from "../node/real_server.mjs";

const chromium = process.env.TELVANE_CHROMIUM || "/usr/bin/chromium";
const shots = process.env.TELVANE_SCREENSHOTS || os.tmpdir();
const demo = new URL("../../demo/demo_bus.json", import.meta.url).pathname;
after(removeFolders);

// The demo bus with the switchboard chip unplugged 8 s after the start for 8 s.
function busFile(folder) {
  const bus = JSON.parse(fs.readFileSync(demo, "utf8"));
  const chip = bus.chips.find((c) => c.schedule);
  chip.schedule = [{ at: 8, attached: false }, { at: 16, attached: true }];
  chip.schedule_repeat = 100000;
  const file = path.join(folder, "bus.json");
  fs.writeFileSync(file, JSON.stringify(bus));
  return { file, serial: chip.serial, bus };
}

async function launch(insecure = false) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    acceptInsecureCerts: insecure, // the page's own self-signed certificate
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`],
  });
  return { browser, profile };
}

test("the overview, a device lost and back without a reload, a channel's trend", { skip: !fs.existsSync(chromium) && "no chromium" }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-web-"));
  const { file, serial, bus } = busFile(folder);
  const { binary, env } = serverRun(folder, file, {
    TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_WEB: "http://127.0.0.1:0",
    TELVANE_LOG_LEVEL: "info",
  });
  const server = new LineProcess(binary, [], env);
  const { browser, profile } = await launch();
  try {
    const line = await server.line(server.out, (l) => l.startsWith("Web page: "), "the page's URL");
    const url = line.slice("Web page: ".length);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
    await page.goto(url + "/", { waitUntil: "load" });

    // Every device of the demo bus, with numbers in its rows.
    await page.waitForFunction(() => document.querySelectorAll("div.device").length >= 4 &&
      document.getElementById("live").textContent === "live", { timeout: DEADLINE });
    const seen = await page.evaluate(() => [...document.querySelectorAll("div.device")].map((d) => ({
      name: d.querySelector("h3").firstChild.textContent,
      sub: d.querySelector("h3 .sub").textContent,
      values: [...d.querySelectorAll("tbody tr td:nth-child(2)")].map((td) => td.textContent),
      channels: Object.fromEntries([...d.querySelectorAll("tbody tr")].map((tr) =>
        [tr.cells[0].textContent, tr.cells[1].textContent + " " + tr.cells[2].textContent])),
    })));
    // Named as the operator knows them: the type, its serial beside it; values with their unit
    // and as many decimals as the channel resolves (0.1 degC: one, 0.01 bar: two).
    const tm = seen.find((d) => d.name === "TM-100");
    assert.ok(tm && tm.sub === "serial 100231", JSON.stringify(seen));
    assert.match(tm.channels["Flow temperature"], /^-?\d+\.\d degC$/);
    assert.match(seen.find((d) => d.name === "PR-100").channels.Pressure, /^-?\d+\.\d\d bar$/);
    // A bus by the label in its chip's user area, its type and serial below.
    assert.equal(await page.$eval("section.bus h2", (h) => h.firstChild.textContent), "Boiler house");
    assert.match(await page.$eval("section.bus h2 .sub", (s) => s.textContent), /^Orvex RS, serial \S+$/);
    for (const d of seen.filter((x) => x.values.length > 0)) {
      assert.ok(d.values.some((v) => !Number.isNaN(Number(v))), `no number in ${JSON.stringify(d)}`);
    }
    await page.screenshot({ path: path.join(shots, "telvane-overview.png"), fullPage: true });

    // The unplug: the page says lost within two seconds of the server's own log line, no reload.
    const lostSelector = `section.bus[data-path$="${serial}"] h2 .state`;
    const lostLine = server.line(server.err, (l) => l.includes(serial) && /lost|removed|unplugged|gone/i.test(l), "the loss in the log");
    const lostOnPage = page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === "lost",
      { timeout: DEADLINE, polling: 50 }, lostSelector).then(() => Date.now());
    await lostLine;
    const loggedAt = Date.now();
    const shownAt = await lostOnPage;
    assert.ok(shownAt - loggedAt <= 2000, `shown ${shownAt - loggedAt} ms after the log line`);
    // The lost device's last values are greyed, with the reason beside them.
    await page.waitForFunction((sel) => {
      const rows = [...document.querySelector(sel).closest("section").querySelectorAll("tbody tr")];
      return rows.length > 0 && rows.every((r) => r.classList.contains("stale"));
    }, { timeout: DEADLINE, polling: 100 }, lostSelector);
    await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === "present",
      { timeout: DEADLINE, polling: 100 }, lostSelector);

    // At a phone's width nothing is wider than the screen.
    await page.setViewport({ width: 390, height: 844 });
    await page.waitForFunction(() => document.documentElement.scrollWidth <= 390, { timeout: DEADLINE });
    await page.setViewport({ width: 1280, height: 900 });

    // A channel's trend from the history: the plot has points and a gap where the device was
    // lost, the page is titled by the channel and its device, and its figures carry the unit.
    const channel = await page.$eval(`section.bus[data-path$="${serial}"] tbody tr a`, (a) => a.getAttribute("href"));
    await page.goto(url + "/" + channel, { waitUntil: "load" });
    await page.waitForFunction(() => Number(document.getElementById("trend")?.dataset.points) > 0 &&
      Number(document.getElementById("trend").dataset.gaps) > 0 &&
      document.querySelector("#trend canvas"), { timeout: DEADLINE, polling: 200 });
    const title = await page.$eval("main h2", (h) => h.textContent);
    assert.match(title, /^[^.]+ — [A-Z]+-\d+, serial \d+$/, title);
    assert.match(await page.$eval(".stats", (s) => s.textContent), /Min: -?[\d.]+ \S+/);
    await page.screenshot({ path: path.join(shots, "telvane-channel.png"), fullPage: true });

    // The bus health: rates from the server, the devices' own timeouts apart, and the scan of
    // the empty addresses said as what it is.
    await page.goto(url + "/#/diagnostics", { waitUntil: "load" });
    await page.waitForFunction(() => [...document.querySelectorAll("td.num")].some((td) => / \/s$/.test(td.textContent)) &&
      document.querySelector("tr[data-counter=DeviceReadTimeouts]"), { timeout: DEADLINE, polling: 200 });
    const scan = await page.$eval("p.scan", (p) => p.textContent);
    assert.match(scan, /^Scanning \d+ empty address(es)? for new devices( \([\d.]+ requests\/s\))?; silence there is no fault\.$/, scan);
    // Nor is that silence the bus's last error: a bus that was never unplugged shows none, or
    // the last error of one of its devices.
    const steady = bus.chips.find((c) => c.user_area?.label === "Boiler house").serial;
    const lastErrors = await page.$$eval("section.bus[data-path]", (ss) => ss.map((s) =>
      [s.dataset.path, s.querySelector("p.last-error").textContent.replace(/^[^:]*: /, "")]));
    const [steadyPath, steadyError] = lastErrors.find(([p]) => p.endsWith(steady)) || [];
    const ofDevices = lastErrors.filter(([p]) => p.startsWith(steadyPath + ".")).map(([, e]) => e);
    assert.ok(steadyError === "none" || ofDevices.includes(steadyError), JSON.stringify(lastErrors));
    assert.deepEqual(problems, []);

    // Live pages up to the cap: a page opened then is refused its stream, says "not live", and
    // is live again by itself once a place is free.
    const streams = [];
    for (;;) {
      // From another loopback address: the browser's own has its connections.
      const status = await new Promise((resolve) => {
        const req = http.get(url + "/api/events", { localAddress: "127.0.0.2" }, (res) => resolve(res.statusCode));
        req.on("error", () => resolve(0)); // destroyed below, on purpose
        streams.push(req);
      });
      if (status !== 200) {
        assert.equal(status, 503);
        break;
      }
    }
    const second = await browser.newPage();
    await second.goto(url + "/#/log", { waitUntil: "load" });
    await second.waitForFunction(() => document.getElementById("live").textContent.startsWith("not live"),
      { timeout: DEADLINE });
    for (const s of streams) s.destroy();
    await second.waitForFunction(() => document.getElementById("live").textContent === "live",
      { timeout: DEADLINE, polling: 100 });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await server.stop();
  }
});

// Off loopback: the login in the browser (its own form passes the origin check), who is logged
// in, the live stream ending with the logout, and the login page after it.
test("the login, who is logged in, and the logout", { skip: !fs.existsSync(chromium) && "no chromium" }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "telvane-web-"));
  const { file } = busFile(folder);
  const users = path.join(folder, "users");
  fs.writeFileSync(users, execFileSync(process.env.TELVANE_PASSWD, ["ann"], { input: "right horse\n" }));
  const { binary, env } = serverRun(folder, file, {
    TELVANE_OPCUA_ENDPOINT: "opc.tcp://127.0.0.1:0", TELVANE_WEB: "https://0.0.0.0:0",
    TELVANE_USERS: users, TELVANE_PKI: path.join(folder, "pki"), TELVANE_HISTORY: "off",
  });
  const server = new LineProcess(binary, [], env);
  const { browser, profile } = await launch(true);
  try {
    const line = await server.line(server.out, (l) => l.startsWith("Web page: "), "the page's URL");
    const url = "https://127.0.0.1:" + line.split(":").pop();
    const page = await browser.newPage();
    await page.goto(url + "/", { waitUntil: "load" });
    assert.equal(new URL(page.url()).pathname, "/login");
    await page.type("input[name=user]", "ann");
    await page.type("input[name=password]", "right horse");
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    assert.equal(new URL(page.url()).pathname, "/");
    await page.waitForFunction(() => document.getElementById("who").textContent === "Logged in as ann" &&
      document.getElementById("live").textContent === "live", { timeout: DEADLINE });
    await Promise.all([page.waitForNavigation(), page.click("#logout button")]);
    assert.equal(new URL(page.url()).pathname, "/login");
    assert.equal((await page.goto(url + "/api/overview")).status(), 401);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await server.stop();
  }
});
