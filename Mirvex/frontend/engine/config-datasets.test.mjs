// Datasets, the QR output with its display dialog, and what "Uložit" writes: the settings
// page against the real program, starting from a configuration without datasets.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPrograms, waitFor } from './harness.mjs';
import {
  choose,
  clickText,
  configFile,
  dialogsClosed,
  listsClosed,
  openTab,
  save,
  settingsPage,
  storeState,
  waitToast,
} from './config-ui.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let env;
let page;
before(async () => {
  env = await startPrograms({
    show: ['config'],
    configOverrides: { cz_datasets: [], cz_default_dataset: '', api_client_export_empty: true },
  });
  page = await settingsPage(env);
});
after(async () => env && env.stop());

async function createDataset(name) {
  await dialogsClosed(page);
  await clickText(page, 'Přidat');
  const input = await page.waitForSelector('.p-dialog input[placeholder="Název"]');
  await input.click({ clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
}

const datasetNames = async () =>
  ((await storeState(page)).settings.cz_datasets || []).map((d) => d.dataset_name);

test('the first dataset becomes the default, the second does not', async () => {
  await openTab(page, 'eDoklady [CZ]');
  await openTab(page, 'Datové sady');
  assert.equal(await page.$eval('#cfg-dataset', (e) => e.textContent.trim()), 'Přidejte datovou sadu');
  await createDataset('');
  await waitToast(page, 'Prázdné jméno');
  assert.ok(await page.$('.p-dialog input[placeholder="Název"]'), 'the dialog stays open');
  await page.keyboard.press('Escape');
  await createDataset('Občanský průkaz');
  await waitFor(() => page.$('#cfg-attr-portrait'), { what: 'the attributes' });

  const first = (await storeState(page)).settings;
  assert.equal(first.cz_datasets.length, 1);
  const created = first.cz_datasets[0];
  assert.match(created.uuid, UUID_V4);
  assert.equal(first.cz_default_dataset, created.uuid);
  assert.equal(created.document_name, 'org.iso.18013.5.1.CZ.mID');
  assert.equal(created.portrait, 1);
  assert.equal(await page.$eval('#cfg-dataset', (e) => e.textContent.trim()), 'Občanský průkaz');

  await createDataset('Věk');
  await waitFor(async () => (await datasetNames()).length === 2, { what: 'the second dataset' });
  const second = (await storeState(page)).settings;
  assert.equal(second.cz_default_dataset, created.uuid);
  assert.notEqual(second.cz_datasets[1].uuid, created.uuid);
  assert.equal(await page.$eval('#cfg-dataset', (e) => e.textContent.trim()), 'Věk');
});

test('a name that exists already is refused and nothing is added', async () => {
  await createDataset('Věk');
  await waitToast(page, 'Duplicitní jméno');
  assert.deepEqual(await datasetNames(), ['Občanský průkaz', 'Věk']);
  await page.keyboard.press('Escape');
  await dialogsClosed(page);
});

test('the attribute selects edit the selected dataset in place', async () => {
  const portraitOptions = async () => {
    await page.click('#cfg-attr-portrait');
    const texts = await page.$$eval('li[role=option]', (els) => els.map((e) => e.textContent.trim()));
    await page.keyboard.press('Escape');
    await listsClosed(page);
    return texts;
  };
  assert.deepEqual(await portraitOptions(), ['Kontrola', 'Zpracování']);
  await choose(page, 'cfg-attr-given_name', 'Zpracování');
  await choose(page, 'cfg-attr-age_over_18', 'Kontrola');
  const labels = await page.$$eval('.attributes label', (els) => els.map((e) => e.textContent));
  assert.ok(labels.includes('Úřední záznamy *'));
  assert.equal(labels.length, 23);
  const vek = (await storeState(page)).settings.cz_datasets[1];
  assert.equal(vek.given_name, 2);
  assert.equal(vek.age_over_18, 1);
  await env.screenshot(page, 'config-datasets');
});

test('deleting the default dataset keeps its identifier as the default', async () => {
  const { settings } = await storeState(page);
  const defaultUuid = settings.cz_default_dataset;
  await choose(page, 'cfg-dataset', 'Občanský průkaz');
  await clickText(page, 'Smazat');
  const text = await waitFor(() =>
    page.$eval('.p-dialog', (e) => e.innerText).catch(() => null),
  );
  assert.ok(text.includes('Smazat datovou sadu'));
  assert.ok(text.includes('Opravdu chcete smazat datovou sadu Občanský průkaz?'));
  await env.screenshot(page, 'config-dataset-delete');
  await clickText(page, 'Ano');
  await dialogsClosed(page);
  assert.deepEqual(await datasetNames(), ['Věk']);
  assert.deepEqual(await datasetNames(), ['Věk']);
  assert.equal((await storeState(page)).settings.cz_default_dataset, defaultUuid);
  assert.equal(await page.$('#cfg-attr-portrait'), null, 'no dataset selected');
  const removeButton = await page.evaluateHandle(() =>
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Smazat'),
  );
  assert.equal(await removeButton.evaluate((b) => b.disabled), true);

  await openTab(page, 'Nastavení');
  assert.equal(await page.$eval('#cfg-cz-default-dataset', (e) => e.textContent.trim()), '');
});

test('"Nastavení displeje" is there only while the QR output is the display', async () => {
  const displayButton = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Nastavení displeje'),
    );
  await choose(page, 'cfg-cz-qr-output', 'Externí displej');
  assert.equal(await displayButton(), true);
  await env.screenshot(page, 'config-service');

  await clickText(page, 'Nastavení displeje');
  await waitFor(() => page.$('#cfg-epd-device'));
  await waitFor(async () =>
    (await page.$eval('#cfg-epd-device', (e) => e.textContent.trim())) ===
    'Není připojeno žádné zařízení',
  );
  await choose(page, 'cfg-epd-rotation', '180°');
  await page.type('#cfg-epd-text1', 'Přepážka 3');
  await env.screenshot(page, 'config-display-dialog');
  await clickText(page, 'Uložit', '.p-dialog button');
  await waitToast(page, 'Nastavení displeje uloženo');
  await dialogsClosed(page);
  const epd = JSON.parse(fs.readFileSync(path.join(env.mirvex.dataDir, 'epdConfig.json'), 'utf8'));
  assert.equal(epd.rotation, 3);
  assert.equal(epd.text1, 'Přepážka 3');

  await choose(page, 'cfg-cz-qr-output', 'Obrazovka');
  assert.equal(await displayButton(), false);
});

test('"Uložit" stores the datasets as edited, and then exactly the edited keys', async () => {
  await save(page);
  const base = await waitFor(() => {
    const c = configFile(env);
    return (c.cz_datasets || []).length === 1 && c;
  });
  const { settings } = await storeState(page);
  assert.deepEqual(base.cz_datasets, [
    {
      uuid: settings.cz_datasets[0].uuid,
      dataset_name: 'Věk',
      document_name: 'org.iso.18013.5.1.CZ.mID',
      portrait: 1,
      given_name: 2,
      age_over_18: 1,
    },
  ]);
  assert.equal(base.cz_default_dataset, settings.cz_default_dataset);
  assert.notEqual(base.cz_default_dataset, base.cz_datasets[0].uuid);
  assert.equal('cz_virtual_service' in base, false);

  await openTab(page, 'Aplikace');
  await openTab(page, 'API integrace');
  assert.equal(
    await page.$eval('#cfg-api-client-export-empty', (e) => e.checked),
    true,
    'the toggle shows the stored value',
  );
  await page.click('#cfg-api-client-export-empty');
  await page.click('#cfg-api-client-timeout', { clickCount: 3 });
  await page.keyboard.type('42');
  await page.keyboard.press('Tab');
  await clickText(page, 'Uložit', '.bottom-bar button');
  const edited = await waitFor(() => {
    const c = configFile(env);
    return c.api_client_timeout === 42 && c;
  });
  assert.deepEqual(edited, { ...base, api_client_export_empty: false, api_client_timeout: 42 });
});

test('"Zavřít" closes the window', async () => {
  // The window goes away with the click: the click is dispatched from inside the page.
  await page.evaluate(() => {
    const close = [...document.querySelectorAll('.bottom-bar button')].find(
      (b) => b.textContent.trim() === 'Zavřít',
    );
    setTimeout(() => close.click(), 0);
  });
  await waitFor(async () => !(await env.mirvex.hasPage('/config')), { what: 'the window closed' });
});
