// Single instance with activation, with the real programs: a second start of Mirvex in the
// logon of a running one opens the running one's verification window and ends with 0.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { runMirvex, startPrograms, waitFor } from './harness.mjs';

let env;
before(async () => {
  env = await startPrograms(); // no window opened at start
});
after(async () => env && env.stop());

const transactionTargets = () =>
  env.mirvex.browser
    .targets()
    .filter((t) => t.type() === 'page' && t.url().endsWith('#/transaction')).length;

test('a second start opens the verification window of the running instance and ends', async () => {
  await env.mirvex.proc.waitOutput('Logger set');
  assert.equal(await env.mirvex.hasPage('/transaction'), false);

  const second = await runMirvex(env.root);
  assert.equal(second.code, 0, second.out);
  assert.doesNotMatch(second.out, /lock: /);

  const page = await env.mirvex.page('/transaction');
  await waitFor(
    () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.transaction-page button')].some((b) =>
          b.innerText.includes('Spustit'),
        ),
      ),
    { what: 'the transaction page' },
  );
  await env.screenshot(page, 'activation-transaction');
  assert.equal(env.mirvex.proc.exited, null, 'the first instance runs on');

  // Once more with the window open: its page reloads, and it stays one window.
  await page.evaluate(() => {
    window.__beforeActivation = true;
  });
  const third = await runMirvex(env.root);
  assert.equal(third.code, 0, third.out);
  await waitFor(
    async () => {
      const p = await env.mirvex.page('/transaction');
      return p.evaluate(() => window.__beforeActivation === undefined);
    },
    { what: 'the reloaded transaction page' },
  );
  assert.equal(transactionTargets(), 1);
  assert.equal(env.mirvex.proc.exited, null, 'the first instance runs on');
});
