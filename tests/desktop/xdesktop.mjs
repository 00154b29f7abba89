// A real X desktop for the desktop test: Xvfb with openbox, a notification area (tint2) on
// demand, a private CUPS whose default queue is cups-pdf, and the X tools that find, drive
// and photograph windows. Every program ends with the test runner, however it ends.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { undoOnFailure, waitFor } from './harness.mjs';

const CUPS_PDF_BACKEND = '/usr/lib/cups/backend/cups-pdf';
const CUPS_PDF_PPD = '/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd';
export const QUEUE = 'Mirvex-PDF';

// The programs of the desktop and of printing, with the Debian packages that bring them.
const desktopPrograms = {
  Xvfb: 'xvfb',
  openbox: 'openbox',
  tint2: 'tint2',
  xdotool: 'xdotool',
  xwininfo: 'x11-utils',
  xprop: 'x11-utils',
  import: 'imagemagick',
  setpriv: 'util-linux',
};
const printPrograms = {
  cupsd: 'cups-daemon',
  lpadmin: 'cups-client',
  lpstat: 'cups-client',
  unshare: 'util-linux',
  pdftoppm: 'poppler-utils',
  zbarimg: 'zbar-tools',
};

function onPath(program) {
  return (process.env.PATH || '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

function missing(programs) {
  const gone = Object.entries(programs).filter(([program]) => !onPath(program));
  return gone.map(([program, pkg]) => `${program} (Debian package ${pkg})`).join(', ');
}

// Why the desktop cannot run here, or '' when it can.
export function desktopUnavailable() {
  const gone = missing(desktopPrograms);
  return gone ? `missing ${gone}` : '';
}

// Why printing cannot run here, or '' when it can. cups-pdf reads its settings (the output
// folder) only from /etc/cups: the private cupsd sees a folder of the test there, mounted
// in a mount namespace of its own, which needs root.
export function printingUnavailable() {
  const gone = missing(printPrograms);
  if (gone) return `missing ${gone}`;
  if (!fs.existsSync(CUPS_PDF_BACKEND) || !fs.existsSync(CUPS_PDF_PPD)) {
    return 'missing the cups-pdf queue (Debian package printer-driver-cups-pdf)';
  }
  if (process.getuid() !== 0) {
    return 'not root: the private cupsd needs a mount namespace of its own for the settings of cups-pdf';
  }
  try {
    execFileSync('unshare', ['-m', '--propagation', 'private', 'true'], { stdio: 'ignore' });
  } catch {
    return 'no mount namespace can be made here (unshare -m failed)';
  }
  return '';
}

// Says what the test waits for next (on standard error, shown when the test fails or hangs).
export function progress(what) {
  process.stderr.write(`desktop test: ${what}\n`);
}

const TOOL_TIME = 20000; // ms

// Runs a tool to its end and returns its output. A window may vanish while it is looked at:
// the tool's complaints go with its error, with its exit `status`. None may hold up the test
// for long: one that has not ended after TOOL_TIME is killed, and its error is `timedOut`.
function tool(program, args, env) {
  try {
    return execFileSync(program, args, {
      env,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: TOOL_TIME,
      killSignal: 'SIGKILL',
    });
  } catch (e) {
    const timedOut = e.code === 'ETIMEDOUT';
    const how = timedOut
      ? `did not end within ${TOOL_TIME / 1000} s`
      : `failed (${e.signal || e.code || `exit status ${e.status}`})`;
    const said = `${e.stderr || ''}${e.stdout || ''}`.trim();
    const error = new Error(`${[program, ...args].join(' ')} ${how}${said ? `: ${said}` : ''}`);
    throw Object.assign(error, { status: e.status, timedOut });
  }
}

// Starts `program`; `fd3` adds a pipe as file descriptor 3. The output is kept for errors.
function launch(name, program, args, { env = process.env, fd3 = false } = {}) {
  const stdio = ['ignore', 'pipe', 'pipe'];
  if (fd3) stdio.push('pipe');
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args], { env, stdio });
  const proc = { name, child, out: '', exited: null };
  const keep = (chunk) => {
    proc.out += chunk.toString();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  proc.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve((proc.exited = { code, signal })));
  });
  proc.alive = () => {
    if (proc.exited) throw new Error(`${name} ended: ${JSON.stringify(proc.exited)}\n${proc.out}`);
    return true;
  };
  proc.stop = async () => {
    if (proc.exited) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await proc.done;
    clearTimeout(timer);
  };
  return proc;
}

