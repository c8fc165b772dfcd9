// The Progress, Graph, Scheduler, Transfers, Compression and Workers pages, and the worker
// detail view.
import { S, api, colorOf, enc, fill, fmtBytes, fmtDur, fmtInt, fmtNs, fmtRate, h, pct, prefixCounts, query, Poller,
         STATE_COLORS } from "./core.js";
import { hideTip, lineChart, prepare, showTip, Timeline } from "./charts.js";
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
function graphPage() {
  let graph = null, err = null, coords = null, byPrefix = false, edges = true, loadedAt = 0, cursor = 0, loading = false;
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
    } catch (e) { err = e; setTimeout(load, 2000); }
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
    coords = { col, row, maxc: Math.max(1, ...col), maxr: Math.max(1, ...row) };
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
      ctx.strokeStyle = "rgba(120,130,150,.35)"; ctx.beginPath();
      for (let i = 0; i < n; i++) {
        const a = graph.dep_indptr[i], b = graph.dep_indptr[i + 1], k = Math.max(1, Math.ceil((b - a) / 16));
        for (let j = a; j < b; j += k) { const d = graph.dep_indices[j]; ctx.moveTo(X(d), Y(d)); ctx.lineTo(X(i), Y(i)); }
      }
      ctx.stroke();
    }
    const r = Math.max(1.5, Math.min(5, 2 * view.k));
    for (let i = 0; i < n; i++) {
      ctx.fillStyle = byPrefix ? colorOf(graph.prefix_names[graph.prefix[i]] || "") : GC[graph.state[i]] || "#999";
      ctx.fillRect(X(i) - r, Y(i) - r, 2 * r, 2 * r);
    }
    canvas.onmousemove = (ev) => { const i = nearest(ev.offsetX, ev.offsetY, X, Y); if (i >= 0) showTip(ev, `${graph.keys[i]}\n${["Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"][graph.state[i]]}`); else hideTip(); };
    canvas.onclick = (ev) => { const i = nearest(ev.offsetX, ev.offsetY, X, Y); if (i >= 0) openTask(graph.keys[i]); };
  }
  function nearest(x, y, X, Y) { let best = -1, bd = 64; for (let i = 0; i < graph.keys.length; i++) { const d = (X(i) - x) ** 2 + (Y(i) - y) ** 2; if (d < bd) { bd = d; best = i; } } return best; }
  canvas.addEventListener("wheel", (ev) => { ev.preventDefault(); const f = ev.deltaY > 0 ? 0.8 : 1.25; view = { k: view.k * f, x: ev.offsetX - (ev.offsetX - view.x) * f, y: ev.offsetY - (ev.offsetY - view.y) * f }; draw(); }, { passive: false });
  let drag = null;
  canvas.addEventListener("mousedown", (ev) => { drag = [ev.clientX, ev.clientY, view.x, view.y]; });
  window.addEventListener("mouseup", () => { drag = null; });
  canvas.addEventListener("mousemove", (ev) => { if (drag) { view = { ...view, x: drag[2] + ev.clientX - drag[0], y: drag[3] + ev.clientY - drag[1] }; draw(); } });
  const transitions = setInterval(async () => {
    if (document.hidden || !graph || loading) return;
    try {
      const t = await api(`/api/graph/transitions?since=${cursor}`);
      if (t.dropped) { load(); return; }
      cursor = t.cursor;
      const index = graph.index || (graph.index = new Map(graph.keys.map((k, i) => [k, i])));
      t.keys.forEach((k, j) => { const i = index.get(k); if (i !== undefined) graph.state[i] = t.states[j]; });
      if (t.keys.length) draw();
    } catch { /* the next poll tries again */ }
  }, 150);
  const onVisible = () => { if (!document.hidden) load(); };
  document.addEventListener("visibilitychange", onVisible);
  load();
  return {
    el: h("section", { class: "panel" }, h("h2", null, "Graph", headSub, h("span", { class: "right" }, colorBtn, edgeBtn,
      h("span", { class: "muted" }, "Legend: "), ["Waiting", "Processing", "Memory", "Erred"].map((s, i) => h("span", { style: { color: GC[[1, 4, 5, 6][i]] } }, "■ ", s, " ")))), msg, canvas),
    render() { if (graph && S.graphGeneration !== null && S.graphGeneration !== graph.generation && Date.now() - loadedAt > 3000 && !document.hidden) load(); },
    unmount() { clearInterval(transitions); document.removeEventListener("visibilitychange", onVisible); },
  };
}

