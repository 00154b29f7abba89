// The print page in the real engine: the rendered template, refresh and renewal, and a
// printout to PDF that holds the whole sheet, no button bar, and a QR code that decodes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startPrograms, toastDetails, toasts, waitFor } from './harness.mjs';

let env;
before(async () => {
  env = await startPrograms({ show: ['print'], printPdf: true });
});
after(async () => env && env.stop());

const content = (page) => page.$eval('.print-content .ql-editor', (e) => e.innerHTML);
const templatePath = () => path.join(env.mirvex.dataDir, 'templateQR.tmpl');

async function clickLabel(page, selector, label) {
  for (const b of await page.$$(selector)) {
    if ((await b.evaluate((e) => (e.innerText || e.getAttribute('aria-label') || '').trim())) === label) {
      return b.click();
    }
  }
  throw new Error(`no ${label}`);
}

describe('print page', () => {
  test('shows the rendered template below the bar', async () => {
    const page = await env.mirvex.page('/print');
    await waitFor(async () => (await content(page)).includes('mirvex-qr-code'), { what: 'the template' });
    const qr = await page.$eval('.ql-editor img.mirvex-qr-code', (e) => e.src);
    assert.ok(qr.startsWith('data:image/png;base64,'));
    assert.deepEqual(
      await page.$$eval('.print-bar .p-button', (bs) => bs.map((b) => (b.innerText || b.getAttribute('aria-label')).trim())),
      ['Vytisknout QR kód', 'Získat nový QR kód', 'Obnovit'],
    );
    const box = await page.$eval('.print-content', (e) => [e.clientHeight, getComputedStyle(e).overflowY]);
    assert.deepEqual(box, [950 - 50, 'auto']);
    await env.screenshot(page, 'print');
  });

  test('refresh uses a changed template at once', async () => {
    const page = await env.mirvex.page('/print');
    fs.appendFileSync(templatePath(), '<p class="marker-refresh">znovu</p>');
    await clickLabel(page, '.print-bar .p-button', 'Obnovit');
    await waitFor(async () => (await content(page)).includes('marker-refresh'), { what: 'the new template' });
  });

  test('"Získat nový QR kód": "Ne" keeps the code, "Ano" renews it and renders again', async () => {
    const page = await env.mirvex.page('/print');
    const printed = path.join(env.mirvex.dataDir, 'printQR.json');
    const before = fs.readFileSync(printed, 'utf8');
    // The specimen's renewed code differs only in its end of validity, in whole seconds.
    const readAt = Math.floor(Date.now() / 1000);
    await clickLabel(page, '.print-bar .p-button', 'Získat nový QR kód');
    await page.waitForSelector('.renew-dialog');
    assert.equal(
      await page.$eval('.renew-dialog', (e) => e.innerText.replace(/\s+/g, ' ').trim()),
      'Vygenerovat nový QR kód Aktuální QR kód bude okmažitě zneplatněn. Chcete pokračovat? Ne Ano',
    );
    assert.equal(await page.$('.renew-dialog .p-dialog-header-close'), null);
    await env.screenshot(page, 'print-confirm');
    await clickLabel(page, '.renew-dialog .p-button', 'Ne');
    await waitFor(async () => !(await page.$('.renew-dialog')), { what: 'the dialog to close' });
    assert.equal(fs.readFileSync(printed, 'utf8'), before);

    fs.appendFileSync(templatePath(), '<p class="marker-renewal">nový</p>');
    await clickLabel(page, '.print-bar .p-button', 'Získat nový QR kód');
    await page.waitForSelector('.renew-dialog');
    await waitFor(async () => Math.floor(Date.now() / 1000) > readAt, { what: 'the next second' });
    await clickLabel(page, '.renew-dialog .p-button', 'Ano');
    await waitFor(async () => !(await page.$('.renew-dialog')), { what: 'the dialog to close' });
    assert.ok((await content(page)).includes('marker-renewal'));
    assert.notEqual(fs.readFileSync(printed, 'utf8'), before);
  });

  test('a template that cannot be read: its error, and the content stays', async () => {
    const page = await env.mirvex.page('/print');
    const shown = await content(page);
    fs.renameSync(templatePath(), `${templatePath()}.away`);
    try {
      await clickLabel(page, '.print-bar .p-button', 'Obnovit');
      // The toast says what is wrong in Czech; its details name the operation and the file.
      await waitFor(async () => (await toasts(page)).some((t) => t.startsWith('Šablonu pro tisk nelze použít')), {
        what: 'the error toast',
      });
      const details = await toastDetails(page);
      assert.ok(
        details.some((t) => t.startsWith('processTemplate: ') && t.includes('templateQR.tmpl')),
        details.join(' | '),
      );
      assert.equal(await content(page), shown);
    } finally {
      fs.renameSync(`${templatePath()}.away`, templatePath());
    }
  });

  test('script in the template is removed before it reaches the page, and nothing of it runs', async () => {
    const page = await env.mirvex.page('/print');
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    // Each would save a template through the bridge into Mirvex's working folder.
    const saved = path.join(env.root, 'work', 'template.tmpl');
    const attack = (n) =>
      `alert(${n}); window.__ran = ${n}; import('mirvex://app/assets/bridge.js')` +
      `.then((b) => b.call('EdokladyService', 'SaveTemplate', ['ran ${n}']))`;
    const original = fs.readFileSync(templatePath(), 'utf8');
    fs.writeFileSync(
      templatePath(),
      `<img class="marker-img" src="x" onerror="${attack(1)}"><script>${attack(2)}</script>` +
        `<a class="marker-link" href="javascript:${attack(3)}">odkaz</a>` +
        `<svg><a class="marker-svg" onclick="${attack(4)}"><text y="20">svg</text></a></svg>` +
        '<p class="marker-hostile">{{.HostName}}</p>',
    );
    try {
      // A fresh page renders it on mounting (the earlier test's toast would cover the button).
      await page.reload();
      await waitFor(async () => (await content(page)).includes('marker-hostile'), { what: 'the new template' });
      await waitFor(() => page.$eval('.marker-img', (e) => e.complete), { what: 'the broken picture' });
      await page.click('.marker-link');
      await page.click('.marker-svg');
      // A call of the page's own, answered after any the markup might have made.
      await page.evaluate(() =>
        import('mirvex://app/assets/bridge.js').then((b) => b.call('EdokladyService', 'ProcessTemplate')),
      );
      const html = await content(page);
      assert.doesNotMatch(html, /onerror|onclick|<script|javascript:/i);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
      assert.deepEqual(dialogs, []);
      assert.equal(fs.existsSync(saved), false);
    } finally {
      fs.writeFileSync(templatePath(), original);
      await page.reload();
      await waitFor(async () => (await content(page)).includes('mirvex-qr-code'), { what: 'the sheet again' });
    }
  });

  test('prints the whole sheet to PDF without the bar, and its QR code decodes', async () => {
    const page = await env.mirvex.page('/print');
    await clickLabel(page, '.print-bar .p-button', 'Vytisknout QR kód');
    await env.mirvex.proc.waitOutput('print: PDF written to');
    const pdf = env.mirvex.pdf;
    const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
    assert.match(text, /Ověření totožnosti/);
    assert.match(text, /Naskenujte QR kód na tomto listu/);
    assert.doesNotMatch(text, /Vytisknout QR kód|Získat nový QR kód|processTemplate/);
    const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
    assert.match(info, /Page size:\s+59[45]\.\d+ x 841\.\d+ pts \(A4\)/);
    const prefix = path.join(env.root, 'page');
    execFileSync('pdftoppm', ['-r', '150', '-png', '-f', '1', '-l', '1', pdf, prefix]);
    const png = fs.readdirSync(env.root).find((f) => f.startsWith('page') && f.endsWith('.png'));
    const decoded = execFileSync('zbarimg', ['--quiet', '--raw', path.join(env.root, png)], {
      encoding: 'utf8',
    }).trim();
    const printed = JSON.parse(fs.readFileSync(path.join(env.mirvex.dataDir, 'printQR.json'), 'utf8'));
    assert.equal(decoded, printed.qrcode);
  });
});