// Xvfb on a free display with openbox as its window manager. `home` is the programs' home.
// Xvfb never resets: by default it does when its last client leaves, and a client that
// connects meanwhile (openbox after the first xwininfo) is refused.
export async function startDesktop(home) {
  progress('starting Xvfb and openbox');
  const programs = [];
  const stop = async () => {
    for (const proc of [...programs].reverse()) await proc.stop();
  };
  const env = { ...process.env, HOME: home };
  delete env.WAYLAND_DISPLAY;
  const run = (program, args) => tool(program, args, env).trim();
  const xdotool = (...args) => run('xdotool', args);
  const rootId = await undoOnFailure(async () => {
    const xvfb = launch(
      'Xvfb',
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
      { fd3: true },
    );
    programs.push(xvfb);
    let number = '';
    xvfb.child.stdio[3].on('data', (chunk) => {
      number += chunk.toString();
    });
    await waitFor(() => xvfb.alive() && number.includes('\n'), { what: 'the display of Xvfb' });
    env.DISPLAY = `:${number.trim()}`;
    const id = run('xwininfo', ['-root', '-int']).match(/Window id: (\d+)/)[1];
    const openbox = launch('openbox', 'openbox', [], { env });
    programs.push(openbox);
    await waitFor(
      () =>
        openbox.alive() &&
        run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'),
      { what: 'openbox' },
    );
    return id;
  }, stop);

  // Where the window `id` is on the screen (xdotool's answer is off by the title bar).
  function geometry(id) {
    const info = run('xwininfo', ['-id', id]);
    const field = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    return {
      x: field('Absolute upper-left X'),
      y: field('Absolute upper-left Y'),
      width: field('Width'),
      height: field('Height'),
    };
  }

  // The viewable windows of the process `pid`: id, name and place on the screen. A tool that
  // did not answer in time says nothing about the windows: its error goes on.
  function windows(pid) {
    let ids;
    try {
      ids = xdotool('search', '--onlyvisible', '--pid', String(pid)).split('\n');
    } catch (e) {
      if (e.timedOut) throw e;
      return []; // xdotool ends with 1 when it finds none
    }
    return ids.filter(Boolean).flatMap((id) => {
      try {
        return [{ id, name: xdotool('getwindowname', id), ...geometry(id) }];
      } catch (e) {
        if (e.timedOut) throw e;
        return []; // gone meanwhile
      }
    });
  }

  // The window manager's frame around the window `id` (the window itself when it has none).
  function frame(id) {
    let current = id;
    for (;;) {
      const parent = run('xwininfo', ['-children', '-int', '-id', current]).match(
        /Parent window id: (\d+)/,
      )[1];
      if (parent === rootId) return current;
      current = parent;
    }
  }

  return {
    display: env.DISPLAY,
    env,
    xdotool,
    windows,
    // Waits for a viewable window of `pid` that `match` accepts and returns it.
    waitWindow(pid, match, what) {
      progress(`waiting for ${what}`);
      return waitFor(() => windows(pid).find(match), { timeout: 30000, what });
    },
    // Waits until the window `id` is no longer viewable.
    waitGone(pid, id, what) {
      progress(`waiting for ${what}`);
      return waitFor(() => !windows(pid).some((w) => w.id === id), { what });
    },
    // The window `id` with its title bar, as a PNG file.
    photograph(id, file) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      run('import', ['-window', frame(id), file]);
    },
    // The part `x`, `y`, `width`, `height` of the screen, as a PNG file.
    photographArea({ x, y, width, height }, file) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', file]);
    },
    // A notification area: tint2 with a task bar and the tray at the bottom of the screen.
    async startTray() {
      progress('starting tint2');
      const config = path.join(home, 'tint2rc');
      fs.writeFileSync(
        config,
        [
          'panel_items = TS',
          'panel_position = bottom center horizontal',
          'panel_size = 100% 32',
          'systray_icon_size = 22',
          'task_text = 1',
          '',
        ].join('\n'),
      );
      const tint2 = launch('tint2', 'tint2', ['-c', config], { env });
      programs.push(tint2);
      // The panel is shown once tint2 owns the tray selection.
      const id = await waitFor(
        () =>
          tint2.alive() && xdotool('search', '--onlyvisible', '--class', 'tint2').split('\n')[0],
        { what: 'the panel of tint2' },
      );
      const g = geometry(id);
      return { id, ...g };
    },
    stop,
  };
}

