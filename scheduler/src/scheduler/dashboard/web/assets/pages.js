// The Progress, Graph, Scheduler, Transfers, Compression and Workers pages, and the worker
// detail view.
import { S, api, colorOf, enc, fill, fmtBytes, fmtDur, fmtInt, fmtNs, fmtRate, h, keyPrefix, maxOf, minOf, pct, prefixCounts, query,
         Poller, STATE_COLORS } from "./core.js";

const CODECS = ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"];
import { hideTip, lineChart, prepare, selectable, showTip, Timeline } from "./charts.js";
import { last, mean, rateSeries, schedulerSeries } from "./derive.js";
import { UI, go, logLines, openLogs, openTask, openWorker, requestRender } from "./app.js";

const card = (k, v, s) => h("div", { class: "card" }, h("div", { class: "k" }, k), h("div", { class: "v" }, v), s ? h("div", { class: "s" }, s) : null);
const errorLine = (prefix, e) => (e ? h("div", { class: "error" }, prefix + e.message) : null);

// A sortable table: cols [{ key, label, num, fmt, get }]
function sortable(cols, rows, state, onRow) {
  const sorted = rows.slice();
  if (state.key) {
    const c = cols.find((x) => x.key === state.key);
    sorted.sort((a, b) => { const x = c.get(a), y = c.get(b); return (x < y ? -1 : x > y ? 1 : 0) * (state.desc ? -1 : 1); });
  }
  return h("table", null,
    h("tr", null, cols.map((c) => h("th", { class: c.num ? "num" : "", onclick: () => { if (state.key === c.key) state.desc = !state.desc; else { state.key = c.key; state.desc = true; } requestRender(); } },
      c.label, state.key === c.key ? (state.desc ? " ▾" : " ▴") : ""))),
    sorted.map((r) => h("tr", { class: onRow ? "click" : "", onclick: onRow ? () => onRow(r) : null },
      cols.map((c) => h("td", { class: c.num ? "num" : "mono" }, (c.fmt || String)(c.get(r)))))));
}
function hbars(items, fmt, onclick) {
  const max = Math.max(1e-12, ...items.map((i) => i.value));
  return h("div", { class: "bars" }, items.map((i) => h("div", { class: "barrow", onclick: onclick ? () => onclick(i) : null, title: i.title },
    h("span", { class: "label" }, i.label), h("span", { class: "track" }, h("span", { style: { width: `${(i.value / max) * 100}%`, background: colorOf(i.label) } })),
    h("span", { class: "val" }, fmt(i.value)))));
}

// ---- Progress
function progressPage() {
  let stats = null, statsErr = null, tasks = null, tasksErr = null, stateFilter = "All";
  const FILTERS = { All: null, "In memory": "Memory", Processing: "Processing", Released: "Released", Pending: "Waiting,Queued,NoWorker", Erred: "Erred" };
  const sort = { key: null, desc: true };
  const headSub = h("span", { class: "sub" }), selected = h("span", { class: "right" });
  const summary = h("div", { class: "cards" }), resident = h("div"), spent = h("div"), structure = h("canvas"), table = h("div"), taskList = h("div"), filters = h("div", { class: "row" });
  const tasksPath = () => query("/api/tasks", [["limit", "20"], ["prefix", UI.progressPrefix], ["state", FILTERS[stateFilter]]]);
  const progressPoll = new Poller({ label: "Progress refresh", interval: 1000, path: "/api/progress", onData: (d) => { stats = d; statsErr = null; requestRender(); }, onError: (e) => { statsErr = e; requestRender(); } }).start();
  const tasksPoll = new Poller({ label: "Task refresh", interval: 2000, path: tasksPath(), onData: (d) => { tasks = d; tasksErr = null; requestRender(); }, onError: (e) => { tasksErr = e; requestRender(); } }).start();
  const el = h("div", { class: "col" },
    h("section", { class: "panel" }, h("h2", null, "Progress", headSub, selected), summary),
    h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Resident in memory"), resident), h("section", { class: "panel" }, h("h2", null, "Time spent"), spent)),
    h("section", { class: "panel" }, h("h2", null, "Structure", h("span", { class: "right" }, h("button", { onclick: () => go("graph") }, "Open full graph →"))), structure),
    h("section", { class: "panel" }, h("h2", null, "Prefixes"), table),
    h("section", { class: "panel" }, h("h2", null, "Tasks"), filters, taskList));
  return {
    el,
    unmount() { progressPoll.stop(); tasksPoll.stop(); },
    render() {
      tasksPoll.setPath(tasksPath());
      const rows = S.prefixes.filter((p) => prefixCounts(p).total > 0);
      fill(headSub, `${rows.length} task group${rows.length === 1 ? "" : "s"}`);
      fill(selected, UI.progressPrefix ? [h("b", null, UI.progressPrefix), h("button", { onclick: () => { UI.progressPrefix = null; requestRender(); } }, "Clear prefix selection")] : []);
      const chosen = UI.progressPrefix ? rows.filter((p) => p.name === UI.progressPrefix) : rows;
      const t = { completed: 0, total: 0, released: 0, memory: 0, processing: 0, pending: 0, erred: 0 };
      for (const p of chosen) { const c = prefixCounts(p); for (const k of Object.keys(t)) t[k] += c[k]; }
      const threads = S.workers.reduce((a, w) => a + (w.nthreads || 0), 0);
      const remaining = chosen.reduce((a, p) => a + (p.time_remaining > 0 ? p.time_remaining : 0), 0);
      const anyRemaining = chosen.some((p) => p.time_remaining > 0);
      fill(summary,
        card(UI.progressPrefix || "Overall progress", t.total ? pct(t.completed / t.total) : "0%", `${fmtInt(t.completed)} / ${fmtInt(t.total)} tasks complete`),
        card("Data processed", fmtBytes(chosen.reduce((a, p) => a + (p.cumulative_bytes || 0), 0))),
        card("In memory", fmtBytes(chosen.reduce((a, p) => a + (p.memory_bytes || 0), 0))),
        card("ETA", anyRemaining ? fmtDur(threads ? remaining / threads : remaining) : "—"),
        h("div", { class: "card", style: { gridColumn: "1 / -1" } }, h("div", { class: "track", style: { height: "14px" } },
          [["released", 0], ["memory", 5], ["processing", 4], ["pending", 1], ["erred", 6]].map(([k, i]) => h("span", { style: { width: `${t.total ? (t[k] / t.total) * 100 : 0}%`, background: STATE_COLORS[i] }, title: `${k}: ${t[k]}` })))));
      fill(resident, hbars(rows.filter((p) => p.memory_bytes > 0).sort((a, b) => b.memory_bytes - a.memory_bytes).slice(0, 12).map((p) => {
        const c = prefixCounts(p);
        return { label: p.name, value: p.memory_bytes, title: `Tasks: ${c.memory}\nAvg / task: ${fmtBytes(c.memory ? p.memory_bytes / c.memory : 0)}` };
      }), fmtBytes, (i) => { UI.progressPrefix = i.label; requestRender(); }));
      fill(spent, hbars(rows.filter((p) => p.cumulative_duration > 0).sort((a, b) => b.cumulative_duration - a.cumulative_duration).slice(0, 12)
        .map((p) => ({ label: p.name, value: p.cumulative_duration })), fmtDur, (i) => { UI.progressPrefix = i.label; requestRender(); }));
      drawStructure(structure, rows, stats);
      const order = new Map(rows.map((p, i) => [p.name, i]));
      fill(table, sortable([
        { key: "order", label: "Order", num: true, get: (p) => order.get(p.name) },
        { key: "name", label: "Prefix", get: (p) => p.name },
        { key: "progress", label: "Progress", num: true, get: (p) => { const c = prefixCounts(p); return c.total ? c.completed / c.total : 0; }, fmt: pct },
        { key: "avg", label: "Avg duration", num: true, get: (p) => p.duration_average, fmt: (v) => (v > 0 ? fmtDur(v) : "—") },
        { key: "compute", label: "Compute", num: true, get: (p) => p.cumulative_duration, fmt: fmtDur },
        { key: "data", label: "Data", num: true, get: (p) => p.cumulative_bytes, fmt: fmtBytes },
        { key: "size", label: "Avg in memory", num: true, get: (p) => { const c = prefixCounts(p); return c.memory ? p.memory_bytes / c.memory : 0; }, fmt: fmtBytes },
        { key: "eta", label: "Remaining", num: true, get: (p) => p.time_remaining, fmt: (v) => (v > 0 ? fmtDur(v) : "—") },
      ], rows, sort, (p) => { UI.progressPrefix = p.name; requestRender(); }));
      fill(filters, Object.keys(FILTERS).map((f) => h("button", { class: f === stateFilter ? "active" : "", onclick: () => { stateFilter = f; tasks = null; requestRender(); } }, f)));
      fill(taskList, errorLine("Task refresh failed: ", tasksErr), errorLine("Progress refresh failed: ", statsErr),
        !tasks ? null : tasks.tasks.length === 0 ? h("div", { class: "muted" }, "No matching tasks.") :
          [h("ul", { class: "plain" }, tasks.tasks.map((t) => h("li", { class: "link", onclick: () => openTask(t.key) }, `${t.key} · ${fmtBytes(t.nbytes)} · ${t.state}`))),
           tasks.total_matching > tasks.tasks.length ? h("div", { class: "muted" }, `${fmtInt(tasks.total_matching - tasks.tasks.length)} more tasks`) : null]);
    },
  };
}
function drawStructure(canvas, rows, stats) {
  const { ctx, w, h: ht } = prepare(canvas, 180);
  const names = rows.map((p) => p.name), on = new Set(names);
  const deps = (stats && stats.prefix_stats) || {};
  const depth = new Map(names.map((n) => [n, 0]));
  for (let pass = 0; pass < names.length; pass++)
    for (const n of names) for (const d of Object.keys((deps[n] && deps[n].dependents) || {}))
      if (on.has(d) && depth.get(d) <= depth.get(n) && depth.get(n) < names.length) depth.set(d, depth.get(n) + 1);
  const cols = new Map();
  for (const n of names) { const d = depth.get(n); if (!cols.has(d)) cols.set(d, []); cols.get(d).push(n); }
  const ncol = Math.max(1, cols.size), pos = new Map();
  for (const [d, ns] of cols) ns.forEach((n, i) => pos.set(n, [40 + (d * (w - 80)) / Math.max(1, ncol - 1), 20 + ((i + 0.5) * (ht - 40)) / ns.length]));
  ctx.strokeStyle = "rgba(120,130,150,.5)";
  for (const n of names) for (const d of Object.keys((deps[n] && deps[n].dependents) || {})) if (pos.has(d)) {
    const [x0, y0] = pos.get(n), [x1, y1] = pos.get(d);
    ctx.beginPath(); ctx.moveTo(x0, y0); ctx.bezierCurveTo((x0 + x1) / 2, y0, (x0 + x1) / 2, y1, x1, y1); ctx.stroke();
  }
  const maxc = Math.max(1e-9, ...rows.map((p) => p.cumulative_duration || 0));
  ctx.font = "11px system-ui, sans-serif";
  for (const p of rows) {
    const [x, y] = pos.get(p.name), r = 4 + 10 * Math.sqrt((p.cumulative_duration || 0) / maxc);
    ctx.beginPath(); ctx.arc(x, y, r, 0, 7); ctx.fillStyle = colorOf(p.name); ctx.fill();
    ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--ink"); ctx.fillText(p.name, x + r + 3, y + 4);
  }
}

