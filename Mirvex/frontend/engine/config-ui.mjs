// Helpers of the settings page's engine tests: finding and using the page's controls the
// way a user does (mouse and keyboard through the engine's input events).
import fs from 'node:fs';
import path from 'node:path';
import { toastDetails, toasts, waitFor } from './harness.mjs';

// The centre of the first visible element matching `selector` whose text is `text`, once
// nothing (a closing list or dialog, a toast) lies over that point.
function findCentre(page, selector, text) {
  return page.evaluate(
    (sel, wanted) => {
      const el = [...document.querySelectorAll(sel)].find(
        (e) => e.getClientRects().length > 0 && e.textContent.trim() === wanted,
      );
      if (!el) return null;
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      const at = { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      return el.contains(document.elementFromPoint(at.x, at.y)) ? at : null;
    },
    selector,
    text,
  );
}

// Resolves once no dialog is open or closing (a closing one still covers the page).
export function dialogsClosed(page) {
  return waitFor(async () => !(await page.$('.p-dialog-mask')), { what: 'dialogs closed' });
}

// Clicks the visible button (or `selector`) labelled `text`.
export async function clickText(page, text, selector = 'button') {
  const at = await waitFor(() => findCentre(page, selector, text), { what: `"${text}"` });
  await page.mouse.click(at.x, at.y);
}

// Opens the tab `title` and waits until it is the selected one.
export async function openTab(page, title) {
  await clickText(page, title, '[role=tab]');
  await waitFor(
    () =>
      page.evaluate(
        (wanted) =>
          [...document.querySelectorAll('[role=tab][aria-selected=true]')].some(
            (t) => t.textContent.trim() === wanted,
          ),
        title,
      ),
    { what: `tab "${title}"` },
  );
}

// Opens the select whose focusable element has the id `id` and picks the option `text`.
export async function choose(page, id, text) {
  await listsClosed(page);
  await page.click(`#${id}`);
  await clickText(page, text, 'li[role=option]');
  await waitFor(() => page.$eval(`#${id}`, (e) => e.textContent.trim()).then((t) => t === text), {
    what: `${id} showing "${text}"`,
  });
  await listsClosed(page);
}

// Resolves once no select shows its list (a closing list still covers what lies below).
export function listsClosed(page) {
  return waitFor(async () => !(await page.$('.p-dropdown-panel')), { what: 'lists closed' });
}

// The store of the page (settings, loaded, message) as plain data.
export function storeState(page) {
  return page.evaluate(() =>
    JSON.parse(
      JSON.stringify(
        document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.main,
      ),
    ),
  );
}

// Waits for a toast holding `text` (in its words or its details) and returns all toast
// texts and details.
export function waitToast(page, text) {
  return waitFor(
    async () => {
      const all = [...(await toasts(page)), ...(await toastDetails(page))];
      return all.some((t) => t.includes(text)) && all;
    },
    { what: `toast "${text}"` },
  );
}

// The settings page, unlocked and with its settings loaded.
export async function settingsPage(env) {
  const page = await env.mirvex.page('/config');
  await page.waitForSelector('.config-page');
  return page;
}

// The desktop application's settings file as parsed JSON.
export function configFile(env) {
  return JSON.parse(fs.readFileSync(path.join(env.mirvex.dataDir, 'config.json'), 'utf8'));
}

// Clicks "Uložit" of the bottom bar and waits for the store's answer.
export async function save(page) {
  await clickText(page, 'Uložit', '.bottom-bar button');
  await waitToast(page, 'Uloženo');
}
