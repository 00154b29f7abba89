import { describe, expect, it, vi } from 'vitest';
import { createBridge } from './bridge.js';

// A channel object as the web channel presents the shell's bridge: call() records the
// request, the two signals are callables with connect().
function fakeChannel() {
  const signal = () => {
    const slots = [];
    const emit = (...args) => slots.forEach((s) => s(...args));
    emit.connect = (s) => {
      slots.push(s);
      emit.slots = slots.length;
    };
    return emit;
  };
  const obj = { calls: [], reply: signal(), event: signal() };
  obj.call = (id, service, method, argsJson) => obj.calls.push({ id, service, method, argsJson });
  return obj;
}

describe('bridge', () => {
  it('resolves results and rejects with the error text and advice, matched by id', async () => {
    const ch = fakeChannel();
    const b = createBridge(() => ch);
    const first = b.call('MainService', 'GetConfig');
    const second = b.call('EdokladyService', 'DeleteClient', ['abcd']);
    await vi.waitFor(() => expect(ch.calls).toHaveLength(2));
    expect(ch.calls[1]).toMatchObject({ service: 'EdokladyService', method: 'DeleteClient', argsJson: '["abcd"]' });
    expect(ch.calls[0].argsJson).toBe('[]');
    const advice = { kind: 'gatewayTimeout', summary: 'S', action: 'A.' };
    ch.reply(ch.calls[1].id, JSON.stringify({ error: 'could not delete client: boom', advice }));
    ch.reply(ch.calls[0].id, JSON.stringify({ result: { cz_server_url: 'x' } }));
    await expect(second).rejects.toMatchObject({ message: 'could not delete client: boom', advice });
    await second.catch((e) => expect(`${e}`).toBe('could not delete client: boom'));
    await expect(first).resolves.toEqual({ cz_server_url: 'x' });
  });

  it.each([
    ['{}', undefined],
    ['{"result":null}', null],
    ['{"result":false}', false],
    ['{"result":""}', ''],
  ])('answer %s resolves to %j', async (answer, expected) => {
    const ch = fakeChannel();
    const b = createBridge(() => ch);
    const p = b.call('S', 'M');
    await vi.waitFor(() => expect(ch.calls).toHaveLength(1));
    ch.reply(ch.calls[0].id, answer);
    await expect(p).resolves.toBe(expected);
  });

  it('rejects when the program cannot be reached and tries again later', async () => {
    let attempts = 0;
    const ch = fakeChannel();
    const b = createBridge(() => {
      attempts += 1;
      if (attempts === 1) throw new Error('bridge to the program is not available');
      return ch;
    });
    await expect(b.call('S', 'M')).rejects.toMatchObject({
      message: 'bridge to the program is not available',
      advice: null,
    });
    const p = b.call('S', 'M');
    await vi.waitFor(() => expect(ch.calls).toHaveLength(1));
    ch.reply(ch.calls[0].id, '{"result":1}');
    await expect(p).resolves.toBe(1);
  });

  it('hands events their values and stops after unsubscribing', async () => {
    const ch = fakeChannel();
    const b = createBridge(() => ch);
    const seen = [];
    const off = b.on('backendError', (...values) => seen.push(values));
    b.on('tranState', (state) => seen.push(state));
    await vi.waitFor(() => expect(ch.event.slots).toBe(1));
    ch.event('backendError', '["EPD device not found"]');
    ch.event('transactionClose', '[null]');
    ch.event('tranState', '[{"tranState":"OPEN"}]');
    off();
    ch.event('backendError', '["late"]');
    expect(seen).toEqual([['EPD device not found'], { tranState: 'OPEN' }]);
  });
});
