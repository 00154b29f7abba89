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
}
