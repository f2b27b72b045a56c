// The batch report in headless Chromium, opened from disk and over HTTP.
// node report_test.js --work DIR --data DIR --batch VESK_BATCH
// Makes a small batch run with --report (three images, one of them with a
// hostile name, and a broken file) and checks what the page shows against the
// run's own label files, contour images and segment tables; and a sweep of
// counts scored against ground truth, whose curves it checks against the
// run's metrics files; and a volume, its slices against its label file.
'use strict';

const { test, after, before } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { pathToFileURL, fileURLToPath } = require('node:url');
const { chromium } = require('playwright-core');

function option(name) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const work = path.resolve(option('work'));
const data = path.resolve(option('data'));
const batch = option('batch');

const HOSTILE = '<img src=x onerror=alert(1)>.png';
const K = 100;
const inputs = path.join(work, 'in');
const out = path.join(work, 'out');
const shards = path.join(work, 'shards');
const images = {
  board: { file: 'board_64x48.png', source: 'golden/board_64x48.png' },
  hostile: { file: HOSTILE, source: 'golden/fruits.png' },
  palette: { file: 'palette_12x8.png', source: 'palette_12x8.png' },
};
const BROKEN = 'broken.png';
// The sweep: two images at three counts, fruits against two ground truths.
const SWEEP = [20, 40, 80];
const sweepIn = path.join(work, 'sweep-in');
const sweepOut = path.join(work, 'sweep-out');
const truths = path.join(work, 'truth');
const sweepImages = [
  { base: 'board', source: 'golden/board_64x48.png', width: 64, height: 48,
    truths: { 'board.npy': (x, y) => (x >> 4) + 4 * (y >> 4) } },
  { base: 'fruits', source: 'golden/fruits.png', width: 512, height: 480,
    truths: { 'fruits/quarters.npy': (x, y) => (x >> 8) + 2 * (y >= 240), 'fruits/halves.npy': (x) => x >> 8 } },
];
// Per count: the metrics files of every image, as JSON.
const sweepScores = {};

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
  }
  throw new Error(name + ' not found on PATH');
}

// An int32 array of shape (height, width) as numpy.save writes it.
function npyInt32(width, height, label) {
  let header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + height + ', ' + width + '), }';
  header += ' '.repeat((64 - (10 + header.length + 1) % 64) % 64) + '\n';
  const bytes = Buffer.alloc(10 + header.length + 4 * width * height);
  bytes.write('\x93NUMPY\x01\x00', 0, 'latin1');
  bytes.writeUInt16LE(header.length, 8);
  bytes.write(header, 10, 'latin1');
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) bytes.writeInt32LE(label(x, y), 10 + header.length + 4 * (y * width + x));
  }
  return bytes;
}

function makeSweep() {
  fs.mkdirSync(sweepIn, { recursive: true });
  for (const im of sweepImages) {
    fs.copyFileSync(path.join(data, im.source), path.join(sweepIn, im.base + '.png'));
    for (const [name, label] of Object.entries(im.truths)) {
      fs.mkdirSync(path.dirname(path.join(truths, name)), { recursive: true });
      fs.writeFileSync(path.join(truths, name), npyInt32(im.width, im.height, label));
    }
  }
  const r = childProcess.spawnSync(batch, ['--report', '-k', SWEEP.join(','), '--ground-truth', truths,
    '-o', sweepOut, sweepIn], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  for (const k of SWEEP) {
    sweepScores[k] = sweepImages.map((im) =>
      JSON.parse(fs.readFileSync(path.join(sweepOut, im.base + '_k' + k + '_metrics.json'), 'utf8')));
  }
}

function makeRun() {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(inputs, { recursive: true });
  fs.mkdirSync(out, { recursive: true });
  for (const im of Object.values(images)) fs.copyFileSync(path.join(data, im.source), path.join(inputs, im.file));
  fs.writeFileSync(path.join(inputs, BROKEN), 'not an image');
  const r = childProcess.spawnSync(batch, ['--report', '-k', String(K), '-o', out,
    '--outputs', 'contours,labels,segments', inputs], { encoding: 'utf8', timeout: 60000 });
  // A run with a failed input ends with status 1.
  assert.equal(r.status, 1, r.stderr);
  // Two shards into one directory, each with a page of its own.
  for (const shard of ['0/2', '1/2']) {
    childProcess.spawnSync(batch, ['--report', '--shard', shard, '-o', shards, inputs], { timeout: 60000 });
  }
  for (const [key, im] of Object.entries(images)) {
    const base = im.file.replace(/\.png$/, '');
    const labels = fs.readFileSync(path.join(out, base + '.dat'));
    im.labels = new Int32Array(labels.buffer, labels.byteOffset, labels.length / 4);
    im.contours = fs.readFileSync(path.join(out, base + '_vemo.png'));
    im.original = fs.readFileSync(path.join(inputs, im.file));
    const csv = fs.readFileSync(path.join(out, base + '_segments.csv'), 'utf8').trim().split('\n');
    const columns = csv[0].split(',');
    im.csv = csv.slice(1).map((line) => {
      const f = line.split(',');
      return Object.fromEntries(columns.map((c, i) => [c, f[i]]));
    });
    im.key = key;
  }
  makeSweep();
}

// ---- what the label map says, computed here ----

function segmentFacts(im, label) {
  const { width: w, height: h, labels } = im;
  let count = 0, sx = 0, sy = 0;
  const touching = new Set();
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (labels[y * w + x] !== label) continue;
      count++; sx += x; sy += y;
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const u = x + dx, v = y + dy;
          if (u < 0 || v < 0 || u >= w || v >= h) continue;
          const other = labels[v * w + u];
          if (other !== label) touching.add(other);
        }
      }
    }
  }
  return { count, cx: sx / count, cy: sy / count, neighbours: touching.size };
}