// A private cupsd on a socket of its own with the cups-pdf queue QUEUE as the default
// printer; its PDFs land in `out`.
export async function startPrinter() {
  progress('starting cupsd');
  // The filters run as the user lp: the folder must be reachable for it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvex-cups-'));
  fs.chmodSync(dir, 0o755);
  const etc = path.join(dir, 'etc');
  const out = path.join(dir, 'out');
  const log = path.join(dir, 'log');
  const tmp = path.join(dir, 'tmp');
  for (const d of [etc, out, log, tmp]) fs.mkdirSync(d);
  fs.chmodSync(tmp, 0o1777);
  const socket = path.join(dir, 'cups.sock');
  fs.writeFileSync(
    path.join(etc, 'cupsd.conf'),
    `Listen ${socket}
LogLevel warn
WebInterface No
Browsing No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
`,
  );
  fs.writeFileSync(
    path.join(etc, 'cups-files.conf'),
    `ServerRoot ${etc}
RequestRoot ${path.join(dir, 'spool')}
CacheDir ${path.join(dir, 'cache')}
StateDir ${path.join(dir, 'state')}
TempDir ${tmp}
ErrorLog ${log}/error_log
AccessLog ${log}/access_log
PageLog ${log}/page_log
`,
  );
  fs.writeFileSync(
    path.join(etc, 'cups-pdf.conf'),
    `Out ${out}
AnonDirName ${out}
Spool ${path.join(dir, 'cups-pdf-spool')}
Log ${log}
GSTmp ${tmp}
`,
  );
  const cupsd = launch('cupsd', 'unshare', [
    '-m',
    '--propagation',
    'private',
    'sh',
    '-c',
    'mount --bind "$1" /etc/cups && exec cupsd -f -c "$1/cupsd.conf" -s "$1/cups-files.conf"',
    'sh',
    etc,
  ]);
  const env = { ...process.env, CUPS_SERVER: socket };
  const lp = (program, ...args) => tool(program, args, env);
  const cupsLog = () => {
    const errors = path.join(log, 'error_log');
    return cupsd.out + (fs.existsSync(errors) ? fs.readFileSync(errors, 'utf8') : '');
  };
  const stop = async () => {
    await cupsd.stop();
    if (!process.env.MIRVEX_ENGINE_KEEP) fs.rmSync(dir, { recursive: true, force: true });
  };
  await undoOnFailure(
    async () => {
      await waitFor(
        () => {
          const said = cupsd.alive() && lp('lpstat', '-r');
          if (!said.includes('is running')) throw new Error(`lpstat -r: ${said.trim()}`);
          return true;
        },
        { what: 'cupsd' },
      );
      progress(`adding the queue ${QUEUE}`);
      lp('lpadmin', '-p', QUEUE, '-v', 'cups-pdf:/', '-P', CUPS_PDF_PPD, '-E');
      lp('lpadmin', '-d', QUEUE);
    },
    async (e) => {
      e.message += `\nthe log of cupsd:\n${cupsLog()}`;
      await stop();
    },
  );
  const lines = (text) => text.split('\n').filter(Boolean);
  return {
    server: socket,
    out,
    defaultQueue: () => lp('lpstat', '-d').trim(),
    // Every job the queue has taken, and those not yet done.
    jobs: () => lines(lp('lpstat', '-W', 'all', '-o', QUEUE)),
    pendingJobs: () => lines(lp('lpstat', '-o', QUEUE)),
    pdfs: () => fs.readdirSync(out).filter((f) => f.endsWith('.pdf')),
    log: cupsLog,
    stop,
  };
}
