"use strict";
// The operator's page: a few views drawn from the server's JSON, kept current by its event
// stream. No framework; every text goes in through textContent, never as markup.

const view = document.getElementById("view");
const liveBadge = document.getElementById("live");
let current = null; // the view shown: { name, update(event), leave() }
let viewsShown = 0; // counts the views shown: an answer for a view already left is dropped
let serverAhead = 0; // the server's clock minus the browser's: ages are the server's
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";
function serverNow() { return Date.now() + serverAhead; }

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

async function getJson(url) {
  const asked = viewsShown;
  const r = await fetch(url, { credentials: "same-origin" });
  if (r.status === 401) { location.href = "/login"; throw new Error("log in"); }
  if (!r.ok) throw new Error(url + ": " + r.status + " " + (await r.text()));
  const data = await r.json();
  if (asked !== viewsShown) throw new Error("left"); // the operator went to another view meanwhile
  return data;
}

// Decimals from the channel's resolution (0.1: one, 0.01: two), when it has one.
// The resolution is a 32-bit float on the wire (0.01 arrives as 0.0099999998).
function decimalsOf(resolution) {
  if (!(resolution > 0)) return undefined;
  for (let d = 0; d < 6; ++d) {
    const x = resolution * 10 ** d;
    if (Math.abs(x - Math.round(x)) < 1e-3 && Math.round(x) > 0) return d;
  }
  return 6;
}

function formatValue(v, decimals) {
  if (v === null || v === undefined) return "–";
  if (typeof v === "number" && decimals !== undefined && Math.abs(v) < 1e9) return v.toFixed(decimals);
  if (typeof v === "number") return Math.abs(v) >= 1e6 || (v !== 0 && Math.abs(v) < 1e-3) ? v.toExponential(3) : String(+v.toFixed(3));
  return v;
}

function formatAge(ms) {
  if (ms < 0) ms = 0;
  if (ms < 2000) return "now";
  if (ms < 120000) return Math.round(ms / 1000) + " s";
  if (ms < 7200000) return Math.round(ms / 60000) + " min";
  if (ms < 172800000) return Math.round(ms / 3600000) + " h";
  return Math.round(ms / 86400000) + " d";
}

function formatTime(ms) {
  return ms ? new Date(ms).toLocaleString(undefined, { timeZoneName: "short" }) : "never";
}

// A branch name as the operator knows it: "FL-100_301777" is the type FL-100 with serial
// 301777; a USB device's serial is padded with zeros in its name.
function split(name) {
  const at = name.lastIndexOf("_");
  if (at <= 0) return { type: name, serial: "" };
  return { type: name.slice(0, at), serial: name.slice(at + 1).replace(/^0+(?=.)/, "") };
}

function stateClass(s) { return "state " + s.replace(/ /g, "-"); }

// "1 connection", "2 connections".
function counted(n, one, many) { return n + " " + (n === 1 ? one : many || one + "s"); }

// --- overview ------------------------------------------------------------------------------

function drawSpark(canvas, trend) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width = 120, h = canvas.height = 24;
  ctx.clearRect(0, 0, w, h);
  const t = trend.t, v = trend.v;
  canvas.dataset.points = String(v.length);
  if (v.length < 1) return;
  let lo = Math.min(...v), hi = Math.max(...v);
  if (hi === lo) { hi += 1; lo -= 1; }
  ctx.strokeStyle = "#1f5f99";
  ctx.lineWidth = 1.2;
  ctx.beginPath();
  v.forEach((y, i) => {
    const x = ((t[i] - trend.from) / (trend.to - trend.from)) * (w - 2) + 1;
    const yy = h - 2 - ((y - lo) / (hi - lo)) * (h - 4);
    if (i === 0) ctx.moveTo(x, yy); else ctx.lineTo(x, yy);
  });
  ctx.stroke();
}