function meanColours(im) {
  const sums = new Map();
  for (let i = 0; i < im.labels.length; i++) {
    const l = im.labels[i];
    const s = sums.get(l) || [0, 0, 0, 0];
    for (let c = 0; c < 3; c++) s[c] += im.pixels[4 * i + c];
    s[3]++;
    sums.set(l, s);
  }
  const means = new Map();
  // Halves round up: (2 sum + n) / (2 n) in integers.
  for (const [l, s] of sums) means.set(l, [0, 1, 2].map((c) => Math.floor((2 * s[c] + s[3]) / (2 * s[3]))));
  return means;
}

// A fixed spread of pixels: the corners, the centre and a seeded scatter.
function samplePixels(w, h, n) {
  const list = [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1], [w >> 1, h >> 1]];
  let seed = 12345;
  for (let i = 0; i < n; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const x = seed % w;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    list.push([x, seed % h]);
  }
  return list;
}

// ---- browser plumbing ----

let browser, server, baseHttp;
const dialogs = [];
const pageErrors = [];

async function newPage(viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage({ viewport, deviceScaleFactor: 1 });
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  // Nothing may leave this machine, nor even reach the loopback server unless asked.
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || (baseHttp && url.startsWith(baseHttp))) route.continue();
    else { pageErrors.push('network request to ' + url); route.abort(); }
  });
  return page;
}

// Decodes a PNG in the browser, where it is not our report's page: RGBA bytes.
async function decodePng(page, png) {
  const b64 = await page.evaluate(async (src) => {
    // The file's own numbers, without colour management.
    const blob = await (await fetch('data:image/png;base64,' + src)).blob();
    const img = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const ctx = c.getContext('2d', { colorSpace: 'srgb' });
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
    return JSON.stringify([c.width, c.height, btoa(s)]);
  }, png.toString('base64'));
  const [width, height, bytes] = JSON.parse(b64);
  return { width, height, data: Buffer.from(bytes, 'base64') };
}

let decoder;
async function openImage(page, base, im) {
  await page.goto(base + '#image=' + im.id);
  await page.waitForSelector('#image-view[data-ready="' + im.id + '"]');
  await page.mouse.move(1, 1);
}

// Where the centre of image pixel (x, y) is on the screen.
async function pixelCentre(page, im, x, y) {
  const r = await page.locator('#edge-layer').boundingBox();
  return [r.x + (x + 0.5) * r.width / im.width, r.y + (y + 0.5) * r.height / im.height];
}

async function hoverLabel(page, im, x, y) {
  const [sx, sy] = await pixelCentre(page, im, x, y);
  await page.mouse.move(sx, sy);
  return page.evaluate(() => {
    const f = (n) => document.querySelector('#info [data-field=' + n + ']').textContent;
    return { pixel: f('pixel'), label: f('label'), pixels: f('pixels'), centroid: f('centroid'), mean: f('mean'), neighbours: f('neighbours') };
  });
}

async function stageShot(page) {
  await page.mouse.move(1, 1);
  const box = await page.locator('#stage').boundingBox();
  const layer = await page.locator('#edge-layer').boundingBox();
  const png = await page.screenshot({ clip: box });
  const shot = await decodePng(decoder, png);
  shot.left = Math.round(layer.x - box.x);
  shot.top = Math.round(layer.y - box.y);
  return shot;
}
// The colour that a shot shows for image pixel (x, y) at a whole-number zoom.
function shotPixel(shot, s, x, y) {
  const u = shot.left + x * s, v = shot.top + y * s;
  const o = 4 * (v * shot.width + u);
  return [shot.data[o], shot.data[o + 1], shot.data[o + 2]];
}
const same = (a, b) => a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
const isRed = (c) => c[0] === 255 && c[1] === 0 && c[2] === 0;

async function setOpacity(page, value) {
  await page.locator('#opacity').fill(String(value));
}
async function setMode(page, mode) {
  await page.locator('input[name=mode][value="' + mode + '"]').check();
}

