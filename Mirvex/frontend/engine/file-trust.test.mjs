// A second account's terminal-server file and per-client settings in the shared data
// folder, in the real engine: the program does not use them, and the settings window shows
// the clerk why.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  freePort,
  makeRoot,
  mirvexConfig,
  startMirvex,
  toastDetails,
  toasts,
  waitFor,
} from './harness.mjs';

let root;
let mirvex;
let triggerPort;
before(async () => {
  root = makeRoot();
  const dataDir = path.join(root, 'ProgramData/Velmor/Mirvex');
  fs.mkdirSync(dataDir, { recursive: true });
  // Written by "someone else": files that every account may change.
  const plant = (name, text) => {
    fs.writeFileSync(path.join(dataDir, name), text);
    fs.chmodSync(path.join(dataDir, name), 0o666);
  };
  plant('terminal-server.ini', '[global]\nExtraConfig=true\n');
  plant(
    'config-TC7.json',
    JSON.stringify({ api_server: true, api_server_listen: '0.0.0.0:8085', api_client: true }),
  );
  triggerPort = await freePort();
  const clerk = mirvexConfig({ gateway: `127.0.0.1:${await freePort()}`, triggerPort });
  mirvex = await startMirvex(root, { config: clerk, show: ['config'], env: { CLIENTNAME: 'TC7' } });
});
after(async () => {
  if (mirvex) await mirvex.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the refused terminal-server file is told in a toast and the log', async () => {
  const page = await mirvex.page('/config');
  const shown = await waitFor(
    async () => {
      const all = await toasts(page);
      const refusal = all.some((t) => t.includes('Soubor mohl změnit jiný uživatel počítače'));
      return refusal ? all : null;
    },
    { what: 'the refusal toast' },
  );
  assert.ok(shown.length >= 1);
  const details = await toastDetails(page);
  assert.ok(
    details.some((d) => d.includes('terminal-server.ini not used: it is writable by others')),
    JSON.stringify(details),
  );
  assert.match(mirvex.log(), /terminal-server\.ini not used: it is writable by others/);
  // The clerk's own settings stand: the trigger API listens where her config.json says.
  await waitFor(
    () =>
      new Promise((resolve) => {
        const socket = net.connect(triggerPort, '127.0.0.1', () => {
          socket.destroy();
          resolve(true);
        });
        socket.on('error', () => resolve(false));
      }),
    { what: "the trigger API on the clerk's port" },
  );
});
