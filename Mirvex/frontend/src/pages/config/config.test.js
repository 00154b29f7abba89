import { describe, expect, it } from 'vitest';
import {
  DATASET_ATTRIBUTES,
  DATASET_COLUMNS,
  DOCUMENT_NAME,
  addDataset,
  datasetNameProblem,
  localDate,
  newUuid,
  passwordAction,
  removeDatasetsNamed,
  timeValue,
  usesWorkstationCertificate,
  workstationCertificateConflict,
} from './model.js';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('newUuid', () => {
  it('gives version 4 lower-case UUIDs from randomUUID', () => {
    const a = newUuid();
    expect(a).toMatch(UUID_V4);
    expect(newUuid()).not.toBe(a);
  });

  it('builds them from getRandomValues where randomUUID is missing', () => {
    const filled = (value) => ({
      getRandomValues: (bytes) => bytes.fill(value),
    });
    expect(newUuid(filled(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    expect(newUuid(filled(0x00))).toBe('00000000-0000-4000-8000-000000000000');
    expect(newUuid({ getRandomValues: (b) => globalThis.crypto.getRandomValues(b) })).toMatch(
      UUID_V4,
    );
  });

  it('writes an upper-case randomUUID answer in lower case', () => {
    const upper = { randomUUID: () => 'AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE' };
    expect(newUuid(upper)).toBe('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee');
  });
});

describe('dataset names', () => {
  const datasets = [{ dataset_name: 'Občanský průkaz' }, { dataset_name: 'Věk' }];
  it.each([
    ['', 'Prázdné jméno', 'Jméno datové sady nesmí být prázdné'],
    ['   ', 'Prázdné jméno', 'Jméno datové sady nesmí být prázdné'],
    ['Věk', 'Duplicitní jméno', 'Datová sada s tímto jménem již existuje'],
    [' Věk ', 'Duplicitní jméno', 'Datová sada s tímto jménem již existuje'],
  ])('refuses %j', (name, summary, detail) => {
    expect(datasetNameProblem(datasets, name)).toEqual({ severity: 'warn', summary, detail });
  });

  it.each([['věk'], ['Jiná sada']])('accepts %j', (name) => {
    expect(datasetNameProblem(datasets, name)).toBeNull();
  });

  it('accepts any name when there are no datasets yet', () => {
    expect(datasetNameProblem(undefined, 'První')).toBeNull();
  });
});

describe('addDataset', () => {
  it('makes the first dataset of a record without datasets the default', () => {
    const settings = { cz_server_url: 'x' };
    const index = addDataset(settings, ' První ', 'u1');
    expect(index).toBe(0);
    expect(settings.cz_default_dataset).toBe('u1');
    const d = settings.cz_datasets[0];
    expect(d.uuid).toBe('u1');
    expect(d.dataset_name).toBe('První');
    expect(d.document_name).toBe(DOCUMENT_NAME);
    expect(d.portrait).toBe(1);
    for (const key of DATASET_ATTRIBUTES.filter((k) => k !== 'portrait')) expect(d[key]).toBe(0);
  });

  it('keeps the default when a second dataset is added', () => {
    const settings = { cz_datasets: [], cz_default_dataset: 'gone' };
    addDataset(settings, 'A', 'u1');
    expect(settings.cz_default_dataset).toBe('u1');
    expect(addDataset(settings, 'B', 'u2')).toBe(1);
    expect(settings.cz_default_dataset).toBe('u1');
    expect(settings.cz_datasets.map((d) => d.uuid)).toEqual(['u1', 'u2']);
  });
});

describe('removeDatasetsNamed', () => {
  it('removes every dataset of that name and leaves the default as it is', () => {
    const settings = {
      cz_default_dataset: 'u1',
      cz_datasets: [
        { uuid: 'u1', dataset_name: 'A' },
        { uuid: 'u2', dataset_name: 'B' },
        { uuid: 'u3', dataset_name: 'A' },
      ],
    };
    removeDatasetsNamed(settings, 'A');
    expect(settings.cz_datasets).toEqual([{ uuid: 'u2', dataset_name: 'B' }]);
    expect(settings.cz_default_dataset).toBe('u1');
  });
});

describe('dataset attributes offered', () => {
  it('offers every attribute but the state and class codes, each once', () => {
    const offered = DATASET_COLUMNS.flat().map(([, key]) => key);
    expect(new Set(offered).size).toBe(offered.length);
    expect([...offered].sort()).toEqual(
      DATASET_ATTRIBUTES.filter((k) => !['issuing_state_code', 'document_class_code'].includes(k)).sort(),
    );
  });
});

describe('passwordAction', () => {
  const tooLong = 'ř'.repeat(37); // 74 bytes in UTF-8
  it.each([
    ['', '', { kind: 'none' }],
    ['tajne', 'tajne', { kind: 'set', password: 'tajne' }],
    ['a'.repeat(72), 'a'.repeat(72), { kind: 'set', password: 'a'.repeat(72) }],
  ])('%j / %j', (password, confirmation, expected) => {
    expect(passwordAction(password, confirmation)).toEqual(expected);
  });

  it.each([
    ['tajne', '', 'Hesla se neshodují'],
    ['', 'tajne', 'Hesla se neshodují'],
    ['tajne', 'Tajne', 'Hesla se neshodují'],
    ['a'.repeat(73), 'a'.repeat(73), 'Heslo je příliš dlouhé'],
    [tooLong, tooLong, 'Heslo je příliš dlouhé'],
  ])('refuses %j / %j', (password, confirmation, summary) => {
    const action = passwordAction(password, confirmation);
    expect(action.kind).toBe('warn');
    expect(action.summary).toBe(summary);
    expect(action.detail).not.toBe('');
  });
});

describe('times of the gateway tables', () => {
  it.each([
    [undefined, null],
    ['', null],
    ['0001-01-01T00:00:00Z', null],
    ['nonsense', null],
    ['2026-12-14T10:00:00+01:00', Date.UTC(2026, 11, 14, 9, 0, 0)],
  ])('timeValue(%j)', (text, ms) => {
    expect(timeValue(text)).toBe(ms);
  });

  it('shows the local date or date and time, nothing for a time never set', () => {
    const text = '2026-12-04T07:05:00';
    expect(localDate(text)).toBe('04.12.2026');
    expect(localDate(text, true)).toBe('04.12.2026 07:05');
    expect(localDate('0001-01-01T00:00:00Z')).toBe('');
    expect(localDate(undefined)).toBe('');
    expect(localDate('nonsense')).toBe('nonsense');
  });
});

describe('workstation certificate', () => {
  it.each([
    ['yes', true],
    ['strict', true],
    ['no', false],
    ['Yes', false],
    ['', false],
    [undefined, false],
  ])('is presented in TLS mode %j: %s', (tls, used) => {
    expect(usesWorkstationCertificate(tls)).toBe(used);
  });
});

describe('workstation certificate from files or the store', () => {
  const files = { cz_client_cert_file: '/a.crt', cz_client_key_file: '/a.key' };
  it.each([
    [{}, false],
    [{ cz_client_cert_name: 'desk-0001' }, false],
    [files, false],
    [{ ...files, cz_client_cert_name: '  ' }, false],
    [{ ...files, cz_client_cert_name: 'desk-0001' }, true],
    [{ cz_client_cert_name: 'desk-0001', cz_client_key_file: '/a.key' }, true],
    [{ cz_client_cert_name: 'desk-0001', cz_client_cert_file: '/a.crt' }, true],
    [{ cz_client_cert_name: 'desk-0001', cz_client_cert_file: ' ', cz_client_key_file: '' }, false],
    [undefined, false],
  ])('%j conflicts: %s', (settings, conflict) => {
    expect(workstationCertificateConflict(settings)).toBe(conflict);
  });
});
