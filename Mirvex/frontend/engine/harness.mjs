// Engine tests: the real programs, headless, driven over the web engine's DevTools port.
//
//   const env = await startPrograms({ show: ['config'] });   // gateway + Mirvex
//   const page = await env.mirvex.page('/config');           // the window's page, mounted
//   await env.screenshot(page, 'config-empty');               // PNG for a look
//   await env.stop();
//
// Every run has its own data root (ProgramData, HOME and XDG_* point into it), its own
// ports and its own processes. The binaries come from VELMOR_BUILD_DIR, the shipped data
// files from VELMOR_SOURCE_DIR (CTest sets both).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const buildDir = process.env.VELMOR_BUILD_DIR || path.resolve('build/dev');
export const sourceDir = process.env.VELMOR_SOURCE_DIR || path.resolve('.');
export const screenshotDir =
  process.env.MIRVEX_SCREENSHOT_DIR || path.join(buildDir, 'engine-screenshots');

export const DATASET_UUID = '6f1c2a9e-3b7d-4c5e-8a21-0d9f4e6b7c35';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// What `promise` comes to within `ms` milliseconds: { value }, { error }, or { late: true }
// when it is still unsettled then.
async function settleWithin(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(resolve, ms, { late: true });
  });
  const outcome = promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
  try {
    return await Promise.race([outcome, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Resolves as `promise` does, or fails saying that `what` took longer than `ms` milliseconds.
export async function withinTime(promise, ms, what) {
  const { value, error, late } = await settleWithin(promise, ms);
  if (late) throw new Error(`${what} took longer than ${ms / 1000} s`);
  if (error) throw error;
  return value;
}

// Polls `probe` until it returns a truthy value; returns that value. A check that has not
// ended when the time is up (a request never answered) fails the wait too.
export async function waitFor(probe, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    const { value, error, late } = await settleWithin(
      new Promise((resolve) => resolve(probe())),
      Math.max(end - Date.now(), interval),
    );
    if (late) {
      throw new Error(`timed out waiting for ${what} (a check did not end; before it: ${last})`);
    }
    if (value) return value;
    last = error || value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

// Runs `steps` and returns their result; when they fail, `undo(error)` runs before the
// error goes on, so that a start that failed leaves no program running.
export async function undoOnFailure(steps, undo) {
  try {
    return await steps();
  } catch (e) {
    await undo(e);
    throw e;
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh data root below the system's temporary folder.
export function makeRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvex-engine-'));
  for (const dir of ['ProgramData', 'home', 'runtime', 'config', 'data', 'cache', 'work']) {
    fs.mkdirSync(path.join(root, dir), { recursive: true, mode: 0o700 });
  }
  return root;
}

function rootEnv(root) {
  const env = { ...process.env };
  delete env.INVOCATION_ID; // the gateway would log to the journal
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return Object.assign(env, {
    ProgramData: path.join(root, 'ProgramData'),
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  });
}

// A started process with its output collected; `waitOutput` waits for a text in it. The
// process is killed when the test runner ends, however it ends (a failed assertion, a
// time-out of CTest), so no gateway or Mirvex outlives its test.
function startProcess(program, args, options, name) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args], {
    ...options,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = { child, name, out: '', exited: null };
  const collect = (chunk) => {
    proc.out += chunk.toString();
    if (process.env.MIRVEX_ENGINE_VERBOSE) process.stderr.write(`[${name}] ${chunk}`);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  proc.done = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      proc.exited = { code, signal };
      resolve(proc.exited);
    }),
  );
  proc.waitOutput = (text, timeout = 30000) =>
    waitFor(
      () => {
        if (proc.out.includes(text)) return true;
        if (proc.exited) throw new Error(`${name} ended: ${JSON.stringify(proc.exited)}\n${proc.out}`);
        return false;
      },
      { timeout, what: `"${text}" from ${name}` },
    );
  proc.stop = async () => {
    if (proc.exited) return proc.exited;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const result = await proc.done;
    clearTimeout(timer);
    return result;
  };
  return proc;
}

// The gateway in specimen mode on a free loopback port. `clockOffset` (libfaketime's
// relative form, "-8d") runs its clock behind or ahead, e.g. for codes that have expired.
export async function startGateway(root, { clockOffset } = {}) {
  const port = await freePort();
  const dir = path.join(root, 'ProgramData/Velmor/Corvane-eDoklady-CZ');
  fs.mkdirSync(dir, { recursive: true });
  const data = path.join(sourceDir, 'Corvane-eDoklady-CZ/data');
  for (const f of fs.readdirSync(data)) {
    if (f.endsWith('.png') || f.endsWith('.json')) fs.copyFileSync(path.join(data, f), path.join(dir, f));
  }
  fs.writeFileSync(
    path.join(dir, 'config.json'),
    JSON.stringify(
      {
        grpcServerAddress: '127.0.0.1',
        grpcServerPort: port,
        eDoklady: { certificateCommonName: 'Velmor - SPECIMEN', virtualServicePrefix: 'Corvane-' },
      },
      null,
      2,
    ),
  );
  const program = path.join(buildDir, 'Corvane-eDoklady-CZ/Corvane-eDoklady-CZ');
  const env = rootEnv(root);
  if (clockOffset) env.FAKETIME_DONT_FAKE_MONOTONIC = '1';
  const proc = startProcess(
    clockOffset ? 'faketime' : program,
    // faketime runs the gateway as its child: that child too must end with the test.
    clockOffset ? ['-f', clockOffset, 'setpriv', '--pdeathsig', 'KILL', '--', program] : [],
    { env, cwd: path.join(root, 'work') },
    'gateway',
  );
  await undoOnFailure(() => proc.waitOutput('Server listening at'), proc.stop);
  return { port, address: `127.0.0.1:${port}`, proc, stop: proc.stop };
}

// The settings of a usable workstation: the gateway, the trigger API, one dataset (the
// default), and when given the HTTP export to `exportURL` and the file export into the
// data root. `overrides` replace single keys.
export function mirvexConfig({ gateway, triggerPort, exportURL, root, overrides = {} }) {
  const config = {
    api_server: true,
    api_server_listen: `127.0.0.1:${triggerPort}`,
    api_client: !!exportURL,
    api_client_url: exportURL || '',
    api_client_timeout: 10,
    api_client_export_empty: !!exportURL, // the closing export is posted too
    cz_qr_output: 'screen',
    cz_server_url: gateway,
    cz_server_tls: 'no',
    cz_server_timeout: 5,
    cz_default_dataset: DATASET_UUID,
    cz_datasets: [
      {
        uuid: DATASET_UUID,
        dataset_name: 'Občanský průkaz',
        document_name: 'ID',
        portrait: 2,
        family_name: 2,
        given_name: 2,
        resident_address: 2,
        birth_date: 2,
        personal_number: 1,
        age_over_18: 1,
      },
    ],
  };
  if (root) {
    const out = path.join(root, 'export');
    Object.assign(config, {
      file_export: true,
      file_export_path: path.join(out, 'export.json'),
      file_export_path_photo: path.join(out, 'photo.jpg'),
      file_export_path_signature: path.join(out, 'signature.png'),
    });
  }
  return Object.assign(config, overrides);
}

// The environment of a headless Mirvex in the data root `root`.
export function mirvexEnv(root, extra = {}) {
  const flags = ['--disable-gpu'];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  return Object.assign(rootEnv(root), {
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' '),
    ...extra,
  });
}

// Runs Mirvex headless in the data root `root` with `args` until it ends (a second start
// in the logon of a running one, a --help); resolves to { code, signal, out } with its
// standard output and error together. Killed after `timeout` ms.
export async function runMirvex(root, args = [], { env = {}, timeout = 60000 } = {}) {
  const proc = startProcess(
    path.join(buildDir, 'Mirvex/shell/Mirvex'),
    args,
    { env: mirvexEnv(root, env), cwd: path.join(root, 'work') },
    'mirvex-again',
  );
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), timeout);
  const { code, signal } = await proc.done;
  clearTimeout(timer);
  return { code, signal, out: proc.out };
}