function overviewView() {
  const rows = new Map(); // leaf path -> row cells
  let refetch = null;
  const sparkObserver = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const c = e.target;
      sparkObserver.unobserve(c);
      const to = Date.now();
      getJson("/api/trend?points=60&from=" + (to - 3600000) + "&to=" + to + "&path=" + encodeURIComponent(c.dataset.path))
        .then((trend) => drawSpark(c, trend)).catch(() => {});
    }
  });

  async function load() {
    const data = await getJson("/api/overview");
    serverAhead = data.now - Date.now();
    rows.clear();
    const parts = [];
    if (data.buses.length === 0) parts.push(el("p", { class: "quiet" }, "No USB device yet."));
    for (const bus of data.buses) {
      const busName = split(bus.name);
      // The chip's own label where its user area has one; its type and serial say which it is.
      const busSub = (bus.label ? busName.type + ", " : "USB device") + (busName.serial ? (bus.label ? "serial " : ", serial ") + busName.serial : "");
      const section = el("section", { class: "bus", "data-path": bus.path },
        el("h2", {}, bus.label || busName.type, el("span", { class: "sub" }, busSub),
          el("span", { class: stateClass(bus.state), "data-state": bus.state }, bus.state)));
      for (const dev of bus.devices) {
        const tbody = el("tbody");
        for (const ch of dev.channels) {
          const decimals = decimalsOf(ch.resolution);
          const value = el("td", { class: "num" }, formatValue(ch.value, decimals));
          const quality = el("td", { class: ch.quality >= 192 ? "q-good" : "q-bad" }, ch.qualityText);
          const age = el("td", { class: "num" }, formatAge(ch.ageMs));
          const spark = el("canvas", { class: "spark", "data-path": ch.path });
          const link = el("a", { href: "#/channel/" + encodeURIComponent(ch.path) }, ch.name);
          // A value that is not good is the last one known: greyed, its reason beside it.
          const row = el("tr", { "data-path": ch.path, class: ch.quality >= 192 ? "" : "stale" }, el("td", {}, link), value, el("td", {}, ch.unit), quality, age, el("td", { class: "sparkcell" }, spark));
          tbody.append(row);
          rows.set(ch.path, { row, value, quality, age, time: ch.time, decimals });
          sparkObserver.observe(spark);
        }
        const head = el("tr", {}, ...["Channel", "Value", "Unit", "Quality", "Age", "Last hour"].map((t) => el("th", { class: t === "Last hour" ? "sparkcell" : "" }, t)));
        section.append(el("div", { class: "device", "data-path": dev.path },
          el("h3", {}, split(dev.name).type, el("span", { class: "sub" }, split(dev.name).serial ? "serial " + split(dev.name).serial : ""),
            el("span", { class: stateClass(dev.state), "data-state": dev.state }, dev.state)),
          el("p", { class: "quiet" }, "Last good answer: " + formatTime(dev.lastGoodAnswer)),
          el("table", {}, el("thead", {}, head), tbody)));
      }
      parts.push(section);
    }
    view.replaceChildren(...parts);
  }

  function later() {
    if (!refetch) refetch = setTimeout(() => { refetch = null; load().catch(showError); }, 200);
  }

  const ages = setInterval(() => {
    const now = serverNow();
    for (const r of rows.values()) r.age.textContent = formatAge(now - r.time);
  }, 1000);

  load().catch(showError);
  return {
    name: "overview",
    update(kind, data) {
      if (kind === "hello" || kind === "reload" || data.structure) return later();
      for (const [path, [value, quality, words, time]] of Object.entries(data.leaves || {})) {
        const r = rows.get(path);
        if (!r) { later(); continue; } // a device's own leaf: its state is worked out anew
        r.value.textContent = formatValue(value, r.decimals);
        r.quality.textContent = words;
        r.quality.className = quality >= 192 ? "q-good" : "q-bad";
        r.row.className = quality >= 192 ? "" : "stale";
        r.time = time;
        r.age.textContent = formatAge(serverNow() - time);
      }
    },
    leave() { clearInterval(ages); sparkObserver.disconnect(); if (refetch) clearTimeout(refetch); },
  };
}

// --- a channel's trend ---------------------------------------------------------------------

const ranges = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };

