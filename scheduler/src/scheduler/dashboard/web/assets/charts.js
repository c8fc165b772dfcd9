// Canvas 2D drawing: time-series charts, lane timelines (task stream, span timelines) with
// zoom, pan, pause and hover, and a shared tooltip.
import { EMBED_DOCS, h } from "./core.js";

const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export function prepare(canvas, height) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.parentElement.clientWidth || 600;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(height * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.height = `${height}px`;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, height);
  return { ctx, w, h: height };
}

// A CSS colour as [r, g, b, alpha], read back from a pixel the canvas filled with it.
const rgbCache = new Map();
let rgbCtx = null;
function rgbOf(color) {
  let v = rgbCache.get(color);
  if (v) return v;
  if (!rgbCtx) rgbCtx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  if (rgbCache.size > 4096) rgbCache.clear();
  rgbCtx.clearRect(0, 0, 1, 1); rgbCtx.fillStyle = "#000"; rgbCtx.fillStyle = color; rgbCtx.fillRect(0, 0, 1, 1);
  const d = rgbCtx.getImageData(0, 0, 1, 1).data;
  rgbCache.set(color, (v = [d[0], d[1], d[2], d[3] / 255]));
  return v;
}

let tip = null;
export function showTip(ev, text) {
  if (!tip) { tip = h("div", { class: "tooltip" }); document.body.appendChild(tip); }
  tip.textContent = text;
  tip.style.display = "block";
  tip.style.left = `${Math.min(ev.clientX + 14, innerWidth - 370)}px`;
  tip.style.top = `${ev.clientY + 14}px`;
}
export function hideTip() { if (tip) tip.style.display = "none"; }

// series: [{ label, color, points: [[x, y], ...], fill }]; stacked when opts.stack.
export function lineChart(canvas, series, opts = {}) {
  const height = opts.height || 160;
  const { ctx, w, h: ht } = prepare(canvas, height);
  const pad = { l: 54, r: 8, t: 8, b: 18 };
  let xmin = Infinity, xmax = -Infinity, ymax = opts.ymax || 0;
  const stacked = [];
  if (opts.stack) {
    const base = new Map();
    for (const s of series) {
      const pts = s.points.map(([x, y]) => { const b = base.get(x) || 0; base.set(x, b + y); return [x, b + y, b]; });
      stacked.push(pts);
    }
  } else for (const s of series) stacked.push(s.points.map(([x, y]) => [x, y, 0]));
  for (const pts of stacked) for (const [x, y] of pts) { xmin = Math.min(xmin, x); xmax = Math.max(xmax, x); ymax = Math.max(ymax, y); }
  if (opts.xrange) [xmin, xmax] = opts.xrange;
  ctx.font = "11px system-ui, sans-serif";
  ctx.fillStyle = css("--muted");
  if (!isFinite(xmin) || xmax <= xmin) {
    ctx.fillText(opts.empty || "Waiting for metrics…", pad.l, ht / 2);
    return null;
  }
  if (ymax <= 0) ymax = 1;
  const X = (x) => pad.l + ((x - xmin) / (xmax - xmin)) * (w - pad.l - pad.r);
  const Y = (y) => ht - pad.b - (y / ymax) * (ht - pad.t - pad.b);
  ctx.strokeStyle = css("--line");
  ctx.lineWidth = 1;
  for (let i = 0; i <= 3; i++) {
    const y = pad.t + (i * (ht - pad.t - pad.b)) / 3;
    ctx.beginPath(); ctx.moveTo(pad.l, y); ctx.lineTo(w - pad.r, y); ctx.stroke();
    ctx.fillText((opts.fmt || String)(ymax * (1 - i / 3)), 2, y + 4);
  }
  stacked.forEach((pts, i) => {
    const s = series[i];
    if (!pts.length) return;
    ctx.beginPath();
    pts.forEach(([x, y], j) => (j ? ctx.lineTo(X(x), Y(y)) : ctx.moveTo(X(x), Y(y))));
    ctx.strokeStyle = s.color; ctx.lineWidth = 1.6; ctx.stroke();
    if (s.fill || opts.stack) {
      for (let j = pts.length - 1; j >= 0; j--) ctx.lineTo(X(pts[j][0]), Y(pts[j][2]));
      ctx.closePath(); ctx.globalAlpha = 0.18; ctx.fillStyle = s.color; ctx.fill(); ctx.globalAlpha = 1;
    }
  });
  if (opts.band) {
    const x0 = Math.max(pad.l, X(Math.min(...opts.band))), x1 = Math.min(w - pad.r, X(Math.max(...opts.band)));
    ctx.globalAlpha = 0.16; ctx.fillStyle = css("--accent"); ctx.fillRect(x0, pad.t, Math.max(1, x1 - x0), ht - pad.t - pad.b); ctx.globalAlpha = 1;
    ctx.strokeStyle = css("--accent"); ctx.strokeRect(x0, pad.t, Math.max(1, x1 - x0), ht - pad.t - pad.b);
  }
  let lx = pad.l + 4;
  for (const s of series) {
    if (!s.label) continue;
    ctx.fillStyle = s.color; ctx.fillRect(lx, pad.t + 2, 8, 8);
    ctx.fillStyle = css("--ink"); ctx.fillText(s.label, lx + 11, pad.t + 10);
    lx += ctx.measureText(s.label).width + 26;
  }
  // The x mapping, for selections made on the chart.
  return { timeAt: (px) => xmin + ((px - pad.l) / (w - pad.l - pad.r)) * (xmax - xmin) };
}

