// The entry: the application itself (application.js) is loaded once the transaction window has
// painted the frame of its page that index.html holds, so that the clerk sees the page's
// frame before the bulk of the script has been compiled and run. A hidden window paints no
// frame and loads it at once, as do the other windows, which have no frame to show. The
// styles stay with the entry; the built page holds the frame's share of them inline and
// loads the sheet without holding the paint (tools/frameStyles.js): it applies here, before
// the application mounts. The page's first calls to the program start here, beside the
// loading.
import 'primevue/resources/themes/lara-light-blue/theme.css';
import 'primeicons/primeicons.css';
import './style.css';
import { startFirstCalls } from './firstCalls.js';

startFirstCalls(window.location.hash);

// The page's style sheet, applied once it has arrived (loaded for print until then).
function applyStyles() {
  const sheet = document.getElementById('styles');
  if (!sheet || sheet.media !== 'print') return Promise.resolve();
  return new Promise((resolve) => {
    const apply = () => {
      sheet.media = 'all';
      resolve();
    };
    if (sheet.sheet) apply();
    else {
      sheet.addEventListener('load', apply, { once: true });
      sheet.addEventListener('error', apply, { once: true });
    }
  });
}

let loading = false;
function load() {
  if (loading) return;
  loading = true;
  applyStyles().then(() => import('./application.js'));
}

if (document.visibilityState === 'hidden' || !document.querySelector('#app .transaction-page')) {
  load();
} else {
  requestAnimationFrame(() => setTimeout(load));
  // A window that is given no frames (minimised, or left unpainted by its platform) loads
  // the application all the same.
  setTimeout(load, 100);
}