before(async () => {
  makeRun();
  browser = await chromium.launch({
    executablePath: findOnPath('chromium'),
    headless: true,
    args: ['--force-color-profile=srgb', '--no-sandbox'],
  });
  decoder = await browser.newPage();
  for (const im of Object.values(images)) {
    const contours = await decodePng(decoder, im.contours);
    const original = await decodePng(decoder, im.original);
    im.width = contours.width;
    im.height = contours.height;
    im.boundary = new Uint8Array(im.width * im.height);
    for (let i = 0; i < im.boundary.length; i++) im.boundary[i] = isRed(contours.data.subarray(4 * i, 4 * i + 3)) ? 1 : 0;
    im.pixels = original.data;
  }
  server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = path.join(out, path.normalize(rel === '/' ? '/index.html' : rel));
    if (!file.startsWith(out)) { res.writeHead(403); res.end(); return; }
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.jpg': 'image/jpeg' };
    fs.readFile(file, (err, body) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseHttp = 'http://127.0.0.1:' + server.address().port + '/';
  // The page's ids of the images, in the page's order.
  const page = await newPage();
  await page.goto(pathToFileURL(path.join(out, 'index.html')).href);
  await page.waitForSelector('body[data-ready]');
  const run = await page.evaluate(() => window.veskRun.images.map((im) => [im.path, im.id]));
  for (const im of Object.values(images)) im.id = run.find(([p]) => p.endsWith('/' + im.file))[1];
  await page.close();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

const origins = () => [['file://', pathToFileURL(path.join(out, 'index.html')).href], ['http', baseHttp]];

test('the grid shows every input, the failed one with its error, names as text', async () => {
  for (const [origin, base] of origins()) {
    const page = await newPage();
    await page.goto(base);
    await page.waitForSelector('body[data-ready]');
    const cards = await page.$$eval('#grid li', (lis) => lis.map((li) => ({
      name: li.querySelector('.name').textContent,
      failed: li.classList.contains('failed'),
      meta: li.querySelector('.meta').textContent,
      thumb: li.querySelector('img') ? li.querySelector('img').naturalWidth : 0,
    })));
    const expected = Object.values(images).map((im) => path.join(inputs, im.file)).concat(path.join(inputs, BROKEN)).sort();
    assert.deepEqual(cards.map((c) => c.name), expected, origin);
    for (const c of cards) {
      if (c.name.endsWith(BROKEN)) {
        assert.ok(c.failed, origin);
        assert.equal(c.meta, 'not an image', origin);
      } else {
        const im = Object.values(images).find((i) => c.name.endsWith('/' + i.file));
        assert.ok(!c.failed, origin);
        assert.ok(c.thumb > 0, origin + ': thumbnail of ' + c.name + ' not shown');
        assert.ok(c.meta.startsWith(im.width + ' \u00d7 ' + im.height + ' \u00b7 asked ' + K + ' \u00b7 made '), c.meta);
        const made = Number(/made (\d+)/.exec(c.meta)[1]);
        assert.equal(made, im.labels.reduce((m, l) => Math.max(m, l), -1) + 1, origin + ' ' + c.name);
      }
    }
    assert.deepEqual(await page.$$eval('#failure-list .name', (e) => e.map((x) => x.textContent)), [path.join(inputs, BROKEN)]);
    assert.equal(await page.locator('#histogram-all rect.bar').count() > 0, true);
    assert.equal(await page.locator('#made-asked circle.dot').count(), 3);
    assert.equal(await page.locator('#curves').isHidden(), true, 'curves without ground truth');
    await page.close();
  }
});

test('hovering shows the label of the label file at that pixel, at fit and zoomed in', async () => {
  for (const [origin, base] of origins()) {
    const page = await newPage();
    for (const im of Object.values(images)) {
      await openImage(page, base, im);
      for (const [x, y] of samplePixels(im.width, im.height, origin === 'http' ? 10 : 40)) {
        const shown = await hoverLabel(page, im, x, y);
        const label = im.labels[y * im.width + x];
        assert.equal(shown.pixel, x + ', ' + y, origin + ' ' + im.key);
        assert.equal(shown.label, String(label), origin + ' ' + im.key + ' at ' + x + ', ' + y);
      }
    }
    await page.close();
  }
  // Zoomed in and panned: the same pixels, now blocks of several screen pixels,
  // hovered at their corners as well as their centres.
  const page = await newPage();
  const im = images.hostile;
  await openImage(page, origins()[0][1], im);
  for (let i = 0; i < 3; i++) await page.locator('#zoom-in').click();
  assert.equal(await page.locator('#zoom-level').textContent(), '400 %');
  const stage = await page.locator('#stage').boundingBox();
  await page.mouse.move(stage.x + 300, stage.y + 300);
  await page.mouse.down();
  await page.mouse.move(stage.x + 340, stage.y + 270, { steps: 4 });
  await page.mouse.up();
  const layer = await page.locator('#edge-layer').boundingBox();
  let checked = 0;
  for (const [x, y] of samplePixels(im.width, im.height, 200)) {
    for (const [fx, fy] of [[0.05, 0.05], [0.5, 0.5], [0.95, 0.95]]) {
      const sx = layer.x + (x + fx) * 4, sy = layer.y + (y + fy) * 4;
      if (sx < stage.x + 2 || sy < stage.y + 2 || sx > stage.x + stage.width - 2 || sy > stage.y + stage.height - 2) continue;
      await page.mouse.move(sx, sy);
      assert.equal(await page.locator('#info [data-field=pixel]').textContent(), x + ', ' + y);
      assert.equal(await page.locator('#info [data-field=label]').textContent(), String(im.labels[y * im.width + x]));
      checked++;
    }
  }
  assert.ok(checked > 30, 'only ' + checked + ' pixels were on screen');
  await page.close();
});

test('the figures under the pointer are the segment table\'s and the label map\'s', async () => {
  const page = await newPage();
  for (const im of [images.board, images.hostile]) {
    await openImage(page, origins()[0][1], im);
    const seen = new Set();
    for (const [x, y] of samplePixels(im.width, im.height, 30)) {
      const label = im.labels[y * im.width + x];
      if (seen.has(label)) continue;
      seen.add(label);
      const shown = await hoverLabel(page, im, x, y);
      const row = im.csv[label];
      assert.equal(row.label, String(label));
      assert.deepEqual([shown.pixels, shown.centroid, shown.neighbours],
        [row.pixels, row.centroid_x + ', ' + row.centroid_y, row.neighbours]);
      // The mean colour in whole levels, as the mean-colour image paints it; the table's exact figures round to it.
      const mean = meanColours(im).get(label);
      assert.equal(shown.mean, mean.join(', '), im.key + ' segment ' + label);
      [row.mean_red, row.mean_green, row.mean_blue].forEach((v, c) => assert.ok(Math.abs(Number(v) - mean[c]) <= 0.5, v));
      const facts = segmentFacts(im, label);
      assert.equal(shown.pixels, String(facts.count), im.key + ' segment ' + label);
      assert.equal(shown.neighbours, String(facts.neighbours), im.key + ' segment ' + label);
      const [cx, cy] = shown.centroid.split(', ').map(Number);
      assert.ok(Math.abs(cx - facts.cx) <= 5e-5 && Math.abs(cy - facts.cy) <= 5e-5, shown.centroid);
      // The highlight covers exactly the segment's bounding box.
      const box = await page.locator('#highlight-layer').boundingBox();
      const layer = await page.locator('#edge-layer').boundingBox();
      const s = layer.width / im.width;
      const want = [Number(row.min_x) * s, Number(row.min_y) * s,
        (Number(row.max_x) - Number(row.min_x) + 1) * s, (Number(row.max_y) - Number(row.min_y) + 1) * s];
      const got = [box.x - layer.x, box.y - layer.y, box.width, box.height];
      assert.ok(got.every((v, i) => Math.abs(v - want[i]) < 0.01), 'highlight ' + got + ', box ' + want);
    }
  }
  await page.close();
});

test('the opacity slider and the switch change what is drawn', async () => {
  const page = await newPage();
  const im = images.hostile;
  await openImage(page, origins()[0][1], im);
  assert.equal(await page.locator('#zoom-level').textContent(), '100 %');
  const shots = {};
  for (const [mode, opacity] of [['photo', 100], ['photo', 0], ['photo', 50], ['boundaries', 100], ['mean', 0], ['mean', 100]]) {
    await setMode(page, mode);
    await setOpacity(page, opacity);
    shots[mode + opacity] = await stageShot(page);
  }
  const means = meanColours(im);
  const bad = {};
  const fail = (k) => { bad[k] = (bad[k] || 0) + 1; };
  let boundaryPixels = 0;
  for (let y = 0; y < im.height; y++) {
    for (let x = 0; x < im.width; x++) {
      const i = y * im.width + x;
      const at = (k) => shotPixel(shots[k], 1, x, y);
      const original = [im.pixels[4 * i], im.pixels[4 * i + 1], im.pixels[4 * i + 2]];
      const mean = means.get(im.labels[i]);
      const photo = at('photo0');
      // The photo is a JPEG copy: close to the input, not equal.
      if (Math.abs(photo[0] - original[0]) + Math.abs(photo[1] - original[1]) + Math.abs(photo[2] - original[2]) > 90) fail('photo far from the input');
      if (!same(at('mean0'), mean)) fail('mean colour');
      if (im.boundary[i]) {
        boundaryPixels++;
        if (!isRed(at('photo100'))) fail('boundary not red over the photo');
        if (!isRed(at('boundaries100'))) fail('boundary not red alone');
        if (!isRed(at('mean100'))) fail('boundary not red over the mean colours');
        if (isRed(at('photo50')) || same(at('photo50'), photo)) fail('half opacity not a blend');
        const half = at('photo50');
        if (Math.abs(half[0] - (255 + photo[0]) / 2) > 2 || Math.abs(half[1] - photo[1] / 2) > 2) fail('half opacity not half');
      } else {
        if (!same(at('photo100'), photo) || !same(at('photo50'), photo)) fail('photo changed off the boundaries');
        if (!same(at('boundaries100'), [255, 255, 255])) fail('background of the boundaries');
        if (!same(at('mean100'), mean)) fail('mean colour under the boundaries');
      }
    }
  }
  assert.ok(boundaryPixels > 1000);
  assert.deepEqual(bad, {});

  // Zoomed in, each image pixel is a block of equal screen pixels.
  await setMode(page, 'boundaries');
  await setOpacity(page, 100);
  for (let i = 0; i < 3; i++) await page.locator('#zoom-in').click();
  const zoomed = await stageShot(page);
  let blocks = 0;
  for (let y = 0; y < im.height; y++) {
    for (let x = 0; x < im.width; x++) {
      const u = zoomed.left + 4 * x, v = zoomed.top + 4 * y;
      if (u < 0 || v < 0 || u + 4 > zoomed.width || v + 4 > zoomed.height) continue;
      const want = im.boundary[y * im.width + x] ? [255, 0, 0] : [255, 255, 255];
      for (let dy = 0; dy < 4; dy++) {
        for (let dx = 0; dx < 4; dx++) {
          const o = 4 * ((v + dy) * zoomed.width + u + dx);
          if (!same([zoomed.data[o], zoomed.data[o + 1], zoomed.data[o + 2]], want)) fail('zoomed block');
        }
      }
      blocks++;
    }
  }
  assert.ok(blocks > 10000, blocks + ' blocks on screen');
  assert.deepEqual(bad, {});
  await page.close();
});

test('the pages of two shards in one directory show their own images', async () => {
  const page = await newPage();
  const seen = [];
  for (const name of ['index-0-of-2.html', 'index-1-of-2.html']) {
    await page.goto(pathToFileURL(path.join(shards, name)).href);
    await page.waitForSelector('body[data-ready]');
    const names = await page.$$eval('#grid .name', (e) => e.map((x) => x.textContent));
    assert.equal(names.length, 2, name);
    seen.push(...names);
    const id = await page.evaluate(() => window.veskRun.images.find((i) => i.ok).id);
    await page.goto(pathToFileURL(path.join(shards, name)).href + '#image=' + id);
    await page.waitForSelector('#image-view[data-ready="' + id + '"]');
    assert.equal(await page.locator('#grid img.photo').evaluateAll((imgs) => imgs.filter((i) => i.naturalWidth > 0).length),
      names.filter((n) => !n.endsWith(BROKEN)).length, name + ': thumbnails');
  }
  assert.equal(new Set(seen).size, 4);
  await page.close();
});

test('with ground truth, the curves are the mean figures of each count against the superpixels made', async () => {
  const page = await newPage();
  const index = pathToFileURL(path.join(sweepOut, 'index.html')).href;
  await page.goto(index);
  await page.waitForSelector('body[data-ready]');
  assert.equal(await page.locator('#curves').isVisible(), true);
  const mean = (list) => list.reduce((s, v) => s + v, 0) / list.length;
  const close = (a, b) => Math.abs(a - b) <= 1e-12 * Math.max(1, Math.abs(b));
  for (const name of ['boundary_recall', 'undersegmentation_error', 'asa']) {
    const shown = await page.$$eval('#curve-' + name + ' circle.dot', (dots) => dots.map((d) => ({
      asked: Number(d.dataset.asked), made: Number(d.dataset.made), value: Number(d.dataset.value),
      images: Number(d.dataset.images), cx: Number(d.getAttribute('cx')), cy: Number(d.getAttribute('cy')),
    })));
    assert.deepEqual(shown.map((p) => p.asked), SWEEP, name);
    for (const p of shown) {
      const scores = sweepScores[p.asked];
      assert.equal(p.images, scores.length, name);
      assert.ok(close(p.made, mean(scores.map((s) => s.mean.superpixels))), name + ' made at ' + p.asked);
      assert.ok(close(p.value, mean(scores.map((s) => s.mean[name]))), name + ' ' + p.value + ' at ' + p.asked);
    }
    // Drawn where the figures say: more made further right, a higher figure higher up,
    // and the line through every point in the order of the counts.
    for (const a of shown) {
      for (const b of shown) {
        if (a.made < b.made) assert.ok(a.cx < b.cx, name + ': x order');
        if (a.value < b.value) assert.ok(a.cy > b.cy, name + ': y order');
      }
    }
    const line = await page.locator('#curve-' + name + ' path.curve').getAttribute('d');
    const corners = line.match(/-?[\d.]+(e-?\d+)?/g).map(Number);
    assert.deepEqual(corners, shown.flatMap((p) => [p.cx, p.cy]), name + ': line');
  }
  // Each run's view lists its own figures.
  const run = await page.evaluate(() => window.veskRun.images.map((im) => [im.base, im.id]));
  const [base, id] = run.find(([b]) => b === 'fruits_k40');
  assert.ok(base);
  await page.goto(index + '#image=' + id);
  await page.waitForSelector('#image-view[data-ready="' + id + '"]');
  assert.equal(await page.locator('#metrics').isVisible(), true);
  const listed = await page.$$eval('#metric-list dd', (dds) => dds.map((d) => [d.dataset.metric, d.textContent]));
  const scores = sweepScores[40][1].mean;
  assert.deepEqual(listed, Object.keys(scores).map((k) => [k, Number.isInteger(scores[k]) ? String(scores[k]) : scores[k].toFixed(4)])
    .concat([['ground_truths', '2']]));
  // A run without ground truth lists none.
  await page.goto(pathToFileURL(path.join(out, 'index.html')).href + '#image=' + images.board.id);
  await page.waitForSelector('#image-view[data-ready="' + images.board.id + '"]');
  assert.equal(await page.locator('#metrics').isHidden(), true);
  await page.close();
});

// Where the text of an element wraps: the two characters around each break,
// except in a word (between separators or spaces) too wide for a line of its own.
async function lineBreaks(locator) {
  return locator.evaluate((e) => {
    const chars = [];
    const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const box = r.getBoundingClientRect();
        chars.push([n.data[i], box.top, box.width]);
      }
    }
    const isSeparator = (c) => /[\/ -]/.test(c);
    const wordWidth = (i) => {
      let w = 0;
      for (let j = i; j >= 0 && !isSeparator(chars[j][0]); j--) w += chars[j][2];
      for (let j = i + 1; j < chars.length && !isSeparator(chars[j][0]); j++) w += chars[j][2];
      return w;
    };
    const breaks = [];
    for (let i = 1; i < chars.length; i++) {
      if (chars[i][2] > 0 && chars[i][1] > chars[i - 1][1] + 2 && wordWidth(i - 1) <= e.clientWidth) {
        breaks.push(chars[i - 1][0] + chars[i][0]);
      }
    }
    return breaks;
  });
}
// The size in screen pixels of the smallest text of the plots on show.
async function smallestPlotText(page) {
  return page.$$eval('.plot text', (texts) => Math.min(...texts.filter((t) => t.getBoundingClientRect().width > 0)
    .map((t) => parseFloat(getComputedStyle(t).fontSize) * Math.hypot(t.getScreenCTM().a, t.getScreenCTM().b))));
}

test('the layout at 1400 × 900 and 400 × 800: the panel beside or under the photo, readable plots, names broken at separators', async () => {
  const separators = /^[\/ -]|^. /;
  for (const [width, height, narrow] of [[1400, 900, false], [400, 800, true]]) {
    const what = width + ' × ' + height;
    const page = await newPage({ width, height });
    const base = origins()[0][1];
    await page.goto(base);
    await page.waitForSelector('body[data-ready]');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width, what + ': wider than the screen');
    assert.ok(await smallestPlotText(page) >= 10, what + ': plot text of ' + await smallestPlotText(page) + ' px');
    let wrapped = 0;
    for (const name of await page.locator('#grid .name').all()) {
      const breaks = await lineBreaks(name);
      wrapped += breaks.length;
      for (const b of breaks) assert.match(b, separators, what + ': ' + await name.textContent() + ' broken at ' + JSON.stringify(b));
    }
    if (narrow) assert.ok(wrapped > 0, 'no name long enough to wrap');

    const im = images.hostile;
    await openImage(page, base, im);
    const stage = await page.locator('#stage').boundingBox();
    const info = await page.locator('#info').boundingBox();
    const photo = await page.locator('#photo').boundingBox();
    if (narrow) {
      assert.ok(info.y >= stage.y + stage.height - 1, what + ': the panel under the photo');
      assert.ok(stage.width >= width - 2, what + ': stage ' + stage.width);
      assert.ok(photo.width >= width - 2 || photo.height >= stage.height - 2, what + ': photo ' + photo.width + ' × ' + photo.height);
    } else {
      assert.ok(info.x >= stage.x + stage.width - 1 && Math.abs(info.y - stage.y) < 1, what + ': the panel beside the photo');
      assert.ok(stage.width >= width - 300, what + ': stage ' + stage.width);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width, what + ': image view wider than the screen');
    await page.locator('#info').scrollIntoViewIfNeeded();
    assert.ok(await smallestPlotText(page) >= 10, what + ': the panel\'s plot text of ' + await smallestPlotText(page) + ' px');
    for (const b of await lineBreaks(page.locator('#image-name'))) assert.match(b, separators, what + ': the view\'s name');
    await page.close();
  }
});