// Lets the user drag out a time window on a chart drawn by lineChart; `geometry()` gives the
// latest return value of lineChart, onSelect gets [t0, t1] (t0 < t1).
export function selectable(canvas, geometry, onSelect) {
  let from = null;
  canvas.style.cursor = "crosshair";
  canvas.addEventListener("mousedown", (ev) => { const g = geometry(); if (g) from = g.timeAt(ev.offsetX); });
  canvas.addEventListener("mouseup", (ev) => {
    const g = geometry();
    if (from === null || !g) return;
    const to = g.timeAt(ev.offsetX);
    if (Math.abs(to - from) > 0) onSelect([Math.min(from, to), Math.max(from, to)]);
    from = null;
  });
}

// A zoomable lane timeline. rows: [{ lane, start, stop, color, alpha, mark, info, onClick }] in
// nanoseconds; lanes: ordered lane names.
// `text` cut in the middle to fit `width` pixels: a lane's start (the worker address) and end
// (the thread, the span's name) both stay readable.
export function fitMiddle(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let lo = 0, hi = text.length;
  const cut = (k) => text.slice(0, Math.ceil(k / 2)) + "…" + text.slice(text.length - Math.floor(k / 2));
  while (lo < hi) { const k = Math.ceil((lo + hi) / 2); if (ctx.measureText(cut(k)).width <= width) lo = k; else hi = k - 1; }
  return cut(lo);
}