// ---- Graph
// Above DENSE tasks the nodes are drawn as pixels; at most about EDGE_CAP edges are drawn.
const DENSE = 50000, EDGE_CAP = 200000;
// A CSS colour as one pixel of ImageData (bytes R, G, B, A in memory).
const rgbaCanvas = document.createElement("canvas");
function rgba(css) {
  const c = rgbaCanvas.getContext("2d", { willReadFrequently: true });
  c.clearRect(0, 0, 1, 1); c.fillStyle = css; c.fillRect(0, 0, 1, 1);
  return new Uint32Array(c.getImageData(0, 0, 1, 1).data.buffer)[0];
}
function graphPage() {
  let graph = null, err = null, coords = null, byPrefix = false, edges = true, loadedAt = 0, cursor = 0, loading = false;
  let polling = false, closed = false;
  const canvas = h("canvas"), headSub = h("span", { class: "sub" }), msg = h("div", { class: "muted" }, "Loading graph…");
  const colorBtn = h("button", { onclick: () => { byPrefix = !byPrefix; draw(); } }, "Colour: state");
  const edgeBtn = h("button", { class: "active", onclick: () => { edges = !edges; edgeBtn.classList.toggle("active", edges); draw(); } }, "Edges");
  let view = { x: 0, y: 0, k: 1 };
  const GC = ["#9aa7b8", "#e0b341", "#e89a3c", "#c9733a", "#3d6df2", "#1f9d6b", "#d94452", "#5f6b7d"];
  async function load() {
    if (loading) return;
    loading = true; loadedAt = Date.now();
    try {
      graph = await api("/api/graph"); err = null; cursor = graph.cursor; layout();
    } catch (e) { err = e; if (!closed) setTimeout(() => { if (!closed) load(); }, 2000); }
    loading = false; draw();
  }
  function layout() {
    const n = graph.keys.length, col = new Float64Array(n), row = new Float64Array(n), ndeps = new Uint32Array(n);
    const ip = graph.dep_indptr, ix = graph.dep_indices, taken = new Map();
    for (let i = 0; i < n; i++) for (let j = ip[i]; j < ip[i + 1]; j++) ndeps[ix[j]]++;
    let nextRoot = 0;
    for (let i = 0; i < n; i++) {
      let c = -1, wsum = 0, rsum = 0;
      for (let j = ip[i]; j < ip[i + 1]; j++) { const d = ix[j]; if (d < i) { c = Math.max(c, col[d]); const wgt = Math.max(1, ndeps[d]); wsum += wgt; rsum += row[d] * wgt; } }
      if (c < 0) { col[i] = 0; row[i] = nextRoot++; }
      else { col[i] = c + 1; let r = rsum / wsum; const key = `${col[i]}:${r.toFixed(3)}`; if (taken.has(key)) r = taken.get(key) + 0.1; taken.set(`${col[i]}:${(rsum / wsum).toFixed(3)}`, r); row[i] = r; }
    }
    // Nothing but roots: a grid reads better than one long column.
    if (n > 1 && col.every((c) => c === 0)) { const g = Math.ceil(Math.sqrt(n)); for (let i = 0; i < n; i++) { col[i] = i % g; row[i] = Math.floor(i / g); } }
    coords = { col, row, maxc: maxOf(col, undefined, 1), maxr: maxOf(row, undefined, 1) };
  }
  function draw() {
    const { ctx, w, h: ht } = prepare(canvas, Math.max(300, innerHeight - 220));
    colorBtn.textContent = byPrefix ? "Colour: prefix" : "Colour: state";
    if (err && !graph) { fill(msg, err.message || "Failed to load graph"); return; }
    if (!graph) return;
    fill(headSub, `${fmtInt(graph.keys.length)} tasks`);
    if (!graph.keys.length) { fill(msg, "No tasks in the graph."); return; }
    fill(msg, err ? `Failed to load graph: ${err.message}` : "");
    const { col, row, maxc, maxr } = coords, n = graph.keys.length;
    const X = (i) => view.x + view.k * (20 + (col[i] / maxc) * (w - 40)), Y = (i) => view.y + view.k * (20 + (row[i] / maxr) * (ht - 40));
    if (edges) {
      // At most about EDGE_CAP lines a frame: past that they only paint the canvas grey.
      const stride = Math.max(1, Math.ceil(graph.dep_indices.length / EDGE_CAP));
      let e = 0;
      ctx.strokeStyle = "rgba(120,130,150,.35)"; ctx.beginPath();
      for (let i = 0; i < n; i++) {
        const a = graph.dep_indptr[i], b = graph.dep_indptr[i + 1], k = Math.max(1, Math.ceil((b - a) / 16));
        for (let j = a; j < b; j += k) { if (e++ % stride) continue; const d = graph.dep_indices[j]; ctx.moveTo(X(d), Y(d)); ctx.lineTo(X(i), Y(i)); }
      }
      ctx.stroke();
    }
    const colour = (i) => (byPrefix ? colorOf(graph.prefix_names[graph.prefix[i]] || "") : GC[graph.state[i]] || "#999");
    if (n > DENSE) {
      // One 2×2 dot per task written straight into the pixels: where tasks outnumber pixels the
      // last one drawn shows, and a million tasks draw in one pass instead of a million fills.
      const dpr = window.devicePixelRatio || 1, W = canvas.width, H = canvas.height;
      const img = ctx.getImageData(0, 0, W, H), px = new Uint32Array(img.data.buffer), packed = new Map();
      for (let i = 0; i < n; i++) {
        const x = Math.round(X(i) * dpr), y = Math.round(Y(i) * dpr);
        if (x < 0 || y < 0 || x + 1 >= W || y + 1 >= H) continue;
        const c = colour(i);
        let v = packed.get(c);
        if (v === undefined) packed.set(c, (v = rgba(c)));
        px[y * W + x] = px[y * W + x + 1] = px[(y + 1) * W + x] = px[(y + 1) * W + x + 1] = v;
      }
      ctx.putImageData(img, 0, 0);
    } else {
      const r = Math.max(1.5, Math.min(5, 2 * view.k));
      for (let i = 0; i < n; i++) { ctx.fillStyle = colour(i); ctx.fillRect(X(i) - r, Y(i) - r, 2 * r, 2 * r); }
    }
    let hoverAt = 0;
    canvas.onmousemove = (ev) => {
      // Finding the nearest task walks them all: on a large graph, at most every 100 ms.
      if (n > DENSE) { const now = performance.now(); if (now - hoverAt < 100) return; hoverAt = now; }
      const i = nearest(ev.offsetX, ev.offsetY, X, Y);
      if (i >= 0) showTip(ev, `${graph.keys[i]}\n${["Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"][graph.state[i]]}`); else hideTip();
    };
    canvas.onclick = (ev) => { const i = nearest(ev.offsetX, ev.offsetY, X, Y); if (i >= 0) openTask(graph.keys[i]); };
  }
  function nearest(x, y, X, Y) { let best = -1, bd = 64; for (let i = 0; i < graph.keys.length; i++) { const d = (X(i) - x) ** 2 + (Y(i) - y) ** 2; if (d < bd) { bd = d; best = i; } } return best; }
  canvas.addEventListener("wheel", (ev) => { ev.preventDefault(); const f = ev.deltaY > 0 ? 0.8 : 1.25; view = { k: view.k * f, x: ev.offsetX - (ev.offsetX - view.x) * f, y: ev.offsetY - (ev.offsetY - view.y) * f }; draw(); }, { passive: false });
  let drag = null;
  canvas.addEventListener("mousedown", (ev) => { drag = [ev.clientX, ev.clientY, view.x, view.y]; });
  window.addEventListener("mouseup", () => { drag = null; });
  canvas.addEventListener("mousemove", (ev) => { if (drag) { view = { ...view, x: drag[2] + ev.clientX - drag[0], y: drag[3] + ev.clientY - drag[1] }; draw(); } });
  // One poll at a time: on a slow scheduler they would overlap and land out of order.
  const transitions = setInterval(async () => {
    if (document.hidden || !graph || loading || polling) return;
    polling = true;
    try {
      const t = await api(`/api/graph/transitions?since=${cursor}`);
      if (closed || loading) return;
      if (t.dropped) { load(); return; }
      cursor = t.cursor;
      const index = graph.index || (graph.index = new Map(graph.keys.map((k, i) => [k, i])));
      t.keys.forEach((k, j) => { const i = index.get(k); if (i !== undefined) graph.state[i] = t.states[j]; });
      if (t.keys.length) draw();
    } catch { /* the next poll tries again */ } finally { polling = false; }
  }, 150);
  const onVisible = () => { if (!document.hidden) load(); };
  document.addEventListener("visibilitychange", onVisible);
  load();
  return {
    el: h("section", { class: "panel" }, h("h2", null, "Graph", headSub, h("span", { class: "right" }, colorBtn, edgeBtn,
      h("span", { class: "muted" }, "Legend: "), ["Waiting", "Processing", "Memory", "Erred"].map((s, i) => h("span", { style: { color: GC[[1, 4, 5, 6][i]] } }, "■ ", s, " ")))), msg, canvas),
    render() { if (graph && S.graphGeneration !== null && S.graphGeneration !== graph.generation && Date.now() - loadedAt > 3000 && !document.hidden) load(); },
    unmount() { closed = true; clearInterval(transitions); document.removeEventListener("visibilitychange", onVisible); },
  };
}

