// The dashboard application: page header, navigation, the Overview page and the drawers.
import { BASE, REPLAY, S, api, colorOf, connect, enc, fill, fmtBytes, fmtDur, fmtInt, fmtNs, fmtRate, h, keyPrefix, maxOf, minOf,
         onUpdate, pct, prefixCounts, query, Poller, startReplay, STATE_COLORS } from "./core.js";
import { hideTip, lineChart, showTip, Timeline } from "./charts.js";
import { last, mean, rateSeries, totals, weightedProgress } from "./derive.js";
import { pages } from "./pages.js";

// ---- app-wide UI state
export const UI = { page: "overview", overviewMode: null, drawer: null, failuresOpen: false, metric: "cpu", workerMetric: "cpu",
                    netMode: "wire", progressPrefix: null };
const app = document.getElementById("app");
const PAGES = ["Overview", "Progress", "Graph", "Scheduler", "Transfers", "Compression", "Workers"];

// ---- theme
const THEME_KEY = "molvex-theme";
function storedTheme() { try { return localStorage.getItem(THEME_KEY) || "light"; } catch { return "light"; } }
function applyTheme() {
  const t = storedTheme();
  const dark = t === "dark" || (t === "system" && matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
  requestRender();
}
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
function toggleTheme() {
  const dark = document.documentElement.dataset.theme === "dark";
  try { localStorage.setItem(THEME_KEY, dark ? "light" : "dark"); } catch { /* storage off */ }
  applyTheme();
}

// ---- header
const navButtons = {};
const header = h("header", { class: "top" },
  h("img", { class: "logo", src: `${BASE}/favicon.png`, alt: "" }),
  h("h1", null, "Molvex"),
  h("nav", { class: "pages", "aria-label": "Dashboard pages" },
    PAGES.map((p) => (navButtons[p.toLowerCase()] = h("button", { onclick: () => go(p.toLowerCase()) }, p)))),
  h("span", { class: "spacer" }));
const failPill = h("button", { class: "pill fail", onclick: () => { UI.failuresOpen = true; go("failures"); } });
const errPill = h("button", { class: "pill errlog", onclick: () => openLogs({ level: "error" }) });
const cores = h("span", { class: "stat" }), memory = h("span", { class: "stat" });
const cloud = h("span", { class: "cloud" });
const dot = h("span", { class: "dot" }), connText = h("span", null, "Disconnected");
header.append(failPill, errPill, cores, memory, cloud, h("span", { class: "conn" }, dot, connText),
  h("button", { onclick: () => openLogs({}), title: "Logs (L)" }, "Logs"),
  h("button", { onclick: toggleTheme, "aria-label": "Toggle theme", title: "Toggle theme" }, "◐"));
const phaseBar = h("div", { class: "phase", style: { display: "none" } });
const main = h("main");
app.append(header, phaseBar, main);

const CLOUDS = { aws: "AWS", gcp: "Google Cloud", azure: "Azure" };
function renderHeader() {
  for (const [k, b] of Object.entries(navButtons))
    b.classList.toggle("active", UI.page === k);
  const erred = S.prefixes.reduce((a, p) => a + prefixCounts(p).erred, 0);
  failPill.style.display = erred > 0 || UI.page === "failures" ? "" : "none";
  failPill.textContent = `${erred} failed`;
  const errs = S.status ? S.status.error_log_count : 0;
  errPill.style.display = errs > 0 ? "" : "none";
  fill(errPill, "Error Logs: ", fmtInt(errs));
  if (S.status) {
    fill(cores, "Cores", h("b", null, fmtInt(S.workers.reduce((a, w) => a + (w.nthreads || 0), 0))));
    fill(memory, "Memory", h("b", null, fmtBytes(S.status.workers_memory_total || 0)));
  } else { fill(cores); fill(memory); }
  const c = S.status && typeof S.status.cloud === "string" ? CLOUDS[S.status.cloud.toLowerCase()] : null;
  cloud.style.display = c ? "" : "none";
  if (c) fill(cloud, "☁ ", c, " ", S.status.region || "");
  dot.classList.toggle("on", S.connected);
  connText.textContent = S.connected ? "Connected" : "Disconnected";
  renderPhase();
}
function renderPhase() {
  const now = Date.now() * 1e6;
  const cur = S.phases.slice().sort((a, b) => b.start_ns - a.start_ns)[0];
  if (!cur || now - cur.start_ns < 50e6) { phaseBar.style.display = "none"; return; }
  const meta = Object.fromEntries((cur.metadata || []).map(([k, v]) => [k, v]));
  phaseBar.style.display = "";
  fill(phaseBar, h("span", { class: "eyebrow" }, meta.source === "scheduler" ? "Scheduler phase" : "Client phase"),
    h("b", null, String(cur.name).replace(/_/g, " ")), h("span", null, fmtNs(now - cur.start_ns)),
    meta.count !== undefined ? h("span", null, `${meta.count} tasks`) : null);
}
setInterval(renderPhase, 250);

// ---- navigation
let current = null;
export function go(page, opts = {}) {
  if (page === "progress" && opts.prefix !== undefined) UI.progressPrefix = opts.prefix;
  if (current && current.unmount) current.unmount();
  UI.page = page;
  if (page !== "overview") UI.overviewMode = null;
  UI.failuresOpen = page === "failures";
  const view = page === "overview" ? overview : page === "failures" ? failuresView : page === "worker" ? pages.worker(opts.address) : pages[page]();
  current = view;
  fill(main, view.el);
  requestRender();
}
export function openWorker(address) { go("worker", { address }); }

// ---- render scheduling: at most every 200 ms, whatever the update rate
let pending = false, lastRender = 0;
// A render rebuilds the page's buttons. One that came between a press and its release would
// leave them on different elements, and the browser then fires no click: a person's click
// (100 ms or more) was lost about every other time. Renders wait for the release; the click
// is dispatched with the release, before the render it lets go.
let pressed = false, heldBack = false;
function released() { pressed = false; if (heldBack) { heldBack = false; requestRender(); } }
window.addEventListener("pointerdown", () => { pressed = true; }, true);
for (const e of ["pointerup", "pointercancel"]) window.addEventListener(e, released, true);
window.addEventListener("blur", released);
export function requestRender() {
  if (pending) return;
  pending = true;
  const wait = Math.max(0, 200 - (performance.now() - lastRender));
  setTimeout(() => requestAnimationFrame(() => {
    pending = false;
    if (pressed) { heldBack = true; return; }
    lastRender = performance.now();
    renderHeader();
    if (current && current.render) current.render();
    if (UI.drawer && UI.drawer.render) UI.drawer.render();
  }), wait);
}
onUpdate(requestRender);

// ---- Overview
const WORKER_TABS = [["cpu", "CPU"], ["memory", "Memory"], ["network", "Network"], ["disk", "Disk"], ["work", "Work"]];
const MIB100 = 100 * 1024 * 1024;
function workerTabSummary(key) {
  const ws = S.workers;
  const sum = (k) => ws.reduce((a, w) => a + (Number(w[k]) || 0), 0);
  const t = totals();
  switch (key) {
    case "cpu": { const cap = sum("nthreads") * 100, f = cap ? sum("cpu_percent") / cap : 0; return [pct(f), `${Math.round(sum("cpu_percent"))}% of ${fmtInt(cap)}%`, f >= 0.7]; }
    case "memory": { const tot = S.status ? S.status.workers_memory_total || 0 : 0, f = tot ? sum("memory_used") / tot : 0, sp = sum("spilled_bytes");
      return [pct(f), `${fmtBytes(sum("memory_used"))} / ${fmtBytes(tot)}${sp ? ` · ${fmtBytes(sp)} spilled` : ""}`, f >= 0.7 || sp > 0]; }
    case "network": { const s = ws.reduce((a, w) => a + Math.max(0, w.send_bandwidth || 0) + Math.max(0, w.recv_bandwidth || 0), 0);
      const ext = ws.reduce((a, w) => a + Math.max(0, w.external_send_bandwidth || 0) + Math.max(0, w.external_recv_bandwidth || 0), 0);
      return [fmtRate(s), `comms ${fmtRate(Math.max(0, s - ext))} · external ${fmtRate(ext)}`, s >= MIB100]; }
    case "disk": { const d = sum("spill_bandwidth") + sum("unspill_bandwidth"); return [fmtRate(d), `spill ${fmtRate(sum("spill_bandwidth"))} · unspill ${fmtRate(sum("unspill_bandwidth"))}`, d >= MIB100]; }
    default: {
      const proc = S.status ? S.status.tasks_processing : 0, waiting = t.waiting + t.queued + t.noWorker, occ = sum("occupancy");
      const per = ws.length ? occ / ws.length : 0;
      if (!proc && !waiting && !occ) return ["Idle", "no queued work", false];
      return [proc ? `${fmtInt(proc)} allocated` : `${fmtInt(waiting)} queued`, `${fmtDur(per)}/worker`, waiting > 0 && !proc];
    }
  }
}
function workerValue(key, w) {
  switch (key) {
    case "cpu": return [(w.cpu_percent || 0) / Math.max(1, (w.nthreads || 1) * 100), `${Math.round(w.cpu_percent || 0)}%`];
    case "memory": return [w.memory_total ? w.memory_used / w.memory_total : 0, fmtBytes(w.memory_used)];
    case "network": { const v = Math.max(0, w.send_bandwidth || 0) + Math.max(0, w.recv_bandwidth || 0); return [v / (v + MIB100), fmtRate(v)]; }
    case "disk": { const v = (w.spill_bandwidth || 0) + (w.unspill_bandwidth || 0); return [v / (v + MIB100), fmtRate(v)]; }
    default: return [Math.min(1, (w.tasks_processing || 0) / Math.max(1, w.nthreads || 1)), `${w.tasks_processing || 0} · ${fmtDur(w.occupancy)}`];
  }
}
function barRow(label, frac, value, color, onclick, title) {
  return h("div", { class: "barrow", onclick, title },
    h("span", { class: "label" }, label),
    h("span", { class: "track" }, h("span", { style: { width: `${Math.max(0, Math.min(1, frac)) * 100}%`, background: color } })),
    h("span", { class: "val" }, value));
}
function workerBars(key) {
  const rows = S.workers.slice().sort((a, b) => (a.address < b.address ? -1 : 1)).map((w) => {
    const [f, v] = workerValue(key, w);
    return barRow(w.address, f, v, f >= 0.7 ? "var(--warn)" : "var(--accent)", () => openWorker(w.address));
  });
  if (!rows.length) return [h("div", { class: "muted" }, "No workers")];
  if (key === "cpu" || key === "memory") {
    const sp = S.schedSeries[S.schedSeries.length - 1], cp = S.clientSeries[S.clientSeries.length - 1];
    const total = S.status ? S.status.memory_total : 0;
    if (sp) rows.push(barRow("Scheduler", key === "cpu" ? sp.cpu_percent / 100 : total ? sp.memory_bytes / total : 0,
      key === "cpu" ? `${Math.round(sp.cpu_percent)}%` : fmtBytes(sp.memory_bytes), "var(--muted)", () => go("scheduler")));
    if (cp) rows.push(barRow("Client", key === "cpu" ? cp.cpu_percent / 100 : total ? cp.memory_bytes / total : 0,
      key === "cpu" ? `${Math.round(cp.cpu_percent)}%` : fmtBytes(cp.memory_bytes), "var(--muted)"));
  }
  return rows;
}

let erredSummary = null;
const erredPoller = new Poller({ label: "Failure refresh", interval: 2000, path: "/api/erred?limit=1",
  onData: (d) => { erredSummary = d.groups && d.groups[0] ? d.groups[0] : null; }, onError: () => {} });

function progressRows(limit = 12, onclick) {
  const rows = S.prefixes.map((p) => ({ p, c: prefixCounts(p) })).filter((r) => r.c.total > 0)
    .sort((a, b) => b.c.total - a.c.total).slice(0, limit);
  if (!rows.length) return [h("div", { class: "muted" }, "No active tasks")];
  return rows.map(({ p, c }) => {
    const segs = [["released", 0], ["memory", 5], ["processing", 4], ["waiting", 1], ["queued", 2], ["noWorker", 3], ["erred", 6]];
    const row = h("div", { class: "prow", onclick: () => onclick(p.name) },
      h("span", { class: "label" }, p.name),
      h("span", { class: "track" }, segs.map(([k, i]) => h("span", { style: { width: `${(c[k] / c.total) * 100}%`, background: STATE_COLORS[i] } }))),
      h("span", { class: "val" }, pct(c.completed / c.total)));
    row.addEventListener("mousemove", (ev) => {
      if (c.erred > 0) erredPoller.start(); else erredPoller.stop();
      showTip(ev, `${p.name}\nReleased: ${c.released}\nMemory: ${c.memory}\nProcessing: ${c.processing}\nWaiting: ${c.waiting}\n` +
        `Queued: ${c.queued}\nNo Worker: ${c.noWorker}\nErred: ${c.erred}\nAvg duration: ${p.duration_average > 0 ? fmtDur(p.duration_average) : "—"}` +
        (c.erred > 0 && erredSummary ? `\n\nLatest failure: ${erredSummary.signature}` : ""));
    });
    row.addEventListener("mouseleave", () => { hideTip(); erredPoller.stop(); });
    return row;
  });
}

// ---- the task stream
// What one event draws, derived once and kept on the event itself: the feed's events are
// shared between updates, so each is looked at once however often the stream redraws.
// Texts and click actions are made only when the pointer asks for them.
const DERIVED = Symbol("stream rows");
class TaskRow {
  constructor(e, s, i, lane, prefix) {
    this.e = e; this.lane = lane; this.start = s.start_ns; this.stop = s.stop_ns;
    this.kind = s.action === "transfer" || s.action === "disk" ? s.action : "compute";
    this.prefix = prefix;
    this.color = this.kind === "transfer" ? "#e5484d" : this.kind === "disk" ? "#f08c00" : colorOf(prefix);
    this.alpha = this.kind === "compute" ? 1 : 0.55; this.mark = e.erred && i === 0;
  }
  get info() {
    const e = this.e;
    return `${e.erred ? (e.exception_text || "ERRED") : this.kind === "compute" ? this.prefix : this.kind}\n${e.key}\n${e.worker}\n${fmtNs(this.stop - this.start)}`;
  }
  onClick() { if (this.kind === "transfer") openTransfers(this.e.key); else openTask(this.e.key); }
}
class SpanRow {
  constructor(e, lane, source) { this.e = e; this.lane = lane; this.source = source; this.start = e.start_ns; this.stop = e.stop_ns; this.color = colorOf(e.name); }
  get info() {
    const e = this.e;
    return `${e.name}\n${this.source}\n${fmtNs(e.stop_ns - e.start_ns)}${e.count !== undefined ? ` · ${e.count} tasks` : ""}`;
  }
}
function taskDerived(e) {
  let d = e[DERIVED];
  if (!d) {
    const lane = `${e.worker} #${e.thread_id}`, prefix = keyPrefix(e.key), stops = e.startstops || [];
    d = { lane, rows: stops.map((s, i) => new TaskRow(e, s, i, lane, prefix)),
          first: minOf(stops, (s) => s.start_ns), last: maxOf(stops, (s) => s.stop_ns) };
    e[DERIVED] = d;
  }
  return d;
}
const spanDerived = (lane, source) => (e) => {
  let d = e[DERIVED];
  if (!d) e[DERIVED] = d = { lane, rows: [new SpanRow(e, lane, source)], first: e.start_ns, last: e.stop_ns };
  return d;
};

// Follows one of the live buffers (S.tasks, S.schedEvents, S.clientEvents), which each update
// replaces by the old one less its oldest events plus the new ones: only those are looked at.
class StreamWindow {
  constructor(derive) { this.derive = derive; this.src = []; this.items = []; this.rows = []; this.byFirst = []; this.lanes = new Map(); this.maxLast = -Infinity; }
  sync(events) {
    const old = this.src;
    if (events === old) return;
    this.src = events;
    const j = old.length ? events.lastIndexOf(old[old.length - 1]) : -1;
    const dropped = old.length - 1 - j;
    // The part both hold must be the same events in the same order; anything else (a reset
    // after a gap in the stream, a replay going round) starts over.
    let same = j >= 0 && dropped >= 0;
    for (let i = 0; same && i <= j; i++) same = events[i] === old[dropped + i];
    if (!same) { this.reset(); this.add(events, 0); return; }
    this.drop(dropped);
    this.add(events, j + 1);
  }
  reset() { this.items = []; this.rows = []; this.byFirst = []; this.lanes.clear(); this.maxLast = -Infinity; }
  add(events, from) {
    for (let i = from; i < events.length; i++) {
      const d = this.derive(events[i]);
      this.items.push(d);
      for (const r of d.rows) this.rows.push(r);
      this.lanes.set(d.lane, (this.lanes.get(d.lane) || 0) + 1);
      if (d.last > this.maxLast) this.maxLast = d.last;
      if (isFinite(d.first)) this.byFirst.splice(upperBound(this.byFirst, d.first), 0, d);
    }
  }
  drop(n) {
    if (!n) return;
    const gone = this.items.splice(0, n);
    let nrows = 0, stale = false;
    for (const d of gone) {
      nrows += d.rows.length;
      const c = this.lanes.get(d.lane) - 1;
      if (c) this.lanes.set(d.lane, c); else this.lanes.delete(d.lane);
      if (d.last >= this.maxLast) stale = true;
    }
    this.rows.splice(0, nrows);
    // The oldest events start first, mostly: one pass from the first of them closes the gaps.
    // An event can be held twice (a replay going round): only as many copies go as were dropped.
    const by = this.byFirst, out = new Map();
    let k = by.length;
    for (const d of gone) {
      if (!isFinite(d.first)) continue;
      out.set(d, (out.get(d) || 0) + 1);
      k = Math.min(k, upperBound(by, d.first) - 1);
    }
    if (k < by.length) {
      while (k > 0 && by[k - 1].first === by[k].first) k--;
      let to = k;
      for (let i = k; i < by.length; i++) {
        const n = out.get(by[i]);
        if (n) out.set(by[i], n - 1); else by[to++] = by[i];
      }
      by.length = to;
    }
    if (stale) this.maxLast = maxOf(this.items, (d) => d.last);
  }
  // The window that follows the stream: from the 5th percentile of the events' starts (less
  // whatever of the events running then shows, at most 10 s more) to the latest stop.
  auto() {
    const by = this.byFirst;
    const p5 = by.length ? by[Math.floor(by.length * 0.05)].first : undefined;
    let from = p5;
    // Only events starting before p5 can run across it.
    for (let k = 0; k < by.length && by[k].first < p5; k++)
      for (const r of by[k].rows) if (r.start < p5 && r.stop >= p5) from = Math.min(from, r.start);
    from = Math.max(from, p5 - 10e9);
    return [from, Math.max(this.maxLast, from + 1e6)];
  }
}
// The first index of sorted (by .first) `xs` whose first is above `v`.
function upperBound(xs, v) {
  let lo = 0, hi = xs.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (xs[m].first <= v) lo = m + 1; else hi = m; }
  return lo;
}