test('zoomed out, a screen pixel is a boundary when an image pixel centred in it is; the colour and the opacity as chosen', async () => {
  const page = await newPage();
  const im = images.hostile;
  await openImage(page, origins()[0][1], im);
  await setMode(page, 'boundaries');
  await setOpacity(page, 100);
  assert.equal(await page.locator('#opacity-value').textContent(), '100 %');
  for (const [s, zoom, colour, rgb] of [[2 / 3, '67 %', 'red', [255, 0, 0]], [1 / 2, '50 %', 'cyan', [0, 255, 255]],
    [1 / 3, '33 %', 'yellow', [255, 255, 0]], [1 / 4, '25 %', 'black', [0, 0, 0]]]) {
    await page.locator('#edge-colour').selectOption({ label: colour });
    await page.locator('#zoom-out').click();
    assert.equal(await page.locator('#zoom-level').textContent(), zoom);
    const shot = await stageShot(page);
    // The layer's screen pixels whose whole square lies on the white paper.
    const cw = Math.floor(im.width * s), ch = Math.floor(im.height * s);
    const want = new Uint8Array(cw * ch);
    for (let y = 0; y < im.height; y++) {
      for (let x = 0; x < im.width; x++) {
        const u = Math.floor((x + 0.5) * s), v = Math.floor((y + 0.5) * s);
        if (im.boundary[y * im.width + x] && u < cw && v < ch) want[v * cw + u] = 1;
      }
    }
    let wrong = 0, lines = 0;
    for (let v = 0; v < ch; v++) {
      for (let u = 0; u < cw; u++) {
        const o = 4 * ((shot.top + v) * shot.width + shot.left + u);
        const got = [shot.data[o], shot.data[o + 1], shot.data[o + 2]];
        if (!same(got, want[v * cw + u] ? rgb : [255, 255, 255])) wrong++;
        lines += want[v * cw + u];
      }
    }
    assert.ok(lines > cw * ch / 20, zoom + ': ' + lines + ' boundary pixels');
    assert.equal(wrong, 0, zoom + ': ' + wrong + ' screen pixels of ' + cw * ch + ' wrong');
  }
  await setOpacity(page, 35);
  assert.equal(await page.locator('#opacity-value').textContent(), '35 %');
  await page.close();
});