// ---- span timelines (Scheduler page, worker detail, Transfers page)
// Polls every 750 ms for spans newer than the newest seen, keeping at most 50,000; given a
// fixed window (setWindow), stops polling and fetches that window once, paging backwards.
const SPAN_PAGE = 5000, SPAN_CAP = 50000;
function spanSource(params, onChange) {
  let spans = new Map(), maxId = 0, busy = false, err = null, paused = false, window_ = null, gen = 0, queried = null;
  const keep = (list) => {
    for (const s of list) { spans.set(s.span_id, s); maxId = Math.max(maxId, s.span_id); }
    if (spans.size > SPAN_CAP) spans = new Map([...spans].slice(spans.size - SPAN_CAP));
  };
  const timer = setInterval(async () => {
    if (busy || paused || window_) return;
    busy = true;
    const g = gen;
    try {
      const d = await api(query("/api/spans", [...params, ["limit", String(SPAN_PAGE)], ["min_span_id", maxId || null]]));
      if (g === gen) { keep(d.spans || []); queried = d.workers_queried ?? null; err = null; onChange(); }
    } catch (e) { if (g === gen) { err = e; onChange(); } }
    busy = false;
  }, 750);
  async function fetchWindow([start, end]) {
    const g = ++gen;
    spans = new Map(); maxId = 0; err = null;
    let upper = Math.floor(end);
    try {
      while (spans.size < SPAN_CAP) {
        const d = await api(query("/api/spans", [...params, ["limit", String(SPAN_PAGE)], ["start_ns", String(Math.floor(start))], ["end_ns", String(upper)]]));
        if (g !== gen) return;
        const page = d.spans || [];
        queried = d.workers_queried ?? null;
        keep(page);
        onChange();
        if (page.length < SPAN_PAGE) break;
        const earliest = minOf(page, (x) => x.start_ns);
        if (earliest <= start) break;
        upper = earliest - 1;
      }
    } catch (e) { if (g === gen) { err = e; onChange(); } }
  }
  return {
    get spans() { return [...spans.values()]; }, get err() { return err; },
    // How many workers the latest answer asked (null before the first answer).
    get queried() { return queried; },
    stop() { clearInterval(timer); gen++; }, pause(p) { paused = p; },
    // A window [start_ns, end_ns] to fetch once, or null to go back to polling.
    setWindow(w) {
      if (w === window_ || (w && window_ && w[0] === window_[0] && w[1] === window_[1])) return;
      window_ = w; gen++; spans = new Map(); maxId = 0;
      if (w) fetchWindow(w);
    },
  };
}