function channelView(path) {
  let plot = null;
  let shown = { from: Date.now() - ranges.hour, to: Date.now(), range: "hour" };
  // Titled by the channel and its device, as the operator knows them; the unit from the
  // overview. Item paths end in channel.value, after the device.
  const parts = path.split(".");
  const device = parts.length >= 3 ? split(parts[parts.length - 3]) : null;
  const title = el("h2", {}, device ? parts[parts.length - 2] + " — " + device.type + (device.serial ? ", serial " + device.serial : "") : path);
  let unit = "";
  const withUnit = (v) => formatValue(v) + (unit && v !== null && v !== undefined ? " " + unit : "");
  const buttons = el("div", { class: "ranges" });
  const fromInput = el("input", { type: "datetime-local" });
  const toInput = el("input", { type: "datetime-local" });
  const stats = el("div", { class: "stats" });
  const box = el("div", { id: "trend" });
  for (const name of Object.keys(ranges)) {
    buttons.append(el("button", { type: "button", "data-range": name, onclick: () => pick(name) }, "Last " + name));
  }
  buttons.append(" or from ", fromInput, " to ", toInput,
    el("button", { type: "button", onclick: pickDates }, "Show"));
  view.replaceChildren(el("p", {}, el("a", { href: "#/" }, "← Overview")), title, buttons, stats, box);

  function pick(name) {
    const to = Date.now();
    shown = { from: to - ranges[name], to, range: name };
    load();
  }
  function pickDates() {
    const from = Date.parse(fromInput.value), to = Date.parse(toInput.value);
    if (!isNaN(from) && !isNaN(to) && to > from) { shown = { from, to, range: "picked" }; load(); }
  }

  async function load() {
    for (const b of buttons.querySelectorAll("button[data-range]")) b.classList.toggle("current", b.dataset.range === shown.range);
    if (!unit) {
      const o = await getJson("/api/overview");
      for (const b of o.buses) for (const d of b.devices) for (const c of d.channels) if (c.path === path) unit = c.unit || "";
    }
    const trend = await getJson("/api/trend?points=800&from=" + Math.round(shown.from) + "&to=" + Math.round(shown.to) + "&path=" + encodeURIComponent(path));
    stats.replaceChildren(
      el("span", {}, "Min: " + withUnit(trend.min)),
      el("span", {}, "Max: " + withUnit(trend.max)),
      el("span", {}, "Average: " + withUnit(trend.avg)),
      el("span", { class: "quiet" }, "Times in " + zone),
      el("span", { class: "quiet" }, trend.count + " samples" + (trend.history ? "" : " (no history recorded)") + (trend.truncated ? ", the first ones only" : "")));
    draw(trend);
  }

  function draw(trend) {
    // A stretch without a good value breaks the line: a point without values at its start.
    const points = trend.t.map((t, i) => [t, trend.v[i], trend.lo[i], trend.hi[i]]);
    for (const [a] of trend.bad) points.push([a, null, null, null]);
    points.sort((x, y) => x[0] - y[0]);
    const data = [points.map((p) => p[0] / 1000), points.map((p) => p[1]), points.map((p) => p[2]), points.map((p) => p[3])];
    box.dataset.points = String(trend.v.length);
    box.dataset.gaps = String(trend.bad.length);
    const bad = trend.bad;
    const opts = {
      width: Math.max(240, view.clientWidth - 40), height: 360,
      scales: { x: { time: true, min: trend.from / 1000, max: trend.to / 1000 } },
      axes: [{}, { label: unit, size: 60 }],
      series: [{}, { label: "average", stroke: "#1f5f99", width: 1.5, points: { show: trend.v.length < 80 } },
        { label: "low", stroke: "#9bb7d4", width: 1 }, { label: "high", stroke: "#9bb7d4", width: 1 }],
      cursor: { drag: { x: true, y: false } },
      hooks: {
        // Stretches without a good value, shaded red behind the line.
        drawClear: [(u) => {
          const ctx = u.ctx;
          ctx.save();
          ctx.fillStyle = "rgba(179, 38, 30, 0.15)";
          for (const [a, b] of bad) {
            const x0 = u.valToPos(a / 1000, "x", true), x1 = u.valToPos(b / 1000, "x", true);
            ctx.fillRect(x0, u.bbox.top, Math.max(2, x1 - x0), u.bbox.height);
          }
          ctx.restore();
        }],
        // A zoom reads that stretch again, so the figures are those of the range shown.
        setSelect: [(u) => {
          if (u.select.width < 5) return;
          const from = u.posToVal(u.select.left, "x") * 1000, to = u.posToVal(u.select.left + u.select.width, "x") * 1000;
          shown = { from, to, range: "picked" };
          u.setSelect({ width: 0, height: 0 }, false);
          load().catch(showError);
        }],
      },
    };
    if (plot) plot.destroy();
    plot = new uPlot(opts, data, box);
  }

  load().catch(showError);
  return {
    name: "channel",
    update() {},
    leave() { if (plot) plot.destroy(); },
  };
}

// --- diagnostics ---------------------------------------------------------------------------

