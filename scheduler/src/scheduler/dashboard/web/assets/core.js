// The application's plumbing: safe DOM building, number formats, the server contract
// (base path, feed, polled requests, replay) and the live state the feed keeps.

// ---- DOM: every text goes in through text nodes, never as markup.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") el.className = v;
      else if (k === "style") Object.assign(el.style, v);
      else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "text") el.textContent = String(v);
      else el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  append(el, children);
  return el;
}
function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}
export function fill(el, ...children) { el.replaceChildren(); append(el, children); return el; }

// ---- formats
export function fmtBytes(b) {
  b = Number(b) || 0;
  const a = Math.abs(b);
  if (a < 1024) return `${Math.round(b)} B`;
  if (a < 1024 ** 2) return `${Math.round(b / 1024)} KB`;
  if (a < 1024 ** 3) return `${Math.round(b / 1024 ** 2)} MB`;
  return `${(b / 1024 ** 3).toFixed(1)} GB`;
}
export function fmtRate(b) {
  b = Number(b) || 0;
  const a = Math.abs(b);
  if (a < 1024) return `${b.toFixed(1)} B/s`;
  if (a < 1024 ** 2) return `${(b / 1024).toFixed(1)} KB/s`;
  if (a < 1024 ** 3) return `${(b / 1024 ** 2).toFixed(1)} MB/s`;
  return `${(b / 1024 ** 3).toFixed(2)} GB/s`;
}
export function fmtDur(s) {
  s = Number(s) || 0;
  const a = Math.abs(s);
  if (a < 1e-3) return `${(s * 1e6).toFixed(0)} µs`;
  if (a < 1) return `${(s * 1e3).toFixed(1)} ms`;
  if (a < 120) return `${s.toFixed(a < 10 ? 2 : 1)} s`;
  return `${(s / 60).toFixed(1)} min`;
}
export const fmtNs = (ns) => fmtDur((Number(ns) || 0) / 1e9);
export const fmtInt = (n) => Math.round(Number(n) || 0).toLocaleString("en-US");
export const pct = (x) => `${Math.round((Number(x) || 0) * 100)}%`;

// ---- task states
export const STATE_NAMES = ["released", "waiting", "queued", "no worker", "processing", "memory", "erred", "forgotten"];
export const STATE_COLORS = ["#9aa7b8", "#e0b341", "#e89a3c", "#c9733a", "#3d6df2", "#1f9d6b", "#d94452", "#5f6b7d"];
// The largest and smallest of f(x) over xs, by a loop: Math.max(...xs) passes every element
// as an argument and overflows the call stack on large arrays (a graph of 1M tasks).
export function maxOf(xs, f = (x) => x, init = -Infinity) { let m = init; for (const x of xs) { const v = f(x); if (v > m) m = v; } return m; }
export function minOf(xs, f = (x) => x, init = Infinity) { let m = init; for (const x of xs) { const v = f(x); if (v < m) m = v; } return m; }

export function prefixCounts(row) {
  const c = row.state_counts || [];
  const n = (i) => Number(c[i]) || 0;
  const pending = n(1) + n(2) + n(3);
  const completed = n(0) + n(5);
  return { released: n(0), waiting: n(1), queued: n(2), noWorker: n(3), processing: n(4), memory: n(5), erred: n(6),
           pending, completed, total: completed + n(4) + pending + n(6) };
}

// Colour of a prefix or span name: stable, from a hash of the text.
const FIXED = { optimize: "#8b5cf6", unpack_collections: "#0ea5e9", convert_legacy: "#f59e0b", repack_results: "#10b981",
                dask_order: "#ef4444", lower_graph: "#6366f1", serialize_tasks: "#ec4899", submit_graph: "#14b8a6" };