function schedulerPage() {
  const cards = h("div", { class: "cards" }), chart = h("canvas"), memChart = h("canvas"), memCards = h("div", { class: "cards" });
  const where = h("div"), breakdown = h("div"), eyebrow = h("span", { class: "sub" }), laneCanvas = h("canvas");
  const tl = new Timeline(laneCanvas);
  const src = spanSource([["worker", "scheduler"], ["name", "scheduler."]], requestRender);
  return {
    el: h("div", { class: "col" },
      h("section", { class: "panel" }, h("h2", null, "Throughput"), cards, chart),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Where the loop spends time"), where),
        h("section", { class: "panel" }, h("h2", null, "Memory"), memCards, memChart)),
      h("section", { class: "panel" }, h("h2", null, "Span timeline", h("span", { class: "right" }, h("button", { onclick: () => tl.reset() }, "Reset"))), laneCanvas),
      h("section", { class: "panel" }, h("h2", null, "Span breakdown", eyebrow), breakdown)),
    unmount() { src.stop(); },
    render() {
      const s = schedulerSeries();
      const thr = s.map((p) => p.throughput), busy = s.map((p) => p.busy);
      const avgT = mean(thr), avgB = mean(busy), ceiling = avgT / Math.max(avgB, 0.01);
      fill(cards, card("Throughput", `${mean(last(thr, 5)).toFixed(1)}/s`, "tasks completed per second"),
        card("Busy", pct(mean(last(busy, 5))), `avg ${Math.round(avgB * 100)}% · OS ${Math.round(mean(last(s.map((p) => p.cpu), 5)))}%`),
        card("Avg throughput", `${avgT.toFixed(1)}/s`), card("Ceiling", `${ceiling.toFixed(1)}/s`), card("Headroom", pct(ceiling > 0 ? Math.max(0, 1 - avgT / ceiling) : 0)));
      lineChart(chart, [{ label: "tasks/s", color: "#1f9d6b", fill: true, points: s.map((p) => [p.t, p.smoothThroughput]) }], { height: 140, fmt: (v) => v.toFixed(0) });
      const mem = s.map((p) => p.memory);
      fill(memCards, card("Memory", fmtBytes(mean(last(mem, 5)))), card("Peak", fmtBytes(Math.max(0, ...mem))), card("Total", fmtBytes(S.status ? S.status.memory_total : 0)));
      lineChart(memChart, [{ label: "RSS", color: "#8b5cf6", fill: true, points: s.map((p) => [p.t, p.memory]) }], { height: 120, fmt: fmtBytes });
      const spans = src.spans.filter((x) => x.name !== "scheduler.metrics");
      const cats = new Map();
      for (const x of spans) {
        const c = x.name.replace(/^scheduler\./, "");
        const e = cats.get(c) || { calls: 0, tasks: 0, total: 0 };
        e.calls++; e.tasks += x.count || 0; e.total += x.duration_ns || 0; cats.set(c, e);
      }
      const list = [...cats].sort((a, b) => b[1].total - a[1].total), top = list.length ? list[0][1].total : 1;
      const t0 = minOf(spans, (x) => x.start_ns), t1 = maxOf(spans, (x) => x.end_ns);
      fill(eyebrow, spans.length ? `covering ${fmtNs(t1 - t0)}` : "");
      fill(where, hbars(list.slice(0, 10).map(([c, e]) => ({ label: c, value: e.total / 1e9 })), fmtDur));
      fill(breakdown, errorLine("", src.err), h("table", null, h("tr", null, ["Category", "calls", "tasks", "avg", "avg / task", "total", "share"].map((c) => h("th", null, c))),
        list.map(([c, e]) => h("tr", null, h("td", { class: "mono" }, c), h("td", { class: "num" }, fmtInt(e.calls)), h("td", { class: "num" }, fmtInt(e.tasks)),
          h("td", { class: "num" }, fmtNs(e.total / e.calls)), h("td", { class: "num" }, e.tasks ? fmtNs(e.total / e.tasks) : "—"),
          h("td", { class: "num" }, fmtNs(e.total)), h("td", { class: "num" }, pct(e.total / top))))));
      const names = [...new Set(spans.map((x) => x.name))].sort((a, b) => (cats.get(b.replace(/^scheduler\./, "")).total - cats.get(a.replace(/^scheduler\./, "")).total));
      const lanes = names.slice(0, 11).concat(names.length > 11 ? ["other"] : []);
      const laneOf = (n) => (lanes.includes(n) ? n : "other");
      tl.set(spans.map((x) => ({ lane: laneOf(x.name), start: x.start_ns, stop: x.end_ns, color: colorOf(x.name),
        info: `${x.name}\n${fmtNs(x.duration_ns)}${x.count ? ` · ${x.count} tasks` : ""}` })), lanes, spans.length ? [t0, t1] : null);
    },
  };
}

// ---- Transfers
const SIZE_BINS = [["4 KiB", 4 << 10], ["16 KiB", 16 << 10], ["64 KiB", 64 << 10], ["256 KiB", 256 << 10], ["1 MiB", 1 << 20], ["4 MiB", 4 << 20],
  ["16 MiB", 16 << 20], ["64 MiB", 64 << 20], ["256 MiB", 256 << 20], ["1 GiB", 1 << 30]];
// Transfer stages in wire order: the span name each is drawn from.
const STAGES = [["serialize", "tcp.send.serialize"], ["send queue", "tcp.send.queue"], ["compress", "tcp.send.compress"],
  ["write queue", "tcp.send.write_queue"], ["write", "tcp.send.write"], ["wire+read", "worker.transfer.recv"], ["read", "tcp.recv.read"],
  ["recv queue", "tcp.recv.queue"], ["decompress", "tcp.recv.decompress"], ["deserialize", "worker.deserialize"]];
const metaOf = (s) => Object.fromEntries((s.metadata || []).map(([k, v]) => [k, v]));
// A message's size: its uncompressed bytes, else its compressed bytes, else its count.
function messageBytes(s) {
  const m = metaOf(s);
  const v = Number(m.uncompressed_bytes ?? m.compressed_bytes ?? s.count);
  return Number.isFinite(v) ? v : 0;
}
// Received transfers binned by size (the first bin at or above the size; above 1 GiB the last).
function sizeBins(spans) {
  const bins = SIZE_BINS.map(([label]) => ({ label, msgs: 0, keys: 0, bytes: 0, keyBytes: 0, secs: 0 }));
  const at = (b) => { const i = SIZE_BINS.findIndex(([, lim]) => b <= lim); return i < 0 ? bins.length - 1 : i; };
  for (const s of spans) {
    if (s.name !== "worker.transfer.recv") continue;
    const bytes = messageBytes(s), nkeys = Math.max(1, (s.keys || []).length), secs = Math.max(0, s.duration_ns ?? s.end_ns - s.start_ns) / 1e9;
    const m = bins[at(bytes)]; m.msgs++; m.bytes += bytes; m.secs += secs;
    const k = bins[at(bytes / nkeys)]; k.keys += nkeys; k.keyBytes += bytes;
  }
  return bins;
}

