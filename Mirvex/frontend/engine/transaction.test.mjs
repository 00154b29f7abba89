// The transaction page in the real engine against the specimen gateway: the trigger API
// opens it, the specimen person arrives, and the clerk's buttons lead to the exports.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  DATASET_UUID,
  clipboardText,
  deliverEvent,
  sleep,
  startMirvex,
  startPrograms,
  toastDetails,
  toasts,
  waitFor,
} from './harness.mjs';

const rowTexts = (page) =>
  page.$$eval('.rows .row', (rows) =>
    rows.map((r) => [r.querySelector('.row-label').innerText.trim(), r.querySelector('.row-value').innerText.trim(), !!r.querySelector('.copy-button')]),
  );
const stateText = (page) => page.$eval('.state', (e) => e.innerText.trim());
const buttonLabels = (page) =>
  page.$$eval('.button-row .p-button', (bs) => bs.map((b) => [b.innerText.trim(), b.disabled]));

async function clickButton(page, label) {
  const buttons = await page.$$('.button-row .p-button');
  for (const b of buttons) {
    if ((await b.evaluate((e) => e.innerText.trim())) !== label) continue;
    // A button that closes the window may close it before the click's own answer arrives.
    return b.click().catch((e) => {
      if (!/Target closed/.test(String(e))) throw e;
    });
  }
  throw new Error(`no button ${label}`);
}

async function waitClosed(env) {
  await waitFor(async () => !(await env.mirvex.hasPage('/transaction')), { what: 'the window to close' });
}