const streams = { tasks: new StreamWindow(taskDerived), sched: new StreamWindow(spanDerived("Scheduler", "scheduler")),
                  client: new StreamWindow(spanDerived("Client", "client")) };
// Lanes and intervals of the task stream.
export function taskStreamRows() {
  const { tasks, sched, client } = streams;
  tasks.sync(S.tasks); sched.sync(S.schedEvents); client.sync(S.clientEvents);
  const sorted = [...tasks.lanes.keys()].sort((a, b) => {
    const [wa, ta] = a.split(" #"), [wb, tb] = b.split(" #");
    return wa < wb ? -1 : wa > wb ? 1 : Number(ta) - Number(tb);
  });
  if (S.schedEvents.length) sorted.push("Scheduler");
  if (S.clientEvents.length) sorted.push("Client");
  let auto;
  if (S.tasks.length) auto = tasks.auto();
  else { const now = Date.now() * 1e6; auto = [now - 60e9, now]; }
  // A new array: a paused timeline keeps drawing the one it froze.
  return { rows: tasks.rows.concat(sched.rows, client.rows), lanes: sorted, auto };
}

const METRICS = [["cpu", "CPU"], ["memory", "Memory"], ["network", "Network"], ["disk", "Disk I/O"], ["occupancy", "Occupancy"], ["gil", "GIL Wait"]];
function metricSeries(key, netMode) {
  const snaps = S.snapshots, P = (f) => snaps.map((s) => [s.timestamp_ns, f(s)]);
  switch (key) {
    case "cpu": return [{ label: "CPU", color: "#3d6df2", fill: true, points: P((s) => s.cpu_percent) }, { label: "capacity", color: "#9aa7b8", points: P((s) => s.nthreads * 100) }];
    case "memory": { const out = [{ label: "memory", color: "#1f9d6b", fill: true, points: P((s) => s.memory_used) }];
      if (snaps.some((s) => s.spilled_bytes > 0)) out.push({ label: "spilled", color: "#f08c00", points: P((s) => s.spilled_bytes) });
      return out; }
    case "network":
      if (netMode === "logical") return [{ label: "send", color: "#3d6df2", points: P((s) => s.logical_send_bandwidth) }, { label: "recv", color: "#1f9d6b", points: P((s) => s.logical_recv_bandwidth) }];
      if (netMode === "external") return [{ label: "comms", color: "#3d6df2", points: P((s) => Math.max(0, s.total - s.extIn - s.extOut)) }, { label: "external", color: "#e5484d", points: P((s) => s.extIn + s.extOut) }];
      return [{ label: "send", color: "#3d6df2", points: P((s) => s.send) }, { label: "recv", color: "#1f9d6b", points: P((s) => s.recv) }];
    case "disk": return [{ label: "spill write", color: "#f08c00", points: P((s) => s.spill_bandwidth) }, { label: "unspill read", color: "#8b5cf6", points: P((s) => s.unspill_bandwidth) },
      { label: "device write", color: "#e5484d", points: P((s) => s.device_write_bandwidth) }, { label: "device read", color: "#0ea5e9", points: P((s) => s.device_read_bandwidth) }];
    case "gil": return [{ label: "GIL wait %", color: "#ec4899", fill: true, points: P((s) => s.gil_wait_pct) }];
    default: return [{ label: "occupancy", color: "#6366f1", fill: true, points: P((s) => s.occupancy) }];
  }
}
const metricFmt = { cpu: (v) => `${Math.round(v)}%`, memory: fmtBytes, network: fmtRate, disk: fmtRate, gil: (v) => `${v.toFixed(1)}%`, occupancy: fmtDur };

