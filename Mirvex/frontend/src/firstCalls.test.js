import { beforeEach, describe, expect, it, vi } from 'vitest';

// A bridge whose calls answer from `answers` and whose events are delivered by `emit`.
let calls;
let answers;
let listeners;
vi.mock('./bridge.js', () => ({
  call: (service, method, args = []) => {
    calls.push([method, args]);
    const answer = answers[method];
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
  },
  on: (name, handler) => {
    listeners.push([name, handler]);
    return () => {
      listeners = listeners.filter((l) => l[1] !== handler);
    };
  },
}));
const emit = (name, ...values) => {
  for (const [n, h] of [...listeners]) if (n === name) h(...values);
};

const UUID = '6f1c2a9e-3b7d-4c5e-8a21-0d9f4e6b7c35';
const settings = { cz_datasets: [{ uuid: UUID, dataset_name: 'OP' }] };

async function load(hash, request) {
  vi.resetModules();
  calls = [];
  listeners = [];
  answers = { GetConfig: settings, StartTransactionRequested: request, StartTransaction: { code: 'qr' } };
  const m = await import('./firstCalls.js');
  m.startFirstCalls(hash);
  return m;
}

describe('first calls', () => {
  beforeEach(() => vi.restoreAllMocks());

  it.each([
    ['the settings window', '#/config', '', [['GetConfig', []]]],
    ['no start request', '#/transaction', '', [['GetConfig', []], ['StartTransactionRequested', []]]],
    ['a dataset that is not configured', '#/transaction', 'b7e1c0de-0000-4000-8000-000000000000', [['GetConfig', []], ['StartTransactionRequested', []]]],
    ['an automatic start', '#/transaction', UUID, [['GetConfig', []], ['StartTransactionRequested', []], ['StartTransaction', [UUID]]]],
  ])('%s: the calls made before the page asks', async (_, hash, request, expected) => {
    const m = await load(hash, request);
    await m.firstCall('MainService', 'GetConfig');
    expect(calls).toEqual(expected);
  });

  it('each early answer is taken once; other arguments make a call of their own', async () => {
    const m = await load('#/transaction', UUID);
    expect(await m.firstCall('EdokladyService', 'StartTransactionRequested')).toBe(UUID);
    await m.firstCall('EdokladyService', 'StartTransaction', [UUID]);
    const early = calls.length;
    await m.firstCall('EdokladyService', 'StartTransactionRequested');
    await m.firstCall('EdokladyService', 'StartTransaction', [UUID]);
    await m.firstCall('EdokladyService', 'StartTransaction', ['other']);
    expect(calls.slice(early)).toEqual([
      ['StartTransactionRequested', []],
      ['StartTransaction', [UUID]],
      ['StartTransaction', ['other']],
    ]);
  });

  it("an early start's events reach the page's listener once, in order, also those that came first", async () => {
    const m = await load('#/transaction', UUID);
    await m.firstCall('EdokladyService', 'StartTransaction', [UUID]);
    emit('tranState', { tranState: 'OPEN' });
    emit('backendError', 'epdControl: EPD device not found');
    const seen = [];
    m.onFirst('tranState', (r) => seen.push(r.tranState));
    emit('tranState', { tranState: 'WAITING_FOR_RESPONSE' });
    expect(seen).toEqual(['OPEN', 'WAITING_FOR_RESPONSE']);
    const errors = [];
    m.onFirst('backendError', (t) => errors.push(t));
    expect(errors).toEqual(['epdControl: EPD device not found']);
    // A later page instance (preload mode 2 starts afresh) gets only what comes after it.
    const later = [];
    m.onFirst('tranState', (r) => later.push(r.tranState));
    expect(later).toEqual([]);
  });

  it('an error the settings load reports before any page listens reaches the page once', async () => {
    const m = await load('#/config', '');
    await m.firstCall('MainService', 'GetConfig');
    emit('backendError', 'terminal-server.ini not used: it is writable by others');
    const errors = [];
    m.onFirst('backendError', (t) => errors.push(t));
    emit('backendError', 'later');
    expect(errors).toEqual(['terminal-server.ini not used: it is writable by others', 'later']);
  });

  it('a failed start request starts nothing and is reported to the page', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const m = await load('#/transaction', new Error('bridge down'));
    await expect(m.firstCall('EdokladyService', 'StartTransactionRequested')).rejects.toThrow('bridge down');
    expect(calls.map((c) => c[0])).toEqual(['GetConfig', 'StartTransactionRequested']);
  });
});
