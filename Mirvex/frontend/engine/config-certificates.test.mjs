// The certificate settings of the settings page: the workstation certificate and key that
// the gateway connection presents over TLS (two files, or a name in the user's certificate
// store), and the file the HTTP export trusts for its receiver. Saved into config.json; a key that others can read is refused by name.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startPrograms, toasts, waitFor } from './harness.mjs';
import {
  choose,
  clickText,
  configFile,
  openTab,
  save as saveAndWait,
  settingsPage,
  waitToast,
} from './config-ui.mjs';

let env;
let page;
let certFile;
let keyFile;

before(async () => {
  env = await startPrograms({ show: ['config'] });
  const dir = path.join(env.root, 'pki');
  fs.mkdirSync(dir);
  certFile = path.join(dir, 'desk-0001.crt');
  keyFile = path.join(dir, 'desk-0001.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=desk-0001', '-keyout', keyFile, '-out', certFile,
  ], { stdio: 'ignore' });
  page = await settingsPage(env);
});
after(async () => env && env.stop());

// Replaces the text of the field `id` by typing, as the user does.
async function typeInto(id, text) {
  await page.click(`#${id}`, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  if (text) await page.keyboard.type(text);
}

async function closeToasts() {
  for (const close of await page.$$('.p-toast-icon-close')) await close.click();
  await waitFor(async () => (await toasts(page)).length === 0, { what: 'no toast' });
}

// "Uložit" once no toast is left, so that the "Uloženo" awaited answers this save.
async function save() {
  await closeToasts();
  await saveAndWait(page);
}

const disabled = (id) => page.$eval(`#${id}`, (e) => e.disabled);

test('the workstation certificate is set beside the TLS mode; an open key is refused', async () => {
  await openTab(page, 'eDoklady [CZ]');
  await choose(page, 'cfg-cz-server-tls', 'Ne');
  assert.equal(await disabled('cfg-cz-client-cert-file'), true, 'unused without TLS');
  assert.equal(await disabled('cfg-cz-client-key-file'), true);
  await env.screenshot(page, 'config-workstation-no-tls');

  await choose(page, 'cfg-cz-server-tls', 'Ano - neověřovat certifikát');
  assert.equal(await disabled('cfg-cz-client-cert-file'), false);
  await typeInto('cfg-cz-client-cert-file', certFile);
  await typeInto('cfg-cz-client-key-file', keyFile);
  fs.chmodSync(keyFile, 0o644);
  await clickText(page, 'Uložit', '.bottom-bar button');
  const shown = await waitToast(page, 'cz_client_key_file');
  assert.ok(
    shown.some((t) => t.includes(`${keyFile} is readable by group or others (mode 0644)`)),
    shown.join(' | '),
  );
  await env.screenshot(page, 'config-workstation-key-refused');

  fs.chmodSync(keyFile, 0o600);
  await save();
  const stored = configFile(env);
  assert.equal(stored.cz_server_tls, 'yes');
  assert.equal(stored.cz_client_cert_file, certFile);
  assert.equal(stored.cz_client_key_file, keyFile);
  await closeToasts();
  await env.screenshot(page, 'config-workstation-certificate');
});

test('emptied, the workstation certificate leaves config.json again', async () => {
  await openTab(page, 'eDoklady [CZ]');
  await typeInto('cfg-cz-client-cert-file', '');
  await typeInto('cfg-cz-client-key-file', '');
  await save();
  const stored = configFile(env);
  assert.equal('cz_client_cert_file' in stored, false);
  assert.equal('cz_client_key_file' in stored, false);
});

test('the workstation certificate by its name in the user\'s store; not beside the files', async () => {
  // The user's store: NAME.crt with its key NAME.key (mode 0600); the name is the
  // certificate's common name, not the file name.
  const store = path.join(env.root, 'data', 'Velmor', 'certstore', 'CURRENT_USER', 'MY');
  fs.mkdirSync(store, { recursive: true });
  fs.copyFileSync(certFile, path.join(store, 'workstation.crt'));
  fs.copyFileSync(keyFile, path.join(store, 'workstation.key'));
  fs.chmodSync(path.join(store, 'workstation.key'), 0o600);

  await openTab(page, 'eDoklady [CZ]');
  await choose(page, 'cfg-cz-server-tls', 'Ne');
  assert.equal(await disabled('cfg-cz-client-cert-name'), true, 'unused without TLS');
  await choose(page, 'cfg-cz-server-tls', 'Ano - ověřit certifikát');
  await typeInto('cfg-cz-client-cert-file', certFile);
  await typeInto('cfg-cz-client-key-file', keyFile);
  await typeInto('cfg-cz-client-cert-name', 'desk-0001');
  const invalid = await page.$eval('#cfg-cz-client-cert-name', (e) =>
    e.getAttribute('aria-invalid'),
  );
  assert.equal(invalid, 'true');
  await waitFor(async () => (await page.$('#cfg-cz-client-cert-name-hint')) !== null, {
    what: 'the hint that both are set',
  });
  await closeToasts();
  await clickText(page, 'Uložit', '.bottom-bar button');
  const shown = await waitToast(page, 'cz_client_cert_name');
  assert.ok(
    shown.some((t) => t.includes('set together with cz_client_cert_file and cz_client_key_file')),
    shown.join(' | '),
  );
  await env.screenshot(page, 'config-workstation-name-and-files');

  await typeInto('cfg-cz-client-cert-file', '');
  await typeInto('cfg-cz-client-key-file', '');
  assert.equal(await page.$('#cfg-cz-client-cert-name-hint'), null);
  await save();
  const stored = configFile(env);
  assert.equal(stored.cz_server_tls, 'strict');
  assert.equal(stored.cz_client_cert_name, 'desk-0001');
  assert.equal('cz_client_cert_file' in stored, false);
  await closeToasts();
  await env.screenshot(page, 'config-workstation-store-name');

  // A name the store does not list is refused by name.
  await typeInto('cfg-cz-client-cert-name', 'workstation');
  await clickText(page, 'Uložit', '.bottom-bar button');
  const unknown = await waitToast(page, 'cz_client_cert_name');
  assert.ok(
    unknown.some((t) => t.includes(`no usable certificate "workstation" in the store ${store}`)),
    unknown.join(' | '),
  );
  await typeInto('cfg-cz-client-cert-name', '');
  await save();
  assert.equal('cz_client_cert_name' in configFile(env), false);
  await closeToasts();
});

test('the receiver CA of the HTTP export is stored with the export settings', async () => {
  await openTab(page, 'Aplikace');
  await openTab(page, 'API integrace');
  await typeInto('cfg-api-client-ca-file', certFile);
  await save();
  assert.equal(configFile(env).api_client_ca_file, certFile);
  await closeToasts();
  await env.screenshot(page, 'config-receiver-ca');
});

test('the gateway CA file sits beside the TLS mode, used by "strict" alone', async () => {
  await openTab(page, 'eDoklady [CZ]');
  await choose(page, 'cfg-cz-server-tls', 'Ano - neověřovat certifikát');
  assert.equal(await disabled('cfg-cz-server-ca-file'), true, 'unused without verification');
  await choose(page, 'cfg-cz-server-tls', 'Ano - ověřit certifikát');
  assert.equal(await disabled('cfg-cz-server-ca-file'), false);

  const missing = path.join(env.root, 'pki', 'missing-ca.crt');
  await typeInto('cfg-cz-server-ca-file', missing);
  await closeToasts();
  await clickText(page, 'Uložit', '.bottom-bar button');
  const shown = await waitToast(page, 'cz_server_ca_file');
  assert.ok(shown.some((t) => t.includes(missing)), shown.join(' | '));

  await typeInto('cfg-cz-server-ca-file', certFile);
  await save();
  const stored = configFile(env);
  assert.equal(stored.cz_server_tls, 'strict');
  assert.equal(stored.cz_server_ca_file, certFile);
  await closeToasts();
  await env.screenshot(page, 'config-gateway-ca');
});
