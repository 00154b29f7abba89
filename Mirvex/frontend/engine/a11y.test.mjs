// The accessibility audit in the real engine: axe-core over every state of the pages (no
// serious or critical violation), toasts that never take the keyboard, and the clerk's
// main job and a settings save done with the keyboard alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { DATASET_UUID, deliverEvent, startPrograms, toasts, waitFor } from './harness.mjs';
import {
  choose,
  clickText,
  configFile,
  dialogsClosed,
  openTab,
  settingsPage,
  waitToast,
} from './config-ui.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical violations of axe-core's rules on `page`, as readable lines.
async function violations(page) {
  // Fading dialogs and toasts are judged once they are shown whole.
  await waitFor(
    () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity),
      ),
    { what: 'transitions finished' },
  );
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

async function audit(page, state) {
  assert.deepEqual(await violations(page), [], `accessibility of ${state}`);
}

// What has the keyboard focus: its text or label.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e ? (e.innerText || e.getAttribute('aria-label') || e.id || e.tagName).trim() : '';
  });

// Presses Tab until the focus is on `label` (at most `limit` times).
async function tabTo(page, label, limit = 30) {
  for (let i = 0; i < limit; i += 1) {
    if ((await focused(page)) === label) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached "${label}" (last: "${await focused(page)}")`);
}

// The page neither scrolls as a whole nor is wider than its window.
const overflow = (page) =>
  page.evaluate(() => {
    const s = document.scrollingElement;
    return [s.scrollWidth - window.innerWidth, s.scrollHeight - window.innerHeight];
  });

describe('transaction window', () => {
  let env;
  before(async () => {
    env = await startPrograms();
  });
  after(async () => env && env.stop());

  test('from the trigger to "Schválit" with the keyboard alone, every state audited', async () => {
    await env.trigger('/triggernewdocument', { trigger_id: 'case-a11y' });
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() !== ''), {
      what: 'the default dataset',
    });
    await audit(page, 'the idle page');
    assert.deepEqual(await overflow(page), [0, 0]);

    // A toast is announced politely, leaves the focus where it was and goes with Escape.
    const onBody = () => page.evaluate(() => document.activeElement === document.body);
    assert.ok(await onBody());
    await deliverEvent(page, 'backendError', 'epdControl: EPD device not found', {
      kind: 'displayMissing',
      summary: 'QR displej není připojen',
      action: 'Připojte QR displej a v nastavení displeje vyberte zařízení.',
    });
    await waitFor(async () => (await toasts(page)).length === 1, { what: 'the toast' });
    const toast = await page.$eval('.p-toast-message', (e) => ({
      role: e.getAttribute('role'),
      live: e.getAttribute('aria-live'),
      text: e.innerText,
      close: e.querySelector('button').getAttribute('aria-label'),
      autofocus: e.querySelector('button').hasAttribute('autofocus'),
    }));
    assert.equal(toast.role, 'status');
    assert.equal(toast.live, 'polite');
    // The component library speaks Czech, and its close button does not ask for the focus.
    assert.equal(toast.close, 'Zavřít');
    assert.equal(toast.autofocus, false);
    assert.match(toast.text, /Chyba Aplikace\s+QR displej není připojen\. Připojte QR displej/);
    assert.match(toast.text, /Podrobnosti/);
    assert.ok(await onBody(), 'the toast took the focus');
    // It lies in the picture column, clear of the data list.
    const [toastBox, panelBox] = await page.evaluate(() =>
      ['.p-toast-message', '.right-panel'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { left: r.left, right: r.right };
      }),
    );
    assert.ok(toastBox.right <= panelBox.left, `toast ${JSON.stringify(toastBox)} over the list`);
    await audit(page, 'the page with a toast');
    await env.screenshot(page, 'a11y-transaction-toast');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await toasts(page)).length === 0, { what: 'the toast dismissed' });

    // Enter starts: while the gateway does not answer, the state line says so at once.
    env.gateway.proc.child.kill('SIGSTOP');
    try {
      await page.keyboard.press('Enter');
      await waitFor(
        () => page.$eval('.state', (e) => e.innerText.trim() === 'Spouštím ověření…' && !!e.querySelector('.pi-spin')),
        { what: 'the starting state' },
      );
      await env.screenshot(page, 'a11y-transaction-starting');
      await audit(page, 'the start');
      // The QR code shows for about a second before the specimen answers: the gateway is
      // held still again as soon as it is there.
      await page.exposeFunction('__qrShown', () => env.gateway.proc.child.kill('SIGSTOP'));
      await page.evaluate(() => {
        new MutationObserver((_, observer) => {
          if (!document.querySelector('img.qr')) return;
          observer.disconnect();
          window.__qrShown();
        }).observe(document.body, { subtree: true, childList: true });
      });
      env.gateway.proc.child.kill('SIGCONT');
      await waitFor(() => page.$eval('img.qr', (e) => e.complete && e.naturalWidth > 0).catch(() => false), {
        what: 'the QR code',
      });
      await waitFor(() => page.$('.validity'), { what: 'the validity line' });
      await audit(page, 'the QR code');
      await env.screenshot(page, 'a11y-transaction-qr');
    } finally {
      env.gateway.proc.child.kill('SIGCONT');
    }
    // The result arrives from the specimen gateway.
    await page.waitForSelector('.rows.received [data-key="family_name"]', { timeout: 20000 });
    await audit(page, 'the result');
    await tabTo(page, 'Schválit');
    await page.keyboard.press('Enter');
    await waitFor(async () => !(await env.mirvex.hasPage('/transaction')), { what: 'the window to close' });
    await waitFor(() => env.receiver.requests.length >= 1, { what: 'the export' });
    assert.equal(env.receiver.bodies()[0].action, 'confirm');
  });

  test('the timeout dialog and an unreachable gateway pass the audit', async () => {
    await env.trigger('/triggernewdocument');
    let page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() !== ''), {
      what: 'the default dataset',
    });
    await deliverEvent(page, 'tranState', { tranState: 'TIMEOUT', resultState: '', results: {} });
    await page.waitForSelector('.timeout-dialog');
    await audit(page, 'the timeout dialog');
    await page.click('.timeout-dialog .p-button');
    await waitFor(async () => !(await env.mirvex.hasPage('/transaction')), { what: 'the window to close' });

    await env.gateway.stop();
    await env.trigger('/triggernewdocument', { start_transaction: 'default' });
    page = await env.mirvex.page('/transaction');
    await waitFor(async () => (await toasts(page)).some((t) => t.startsWith('Chyba spojení')), {
      what: 'the connection toast',
      timeout: 30000,
    });
    await audit(page, 'the failed start');
    await env.screenshot(page, 'a11y-transaction-unreachable');
  });
});

describe('a dataset with a very long name', () => {
  const longName = `Datová sada ${'s velmi dlouhým názvem '.repeat(8)}konec`;
  let env;
  before(async () => {
    env = await startPrograms({
      show: ['config'],
      configOverrides: {
        cz_datasets: [
          { uuid: DATASET_UUID, dataset_name: longName, document_name: 'ID', portrait: 1 },
          { uuid: '0b4f6a51-7c1e-4d2b-9a3f-5e6d7c8b9a01', dataset_name: 'Krátká', document_name: 'ID', portrait: 1 },
        ],
      },
    });
  });
  after(async () => env && env.stop());

  // Opens the select `selector` and returns the list's width and the page's overflow.
  async function openList(page, selector) {
    await page.click(selector);
    await page.waitForSelector('.p-dropdown-panel');
    const width = await page.$eval('.p-dropdown-panel', (e) => e.getBoundingClientRect().right);
    const titles = await page.$$eval('.p-dropdown-panel [title]', (els) => els.map((e) => e.title));
    return { right: width, inner: await page.evaluate(() => window.innerWidth), titles };
  }

  test('is cut with an ellipsis, readable as a tooltip, and widens no list beyond its window', async () => {
    await env.trigger('/triggernewdocument');
    const page = await env.mirvex.page('/transaction');
    await waitFor(() => page.$eval('.dataset-select', (e) => e.innerText.trim() !== ''), { what: 'the dataset' });
    assert.equal(await page.$eval('.dataset-select [title]', (e) => e.title), longName);
    assert.deepEqual(await overflow(page), [0, 0]);
    const list = await openList(page, '.dataset-select');
    assert.ok(list.right <= list.inner, `list ends at ${list.right} in a window of ${list.inner}`);
    assert.deepEqual(list.titles, [longName, 'Krátká']);
    assert.deepEqual(await overflow(page), [0, 0]);
    await env.screenshot(page, 'a11y-transaction-long-name');
    await page.keyboard.press('Escape');

    const settings = await settingsPage(env);
    await openTab(settings, 'eDoklady [CZ]');
    const defaults = await openList(settings, '#cfg-cz-default-dataset');
    assert.ok(defaults.right <= defaults.inner, `list ends at ${defaults.right}`);
    assert.deepEqual(await overflow(settings), [0, 0]);
    await env.screenshot(settings, 'a11y-config-long-name');
  });
});

describe('settings window', () => {
  let env;
  before(async () => {
    env = await startPrograms({ show: ['config'] });
  });
  after(async () => env && env.stop());

  test('every tab passes the audit; the other countries are disabled and say so', async () => {
    const page = await settingsPage(env);
    assert.deepEqual(await overflow(page), [0, 0]);
    for (const [top, subs] of [
      ['Aplikace', ['API integrace', 'Souborová integrace', 'Další nastavení']],
      ['eDoklady [CZ]', ['Nastavení', 'Datové sady', 'Virtuální přepážky', 'Seznam klientů']],
    ]) {
      await openTab(page, top);
      for (const sub of subs) {
        await openTab(page, sub);
        await audit(page, `${top} / ${sub}`);
      }
    }
    const others = await page.$$eval('[role=tab]', (tabs) =>
      tabs
        .filter((t) => /\[(AT|DE|PL)\]/.test(t.textContent))
        .map((t) => [t.textContent.trim(), t.getAttribute('aria-disabled')]),
    );
    assert.deepEqual(others, [
      ['eAusweise [AT]', 'true'],
      ['ID Wallet [DE]', 'true'],
      ['mObywatel [PL]', 'true'],
    ]);
    // Tab links fit their 50 px list.
    const heights = await page.$$eval('.p-tabview-nav-link', (links) =>
      links.filter((l) => l.getClientRects().length).map((l) => l.getBoundingClientRect().height),
    );
    assert.ok(heights.length && heights.every((h) => h <= 50), `tab links ${heights}`);
  });

  test('every dialog and a filled table pass the audit, the password gate last', async () => {
    const page = await settingsPage(env);
    // Opens a dialog with the button `label`, waits for `shown`, audits it and closes it
    // with the button `close` (or Escape).
    async function auditDialog(label, shown, state, close) {
      await dialogsClosed(page);
      await clickText(page, label);
      await waitFor(shown, { what: state });
      await audit(page, state);
      if (close) await clickText(page, close, '.p-dialog button');
      else await page.keyboard.press('Escape');
      await dialogsClosed(page);
    }
    await openTab(page, 'eDoklady [CZ]');
    await openTab(page, 'Nastavení');
    await choose(page, 'cfg-cz-qr-output', 'Externí displej');
    await auditDialog('Nastavení displeje', () => page.$('#cfg-epd-device'), 'the display dialog', 'Zrušit');
    await auditDialog(
      'Konfigurace služby',
      () => page.$eval('#cfg-certificate', (e) => e.textContent.trim() !== '').catch(() => false),
      'the certificate dialog',
      'Zrušit',
    );
    await openTab(page, 'Datové sady');
    await auditDialog('Přidat', () => page.$('.p-dialog input[placeholder="Název"]'), 'the new dataset dialog');
    await choose(page, 'cfg-dataset', 'Občanský průkaz');
    await audit(page, 'a dataset shown');
    await auditDialog('Smazat', () => page.$('.p-dialog'), 'the dataset deletion question', 'Ne');
    await openTab(page, 'Seznam klientů');
    await clickText(page, 'Načíst');
    await waitFor(() => page.$('button.trash'), { what: 'this workstation listed' });
    await audit(page, 'the list of clients');
    const trash = await page.evaluateHandle(() =>
      [...document.querySelectorAll('button.trash')].find((b) => b.getClientRects().length > 0),
    );
    await trash.click();
    await waitFor(() => page.$('.p-dialog'), { what: 'the client deletion question' });
    await audit(page, 'the client deletion question');
    await page.keyboard.press('Escape');
    await dialogsClosed(page);

    await openTab(page, 'Aplikace');
    await openTab(page, 'Další nastavení');
    for (const id of ['cfg-password', 'cfg-password-confirm']) {
      await page.click(`#${id}`);
      await page.keyboard.type('Tajné heslo');
    }
    await clickText(page, 'Uložit', '.bottom-bar button');
    await waitToast(page, 'Heslo bylo nastaveno');
    await page.reload();
    await page.waitForSelector('.p-dialog input[placeholder="Heslo"]');
    await audit(page, 'the password gate');
    await page.keyboard.type('Tajné heslo');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.config-page');
  });

  test('a bad address is named while typing, refused on save, and a good one saved from the keyboard', async () => {
    const page = await settingsPage(env);
    await openTab(page, 'Aplikace');
    await openTab(page, 'API integrace');
    const before = configFile(env);
    await page.focus('#cfg-api-server-listen');
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyA');
    await page.keyboard.up('Control');
    await page.keyboard.type('127.0.0.1:99999');
    const problem = await page.waitForSelector('#cfg-api-server-listen-problem');
    assert.equal(await problem.evaluate((e) => e.textContent.trim()), 'Port musí být číslo od 1 do 65535.');
    assert.equal(await page.$eval('#cfg-api-server-listen', (e) => e.getAttribute('aria-invalid')), 'true');
    await env.screenshot(page, 'a11y-config-invalid');
    await audit(page, 'a field with a problem');

    await tabTo(page, 'Uložit', 60);
    await page.keyboard.press('Enter');
    await waitToast(page, 'Nastavení nelze uložit');
    assert.deepEqual(configFile(env), before);

    await page.focus('#cfg-api-server-listen');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await waitFor(async () => !(await page.$('#cfg-api-server-listen-problem')), { what: 'the problem gone' });
    await page.keyboard.press('Escape'); // the warning toast goes
    await tabTo(page, 'Uložit', 60);
    await page.keyboard.press('Enter');
    await waitToast(page, 'Uloženo');
    assert.equal(configFile(env).api_server_listen, '127.0.0.1:99');
  });
});

describe('print window', () => {
  let env;
  before(async () => {
    env = await startPrograms({ show: ['print'] });
  });
  after(async () => env && env.stop());

  test('the page and its confirmation pass the audit and fit the window', async () => {
    const page = await env.mirvex.page('/print');
    await waitFor(() => page.$('.ql-editor img'), { what: 'the template' });
    assert.deepEqual(await overflow(page), [0, 0]);
    await audit(page, 'the print page');
    await page.click('.renew-button');
    await page.waitForSelector('.renew-dialog');
    await audit(page, 'the renewal question');
  });
});
