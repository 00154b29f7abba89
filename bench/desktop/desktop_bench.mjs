// The desktop's own cost, measured from outside: time from the start of the process to the
// first contentful paint of the transaction page, and the memory of the running program
// with all its web engine processes, for Mirvex in each preload mode (wv2_preload 0, 1, 2)
// beside the minimal Qt WebEngine program (bench/desktop/minimal_webengine.cpp), in one
// run; then, per preload mode, the time from a trigger request to the painted page in an
// application that has been running for a while. Run through run.sh (see bench/README.md).
//
//   node desktop_bench.mjs [--rounds=3] [--settle-ms=3000] [--compare=PROGRAM] [--trace]
//   node desktop_bench.mjs --verification [--rounds=3]
//
// --verification measures only the clerk's two waits in a running Mirvex per preload mode:
// trigger request to QR code painted, "Schválit" to window gone (measureVerification).
// --compare adds another Mirvex program (an earlier build) in preload mode 0, measured in the
// same rounds, so that two builds are compared under the same load. --trace ends the run with
// one traced page per Mirvex program (see pageBreakdown).
//
// Every program starts headless (offscreen platform, no GPU) with the DevTools port open;
// the paint comes from the page's own performance timeline (performance.timeOrigin plus
// the "first-contentful-paint" entry), compared with the wall-clock time taken just before
// the program was started. Memory is summed over the program and its descendants (the web
// engine's zygote, renderer and utility processes), `settle-ms` after the page appears
// among the engine's targets, before any DevTools session attaches to it: resident
// set (RSS, which counts each shared library in every process), proportional set (PSS,
// shared pages divided among the processes that map them, so it moves with whatever else
// runs on the machine) and unique set (USS, the pages only that process maps).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import {
  buildDir,
  freePort,
  makeRoot,
  mirvexConfig,
  mirvexEnv,
  sleep,
  sourceDir,
  startGateway,
  waitFor,
} from './harness.mjs';

function option(name, fallback) {
  const given = process.argv.find((a) => a.startsWith(`--${name}=`));
  return given ? given.slice(name.length + 3) : fallback;
}
const rounds = Number(option('rounds', 3));
const settleMs = Number(option('settle-ms', 3000));
const compareProgram = option('compare', '');
const traced = process.argv.includes('--trace');
const verificationOnly = process.argv.includes('--verification');

const minimalProgram = path.join(buildDir, 'bench/desktop/minimal_webengine');
const mirvexProgram = path.join(buildDir, 'Mirvex/shell/Mirvex');

function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// The program's process and every process below it.
function processTree(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

// RSS, PSS and USS (pages no other process maps) in MiB summed over the tree, the program's
// own process's PSS, and the number of processes.
function memory(pid) {
  let rss = 0;
  let pss = 0;
  let uss = 0;
  let mainPss = 0;
  let count = 0;
  for (const p of processTree(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+) kB/m.exec(rollup)[1]);
      const own = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
      pss += own;
      uss +=
        Number(/^Private_Clean:\s+(\d+) kB/m.exec(rollup)[1]) +
        Number(/^Private_Dirty:\s+(\d+) kB/m.exec(rollup)[1]);
      if (p === pid) mainPss = own;
      count += 1;
    } catch {
      // ended meanwhile
    }
  }
  return { rss: rss / 1024, pss: pss / 1024, uss: uss / 1024, mainPss: mainPss / 1024, count };
}

// Connects to the engine's DevTools at `browserURL`, attached to the pages whose address
// `match` accepts and to no other: an attached page is kept from what the program does to
// it unwatched (preload mode 1 discards its hidden cache page, which then holds no renderer).
function connect(browserURL, match) {
  return puppeteer.connect({
    browserURL,
    defaultViewport: null,
    targetFilter: (info) => info.type !== 'page' || match(info.url),
  });
}