function diagnosticsView() {
  async function load() {
    const data = await getJson("/api/diagnostics");
    const parts = [];
    for (const o of data.objects) {
      const body = el("tbody");
      const c = o.counters, rates = o.rates || {};
      // The server's rates, over the interval it last measured.
      const rateText = (name) => (typeof rates[name] === "number" ? rates[name].toFixed(2) + " /s" : "");
      if (o.bus && typeof c.EmptyAddressTimeouts === "number" && typeof c.ReadTimeouts === "number") {
        // Silence at an empty address is the rule: the devices' own timeouts are what tell of a fault.
        const ownRate = typeof rates.ReadTimeouts === "number" && typeof rates.EmptyAddressTimeouts === "number"
          ? Math.max(0, rates.ReadTimeouts - rates.EmptyAddressTimeouts).toFixed(2) + " /s" : "";
        body.append(el("tr", { "data-counter": "DeviceReadTimeouts" }, el("td", {}, "Read timeouts of devices"),
          el("td", { class: "num" }, formatValue(Math.max(0, c.ReadTimeouts - c.EmptyAddressTimeouts))), el("td", { class: "num" }, ownRate)));
      }
      for (const [name, value] of Object.entries(c)) {
        if (name === "LastError" || name === "LastErrorTime" || name === "LastGoodAnswer" || name === "Label") continue;
        body.append(el("tr", { "data-counter": name }, el("td", {}, name), el("td", { class: "num" }, formatValue(value)), el("td", { class: "num" }, rateText(name))));
      }
      const lastError = c.LastError ? c.LastError + " (" + formatTime(c.LastErrorTime) + ")" : "none";
      // The pass over the empty addresses (bus addresses 2 to 63 less those with a device),
      // said as what it is.
      const empty = 62 - data.objects.filter((p) => !p.bus && p.connected && p.path.startsWith(o.path + ".")).length;
      const scanNote = o.bus ? el("p", { class: "quiet scan" }, "Scanning " + empty + " empty " + (empty === 1 ? "address" : "addresses") + " for new devices"
        + (typeof rates.EmptyAddressScans === "number" ? " (" + rates.EmptyAddressScans.toFixed(1) + " requests/s)" : "")
        + "; silence there is no fault.") : "";
      const title = o.bus && c.Label ? c.Label + " (USB device " + o.path + ")" : (o.bus ? "USB device " : "Remote device ") + o.path;
      parts.push(el("section", { class: "bus", "data-path": o.path },
        el("h2", {}, title, o.connected ? "" : el("span", { class: "state lost" }, "lost")),
        el("div", { class: "device" },
          el("p", { class: "last-error" }, (o.bus ? "Last error of its devices or the line: " : "Last error: ") + lastError), scanNote,
          el("p", { class: "quiet" }, "Last good answer: " + formatTime(o.counters.LastGoodAnswer)),
          el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Counter"), el("th", {}, "Value"), el("th", {}, "Rate"))), body))));
    }
    if (parts.length === 0) parts.push(el("p", { class: "quiet" }, "No diagnostics yet."));
    view.replaceChildren(...parts);
  }
  load().catch(showError);
  const timer = setInterval(() => load().catch(showError), 2000);
  return { name: "diagnostics", update() {}, leave() { clearInterval(timer); } };
}

// --- the operator log ----------------------------------------------------------------------

function logView() {
  const pre = el("pre", { class: "log" });
  view.replaceChildren(el("h2", {}, "Operator log (the last lines)"), pre);
  let newest = 0; // the stream and the first read may both bring a line: each is shown once
  function add(lines) {
    for (const [number, ms, level, text] of lines) {
      if (number <= newest) continue;
      newest = number;
      pre.append(el("div", { class: "l" + level }, new Date(ms).toLocaleString() + "  " + text));
    }
    while (pre.childNodes.length > 500) pre.firstChild.remove();
    pre.scrollTop = pre.scrollHeight;
  }
  getJson("/api/log").then(add).catch(showError);
  return { name: "log", update(kind, data) { if (kind === "log") add(data); }, leave() {} };
}

// --- OPC UA clients and Sparkplug ----------------------------------------------------------

// The clients the endpoint dials (reverse connect), each with its state.
function reverseTable(targets) {
  if (!targets.length) return "";
  const rows = el("tbody");
  for (const t of targets) {
    const up = t.state === "connected" || t.state === "waiting for the client";
    rows.append(el("tr", {}, el("td", {}, t.url), el("td", {}, el("span", { class: stateClass(up ? "present" : "lost") }, t.state)),
      el("td", {}, String(t.connections)), el("td", {}, t.reason)));
  }
  return el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Reverse connect client"), el("th", {}, "State"), el("th", {}, "In use"), el("th", {}, "Last failure"))), rows);
}

function servingView() {
  async function load() {
    const s = await getJson("/api/serving");
    const sessions = el("tbody");
    for (const x of s.opcua.sessionList) sessions.append(el("tr", {}, el("td", {}, x.peer), el("td", {}, x.user), el("td", {}, x.policy)));
    const alarms = el("tbody");
    for (const c of s.opcua.conditions) alarms.append(el("tr", {}, el("td", {}, new Date(c.time).toLocaleString()), el("td", {}, c.source), el("td", {}, c.kind),
      el("td", {}, c.message), el("td", {}, (c.active ? "active" : "inactive") + (c.acked ? "" : ", unacknowledged"))));
    view.replaceChildren(
      el("section", { class: "bus" }, el("h2", {}, "OPC UA endpoint ", el("span", { class: stateClass(s.opcua.up ? "present" : "lost") }, s.opcua.up ? "serving" : "off")),
        el("div", { class: "device" },
          el("p", {}, s.opcua.url),
          el("p", {}, [counted(s.opcua.connections, "connection"), counted(s.opcua.sessions, "session"),
            counted(s.opcua.subscriptions, "subscription"), counted(s.opcua.monitoredItems, "monitored item")].join(", ")),
          s.opcua.sessionList.length ? el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Peer"), el("th", {}, "User"), el("th", {}, "Security policy"))), sessions) : "",
          el("h3", {}, "Conditions"),
          s.opcua.conditions.length ? el("table", { id: "conditions" }, el("thead", {}, el("tr", {}, el("th", {}, "Time"), el("th", {}, "Source"), el("th", {}, "Kind"), el("th", {}, "Message"), el("th", {}, "State"))), alarms)
            : el("p", {}, "None active or unacknowledged."),
          reverseTable(s.opcua.reverse || []))),
      el("section", { class: "bus" }, el("h2", {}, "Sparkplug B ", el("span", { class: stateClass(!s.sparkplug.configured ? "not configured" : s.sparkplug.connected ? "present" : "lost") },
        s.sparkplug.configured ? (s.sparkplug.connected ? "connected" : "not connected") : "not configured")),
        el("div", { class: "device" }, el("p", {}, s.sparkplug.broker || "No broker set (TELVANE_MQTT_URL)."))),
      el("section", { class: "bus" }, el("h2", {}, "History"), el("div", { class: "device" }, el("p", {}, s.history ? "Recorded" : "Not recorded"))));
  }
  load().catch(showError);
  const timer = setInterval(() => load().catch(showError), 5000);
  return { name: "serving", update() {}, leave() { clearInterval(timer); } };
}

function showError(e) {
  if (String(e.message) === "log in" || String(e.message) === "left") return;
  view.prepend(el("p", { class: "bad" }, String(e.message || e)));
}

// --- routing and the live stream -----------------------------------------------------------

function route() {
  if (current) current.leave();
  ++viewsShown;
  const hash = decodeURIComponent(location.hash.slice(1) || "/");
  for (const a of document.querySelectorAll("header nav a")) a.classList.toggle("current", a.getAttribute("href") === "#" + hash);
  if (hash.startsWith("/channel/")) current = channelView(hash.slice(9));
  else if (hash === "/diagnostics") current = diagnosticsView();
  else if (hash === "/log") current = logView();
  else if (hash === "/serving") current = servingView();
  else current = overviewView();
}

function setLive(on, words) {
  liveBadge.textContent = words;
  liveBadge.classList.toggle("off", !on);
  document.body.classList.toggle("not-live", !on); // values no longer current are greyed
}

function connect() {
  const events = new EventSource("/api/events");
  events.onopen = () => setLive(true, "live");
  events.onerror = () => {
    setLive(false, "not live: reconnecting");
    if (events.readyState !== EventSource.CLOSED) return; // the browser retries by itself
    // Refused (too many pages, the session over): ask again in a while, or log in anew.
    setTimeout(() => {
      fetch("/api/session", { credentials: "same-origin" })
        .then((r) => { if (r.status === 401) location.href = "/login"; else connect(); })
        .catch(() => connect());
    }, 5000);
  };
  for (const kind of ["hello", "values", "log", "reload"]) {
    // A hello starts the stream (or restarts it after a reconnect): the view reads anew what
    // may have changed before it.
    events.addEventListener(kind, (e) => { if (current) current.update(kind, JSON.parse(e.data)); });
  }
}

function showUser() {
  fetch("/api/session", { credentials: "same-origin" }).then((r) => r.ok ? r.json() : null).then((s) => {
    if (!s || !s.login || !s.user) return;
    const who = document.getElementById("who");
    who.textContent = "Logged in as " + s.user;
    who.hidden = false;
    document.getElementById("logout").hidden = false;
  }).catch(() => {});
}

window.addEventListener("hashchange", route);
showUser();
route();
connect();
