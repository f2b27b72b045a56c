// The report page: a grid of the run's images, one image at a time with its
// segments under the pointer, and the run's plots. Opened from disk, the
// browser lets a page neither fetch files nor read back the pixels of its
// images, so every figure comes from script files (run.js for the run,
// one script per image loaded on demand) and the photo is only ever drawn,
// never read. File names and errors are text: they go into the page through
// textContent and never as markup.
(function () {
  'use strict';

  // The folder of the page's files, wherever the page was written under which name.
  var own = document.currentScript && document.currentScript.getAttribute('src');
  var folder = own ? own.replace(/[^\/]*$/, '') : 'index_files/';
  var run = window.veskRun || { images: [] };
  var images = run.images;
  var byId = {};
  images.forEach(function (im) { byId[im.id] = im; });
  var okImages = images.filter(function (im) { return im.ok; });
  var loaded = {};      // id -> decoded image data
  var waiting = {};     // id -> callbacks waiting for that image's script

  var SVG = 'http://www.w3.org/2000/svg';
  var ZOOMS = [1 / 32, 1 / 16, 1 / 8, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64];

  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function svgEl(tag, attrs, title) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (title !== undefined) {
      var t = document.createElementNS(SVG, 'title');
      t.textContent = title;
      e.appendChild(t);
    }
    return e;
  }
  // A path as text that may break after its separators rather than inside a name.
  function nameEl(tag, cls, path) { return fillName(el(tag, cls), path); }
  function fillName(e, path) {
    e.textContent = '';
    (path.match(/[^\/\\]+[\/\\]*|[\/\\]+/g) || []).forEach(function (part, i) {
      if (i) e.appendChild(document.createElement('wbr'));
      e.appendChild(document.createTextNode(part));
    });
    return e;
  }
  // "ok", "warning", "failed" or "skipped", as the batch names its statuses.
  function statusOf(im) {
    if (im.status) return im.status;
    return im.skipped ? 'skipped' : im.ok ? 'ok' : 'failed';
  }
  function warningsOf(im) { return (im.warnings || []).join('\n'); }
  // A path relative to the page as a link, every name of it escaped.
  function fileHref(rel) { return rel.split('/').map(encodeURIComponent).join('/'); }
  function formatMs(ms) { return ms >= 100 ? Math.round(ms) + ' ms' : ms.toFixed(1) + ' ms'; }
  function imageMeta(im) {
    return im.width + ' \u00d7 ' + im.height + (im.depth ? ' \u00d7 ' + im.depth : '') + ' \u00b7 asked ' + im.asked + ' \u00b7 made ' + im.made +
      ' \u00b7 weight ' + im.weight + ' \u00b7 ' + (im.skipped ? 'done by an earlier run' : formatMs(im.ms));
  }

  // ---- decoding the compact per-image data ----

  function base64Bytes(text) {
    var bin = atob(text);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }
  // Unsigned LEB128 numbers; multiplication keeps values past 2^31 exact.
  function eachVarint(bytes, visit) {
    var value = 0, scale = 1;
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      value += (b & 127) * scale;
      if (b & 128) { scale *= 128; } else { visit(value); value = 0; scale = 1; }
    }
  }
  // Labels come as (label, run length) pairs in raster order.
  function decodeLabels(text, count) {
    var labels = new Int32Array(count);
    var pos = 0, label = -1;
    eachVarint(base64Bytes(text), function (v) {
      if (label < 0) { label = v; return; }
      labels.fill(label, pos, pos + v);
      pos += v;
      label = -1;
    });
    if (pos !== count) throw new Error('label runs cover ' + pos + ' of ' + count + ' pixels');
    return labels;
  }
  // Boundary pixels come as alternating run lengths, the first one of non-boundary pixels.
  function decodeEdges(text, count) {
    var edges = new Uint8Array(count);
    var pos = 0, on = false;
    eachVarint(base64Bytes(text), function (v) {
      if (on) edges.fill(1, pos, pos + v);
      pos += v;
      on = !on;
    });
    return edges;
  }

  window.veskImage = function (id, data) {
    var n = data.width * data.height;
    loaded[id] = {
      width: data.width,
      height: data.height,
      labels: decodeLabels(data.labels, n),   // from 0; -1 outside the mask
      first: data.first || 0,                 // what label 0 is called in the label files
      edges: decodeEdges(data.edges, n),
      segments: data.segments,   // per label: "pixels cx cy red green blue neighbours", as in the CSV
      boxes: data.boxes,         // per label: min x, min y, max x, max y
      colours: data.colours      // per label: the mean colour rounded, red, green, blue
    };
    (waiting[id] || []).forEach(function (f) { f(); });
    delete waiting[id];
  };

  function loadImageData(id, done) {
    if (loaded[id]) { done(); return; }
    if (waiting[id]) { waiting[id].push(done); return; }
    waiting[id] = [done];
    var s = document.createElement('script');
    s.src = folder + id + '.js';
    s.onerror = function () { $('loading').textContent = 'Could not load the data of this image.'; };
    document.body.appendChild(s);
  }

  // ---- plots ----

  // Plots are drawn at the width they get, up to their full one, so their
  // text is never scaled down with them.
  function plotWidth(container) {
    container.textContent = '';
    var w = Math.floor(container.clientWidth);
    return w >= 200 && w < 380 ? w : 380;
  }
  function yLabel(svg, H, top, bottom, text) {
    var y = (top + H - bottom) / 2;
    var t = svgEl('text', { x: 10, y: y, 'text-anchor': 'middle', transform: 'rotate(-90 10 ' + y + ')' });
    t.textContent = text;
    svg.appendChild(t);
  }

  function sizeHistogram(container, bins) {
    var W = plotWidth(container), H = 170, left = 44, bottom = 30, top = 8, right = 8;
    var svg = svgEl('svg', { width: W, height: H, viewBox: '0 0 ' + W + ' ' + H });
    var last = bins.length;
    while (last > 0 && !bins[last - 1]) last--;
    var max = 0;
    for (var i = 0; i < last; i++) max = Math.max(max, bins[i]);
    var n = Math.max(last, 1);
    var bw = (W - left - right) / n;
    for (i = 0; i < last; i++) {
      var h = max ? bins[i] / max * (H - top - bottom) : 0;
      var lo = Math.pow(2, i), hi = Math.pow(2, i + 1) - 1;
      var range = lo === hi ? String(lo) : lo + '\u2013' + hi;
      svg.appendChild(svgEl('rect', { 'class': 'bar', x: left + i * bw + 1, y: H - bottom - h,
        width: Math.max(bw - 2, 1), height: h }, bins[i] + ' segments of ' + range + ' pixels'));
      if (i % 2 === 0 || n <= 8) {
        var t = svgEl('text', { x: left + (i + 0.5) * bw, y: H - bottom + 12, 'text-anchor': 'middle' });
        t.textContent = lo >= 1024 ? (lo / 1024) + 'k' : String(lo);
        svg.appendChild(t);
      }
    }
    svg.appendChild(svgEl('path', { 'class': 'axis', d: 'M' + left + ' ' + top + 'V' + (H - bottom) + 'H' + (W - right) }));
    var yl = svgEl('text', { x: left - 4, y: top + 8, 'text-anchor': 'end' });
    yl.textContent = String(max);
    svg.appendChild(yl);
    var y0 = svgEl('text', { x: left - 4, y: H - bottom, 'text-anchor': 'end' });
    y0.textContent = '0';
    svg.appendChild(y0);
    var xl = svgEl('text', { x: (W + left) / 2, y: H - 4, 'text-anchor': 'middle' });
    xl.textContent = 'segment size in pixels' + (W >= 320 ? ' (bins of powers of two)' : '');
    svg.appendChild(xl);
    yLabel(svg, H, top, bottom, 'segments');
    container.appendChild(svg);
  }

  function madeAgainstAsked(container, list) {
    var W = plotWidth(container), H = 170, left = 44, bottom = 30, top = 8, right = 10;
    var svg = svgEl('svg', { width: W, height: H, viewBox: '0 0 ' + W + ' ' + H });
    var lo = Infinity, hi = 0;
    list.forEach(function (im) {
      lo = Math.min(lo, im.asked, Math.max(im.made, 1));
      hi = Math.max(hi, im.asked, im.made);
    });
    if (!list.length) { lo = 1; hi = 10; }
    if (hi <= lo) hi = lo + 1;
    var logScale = hi / lo >= 10;
    var f = logScale ? function (v) { return Math.log(Math.max(v, lo)); } : function (v) { return v; };
    var a = logScale ? f(lo) : 0, b = f(hi);
    function sx(v) { return left + (f(v) - a) / (b - a) * (W - left - right); }
    function sy(v) { return H - bottom - (f(v) - a) / (b - a) * (H - top - bottom); }
    var from = logScale ? lo : 0;
    svg.appendChild(svgEl('path', { 'class': 'diagonal', d: 'M' + sx(from) + ' ' + sy(from) + 'L' + sx(hi) + ' ' + sy(hi) }, 'made = asked'));
    svg.appendChild(svgEl('path', { 'class': 'axis', d: 'M' + left + ' ' + top + 'V' + (H - bottom) + 'H' + (W - right) }));
    list.forEach(function (im) {
      var dot = svgEl('circle', { 'class': 'dot', cx: sx(im.asked), cy: sy(im.made), r: 3.5 },
        im.path + ': asked ' + im.asked + ', made ' + im.made);
      dot.addEventListener('click', function () { location.hash = '#image=' + im.id; });
      svg.appendChild(dot);
    });
    [[from, 'start'], [hi, 'end']].forEach(function (p) {
      var t = svgEl('text', { x: sx(p[0]), y: H - bottom + 12, 'text-anchor': p[1] });
      t.textContent = String(Math.round(p[0]));
      svg.appendChild(t);
      var u = svgEl('text', { x: left - 4, y: sy(p[0]) + (p[1] === 'end' ? 8 : 0), 'text-anchor': 'end' });
      u.textContent = String(Math.round(p[0]));
      svg.appendChild(u);
    });
    var xl = svgEl('text', { x: (W + left) / 2, y: H - 4, 'text-anchor': 'middle' });
    xl.textContent = 'superpixels asked' + (logScale ? ' (log scale)' : '');
    svg.appendChild(xl);
    yLabel(svg, H, top, bottom, 'made');
    container.appendChild(svg);
  }

  // With one count asked of every image, made against asked is a stripe at
  // one edge: the count made against the image's size says more.
  function madeAgainstSize(container, list) {
    var W = plotWidth(container), H = 170, left = 44, bottom = 30, top = 8, right = 10;
    var svg = svgEl('svg', { width: W, height: H, viewBox: '0 0 ' + W + ' ' + H });
    var pixels = function (im) { return im.width * im.height; };
    var xlo = Infinity, xhi = 0, yhi = 0;
    list.forEach(function (im) {
      xlo = Math.min(xlo, pixels(im));
      xhi = Math.max(xhi, pixels(im));
      yhi = Math.max(yhi, im.made);
    });
    if (!(xhi > xlo)) { xlo = Math.max(xlo / 2, 1); xhi = xlo * 4; }
    if (!yhi) yhi = 1;
    var logScale = xhi / xlo >= 10;
    var f = logScale ? Math.log : function (v) { return v; };
    var x0 = logScale ? xlo : 0;
    function sx(v) { return left + (f(v) - f(x0)) / (f(xhi) - f(x0)) * (W - left - right); }
    function sy(v) { return H - bottom - v / yhi * (H - top - bottom); }
    svg.appendChild(svgEl('path', { 'class': 'axis', d: 'M' + left + ' ' + top + 'V' + (H - bottom) + 'H' + (W - right) }));
    list.forEach(function (im) {
      var dot = svgEl('circle', { 'class': 'dot', cx: sx(pixels(im)), cy: sy(im.made), r: 3.5,
        'data-pixels': pixels(im), 'data-made': im.made },
        im.path + ': ' + im.width + ' \u00d7 ' + im.height + ', made ' + im.made);
      dot.addEventListener('click', function () { location.hash = '#image=' + im.id; });
      svg.appendChild(dot);
    });
    function megapixels(v) { return xhi >= 1e5 ? (v / 1e6).toFixed(v && v < 1e5 ? 2 : 1) + ' MP' : String(Math.round(v)); }
    [[x0, 'start'], [xhi, 'end']].forEach(function (p) {
      var t = svgEl('text', { x: sx(p[0]), y: H - bottom + 12, 'text-anchor': p[1] });
      t.textContent = megapixels(p[0]);
      svg.appendChild(t);
    });
    [[0, 0], [yhi, 8]].forEach(function (q) {
      var u = svgEl('text', { x: left - 4, y: sy(q[0]) + q[1], 'text-anchor': 'end' });
      u.textContent = String(q[0]);
      svg.appendChild(u);
    });
    var xl = svgEl('text', { x: (W + left) / 2, y: H - 4, 'text-anchor': 'middle' });
    xl.textContent = 'image size in pixels' + (logScale ? ' (log scale)' : '');
    svg.appendChild(xl);
    yLabel(svg, H, top, bottom, 'made');
    container.appendChild(svg);
  }

  function allAskedAlike(list) {
    return list.length > 0 && list.every(function (im) { return im.asked === list[0].asked; });
  }

  // The figures against ground truth the data set's curves show, with their names.
  var CURVES = [['boundary_recall', 'boundary recall'], ['undersegmentation_error', 'undersegmentation error'],
    ['asa', 'ASA']];

  function meanOf(list, name) {
    var sum = 0, n = 0;
    list.forEach(function (im) {
      var v = im.metrics[name];
      if (typeof v === 'number') { sum += v; n++; }
    });
    return n ? sum / n : NaN;
  }

  // One point per count asked: the mean superpixels made and the mean of each
  // figure over the images scored at that count, in the order of the counts.
  function sweepPoints(list) {
    var groups = {};
    list.forEach(function (im) {
      if (!im.metrics) return;
      (groups[im.asked] = groups[im.asked] || []).push(im);
    });
    return Object.keys(groups).map(Number).sort(function (a, b) { return a - b; }).map(function (asked) {
      var group = groups[asked];
      var point = { asked: asked, images: group.length, made: meanOf(group, 'superpixels'), values: {} };
      CURVES.forEach(function (c) { point.values[c[0]] = meanOf(group, c[0]); });
      return point;
    });
  }

  function formatFigure(v) { return typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(4)) : '\u2013'; }

  function curvePlot(container, points, name, label) {
    var W = plotWidth(container), H = 170, left = 44, bottom = 30, top = 8, right = 10;
    var svg = svgEl('svg', { width: W, height: H, viewBox: '0 0 ' + W + ' ' + H });
    var lo = Infinity, hi = 0, highest = 0;
    points.forEach(function (p) {
      lo = Math.min(lo, p.made);
      hi = Math.max(hi, p.made);
      highest = Math.max(highest, p.values[name]);
    });
    if (!(hi > lo)) { lo = Math.max(lo - 1, 0); hi = lo + 2; }
    // Recall and accuracy run from 0 to 1; the error gets room above its largest value.
    var yTop = name === 'undersegmentation_error' ? Math.max(0.1, Math.ceil(highest * 10) / 10) : 1;
    var logScale = lo > 0 && hi / lo >= 10;
    var f = logScale ? Math.log : function (v) { return v; };
    function sx(v) { return left + (f(v) - f(lo)) / (f(hi) - f(lo)) * (W - left - right); }
    function sy(v) { return H - bottom - v / yTop * (H - top - bottom); }
    svg.appendChild(svgEl('path', { 'class': 'grid', d: 'M' + left + ' ' + sy(yTop) + 'H' + (W - right) }));
    svg.appendChild(svgEl('path', { 'class': 'axis', d: 'M' + left + ' ' + top + 'V' + (H - bottom) + 'H' + (W - right) }));
    var d = '';
    points.forEach(function (p, i) { d += (i ? 'L' : 'M') + sx(p.made) + ' ' + sy(p.values[name]); });
    svg.appendChild(svgEl('path', { 'class': 'curve', d: d }));
    points.forEach(function (p) {
      var dot = svgEl('circle', { 'class': 'dot', cx: sx(p.made), cy: sy(p.values[name]), r: 3.5,
        'data-asked': p.asked, 'data-made': p.made, 'data-value': p.values[name], 'data-images': p.images },
        'asked ' + p.asked + ': ' + label + ' ' + formatFigure(p.values[name]) + ' at ' + p.made.toFixed(1) +
        ' superpixels made, mean over ' + p.images + (p.images === 1 ? ' image' : ' images'));
      svg.appendChild(dot);
    });
    [[lo, 'start'], [hi, 'end']].forEach(function (q) {
      var t = svgEl('text', { x: sx(q[0]), y: H - bottom + 12, 'text-anchor': q[1] });
      t.textContent = String(Math.round(q[0]));
      svg.appendChild(t);
    });
    [[0, 0], [yTop, 8]].forEach(function (q) {
      var u = svgEl('text', { x: left - 4, y: sy(q[0]) + q[1], 'text-anchor': 'end' });
      u.textContent = String(q[0]);
      svg.appendChild(u);
    });
    var xl = svgEl('text', { x: (W + left) / 2, y: H - 4, 'text-anchor': 'middle' });
    xl.textContent = 'superpixels made' + (logScale ? ' (log scale)' : '') + '; up: ' + label;
    svg.appendChild(xl);
    container.appendChild(svg);
  }

  function buildCurves() {
    var points = sweepPoints(okImages);
    if (!points.length) return;
    $('curves').hidden = false;
    CURVES.forEach(function (c) { curvePlot($('curve-' + c[0]), points, c[0], c[1]); });
  }

  function showMetrics(im) {
    var list = $('metric-list');
    list.textContent = '';
    $('metrics').hidden = !im.metrics;
    if (!im.metrics) return;
    Object.keys(im.metrics).forEach(function (name) {
      var dt = el('dt', null, name.replace(/_/g, ' '));
      var dd = el('dd', null, formatFigure(im.metrics[name]));
      dd.dataset.metric = name;
      list.appendChild(dt);
      list.appendChild(dd);
    });
  }

  // ---- the grid ----

  // The card of an image that was segmented: its thumbnail with the
  // boundaries over it, opening its view, and links to its output files.
  function imageCard(li, im) {
    var a = el('a', 'open');
    a.href = '#image=' + im.id;
    var thumb = el('span', 'thumb');
    var picture = el('span', 'picture');
    [['photo', '_t.jpg'], ['edges', '_b.png']].forEach(function (p) {
      var img = el('img', p[0]);
      img.loading = 'lazy';
      img.alt = '';
      img.src = folder + im.id + p[1];
      picture.appendChild(img);
    });
    thumb.appendChild(picture);
    a.appendChild(thumb);
    a.appendChild(nameEl('span', 'name', im.path));
    a.appendChild(el('span', 'meta', imageMeta(im)));
    li.appendChild(a);
    if (im.outputs && im.outputs.length) {
      var files = el('div', 'files');
      im.outputs.forEach(function (rel) {
        var link = el('a', null, rel.replace(/^.*\//, ''));
        link.href = fileHref(rel);
        files.appendChild(link);
      });
      li.appendChild(files);
    }
    var warnings = warningsOf(im);
    if (warnings) {
      var d = el('details', 'warned-message');
      d.appendChild(el('summary', 'warning', 'warning'));
      d.appendChild(el('p', 'message warning', warnings));
      li.appendChild(d);
    }
  }

  // A card with no picture opens its message when clicked.
  function messageCard(li, im, status) {
    var d = el('details', 'card');
    var summary = el('summary');
    summary.appendChild(el('span', 'thumb', status));
    summary.appendChild(nameEl('span', 'name', im.path));
    summary.appendChild(el('span', 'more', status === 'skipped' ? 'why?' : 'show the error'));
    d.appendChild(summary);
    d.appendChild(el('p', status === 'skipped' ? 'meta message' : 'meta message error', im.error));
    li.appendChild(d);
  }

  var SORTS = {
    name: function (a, b) { return a.path < b.path ? -1 : a.path > b.path ? 1 : 0; },
    time: function (a, b) { return b.ms - a.ms; },
    size: function (a, b) { return b.width * b.height - a.width * a.height; },
    made: function (a, b) { return b.made - a.made; }
  };
  var cards = [];   // [image, its li], in the run's order

  // Largest first but for names; ties keep the order of the names.
  function arrangeGrid() {
    var compare = SORTS[$('sort').value] || SORTS.name;
    var words = $('filter-name').value.toLowerCase();
    var status = $('filter-status').value;
    var order = cards.slice().sort(function (p, q) { return compare(p[0], q[0]) || SORTS.name(p[0], q[0]); });
    var grid = $('grid'), shown = 0;
    order.forEach(function (card) {
      var im = card[0], li = card[1];
      li.hidden = (words && im.path.toLowerCase().indexOf(words) < 0) || (status && statusOf(im) !== status);
      if (!li.hidden) shown++;
      grid.appendChild(li);
    });
    $('shown-count').textContent = shown === cards.length ? '' : shown + ' of ' + cards.length + ' shown';
  }

  function buildGrid() {
    var failed = images.filter(function (im) { return statusOf(im) === 'failed'; });
    var skipped = images.filter(function (im) { return im.skipped; }).length;
    var warned = images.filter(function (im) { return statusOf(im) === 'warning'; }).length;
    var total = images.reduce(function (s, im) { return s + im.ms; }, 0);
    $('run-summary').textContent = images.length + (images.length === 1 ? ' image, ' : ' images, ') +
      failed.length + ' failed, ' + (warned ? warned + ' with a warning, ' : '') +
      (skipped ? skipped + ' skipped, ' : '') + (total / 1000).toFixed(1) + ' s of work';
    images.forEach(function (im) {
      var status = statusOf(im);
      var li = el('li', im.ok ? (status === 'warning' ? 'image warned' : 'image') : 'image ' + status);
      li.dataset.id = im.id;
      li.dataset.status = status;
      if (im.ok) imageCard(li, im); else messageCard(li, im, status);
      cards.push([im, li]);
    });
    arrangeGrid();
    ['sort', 'filter-status'].forEach(function (id) { $(id).addEventListener('change', arrangeGrid); });
    $('filter-name').addEventListener('input', arrangeGrid);
    if (failed.length) {
      $('failures').hidden = false;
      failed.forEach(function (im) {
        var li = el('li');
        li.appendChild(nameEl('span', 'name', im.path));
        li.appendChild(el('span', 'error', im.error));
        $('failure-list').appendChild(li);
      });
    }
    var allBins = [];
    okImages.forEach(function (im) {
      im.sizes.forEach(function (c, i) { allBins[i] = (allBins[i] || 0) + c; });
    });
    for (var i = 0; i < allBins.length; i++) allBins[i] = allBins[i] || 0;
    sizeHistogram($('histogram-all'), allBins);
    if (allAskedAlike(okImages)) {
      $('made-caption').textContent = 'Superpixels made against image size (' + okImages[0].asked + ' asked of each)';
      madeAgainstSize($('made-asked'), okImages);
    } else {
      madeAgainstAsked($('made-asked'), okImages);
    }
    buildCurves();
  }

  // ---- one image ----

  var view = null;   // { im, data, s, tx, ty, fit, hover }
  var stage = $('stage');

  function layers() { return [$('paper'), $('photo'), $('mean-layer'), $('edge-layer')]; }

  function place() {
    if (!view || !view.data) return;
    var w = view.data.width, h = view.data.height;
    drawEdges();
    var ratio = window.devicePixelRatio || 1;
    layers().forEach(function (e) {
      var reduced = e.id === 'edge-layer' && view.edgeScale < 1;
      e.style.left = view.tx + 'px';
      e.style.top = view.ty + 'px';
      e.style.width = (reduced ? e.width / ratio : w * view.s) + 'px';
      e.style.height = (reduced ? e.height / ratio : h * view.s) + 'px';
    });
    placeHighlight();
    var pct = view.s * 100;
    $('zoom-level').textContent = (pct >= 10 ? Math.round(pct) : pct.toFixed(1)) + ' %';
  }

  function fitScale() {
    var w = view.data.width, h = view.data.height;
    var s = Math.min(stage.clientWidth / w, stage.clientHeight / h);
    // Above one, whole screen pixels per image pixel keep every pixel the same size.
    return s >= 1 ? Math.floor(s) : s;
  }

  function zoomTo(s, cx, cy) {
    if (cx === undefined) { cx = stage.clientWidth / 2; cy = stage.clientHeight / 2; }
    var k = s / view.s;
    view.tx = Math.round(cx - (cx - view.tx) * k);
    view.ty = Math.round(cy - (cy - view.ty) * k);
    view.s = s;
    view.fit = false;
    place();
  }
  // Under the narrow layout's photo the panel follows: the stage takes the
  // photo's height at the screen's width, up to most of the screen.
  var narrow = window.matchMedia ? window.matchMedia('(max-width: 800px)') : { matches: false };
  function sizeStage() {
    stage.style.height = narrow.matches ? Math.round(Math.max(240, Math.min(0.7 * window.innerHeight,
      stage.clientWidth * view.data.height / view.data.width))) + 'px' : '';
  }
  function fit() {
    sizeStage();
    view.s = fitScale();
    view.tx = Math.round((stage.clientWidth - view.data.width * view.s) / 2);
    view.ty = Math.round((stage.clientHeight - view.data.height * view.s) / 2);
    view.fit = true;
    place();
  }
  function zoomStep(dir, cx, cy) {
    var s = view.s, next = s;
    if (dir > 0) {
      for (var i = 0; i < ZOOMS.length; i++) if (ZOOMS[i] > s * 1.0001) { next = ZOOMS[i]; break; }
    } else {
      for (var j = ZOOMS.length - 1; j >= 0; j--) if (ZOOMS[j] < s * 0.9999) { next = ZOOMS[j]; break; }
    }
    if (next !== s) zoomTo(next, cx, cy);
  }

  function edgeColour() { return $('edge-colour').value.split(',').map(Number); }

  // Where the centre of each of n image pixels falls among the screen pixels
  // of a layer at scale k (below one).
  function screenCells(n, k) {
    var at = new Int32Array(n);
    for (var i = 0; i < n; i++) at[i] = Math.floor((i + 0.5) * k);
    return at;
  }

  // At one screen pixel per image pixel or more, the boundaries are drawn
  // once at the image's size and scaled up. Below, the browser's scaling
  // would drop most of the lines' pixels, so they are drawn at the screen's
  // size: a screen pixel is a boundary when any image pixel whose centre
  // falls in it is, which keeps lines one pixel wide and unbroken.
  function drawEdges() {
    var d = view.data, canvas = $('edge-layer');
    var k = Math.min(1, view.s * (window.devicePixelRatio || 1));
    var colour = edgeColour().join(',');
    if (view.edgeScale === k && view.edgeColour === colour) return;
    view.edgeScale = k;
    view.edgeColour = colour;
    var rgb = edgeColour();
    var cw = k < 1 ? Math.max(1, Math.ceil(d.width * k)) : d.width;
    var ch = k < 1 ? Math.max(1, Math.ceil(d.height * k)) : d.height;
    canvas.width = cw;
    canvas.height = ch;
    var ctx = canvas.getContext('2d');
    var img = ctx.createImageData(cw, ch);
    var px = img.data;
    var cols = k < 1 ? screenCells(d.width, k) : null, rows = k < 1 ? screenCells(d.height, k) : null;
    for (var y = 0, i = 0; y < d.height; y++) {
      var row = (rows ? rows[y] : y) * cw;
      for (var x = 0; x < d.width; x++, i++) {
        if (!d.edges[i]) continue;
        var o = 4 * (row + (cols ? cols[x] : x));
        px[o] = rgb[0]; px[o + 1] = rgb[1]; px[o + 2] = rgb[2]; px[o + 3] = 255;
      }
    }
    ctx.putImageData(img, 0, 0);
  }
  function drawMean() {
    var d = view.data, canvas = $('mean-layer');
    if (view.meanDrawn) return;
    canvas.width = d.width;
    canvas.height = d.height;
    var ctx = canvas.getContext('2d');
    var img = ctx.createImageData(d.width, d.height);
    var px = img.data, c = d.colours;
    for (var i = 0; i < d.labels.length; i++) {
      var l = 3 * d.labels[i];
      if (l >= 0 && l + 2 < c.length) {
        px[4 * i] = c[l]; px[4 * i + 1] = c[l + 1]; px[4 * i + 2] = c[l + 2];
      }
      // Outside the mask there is no segment to colour.
      px[4 * i + 3] = l >= 0 ? 255 : 0;
    }
    ctx.putImageData(img, 0, 0);
    view.meanDrawn = true;
  }

  function currentMode() {
    var checked = document.querySelector('input[name=mode]:checked');
    return checked ? checked.value : 'photo';
  }
  function applyMode() {
    if (!view || !view.data) return;
    var mode = currentMode();
    if (mode === 'mean') drawMean();
    $('photo').hidden = mode !== 'photo';
    $('mean-layer').hidden = mode !== 'mean';
    $('paper').hidden = mode !== 'boundaries';
  }
  function applyOpacity() {
    $('edge-layer').style.opacity = String($('opacity').value / 100);
    $('opacity-value').textContent = $('opacity').value + ' %';
  }

  // The segment under the pointer is filled in a canvas of its bounding box alone.
  function placeHighlight() {
    var c = $('highlight-layer');
    var hl = view && view.highlight;
    if (!hl) { c.hidden = true; return; }
    c.hidden = false;
    c.style.left = (view.tx + hl.x0 * view.s) + 'px';
    c.style.top = (view.ty + hl.y0 * view.s) + 'px';
    c.style.width = (hl.w * view.s) + 'px';
    c.style.height = (hl.h * view.s) + 'px';
  }
  function highlight(label) {
    var d = view.data, c = $('highlight-layer');
    if (view.highlight && view.highlight.label === label) return;
    var box = d.boxes && label >= 0 && 4 * label + 3 < d.boxes.length ? d.boxes.slice(4 * label, 4 * label + 4) : null;
    if (!box || box[0] < 0) { view.highlight = null; placeHighlight(); return; }
    var w = box[2] - box[0] + 1, h = box[3] - box[1] + 1;
    c.width = w;
    c.height = h;
    var ctx = c.getContext('2d');
    var img = ctx.createImageData(w, h), px = img.data;
    for (var y = 0; y < h; y++) {
      var row = (box[1] + y) * d.width + box[0];
      for (var x = 0; x < w; x++) {
        if (d.labels[row + x] === label) {
          var o = 4 * (y * w + x);
          px[o] = 255; px[o + 1] = 230; px[o + 2] = 0; px[o + 3] = 120;
        }
      }
    }
    ctx.putImageData(img, 0, 0);
    view.highlight = { label: label, x0: box[0], y0: box[1], w: w, h: h };
    placeHighlight();
  }

  function field(name, text) { document.querySelector('#info [data-field=' + name + ']').textContent = text; }
  function clearInfo() {
    ['pixel', 'label', 'pixels', 'centroid', 'mean', 'neighbours'].forEach(function (n) { field(n, '\u2013'); });
    $('swatch').style.background = 'transparent';
    if (view) { view.highlight = null; placeHighlight(); }
  }
  function showPixel(x, y) {
    var d = view.data;
    var label = d.labels[y * d.width + x];
    view.pointer = [x, y];
    field('pixel', x + ', ' + y + (view.im.depth ? ', ' + sliceZ() : ''));
    field('label', label < 0 ? 'none (outside the mask)' : String(label + d.first));
    var seg = label >= 0 ? d.segments[label] : null;
    if (seg) {
      var f = seg.split(' ');
      field('pixels', f[0]);
      field('centroid', f[1] + ', ' + f[2]);
      var c = d.colours;
      // Rounded as the mean-colour image paints it; BASE_segments.csv has the exact figures.
      field('mean', c[3 * label] + ', ' + c[3 * label + 1] + ', ' + c[3 * label + 2]);
      field('neighbours', f[6]);
      $('swatch').style.background = 'rgb(' + c[3 * label] + ',' + c[3 * label + 1] + ',' + c[3 * label + 2] + ')';
    } else {
      ['pixels', 'centroid', 'mean', 'neighbours'].forEach(function (n) { field(n, '\u2013'); });
    }
    highlight(label);
  }

  function pointerPixel(e) {
    var r = stage.getBoundingClientRect();
    var x = Math.floor((e.clientX - r.left - view.tx) / view.s);
    var y = Math.floor((e.clientY - r.top - view.ty) / view.s);
    if (x < 0 || y < 0 || x >= view.data.width || y >= view.data.height) return null;
    return [x, y];
  }

  var drag = null;
  stage.addEventListener('pointerdown', function (e) {
    if (!view || !view.data) return;
    drag = { x: e.clientX, y: e.clientY, tx: view.tx, ty: view.ty };
    stage.setPointerCapture(e.pointerId);
    stage.classList.add('dragging');
  });
  stage.addEventListener('pointerup', function (e) {
    drag = null;
    stage.classList.remove('dragging');
    if (stage.hasPointerCapture(e.pointerId)) stage.releasePointerCapture(e.pointerId);
  });
  stage.addEventListener('pointermove', function (e) {
    if (!view || !view.data) return;
    if (drag) {
      view.tx = Math.round(drag.tx + e.clientX - drag.x);
      view.ty = Math.round(drag.ty + e.clientY - drag.y);
      view.fit = false;
      place();
      return;
    }
    var p = pointerPixel(e);
    if (p) showPixel(p[0], p[1]); else { view.pointer = null; clearInfo(); }
  });
  stage.addEventListener('pointerleave', function () {
    if (drag) return;
    if (view) view.pointer = null;
    clearInfo();
  });
  stage.addEventListener('wheel', function (e) {
    if (!view || !view.data) return;
    e.preventDefault();
    var r = stage.getBoundingClientRect();
    zoomStep(e.deltaY < 0 ? 1 : -1, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });

  // The slice of a volume shown, counted from 0 in the volume.
  function sliceZ() { return view.im.slices[view.slice]; }
  // A volume's slices each have the files of an image, named after the slice.
  function pictureKey() { return view.im.depth ? view.im.id + '_z' + sliceZ() : view.im.id; }

  function showSliceControl(im) {
    var control = $('slice-control'), input = $('slice');
    control.hidden = !im.depth;
    if (!im.depth) return;
    input.max = String(im.slices.length - 1);
    input.value = String(view.slice);
    showSliceValue();
  }
  function showSliceValue() {
    var text = sliceZ() + ' of ' + view.im.depth;
    $('slice-value').textContent = text;
    $('slice').setAttribute('aria-valuetext', 'slice ' + text);
  }

  // Loads the current picture: fitted for a new image; for another slice of
  // the same volume, at the same zoom and place, the pointer's voxel shown again.
  function loadPicture(keepPlace) {
    var key = pictureKey();
    view.loading = key;
    view.data = null;
    view.highlight = null;
    view.meanDrawn = false;
    view.edgeScale = null;
    view.edgeColour = null;
    $('image-view').removeAttribute('data-ready');
    if (!keepPlace) {
      layers().forEach(function (e) { e.hidden = true; });
      $('highlight-layer').hidden = true;
    }
    $('loading').hidden = false;
    $('loading').textContent = 'Loading\u2026';
    var current = view, im = view.im;
    var photoReady = false, dataReady = false;
    function stale() { return view !== current || view.loading !== key; }
    function ready() {
      if (stale() || !photoReady || !dataReady) return;
      $('loading').hidden = true;
      $('edge-layer').hidden = false;
      if (keepPlace) place(); else fit();
      applyMode();
      applyOpacity();
      if (view.pointer) showPixel(view.pointer[0], view.pointer[1]); else clearInfo();
      if (im.depth) $('image-view').setAttribute('data-slice', String(sliceZ()));
      $('image-view').setAttribute('data-ready', im.id);
    }
    var photo = $('photo');
    photo.onload = photo.onerror = function () { if (!stale()) { photoReady = true; ready(); } };
    photo.src = folder + key + '.jpg';
    loadImageData(key, function () {
      if (stale()) return;
      view.data = loaded[key];
      dataReady = true;
      ready();
    });
  }

  function showSlice(index) {
    if (!view || !view.im.depth) return;
    var last = view.im.slices.length - 1;
    index = Math.max(0, Math.min(last, index));
    if (index === view.slice) return;
    view.slice = index;
    $('slice').value = String(index);
    showSliceValue();
    loadPicture(true);
  }

  function showImage(id) {
    var im = byId[id];
    if (!im || !im.ok) { location.hash = ''; return; }
    $('grid-view').hidden = true;
    $('image-view').hidden = false;
    $('image-view').removeAttribute('data-slice');
    fillName($('image-name'), im.path);
    $('image-meta').textContent = imageMeta(im);
    sizeHistogram($('histogram-one'), im.sizes);
    showMetrics(im);
    view = { im: im, data: null, s: 1, tx: 0, ty: 0, fit: true, highlight: null, meanDrawn: false,
      edgeScale: null, edgeColour: null, pointer: null, loading: null,
      slice: im.depth ? Math.max(0, im.slices.indexOf(Math.floor(im.depth / 2))) : 0 };
    showSliceControl(im);
    clearInfo();
    loadPicture(false);
    stage.focus();
  }

  function neighbourImage(step) {
    if (!view) return;
    var i = okImages.indexOf(view.im);
    var j = (i + step + okImages.length) % okImages.length;
    location.hash = '#image=' + okImages[j].id;
  }

  function route() {
    var m = /^#image=(.+)$/.exec(location.hash);
    if (m && byId[m[1]]) {
      showImage(m[1]);
    } else {
      view = null;
      $('image-view').hidden = true;
      $('grid-view').hidden = false;
    }
  }

  $('zoom-fit').addEventListener('click', function () { if (view && view.data) fit(); });
  $('zoom-one').addEventListener('click', function () { if (view && view.data) zoomTo(1); });
  $('zoom-in').addEventListener('click', function () { if (view && view.data) zoomStep(1); });
  $('zoom-out').addEventListener('click', function () { if (view && view.data) zoomStep(-1); });
  $('prev').addEventListener('click', function () { neighbourImage(-1); });
  $('next').addEventListener('click', function () { neighbourImage(1); });
  $('opacity').addEventListener('input', applyOpacity);
  $('slice').addEventListener('input', function () { showSlice(Number($('slice').value)); });
  $('edge-colour').addEventListener('change', function () { if (view && view.data) place(); });
  Array.prototype.forEach.call(document.querySelectorAll('input[name=mode]'), function (r) {
    r.addEventListener('change', applyMode);
  });
  document.addEventListener('keydown', function (e) {
    if (!view || !view.data || e.target.tagName === 'INPUT' && e.target.type !== 'radio') return;
    var keys = {
      '+': function () { zoomStep(1); }, '=': function () { zoomStep(1); },
      '-': function () { zoomStep(-1); }, '0': fit, '1': function () { zoomTo(1); },
      'p': function () { neighbourImage(-1); }, 'n': function () { neighbourImage(1); },
      '[': function () { showSlice(view.slice - 1); }, ']': function () { showSlice(view.slice + 1); },
      'Escape': function () { location.hash = ''; }
    };
    if (keys[e.key]) { keys[e.key](); e.preventDefault(); }
  });
  window.addEventListener('resize', function () { if (view && view.data && view.fit) fit(); });
  window.addEventListener('hashchange', route);

  buildGrid();
  route();
  document.body.setAttribute('data-ready', 'grid');
})();