test('the grid sorts and filters, links each image\'s outputs, and a failed card opens its message', async () => {
  const page = await newPage();
  await page.goto(origins()[0][1]);
  await page.waitForSelector('body[data-ready]');
  const run = await page.evaluate(() => window.veskRun.images);
  const byName = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
  const shownIds = () => page.$$eval('#grid li', (lis) => lis.filter((li) => !li.hidden).map((li) => li.dataset.id));
  for (const [key, compare] of [['name', byName], ['time', (a, b) => b.ms - a.ms], ['size', (a, b) => b.width * b.height - a.width * a.height],
    ['made', (a, b) => b.made - a.made]]) {
    await page.locator('#sort').selectOption(key);
    assert.deepEqual(await shownIds(), run.slice().sort((a, b) => compare(a, b) || byName(a, b)).map((im) => im.id), 'sorted by ' + key);
  }
  await page.locator('#sort').selectOption('name');
  const idOf = (file) => run.find((im) => im.path.endsWith('/' + file)).id;
  for (const [name, status, files] of [['palette', '', ['palette_12x8.png']], ['PALETTE', '', ['palette_12x8.png']],
    ['', 'failed', [BROKEN]], ['', 'ok', [images.board.file, HOSTILE, images.palette.file]], ['board', 'failed', []],
    ['', '', [images.board.file, BROKEN, HOSTILE, images.palette.file]]]) {
    await page.locator('#filter-name').fill(name);
    await page.locator('#filter-status').selectOption(status);
    const want = files.map(idOf);
    assert.deepEqual((await shownIds()).sort(), want.sort(), 'name ' + name + ', status ' + status);
    assert.equal(await page.locator('#shown-count').textContent(), want.length === run.length ? '' : want.length + ' of ' + run.length + ' shown');
  }

  // Every output the run wrote for an image, linked from its card, and the
  // boundaries over the thumbnail.
  for (const im of Object.values(images)) {
    const card = page.locator('#grid li[data-id="' + im.id + '"]');
    const hrefs = await card.locator('.files a').evaluateAll((links) => links.map((a) => a.href));
    const base = im.file.replace(/\.png$/, '');
    assert.deepEqual(hrefs.map((h) => fileURLToPath(h)).sort(), [base + '.dat', base + '_segments.csv', base + '_vemo.png'].map((f) => path.join(out, f)).sort());
    const [photo, edges] = await Promise.all(['img.photo', 'img.edges'].map((sel) => card.locator(sel).evaluate((i) => {
      const r = i.getBoundingClientRect();
      return [i.naturalWidth, i.naturalHeight, r.x, r.y, r.width, r.height];
    })));
    assert.ok(photo[0] > 0, im.key);
    assert.deepEqual(edges, photo, im.key + ': the boundaries over the thumbnail');
  }

  // The failed card's message, shown once it is clicked.
  const failed = page.locator('#grid li.failed');
  const message = failed.locator('.message');
  assert.equal(await message.isVisible(), false);
  await failed.locator('summary').click();
  assert.equal(await message.isVisible(), true);
  assert.equal(await message.textContent(), 'not an image');
  await page.close();
});