function transfersPage() {
  let prefixes = null, inflight = null, comp = null, err = null, selection = null, worker = null, netGeom = null;
  const opts = (label, path, set) => new Poller({ label, interval: 1000, path, onData: (d) => { set(d); err = null; requestRender(); }, onError: (e) => { err = e; requestRender(); } }).start();
  const polls = [opts("Transfer refresh", "/api/transfers/prefixes", (d) => (prefixes = d)), opts("Transfer refresh", "/api/transfers?limit=15", (d) => (inflight = d)),
    opts("Compression refresh", "/api/compression/prefixes", (d) => (comp = d))];
  let src = null;
  const headline = h("div", { class: "cards" }), net = h("canvas", { class: "net-history" }), moved = h("div"), timeBars = h("div"), cvt = h("canvas"), backlogChart = h("canvas"), backlogLine = h("div", { class: "muted" }), table = h("div"), flight = h("div"), compSum = h("div");
  const selLine = h("div", { class: "row" }), workerSel = h("select", { "aria-label": "Transfer worker", onchange: () => { worker = workerSel.value; src && src.stop(); src = null; requestRender(); } });
  const sizesEl = h("div"), pipeCanvas = h("canvas"), stageEl = h("div"), pipeErr = h("div");
  const pipe = new Timeline(pipeCanvas);
  const sort = { key: "logical", desc: true };
  selectable(net, () => netGeom, (w) => { selection = w; requestRender(); });
  return {
    el: h("div", { class: "col" },
      h("section", { class: "panel" }, h("h2", null, "Network history", h("span", { class: "sub" }, "peak aggregate NIC · send + recv across workers")), headline, net, selLine,
        h("div", { class: "muted" }, "inter-worker is aggregate worker NIC traffic, so worker-to-worker bytes appear at both endpoints")),
      h("div", { class: "grid2" }, h("section", { class: "panel prefixes-moved" }, h("h2", null, "Prefixes by data moved"), moved), h("section", { class: "panel" }, h("h2", null, "Prefixes by transfer time"), timeBars)),
      h("section", { class: "panel compute-transfers" }, h("h2", null, "Compute vs transfers"), cvt, backlogChart, backlogLine),
      h("section", { class: "panel transfer-sizes" }, h("h2", null, "Transfer sizes", h("span", { class: "right" }, workerSel)), sizesEl),
      h("section", { class: "panel pipeline" }, h("h2", null, "Pipeline microscope", h("span", { class: "right" }, h("button", { onclick: () => pipe.reset() }, "Reset"))), pipeErr, pipeCanvas,
        h("h4", null, "Pipeline stage costs"), stageEl),
      h("section", { class: "panel" }, h("h2", null, "Per-prefix transfer costs"), table),
      h("section", { class: "panel" }, h("h2", null, "Compression", h("span", { class: "right" }, h("button", { onclick: () => go("compression") }, "Open →"))), compSum),
      h("section", { class: "panel" }, h("h2", null, "In flight now"), flight)),
    unmount() { polls.forEach((p) => p.stop()); if (src) src.stop(); },
    render() {
      const snaps = S.snapshots, peak = Math.max(0, ...snaps.map((s) => s.total));
      const inWin = (t) => !selection || (t >= selection[0] && t <= selection[1]);
      const shown = snaps.filter((s) => inWin(s.timestamp_ns));
      const active = shown.filter((s) => s.total > 0), rs = rateSeries().filter((p) => inWin(p.t));
      const lastRate = rs[rs.length - 1];
      fill(headline, card("Peak", fmtRate(peak), "peak aggregate NIC · send + recv across workers"),
        card("Avg worker BW", fmtRate(active.length && S.workers.length ? mean(active.map((s) => s.total)) / S.workers.length : 0), "while active"),
        card("Recent total", fmtBytes(shown.length > 1 ? Math.max(0, shown[shown.length - 1].wire_bytes_sent - shown[0].wire_bytes_sent) : 0), selection ? "selected window" : "retained history"),
        card("All-time wire", fmtBytes(snaps.length ? snaps[snaps.length - 1].wire_bytes_sent : 0), "Molvex transfers"),
        card("Wire+read/msg", lastRate && lastRate.msgs ? fmtDur(lastRate.wireCores / lastRate.msgs) : "—", "not pure latency"));
      netGeom = lineChart(net, [{ label: "incoming", color: "#0ea5e9", points: snaps.map((s) => [s.timestamp_ns, s.extIn]) },
        { label: "outgoing", color: "#e5484d", points: snaps.map((s) => [s.timestamp_ns, s.extOut]) },
        { label: "inter-worker", color: "#3d6df2", points: snaps.map((s) => [s.timestamp_ns, Math.max(0, s.total - s.extIn - s.extOut)]) }], { stack: true, height: 150, fmt: fmtRate, band: selection });
      fill(selLine, selection ? [h("span", { class: "muted" }, "Network history selection: "), h("b", null, `${fmtNs(selection[1] - selection[0])} window`),
        h("button", { onclick: () => { selection = null; requestRender(); } }, "Clear selection")] : h("span", { class: "muted" }, "Drag across the chart to select a window."));
      lineChart(cvt, [{ label: "compute cores", color: "#1f9d6b", points: rs.map((p) => [p.t, p.compute]) }, { label: "transfer cores", color: "#e5484d", points: rs.map((p) => [p.t, p.transferCores]) },
        { label: "disk cores", color: "#f08c00", points: rs.map((p) => [p.t, p.diskCores]) }], { height: 140, fmt: (v) => v.toFixed(1) });
      lineChart(backlogChart, [{ label: "transfer backlog", color: "#8b5cf6", fill: true, points: rs.map((p) => [p.t, p.backlog]) }], { height: 90, fmt: fmtBytes });
      fill(backlogLine, lastRate ? `${fmtInt(lastRate.waiting)} tasks waiting · ${fmtBytes(lastRate.backlog)} transfer backlog` : "");
      const rows = (prefixes && prefixes.prefixes) || [];
      const ttime = (r) => (r.send_queue_ns + r.send_write_queue_ns + r.recv_queue_ns + r.send_serialize_ns + r.send_compress_ns + r.recv_decompress_ns + r.recv_deserialize_ns + r.recv_wire_ns) / 1e9;
      fill(moved, hbars(rows.slice().sort((a, b) => b.send_logical_bytes - a.send_logical_bytes).slice(0, 10).map((r) => ({ label: r.prefix, value: r.send_logical_bytes })), fmtBytes));
      fill(timeBars, hbars(rows.slice().sort((a, b) => ttime(b) - ttime(a)).slice(0, 10).map((r) => ({ label: r.prefix, value: ttime(r) })), fmtDur));

      // The worker whose transfers are looked at: the chosen one, else the one that received most.
      const byRecv = S.workers.slice().sort((a, b) => (b.bytes_received || 0) - (a.bytes_received || 0));
      if (!worker || !S.workers.some((w) => w.address === worker)) worker = byRecv.length ? byRecv[0].address : null;
      if (workerSel.options.length !== S.workers.length || workerSel.value !== worker)
        fill(workerSel, S.workers.map((w) => h("option", { value: w.address, selected: w.address === worker }, w.address)));
      if (worker && !src) src = spanSource([["worker", worker]], requestRender);
      if (src) src.setWindow(selection);
      const spans = src ? src.spans.filter((x) => inWin(x.start_ns) || inWin(x.end_ns)) : [];
      const bins = sizeBins(spans);
      fill(sizesEl, !worker ? h("div", { class: "muted" }, "No workers") : h("table", null,
        h("tr", null, ["Size up to", "Messages", "Msg bytes", "Msg BW", "Keys", "Key bytes"].map((c) => h("th", null, c))),
        bins.map((b) => h("tr", { class: b.msgs || b.keys ? "" : "muted" }, h("td", null, b.label), h("td", { class: "num" }, fmtInt(b.msgs)), h("td", { class: "num" }, fmtBytes(b.bytes)),
          h("td", { class: "num" }, b.secs > 0 ? fmtRate(b.bytes / b.secs) : "—"), h("td", { class: "num" }, fmtInt(b.keys)), h("td", { class: "num" }, fmtBytes(b.keyBytes))))));
      const stageOf = new Map(STAGES.map(([label, name]) => [name, label]));
      const stageRows = [], costs = new Map(STAGES.map(([label]) => [label, { calls: 0, ns: 0, bytes: 0 }]));
      for (const x of spans) {
        const stage = stageOf.get(x.name);
        if (!stage) continue;
        const key = (x.keys || [])[0] || "";
        const c = costs.get(stage); c.calls++; c.ns += x.duration_ns || 0; c.bytes += messageBytes(x);
        stageRows.push({ lane: stage, start: x.start_ns, stop: x.end_ns, color: colorOf(keyPrefix(key)), info: `${stage} · ${key}\n${fmtNs(x.duration_ns)} · ${fmtBytes(messageBytes(x))}`,
          onClick: key ? () => openTask(key) : null });
      }
      // Without a selected window, the latest two seconds: single transfers stay readable.
      const t1 = maxOf(stageRows, (r) => r.stop), t0 = selection ? selection[0] : Math.max(minOf(stageRows, (r) => r.start), t1 - 2e9);
      pipe.set(stageRows, STAGES.map(([label]) => label), stageRows.length ? [t0, selection ? selection[1] : t1] : null);
      fill(pipeErr, src && src.err ? h("div", { class: "error" }, `Span refresh failed: ${src.err.message}`) : null);
      const maxNs = maxOf(costs.values(), (c) => c.ns, 1);
      fill(stageEl, h("table", null, h("tr", null, ["Stage", "Spans", "Total", "Avg", "Bytes", "Share"].map((c) => h("th", null, c))),
        STAGES.map(([label]) => { const c = costs.get(label); return h("tr", null, h("td", null, label), h("td", { class: "num" }, fmtInt(c.calls)), h("td", { class: "num" }, fmtNs(c.ns)),
          h("td", { class: "num" }, c.calls ? fmtNs(c.ns / c.calls) : "—"), h("td", { class: "num" }, fmtBytes(c.bytes)),
          h("td", null, h("span", { class: "track" }, h("span", { style: { width: `${(c.ns / maxNs) * 100}%`, background: colorOf(label) } })))); })));

      fill(table, errorLine("", err), sortable([
        { key: "prefix", label: "Prefix", get: (r) => r.prefix }, { key: "msgs", label: "Msgs", num: true, get: (r) => r.recv_msgs, fmt: (v) => fmtInt(v) },
        { key: "kpm", label: "Keys/msg", num: true, get: (r) => (r.recv_msgs ? r.recv_keys / r.recv_msgs : 0), fmt: (v) => v.toFixed(1) },
        { key: "logical", label: "Logical", num: true, get: (r) => r.send_logical_bytes, fmt: fmtBytes }, { key: "wire", label: "Wire", num: true, get: (r) => r.send_wire_bytes, fmt: fmtBytes },
        { key: "ratio", label: "Ratio", num: true, get: (r) => (r.send_wire_bytes ? r.send_logical_bytes / r.send_wire_bytes : 0), fmt: (v) => `${v.toFixed(2)}×` },
        { key: "queue", label: "Queue", num: true, get: (r) => r.send_queue_ns + r.send_write_queue_ns + r.recv_queue_ns, fmt: fmtNs },
        { key: "cpu", label: "CPU", num: true, get: (r) => r.send_serialize_ns + r.send_compress_ns + r.recv_decompress_ns + r.recv_deserialize_ns, fmt: fmtNs },
        { key: "wt", label: "Wire time", num: true, get: (r) => r.recv_wire_ns, fmt: fmtNs },
        { key: "bw", label: "BW/stream", num: true, get: (r) => (r.recv_wire_ns ? r.recv_logical_bytes / (r.recv_wire_ns / 1e9) : 0), fmt: fmtRate },
      ], rows, sort));
      const codecs = (comp && comp.codecs) || CODECS;
      let logical = 0, wire = 0; const mix = codecs.map(() => 0);
      for (const p of (comp && comp.prefixes) || []) {
        if (!p.net) continue;  // a prefix that only spilled
        logical += p.net.send_logical_bytes; wire += p.net.send_wire_bytes; p.net.codecs.wire.forEach((v, i) => (mix[i] += v));
      }
      fill(compSum, h("div", null, `Saved ${fmtBytes(Math.max(0, logical - wire))} on the network (${logical ? pct(1 - wire / logical) : "0%"})`),
        h("div", { class: "muted" }, codecs.map((c, i) => `${c} ${fmtBytes(mix[i])}`).join(" · ")));
      fill(flight, !inflight ? null : [h("div", { class: "muted" }, `${inflight.total} pending · ${fmtBytes(inflight.total_bytes)} total · largest first`),
        h("table", null, h("tr", null, ["Data key", "Size", "Dests", "Total", "Age", "From"].map((c) => h("th", null, c))),
          inflight.transfers.slice().sort((a, b) => b.total_bytes - a.total_bytes).map((t) => h("tr", { class: "click", onclick: () => openTask(t.data_key) },
            h("td", { class: "mono" }, t.data_key), h("td", { class: "num" }, fmtBytes(t.nbytes)), h("td", { class: "num" }, (t.to_workers || []).length),
            h("td", { class: "num" }, fmtBytes(t.total_bytes)), h("td", { class: "num" }, t.oldest_age_ms == null ? "—" : `${(t.oldest_age_ms / 1000).toFixed(1)} s`),
            h("td", { class: "mono" }, t.from_worker ?? "—"))))]);
    },
  };
}

