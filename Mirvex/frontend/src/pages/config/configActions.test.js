import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { createPinia, setActivePinia } from 'pinia';

// The bound methods answer from `answers` (a value, or an Error to reject with its text).
const calls = [];
let answers = {};
vi.mock('../../bridge.js', () => ({
  call: async (service, method, args = []) => {
    calls.push([method, ...args]);
    const answer = answers[method];
    if (answer instanceof Error) throw answer.message;
    return typeof answer === 'function' ? answer(...args) : answer;
  },
  on: () => () => {},
}));
globalThis.window = { innerWidth: 930, innerHeight: 650 };
const { useMainStore } = await import('../../store.js');
const { saveSettingsAndPassword } = await import('./save.js');
const { useGatewayList } = await import('./gatewayList.js');

function loadedStore() {
  const store = useMainStore();
  store.settings = { cz_server_url: '127.0.0.1:50201' };
  store.loaded = true;
  return store;
}

beforeEach(() => {
  setActivePinia(createPinia());
  calls.length = 0;
  answers = { SetConfig: null, PasswordSet: null };
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('saving the settings and the password', () => {
  it('saves only the settings while both password fields are empty', async () => {
    const store = loadedStore();
    await saveSettingsAndPassword(store, { password: ref(''), confirmation: ref('') });
    expect(calls).toEqual([['SetConfig', { cz_server_url: '127.0.0.1:50201' }]]);
    expect(store.message.summary).toBe('Uloženo');
  });

  it('saves nothing, not even the password, while a field is filled in wrongly', async () => {
    const store = loadedStore();
    store.settings.api_server_listen = '127.0.0.1:99999';
    store.settings.api_client_url = 'htp:/bad url';
    await saveSettingsAndPassword(store, { password: ref('tajne'), confirmation: ref('tajne') });
    expect(calls).toEqual([]);
    expect(store.message).toMatchObject({
      severity: 'warn',
      summary: 'Nastavení nelze uložit',
      detail: 'Opravte označená pole: Adresa a port, Adresa pro předávání dokumentů.',
    });
  });

  it('stores the password after the settings and empties both fields', async () => {
    const store = loadedStore();
    const fields = { password: ref('tajne'), confirmation: ref('tajne') };
    const toasts = [];
    store.$subscribe(() => toasts.push(store.message.summary));
    await saveSettingsAndPassword(store, fields);
    expect(calls.map((c) => c[0])).toEqual(['SetConfig', 'PasswordSet']);
    expect(calls[1]).toEqual(['PasswordSet', 'tajne']);
    expect(JSON.stringify(calls[0])).not.toContain('tajne');
    expect(fields.password.value).toBe('');
    expect(fields.confirmation.value).toBe('');
    expect(toasts).toContain('Heslo bylo nastaveno');
  });

  it('saves nothing while the fields differ, and keeps them', async () => {
    const store = loadedStore();
    const fields = { password: ref('tajne'), confirmation: ref('jine') };
    await saveSettingsAndPassword(store, fields);
    expect(calls).toEqual([]);
    expect(store.message).toMatchObject({ severity: 'warn', summary: 'Hesla se neshodují' });
    expect(fields.password.value).toBe('tajne');
  });

  it('shows a refused password and keeps the fields', async () => {
    const store = loadedStore();
    answers.PasswordSet = new Error('error hashing password: bcrypt: password length exceeds 72 bytes');
    const fields = { password: ref('x'), confirmation: ref('x') };
    await saveSettingsAndPassword(store, fields);
    expect(store.message).toMatchObject({
      severity: 'error',
      summary: 'setPassword',
      detail: 'error hashing password: bcrypt: password length exceeds 72 bytes',
    });
    expect(fields.password.value).toBe('x');
  });
});

describe('gateway tables', () => {
  const counters = {
    list: 'VirtualServices',
    listLabel: 'getVirtualServices',
    remove: 'DeleteVirtualService',
    removeLabel: 'deleteVirtualService',
    idField: 'VirtualServiceID',
    timeFields: ['QRCodeValidTo'],
    keepOpenOnFailure: true,
  };

  it('lists the records with sortable times', async () => {
    answers.VirtualServices = [
      { VirtualServiceID: 'a', QRCodeValidTo: '2026-12-14T10:00:00Z' },
      { VirtualServiceID: 'b' },
    ];
    const list = useGatewayList(counters);
    expect(list.scrollHeight.value).toBe('450px');
    await list.load();
    expect(list.rows.value.map((r) => r.QRCodeValidToMs)).toEqual([
      Date.UTC(2026, 11, 14, 10),
      null,
    ]);
  });

  it('reports a failed listing under its label and keeps the rows', async () => {
    answers.VirtualServices = [{ VirtualServiceID: 'a' }];
    const list = useGatewayList(counters);
    await list.load();
    answers.VirtualServices = new Error('could not list virtual services: boom');
    await list.load();
    expect(list.rows.value).toHaveLength(1);
    expect(list.loading.value).toBe(false);
    expect(useMainStore().message.summary).toBe('getVirtualServices');
  });

  it('removes the chosen record by its identifier, closes and lists again', async () => {
    answers.VirtualServices = [];
    const list = useGatewayList(counters);
    list.chosen.value = { VirtualServiceID: 'vs-1', VirtualServiceName: 'Přepážka' };
    expect(list.dialogOpen.value).toBe(true);
    await list.remove();
    expect(calls).toEqual([['DeleteVirtualService', 'vs-1'], ['VirtualServices']]);
    expect(list.dialogOpen.value).toBe(false);
  });

  it.each([
    ['counters keep the dialog open', true, true],
    ['clients close it', false, false],
  ])('after a failed removal %s', async (_, keepOpenOnFailure, open) => {
    answers.DeleteVirtualService = new Error('could not delete: nope');
    const list = useGatewayList({ ...counters, keepOpenOnFailure });
    list.chosen.value = { VirtualServiceID: 'vs-1' };
    await list.remove();
    expect(calls).toEqual([['DeleteVirtualService', 'vs-1']]);
    expect(list.dialogOpen.value).toBe(open);
    expect(list.deleting.value).toBe(false);
    expect(useMainStore().message).toMatchObject({
      summary: 'deleteVirtualService',
      detail: 'could not delete: nope',
    });
  });
});
