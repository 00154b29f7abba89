// Mirvex on a real X desktop (Xvfb, openbox, tint2's notification area, CUPS with the
// cups-pdf queue), driven with the pointer and the keyboard through xdotool: the window that
// stands in for a missing notification area, the icon and its menu, the transaction window,
// and printing the counter's QR code through the system print dialog. Screenshots of the
// windows with their title bars go to <build>/desktop-screenshots (MIRVEX_SCREENSHOT_DIR).
// Where the desktop or printing cannot run, the test says why and ends with code 77
// (skipped).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  buildDir,
  freePort,
  makeRoot,
  mirvexConfig,
  startGateway,
  startMirvex,
  waitFor,
} from './harness.mjs';
import {
  QUEUE,
  desktopUnavailable,
  printingUnavailable,
  progress,
  startDesktop,
  startPrinter,
} from './xdesktop.mjs';

const shots = process.env.MIRVEX_SCREENSHOT_DIR || path.join(buildDir, 'desktop-screenshots');
const shot = (name) => path.join(shots, `${name}.png`);

const APP = 'Velmor - Mirvex';
const TRANSACTION = 'Velmor Mirvex - Ověření dokladu';
const PRINT = 'Velmor Mirvex - Tisk QR kódu';
const ICON_MAX = 64; // the tray icon's window is the size of one tray slot

const noDesktop = desktopUnavailable();
const noPrinting = noDesktop || printingUnavailable();
if (noDesktop) {
  console.log(`desktop test skipped: ${noDesktop}`);
} else if (noPrinting) {
  console.log(`desktop test: printing skipped: ${noPrinting}`);
}
// CTest shows the test as skipped when a part could not run and the rest passed.
process.on('exit', () => {
  if (noPrinting && !process.exitCode) process.exitCode = 77;
});

let root;
let gateway;
let desktop;
let printer;
let settings;
let mirvex;

// Mirvex on the desktop, printing to the private CUPS when there is one.
function startOnDesktop() {
  const env = { QT_QPA_PLATFORM: 'xcb', DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: '' };
  if (printer) env.CUPS_SERVER = printer.server;
  return startMirvex(root, { config: settings, env });
}