// ---- Compression
// One prefix's figures on one side ("net" or "disk"); null when the prefix has no such totals.
const TIME_STAGES = ["serialize", "queue", "compress", "I/O", "decompress", "deserialize"];
function compressionFigures(p, side) {
  const x = p[side];
  if (!x) return null;
  const n = side === "net";
  const logical = n ? x.send_logical_bytes : x.spill_logical_bytes, after = n ? x.send_wire_bytes : x.spill_disk_bytes;
  const stages = n
    ? [x.send_serialize_ns, x.send_queue_ns + x.send_write_queue_ns + x.recv_queue_ns, x.send_compress_ns, x.recv_wire_ns, x.recv_decompress_ns, x.recv_deserialize_ns]
    : [x.spill_serialize_ns, 0, x.spill_compress_ns, x.spill_write_ns + x.unspill_read_ns, x.unspill_decompress_ns, x.unspill_deserialize_ns];
  const secs = stages.map((v) => (v || 0) / 1e9);
  const io = secs[3], codec = secs[2] + secs[4];
  const c = x.codecs, compLogical = c.logical.slice(1).reduce((a, b) => a + b, 0), compWire = c.wire.slice(1).reduce((a, b) => a + b, 0);
  const allWire = c.wire.reduce((a, b) => a + b, 0);
  // Raw-time estimate against actual: what I/O would have cost uncompressed, and what it cost with the codec time.
  const C = io * (1 + (allWire ? (compLogical - compWire) / allWire : 0)), M = io + codec * (logical ? compLogical / logical : 0);
  return { name: p.prefix, logical, after, ratio: after ? logical / after : 0, secs, io, codec, bw: io ? logical / io : 0, payoff: C > 0 ? (C - M) / C : 0,
           saved: logical - after, codecs: c, choices: c.count.reduce((a, b) => a + b, 0) };
}
function compressionPage() {
  let data = null, err = null, side = "net", rank = "savings", prefixFilter = null, codecFilter = null;
  const poll = new Poller({ label: "Compression refresh", interval: 1000, path: "/api/compression/prefixes", onData: (d) => { data = d; err = null; requestRender(); }, onError: (e) => { err = e; requestRender(); } }).start();
  const controls = h("div", { class: "row" }), head = h("div", { class: "cards" }), mixEl = h("div"), timeEl = h("div"), table = h("div");
  const breakdown = h("div"), detail = h("div"), flow = h("div", { class: "flow" }), detailTitle = h("span", { class: "sub" });
  return {
    el: h("div", { class: "col" }, h("section", { class: "panel" }, h("h2", null, "Compression"), controls, head),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Codec mix"), mixEl), h("section", { class: "panel" }, h("h2", null, "Where time goes"), timeEl)),
      h("section", { class: "panel" }, h("h2", null, "Pipeline flow"), flow),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Top prefixes"), table), h("section", { class: "panel" }, h("h2", null, "Codec breakdown"), breakdown)),
      h("section", { class: "panel" }, h("h2", null, "Per-prefix detail", detailTitle), detail)),
    unmount() { poll.stop(); },
    render() {
      const codecs = (data && data.codecs) || CODECS;
      fill(controls, ["net", "disk"].map((s) => h("button", { class: side === s ? "active" : "", onclick: () => { side = s; requestRender(); } }, s === "net" ? "Network" : "Disk")),
        h("span", { class: "muted" }, " rank by "), ["savings", "choices", "time", "bandwidth", "payoff"].map((r) => h("button", { class: rank === r ? "active" : "", onclick: () => { rank = r; requestRender(); } }, r)),
        prefixFilter ? h("button", { onclick: () => { prefixFilter = null; requestRender(); } }, "Clear prefix filter") : null,
        codecFilter !== null ? h("button", { onclick: () => { codecFilter = null; requestRender(); } }, "Clear codec filter") : null);
      let rows = ((data && data.prefixes) || []).map((p) => compressionFigures(p, side)).filter(Boolean);
      if (prefixFilter) rows = rows.filter((r) => r.name === prefixFilter);
      if (codecFilter !== null) rows = rows.filter((r) => r.codecs.wire[codecFilter] > 0 || r.codecs.count[codecFilter] > 0);
      const sum = (f) => rows.reduce((a, r) => a + f(r), 0);
      const io = sum((r) => r.io), logical = sum((r) => r.logical);
      fill(head, errorLine("", err), card("Saved", fmtBytes(Math.max(0, sum((r) => r.saved))), side === "net" ? "network bytes" : "disk bytes"),
        card("Codec CPU", fmtDur(sum((r) => r.codec)), "compress + decompress"),
        card("Throughput", fmtRate(io ? logical / io : 0), side === "net" ? "logical bytes per wire second" : "logical bytes per disk second"),
        card("Net vs raw", rows.length ? pct(mean(rows.map((r) => r.payoff))) : "—", "time saved against sending raw"));
      const mix = codecs.map((_, i) => sum((r) => r.codecs.wire[i]));
      fill(mixEl, hbars(codecs.map((c, i) => ({ label: c, value: mix[i], i })), fmtBytes, (it) => { codecFilter = it.i; requestRender(); }));
      const stageTotals = TIME_STAGES.map((_, i) => sum((r) => r.secs[i]));
      fill(timeEl, hbars(TIME_STAGES.map((label, i) => ({ label: label === "I/O" ? (side === "net" ? "wire" : "disk I/O") : label, value: stageTotals[i] })), fmtDur));
      const afterTotal = sum((r) => r.after);
      fill(flow, [["logical", fmtBytes(logical)], ["serialize", fmtDur(stageTotals[0])], ["compress", fmtDur(stageTotals[2])],
        [side === "net" ? "wire" : "disk", `${fmtBytes(afterTotal)} · ${fmtDur(stageTotals[3])}`], ["decompress", fmtDur(stageTotals[4])], ["deserialize", fmtDur(stageTotals[5])]]
        .map(([k, v], i) => [i ? h("span", { class: "arrow" }, "→") : null, h("div", { class: "card" }, h("div", { class: "k" }, k), h("div", { class: "v" }, v))]));
      const key = { savings: "saved", choices: "choices", time: "codec", bandwidth: "bw", payoff: "payoff" }[rank];
      rows.sort((a, b) => b[key] - a[key]);
      fill(table, rows.length ? h("table", null, h("tr", null, ["Prefix", "Logical", "Compressed", "Ratio", "I/O", "Codec", "BW", "Payoff"].map((c) => h("th", null, c))),
        rows.slice(0, 30).map((r) => h("tr", { class: "click", onclick: () => { prefixFilter = r.name; requestRender(); } },
          h("td", { class: "mono" }, r.name), h("td", { class: "num" }, fmtBytes(r.logical)), h("td", { class: "num" }, fmtBytes(r.after)), h("td", { class: "num" }, `${r.ratio.toFixed(2)}×`),
          h("td", { class: "num" }, fmtDur(r.io)), h("td", { class: "num" }, fmtDur(r.codec)), h("td", { class: "num" }, fmtRate(r.bw)), h("td", { class: "num" }, `${(r.payoff * 100).toFixed(0)}%`)))) :
        h("div", { class: "muted" }, side === "net" ? "No network transfers recorded." : "Nothing spilled."));
      fill(breakdown, h("table", null, h("tr", null, ["Codec", "Buffers", "Logical", "After", "Ratio", "Share"].map((c) => h("th", null, c))),
        codecs.map((c, i) => {
          const lg = sum((r) => r.codecs.logical[i]), wr = mix[i], n = sum((r) => r.codecs.count[i]);
          return h("tr", { class: "click", onclick: () => { codecFilter = i; requestRender(); } }, h("td", { class: "mono" }, c), h("td", { class: "num" }, fmtInt(n)),
            h("td", { class: "num" }, fmtBytes(lg)), h("td", { class: "num" }, fmtBytes(wr)), h("td", { class: "num" }, wr ? `${(lg / wr).toFixed(2)}×` : "—"),
            h("td", { class: "num" }, afterTotal ? pct(wr / afterTotal) : "—"));
        })));
      const d = rows[0];
      fill(detailTitle, d ? d.name : "");
      fill(detail, !d ? h("div", { class: "muted" }, "No prefix to show.") : h("div", { class: "cards" },
        card("Logical", fmtBytes(d.logical)), card(side === "net" ? "On the wire" : "On disk", fmtBytes(d.after), `ratio ${d.ratio.toFixed(2)}×`),
        card("Bandwidth", fmtRate(d.bw), "logical bytes / I/O seconds"), card("Payoff", `${(d.payoff * 100).toFixed(0)}%`),
        TIME_STAGES.map((label, i) => card(label === "I/O" ? (side === "net" ? "wire" : "disk I/O") : label, fmtDur(d.secs[i]))),
        h("div", { class: "card", style: { gridColumn: "1 / -1" } }, h("div", { class: "k" }, "Codec mix"),
          h("div", { class: "track", style: { height: "12px" } }, codecs.map((c, i) => h("span", { title: `${c}: ${fmtBytes(d.codecs.wire[i])}`,
            style: { width: `${d.after ? (d.codecs.wire[i] / Math.max(1, d.codecs.wire.reduce((a, b) => a + b, 0))) * 100 : 0}%`, background: colorOf(c) } }))))));
    },
  };
}