function makeOverview() {
  const workersBody = h("div"), workerTabs = h("div", { class: "tabs" });
  const progressSub = h("span", { class: "sub" }), progressBody = h("div", { class: "bars" });
  const tasksSub = h("span", { class: "sub" }), counters = h("span", { class: "counters" });
  const pauseBtn = h("button", { onclick: () => { tl.setPaused(!tl.paused); tl.draw(); } }, "Pause");
  const streamCanvas = h("canvas"), strip = h("div", { class: "strip" }), bigCanvas = h("canvas");
  const netSwitch = h("span", { class: "right" });
  // The metric buttons and their sparklines stay: redrawn, not made again, on every render.
  const sparks = METRICS.map(([k, label]) => {
    const c = h("canvas");
    return [k, h("button", { onclick: () => { UI.metric = k; view.render(); } }, label, c), c];
  });
  strip.append(...sparks.map(([, b]) => b));
  const tl = new Timeline(streamCanvas, { onPauseChange: (p) => { pauseBtn.textContent = p ? "Resume" : "Pause"; } });
  const expandedBody = h("div", { class: "col" });
  const el = h("div", { class: "grid2" },
    h("div", { class: "col" },
      h("section", { class: "panel" }, h("h2", null, "Workers", h("span", { class: "right" }, h("button", { onclick: () => { UI.overviewMode = "metrics"; overview.render(true); } }, "Expand"))), workerTabs, workersBody),
      h("section", { class: "panel" }, h("h2", null, "Progress", progressSub), progressBody)),
    h("div", { class: "col" },
      h("section", { class: "panel" }, h("h2", null, "Tasks", tasksSub, counters, h("span", { class: "right" }, pauseBtn,
        h("button", { onclick: () => tl.reset() }, "Reset"), h("button", { onclick: () => { UI.overviewMode = UI.overviewMode === "stream" ? null : "stream"; overview.render(true); } }, "Expand"))), streamCanvas),
      h("section", { class: "panel" }, h("h2", null, "Metrics", netSwitch), strip, bigCanvas)));
  const expanded = h("section", { class: "panel" }, h("h2", null, "Metrics", h("span", { class: "right" }, h("button", { onclick: () => { UI.overviewMode = null; overview.render(true); } }, "Close"))), expandedBody);
  const streamOnly = h("section", { class: "panel" }, h("h2", null, "Tasks", h("span", { class: "right" }, h("button", { onclick: () => { UI.overviewMode = null; overview.render(true); } }, "Close"))));
  const root = h("div", null, el);
  const view = {
    el: root, timeline: tl,
    render(modeChanged) {
      if (modeChanged) {
        fill(root, UI.overviewMode === "metrics" ? expanded : UI.overviewMode === "stream" ? streamOnly : el);
        if (UI.overviewMode === "stream") streamOnly.appendChild(streamCanvas); else if (!UI.overviewMode) el.children[1].children[0].appendChild(streamCanvas);
      }
      const t = totals();
      fill(workerTabs, WORKER_TABS.map(([k, label]) => {
        const [head, detail, attn] = workerTabSummary(k);
        return h("button", { class: `tab${UI.workerMetric === k ? " active" : ""}${attn ? " attn" : ""}`, onclick: () => { UI.workerMetric = k; view.render(); } },
          h("div", { class: "detail" }, label), h("div", { class: "head" }, head), h("div", { class: "detail" }, detail));
      }));
      fill(workersBody, h("div", { class: "bars" }, workerBars(UI.workerMetric)));
      fill(progressSub, t.pending > 0 ? `${Math.round(weightedProgress() * 100)}% complete` : "");
      fill(progressBody, progressRows(12, (name) => go("progress", { prefix: name })));
      fill(tasksSub, S.status ? fmtInt(S.status.tasks) : "");
      fill(counters,
        h("button", { onclick: () => openTasksByState("Processing") }, "Processing ", fmtInt(S.status ? S.status.tasks_processing : 0)),
        h("button", { onclick: () => openTasksByState("Memory") }, "In Mem ", fmtInt(S.status ? S.status.tasks_memory : 0)),
        h("button", { onclick: () => openTasksByState("Waiting,Queued,NoWorker") }, "Waiting ", fmtInt(t.waiting + t.queued + t.noWorker)));
      const stream = taskStreamRows();
      tl.maxHeight = UI.overviewMode === "stream" ? innerHeight - 140 : 320;
      tl.set(stream.rows, stream.lanes, stream.auto);
      if (UI.overviewMode === "metrics") {
        fill(expandedBody, METRICS.filter(([k]) => k !== "gil").map(([k, label]) => {
          const c = h("canvas");
          const wk = k === "occupancy" ? "work" : k;
          const sec = h("div", { class: "grid2" }, h("div", null, h("h2", null, label), h("div", { class: "bars" }, workerBars(wk))), c);
          requestAnimationFrame(() => lineChart(c, metricSeries(k, UI.netMode), { fmt: metricFmt[k], height: 150 }));
          return sec;
        }));
        return;
      }
      for (const [k, b, c] of sparks) {
        b.classList.toggle("active", UI.metric === k);
        lineChart(c, metricSeries(k, UI.netMode).slice(0, 1).map((s) => ({ ...s, label: "" })), { height: 34, fmt: () => "", empty: " " });
      }
      fill(netSwitch, UI.metric === "network" ? ["wire", "logical", "external"].map((m) =>
        h("button", { class: UI.netMode === m ? "active" : "", onclick: () => { UI.netMode = m; view.render(); } }, m)) : []);
      const range = tl.range();
      lineChart(bigCanvas, metricSeries(UI.metric, UI.netMode), { fmt: metricFmt[UI.metric], height: 180, xrange: S.tasks.length && range ? range : undefined });
    },
  };
  return view;
}
const overview = makeOverview();