// Mirvex headless with the DevTools port open. `config` is written as its config.json
// (nothing written when it is null); the shipped templates are copied into its data folder.
// `show` names windows to open at start ("transaction", "config", "print"); with `printPdf`
// the pages' print requests write <root>/print.pdf (`pdf`) instead of opening a dialog.
export async function startMirvex(root, { config, show = [], printPdf = false, env = {} } = {}) {
  const dataDir = path.join(root, 'ProgramData/Velmor/Mirvex');
  fs.mkdirSync(dataDir, { recursive: true });
  for (const f of ['templateQR.tmpl', 'templateAPI.tmpl', 'templateFile.tmpl']) {
    const target = path.join(dataDir, f);
    if (!fs.existsSync(target)) fs.copyFileSync(path.join(sourceDir, 'Mirvex/data', f), target);
  }
  if (config) fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(config, null, 2));
  const devtools = await freePort();
  const args = [];
  for (const name of show) args.push('--show', name);
  const pdf = path.join(root, 'print.pdf');
  if (printPdf) args.push('--print-pdf', pdf);
  const proc = startProcess(
    path.join(buildDir, 'Mirvex/shell/Mirvex'),
    args,
    {
      env: mirvexEnv(root, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`, ...env }),
      cwd: path.join(root, 'work'),
    },
    'mirvex',
  );
  const browserURL = `http://127.0.0.1:${devtools}`;
  const browser = await undoOnFailure(async () => {
    await waitFor(
      async () => {
        if (proc.exited) throw new Error(`Mirvex ended: ${JSON.stringify(proc.exited)}\n${proc.out}`);
        const res = await fetch(`${browserURL}/json/version`);
        return res.ok;
      },
      { timeout: 30000, what: 'the DevTools port' },
    );
    // A DevTools command unanswered for a minute fails its test instead of outlasting CTest.
    return withinTime(
      puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: 60000 }),
      30000,
      'connecting to the DevTools port',
    );
  }, proc.stop);

  // The page of the window showing `route`, once its frame has mounted.
  async function page(route, { timeout = 30000 } = {}) {
    const target = await browser.waitForTarget(
      (t) => t.type() === 'page' && t.url().endsWith(`#${route}`),
      { timeout },
    );
    const p = await target.page();
    await p.waitForFunction(
      () => !!document.querySelector('#app[data-v-app]') && document.readyState === 'complete',
      { timeout },
    );
    return p;
  }

  // True while a window shows `route`.
  async function hasPage(route) {
    return browser.targets().some((t) => t.type() === 'page' && t.url().endsWith(`#${route}`));
  }

  return {
    proc,
    browser,
    dataDir,
    devtools,
    pdf,
    page,
    hasPage,
    // Mirvex's own log (standard output when no "logger" level is set).
    log: () => proc.out,
    async stop() {
      browser.disconnect();
      return proc.stop();
    },
  };
}

