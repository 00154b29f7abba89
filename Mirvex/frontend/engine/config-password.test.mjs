// The settings password on the settings page: setting it twice typed, the gate that keeps
// every part of the page out of reach until the right password, and clearing it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPrograms, waitFor } from './harness.mjs';
import { clickText, openTab, settingsPage, waitToast } from './config-ui.mjs';

let env;
let passwordFile;
before(async () => {
  env = await startPrograms({ show: ['config'] });
  passwordFile = path.join(env.mirvex.dataDir, 'data.dbx');
});
after(async () => env && env.stop());

async function typePasswords(page, password, confirmation) {
  for (const [id, text] of [
    ['cfg-password', password],
    ['cfg-password-confirm', confirmation],
  ]) {
    await page.click(`#${id}`, { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.keyboard.type(text);
  }
}

// What keyboard focus reaches: the elements that Tab visits, as short descriptions.
async function tabStops(page, count) {
  const stops = [];
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press('Tab');
    stops.push(
      await page.evaluate(() => {
        const e = document.activeElement;
        return {
          inDialog: !!e.closest('.p-dialog'),
          what: `${e.tagName} ${e.getAttribute('placeholder') || e.textContent.trim()}`,
        };
      }),
    );
  }
  return stops;
}

test('a password typed twice alike is stored on "Uložit", never in config.json', async () => {
  const page = await settingsPage(env);
  await openTab(page, 'Další nastavení');
  await typePasswords(page, 'Tajné heslo', 'Tajne heslo');
  await clickText(page, 'Uložit', '.bottom-bar button');
  await waitToast(page, 'Hesla se neshodují');
  assert.equal(fs.existsSync(passwordFile), false);

  await typePasswords(page, 'Tajné heslo', 'Tajné heslo');
  await clickText(page, 'Uložit', '.bottom-bar button');
  await waitToast(page, 'Heslo bylo nastaveno');
  assert.equal(fs.readFileSync(passwordFile).subarray(4, 11).toString(), '$2a$10$');
  assert.equal(await page.$eval('#cfg-password', (e) => e.value), '');
  const config = fs.readFileSync(path.join(env.mirvex.dataDir, 'config.json'), 'utf8');
  assert.equal(config.includes('Tajn'), false);
  await env.screenshot(page, 'config-password-set');
});

test('a password of more than 72 bytes is refused with a toast', async () => {
  const page = await settingsPage(env);
  const before = fs.readFileSync(passwordFile);
  await openTab(page, 'Další nastavení');
  const long = 'ž'.repeat(37);
  await typePasswords(page, long, long);
  await clickText(page, 'Uložit', '.bottom-bar button');
  await waitToast(page, 'Heslo je příliš dlouhé');
  assert.deepEqual(fs.readFileSync(passwordFile), before);
});

test('the gate: nothing of the page behind it, a wrong password refused, the right one opens', async () => {
  const page = await env.mirvex.page('/config');
  await page.reload();
  await page.waitForSelector('.p-dialog input[placeholder="Heslo"]');
  assert.equal(await page.$eval('.p-dialog-title', (e) => e.textContent), 'Heslo');
  assert.equal(await page.$('.p-dialog-header-close'), null);
  assert.equal(await page.$('.config-page'), null);
  assert.equal(
    await page.evaluate(() => document.activeElement.getAttribute('placeholder')),
    'Heslo',
  );
  for (const stop of await tabStops(page, 6)) assert.ok(stop.inDialog, stop.what);
  await page.keyboard.press('Escape');
  assert.ok(await page.$('.p-dialog input[placeholder="Heslo"]'));
  await env.screenshot(page, 'config-password-gate');

  await page.focus('.p-dialog input[placeholder="Heslo"]');
  await page.keyboard.type('tajné heslo');
  await page.keyboard.press('Enter');
  await waitToast(page, 'Špatné heslo');
  assert.equal(await page.$('.config-page'), null);
  assert.ok(await page.$('.p-dialog input[placeholder="Heslo"]'));

  await page.click('.p-dialog input[placeholder="Heslo"]', { clickCount: 3 });
  await page.keyboard.type('Tajné heslo');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.config-page');
  assert.equal(await page.$('.p-dialog'), null);
});

test('"Smazat heslo" clears the password; the next opening asks for none', async () => {
  const page = await settingsPage(env);
  await openTab(page, 'Další nastavení');
  await typePasswords(page, 'něco', '');
  await clickText(page, 'Smazat heslo');
  await waitToast(page, 'Heslo bylo smazáno');
  assert.equal(fs.existsSync(passwordFile), false);
  assert.equal(await page.$eval('#cfg-password', (e) => e.value), '');
  await page.reload();
  await waitFor(() => page.$('.config-page'), { what: 'the page without the gate' });
  assert.equal(await page.$('.p-dialog'), null);
});