// ---- Workers
function workersPage() {
  const sort = { key: "occupancy", desc: true };
  const summary = h("div", { class: "cards" }), table = h("div"), sat = h("canvas");
  let lastTable = 0;
  return {
    el: h("div", { class: "col" }, h("section", { class: "panel" }, h("h2", null, "Workers"), summary),
      h("section", { class: "panel" }, h("h2", null, "Worker saturation"), sat), h("section", { class: "panel" }, table)),
    render() {
      const ws = S.workers;
      const paused = ws.filter((w) => w.memory_total && w.memory_used >= 0.8 * w.memory_total).length;
      const busy = ws.filter((w) => w.tasks_processing > 0).length;
      fill(summary, card("Workers", fmtInt(ws.length), `${busy} busy · ${ws.length - busy} idle${paused ? ` · ${paused} paused` : ""}`), card("Busy", fmtInt(busy)), card("Idle", fmtInt(ws.length - busy)),
        card("Threads", fmtInt(ws.reduce((a, w) => a + w.nthreads, 0))), card("Processing", fmtInt(ws.reduce((a, w) => a + w.tasks_processing, 0))));
      const rs = rateSeries();
      const top = Object.entries(rs.reduce((acc, p) => { for (const [k, v] of Object.entries(p.prefixes)) acc[k] = (acc[k] || 0) + v; return acc; }, {})).sort((a, b) => b[1] - a[1]).slice(0, 5).map(([k]) => k);
      lineChart(sat, [...top.map((k) => ({ label: k, color: colorOf(k), points: rs.map((p) => [p.t, p.prefixes[k] || 0]) })),
        { label: "transfer", color: "#e5484d", points: rs.map((p) => [p.t, p.transferCores]) }, { label: "disk", color: "#f08c00", points: rs.map((p) => [p.t, p.diskCores]) }],
        { stack: true, height: 150, fmt: (v) => v.toFixed(1), ymax: Math.max(0, ...rs.map((p) => p.nthreads)) });
      if (performance.now() - lastTable < 500) return;
      lastTable = performance.now();
      fill(table, ws.length ? sortable([
        { key: "address", label: "Worker", get: (w) => w.address }, { key: "nthreads", label: "Threads", num: true, get: (w) => w.nthreads },
        { key: "proc", label: "Processing", num: true, get: (w) => w.tasks_processing }, { key: "mem", label: "In memory", num: true, get: (w) => w.tasks_in_memory },
        { key: "occupancy", label: "Occupancy", num: true, get: (w) => w.occupancy, fmt: fmtDur }, { key: "cpu", label: "CPU", num: true, get: (w) => w.cpu_percent / Math.max(1, w.nthreads), fmt: (v) => `${Math.round(v)}%` },
        { key: "memory", label: "Memory", num: true, get: (w) => w.memory_used, fmt: (v) => fmtBytes(v) }, { key: "gil", label: "GIL", num: true, get: (w) => w.gil_wait_pct, fmt: (v) => `${v.toFixed(1)}%` },
        { key: "up", label: "Net ↑", num: true, get: (w) => w.send_bandwidth, fmt: fmtRate }, { key: "down", label: "Net ↓", num: true, get: (w) => w.recv_bandwidth, fmt: fmtRate },
        { key: "spilled", label: "Spilled", num: true, get: (w) => w.spilled_bytes, fmt: fmtBytes },
      ], ws, sort, (w) => openWorker(w.address)) : h("div", { class: "muted" }, "No workers"));
    },
  };
}