// An HTTP server on loopback that records every request and answers `status`.
export async function startReceiver({ status = 200 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(receiver.status);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const receiver = {
    status,
    requests,
    url: `http://127.0.0.1:${server.address().port}/export`,
    // The parsed JSON bodies received so far.
    bodies: () => requests.map((r) => JSON.parse(r.body)),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
  return receiver;
}

// Saves a screenshot of `page` as <screenshotDir>/<name>.png and returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The usual set-up: a data root, the specimen gateway, an export receiver and Mirvex with
// the settings of mirvexConfig (`configOverrides` replace keys; `config` a function of
// {gateway, triggerPort, exportURL, root} gives the whole record instead). `show` and
// `printPdf` as for startMirvex, `gatewayClock` as startGateway's `clockOffset`.
export async function startPrograms({
  show = [],
  configOverrides = {},
  config,
  printPdf,
  env,
  gatewayClock,
} = {}) {
  const root = makeRoot();
  const gateway = await startGateway(root, { clockOffset: gatewayClock });
  const receiver = await startReceiver();
  const triggerPort = await freePort();
  const base = { gateway: gateway.address, triggerPort, exportURL: receiver.url, root };
  const settings = config ? config(base) : mirvexConfig({ ...base, overrides: configOverrides });
  const stopRest = async () => {
    await gateway.stop();
    await receiver.close();
    if (!process.env.MIRVEX_ENGINE_KEEP) fs.rmSync(root, { recursive: true, force: true });
  };
  const mirvex = await undoOnFailure(
    () => startMirvex(root, { config: settings, show, printPdf, env }),
    stopRest,
  );
  const programs = {
    root,
    gateway,
    receiver,
    mirvex, // may be replaced by a restarted one
    settings,
    screenshot,
    // GET on the trigger API; `query` an object of parameters. Resolves to the status.
    async trigger(pathName, query = {}) {
      const url = new URL(`http://127.0.0.1:${triggerPort}${pathName}`);
      for (const [k, v] of Object.entries(query)) url.searchParams.set(k, v);
      // Refused until the server listens; a request that reached it is never repeated.
      return waitFor(async () => (await fetch(url)).status, { what: `GET ${pathName}` });
    },
    async stop() {
      await programs.mirvex.stop();
      await stopRest();
    },
  };
  return programs;
}

// Runs `fn(page)` as a script in the page and returns its value (puppeteer's evaluate).
export function inPage(page, fn, ...args) {
  return page.evaluate(fn, ...args);
}

// The texts of the page's toasts: summary and detail, one line each.
export function toasts(page) {
  return page.$$eval('.p-toast-message', (els) =>
    els.map((e) =>
      ['.p-toast-summary', '.p-toast-detail']
        .map((s) => (e.querySelector(s) ? e.querySelector(s).innerText.trim() : ''))
        .filter(Boolean)
        .join('\n'),
    ),
  );
}

// The error texts behind the toasts' "Podrobnosti" (the operation and the program's text).
export function toastDetails(page) {
  return page.$$eval('.p-toast-message .toast-original-text', (els) =>
    els.map((e) => e.textContent.trim()),
  );
}

// Delivers the program's event `name` with `values` to the page, as the shell's bridge
// signal arrives over the web channel: for states that the specimen gateway never reaches
// ("TIMEOUT", "MISSING_DATA"). The message goes to every signal slot of the bridge object;
// only the event signal's listeners take it (the reply listener ignores unknown ids).
export async function deliverEvent(page, name, ...values) {
  await page.evaluate(
    (eventName, payload) => {
      const transport = window.qt.webChannelTransport;
      for (let signal = 0; signal < 64; signal += 1) {
        transport.onmessage({
          data: JSON.stringify({ type: 1, object: 'bridge', signal, args: [eventName, payload] }),
        });
      }
    },
    name,
    JSON.stringify(values),
  );
}

// The system clipboard's text, read by a real paste (Ctrl+V's editing command) into a
// temporary text area of the page.
export async function clipboardText(page) {
  await page.evaluate(() => {
    const area = document.createElement('textarea');
    area.id = '__paste';
    document.body.appendChild(area);
    area.focus();
  });
  const cdp = await page.target().createCDPSession();
  const key = { key: 'v', code: 'KeyV', modifiers: 2, windowsVirtualKeyCode: 86 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', commands: ['paste'], ...key });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
  await cdp.detach();
  return page.evaluate(() => {
    const area = document.getElementById('__paste');
    const text = area.value;
    area.remove();
    return text;
  });
}