// The first contentful paint of the page at `match`'s target whose document began at or after
// `notBefore` (epoch ms), as an epoch time in ms. Waits across reloads and new windows.
async function firstPaint(browserURL, match, notBefore, timeout = 90000) {
  let browser;
  try {
    return await waitFor(
      async () => {
        const list = await (await fetch(`${browserURL}/json/list`)).json();
        if (!list.some((t) => t.type === 'page' && match(t.url))) return null;
        browser ??= await connect(browserURL, match);
        const target = browser.targets().find((t) => t.type() === 'page' && match(t.url()));
        const page = target && (await target.page());
        if (!page) return null;
        const paint = await page.evaluate(
          (wait) =>
            new Promise((resolve) => {
              // The paint, and where the page's own time went: the navigation's start and
              // the document parsed.
              const done = (e) => {
                const nav = performance.getEntriesByType('navigation')[0];
                resolve({
                  at: performance.timeOrigin + e.startTime,
                  origin: performance.timeOrigin,
                  fcp: e.startTime,
                  domContentLoaded: nav ? nav.domContentLoadedEventEnd : 0,
                });
              };
              const found = performance.getEntriesByName('first-contentful-paint')[0];
              if (found) return done(found);
              new PerformanceObserver((l) => {
                const e = l.getEntriesByName('first-contentful-paint')[0];
                if (e) done(e);
              }).observe({ type: 'paint', buffered: true });
              setTimeout(() => resolve(null), wait); // a hidden page never paints
            }),
          2000,
        );
        return paint !== null && paint.at >= notBefore ? paint : null;
      },
      { timeout, interval: 20, what: 'the first contentful paint' },
    );
  } finally {
    browser?.disconnect();
  }
}

// The variants measured: the minimal program, Mirvex in each preload mode and the compared
// program. Each has a data root of its own, kept over the rounds (the profile's storage
// stays, as on a desk).
function variants() {
  const list = [
    {
      name: 'minimal Qt WebEngine program',
      program: minimalProgram,
      args: [],
      match: (url) => url.startsWith('qrc:') && url.endsWith('/minimal/index.html'),
      root: makeRoot(),
    },
  ];
  const mirvexes = [[mirvexProgram, '', [0, 1, 2]]];
  if (compareProgram) mirvexes.push([path.resolve(compareProgram), ' (compared)', [0]]);
  for (const [program, label, modes] of mirvexes) {
    for (const mode of modes) {
      list.push(mirvexVariant(program, `Mirvex${label}, wv2_preload ${mode}`, mode));
    }
  }
  return list;
}

// Mirvex in preload `mode` with a data root of its own holding the shipped templates.
function mirvexVariant(program, name, mode) {
  const root = makeRoot();
  const dataDir = path.join(root, 'ProgramData/Velmor/Mirvex');
  fs.mkdirSync(dataDir, { recursive: true });
  for (const f of ['templateQR.tmpl', 'templateAPI.tmpl', 'templateFile.tmpl']) {
    fs.copyFileSync(path.join(sourceDir, 'Mirvex/data', f), path.join(dataDir, f));
  }
  return { name, program, mode, root, dataDir, match: (url) => url.endsWith('#/transaction') };
}

// Mirvex's settings for one start: a usable workstation with the trigger API on `triggerPort`.
function writeMirvexConfig(v, gateway, triggerPort) {
  const config = mirvexConfig({
    gateway: gateway.address,
    triggerPort,
    overrides: { wv2_preload: v.mode },
  });
  fs.writeFileSync(path.join(v.dataDir, 'config.json'), JSON.stringify(config, null, 2));
}

function start(v, args, devtools) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', v.program, ...args], {
    env: mirvexEnv(v.root, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}` }),
    cwd: path.join(v.root, 'work'),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (c) => {
    err = (err + c).slice(-4000);
  });
  // Mirvex logs to its standard output (no log file set): the time of "appInit", when its
  // start-up has run and the shell begins, is taken from that line.
  let out = '';
  let appInit = null;
  child.stdout.on('data', (c) => {
    out = (out + c).slice(-4000);
    const m = /time=(\S+) level=INFO msg=appInit\b/.exec(out);
    if (m && appInit === null) appInit = Date.parse(m[1]);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    child,
    err: () => err,
    appInit: () => appInit,
    async stop() {
      const tree = processTree(child.pid);
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      // The web engine's helpers end with their browser process; none may stay behind.
      await sleep(300);
      for (const pid of tree.slice(1)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    },
  };
}

// One start with the transaction page (or the minimal page) shown at once.
async function measureStart(v, gateway) {
  const devtools = await freePort();
  const args = [];
  if (v.mode !== undefined) {
    writeMirvexConfig(v, gateway, await freePort());
    args.push('--show', 'transaction');
  }
  const t0 = Date.now();
  const proc = start(v, args, devtools);
  const browserURL = `http://127.0.0.1:${devtools}`;
  try {
    // The memory is taken before any DevTools session attaches (one attached early keeps
    // preload mode 1's discarded cache page in its renderer); the page's timeline keeps its
    // first paint for the reading afterwards.
    await waitFor(
      async () => {
        const list = await (await fetch(`${browserURL}/json/list`)).json();
        return list.some((t) => t.type === 'page' && v.match(t.url));
      },
      { timeout: 90000, interval: 20, what: 'the page' },
    );
    await sleep(settleMs);
    const used = memory(proc.child.pid);
    const paint = await firstPaint(browserURL, v.match, t0);
    return {
      ms: paint.at - t0,
      toAppInit: proc.appInit() === null ? null : proc.appInit() - t0,
      toNavigation: paint.origin - t0,
      fcp: paint.fcp,
      domContentLoaded: paint.domContentLoaded,
      ...used,
    };
  } catch (e) {
    throw new Error(`${v.name}: ${e.message}\n${proc.err()}`);
  } finally {
    await proc.stop();
  }
}