describe('verification started by the trigger API', () => {
  let env;
  before(async () => {
    env = await startPrograms();
  });
  after(async () => env && env.stop());

  test('"default" starts at once; "Schválit" exports the approved record and closes', async () => {
    assert.equal(
      await env.trigger('/triggernewdocument', { trigger_id: 'case-4711', start_transaction: 'default' }),
      200,
    );
    const page = await env.mirvex.page('/transaction');
    // The verification starts while the page loads; its first state ("OPEN", sent once
    // before the first poll a second later) still reaches the page.
    let sawOpen = false;
    await waitFor(
      async () => {
        sawOpen ||= (await stateText(page).catch(() => '')) === 'Transakce čeká se na načtení QR kódu';
        return sawOpen || (await page.$('.rows.received'));
      },
      { interval: 10, what: 'the first state or the result' },
    );
    assert.ok(sawOpen, 'the state before the result was never shown');
    await page.waitForSelector('.rows.received [data-key="family_name"]', { timeout: 20000 });
    await env.screenshot(page, 'transaction-result');
    assert.deepEqual(await rowTexts(page), [
      ['Příjmení', 'Vzorný', true],
      ['Jméno', 'Pokus', true],
      ['Trvalý pobyt', 'Lipová 512/27, Lhotka, Kladno 2', true],
      ['Rodné číslo', '871204/3318', false],
      ['Datum narození', '12.1.1993', true],
      ['Věk 18', '1', false],
      ['Doklad státu', 'CZE', true],
      ['Typ dokladu', 'ID', true],
      ['trigger_id', 'case-4711', false],
    ]);
    assert.equal(await stateText(page), 'Data úspěšně načtena');
    assert.ok(await page.$eval('img.portrait', (e) => e.src.startsWith('data:image/png;base64,')));
    assert.equal(await page.$('.validity'), null);
    assert.deepEqual(await buttonLabels(page), [
      ['Zamítnout', false],
      ['Schválit', false],
    ]);
    // A copy button puts its value on the system clipboard.
    await page.click('.rows.received [data-key="resident_address"] .copy-button');
    assert.equal(await clipboardText(page), 'Lipová 512/27, Lhotka, Kladno 2');

    await clickButton(page, 'Schválit');
    await waitClosed(env);
    await waitFor(() => env.receiver.requests.length >= 1, { what: 'the export' });
    await sleep(1000); // the closing export must send nothing more
    const bodies = env.receiver.bodies();
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].action, 'confirm');
    assert.equal(bodies[0].trigger_id, 'case-4711');
    assert.equal(bodies[0].family_name, 'Vzorný');
    assert.equal(bodies[0].personal_number, ''); // requested for checking only
    const file = JSON.parse(fs.readFileSync(env.settings.file_export_path, 'utf8'));
    assert.equal(file.trigger_id, 'case-4711');
    assert.equal(file.action, 'confirm');
    assert.equal(file.person.given_name, 'Pokus');
    assert.ok(fs.statSync(env.settings.file_export_path_photo).size > 0);
  });

  test('"Zamítnout" sends only the cancel export', async () => {
    env.receiver.requests.length = 0;
    await env.trigger('/triggernewdocument', { trigger_id: 'case-4712', start_transaction: DATASET_UUID });
    const page = await env.mirvex.page('/transaction');
    await page.waitForSelector('.rows.received [data-key="family_name"]', { timeout: 20000 });
    await clickButton(page, 'Zamítnout');
    await waitClosed(env);
    await waitFor(() => env.receiver.requests.length >= 1, { what: 'the cancel export' });
    await sleep(500);
    const bodies = env.receiver.bodies();
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].action, 'cancel');
    assert.equal(bodies[0].trigger_id, 'case-4712');
    assert.equal(bodies[0].family_name, '');
  });

  test('without a start request the default dataset waits for the main Enter key', async () => {
    await env.trigger('/triggernewdocument');
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() === 'Občanský průkaz'), {
      what: 'the default dataset',
    });
    await env.screenshot(page, 'transaction-idle');
    assert.deepEqual(
      (await rowTexts(page)).map(([label, text]) => [label, text]),
      [
        ['Fotografie', 'Zpracování'],
        ['Příjmení', 'Zpracování'],
        ['Jméno', 'Zpracování'],
        ['Trvalý pobyt', 'Zpracování'],
        ['Rodné číslo', 'Kontrola'],
        ['Datum narození', 'Zpracování'],
        ['Věk 18', 'Kontrola'],
      ],
    );
    assert.ok(await page.$('.picture-area .p-skeleton'));
    assert.deepEqual(await buttonLabels(page), [
      ['Zrušit', false],
      ['Spustit', false],
    ]);
    await sleep(500);
    assert.equal(await page.$('img.qr'), null, 'nothing starts without a key');
    await page.keyboard.press('NumpadEnter');
    await sleep(500);
    assert.equal(await page.$('img.qr'), null, 'the keypad Enter starts nothing');
    // What the page shows between the start and the specimen's answer (about a second) is
    // recorded in the page as it appears; the gateway is then held still for a picture.
    await page.exposeFunction('__qrShown', () => env.gateway.proc.child.kill('SIGSTOP'));
    await page.evaluate(() => {
      window.__seen = null;
      window.__states = [];
      new MutationObserver(() => {
        const state = document.querySelector('.state');
        const text = state ? state.innerText.trim() : '';
        if (text && !window.__states.some((s) => s.text === text)) {
          window.__states.push({ text, spinner: !!state.querySelector('.pi-spinner.pi-spin') });
        }
        const line = document.querySelector('.validity');
        const qr = document.querySelector('img.qr');
        if (window.__seen || !line || !qr) return;
        window.__seen = {
          text: line.innerText,
          orange: line.classList.contains('validity-orange'),
          warning: !!line.querySelector('.pi-exclamation-triangle'),
          alt: qr.alt,
          select: !!document.querySelector('.dataset-select'),
          buttons: [...document.querySelectorAll('.button-row .p-button')].map((b) => [
            b.innerText.trim(),
            b.disabled,
          ]),
        };
        window.__qrShown();
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await page.keyboard.press('Enter');
    const shown = await waitFor(() => page.evaluate(() => window.__seen), { what: 'the QR code' });
    try {
      if (await waitFor(async () => (await stateText(page)) !== '').then(() => stateText(page)) ===
        'Transakce čeká se na načtení QR kódu') {
        await env.screenshot(page, 'transaction-qr');
      }
    } finally {
      env.gateway.proc.child.kill('SIGCONT');
    }
    assert.match(shown.text, /^\s*Platnost QR do: \d\d\.\d\d\.\d{4} \d\d:\d\d$/);
    assert.equal(shown.alt, 'QR kód k načtení aplikací eDoklady');
    // The specimen code is valid for seven days: under 168 hours left.
    assert.ok(shown.orange && shown.warning);
    await page.waitForSelector('.rows.received [data-key="family_name"]', { timeout: 20000 });
    assert.deepEqual((await page.evaluate(() => window.__states)).slice(0, 3), [
      { text: 'Spouštím ověření…', spinner: true },
      { text: 'Transakce čeká se na načtení QR kódu', spinner: true },
      { text: 'Data úspěšně načtena', spinner: false },
    ]);
    assert.equal(shown.select, false);
    assert.deepEqual(shown.buttons, [
      ['Zrušit', false],
      ['Spustit', true],
    ]);
    env.receiver.requests.length = 0;
    await page.waitForSelector('.rows.received [data-key="family_name"]', { timeout: 20000 });
    await clickButton(page, 'Zamítnout');
    await waitClosed(env);
  });

  test('keyboard alone: Tab reaches the controls in order, with labels', async () => {
    await env.trigger('/triggernewdocument');
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() === 'Občanský průkaz'));
    const order = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Tab');
      order.push(
        await page.evaluate(() => {
          const e = document.activeElement;
          return (e.getAttribute('aria-label') || e.innerText || '').trim();
        }),
      );
    }
    assert.deepEqual(order, ['Zrušit', 'Datová sada', 'Spustit']);
    // The focused control is visibly marked.
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
    assert.notEqual(outline, 'none');
    await page.keyboard.press('Space');
    await page.waitForSelector('img.qr');
    await page.waitForSelector('.copy-button', { timeout: 20000 });
    const copyLabel = await page.$eval('.copy-button', (e) => e.getAttribute('aria-label'));
    assert.equal(copyLabel, 'Kopírovat: Příjmení');
    await clickButton(page, 'Zamítnout');
    await waitClosed(env);
  });

  test('a "TIMEOUT" state opens the dialog; its "OK" closes the window with the cancel export', async () => {
    env.receiver.requests.length = 0;
    await env.trigger('/triggernewdocument', { trigger_id: 'case-4713' });
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() === 'Občanský průkaz'));
    await deliverEvent(page, 'tranState', { tranState: 'TIMEOUT', resultState: '', results: {} });
    await page.waitForSelector('.timeout-dialog');
    assert.equal(
      await page.$eval('.timeout-dialog', (e) => e.innerText.replace(/\s+/g, ' ').trim()),
      'Transakce vypršela Čas pro dokončení transakce vypršel OK',
    );
    assert.equal(await page.$('.timeout-dialog .p-dialog-header-close'), null);
    assert.equal(await stateText(page), 'Transakce vypršela');
    await env.screenshot(page, 'transaction-timeout');
    await page.click('.timeout-dialog .p-button');
    await waitClosed(env);
    await waitFor(() => env.receiver.requests.length >= 1, { what: 'the cancel export' });
    assert.equal(env.receiver.bodies()[0].action, 'cancel');
    assert.equal(env.receiver.bodies()[0].trigger_id, 'case-4713');
  });

  test('"MISSING_DATA" disables "Schválit"', async () => {
    await env.trigger('/triggernewdocument');
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() === 'Občanský průkaz'));
    await deliverEvent(page, 'tranState', {
      tranState: 'RESPONSE_RECEIVED',
      resultState: 'MISSING_DATA',
      results: {},
    });
    await waitFor(async () => (await stateText(page)) === 'Chybí data', { what: 'the result state' });
    assert.deepEqual(await buttonLabels(page), [
      ['Zamítnout', false],
      ['Schválit', true],
    ]);
    assert.ok(await page.$('.state .pi-question-circle'));
    await env.screenshot(page, 'transaction-missing-data');
    await clickButton(page, 'Zamítnout');
    await waitClosed(env);
  });

  test('an unreachable gateway during the start: "Chyba spojení", the page stays usable', async () => {
    await env.gateway.stop();
    await env.trigger('/triggernewdocument', { start_transaction: 'default' });
    const page = await env.mirvex.page('/transaction');
    await waitFor(async () => (await toasts(page)).some((t) => t.startsWith('Chyba spojení')), {
      what: 'the connection toast',
      timeout: 30000,
    });
    const toast = (await toasts(page)).find((t) => t.startsWith('Chyba spojení'));
    assert.equal(toast, 'Chyba spojení\nZkontrolujte prosím nastavení připojení k službě eDoklady');
    // The program's own text stays readable behind "Podrobnosti".
    const details = await toastDetails(page);
    assert.ok(
      details.some((t) => t.startsWith('startTransaction: ') && t.includes('code = Unavailable')),
      details.join(' | '),
    );
    await env.screenshot(page, 'transaction-unreachable');
    assert.ok(await page.$('.dataset-select'));
    assert.deepEqual(await buttonLabels(page), [
      ['Zrušit', false],
      ['Spustit', false],
    ]);
  });
});