// ---- span timelines (Scheduler page, worker detail)
function spanSource(params, onChange) {
  let spans = new Map(), maxId = 0, busy = false, err = null, paused = false;
  const timer = setInterval(async () => {
    if (busy || paused) return;
    busy = true;
    try {
      const d = await api(query("/api/spans", [...params, ["limit", "5000"], ["min_span_id", maxId || null]]));
      for (const s of d.spans || []) { spans.set(s.span_id, s); maxId = Math.max(maxId, s.span_id); }
      if (spans.size > 50000) spans = new Map([...spans].slice(spans.size - 50000));
      err = null; onChange();
    } catch (e) { err = e; onChange(); }
    busy = false;
  }, 750);
  return { get spans() { return [...spans.values()]; }, get err() { return err; }, stop() { clearInterval(timer); }, pause(p) { paused = p; } };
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
      lineChart(chart, [{ label: "tasks/s", color: "#1f9d6b", fill: true, points: s.map((p) => [p.t, p.throughput]) }], { height: 140, fmt: (v) => v.toFixed(0) });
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
      const t0 = Math.min(...spans.map((x) => x.start_ns)), t1 = Math.max(...spans.map((x) => x.end_ns));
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
function transfersPage() {
  let prefixes = null, inflight = null, comp = null, err = null;
  const opts = (label, path, set) => new Poller({ label, interval: 1000, path, onData: (d) => { set(d); err = null; requestRender(); }, onError: (e) => { err = e; requestRender(); } }).start();
  const polls = [opts("Transfer refresh", "/api/transfers/prefixes", (d) => (prefixes = d)), opts("Transfer refresh", "/api/transfers?limit=15", (d) => (inflight = d)),
    opts("Compression refresh", "/api/compression/prefixes", (d) => (comp = d))];
  const headline = h("div", { class: "cards" }), net = h("canvas"), moved = h("div"), timeBars = h("div"), cvt = h("canvas"), table = h("div"), flight = h("div"), compSum = h("div");
  const sort = { key: "logical", desc: true };
  return {
    el: h("div", { class: "col" },
      h("section", { class: "panel" }, h("h2", null, "Network history", h("span", { class: "sub" }, "peak aggregate NIC · send + recv across workers")), headline, net,
        h("div", { class: "muted" }, "inter-worker is aggregate worker NIC traffic, so worker-to-worker bytes appear at both endpoints")),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Prefixes by data moved"), moved), h("section", { class: "panel" }, h("h2", null, "Prefixes by transfer time"), timeBars)),
      h("section", { class: "panel" }, h("h2", null, "Compute vs transfers"), cvt),
      h("section", { class: "panel" }, h("h2", null, "Per-prefix transfer costs"), table),
      h("section", { class: "panel" }, h("h2", null, "Compression", h("span", { class: "right" }, h("button", { onclick: () => go("compression") }, "Open →"))), compSum),
      h("section", { class: "panel" }, h("h2", null, "In flight now"), flight)),
    unmount() { polls.forEach((p) => p.stop()); },
    render() {
      const snaps = S.snapshots, peak = Math.max(0, ...snaps.map((s) => s.total));
      const active = snaps.filter((s) => s.total > 0), rs = rateSeries();
      const lastRate = rs[rs.length - 1];
      fill(headline, card("Peak", fmtRate(peak), "peak aggregate NIC · send + recv across workers"),
        card("Avg worker BW", fmtRate(active.length && S.workers.length ? mean(active.map((s) => s.total)) / S.workers.length : 0), "while active"),
        card("Recent total", fmtBytes(snaps.length > 1 ? Math.max(0, snaps[snaps.length - 1].wire_bytes_sent - snaps[0].wire_bytes_sent) : 0), "retained history"),
        card("All-time wire", fmtBytes(snaps.length ? snaps[snaps.length - 1].wire_bytes_sent : 0), "Molvex transfers"),
        card("Wire+read/msg", lastRate && lastRate.msgs ? fmtDur(lastRate.wireCores / lastRate.msgs) : "—", "not pure latency"));
      lineChart(net, [{ label: "incoming", color: "#0ea5e9", points: snaps.map((s) => [s.timestamp_ns, s.extIn]) },
        { label: "outgoing", color: "#e5484d", points: snaps.map((s) => [s.timestamp_ns, s.extOut]) },
        { label: "inter-worker", color: "#3d6df2", points: snaps.map((s) => [s.timestamp_ns, Math.max(0, s.total - s.extIn - s.extOut)]) }], { stack: true, height: 150, fmt: fmtRate });
      lineChart(cvt, [{ label: "compute cores", color: "#1f9d6b", points: rs.map((p) => [p.t, p.compute]) }, { label: "transfer cores", color: "#e5484d", points: rs.map((p) => [p.t, p.transferCores]) },
        { label: "disk cores", color: "#f08c00", points: rs.map((p) => [p.t, p.diskCores]) }], { height: 140, fmt: (v) => v.toFixed(1) });
      const rows = (prefixes && prefixes.prefixes) || [];
      const ttime = (r) => (r.send_queue_ns + r.send_write_queue_ns + r.recv_queue_ns + r.send_serialize_ns + r.send_compress_ns + r.recv_decompress_ns + r.recv_deserialize_ns + r.recv_wire_ns) / 1e9;
      fill(moved, hbars(rows.slice().sort((a, b) => b.send_logical_bytes - a.send_logical_bytes).slice(0, 10).map((r) => ({ label: r.prefix, value: r.send_logical_bytes })), fmtBytes));
      fill(timeBars, hbars(rows.slice().sort((a, b) => ttime(b) - ttime(a)).slice(0, 10).map((r) => ({ label: r.prefix, value: ttime(r) })), fmtDur));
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
      const codecs = (comp && comp.codecs) || ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"];
      let logical = 0, wire = 0; const mix = codecs.map(() => 0);
      for (const p of (comp && comp.prefixes) || []) { logical += p.net.send_logical_bytes; wire += p.net.send_wire_bytes; p.net.codecs.wire.forEach((v, i) => (mix[i] += v)); }
      fill(compSum, h("div", null, `Saved ${fmtBytes(Math.max(0, logical - wire))} on the network (${logical ? pct(1 - wire / logical) : "0%"})`),
        h("div", { class: "muted" }, codecs.map((c, i) => `${c} ${fmtBytes(mix[i])}`).join(" · ")));
      fill(flight, !inflight ? null : [h("div", { class: "muted" }, `${inflight.total} pending · ${fmtBytes(inflight.total_bytes)} total · largest first`),
        h("table", null, h("tr", null, ["Data key", "Size", "Dests", "Total", "Age", "From"].map((c) => h("th", null, c))),
          inflight.transfers.slice().sort((a, b) => b.total_bytes - a.total_bytes).map((t) => h("tr", { class: "click", onclick: () => openTask(t.data_key) },
            h("td", { class: "mono" }, t.data_key), h("td", { class: "num" }, fmtBytes(t.nbytes)), h("td", { class: "num" }, t.to_workers.length ?? t.to_workers),
            h("td", { class: "num" }, fmtBytes(t.total_bytes)), h("td", { class: "num" }, t.oldest_age_ms === null ? "—" : `${(t.oldest_age_ms / 1000).toFixed(1)} s`),
            h("td", { class: "mono" }, t.from_worker ?? "—"))))]);
    },
  };
}

// ---- Compression
function compressionPage() {
  let data = null, err = null, side = "net", rank = "savings", prefixFilter = null, codecFilter = null;
  const poll = new Poller({ label: "Compression refresh", interval: 1000, path: "/api/compression/prefixes", onData: (d) => { data = d; err = null; requestRender(); }, onError: (e) => { err = e; requestRender(); } }).start();
  const controls = h("div", { class: "row" }), head = h("div", { class: "cards" }), mixEl = h("div"), table = h("div");
  const calc = (p) => {
    const x = p[side], n = side === "net";
    const logical = n ? x.send_logical_bytes : x.spill_logical_bytes, after = n ? x.send_wire_bytes : x.spill_disk_bytes;
    const io = (n ? x.recv_wire_ns + x.send_queue_ns + x.send_write_queue_ns + x.recv_queue_ns : x.spill_write_ns + x.unspill_read_ns) / 1e9;
    const codec = (n ? x.send_compress_ns + x.recv_decompress_ns : x.spill_compress_ns + x.unspill_decompress_ns) / 1e9;
    const ser = (n ? x.send_serialize_ns + x.recv_deserialize_ns : x.spill_serialize_ns + x.unspill_deserialize_ns) / 1e9;
    const c = x.codecs, compLogical = c.logical.slice(1).reduce((a, b) => a + b, 0), compWire = c.wire.slice(1).reduce((a, b) => a + b, 0), allWire = c.wire.reduce((a, b) => a + b, 0);
    const C = io * (1 + (allWire ? (compLogical - compWire) / allWire : 0)), M = io + codec * (logical ? compLogical / logical : 0);
    return { name: p.prefix, logical, after, ratio: after ? logical / after : 0, io, codec, ser, bw: io ? logical / io : 0, payoff: C > 0 ? (C - M) / C : 0, saved: logical - after, mix: c.wire, choices: c.count.reduce((a, b) => a + b, 0) };
  };
  return {
    el: h("div", { class: "col" }, h("section", { class: "panel" }, h("h2", null, "Compression"), controls, head),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Codec mix"), mixEl), h("section", { class: "panel" }, h("h2", null, "Top prefixes"), table))),
    unmount() { poll.stop(); },
    render() {
      const codecs = (data && data.codecs) || ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"];
      fill(controls, ["net", "disk"].map((s) => h("button", { class: side === s ? "active" : "", onclick: () => { side = s; requestRender(); } }, s === "net" ? "Network" : "Disk")),
        h("span", { class: "muted" }, " rank by "), ["savings", "choices", "time", "bandwidth", "payoff"].map((r) => h("button", { class: rank === r ? "active" : "", onclick: () => { rank = r; requestRender(); } }, r)),
        prefixFilter ? h("button", { onclick: () => { prefixFilter = null; requestRender(); } }, "Clear prefix filter") : null,
        codecFilter !== null ? h("button", { onclick: () => { codecFilter = null; requestRender(); } }, "Clear codec filter") : null);
      let rows = ((data && data.prefixes) || []).map(calc);
      if (prefixFilter) rows = rows.filter((r) => r.name === prefixFilter);
      if (codecFilter !== null) rows = rows.filter((r) => r.mix[codecFilter] > 0);
      const sum = (k) => rows.reduce((a, r) => a + r[k], 0);
      fill(head, errorLine("", err), card("Saved", fmtBytes(Math.max(0, sum("saved")))), card("Codec CPU", fmtDur(sum("codec"))),
        card("Throughput", fmtRate(sum("io") ? sum("logical") / sum("io") : 0)), card("Net vs raw", rows.length ? pct(mean(rows.map((r) => r.payoff))) : "—"));
      const mix = codecs.map((_, i) => rows.reduce((a, r) => a + r.mix[i], 0));
      fill(mixEl, hbars(codecs.map((c, i) => ({ label: c, value: mix[i], i })), fmtBytes, (it) => { codecFilter = it.i; requestRender(); }));
      const key = { savings: "saved", choices: "choices", time: "codec", bandwidth: "bw", payoff: "payoff" }[rank];
      fill(table, h("table", null, h("tr", null, ["Prefix", "Logical", "Compressed", "Ratio", "I/O", "Codec", "BW", "Payoff"].map((c) => h("th", null, c))),
        rows.sort((a, b) => b[key] - a[key]).slice(0, 30).map((r) => h("tr", { class: "click", onclick: () => { prefixFilter = r.name; requestRender(); } },
          h("td", { class: "mono" }, r.name), h("td", { class: "num" }, fmtBytes(r.logical)), h("td", { class: "num" }, fmtBytes(r.after)), h("td", { class: "num" }, `${r.ratio.toFixed(2)}×`),
          h("td", { class: "num" }, fmtDur(r.io)), h("td", { class: "num" }, fmtDur(r.codec)), h("td", { class: "num" }, fmtRate(r.bw)), h("td", { class: "num" }, `${(r.payoff * 100).toFixed(0)}%`)))));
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
  const headEl = h("div"), cards = h("div", { class: "cards" }), tlCanvas = h("canvas"), topEl = h("div"), logEl = h("div"), lists = h("div", { class: "grid2" }), listHead = h("span", { class: "sub" });
  const tl = new Timeline(tlCanvas);
  const LANES = [["worker.exec.deserialize", "deserialize"], ["worker.exec.gil", "gil wait"], ["worker.store_data", "store"], ["worker.receive_task", "recv task"],
    ["worker.task_complete", "complete"], ["worker.spill.", "spill"], ["worker.unspill.", "unspill"], ["worker.transfer.", "transfer"], ["tcp.send.queue", "send queue"], ["tcp.send.write", "send wire"], ["tcp.", "net out"]];
  const taskList = (title, rows, total) => h("div", null, h("h4", null, `${title} (${(rows || []).length} of ${total ?? 0})`),
    h("ul", { class: "plain" }, (rows || []).map((t) => h("li", { class: "link", onclick: () => openTask(t.key) }, `${t.key} · ${fmtBytes(t.nbytes)}`))));
  return {
    el: h("div", { class: "col" }, h("section", { class: "panel" }, headEl, cards),
      h("section", { class: "panel" }, h("h2", null, "Trace timeline"), tlCanvas),
      h("div", { class: "grid2" }, h("section", { class: "panel" }, h("h2", null, "Top prefixes"), topEl),
        h("section", { class: "panel" }, h("h2", null, "Recent logs", h("span", { class: "right" }, h("button", { onclick: () => openLogs({ worker: address }) }, "Expand"))), logEl)),
      h("section", { class: "panel" }, h("h2", null, "Tasks", listHead), lists)),
    unmount() { polls.forEach((p) => p.stop()); src.stop(); },
    render() {
      const w = S.workers.find((x) => x.address === address);
      if (w && performance.now() - lastPoint >= 500) { lastPoint = performance.now(); history.push({ t: Date.now() * 1e6, cpu: w.cpu_percent, mem: w.memory_used, sent: w.send_bandwidth, recv: w.recv_bandwidth }); if (history.length > 300) history.shift(); }
      fill(headEl, h("h2", null, "Worker", h("span", { class: "sub" }, address, w ? ` · ${w.nthreads} threads` : "", w && w.instance_type ? ` · ${w.instance_type}` : ""),
        h("span", { class: "right" }, h("button", { onclick: () => openLogs({ worker: address }) }, "Logs"))), errorLine("Worker refresh failed: ", derr));
      fill(cards, w ? [card("CPU", `${Math.round(w.cpu_percent)}%`, `Tasks ${w.tasks_processing} · Occupancy ${fmtDur(w.occupancy)}`),
        card("Memory", fmtBytes(w.memory_used), `In memory ${w.tasks_in_memory} · Spilled ${fmtBytes(w.spilled_bytes)} · ${fmtRate(w.spill_bandwidth + w.unspill_bandwidth)}`),
        card("Network", fmtRate(w.send_bandwidth + w.recv_bandwidth), `Sent ${fmtBytes(w.bytes_sent)} · Received ${fmtBytes(w.bytes_received)}`)] : []);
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
      const order = [...laneNames].sort((a, b) => (a.startsWith("tasks") === b.startsWith("tasks") ? 0 : a.startsWith("tasks") ? -1 : 1));
      tl.set(rows, order, spans.length ? [Math.min(...spans.map((s) => s.start_ns)), Math.max(...spans.map((s) => s.end_ns))] : null);
      if (detail && detail.workers_queried === 0) fill(tlCanvas.parentElement.querySelector("h2"), "Trace timeline — Worker not found (scheduler doesn’t know this address)");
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