// What the page's main thread did from the navigation's start to the first contentful paint,
// from the engine's trace: each traced slice's own time (without the slices inside it) goes
// to the first of these kinds that it or a slice around it has, else to "other work"; the
// rest of the span is "idle", the thread waiting (for the page's files, the program, the
// compositor).
const kinds = [
  [
    'script compile',
    /^(v8\.compile|v8\.compileModule|V8\.CompileCode|V8\.ParseProgram|V8\.ParseFunction)$/,
  ],
  [
    'script run',
    /^(v8\.evaluateModule|v8\.run|v8\.callFunction|FunctionCall|EvaluateScript|RunMicrotasks|TimerFire|EventDispatch)$/,
  ],
  ['garbage collection', /^(MinorGC|MajorGC|V8\.GC_|BlinkGC)/],
  ['style sheets parsed', /^ParseAuthorStyleSheet$/],
  ['style recalculation', /^UpdateLayoutTree$/],
  ['layout', /^Layout$/],
  [
    'paint',
    /^(Paint|PaintImage|CompositeLayers|UpdateLayer|Layerize|LocalFrameView::RunPaintLifecyclePhase)$/,
  ],
  ['HTML parsed', /^ParseHTML$/],
  ['fonts decoded', /^DecodeFont$/],
];

function pageBreakdown(events) {
  const nav = events.find(
    (e) =>
      e.name === 'navigationStart' && e.args?.data?.documentLoaderURL?.endsWith('#/transaction'),
  );
  const fcp = nav && events.find((e) => e.name === 'firstContentfulPaint' && e.pid === nav.pid);
  if (!fcp) return null;
  const [lo, hi] = [nav.ts, fcp.ts];
  const slices = events
    .filter((e) => e.pid === nav.pid && e.tid === nav.tid && e.ph === 'X')
    .map((e) => ({ e, start: Math.max(e.ts, lo), end: Math.min(e.ts + e.dur, hi), inner: 0 }))
    .filter((x) => x.end > x.start)
    .sort((a, b) => a.start - b.start || b.end - a.end);
  const totals = new Map([...kinds.map(([k]) => [k, 0]), ['other work', 0], ['idle', hi - lo]]);
  const stack = [];
  for (const x of slices) {
    while (stack.length && stack[stack.length - 1].end <= x.start) stack.pop();
    const parent = stack[stack.length - 1];
    x.kind = kinds.find(([, re]) => re.test(x.e.name))?.[0] ?? parent?.kind ?? 'other work';
    if (parent) parent.inner += x.end - x.start;
    else totals.set('idle', totals.get('idle') - (x.end - x.start));
    stack.push(x);
  }
  for (const x of slices) {
    totals.set(x.kind, totals.get(x.kind) + Math.max(0, x.end - x.start - x.inner));
  }
  const at = (e) => (e ? ((e.ts - lo) / 1000).toFixed(0) : '–');
  const request = (file) =>
    events.find(
      (e) => e.pid === nav.pid && e.name === 'ResourceSendRequest' && e.ts >= lo &&
        e.args?.data?.url?.endsWith(file),
    );
  return {
    fcp: (hi - lo) / 1000,
    totals: new Map([...totals].map(([k, us]) => [k, us / 1000])),
    moments:
      `entry script requested at ${at(request('/index.js'))} ms, the application's chunk at ` +
      `${at(request('/application.js'))} ms, the page's chunk at ` +
      `${at(request('/TransactionRoute.js'))} ms, DOMContentLoaded at ` +
      `${at(events.findLast((e) => e.name === 'MarkDOMContent' && e.pid === nav.pid && e.ts <= hi))}` +
      ' ms',
  };
}

