import { describe, expect, it } from 'vitest';
import {
  attributeLabel,
  emptyDataset,
  formatValidity,
  isStartKey,
  mayCopy,
  modeView,
  requestedRows,
  resultRows,
  resultStateView,
  startFailure,
  tranStateView,
  validityTone,
} from './transaction.js';

const HOUR = 3600 * 1000;
const now = new Date('2026-12-14T10:00:00Z');
const ahead = (hours) => new Date(now.getTime() + hours * HOUR).toISOString();

describe('labels and state texts', () => {
  it.each([
    ['portrait', 'Fotografie'],
    ['personal_number', 'Rodné číslo'],
    ['official_records', 'Úřední záznamy'],
    ['age_over_65', 'Věk 65'],
    ['document_class_code', 'Typ dokladu'],
    ['trigger_id', 'trigger_id'],
    ['constructor', 'constructor'],
  ])('%s is shown as %s', (key, label) => expect(attributeLabel(key)).toBe(label));

  it.each([
    [0, '', ''],
    [1, 'Kontrola', 'pi pi-eye'],
    [2, 'Zpracování', 'pi pi-save'],
    [3, '', ''],
  ])('mode %d', (mode, text, icon) => expect(modeView(mode)).toEqual({ text, icon }));

  it.each([
    ['OPEN', 'Transakce čeká se na načtení QR kódu', 'pi pi-spin pi-spinner'],
    ['WAITING_FOR_RESPONSE', 'Tansakce čeká na potvrzení uživatelem', 'pi pi-spin pi-spinner'],
    ['RESPONSE_RECEIVED', 'Přijata data z eDoklady', 'pi pi-check-circle'],
    ['FINISHED', 'Transakce dokončena', 'pi pi-check-circle'],
    ['CANCELED', 'Transakce zrušena', 'pi pi-times-circle'],
    ['FAILED', 'Transakce selhala', 'pi pi-times-circle'],
    ['UNFINISHED', 'Transakce byla nahrazena jinou transakci', 'pi pi-times-circle'],
    ['TIMEOUT', 'Transakce vypršela', 'pi pi-times-circle'],
    ['UNKNOWN_STATE', 'UNKNOWN_STATE', ''],
    ['', '', ''],
  ])('transaction state %s', (state, text, icon) =>
    expect(tranStateView(state)).toMatchObject({ text, icon }),
  );

  it.each([
    ['SUCCESS', 'Data úspěšně načtena', 'pi pi-check-circle'],
    ['UNTRUSTED', 'Data nebyla ověřena', 'pi pi-question-circle'],
    ['EXPIRED', 'Použitý doklad není aktuální', 'pi pi-question-circle'],
    ['MISSING_DATA', 'Chybí data', 'pi pi-question-circle'],
    ['OTHER', 'OTHER', ''],
  ])('result state %s', (state, text, icon) =>
    expect(resultStateView(state)).toMatchObject({ text, icon }),
  );

  it.each([
    ['QRmismatch', ['Vytištený QR kód je neplatný', 'Vygenerujte a vytiskněte nový QR kód']],
    ['QRexpired', ['Platnost QR kódu vypršela', 'Vygenerujte a vytiskněte nový QR kód']],
    ['could not start server transaction: boom', null],
    ['QRexpired ', null],
  ])('a start failing with %j', (text, toast) => expect(startFailure(text)).toEqual(toast));
});

describe('QR validity', () => {
  it.each([
    [-1, 'red'],
    [30, 'red'],
    [47.9, 'red'],
    [48, 'orange'],
    [100, 'orange'],
    [167.9, 'orange'],
    [168, ''],
    [1000, ''],
  ])('%d hours ahead: %j', (hours, tone) => expect(validityTone(ahead(hours), now)).toBe(tone));

  it('keeps an offset time and shows day.month.year in local time', () => {
    const text = '2026-12-24T18:05:00+01:00';
    const local = new Date(text);
    const two = (n) => String(n).padStart(2, '0');
    expect(formatValidity(text)).toBe(
      `${two(local.getDate())}.${two(local.getMonth() + 1)}.${local.getFullYear()} ` +
        `${two(local.getHours())}:${two(local.getMinutes())}`,
    );
    expect(validityTone('not a time', now)).toBe('');
  });
});

describe('rows', () => {
  const dataset = {
    uuid: '6f1c2a9e-3b7d-4c5e-8a21-0d9f4e6b7c35',
    dataset_name: 'Občanský průkaz',
    document_name: 'ID',
    portrait: 2,
    family_name: 2,
    given_name: 1,
    personal_number: 0,
    signature_usual_mark: 2,
    age_over_18: -1,
  };

  it('lists the requested attributes of a chosen dataset only', () => {
    expect(requestedRows(dataset).map((r) => [r.key, r.label, r.text])).toEqual([
      ['portrait', 'Fotografie', 'Zpracování'],
      ['family_name', 'Příjmení', 'Zpracování'],
      ['given_name', 'Jméno', 'Kontrola'],
      ['signature_usual_mark', 'Podpis', 'Zpracování'],
    ]);
    expect(requestedRows(emptyDataset())).toEqual([]);
    expect(emptyDataset()).toMatchObject({ uuid: '', portrait: 1, given_name: 0, document_class_code: 0 });
  });

  it.each([
    ['issuing_state_code', {}, true],
    ['document_class_code', {}, true],
    ['signature_usual_mark', { signature_usual_mark: 2 }, false],
    ['family_name', { family_name: 2 }, true],
    ['family_name', { family_name: '2' }, true],
    ['given_name', { given_name: 1 }, false],
    ['birth_date', {}, false],
    ['trigger_id', {}, false],
  ])('copy of %s with %j: %s', (key, ds, copy) => expect(mayCopy(key, ds)).toBe(copy));

  it('shows a result without portrait and timestamp, the signature as a tick', () => {
    const rows = resultRows(
      {
        portrait: 'iVBOR',
        family_name: 'Vzorný',
        given_name: 'Jan',
        signature_usual_mark: 'iVBORw0',
        issuing_state_code: 'CZE',
        document_class_code: 'ID',
        timestamp: 1765700000,
        trigger_id: 'abc123',
      },
      dataset,
    );
    expect(rows.map((r) => [r.label, r.value, r.copy])).toEqual([
      ['Příjmení', 'Vzorný', true],
      ['Jméno', 'Jan', false],
      ['Podpis', '✓', false],
      ['Doklad státu', 'CZE', true],
      ['Typ dokladu', 'ID', true],
      ['trigger_id', 'abc123', false],
    ]);
    expect(resultRows({ family_name: 'Vzorný' }, dataset).map((r) => r.label)).toEqual(['Příjmení']);
    expect(resultRows(undefined, dataset)).toEqual([]);
  });
});

describe('start key', () => {
  const on = (tag) => ({ closest: (sel) => (sel.split(/,\s*/).includes(tag) ? {} : null) });
  it.each([
    [{ code: 'Enter', target: on('body') }, true],
    [{ code: 'Enter', target: null }, true],
    [{ code: 'NumpadEnter', target: on('body') }, false],
    [{ code: 'Space', target: on('body') }, false],
    [{ code: 'Enter', target: on('button') }, false],
    [{ code: 'Enter', target: on('[role="combobox"]') }, false],
    [{ code: 'Enter', target: on('body'), defaultPrevented: true }, false],
  ])('%j', (event, starts) => expect(isStartKey(event)).toBe(starts));
});