test('with one count asked of every image, superpixels made are plotted against the image size', async () => {
  const page = await newPage();
  for (const [index, caption, dots] of [[path.join(out, 'index.html'), /^Superpixels made against image size \(100 asked of each\)$/, 3],
    [path.join(sweepOut, 'index.html'), /^Superpixels made against asked$/, 6]]) {
    await page.goto(pathToFileURL(index).href);
    await page.waitForSelector('body[data-ready]');
    assert.match(await page.locator('#made-caption').textContent(), caption);
    assert.equal(await page.locator('#made-asked circle.dot').count(), dots);
  }
  await page.goto(pathToFileURL(path.join(out, 'index.html')).href);
  await page.waitForSelector('body[data-ready]');
  const shown = await page.$$eval('#made-asked circle.dot', (d) => d.map((c) => [Number(c.dataset.pixels), Number(c.dataset.made),
    Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]));
  const want = Object.values(images).map((im) => [im.width * im.height, im.labels.reduce((m, l) => Math.max(m, l), -1) + 1]);
  assert.deepEqual(shown.map((p) => p.slice(0, 2)).sort((a, b) => a[0] - b[0]), want.sort((a, b) => a[0] - b[0]));
  for (const a of shown) {
    for (const b of shown) {
      if (a[0] < b[0]) assert.ok(a[2] < b[2], 'larger images further right');
      if (a[1] < b[1]) assert.ok(a[3] > b[3], 'more made higher up');
    }
  }
  await page.close();
});