// Mirvex started without a window, running `settleMs` after its trigger API answers.
async function runningMirvex(v, gateway) {
  const devtools = await freePort();
  const triggerPort = await freePort();
  writeMirvexConfig(v, gateway, triggerPort);
  const proc = start(v, [], devtools);
  try {
    await waitFor(
      () =>
        new Promise((resolve) => {
          const s = net.connect(triggerPort, '127.0.0.1', () => {
            s.end();
            resolve(true);
          });
          s.on('error', () => resolve(false));
        }),
      { timeout: 60000, what: 'the trigger API' },
    );
  } catch (e) {
    await proc.stop();
    throw e;
  }
  await sleep(settleMs);
  return { proc, devtools, triggerPort };
}

// In a running Mirvex (runningMirvex), the clerk's two waits: from a trigger request that
// starts the default dataset at once to the QR code painted (the first animation frame in
// which the decoded picture is laid out), and, once the specimen person's data is shown,
// from the "Schválit" click to the window gone (closed, or hidden in preload mode 2).
async function measureVerification(v, gateway) {
  const { proc, devtools, triggerPort } = await runningMirvex(v, gateway);
  let browser = null;
  try {
    const transaction = (url) => url.endsWith('#/transaction');
    browser = await connect(`http://127.0.0.1:${devtools}`, transaction);
    const isPage = (t) => t.type() === 'page' && transaction(t.url());
    const t1 = Date.now();
    const res = await fetch(`http://127.0.0.1:${triggerPort}/triggernewdocument?start_transaction=default`);
    if (!res.ok) throw new Error(`trigger answered ${res.status}`);
    const page = await (await browser.waitForTarget(isPage, { timeout: 30000 })).page();
    await page.waitForFunction(
      () => {
        const qr = document.querySelector('img.qr');
        return !!(qr && qr.complete && qr.naturalWidth && qr.getBoundingClientRect().width);
      },
      { polling: 'raf', timeout: 30000 },
    );
    const qr = Date.now() - t1;
    await page.waitForSelector('.rows.received', { timeout: 30000 });
    const t2 = Date.now();
    await page
      .evaluate(() =>
        [...document.querySelectorAll('.button-row .p-button')]
          .find((b) => b.innerText.trim() === 'Schválit')
          .click(),
      )
      .catch(() => {}); // the window may close before the answer
    await waitFor(
      async () =>
        !browser.targets().some(isPage) ||
        (await page.evaluate(() => document.visibilityState === 'hidden').catch(() => true)),
      { timeout: 30000, interval: 5, what: 'the window gone' },
    );
    return { qr, approve: Date.now() - t2 };
  } catch (e) {
    throw new Error(`${v.name}: ${e.message}\n${proc.err()}`);
  } finally {
    browser?.disconnect();
    await proc.stop();
  }
}

// The time from the trigger request to the painted transaction page. With `trace`, the
// engine traces from the trigger to the paint and the page's breakdown comes along.
async function measureTrigger(v, gateway, { trace = false } = {}) {
  const { proc, devtools, triggerPort } = await runningMirvex(v, gateway);
  try {
    let tracing = null;
    if (trace) {
      const browser = await connect(`http://127.0.0.1:${devtools}`, () => false);
      const session = await browser.target().createCDPSession();
      const events = [];
      session.on('Tracing.dataCollected', (e) => events.push(...e.value));
      const complete = new Promise((resolve) => session.once('Tracing.tracingComplete', resolve));
      await session.send('Tracing.start', {
        categories: [
          'devtools.timeline',
          'disabled-by-default-devtools.timeline',
          'v8',
          'v8.execute',
          'blink',
          'blink.user_timing',
          'loading',
          'toplevel',
        ].join(','),
        transferMode: 'ReportEvents',
      });
      tracing = { browser, session, events, complete };
    }
    const t1 = Date.now();
    const res = await fetch(`http://127.0.0.1:${triggerPort}/triggernewdocument`);
    if (!res.ok) throw new Error(`trigger answered ${res.status}`);
    const paint = await firstPaint(`http://127.0.0.1:${devtools}`, v.match, t1);
    if (!tracing) return { ms: paint.at - t1 };
    await tracing.session.send('Tracing.end');
    await tracing.complete;
    tracing.browser.disconnect();
    return { ms: paint.at - t1, breakdown: pageBreakdown(tracing.events) };
  } catch (e) {
    throw new Error(`${v.name}: ${e.message}\n${proc.err()}`);
  } finally {
    await proc.stop();
  }
}