// The print window's "Vytisknout QR kód" clicked with the pointer once the code is shown.
async function clickPrintButton(win) {
  const page = await mirvex.page('/print');
  await page.waitForFunction(
    () => document.querySelector('.ql-editor img.mirvex-qr-code')?.complete === true,
  );
  const button = await page.$eval('.print-bar .p-button', (b) => {
    const r = b.getBoundingClientRect();
    return { text: b.innerText.trim(), x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  assert.equal(button.text, 'Vytisknout QR kód');
  desktop.photograph(win.id, shot('desktop-print'));
  // The page fills the window: its coordinates are the window's.
  click(win.x + Math.round(button.x), win.y + Math.round(button.y));
}

const pid = () => mirvex.proc.child.pid;

// Clicks with the pointer at `x`, `y` of the screen (`button` 1 left, 3 right).
function click(x, y, button = 1) {
  desktop.xdotool('mousemove', String(x), String(y), 'click', String(button));
}

// The tray menu opened with the right button on the icon; resolves to the menu's window.
async function openTrayMenu(icon) {
  click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
  return desktop.waitWindow(
    pid(),
    (w) => w.id !== icon.id && w.height > ICON_MAX && w.name === APP,
    'the tray menu',
  );
}

// Gives the window `w` the keyboard through the window manager.
async function activate(w) {
  progress(`activating "${w.name}"`);
  desktop.xdotool('windowactivate', w.id);
  await waitFor(() => desktop.xdotool('getactivewindow') === w.id, {
    what: `the window "${w.name}" to have the keyboard`,
  });
}

// Closes the window `w` through the window manager (its close button's keyboard shortcut).
async function closeWindow(w, what) {
  await activate(w);
  desktop.xdotool('key', 'alt+F4');
  await desktop.waitGone(pid(), w.id, what);
}

before(async () => {
  if (noDesktop) return;
  root = makeRoot();
  gateway = await startGateway(root);
  desktop = await startDesktop(path.join(root, 'home'));
  if (!noPrinting) printer = await startPrinter();
  settings = mirvexConfig({ gateway: gateway.address, triggerPort: await freePort() });
});

after(async () => {
  if (mirvex) await mirvex.stop();
  if (desktop) await desktop.stop();
  if (printer) await printer.stop();
  if (gateway) await gateway.stop();
  if (root && !process.env.MIRVEX_ENGINE_KEEP) fs.rmSync(root, { recursive: true, force: true });
});

describe('Mirvex on a real X desktop', { skip: noDesktop || false }, () => {
  test('without a notification area its window holds the menu, and "Zavřít aplikaci" ends it', async () => {
    mirvex = await startOnDesktop();
    const win = await desktop.waitWindow(
      pid(),
      (w) => w.name === APP && w.width > ICON_MAX,
      'the window of the menu',
    );
    desktop.photograph(win.id, shot('desktop-no-tray'));
    // Its last button, "Zavřít aplikaci": 40 px high, 16 px above the window's lower edge.
    click(win.x + win.width / 2, win.y + win.height - 16 - 20);
    const end = await waitFor(() => mirvex.proc.exited, { what: 'Mirvex to end' });
    assert.deepEqual(end, { code: 0, signal: null });
    await mirvex.stop(); // its page connection
    mirvex = null;
  });

  test('the icon sits in the notification area; its menu opens with the pointer and "Zahájit ověření" opens the transaction window', async () => {
    const panel = await desktop.startTray();
    mirvex = await startOnDesktop();
    const icon = await desktop.waitWindow(
      pid(),
      (w) => w.name === APP && w.width <= ICON_MAX,
      'the tray icon',
    );
    const inside = (w, area) =>
      w.x >= area.x &&
      w.y >= area.y &&
      w.x + w.width <= area.x + area.width &&
      w.y + w.height <= area.y + area.height;
    assert.ok(inside(icon, panel), `icon ${JSON.stringify(icon)} outside ${JSON.stringify(panel)}`);
    assert.deepEqual(
      desktop.windows(pid()).filter((w) => w.name === APP && w.width > ICON_MAX),
      [],
      'no window of the menu beside the icon',
    );

    const menu = await openTrayMenu(icon);
    const top = Math.min(menu.y, icon.y) - 8;
    const left = Math.min(menu.x, icon.x) - 8;
    desktop.photographArea(
      {
        x: left,
        y: top,
        width: Math.max(menu.x + menu.width, icon.x + icon.width) - left + 8,
        height: Math.max(menu.y + menu.height, icon.y + icon.height) - top + 8,
      },
      shot('desktop-tray-menu'),
    );
    // "Zahájit ověření" is the menu's first item.
    click(menu.x + menu.width / 2, menu.y + 12);
    const win = await desktop.waitWindow(pid(), (w) => w.name === TRANSACTION, 'the transaction window');
    assert.deepEqual([win.width, win.height], [680, 400]);
    assert.ok(!desktop.windows(pid()).some((w) => w.id === menu.id), 'the menu closed');
    const page = await mirvex.page('/transaction');
    await page.waitForFunction(() => document.body.innerText.includes('Spustit'));
    desktop.photograph(win.id, shot('desktop-transaction'));
    await closeWindow(win, 'the transaction window to close');
  });

  test(
    '"Vytisknout QR kód" prints through the Czech system print dialog, accepted with Enter, to the default queue; the printed QR code decodes to the stored code',
    { skip: noPrinting || false },
    async () => {
      assert.equal(printer.defaultQueue(), `system default destination: ${QUEUE}`);
      const icon = desktop.windows(pid()).find((w) => w.name === APP && w.width <= ICON_MAX);
      await openTrayMenu(icon);
      // "Tisknout QR kód" is the third item; the open menu has the keyboard.
      desktop.xdotool('key', 'Down', 'Down', 'Down', 'Return');
      const win = await desktop.waitWindow(pid(), (w) => w.name === PRINT, 'the print window');
      await clickPrintButton(win);
      const dialog = await desktop.waitWindow(
        pid(),
        (w) => ![APP, PRINT].includes(w.name),
        'the print dialog',
      );
      assert.equal(dialog.name, 'Tisk', "the print dialog's title in Czech");
      await activate(dialog);
      desktop.photograph(dialog.id, shot('desktop-print-dialog'));
      desktop.xdotool('key', 'Return');
      await desktop.waitGone(pid(), dialog.id, 'the print dialog to close');

      progress('waiting for the printout');
      const pdf = await waitFor(
        () => printer.pendingJobs().length === 0 && printer.pdfs().length > 0 && printer.pdfs(),
        { timeout: 60000, what: `the printout in ${printer.out}` },
      );
      const file = path.join(printer.out, pdf[0]);
      const pages = path.join(root, 'printout');
      execFileSync('pdftoppm', ['-r', '150', '-png', '-f', '1', '-l', '1', file, pages]);
      const png = fs.readdirSync(root).find((f) => f.startsWith('printout') && f.endsWith('.png'));
      const decoded = execFileSync('zbarimg', ['--quiet', '--raw', path.join(root, png)], {
        encoding: 'utf8',
      }).trim();
      const stored = JSON.parse(
        fs.readFileSync(path.join(root, 'ProgramData/Velmor/Mirvex/printQR.json'), 'utf8'),
      );
      assert.equal(decoded, stored.qrcode);

      await closeWindow(win, 'the print window to close');
      // One click, one accepted dialog: one printout.
      assert.equal(printer.jobs().length, 1, printer.jobs().join('\n'));
    },
  );
});
