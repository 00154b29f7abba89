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
const CONFIG = 'Velmor Mirvex - Nastavení';
const PRINT = 'Velmor Mirvex - Tisk QR kódu';
const ICON_MAX = 64; // the tray icon's window is the size of one tray slot

// What each window is to the window manager: resizable, kept above the others, with a
// taskbar button. Every one asks for a close button and no minimise or maximise button.
const WINDOW_KINDS = {
  [TRANSACTION]: { resizable: false, above: true, taskbar: false },
  [CONFIG]: { resizable: false, above: false, taskbar: true },
  [PRINT]: { resizable: true, above: false, taskbar: true },
};
// Bits of _MOTIF_WM_HINTS: its flags (functions and decorations given), and the functions
// and decorations the program asks for (`want`) and asks to be without (`none`).
const MWM_FLAGS = 1 | 2;
const MWM_ASKED = {
  functions: { want: 32 /* close */, none: 1 | 8 | 16 /* all, minimise, maximise */ },
  decorations: { want: 8 /* title */, none: 1 | 32 | 64 /* all, minimise, maximise */ },
};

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

// Mirvex on the desktop with `config`, printing to the private CUPS when there is one.
// The desktop has no session bus. An empty address would make the bus library fork to
// autolaunch one, and a child forked from the sanitized, threaded program can hang in the
// sanitizer's allocator before it execs — keeping the instance lock, so every later start
// in this root only activates it. An address where nothing listens fails at once instead.
function startOnDesktop(config = settings) {
  const env = {
    QT_QPA_PLATFORM: 'xcb',
    DISPLAY: desktop.display,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'no-session-bus')}`,
  };
  if (printer) env.CUPS_SERVER = printer.server;
  return startMirvex(root, { config, env });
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

// What the window `id` tells the window manager and what that publishes about it, read with
// xprop: the window's states and allowed actions without their prefixes, and the Motif hints.
function windowManagerView(id) {
  const out = execFileSync(
    'xprop',
    ['-id', id, '_NET_WM_STATE', '_NET_WM_ALLOWED_ACTIONS', '_MOTIF_WM_HINTS'],
    { env: desktop.env, encoding: 'utf8', timeout: 20000, killSignal: 'SIGKILL' },
  );
  const atoms = (property, prefix) =>
    (out.match(new RegExp(`^${property}\\(ATOM\\) = (.*)$`, 'm'))?.[1] ?? '')
      .split(',')
      .map((atom) => atom.trim().replace(prefix, ''))
      .filter(Boolean);
  const motif = out.match(/^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)$/m);
  assert.ok(motif, `no Motif hints on window ${id}:\n${out}`);
  const [flags, functions, decorations] = motif[1].split(',').map(Number);
  return {
    state: atoms('_NET_WM_STATE', '_NET_WM_STATE_'),
    actions: atoms('_NET_WM_ALLOWED_ACTIONS', '_NET_WM_ACTION_'),
    flags,
    functions,
    decorations,
  };
}

// The window `win` as its kind in WINDOW_KINDS is meant to be to the window manager.
function assertWindowKind(win) {
  const kind = WINDOW_KINDS[win.name];
  const view = windowManagerView(win.id);
  const what = `"${win.name}": ${JSON.stringify(view)}`;
  assert.equal(view.state.includes('SKIP_TASKBAR'), !kind.taskbar, `taskbar button of ${what}`);
  assert.equal(view.state.includes('ABOVE'), kind.above, `kept above of ${what}`);
  assert.equal(view.actions.includes('RESIZE'), kind.resizable, `resizable ${what}`);
  assert.ok(view.actions.includes('CLOSE'), `close of ${what}`);
  if (!kind.resizable) {
    assert.ok(!view.actions.some((a) => a.startsWith('MAXIMIZE')), `maximise of ${what}`);
  }
  // The program asks for a title bar with a close button only, and for no minimising or
  // maximising. Openbox, the window manager here, still draws its minimise button: it takes
  // no buttons away for these hints.
  assert.equal(view.flags & MWM_FLAGS, MWM_FLAGS, `Motif flags of ${what}`);
  for (const [field, { want, none }] of Object.entries(MWM_ASKED)) {
    assert.equal(view[field] & (want | none), want, `Motif ${field} of ${what}`);
  }
}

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

// Clicks "Zahájit ověření", the first item of the open tray menu `menu`.
function clickFirstItem(menu) {
  click(menu.x + menu.width / 2, menu.y + 12);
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
    clickFirstItem(menu);
    const win = await desktop.waitWindow(pid(), (w) => w.name === TRANSACTION, 'the transaction window');
    assert.deepEqual([win.width, win.height], [680, 400]);
    assert.ok(!desktop.windows(pid()).some((w) => w.id === menu.id), 'the menu closed');
    assertWindowKind(win);
    const page = await mirvex.page('/transaction');
    await page.waitForFunction(() => document.body.innerText.includes('Spustit'));
    desktop.photograph(win.id, shot('desktop-transaction'));

    // Minimised through the window manager, it has no taskbar button to come back by;
    // "Zahájit ověření" brings it back, still without one.
    desktop.xdotool('windowminimize', win.id);
    await desktop.waitGone(pid(), win.id, 'the transaction window to be minimised');
    clickFirstItem(await openTrayMenu(icon));
    const again = await desktop.waitWindow(
      pid(),
      (w) => w.id === win.id,
      'the minimised transaction window to come back',
    );
    assertWindowKind(again);
    await closeWindow(again, 'the transaction window to close');
  });

  test('"Nastavení" opens the settings window: a close button, a taskbar button, a fixed size', async () => {
    const icon = desktop.windows(pid()).find((w) => w.name === APP && w.width <= ICON_MAX);
    await openTrayMenu(icon);
    // "Nastavení" is the second item; the open menu has the keyboard.
    desktop.xdotool('key', 'Down', 'Down', 'Return');
    const win = await desktop.waitWindow(pid(), (w) => w.name === CONFIG, 'the settings window');
    assert.deepEqual([win.width, win.height], [930, 650]);
    assertWindowKind(win);
    await mirvex.page('/config');
    desktop.photograph(win.id, shot('desktop-config'));
    await closeWindow(win, 'the settings window to close');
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
      assertWindowKind(win);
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
      execFileSync('pdftoppm', ['-r', '150', '-png', '-f', '1', '-l', '1', file, pages], {
        timeout: 20000,
        killSignal: 'SIGKILL',
      });
      const png = fs.readdirSync(root).find((f) => f.startsWith('printout') && f.endsWith('.png'));
      const decoded = execFileSync('zbarimg', ['--quiet', '--raw', path.join(root, png)], {
        encoding: 'utf8',
        timeout: 20000,
        killSignal: 'SIGKILL',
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

  test('in preload mode 2 the transaction window, hidden when closed, has no taskbar button each time it is shown again', async () => {
    await mirvex.stop();
    mirvex = await startOnDesktop({ ...settings, wv2_preload: 2 });
    // The window manager forgets the state of a window that is hidden.
    const trigger = (route) => fetch(`http://${settings.api_server_listen}/${route}`);
    let shown;
    for (const round of [1, 2]) {
      await waitFor(async () => (await trigger('triggernewdocument')).ok, {
        what: 'the trigger API',
      });
      const win = await desktop.waitWindow(
        pid(),
        (w) => w.name === TRANSACTION,
        `the transaction window shown ${round}`,
      );
      if (shown) assert.equal(win.id, shown.id, 'the same window shown again');
      assertWindowKind(win);
      await trigger('cancelnewdocument');
      await desktop.waitGone(pid(), win.id, `the transaction window hidden after showing ${round}`);
      shown = win;
    }
  });
});