// ---- worker detail
function workerPage(address) {
  let detail = null, derr = null, progress = null, logs = null, history = [], lastPoint = 0;
  const polls = [
    new Poller({ label: "Worker refresh", interval: 1000, path: `/api/workers/${enc(address)}?limit=1000`, onData: (d) => { detail = d; derr = null; requestRender(); }, onError: (e) => { derr = e; requestRender(); } }).start(),
    new Poller({ label: "Progress refresh", interval: 1000, path: "/api/progress", onData: (d) => { progress = d; requestRender(); }, onError: () => {} }).start(),
    new Poller({ label: "Log refresh", interval: 0, path: `/api/logs?worker=${enc(address)}&level=info&limit=50`, onData: (d) => { logs = d.logs || []; requestRender(); }, onError: () => {} }).start(),
  ];
  const src = spanSource([["worker", address]], requestRender);
  const cpuText = h("div"), memText = h("div"), netText = h("div"), cpuChart = h("canvas"), memChart = h("canvas"), netChart = h("canvas");
  const cards = h("div", { class: "grid3 worker-charts" }, h("div", null, cpuText, cpuChart), h("div", null, memText, memChart), h("div", null, netText, netChart));
  const tlHead = h("h2", null, "Trace timeline");
  const headEl = h("div"), tlCanvas = h("canvas"), topEl = h("div"), logEl = h("div"), lists = h("div", { class: "grid2" }), listHead = h("span", { class: "sub" });
  const tl = new Timeline(tlCanvas);
  const LANES = [["worker.exec.deserialize", "deserialize"], ["worker.exec.gil", "gil wait"], ["worker.store_data", "store"], ["worker.receive_task", "recv task"],
    ["worker.task_complete", "complete"], ["worker.spill.", "spill"], ["worker.unspill.", "unspill"], ["worker.transfer.", "transfer"], ["tcp.send.queue", "send queue"], ["tcp.send.write", "send wire"], ["tcp.", "net out"]];
  const taskList = (title, rows, total) => h("div", null, h("h4", null, `${title} (${(rows || []).length} of ${total ?? 0})`),
    h("ul", { class: "plain" }, (rows || []).map((t) => h("li", { class: "link", onclick: () => openTask(t.key) }, `${t.key} · ${fmtBytes(t.nbytes)}`))));
  return {
    el: h("div", { class: "col" }, h("section", { class: "panel" }, headEl, cards),
      h("section", { class: "panel" }, tlHead, tlCanvas),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Top prefixes"), topEl),
        h("section", { class: "panel" }, h("h2", null, "Recent logs", h("span", { class: "right" }, h("button", { onclick: () => openLogs({ worker: address }) }, "Expand"))), logEl)),
      h("section", { class: "panel" }, h("h2", null, "Tasks", listHead), lists)),
    unmount() { polls.forEach((p) => p.stop()); src.stop(); },
    render() {
      const w = S.workers.find((x) => x.address === address);
      if (w && performance.now() - lastPoint >= 500) {
        lastPoint = performance.now();
        history.push({ t: Date.now() * 1e6, cpu: w.cpu_percent, tasks: w.tasks_processing, mem: w.memory_used, spilled: w.spilled_bytes,
                       sent: w.send_bandwidth, recv: w.recv_bandwidth });
        if (history.length > 300) history.shift();
      }
      fill(headEl, h("h2", null, "Worker", h("span", { class: "sub" }, address, w ? ` · ${w.nthreads} threads` : "", w && w.instance_type ? ` · ${w.instance_type}` : ""),
        h("span", { class: "right" }, h("button", { onclick: () => openLogs({ worker: address }) }, "Logs"))), errorLine("Worker refresh failed: ", derr));
      if (w) {
        fill(cpuText, card("CPU", `${Math.round(w.cpu_percent)}%`, `Tasks ${w.tasks_processing} · Occupancy ${fmtDur(w.occupancy)}`));
        fill(memText, card("Memory", fmtBytes(w.memory_used), `In memory ${w.tasks_in_memory} · Spilled ${fmtBytes(w.spilled_bytes)} · disk ${fmtRate(w.spill_bandwidth + w.unspill_bandwidth)}`));
        fill(netText, card("Network", fmtRate(w.send_bandwidth + w.recv_bandwidth), `Sent ${fmtBytes(w.bytes_sent)} · Received ${fmtBytes(w.bytes_received)}`));
        const P = (f) => history.map((p) => [p.t, f(p)]);
        lineChart(cpuChart, [{ label: "CPU %", color: "#3d6df2", fill: true, points: P((p) => p.cpu) }, { label: "capacity", color: "#9aa7b8", points: P(() => w.nthreads * 100) }],
          { height: 90, fmt: (v) => `${Math.round(v)}%` });
        lineChart(memChart, [{ label: "memory", color: "#1f9d6b", fill: true, points: P((p) => p.mem) }].concat(history.some((p) => p.spilled > 0) ? [{ label: "spilled", color: "#f08c00", points: P((p) => p.spilled) }] : []),
          { height: 90, fmt: fmtBytes, ymax: w.memory_total || 0 });
        lineChart(netChart, [{ label: "send", color: "#3d6df2", points: P((p) => p.sent) }, { label: "recv", color: "#1f9d6b", points: P((p) => p.recv) }], { height: 90, fmt: fmtRate });
      }
      const spans = src.spans;
      const rows = [], laneNames = new Set();
      const compute = spans.filter((s) => s.name === "worker.exec.call").sort((a, b) => a.start_ns - b.start_ns), ends = [];
      for (const s of compute) {
        let r = ends.findIndex((e) => e <= s.start_ns); if (r < 0) { r = ends.length; ends.push(0); } ends[r] = s.end_ns;
        const key = (s.keys || [])[0] || "";
        rows.push({ lane: `tasks ${r + 1}`, start: s.start_ns, stop: s.end_ns, color: colorOf(key.split("-")[0]), info: `${key}\n${fmtNs(s.duration_ns)}`, onClick: key ? () => openTask(key) : null });
      }
      ends.forEach((_, i) => laneNames.add(`tasks ${i + 1}`));
      for (const s of spans) {
        if (s.name === "worker.exec.call") continue;
        const lane = LANES.find(([p]) => s.name.startsWith(p));
        if (!lane) continue;
        laneNames.add(lane[1]);
        rows.push({ lane: lane[1], start: s.start_ns, stop: s.end_ns, color: colorOf(lane[1]), info: `${s.name}\n${fmtNs(s.duration_ns)}` });
      }
      // Task rows first, then the categories in their fixed order.
      const rank = (l) => (l.startsWith("tasks") ? -1 : LANES.findIndex(([, name]) => name === l));
      const order = [...laneNames].sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
      tl.set(rows, order, spans.length ? [minOf(spans, (s) => s.start_ns), maxOf(spans, (s) => s.end_ns)] : null);
      fill(tlHead, "Trace timeline", src.queried === 0 ? h("span", { class: "sub" }, "Worker not found (scheduler doesn’t know this address)") : null);
      const pw = progress && (progress.workers || []).find((x) => x.address === address);
      fill(topEl, !pw ? null : pw.prefixes_truncated ? h("div", { class: "muted" }, "Per-prefix rows are omitted for this large worker.") :
        hbars(Object.entries(pw.prefixes || {}).map(([k, v]) => ({ label: k, value: (v.processing || 0) + (v.memory || 0), title: progress.prefix_stats && progress.prefix_stats[k] ? fmtBytes(progress.prefix_stats[k].memory_bytes) : "" }))
          .sort((a, b) => b.value - a.value).slice(0, 10), fmtInt));
      fill(logEl, logs ? logLines(logs.slice().reverse()) : null);
      if (detail) {
        fill(listHead, `${fmtInt(detail.processing_total)} processing · ${fmtInt(detail.in_memory_total)} in memory`);
        fill(lists, taskList("Processing", detail.processing, detail.processing_total), taskList("Memory", detail.in_memory, detail.in_memory_total), taskList("Erred", detail.erred, detail.erred_total));
      }
    },
  };
}

export const pages = { progress: progressPage, graph: graphPage, scheduler: schedulerPage, transfers: transfersPage, compression: compressionPage, workers: workersPage, worker: workerPage };
