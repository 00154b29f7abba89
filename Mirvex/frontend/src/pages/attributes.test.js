// The pages' lists of the attributes come from the attribute table of both programs
// (attributes.js is made from it when the program is built): the settings' dataset tab,
// the dataset record and the transaction page's labels must all follow it.
import { describe, expect, it } from 'vitest';
import { ATTRIBUTES, STORED_ORDER } from './attributes.js';
import { DATASET_ATTRIBUTES, DATASET_COLUMNS, addDataset } from './config/model.js';
import { attributeLabel, emptyDataset } from './transaction.js';

const LEFT = [
  ['Fotografie', 'portrait'],
  ['Jméno', 'given_name'],
  ['Příjmení', 'family_name'],
  ['Trvalý pobyt', 'resident_address'],
  ['Rodné číslo', 'personal_number'],
  ['Datum narození', 'birth_date'],
  ['Místo narození', 'birth_place'],
  ['Státní občanství', 'nationality'],
  ['Pohlaví', 'sex'],
  ['Podpis', 'signature_usual_mark'],
  ['Číslo dokladu', 'document_number'],
  ['Datum vydání', 'issue_date'],
];
const RIGHT = [
  ['Platnost do', 'expiry_date'],
  ['Vydal', 'issuing_authority'],
  ['Změna dat *', 'change_of_data'],
  ['Úřední záznamy *', 'official_records'],
  ['Rodinný stav *', 'marital_status'],
  ['Titul *', 'title'],
  ['Věk 15', 'age_over_15'],
  ['Věk 18', 'age_over_18'],
  ['Věk 21', 'age_over_21'],
  ['Věk 60', 'age_over_60'],
  ['Věk 65', 'age_over_65'],
];

describe('the attribute lists of the pages', () => {
  it('lay out the dataset tab in its two columns', () => {
    expect(DATASET_COLUMNS).toEqual([LEFT, RIGHT]);
  });

  it('store the modes in the order of the settings file', () => {
    expect(DATASET_ATTRIBUTES).toEqual([
      'portrait', 'family_name', 'given_name', 'resident_address', 'personal_number',
      'birth_date', 'birth_place', 'nationality', 'sex', 'signature_usual_mark',
      'document_number', 'issue_date', 'expiry_date', 'issuing_authority', 'change_of_data',
      'official_records', 'marital_status', 'title', 'age_over_15', 'age_over_18',
      'age_over_21', 'age_over_60', 'age_over_65', 'issuing_state_code', 'document_class_code',
    ]);
    expect([...STORED_ORDER].sort()).toEqual(ATTRIBUTES.map((a) => a.key).sort());
  });

  it('give the transaction page the same labels, without the marks', () => {
    for (const [label, key] of [...LEFT, ...RIGHT]) {
      expect(attributeLabel(key)).toBe(label.replace(/ \*$/, ''));
    }
  });

  it('start a dataset with the portrait requested for checking and nothing else', () => {
    const settings = {};
    addDataset(settings, 'A', 'u1');
    for (const dataset of [settings.cz_datasets[0], emptyDataset()]) {
      for (const key of DATASET_ATTRIBUTES) expect(dataset[key]).toBe(key === 'portrait' ? 1 : 0);
    }
  });
});