test('a card whose decoder warned opens the warning, and the status filter finds it', async () => {
  // A JPEG cut off after 5000 bytes decodes with a warning.
  const warnIn = path.join(work, 'warn-in'), warnOut = path.join(work, 'warn-out');
  fs.mkdirSync(warnIn, { recursive: true });
  fs.writeFileSync(path.join(warnIn, 'cut.jpg'), fs.readFileSync(path.join(__dirname, '..', '..', 'samples', 'aero3.jpg')).subarray(0, 5000));
  fs.copyFileSync(path.join(data, 'golden/board_64x48.png'), path.join(warnIn, 'board.png'));
  const r = childProcess.spawnSync(batch, ['--report', '-o', warnOut, warnIn], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const page = await newPage();
  await page.goto(pathToFileURL(path.join(warnOut, 'index.html')).href);
  await page.waitForSelector('body[data-ready]');
  const card = page.locator('#grid li.warned');
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator('.name').textContent(), path.join(warnIn, 'cut.jpg'));
  const message = card.locator('.message');
  assert.equal(await message.isVisible(), false);
  await card.locator('summary').click();
  assert.equal(await message.isVisible(), true);
  assert.equal(await message.textContent(), 'Premature end of JPEG file');
  await page.locator('#filter-status').selectOption('warning');
  assert.deepEqual(await page.$$eval('#grid li', (lis) => lis.filter((li) => !li.hidden).map((li) => li.dataset.status)), ['warning']);
  await page.close();
});

