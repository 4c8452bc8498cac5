// The fixed parts of the timeline page: style, markup and the script that draws the data.
#include "cli/timeline_page.hpp"

namespace pelidor::cli {

// Ends inside the opened data element, so the JSON must be written directly after it. The type
// application/json keeps the browser from running that content. The tail's script finds its
// elements by the ids given here and builds class names from the data: the verdict texts detected,
// clean, pending and none each need a style rule. Lane heights matter as well, since each canvas
// takes its size from its plot area. The raw string may hold quotes and backslashes freely, but
// not its own closing sequence.
const char* const TIMELINE_HEAD = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pelidor timeline</title>
<style>
body { font: 13px/1.3 sans-serif; margin: 0; color: #222; background: #fff; }
header { padding: 8px 12px; border-bottom: 1px solid #ccc; }
h1 { font-size: 17px; margin: 0 0 4px 0; color: #6d2c99; }
#summary { color: #555; margin-bottom: 6px; }
#controls button { font-size: 13px; margin-right: 4px; }
#view { color: #555; margin-left: 8px; font-family: monospace; }
#board { position: relative; user-select: none; }
.lane { display: flex; border-bottom: 1px solid #eee; height: 26px; }
.lane.signal { height: 52px; }
.lane.hazard { height: 30px; border-top: 1px solid #bbb; }
.lane.alias { height: 22px; }
.lane.axis { height: 24px; border-bottom: 1px solid #999; background: #fafafa; }
.lane.group { height: 20px; background: #f2f2f2; font-weight: bold; }
.name { width: 300px; min-width: 300px; padding: 2px 8px; box-sizing: border-box; overflow: hidden;
        white-space: nowrap; text-overflow: ellipsis; border-right: 1px solid #ccc; }
.lane.alias .name { padding-left: 26px; color: #555; }
.name .range { color: #888; font-size: 11px; display: block; }
.name .verdict { font-size: 10px; font-weight: bold; margin-right: 6px; padding: 0 3px;
                 display: inline-block; min-width: 62px; text-align: center; }
.verdict.detected { color: #fff; background: #c0392b; }
.verdict.clean { color: #fff; background: #2e8b57; }
.verdict.pending { color: #000; background: #f0c040; }
.verdict.none { color: #fff; background: #777; }
.plot { position: relative; flex: 1; overflow: hidden; }
.plot canvas { position: absolute; left: 0; top: 0; }
.marker { position: absolute; top: 0; bottom: 0; width: 0; border-left: 2px solid; }
.marker.first { border-color: #c0392b; }
.marker.detect { border-color: #000; border-left-style: dashed; }
.marker span { position: absolute; top: 0; left: 2px; font-size: 10px; white-space: nowrap; }
#cursor { position: absolute; top: 0; bottom: 0; width: 0; border-left: 1px solid #36c;
          pointer-events: none; display: none; }
#tip { position: fixed; pointer-events: none; display: none; background: #ffffe8;
       border: 1px solid #999; padding: 4px 6px; font: 12px monospace; white-space: pre;
       box-shadow: 1px 1px 3px #aaa; z-index: 10; }
footer { padding: 8px 12px; color: #666; }
</style></head>
<body>
<header><h1>Timeline of <span id="model"></span></h1>
<div id="summary"></div>
<div id="controls"><button id="zoom-in" title="Zoom in">+</button><button id="zoom-out"
 title="Zoom out">&minus;</button><button id="whole">Whole run</button><span id="view"></span></div>
</header>
<div id="board"><div class="lane axis"><div class="name">date</div><div class="plot"
 id="axis"><canvas></canvas></div></div><div id="lanes"></div><div id="cursor"></div></div>
<div id="tip"></div>
<footer>Wheel: zoom around the pointer. Drag: pan. Hover: dates and values. A hazard's name
 opens its section of the full report. Red line: first occurrence; dashed line: detection
 date; hatched: not decided.</footer>
<script type="application/json" id="data">)PAGE";

// Closes the data element, parses it, builds the lanes and draws. Zooming and panning go through
// setView, which clamps the view to the run and redraws. A run at a single date, say 5, is widened
// to 4.5 to 5.5 so that scaling never divides by zero. Binary searches need dates and interval
// ends in ascending order, and interval k is read from positions 3k to 3k+2. drawFormula caches
// the upper ends that describe later uses, so drawing must precede hovering. Axis steps are
// rounded: a span of 100 gives 12.5, hence 10.
const char* const TIMELINE_TAIL = R"PAGE(</script>
<script>
(function () {
'use strict';
var D = JSON.parse(document.getElementById('data').textContent);
var lanesEl = document.getElementById('lanes'), board = document.getElementById('board');
var tip = document.getElementById('tip'), cursor = document.getElementById('cursor');
var axisPlot = document.getElementById('axis');
var first = D.first, last = D.last;
if (!(last > first)) { first -= 0.5; last += 0.5; }
var view = [first, last];
var lanes = [];

function text(x) { return x === null || x === undefined ? '?' : String(x); }
function el(tag, cls, txt) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (txt !== undefined) e.textContent = txt;
  return e;
}
// Last index i with a[i] <= x (-1 when none).
function below(a, x) {
  var lo = 0, hi = a.length - 1, r = -1;
  while (lo <= hi) { var m = (lo + hi) >> 1; if (a[m] <= x) { r = m; lo = m + 1; } else hi = m - 1; }
  return r;
}
function boundText(v, exact) { return exact ? text(v) + ' (exactly ' + exact + ')' : text(v); }
function intervalText(f, k) {
  var lo = f.iv[3 * k], hi = f.iv[3 * k + 1], flags = f.iv[3 * k + 2];
  var ex = f.ex && f.ex[k] ? f.ex[k] : [null, null];
  return (flags & 1 ? '[' : ']') + boundText(lo, ex[0]) + ', ' + boundText(hi, ex[1]) +
         (flags & 2 ? ']' : '[');
}
function contains(f, k, t) {
  var lo = f.iv[3 * k], hi = f.iv[3 * k + 1], flags = f.iv[3 * k + 2];
  return (t > lo || (t === lo && (flags & 1))) && (t < hi || (t === hi && (flags & 2)));
}

document.getElementById('model').textContent = D.model;
document.title = 'Pelidor timeline: ' + D.model;
document.getElementById('summary').textContent =
  (D.fixed_step ? 'Steps ' : 'Dates ') + text(D.first) + ' to ' + text(D.last) + ', ' +
  D.rows + ' observations' + (D.fixed_step ? ' (fixed-step mode: dates are step numbers)' : '') +
  (D.reduced ? '; long inputs are drawn from min/max buckets' : '');

function addLane(kind, label) {
  var lane = el('div', 'lane ' + kind), name = el('div', 'name'), plot = el('div', 'plot');
  lane.dataset.kind = kind;
  name.appendChild(label);
  plot.appendChild(el('canvas'));
  lane.appendChild(name);
  lane.appendChild(plot);
  lanesEl.appendChild(lane);
  var L = { el: lane, plot: plot, canvas: plot.firstChild, kind: kind, marks: [] };
  lane.lane = L;
  lanes.push(L);
  return L;
}
function group(title) {
  var g = el('div', 'lane group');
  g.appendChild(el('div', 'name', title));
  lanesEl.appendChild(g);
}

group('Inputs');
D.inputs.forEach(function (inp) {
  var label = el('span', '', inp.name);
  if (inp.kind === 'signal' && inp.min !== null) {
    var r = el('span', 'range', text(inp.min) + ' \u2026 ' + text(inp.max));
    label.appendChild(r);
  }
  var L = addLane(inp.kind, label);
  L.el.dataset.name = inp.name;
  L.input = inp;
});
group('Hazards');
D.formulas.forEach(function (f) {
  if (f.alias) return;
  var a = el('a', '', f.name);
  a.href = D.report + '#form_' + f.hazard;
  a.title = f.description || f.name;
  var label = el('span');
  label.appendChild(el('span', 'verdict ' + f.verdict, f.verdict.toUpperCase()));
  label.appendChild(a);
  var L = addLane('hazard', label);
  L.el.dataset.name = f.name;
  L.el.dataset.verdict = f.verdict;
  L.formula = f;
  if (f.first !== null) L.marks.push(mark(L, 'first', f.first, 'first occurrence ' + text(f.first)));
  if (f.detection !== null)
    L.marks.push(mark(L, 'detect', f.detection, 'detected at ' + text(f.detection)));
  D.formulas.forEach(function (g) {
    if (!g.alias || g.hazard !== f.hazard) return;
    var A = addLane('alias', el('span', '', g.name));
    A.el.dataset.name = g.name;
    A.formula = g;
  });
});
function mark(L, cls, date, title) {
  var m = el('div', 'marker ' + cls);
  m.dataset.date = date;
  m.title = title;
  if (cls === 'first') m.appendChild(el('span', '', text(date)));
  L.plot.appendChild(m);
  return m;
}

function xOf(t, W) { return (t - view[0]) / (view[1] - view[0]) * W; }
function canvasOf(plot) {
  var c = plot.querySelector('canvas'), W = plot.clientWidth, H = plot.clientHeight;
  var r = window.devicePixelRatio || 1;
  c.width = Math.max(1, Math.round(W * r)); c.height = Math.max(1, Math.round(H * r));
  c.style.width = W + 'px'; c.style.height = H + 'px';
  var ctx = c.getContext('2d');
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, W, H);
  return { ctx: ctx, W: W, H: H };
}

// One lowest and highest value per pixel column (the value held at the column's start
// included), and whether a rising edge falls in it.
function columns(inp, W) {
  var lo = new Float64Array(W).fill(NaN), hi = new Float64Array(W).fill(NaN);
  var rise = new Uint8Array(W), dt = (view[1] - view[0]) / W, c, l, h, v;
  function take(x) {
    if (isNaN(x)) return;
    if (isNaN(l) || x < l) l = x;
    if (isNaN(h) || x > h) h = x;
  }
  if (inp.mode === 'exact') {
    var T = inp.t, V = inp.v, i = below(T, view[0]), carry = i >= 0 ? V[i] : NaN;
    for (c = 0; c < W; c++) {
      var end = view[0] + (c + 1) * dt;
      l = NaN; h = NaN; take(carry);
      while (i + 1 < T.length && T[i + 1] < end) {
        i++; v = V[i];
        if (v > 0 && !(carry > 0)) rise[c] = 1;
        carry = v; take(v);
      }
      lo[c] = l; hi[c] = h;
    }
  } else {
    var S = inp.start, w = inp.width, n = S.length, j = below(S, view[0] - w) + 1;
    for (c = 0; c < W; c++) {
      var cs = view[0] + c * dt, ce = cs + dt, k = j;
      while (k < n && S[k] + w <= cs) k++;
      l = NaN; h = NaN;
      if (k >= n || S[k] > cs) { if (k > 0 && S[k - 1] <= cs) take(inp.last[k - 1]); }
      for (; k < n && S[k] < ce; k++) {
        take(inp.lo[k]); take(inp.hi[k]);
        if (inp.hi[k] > 0 && (inp.lo[k] <= 0 || k === 0 || !(inp.last[k - 1] > 0))) rise[c] = 1;
      }
      while (j < n && S[j] + w <= ce) j++;
      lo[c] = l; hi[c] = h;
    }
  }
  return { lo: lo, hi: hi, rise: rise };
}

function drawInput(L) {
  var g = canvasOf(L.plot), ctx = g.ctx, W = g.W, H = g.H, inp = L.input;
  if (!inp.any) return;
  var col = columns(inp, W), c;
  if (inp.kind === 'signal') {
    var mn = inp.min, mx = inp.max, span = mx - mn;
    var y = function (v) { return span > 0 ? H - 4 - (v - mn) / span * (H - 8) : H / 2; };
    ctx.fillStyle = '#1f5fa8';
    for (c = 0; c < W; c++) {
      if (isNaN(col.lo[c])) continue;
      var top = y(col.hi[c]), bottom = y(col.lo[c]);
      ctx.fillRect(c, top - 0.5, 1, Math.max(1.5, bottom - top + 1));
    }
  } else if (inp.kind === 'event') {
    ctx.fillStyle = '#8e44ad';
    for (c = 0; c < W; c++) if (col.rise[c]) ctx.fillRect(c, 3, 1.5, H - 6);
  } else {
    ctx.fillStyle = '#3c8d5a';
    for (c = 0; c < W; c++) if (col.hi[c] > 0) ctx.fillRect(c, 4, 1, H - 8);
  }
}

var hatch = null;
function hatchPattern(ctx) {
  if (hatch) return hatch;
  var p = document.createElement('canvas'); p.width = 8; p.height = 8;
  var q = p.getContext('2d');
  q.strokeStyle = '#b0b0b0'; q.beginPath(); q.moveTo(0, 8); q.lineTo(8, 0); q.stroke();
  hatch = ctx.createPattern(p, 'repeat');
  return hatch;
}

function drawFormula(L) {
  var g = canvasOf(L.plot), ctx = g.ctx, W = g.W, H = g.H, f = L.formula;
  var n = f.iv.length / 3, cover = new Uint8Array(W), k, x;
  var his = f.his || (f.his = f.iv.filter(function (_, i) { return i % 3 === 1; }));
  k = below(his, view[0]);
  for (k = Math.max(0, k); k < n && f.iv[3 * k] <= view[1]; k++) {
    if (f.iv[3 * k + 1] < view[0]) continue;
    var a = Math.max(0, Math.floor(xOf(f.iv[3 * k], W)));
    var b = Math.min(W, Math.max(a + 1, Math.ceil(xOf(f.iv[3 * k + 1], W))));
    for (x = a; x < b; x++) cover[x] = 1;
  }
  if (f.decided !== null && f.decided < D.last) {
    var from = Math.max(0, xOf(f.decided, W));
    if (from < W) {
      ctx.fillStyle = hatchPattern(ctx);
      ctx.fillRect(from, 0, W - from, H);
    }
  }
  ctx.fillStyle = L.kind === 'hazard' ? '#c0392b' : '#e08a3c';
  var pad = L.kind === 'hazard' ? 6 : 5;
  for (x = 0; x < W; x++) {
    if (!cover[x]) continue;
    var e = x;
    while (e < W && cover[e]) e++;
    ctx.fillRect(x, pad, e - x, H - 2 * pad);
    x = e;
  }
}

function niceStep(span) {
  var raw = span / 8, p = Math.pow(10, Math.floor(Math.log10(raw))), m = raw / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}
function drawAxis() {
  var g = canvasOf(axisPlot), ctx = g.ctx, W = g.W, H = g.H;
  var step = niceStep(view[1] - view[0]), t = Math.ceil(view[0] / step) * step;
  var digits = Math.max(0, -Math.floor(Math.log10(step)));
  ctx.fillStyle = '#333'; ctx.font = '11px sans-serif';
  for (; t <= view[1]; t += step) {
    var x = xOf(t, W);
    ctx.fillRect(x, H - 6, 1, 6);
    ctx.fillText(t.toFixed(Math.min(20, digits)), x + 2, H - 9);
  }
}

function placeMarks(L) {
  var W = L.plot.clientWidth;
  L.marks.forEach(function (m) {
    var x = xOf(Number(m.dataset.date), W);
    m.style.display = x < -1 || x > W + 1 ? 'none' : '';
    m.style.left = x + 'px';
  });
}

function draw() {
  var started = performance.now();
  drawAxis();
  lanes.forEach(function (L) {
    if (L.input) drawInput(L); else drawFormula(L);
    placeMarks(L);
  });
  document.getElementById('view').textContent = text(view[0]) + ' \u2026 ' + text(view[1]);
  board.dataset.drawMs = (performance.now() - started).toFixed(2);
}

function setView(a, b) {
  var span = Math.min(last - first, Math.max(b - a, (last - first) * 1e-12, 1e-300));
  if (a < first) a = first;
  if (a + span > last) a = last - span;
  view = [a, a + span];
  draw();
}
function zoom(factor, at) {
  if (at === undefined) at = (view[0] + view[1]) / 2;
  setView(at - (at - view[0]) * factor, at + (view[1] - at) * factor);
}
function tAt(clientX) {
  var r = axisPlot.getBoundingClientRect();
  return view[0] + (clientX - r.left) / r.width * (view[1] - view[0]);
}

document.getElementById('zoom-in').onclick = function () { zoom(0.5); };
document.getElementById('zoom-out').onclick = function () { zoom(2); };
document.getElementById('whole').onclick = function () { setView(first, last); };
board.addEventListener('wheel', function (e) {
  e.preventDefault();
  zoom(Math.exp(e.deltaY * 0.002), tAt(e.clientX));
}, { passive: false });
var drag = null;
board.addEventListener('mousedown', function (e) {
  if (e.target.closest('.name')) return;
  drag = { x: e.clientX, view: view.slice() };
});
window.addEventListener('mouseup', function () { drag = null; });
window.addEventListener('resize', draw);

// What a lane says at date t.
function describe(L, t) {
  if (L.input) {
    var inp = L.input, i;
    if (!inp.any) return inp.name + ': no value';
    if (inp.mode === 'exact') {
      i = below(inp.t, t);
      if (i < 0) return inp.name + ': no value before ' + text(inp.t[0]);
      var v = inp.v[i], until = i + 1 < inp.t.length ? text(inp.t[i + 1]) : text(D.last) + ' (end)';
      var value = inp.kind === 'signal' ? text(v) : v > 0 ? 'true' : 'false';
      return inp.name + ' = ' + value + '\n  from ' + text(inp.t[i]) + ' to ' + until;
    }
    i = below(inp.start, t);
    if (i < 0 || inp.start[i] + inp.width <= t)
      return inp.name + ' = ' + text(i < 0 ? null : inp.last[i]) + ' (between buckets)';
    return inp.name + ' in [' + text(inp.lo[i]) + ', ' + text(inp.hi[i]) + '] on [' +
           text(inp.start[i]) + ', ' + text(inp.start[i] + inp.width) + '[ (reduced)';
  }
  var f = L.formula, his = f.his, k = below(his, t);
  var lines = [f.name + (f.alias ? ' (alias)' : ' (' + f.verdict + ')')];
  for (var j = Math.max(0, k); j < his.length && f.iv[3 * j] <= t; j++) {
    if (contains(f, j, t)) { lines.push('  holds on ' + intervalText(f, j)); break; }
  }
  if (lines.length === 1) {
    if (f.decided !== null && t > f.decided) lines.push('  not decided after ' + text(f.decided));
    else if (f.decided === null) lines.push('  never decided');
    else lines.push('  does not hold');
  }
  if (f.first !== null) lines.push('  first occurrence ' + text(f.first));
  if (f.detection !== null) lines.push('  detection date ' + text(f.detection));
  if (f.reduced) lines.push('  (' + f.count + ' intervals, drawn merged)');
  return lines.join('\n');
}

board.addEventListener('mousemove', function (e) {
  if (drag) {
    var r = axisPlot.getBoundingClientRect(), span = drag.view[1] - drag.view[0];
    var shift = (e.clientX - drag.x) / r.width * span;
    setView(drag.view[0] - shift, drag.view[1] - shift);
  }
  var plot = e.target.closest ? e.target.closest('.plot') : null;
  if (!plot) { tip.style.display = 'none'; cursor.style.display = 'none'; return; }
  var pr = plot.getBoundingClientRect(), br = board.getBoundingClientRect();
  var t = tAt(e.clientX), res = (view[1] - view[0]) / pr.width;
  var digits = Math.max(0, Math.min(20, 1 - Math.floor(Math.log10(res))));
  var lane = plot.parentNode.lane;
  tip.textContent = 'date ' + t.toFixed(digits) + (lane ? '\n' + describe(lane, t) : '');
  tip.style.display = 'block';
  tip.style.left = Math.min(e.clientX + 14, window.innerWidth - tip.offsetWidth - 4) + 'px';
  tip.style.top = (e.clientY + 14) + 'px';
  cursor.style.display = 'block';
  cursor.style.left = (e.clientX - br.left) + 'px';
});
board.addEventListener('mouseleave', function () {
  tip.style.display = 'none'; cursor.style.display = 'none';
});

// For scripts driving the page (the browser test, automation).
window.pelidorTimeline = {
  setView: setView,
  view: function () { return view.slice(); },
  clientX: function (t) {
    var r = axisPlot.getBoundingClientRect();
    return r.left + (t - view[0]) / (view[1] - view[0]) * r.width;
  },
  draw: draw
};
draw();
})();
</script>
</body></html>
)PAGE";

} // namespace pelidor::cli
