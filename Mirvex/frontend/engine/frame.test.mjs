// The frame in the real engine: every window's page mounts, loads the settings from the
// program and takes the window's size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPrograms, waitFor } from './harness.mjs';

let env;
before(async () => {
  env = await startPrograms({ show: ['print', 'config'] });
});
after(async () => env && env.stop());

for (const [route, width, height] of [
  ['/print', 930, 950],
  ['/config', 930, 650],
]) {
  test(`${route}: the store holds the loaded settings and the window size`, async () => {
    const page = await env.mirvex.page(route);
    const store = await waitFor(
      () =>
        page.evaluate(() => {
          const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
            .state.value.main;
          return s.loaded ? JSON.parse(JSON.stringify(s)) : null;
        }),
      { what: 'loaded settings' },
    );
    assert.equal(store.settings.cz_server_url, env.settings.cz_server_url);
    assert.deepEqual(
      store.settings.cz_datasets.map((d) => d.uuid),
      env.settings.cz_datasets.map((d) => d.uuid),
    );
    assert.deepEqual(store.windowSize, { width, height });
    await env.screenshot(page, `frame${route.replace('/', '-')}`);
  });

  test(`${route}: the page's style sheet applies before the application mounts`, async () => {
    const page = await env.mirvex.page(route);
    // What the sheet's media is when the application mounts, seen from the document's start
    // (the recording stays with the page, which this file leaves alone afterwards).
    await page.evaluateOnNewDocument(() => {
      new MutationObserver((_changes, observer) => {
        const app = document.getElementById('app');
        if (!app || !app.hasAttribute('data-v-app')) return;
        window.__stylesAtMount = document.getElementById('styles')?.media ?? 'none';
        observer.disconnect();
      }).observe(document, { subtree: true, childList: true, attributes: true });
    });
    await page.reload();
    const media = await waitFor(() => page.evaluate(() => window.__stylesAtMount ?? null), {
      what: 'the mount',
    });
    assert.equal(media, 'all');
  });
}