// ---- drawers
function closeDrawer() { if (UI.drawer) { if (UI.drawer.close) UI.drawer.close(); UI.drawer.el.remove(); UI.drawer = null; } }
function openDrawer(d) { closeDrawer(); UI.drawer = d; document.body.appendChild(d.el); if (d.render) d.render(); }
export { closeDrawer };

function drawerShell(title, ...right) {
  const titleEl = h("span", null, title);
  const body = h("div");
  const el = h("aside", { class: "drawer" }, h("h3", null, titleEl, h("span", { class: "right" }, right, h("button", { onclick: closeDrawer }, "Close"))), body);
  return { el, body, titleEl };
}

const RELEASED = "This task was released from history — select a more recent task.";
const taskHistory = [];
function storyLine(e) {
  const d = e.details || {};
  switch (e.event_type) {
    case "transition": return `${d.from_state} → ${d.to_state}`;
    case "placed": return `Placed on ${d.worker}${d.reason ? ` (${d.reason})` : ""}` +
      (d.reason === "data_locality" ? ` · ${d.deps_local}/${d.deps_total} deps local · ${fmtBytes(d.local_bytes)}` : "");
    case "transfer_start": return `Transfer started: ${d.from_worker} → ${d.to_worker} · ${fmtBytes(d.nbytes)}`;
    case "transfer_complete": return `Transfer complete to ${d.to_worker}`;
    case "transfer_failed": return `Transfer failed: ${d.from_worker} → ${d.to_worker} · ${d.reason}`;
    case "task_completed": return `Completed on ${d.worker} · ${fmtDur((d.duration_us || 0) / 1e6)} · ${fmtBytes(d.nbytes)}`;
    case "task_erred": return `Error on ${d.worker}`;
    case "data_freed": return `Data freed from ${d.worker}`;
    default: return e.event_type;
  }
}
function tree(nodes) {
  if (!nodes || !nodes.length) return h("div", { class: "muted" }, "None");
  return h("div", null, nodes.map((n) => h("div", { style: { paddingLeft: `${(n.depth || 0) * 14}px`, fontFamily: "var(--mono)", fontSize: "12px" } },
    h("span", { class: "link", onclick: () => openTask(n.task.key) }, n.task.key), ` ${n.task.state}`, n.has_more_deps ? " +more" : "")),
    nodes.length >= 20 ? h("div", { class: "muted" }, "Showing first 20 nodes...") : null);
}
export function openTask(key, fromBack = false) {
  if (!fromBack && UI.drawer && UI.drawer.taskKey && UI.drawer.taskKey !== key) taskHistory.push(UI.drawer.taskKey);
  const back = h("button", { onclick: () => { const k = taskHistory.pop(); if (k) openTask(k, true); } }, "Back");
  const d = drawerShell("Task", back);
  d.taskKey = key;
  back.style.display = taskHistory.length ? "" : "none";
  const info = h("div"), story = h("div"), logs = h("div");
  fill(d.body, h("div", { class: "muted" }, "Loading…"));
  openDrawer(d);
  Promise.allSettled([api(`/api/task/${enc(key)}`), api(`/api/story/${enc(key)}`), api(`/api/logs?message_contains=${enc(key)}&limit=100`)]).then(([t, s, l]) => {
    if (UI.drawer !== d) return;
    if ((t.status === "rejected" && t.reason.status === 404) || (s.status === "rejected" && s.reason.status === 404)) {
      fill(d.body, h("div", { class: "muted" }, RELEASED), h("div", { class: "kv" }, h("span", { class: "k" }, "Key"), h("span", { class: "v" }, key)));
      return;
    }
    if (t.status === "rejected") { fill(d.body, h("div", { class: "error" }, `Task refresh failed: ${t.reason.message}`)); return; }
    const task = t.value.task || {};
    const kv = [["Key", task.key], ["Prefix", task.prefix], ["State", task.state], ["Size", fmtBytes(task.nbytes)], ["Worker", task.worker || "—"],
      ["Avg duration", task.duration_avg > 0 ? fmtDur(task.duration_avg) : "—"], ["Dependencies", task.n_dependencies]];
    fill(info, h("div", { class: "kv" }, kv.map(([k, v]) => [h("span", { class: "k" }, k), h("span", { class: "v" }, v ?? "—")])),
      task.exception_text ? [h("h4", null, "Exception"), h("pre", null, task.exception_text)] : null,
      (t.value.waiting_on || []).length ? [h("h4", null, "Waiting on"), h("ul", { class: "plain" }, t.value.waiting_on.map((w) => h("li", null, h("span", { class: "link", onclick: () => openTask(w.key) }, w.key), ` ${w.state}`)))] : null,
      h("h4", null, "Dependencies"), tree(t.value.dependency_tree), h("h4", null, "Dependents"), tree(t.value.dependents_tree));
    fill(story, h("h4", null, "Story", " ", h("span", { class: "link", onclick: () => openTransfers(key) }, "Transfers")),
      s.status === "fulfilled" ? h("ul", { class: "plain" }, (s.value.events || []).map((e) => h("li", null, storyLine(e)))) : h("div", { class: "error" }, `Task refresh failed: ${s.reason.message}`));
    fill(logs, h("h4", null, "Logs"), l.status === "fulfilled" ? logLines(l.value.logs || []) : h("div", { class: "error" }, `Failed to load logs: ${l.reason.message}`));
    fill(d.body, info, story, logs);
  });
}
export function openTransfers(key) {
  const d = drawerShell("Transfers");
  openDrawer(d);
  fill(d.body, h("div", { class: "muted" }, "Loading…"));
  api(`/api/story/${enc(key)}`).then((s) => {
    const starts = new Map(), rows = [];
    for (const e of s.events || []) {
      const x = e.details || {};
      if (e.event_type === "transfer_start") starts.set(`${x.key}|${x.to_worker}`, { ...x, t: e.timestamp_us });
      if (e.event_type === "transfer_complete" || e.event_type === "transfer_failed") {
        const st = starts.get(`${x.key}|${x.to_worker}`) || {};
        const dur = (e.timestamp_us - (st.t || e.timestamp_us)) / 1e6;
        rows.push([x.key || st.key, st.from_worker || x.from_worker, fmtBytes(st.nbytes), fmtDur(dur), dur > 0 ? fmtRate((st.nbytes || 0) / dur) : "—", x.reason || ""]);
      }
    }
    fill(d.body, h("div", { class: "kv" }, h("span", { class: "k" }, "Task"), h("span", { class: "v" }, key)),
      rows.length ? h("table", null, h("tr", null, ["Key", "From", "Size", "Duration", "Bandwidth", "Failure"].map((c) => h("th", null, c))),
        rows.map((r) => h("tr", null, r.map((c) => h("td", { class: "mono" }, c))))) : h("div", { class: "muted" }, "No transfers of this task's dependencies were recorded."));
  }).catch((e) => fill(d.body, h("div", { class: "muted" }, e.status === 404 ? RELEASED : `Task refresh failed: ${e.message}`)));
}
const STATE_LABEL = { Processing: "Processing", Memory: "In memory", "Waiting,Queued,NoWorker": "Waiting" };
export function openTasksByState(states) {
  const d = drawerShell(`${STATE_LABEL[states] || states} tasks`);
  let data = null, by = "prefix", err = null;
  const body = h("div");
  const poll = new Poller({ label: "Task refresh", interval: 2000, path: `/api/tasks?state=${states}&limit=100`,
    onData: (x) => { data = x; err = null; d.render(); }, onError: (e) => { err = e; d.render(); } }).start();
  d.close = () => poll.stop();
  d.render = () => {
    const groups = new Map();
    for (const t of (data && data.tasks) || []) { const g = by === "prefix" ? t.prefix : (t.worker || "—"); if (!groups.has(g)) groups.set(g, []); groups.get(g).push(t); }
    fill(body, h("div", { class: "row" }, h("button", { class: by === "prefix" ? "active" : "", onclick: () => { by = "prefix"; d.render(); } }, "By prefix"),
      h("button", { class: by === "worker" ? "active" : "", onclick: () => { by = "worker"; d.render(); } }, "By worker")),
      err ? h("div", { class: "error" }, `Task refresh failed: ${err.message}`) : null,
      data ? h("div", { class: "muted" }, `Showing ${data.tasks.length} of ${data.total_matching}`) : null,
      [...groups].map(([g, ts]) => [h("h4", null, `${g} (${ts.length})`), h("ul", { class: "plain" }, ts.map((t) => h("li", null, h("span", { class: "link", onclick: () => openTask(t.key) }, t.key), ` ${fmtBytes(t.nbytes)}`)))]));
  };
  d.body.appendChild(body);
  openDrawer(d);
}
export function logLines(logs) {
  return h("div", { class: "loglines" }, logs.map((l) => h("div", { class: `lvl-${String(l.level).toUpperCase()}` },
    `${new Date(l.timestamp_ns / 1e6).toISOString().slice(11, 23)} ${logSource(l)} ${String(l.level).toUpperCase()} ${l.target} ${l.message}`)));
}
// "source" is {type: "Scheduler"} or {type: "Worker", address}.
function logSource(l) {
  const s = l.source;
  if (s && typeof s === "object") return s.type === "Worker" ? s.address || "worker" : "scheduler";
  return s === "worker" || s === "Worker" ? l.address || "worker" : "scheduler";
}
let logSearch = null;
export function openLogs({ level = "info", worker = "", focus = false } = {}) {
  const d = drawerShell("Logs");
  let data = null, err = null;
  const levelSel = h("select", { onchange: () => { poll.setPath(path()); } },
    [["debug", "Debug+"], ["info", "Info+"], ["warn", "Warn+"], ["error", "Error"]].map(([v, l]) => h("option", { value: v, selected: v === level }, l)));
  const workerIn = h("input", { placeholder: "worker address", value: worker, onchange: () => poll.setPath(path()) });
  const search = h("input", { placeholder: "Search logs…", oninput: () => d.render() });
  logSearch = search;
  const list = h("div");
  const path = () => query("/api/logs", [["limit", "200"], ["level", levelSel.value], ["worker", workerIn.value]]);
  const poll = new Poller({ label: "Log refresh", interval: 2000, path: path(), onData: (x) => { data = x; err = null; d.render(); }, onError: (e) => { err = e; d.render(); } });
  d.close = () => { poll.stop(); logSearch = null; };
  d.render = () => {
    const q = search.value.toLowerCase();
    const logs = ((data && data.logs) || []).filter((l) => !q || String(l.message).toLowerCase().includes(q) || String(l.target).toLowerCase().includes(q));
    fill(list, err ? h("div", { class: "error" }, `Log refresh failed: ${err.message}`) : null, logLines(logs.slice().reverse()));
  };
  d.body.append(h("div", { class: "row" }, levelSel, workerIn, search, h("span", { class: "muted" }, "Polling every 2s")), list);
  openDrawer(d);
  poll.start();
  if (focus) search.focus();
}