// --verification: only the clerk's two waits (measureVerification), per preload mode.
async function mainVerification() {
  const gwRoot = makeRoot();
  const gateway = await startGateway(gwRoot);
  const listed = variants();
  for (const v of listed.filter((x) => x.mode === undefined)) fs.rmSync(v.root, { recursive: true });
  const all = listed.filter((v) => v.mode !== undefined);
  const found = new Map(all.map((v) => [v, []]));
  console.log(`desktop_bench --verification: ${rounds} rounds, settle ${settleMs} ms, load ${loadAverage()}`);
  try {
    for (let r = 0; r < rounds; r += 1) {
      for (let i = 0; i < all.length; i += 1) {
        const v = all[(i + r) % all.length];
        const m = await measureVerification(v, gateway);
        found.get(v).push(m);
        console.error(`round ${r + 1} ${v.name}: QR ${m.qr} ms, Schválit ${m.approve} ms, load ${loadAverage()}`);
      }
    }
  } finally {
    await gateway.stop();
    for (const v of all) fs.rmSync(v.root, { recursive: true, force: true });
    fs.rmSync(gwRoot, { recursive: true, force: true });
  }
  const range = (xs) => `${median(xs).toFixed(0)} (${Math.min(...xs)}–${Math.max(...xs)})`;
  console.log('\n| Mirvex running | trigger to QR painted, ms | "Schválit" to window gone, ms |');
  console.log('|---|---|---|');
  for (const [v, ms] of found) {
    console.log(`| ${v.name} | ${range(ms.map((m) => m.qr))} | ${range(ms.map((m) => m.approve))} |`);
  }
  console.log(`load average at end ${loadAverage()}`);
}