export function colorOf(name) {
  if (FIXED[name]) return FIXED[name];
  let x = 2166136261;
  for (let i = 0; i < name.length; i++) { x ^= name.charCodeAt(i); x = Math.imul(x, 16777619); }
  const hue = (x >>> 0) % 360;
  return `hsl(${hue} 62% 52%)`;
}
export function keyPrefix(key) {
  let k = String(key).replace(/^[("']+/, "");
  const words = k.split("-");
  let out = words[0];
  for (let i = 1; i < words.length; i++) {
    if (/^[A-Za-z]+$/.test(words[i])) out += "-" + words[i]; else break;
  }
  return out.replace(/['",\s].*$/, "");
}

// ---- the server contract
export const params = new URLSearchParams(location.search);
export const BASE = location.pathname.replace(/\/+$/, "");
export const REPLAY = params.has("replay") ? (params.get("replay") || "./demo-recording.ndjson") : null;
export const EMBED_DOCS = params.get("embed") === "docs";

export class ApiError extends Error {}

const REPLAY_FILES = { "/api/progress": "demo-progress.json", "/api/compression/prefixes": "demo-compression-prefixes.json",
                       "/api/transfers/prefixes": "demo-transfers-prefixes.json", "/api/transfers": "demo-transfers.json",
                       "/api/spans": "demo-spans.json" };

export async function api(path, signal) {
  let url = BASE + path;
  if (REPLAY) {
    const bare = path.split("?")[0];
    if (bare === "/api/spans" && !path.includes("worker=scheduler")) return { spans: [], workers_queried: 0 };
    if (REPLAY_FILES[bare]) url = new URL(REPLAY_FILES[bare], new URL(REPLAY, location.href)).href;
  }
  const r = await fetch(url, { signal, cache: "no-store" });
  if (!r.ok) { const e = new ApiError(`API error: ${r.status} ${r.statusText}`); e.status = r.status; throw e; }
  return r.json();
}
export const enc = encodeURIComponent;
export function query(path, pairs) {
  const parts = pairs.filter(([, v]) => v !== undefined && v !== null && v !== "").map(([k, v]) => `${k}=${enc(v)}`);
  return parts.length ? `${path}?${parts.join("&")}` : path;
}

// A polled source: fetches at once, then every interval; a tick is skipped while the
// previous request is out; each request times out after max(5 s, 4 intervals).
export class Poller {
  constructor({ label, interval, path, onData, onError }) {
    Object.assign(this, { label, interval, path, onData, onError });
    this.timer = null; this.busy = false; this.gen = 0; this.ctl = null;
  }
  start() { if (!this.timer) { this.tick(); if (this.interval) this.timer = setInterval(() => this.tick(), this.interval); } return this; }
  // The request in flight is dropped with its answer: a later start() asks again at once
  // instead of waiting on an answer nobody will see.
  stop() { clearInterval(this.timer); this.timer = null; this.drop(); }
  // Another request: nothing of the old one is shown once the first new answer comes.
  setPath(path) { if (path !== this.path) { this.path = path; this.drop(); this.tick(); } }
  drop() {
    this.gen++; this.busy = false;
    if (this.ctl) { this.ctl.abort(); this.ctl = null; }
  }
  async tick() {
    if (this.busy || !this.path) return;
    const path = typeof this.path === "function" ? this.path() : this.path;
    if (!path) return;
    this.busy = true;
    const gen = this.gen;
    const ctl = new AbortController();
    this.ctl = ctl;
    const limit = this.interval ? Math.max(5000, 4 * this.interval) : 0;
    let timedOut = false;
    const t = limit ? setTimeout(() => { timedOut = true; ctl.abort(); }, limit) : null;
    try {
      const data = await api(path, ctl.signal);
      if (gen === this.gen) this.onData(data);
    } catch (e) {
      if (gen === this.gen && this.onError) this.onError(timedOut ? new Error(`${this.label} timed out`) : e);
    } finally {
      clearTimeout(t);
      if (gen === this.gen) { this.busy = false; this.ctl = null; }
    }
  }
}

// ---- live state from the feed
export const CAP_EVENTS = 10000, CAP_SERIES = 3000, GAP_NS = 10e9;
export const S = {
  status: null, workers: [], tasks: [], schedEvents: [], clientEvents: [], phases: [], snapshots: [],
  schedSeries: [], clientSeries: [], latestClient: null, prefixes: [], graphGeneration: null, connected: false,
  updates: 0,
};
function capped(arr, cap) { return arr.length > cap ? arr.slice(arr.length - cap) : arr; }
function gapped(buffer, incoming) {
  if (!incoming.length || !buffer.length) return false;
  let first = Infinity, last = 0;
  for (const e of incoming) first = Math.min(first, e.start_ns);
  for (const e of buffer) last = Math.max(last, e.stop_ns);
  return first - last > GAP_NS;
}

const SUMS = ["nthreads", "cpu_percent", "memory_used", "gil_wait_pct", "occupancy", "spilled_bytes", "spill_bandwidth",
  "unspill_bandwidth", "device_write_bandwidth", "device_read_bandwidth", "waiting_count", "logical_send_bandwidth",
  "logical_recv_bandwidth", "send_count", "bytes_sent", "wire_bytes_sent", "exec_call_ns", "recv_wire_ns"];
export function snapshotOf(u) {
  const ts = u.scheduler_timeseries && u.scheduler_timeseries.length
    ? u.scheduler_timeseries[u.scheduler_timeseries.length - 1].timestamp_ns : Date.now() * 1e6;
  const s = { timestamp_ns: ts };
  for (const k of SUMS) s[k] = 0;
  let send = 0, recv = 0, extIn = 0, extOut = 0, backlog = 0, queue = 0, codec = 0, disk = 0;
  for (const w of u.workers) {
    for (const k of SUMS) s[k] += Number(w[k]) || 0;
    const ws = Math.max(0, w.send_bandwidth || 0), wr = Math.max(0, w.recv_bandwidth || 0);
    send += ws; recv += wr;
    extIn += Math.min(wr, Math.max(0, w.external_recv_bandwidth || 0));
    extOut += Math.min(ws, Math.max(0, w.external_send_bandwidth || 0));
    backlog += (w.inbound_in_flight_bytes || 0) + (w.transfer_send_serialized_bytes || 0) + (w.transfer_send_compressed_bytes || 0);
    queue += (w.send_queue_ns || 0) + (w.send_write_queue_ns || 0) + (w.recv_queue_ns || 0);
    codec += (w.serialize_ns || 0) + (w.compress_ns || 0) + (w.decompress_ns || 0) + (w.deserialize_ns || 0);
    disk += (w.cumulative_spill_write_ns || 0) + (w.cumulative_unspill_read_ns || 0);
  }
  Object.assign(s, { send, recv, extIn, extOut, total: send + recv, backlog, queue_ns: queue, codec_ns: codec, disk_ns: disk });
  s.prefixCompute = {};
  for (const p of u.prefixes || []) s.prefixCompute[p.name] = Math.max(0, p.cumulative_duration || 0);
  return s;
}

const listeners = new Set();
export function onUpdate(fn) { listeners.add(fn); return () => listeners.delete(fn); }
function notify() { for (const fn of listeners) { try { fn(); } catch (e) { console.error(e); } } }

export function applyUpdate(u) {
  const tasks = u.task_stream;
  let sched = u.scheduler_stream || [];
  if (tasks.length) {
    if (gapped(S.tasks, tasks)) { S.tasks = tasks.slice(); S.schedEvents = []; }
    else S.tasks = capped(S.tasks.concat(tasks), CAP_EVENTS);
  }
  if (sched.length) S.schedEvents = capped(S.schedEvents.concat(sched), CAP_EVENTS);
  const client = u.client_stream || [];
  if (client.length) {
    S.clientEvents = gapped(S.clientEvents, client) ? client.slice() : capped(S.clientEvents.concat(client), CAP_EVENTS);
  }
  if (u.workers.length) {
    S.snapshots.push(snapshotOf(u));
    if (S.snapshots.length > CAP_SERIES) S.snapshots.splice(0, S.snapshots.length - CAP_SERIES);
    S.schedSeries = capped(S.schedSeries.concat(u.scheduler_timeseries), CAP_SERIES);
  } else if (u.scheduler_timeseries) {
    S.schedSeries = capped(S.schedSeries.concat(u.scheduler_timeseries), CAP_SERIES);
  }
  S.clientSeries = capped(S.clientSeries.concat(u.client_timeseries || []), CAP_SERIES);
  if (u.status) S.status = u.status;
  S.workers = u.workers;
  S.phases = u.active_client_phases || [];
  S.latestClient = u.latest_client_metric ?? null;
  S.prefixes = u.prefixes || [];
  S.graphGeneration = u.graph_generation ?? null;
  S.connected = true;
  S.updates++;
  notify();
}

// ---- the feed: one WebSocket, reopened 1 s after every close.
let socket = null, retry = null;
export function feedUrl() {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}${BASE}/ws`;
}
export function connect() {
  if (socket) return;
  const ws = new WebSocket(feedUrl());
  socket = ws;
  ws.onopen = () => { S.connected = true; console.log("Dashboard WebSocket connected"); notify(); };
  ws.onmessage = (ev) => {
    let u;
    try { u = JSON.parse(ev.data); } catch (e) { console.error("Failed to parse dashboard update:", e); return; }
    applyUpdate(u);
  };
  ws.onerror = () => {};
  ws.onclose = () => {
    socket = null;
    S.connected = false;
    S.phases = [];
    console.log("Dashboard WebSocket disconnected, reconnecting...");
    notify();
    retry = setTimeout(() => { retry = null; connect(); }, 1000);
  };
}
window.addEventListener("pagehide", () => { clearTimeout(retry); if (socket) { socket.onclose = null; socket.close(); } });

// ---- replay of a recording: one update every 100 ms, from the start again at the end.
export async function startReplay() {
  try {
    const r = await fetch(REPLAY);
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    let bytes = new Uint8Array(await r.arrayBuffer());
    if (bytes[0] === 31 && bytes[1] === 139) {
      const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
      bytes = new Uint8Array(await new Response(stream).arrayBuffer());
    }
    const lines = new TextDecoder().decode(bytes).split("\n").filter((l) => l.trim());
    const updates = lines.map((l) => JSON.parse(l));
    if (!updates.length) return;
    S.connected = true;
    let i = 0;
    setInterval(() => { applyUpdate(updates[i]); i = (i + 1) % updates.length; }, 100);
    notify();
  } catch (e) {
    console.error("Failed to load replay recording:", e);
  }
}