// ---- failures view
const failuresView = (() => {
  const body = h("div");
  let data = null, err = null;
  const poll = new Poller({ label: "Failure refresh", interval: 2000, path: "/api/erred?limit=20", onData: (x) => { data = x; err = null; failuresView.render(); }, onError: (e) => { err = e; failuresView.render(); } });
  return {
    el: h("section", { class: "panel" }, h("h2", null, "Task failures"), body),
    render() {
      poll.start();
      if (!data) { fill(body, err ? h("div", { class: "error" }, `Failure refresh failed: ${err.message}`) : h("div", { class: "muted" }, "Loading…")); return; }
      if (!data.total) { fill(body, h("div", { class: "muted" }, "No task failures.")); return; }
      fill(body, err ? h("div", { class: "error" }, `Failure refresh failed: ${err.message}`) : null,
        h("div", null, `${data.total} failed tasks · ${data.n_groups} distinct error${data.n_groups === 1 ? "" : "s"}`, data.n_secondary > 0 ? ` · ${data.n_secondary} with no error info` : ""),
        data.groups.map((g, i) => h("details", { open: i === 0 }, h("summary", null, h("b", null, g.signature), ` · ${g.count}`),
          g.n_root > 0 && g.n_root < g.count ? h("div", { class: "muted" }, `${g.n_root} tasks raised this exception; the rest failed downstream of them`) : null,
          h("div", null, "Prefixes: ", (g.prefixes || []).map((p) => [h("span", { class: "link", onclick: () => go("progress", { prefix: p.name }) }, p.name),
            ` (${fmtInt(p.count)}) `])),
          h("div", null, "Sample task: ", h("span", { class: "link", onclick: () => openTask(g.sample_key) }, g.sample_key)),
          g.sample_worker ? h("div", null, "Sample worker: ", h("span", { class: "link", onclick: () => openWorker(g.sample_worker) }, g.sample_worker)) : null,
          h("pre", null, g.traceback || ""))),
        data.n_groups > data.groups.length ? h("div", { class: "muted" }, `${data.n_groups - data.groups.length} more distinct errors not shown`) : null);
    },
    unmount() { poll.stop(); },
  };
})();

