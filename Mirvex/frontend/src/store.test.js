import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const call = vi.fn();
vi.mock('./bridge.js', () => ({ call: (...a) => call(...a), on: () => () => {} }));
globalThis.window = { innerWidth: 680, innerHeight: 400 };
const { useMainStore } = await import('./store.js');

describe('store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    call.mockReset();
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  const advised = (text, kind) =>
    Object.assign(new Error(text), { advice: { kind, summary: `S ${kind}`, action: `A ${kind}.` } });
  const unavailable = 'could not get status: rpc error: code = Unavailable desc = connection refused';
  it.each([
    [
      'connection failures',
      unavailable,
      { severity: 'error', summary: 'Chyba spojení', detail: 'Zkontrolujte prosím nastavení připojení k službě eDoklady', life: 3000, original: `lbl: ${unavailable}` },
    ],
    [
      'an unverified gateway',
      advised(
        'rpc error: code = Unavailable desc = gateway identity not verified: failed to connect to all addresses; last error: UNKNOWN: ipv4:10.0.4.2:50201: Peer name 10.0.4.2 is not in peer certificate',
        'gatewayIdentity',
      ),
      {
        severity: 'error',
        summary: 'S gatewayIdentity',
        detail: 'A gatewayIdentity.',
        life: 10000,
        original:
          'lbl: rpc error: code = Unavailable desc = gateway identity not verified: failed to connect to all addresses; last error: UNKNOWN: ipv4:10.0.4.2:50201: Peer name 10.0.4.2 is not in peer certificate',
      },
    ],
    [
      'a gateway that refuses this workstation',
      advised('rpc error: code = Unavailable desc = revocation list unusable', 'gatewayRefused'),
      {
        severity: 'error',
        summary: 'S gatewayRefused',
        detail: 'A gatewayRefused.',
        life: 10000,
        original: 'lbl: rpc error: code = Unavailable desc = revocation list unusable',
      },
    ],
    [
      'connection failures with advice',
      advised(unavailable, 'gatewayUnreachable'),
      { severity: 'error', summary: 'Chyba spojení', detail: 'Zkontrolujte prosím nastavení připojení k službě eDoklady', life: 3000, original: `lbl: ${unavailable}` },
    ],
    [
      'advised failures',
      advised('rpc error: code = DeadlineExceeded desc = Deadline Exceeded', 'gatewayTimeout'),
      { severity: 'error', summary: 'S gatewayTimeout', detail: 'A gatewayTimeout.', life: 10000, original: 'lbl: rpc error: code = DeadlineExceeded desc = Deadline Exceeded' },
    ],
    ['other failures', 'dataset not found', { severity: 'error', summary: 'lbl', detail: 'dataset not found', life: 10000, original: '' }],
    ['thrown errors', new Error('broken'), { severity: 'error', summary: 'lbl', detail: 'broken', life: 10000, original: '' }],
  ])('error handler shows %s', (_, error, message) => {
    const store = useMainStore();
    store.errorHandler('lbl', error);
    expect(store.message).toEqual(message);
    store.resetMessage();
    expect(store.message).toEqual({ severity: 'info', summary: '', detail: '', life: 3000, original: '' });
  });

  it('loads the settings, and keeps them when loading fails', async () => {
    const store = useMainStore();
    expect(store.settings.cz_datasets).toEqual([]);
    expect(store.loaded).toBe(false);
    call.mockResolvedValueOnce({ cz_server_url: '127.0.0.1:50201' });
    await store.loadSettings();
    expect(store.loaded).toBe(true);
    expect(call).toHaveBeenCalledWith('MainService', 'GetConfig', []);
    expect(store.settings).toEqual({ cz_server_url: '127.0.0.1:50201' });
    call.mockRejectedValueOnce('boom');
    await store.loadSettings();
    expect(store.settings).toEqual({ cz_server_url: '127.0.0.1:50201' });
    expect(store.message).toMatchObject({ summary: 'getConfig', detail: 'boom' });
  });

  it('saves the settings with a confirmation or the error', async () => {
    const store = useMainStore();
    call.mockResolvedValueOnce({ wv2_preload: 2 });
    await store.loadSettings();
    call.mockResolvedValueOnce(undefined);
    expect(await store.saveSettings()).toBe(true);
    expect(call).toHaveBeenCalledWith('MainService', 'SetConfig', [{ wv2_preload: 2 }]);
    expect(store.message).toMatchObject({ severity: 'success', summary: 'Uloženo', detail: 'Konfigurace', life: 3000 });
    call.mockRejectedValueOnce('open config.json: permission denied');
    expect(await store.saveSettings()).toBe(false);
    expect(store.message).toMatchObject({ summary: 'Config', detail: 'open config.json: permission denied', life: 10000 });
  });

  it('never saves settings that were not loaded', async () => {
    const store = useMainStore();
    call.mockRejectedValueOnce('rpc error: code = Unavailable');
    await store.loadSettings();
    expect(await store.saveSettings()).toBe(false);
    expect(call).not.toHaveBeenCalledWith('MainService', 'SetConfig', expect.anything());
    expect(store.message).toMatchObject({ severity: 'error', summary: 'Config' });
  });
});
