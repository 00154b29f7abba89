// The settings page's operations at the gateway: the certificate dialog, the counters and
// the clients. The gateway starts in specimen mode; choosing a test certificate in the dialog
// switches it to the eDoklady stand-in, whose counters the table then lists and deletes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir, startPrograms, waitFor } from './harness.mjs';
import { choose, clickText, dialogsClosed, openTab, settingsPage, storeState, waitToast } from './config-ui.mjs';

const TEST_CERTIFICATE = 'Velmor Test Counter';

let sim;
let env;
let page;

// The stand-in on free ports; resolves to {api, control, ca} from its ready line.
async function startSim() {
  const child = spawn(path.join(buildDir, 'tools/edoklady-sim/edoklady-sim'), [], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`edoklady-sim ended with ${code}`)));
    lines.on('line', (line) => {
      const m = line.match(/ready api=(\S+) control=(\S+) ca=(\S+)/);
      if (m) resolve({ api: m[1], control: m[2], ca: m[3] });
    });
  });
  return { child, ...ready };
}

async function control(method, route, body) {
  const res = await fetch(`${sim.control}${route}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

// A client certificate with its key in the gateway's machine store.
function installCertificate(root, commonName) {
  const dir = path.join(root, 'ProgramData/Velmor/certstore/LOCAL_MACHINE/MY');
  fs.mkdirSync(dir, { recursive: true });
  const key = path.join(dir, `${commonName}.key`);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', `/CN=${commonName}`,
    '-keyout', key, '-out', path.join(dir, `${commonName}.crt`),
  ], { stdio: 'ignore' });
  fs.chmodSync(key, 0o600);
}

const gatewayConfig = () =>
  JSON.parse(
    fs.readFileSync(
      path.join(env.root, 'ProgramData/Velmor/Corvane-eDoklady-CZ/config.json'),
      'utf8',
    ),
  );

const visibleRows = () =>
  page.$$eval('.p-datatable-tbody > tr', (rows) =>
    rows
      .filter((r) => r.getClientRects().length > 0 && r.querySelector('td + td'))
      .map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())),
  );

// The delete button of the first row of the table in view.
const visibleTrash = () =>
  page.evaluateHandle(() =>
    [...document.querySelectorAll('button.trash')].find((b) => b.getClientRects().length > 0),
  );

before(async () => {
  sim = await startSim();
  // The gateway talks to the stand-in once a real certificate is chosen.
  process.env.CORVANE_EDOKLADY_URL = sim.api;
  process.env.CORVANE_EDOKLADY_CA = sim.ca;
  env = await startPrograms({ show: ['config'] });
  installCertificate(env.root, TEST_CERTIFICATE);
  page = await settingsPage(env);
  await openTab(page, 'eDoklady [CZ]');
});
after(async () => {
  if (env) await env.stop();
  if (sim) sim.child.kill('SIGTERM');
});

test('the certificate dialog saves first, lists the store and sets the chosen name', async () => {
  await clickText(page, 'Konfigurace služby');
  await waitToast(page, 'Uloženo');
  await waitFor(async () =>
    (await page.$eval('#cfg-certificate', (e) => e.textContent.trim()).catch(() => '')) ===
    'Velmor - SPECIMEN',
  );
  await page.click('#cfg-certificate');
  const names = await page.$$eval('li[role=option]', (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(names, ['Velmor - SPECIMEN', TEST_CERTIFICATE]);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#cfg-certificate-timeout', (e) => e.disabled && e.value), '');
  await env.screenshot(page, 'config-certificate');

  await choose(page, 'cfg-certificate', TEST_CERTIFICATE);
  await clickText(page, 'Uložit', '.p-dialog button');
  await env.screenshot(page, 'config-certificate-saved');
  await dialogsClosed(page);
  await waitFor(() => gatewayConfig().eDoklady.certificateCommonName === TEST_CERTIFICATE, {
    what: 'the gateway using the test certificate',
  });
});

test('counters: "Načíst" lists them, the trash button deletes one after asking', async () => {
  const ids = await control('POST', '/control/counters', { count: 2, prefix: 'Přepážka' });
  await openTab(page, 'Virtuální přepážky');
  assert.deepEqual(await visibleRows(), [], 'the table starts empty');
  await clickText(page, 'Načíst');
  await waitFor(async () => (await visibleRows()).length === 2, { what: 'two counters' });
  const rows = await visibleRows();
  assert.deepEqual(
    rows.map((r) => r[1]),
    ids,
  );
  const name = rows[0][0];
  const trash = await visibleTrash();
  await trash.hover();
  const tooltip = await waitFor(() =>
    page.$eval('.p-tooltip', (e) => e.textContent).catch(() => null),
  );
  assert.equal(tooltip, `Smazat ${name}`);
  assert.equal(await trash.evaluate((b) => b.getAttribute('aria-label')), `Smazat ${name}`);
  await env.screenshot(page, 'config-counters');

  await trash.click();
  const text = await waitFor(() => page.$eval('.p-dialog', (e) => e.innerText).catch(() => null));
  assert.ok(text.includes('Smazat virtuální přepážku'));
  assert.ok(text.includes(`Opravdu chcete smazat virtuální přepážku:\n${name}?`));
  await clickText(page, 'Smazat', '.p-dialog button');
  await waitFor(async () => (await visibleRows()).length === 1, { what: 'the list reloaded' });
  assert.deepEqual((await visibleRows()).map((r) => r[1]), [ids[1]]);
  assert.deepEqual((await control('GET', '/control/counters')).map((c) => c.id), [ids[1]]);
  await dialogsClosed(page);
});

test('clients: "Načíst" lists this workstation, the trash button removes it', async () => {
  await openTab(page, 'Seznam klientů');
  await clickText(page, 'Načíst');
  await waitFor(async () => (await visibleRows()).length === 1, { what: 'this workstation' });
  const [row] = await visibleRows();
  const hostname = os.hostname().split('.')[0];
  assert.equal(row[0], hostname);
  assert.match(row[1], /\d/, 'the time of the last heartbeat');
  await env.screenshot(page, 'config-clients');

  const trash = await visibleTrash();
  await trash.click();
  const text = await waitFor(() => page.$eval('.p-dialog', (e) => e.innerText).catch(() => null));
  assert.ok(text.includes(`${hostname}?`));
  await clickText(page, 'Smazat', '.p-dialog button');
  await waitFor(async () => (await visibleRows()).length === 0, { what: 'the client gone' });
  await dialogsClosed(page);
});

test('a failed counter listing shows its label', async () => {
  await control('POST', '/control/faults', { op: 'list', status: 500, times: 1 });
  await openTab(page, 'Virtuální přepážky');
  await clickText(page, 'Načíst');
  const all = await waitToast(page, 'getVirtualServices');
  assert.ok(all.some((t) => t.includes('getVirtualServices')));
  assert.equal((await storeState(page)).loaded, true);
});