async function main() {
  const gwRoot = makeRoot();
  const gateway = await startGateway(gwRoot);
  const all = variants();
  const results = new Map(all.map((v) => [v, []]));
  const triggers = new Map(all.filter((v) => v.mode !== undefined).map((v) => [v, []]));
  const traces = [];
  console.log(`desktop_bench: ${rounds} rounds, settle ${settleMs} ms, load ${loadAverage()}`);
  try {
    // One unmeasured start each: libraries into the page cache, profiles created.
    for (const v of all) await measureStart(v, gateway);
    for (let r = 0; r < rounds; r += 1) {
      // The order turns each round, so that the machine's changing load hits each alike.
      for (let i = 0; i < all.length; i += 1) {
        const v = all[(i + r) % all.length];
        const m = await measureStart(v, gateway);
        results.get(v).push(m);
        console.error(
          `round ${r + 1} ${v.name}: ${m.ms.toFixed(0)} ms (navigation at ${m.toNavigation.toFixed(0)}), RSS ${m.rss.toFixed(0)} MiB, ` +
            `PSS ${m.pss.toFixed(0)} MiB, ${m.count} processes, load ${loadAverage()}`,
        );
      }
      for (const v of triggers.keys()) {
        const m = await measureTrigger(v, gateway);
        triggers.get(v).push(m);
        console.error(`round ${r + 1} ${v.name}, trigger: ${m.ms.toFixed(0)} ms`);
      }
    }
    if (traced) {
      for (const v of all.filter((x) => x.mode === 0)) {
        const { breakdown } = await measureTrigger(v, gateway, { trace: true });
        if (!breakdown) throw new Error(`${v.name}: no first contentful paint in the trace`);
        traces.push([v, breakdown]);
      }
    }
  } finally {
    await gateway.stop();
    for (const v of all) fs.rmSync(v.root, { recursive: true, force: true });
    fs.rmSync(gwRoot, { recursive: true, force: true });
  }

  const floor = results.get(all[0]);
  const floorMs = median(floor.map((m) => m.ms));
  const floorRss = median(floor.map((m) => m.rss));
  const floorPss = median(floor.map((m) => m.pss));
  const floorUss = median(floor.map((m) => m.uss));
  const span = (values, digits = 0) =>
    `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)}–` +
    `${Math.max(...values).toFixed(digits)})`;
  console.log(
    '\n| program | start to first paint, ms | RSS, MiB | PSS, MiB | USS, MiB | processes | time ratio | RSS ratio | PSS ratio | USS ratio |',
  );
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const v of all) {
    const m = results.get(v);
    const ms = m.map((x) => x.ms);
    const rss = m.map((x) => x.rss);
    const pss = m.map((x) => x.pss);
    const uss = m.map((x) => x.uss);
    console.log(
      `| ${v.name} | ${span(ms)} | ${span(rss)} | ${span(pss)} | ${span(uss)} | ` +
        `${median(m.map((x) => x.count))} | ${(median(ms) / floorMs).toFixed(2)} | ` +
        `${(median(rss) / floorRss).toFixed(2)} | ${(median(pss) / floorPss).toFixed(2)} | ` +
        `${(median(uss) / floorUss).toFixed(2)} |`,
    );
  }
  console.log(
    '\nWhere the time and memory go (medians): start to "appInit" (Mirvex\'s own start-up: its ' +
      'libraries, the web engine\'s start, settings, gateway channel, trigger API; from its log ' +
      'line), start to the navigation\'s start (then the shell: icon and menu, the window and its ' +
      'page request), then within the page: document parsed (DOMContentLoaded) and first paint; ' +
      'PSS of the program\'s own process and of the engine\'s processes below it.\n',
  );
  console.log(
    '| program | to appInit, ms | to navigation, ms | DOMContentLoaded, ms | navigation to paint, ms | own PSS, MiB | engine PSS, MiB |',
  );
  console.log('|---|---|---|---|---|---|---|');
  for (const v of all) {
    const m = results.get(v);
    const med = (f) => median(m.map(f));
    const appInit = m.every((x) => x.toAppInit !== null) ? med((x) => x.toAppInit).toFixed(0) : '–';
    console.log(
      `| ${v.name} | ${appInit} | ${med((x) => x.toNavigation).toFixed(0)} | ` +
        `${med((x) => x.domContentLoaded).toFixed(0)} | ${med((x) => x.fcp).toFixed(0)} | ` +
        `${med((x) => x.mainPss).toFixed(0)} | ` +
        `${med((x) => x.pss - x.mainPss).toFixed(0)} |`,
    );
  }
  // The pages' scripts and styles as built: the entry, and one chunk per page with the
  // components only it uses (the engine reports no sizes for pages served by the program).
  const assets = path.join(buildDir, 'Mirvex/frontend/dist/assets');
  const kib = (f) => (fs.statSync(path.join(assets, f)).size / 1024).toFixed(0);
  const built = fs
    .readdirSync(assets)
    .filter((f) => f.endsWith('.js') || f.endsWith('.css'))
    .sort();
  console.log(
    `\nMirvex's pages as built: ${built.map((f) => `${f} ${kib(f)} KiB`).join(', ')}` +
      '; the minimal page: one HTML file of 0.3 KiB.',
  );
  console.log('\n| Mirvex running | trigger to first paint of the transaction page, ms |');
  console.log('|---|---|');
  for (const [v, m] of triggers) console.log(`| ${v.name} | ${span(m.map((x) => x.ms))} |`);
  if (traces.length) {
    console.log(
      '\nThe transaction page opened by the trigger in a running Mirvex (preload mode 0), ' +
        'traced by the engine (tracing slows it): its main thread from the navigation\'s start ' +
        'to the first contentful paint, in ms.\n',
    );
    const names = [...traces[0][1].totals.keys()];
    console.log(`| program | to paint | ${names.join(' | ')} |`);
    console.log(`|---|---|${names.map(() => '---|').join('')}`);
    for (const [v, b] of traces) {
      const cells = names.map((k) => b.totals.get(k).toFixed(0));
      console.log(`| ${v.name} | ${b.fcp.toFixed(0)} | ${cells.join(' | ')} |`);
    }
    for (const [v, b] of traces) console.log(`\n${v.name}: ${b.moments}.`);
  }
  console.log('\nGoal: time at most 1.1x, memory at most 1.2x the minimal program.');
  console.log(`load average at end ${loadAverage()}`);
}

await (verificationOnly ? mainVerification() : main());
