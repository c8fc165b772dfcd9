// Quantities several views derive from the live state.
import { S, prefixCounts } from "./core.js";

// Rates between each snapshot and the latest earlier one at least 3 s older.
export function rateSeries() {
  const out = [];
  const snaps = S.snapshots;
  let j = 0;
  for (let i = 0; i < snaps.length; i++) {
    const cur = snaps[i];
    while (j + 1 < i && cur.timestamp_ns - snaps[j + 1].timestamp_ns >= 3e9) j++;
    const prev = snaps[j];
    if (j >= i || cur.timestamp_ns - prev.timestamp_ns < 3e9) continue;
    const dt = (cur.timestamp_ns - prev.timestamp_ns) / 1e9;
    const g = (k) => Math.max(0, (cur[k] - prev[k]) / dt);
    const point = {
      t: cur.timestamp_ns, wire: g("wire_bytes_sent"), logical: g("bytes_sent"), msgs: g("send_count"),
      compute: g("exec_call_ns") / 1e9, wireCores: g("recv_wire_ns") / 1e9, queueCores: g("queue_ns") / 1e9,
      codecCores: g("codec_ns") / 1e9, diskCores: g("disk_ns") / 1e9, waiting: cur.waiting_count, backlog: cur.backlog,
      nthreads: cur.nthreads,
    };
    point.transferCores = point.wireCores + point.queueCores + point.codecCores;
    const per = {};
    let sum = 0;
    for (const [name, v] of Object.entries(cur.prefixCompute)) {
      const d = Math.max(0, (v - (prev.prefixCompute[name] || 0)) / dt);
      if (d > 0) { per[name] = d; sum += d; }
    }
    const scale = sum > point.compute && sum > 0 ? point.compute / sum : 1;
    for (const k of Object.keys(per)) per[k] *= scale;
    point.prefixes = per;
    point.unattributed = Math.max(0, point.compute - sum * scale);
    out.push(point);
  }
  return out;
}

// Completions over the last second at least, for the throughput chart: the scheduler's
// points come every 100 ms, and completions land in batches, so a rate per point zig-zags
// between 0 and twice the real one.
export const THROUGHPUT_WINDOW_NS = 1e9;

// Per pair of consecutive scheduler points with a positive step. `throughput` is the rate of
// that step, `smoothThroughput` the rate over the window ending at the point.
export function schedulerSeries() {
  const pts = S.schedSeries, out = [];
  let from = 0;
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1], b = pts[i];
    const step = b.timestamp_ns - a.timestamp_ns;
    if (step <= 0) continue;
    const grow = b.tasks_completed - a.tasks_completed;
    while (from + 1 < i && b.timestamp_ns - pts[from + 1].timestamp_ns >= THROUGHPUT_WINDOW_NS) from++;
    const span = b.timestamp_ns - pts[from].timestamp_ns, done = b.tasks_completed - pts[from].tasks_completed;
    out.push({
      t: b.timestamp_ns, busy: Math.min(1, Math.max(0, b.busy_ns / step)), sender: Math.min(1, Math.max(0, b.sender_busy_ns / step)),
      throughput: grow > 0 ? grow / (step / 1e9) : 0, smoothThroughput: span > 0 && done > 0 ? done / (span / 1e9) : 0,
      memory: b.memory_bytes, cpu: b.cpu_percent, ready: b.ready_tasks,
    });
  }
  return out;
}

export function totals() {
  const t = { released: 0, waiting: 0, queued: 0, noWorker: 0, processing: 0, memory: 0, erred: 0, pending: 0, completed: 0, total: 0 };
  for (const p of S.prefixes) { const c = prefixCounts(p); for (const k of Object.keys(t)) t[k] += c[k]; }
  return t;
}

// Work-weighted progress of everything pending: done / (done + remaining).
export function weightedProgress() {
  let doneN = 0, doneDur = 0;
  for (const p of S.prefixes) { const c = prefixCounts(p); if (p.duration_average > 0) { doneN += c.completed; doneDur += c.completed * p.duration_average; } }
  const mean = doneN ? doneDur / doneN : 1;
  let done = 0, rem = 0;
  for (const p of S.prefixes) {
    const c = prefixCounts(p);
    const d = p.duration_average > 0 ? p.duration_average : mean;
    done += c.completed * d;
    rem += (c.waiting + c.queued + c.noWorker + c.processing) * d;
  }
  return done + rem > 0 ? done / (done + rem) : 1;
}

export const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0);
export const last = (xs, n) => xs.slice(Math.max(0, xs.length - n));