describe('printed QR code checked before the start', () => {
  let env;
  before(async () => {
    env = await startPrograms({ configOverrides: { cz_qr_output: 'printer' } });
  });
  after(async () => env && env.stop());

  test('a printed code that is not the counter\'s: its own toast, nothing started', async () => {
    await env.trigger('/triggernewdocument', { start_transaction: 'default' });
    const page = await env.mirvex.page('/transaction');
    await waitFor(async () => (await toasts(page)).length > 0, { what: 'a toast' });
    assert.deepEqual(await toasts(page), ['Vytištený QR kód je neplatný\nVygenerujte a vytiskněte nový QR kód']);
    assert.equal(await page.$('img.qr'), null);
    assert.ok(fs.existsSync(path.join(env.mirvex.dataDir, 'qr.yaml')));
  });
});

describe('printed QR code that has expired', () => {
  let env;
  before(async () => {
    // The gateway's clock runs eight days behind: the specimen code it reports ran out a
    // day ago, while the printed code matches it.
    env = await startPrograms({ configOverrides: { cz_qr_output: 'printer' }, gatewayClock: '-8d' });
  });
  after(async () => env && env.stop());

  test('"QRexpired" in printer mode shows its toast', async () => {
    fs.writeFileSync(
      path.join(env.mirvex.dataDir, 'printQR.json'),
      JSON.stringify({ qrcode: 'Velmor - SPECIMEN', valid_to: '2026-01-01T00:00:00Z' }, null, 2),
    );
    await env.mirvex.stop();
    env.mirvex = await startMirvex(env.root, { config: env.settings });
    await env.trigger('/triggernewdocument', { start_transaction: 'default' });
    const page = await env.mirvex.page('/transaction');
    await waitFor(async () => (await toasts(page)).length > 0, { what: 'a toast' });
    assert.deepEqual(await toasts(page), ['Platnost QR kódu vypršela\nVygenerujte a vytiskněte nový QR kód']);
    await env.screenshot(page, 'transaction-qr-expired');
    assert.equal(await page.$('img.qr'), null);
  });
});