// An 8-bit grey PNG of width x height whose pixel (x, y) is level(x, y).
function greyPng(width, height, level) {
  const zlib = require('node:zlib');
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bits, then grey, the standard compression, filter and no interlace
  const rows = Buffer.alloc(height * (width + 1));
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows[y * (width + 1) + 1 + x] = level(x, y);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

test('with a mask and a first label, the outside has no segment and the rest the label file\'s numbers', async () => {
  const maskIn = path.join(work, 'mask-in'), maskOut = path.join(work, 'mask-out'), masks = path.join(work, 'masks');
  const FIRST = 3;
  fs.mkdirSync(maskIn, { recursive: true });
  fs.mkdirSync(masks, { recursive: true });
  fs.copyFileSync(path.join(data, 'golden/board_64x48.png'), path.join(maskIn, 'board.png'));
  fs.writeFileSync(path.join(masks, 'board.png'), greyPng(64, 48, (x, y) => ((x - 32) ** 2 + (y - 24) ** 2 < 400 ? 255 : 0)));
  const r = childProcess.spawnSync(batch, ['--report', '--mask-dir', masks, '--start-label', String(FIRST),
    '--outputs', 'labels,segments', '-o', maskOut, maskIn], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const dat = fs.readFileSync(path.join(maskOut, 'board.dat'));
  const im = { width: 64, height: 48, labels: new Int32Array(dat.buffer, dat.byteOffset, dat.length / 4) };
  const csv = fs.readFileSync(path.join(maskOut, 'board_segments.csv'), 'utf8').trim().split('\n').slice(1)
    .map((line) => line.split(','));
  const page = await newPage();
  const base = pathToFileURL(path.join(maskOut, 'index.html')).href;
  await page.goto(base);
  await page.waitForSelector('body[data-ready]');
  im.id = await page.evaluate(() => window.veskRun.images[0].id);
  await openImage(page, base, im);
  const seen = { inside: 0, outside: 0 };
  const grid = [];
  for (let y = 1; y < im.height; y += 6) for (let x = 1; x < im.width; x += 6) grid.push([x, y]);
  for (const [x, y] of grid) {
    const shown = await hoverLabel(page, im, x, y);
    const label = im.labels[y * im.width + x];
    if (label < 0) {
      seen.outside++;
      assert.deepEqual([shown.label, shown.pixels], ['none (outside the mask)', '\u2013'], x + ', ' + y);
      assert.equal(await page.locator('#highlight-layer').isHidden(), true);
    } else {
      seen.inside++;
      assert.equal(shown.label, String(label), x + ', ' + y);
      assert.equal(csv[label - FIRST][0], String(label));
      assert.equal(shown.pixels, csv[label - FIRST][1], 'segment ' + label);
    }
  }
  assert.ok(seen.inside > 5 && seen.outside > 5, JSON.stringify(seen));
  // The mean colours leave the outside clear.
  await setMode(page, 'mean');
  const clear = await page.evaluate(() => {
    const c = document.getElementById('mean-layer');
    return c.getContext('2d').getImageData(0, 0, 1, 1).data[3];
  });
  assert.equal(clear, 0);
  await page.close();
});

test('the hostile file name runs no script, in the grid and in its own view', async () => {
  for (const [, base] of origins()) {
    const page = await newPage();
    await page.goto(base);
    await page.waitForSelector('body[data-ready]');
    await openImage(page, base, images.hostile);
    assert.equal(await page.locator('#image-name').textContent(), path.join(inputs, HOSTILE));
    await page.goto(base);
    await page.waitForSelector('body[data-ready]');
    assert.ok((await page.locator('#grid').textContent()).includes(HOSTILE));
    assert.equal(await page.locator('img[src="x"], [onerror]').count(), 0);
    await page.close();
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
});

// A uint8 array of shape (depth, height, width) as numpy.save writes it.
function npyUint8Volume(depth, height, width, value) {
  let header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + depth + ', ' + height + ', ' + width + '), }';
  header += ' '.repeat((64 - (10 + header.length + 1) % 64) % 64) + '\n';
  const bytes = Buffer.alloc(10 + header.length + depth * height * width);
  bytes.write('\x93NUMPY\x01\x00', 0, 'latin1');
  bytes.writeUInt16LE(header.length, 8);
  bytes.write(header, 10, 'latin1');
  let at = 10 + header.length;
  for (let z = 0; z < depth; z++) {
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) bytes[at++] = value(x, y, z);
  }
  return bytes;
}

test('a volume shows its middle slice in the grid and a slider over its slices, with the label file\'s voxels under the pointer', async () => {
  const volIn = path.join(work, 'volume-in'), volOut = path.join(work, 'volume-out');
  const D = 5, H = 24, W = 32;
  fs.mkdirSync(volIn, { recursive: true });
  fs.writeFileSync(path.join(volIn, 'stack.npy'),
    npyUint8Volume(D, H, W, (x, y, z) => ((x >> 3) * 50 + (y >> 3) * 70 + z * 45) % 256));
  const r = childProcess.spawnSync(batch, ['--report', '--volume', '-k', '12', '--outputs', 'labels',
    '-o', volOut, volIn], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const dat = fs.readFileSync(path.join(volOut, 'stack.dat'));
  const labels = new Int32Array(dat.buffer, dat.byteOffset, dat.length / 4);
  assert.equal(labels.length, D * H * W);
  const im = { width: W, height: H };
  const labelAt = (x, y, z) => String(labels[(z * H + y) * W + x]);
  const page = await newPage();
  const base = pathToFileURL(path.join(volOut, 'index.html')).href;
  await page.goto(base);
  await page.waitForSelector('body[data-ready]');
  im.id = await page.evaluate(() => window.veskRun.images[0].id);
  assert.match(await page.locator('#grid .meta').first().textContent(), /^32 × 24 × 5 /);
  assert.equal(await page.locator('#grid img.photo').first().getAttribute('src'), 'index_files/' + im.id + '_t.jpg');

  await openImage(page, base, im);
  const view = page.locator('#image-view');
  const slider = page.locator('#slice');
  assert.equal(await page.locator('#slice-control').isVisible(), true);
  assert.equal(await view.getAttribute('data-slice'), '2');
  assert.equal(await page.locator('#slice-value').textContent(), '2 of 5');
  const voxels = samplePixels(W, H, 12);
  async function checkSlice(z) {
    await page.waitForSelector('#image-view[data-slice="' + z + '"][data-ready]');
    for (const [x, y] of voxels) {
      const shown = await hoverLabel(page, im, x, y);
      assert.equal(shown.pixel, x + ', ' + y + ', ' + z);
      assert.equal(shown.label, labelAt(x, y, z), 'at ' + x + ', ' + y + ', ' + z);
    }
  }
  await checkSlice(2);
  // The slider by the keyboard: Home, then each slice with the arrow key.
  await slider.focus();
  await page.keyboard.press('Home');
  await checkSlice(0);
  for (let z = 1; z < D; z++) {
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await checkSlice(z);
  }
  // Another slice keeps the zoom and the place, and the voxel under the pointer
  // is shown again from the new slice.
  for (let i = 0; i < 2; i++) await page.locator('#zoom-in').click();
  const zoom = await page.locator('#zoom-level').textContent();
  const layer = await page.locator('#edge-layer').boundingBox();
  const [x, y] = [W >> 1, H >> 1];
  await hoverLabel(page, im, x, y);
  await page.keyboard.press('[');
  await page.waitForSelector('#image-view[data-slice="3"][data-ready]');
  assert.equal(await page.locator('#zoom-level').textContent(), zoom);
  assert.deepEqual(await page.locator('#edge-layer').boundingBox(), layer);
  assert.equal(await page.locator('#info [data-field=pixel]').textContent(), x + ', ' + y + ', 3');
  assert.equal(await page.locator('#info [data-field=label]').textContent(), labelAt(x, y, 3));
  // The boundaries drawn are those of the slice shown.
  await setMode(page, 'boundaries');
  const drawn = await page.evaluate(() => {
    const c = document.getElementById('edge-layer');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const lit = [];
    for (let i = 0; i < d.length / 4; i++) lit.push(d[4 * i + 3] ? 1 : 0);
    return lit;
  });
  assert.equal(drawn.length, W * H);
  for (let v = 0; v < H; v++) {
    for (let u = 0; u < W; u++) {
      if (!drawn[v * W + u]) continue;
      let differs = false;
      for (let dv = -1; dv <= 1; dv++) {
        for (let du = -1; du <= 1; du++) {
          const a = u + du, b = v + dv;
          if (a >= 0 && b >= 0 && a < W && b < H && labelAt(a, b, 3) !== labelAt(u, v, 3)) differs = true;
        }
      }
      assert.ok(differs, 'a boundary inside one segment of slice 3 at ' + u + ', ' + v);
    }
  }
  assert.ok(drawn.some((p) => p), 'no boundary drawn');
  assert.deepEqual(pageErrors, []);
  await page.close();
});