// ---- keyboard
window.addEventListener("keydown", (ev) => {
  const t = ev.target;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) {
    if (ev.key === "Escape") t.blur();
    return;
  }
  if (ev.key === "l" || ev.key === "L") { ev.preventDefault(); openLogs({}); }
  else if (ev.key === "/") { ev.preventDefault(); if (logSearch) logSearch.focus(); else openLogs({ focus: true }); }
  else if (ev.key === "Escape") {
    if (UI.page === "overview" && overview.timeline.paused) { overview.timeline.reset(); return; }
    if (UI.drawer) { closeDrawer(); return; }
    if (UI.page === "progress" && UI.progressPrefix) { UI.progressPrefix = null; requestRender(); return; }
    if (UI.overviewMode) { UI.overviewMode = null; overview.render(true); return; }
    if (UI.page !== "overview") go("overview");
  }
});
window.addEventListener("resize", requestRender);

// ---- start
go("overview");
overview.render(true);
// "#task=<key>" opens that task's detail (links shared from logs or chat).
function openFromHash() { const m = /^#task=(.+)$/.exec(location.hash); if (m) openTask(decodeURIComponent(m[1])); }
window.addEventListener("hashchange", openFromHash);
openFromHash();
if (REPLAY) startReplay(); else connect();
export { mean, last, rateSeries };