export class Timeline {
  constructor(canvas, { laneHeight = 14, onPauseChange } = {}) {
    this.canvas = canvas; this.laneHeight = laneHeight; this.onPauseChange = onPauseChange;
    this.view = null; this.paused = false; this.frozen = null; this.geom = null;
    canvas.addEventListener("wheel", (ev) => {
      if (EMBED_DOCS && !(ev.ctrlKey || ev.metaKey || ev.altKey || ev.shiftKey)) return;
      ev.preventDefault();
      const r = this.range(); if (!r) return;
      const f = ev.deltaY > 0 ? 1.25 : 0.8;
      const at = r[0] + ((ev.offsetX - 110) / (this.w - 110)) * (r[1] - r[0]);
      this.view = [at - (at - r[0]) * f, at + (r[1] - at) * f];
      this.setPaused(true);
    }, { passive: false });
    let drag = null;
    canvas.addEventListener("mousedown", (ev) => { drag = { x: ev.clientX, r: this.range(), moved: false }; });
    window.addEventListener("mouseup", () => { setTimeout(() => { drag = null; }, 0); });
    canvas.addEventListener("mousemove", (ev) => {
      if (drag && drag.r && Math.abs(ev.clientX - drag.x) > 3) {
        const dx = ((ev.clientX - drag.x) / (this.w - 110)) * (drag.r[1] - drag.r[0]);
        this.view = [drag.r[0] - dx, drag.r[1] - dx]; drag.moved = true; this.setPaused(true); this.draw();
        return;
      }
      const hit = this.find(ev.offsetX, ev.offsetY);
      if (hit) showTip(ev, hit.info); else hideTip();
      canvas.style.cursor = hit && hit.onClick ? "pointer" : "default";
    });
    canvas.addEventListener("mouseleave", hideTip);
    canvas.addEventListener("click", (ev) => {
      if (drag && drag.moved) return;
      const hit = this.find(ev.offsetX, ev.offsetY);
      if (hit && hit.onClick) hit.onClick();
    });
  }
  setPaused(p) { if (p !== this.paused) { this.paused = p; if (!p) { this.view = null; this.frozen = null; } if (this.onPauseChange) this.onPauseChange(p); } }
  reset() { this.view = null; this.setPaused(false); this.draw(); }
  range() { return this.view || this.auto; }
  // The row drawn last under (x, y), from the geometry of the last drawing: the boxes are
  // worked out when the pointer asks, not kept for every row on every redraw.
  find(x, y) {
    const g = this.geom;
    if (!g) return null;
    const { rows, r, w, lh, laneIx, X } = g;
    for (let k = rows.length - 1; k >= 0; k--) {
      const row = rows[k];
      const i = laneIx.get(row.lane);
      if (i === undefined || row.stop < r[0] || row.start > r[1]) continue;
      const y0 = 4 + i * lh;
      if (y < y0 || y > y0 + lh) continue;
      const x0 = Math.max(110, X(row.start)), x1 = Math.min(w, Math.max(X(row.stop), x0 + 1));
      if (x >= x0 && x <= x0 + Math.max(2, x1 - x0)) return row;
    }
    return null;
  }
  // The rows' boxes composited into the pixels here, in order, each with its coverage of every
  // pixel it touches, as the canvas would fill them: tens of thousands of boxes a pixel or two
  // wide cost the canvas far more to record and rasterise one by one (the Overview's task
  // stream redraws 10,000 events five times a second).
  raster(ctx, rows, laneIx, nLanes, lh, r, w, X) {
    const dpr = window.devicePixelRatio || 1, W = ctx.canvas.width, H = ctx.canvas.height;
    const X0 = Math.floor(110 * dpr), Y0 = Math.floor(4 * dpr);
    const Y1 = Math.min(H, Math.ceil((4 + nLanes * lh) * dpr)), Wr = W - X0;
    if (Wr <= 0 || Y1 <= Y0) return;
    // A lane's pixel rows by how much of each its boxes cover: whole rows, and the partly
    // covered top and bottom ones when lanes fall between pixels.
    const bands = [];
    let nbands = 0;
    for (let i = 0; i < nLanes; i++) {
      const top = (4 + i * lh) * dpr, bot = top + (lh - 1) * dpr, lane = new Map();
      for (let py = Math.max(Y0, Math.floor(top)); py < Math.min(Y1, Math.ceil(bot)); py++) {
        const cy = Math.min(bot, py + 1) - Math.max(top, py);
        if (cy <= 0) continue;
        if (!lane.has(cy)) lane.set(cy, { cy, at: nbands++ * Wr * 4, rows: [] });
        lane.get(cy).rows.push(py);
      }
      bands.push([...lane.values()]);
    }
    if (!this.acc || this.acc.length < nbands * Wr * 4) this.acc = new Float32Array(nbands * Wr * 4);
    const acc = this.acc;
    acc.fill(0, 0, nbands * Wr * 4);
    const box = (i, dx0, dx1, rgb, a) => {
      const c0 = Math.max(0, Math.floor(dx0)), c1 = Math.min(Wr, Math.ceil(dx1));
      for (const b of bands[i]) {
        for (let c = c0; c < c1; c++) {
          const cov = (Math.min(dx1, c + 1) - Math.max(dx0, c)) * b.cy * a;
          if (cov <= 0) continue;
          const p = b.at + c * 4, keep = 1 - cov;
          acc[p] = rgb[0] * cov + acc[p] * keep; acc[p + 1] = rgb[1] * cov + acc[p + 1] * keep;
          acc[p + 2] = rgb[2] * cov + acc[p + 2] * keep; acc[p + 3] = cov + acc[p + 3] * keep;
        }
      }
    };
    const mark = rgbOf("#d94452");
    for (const row of rows) {
      const i = laneIx.get(row.lane); if (i === undefined) continue;
      if (row.stop < r[0] || row.start > r[1]) continue;
      const x0 = Math.max(110, X(row.start)), x1 = Math.min(w, Math.max(X(row.stop), x0 + 1));
      const rgb = rgbOf(row.color);
      box(i, x0 * dpr - X0, x1 * dpr - X0, rgb, (row.alpha ?? 1) * rgb[3]);
      if (row.mark) box(i, x0 * dpr - X0, (x0 + 2) * dpr - X0, mark, 1);
    }
    if (!this.img || this.img.width !== Wr || this.img.height !== Y1 - Y0) {
      this.img = ctx.createImageData(Wr, Y1 - Y0);
      this.px = new Uint32Array(this.img.data.buffer);
      this.line = new Uint32Array(Wr);
    }
    // Every pixel row of a band is the same: one is worked out, the others copied. Pixels are
    // bytes R, G, B, A in memory, so A is the top byte of a little-endian word.
    const px = this.px, line = this.line;
    px.fill(0);
    for (const lane of bands) for (const b of lane) {
      for (let c = 0, p = b.at; c < Wr; c++, p += 4) {
        const A = acc[p + 3];
        line[c] = A <= 0 ? 0 : ((Math.round(A * 255) << 24) | (Math.round(acc[p + 2] / A) << 16) | (Math.round(acc[p + 1] / A) << 8) | Math.round(acc[p] / A)) >>> 0;
      }
      for (const py of b.rows) px.set(line, (py - Y0) * Wr);
    }
    ctx.putImageData(this.img, X0, Y0);
  }
  set(rows, lanes, auto) { if (!this.paused || !this.frozen) this.frozen = { rows, lanes }; if (!this.paused) this.auto = auto; this.draw(); }
  draw(height) {
    if (!this.frozen) return;
    const { rows, lanes } = this.frozen;
    const ht = height || Math.max(80, Math.min(lanes.length * this.laneHeight + 24, this.maxHeight || 420));
    const { ctx, w } = prepare(this.canvas, ht);
    this.w = w; this.geom = null;
    const r = this.range();
    ctx.font = "11px system-ui, sans-serif";
    if (!r || !lanes.length) { ctx.fillStyle = css("--muted"); ctx.fillText("No events yet", 110, 30); return; }
    const lh = Math.max(3, Math.min(this.laneHeight, (ht - 20) / lanes.length));
    const X = (t) => 110 + ((t - r[0]) / (r[1] - r[0])) * (w - 110);
    const laneIx = new Map(lanes.map((l, i) => [l, i]));
    ctx.fillStyle = css("--muted");
    const every = Math.ceil(11 / lh);
    lanes.forEach((l, i) => { if (i % every === 0) ctx.fillText(fitMiddle(ctx, l, 104), 2, 10 + i * lh + lh / 2); });
    this.raster(ctx, rows, laneIx, lanes.length, lh, r, w, X);
    this.geom = { rows, r, w, lh, laneIx, X };
    ctx.fillStyle = css("--muted");
    const span = (r[1] - r[0]) / 1e9;
    ctx.fillText(`${span.toFixed(span < 10 ? 2 : 0)} s window`, w - 80, ht - 4);
  }
}
