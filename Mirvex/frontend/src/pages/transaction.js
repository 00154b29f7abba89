// The transaction page's rules that need no page: labels, mode and state texts with their
// icons, the colour of the QR validity, which values may be copied, and the rows shown.
import { formatDateTime } from '../dates.js';
import { ATTRIBUTES } from './attributes.js';

export const ATTRIBUTE_LABELS = {
  ...Object.fromEntries(ATTRIBUTES.map((a) => [a.key, a.label])),
  issuing_state_code: 'Doklad státu',
  document_class_code: 'Typ dokladu',
};

export function attributeLabel(key) {
  return Object.prototype.hasOwnProperty.call(ATTRIBUTE_LABELS, key) ? ATTRIBUTE_LABELS[key] : key;
}

// Icons are PrimeIcons classes; `tone` names the colour that goes with the icon's shape.
const SPINNER = { icon: 'pi pi-spin pi-spinner', tone: 'busy' };
const CHECK = { icon: 'pi pi-check-circle', tone: 'good' };
const CROSS = { icon: 'pi pi-times-circle', tone: 'bad' };
const QUESTION = { icon: 'pi pi-question-circle', tone: 'doubt' };
const NONE = { icon: '', tone: '' };

const MODES = {
  1: { text: 'Kontrola', icon: 'pi pi-eye' },
  2: { text: 'Zpracování', icon: 'pi pi-save' },
};

// Text and icon of a dataset's request mode; empty for 0 and unknown values.
export function modeView(mode) {
  return MODES[mode] || { text: '', icon: '' };
}

const TRAN_STATES = {
  OPEN: { text: 'Transakce čeká se na načtení QR kódu', ...SPINNER },
  WAITING_FOR_RESPONSE: { text: 'Tansakce čeká na potvrzení uživatelem', ...SPINNER },
  RESPONSE_RECEIVED: { text: 'Přijata data z eDoklady', ...CHECK },
  FINISHED: { text: 'Transakce dokončena', ...CHECK },
  CANCELED: { text: 'Transakce zrušena', ...CROSS },
  FAILED: { text: 'Transakce selhala', ...CROSS },
  UNFINISHED: { text: 'Transakce byla nahrazena jinou transakci', ...CROSS },
  TIMEOUT: { text: 'Transakce vypršela', ...CROSS },
};

const RESULT_STATES = {
  SUCCESS: { text: 'Data úspěšně načtena', ...CHECK },
  UNTRUSTED: { text: 'Data nebyla ověřena', ...QUESTION },
  EXPIRED: { text: 'Použitý doklad není aktuální', ...QUESTION },
  MISSING_DATA: { text: 'Chybí data', ...QUESTION },
};

function lookup(table, state) {
  const text = state == null ? '' : String(state);
  return Object.prototype.hasOwnProperty.call(table, text) ? table[text] : { text, ...NONE };
}

// Text, icon and tone of a transaction state; an unknown state shows as its own text.
export function tranStateView(state) {
  return lookup(TRAN_STATES, state);
}

// Text, icon and tone of a result state; an unknown state shows as its own text.
export function resultStateView(state) {
  return lookup(RESULT_STATES, state);
}

const HOUR = 3600 * 1000;

// The colour of the QR validity line: red under 48 hours left, orange under 168 hours.
export function validityTone(validTo, now = new Date()) {
  const left = new Date(validTo).getTime() - new Date(now).getTime();
  if (Number.isNaN(left)) return '';
  if (left < 48 * HOUR) return 'red';
  if (left < 168 * HOUR) return 'orange';
  return '';
}

// "dd.mm.yyyy hh:mm" in local time.
export function formatValidity(validTo) {
  const d = new Date(validTo);
  if (Number.isNaN(d.getTime())) return String(validTo ?? '');
  return formatDateTime(d);
}

// Whether a result value gets a copy button: always the state and class codes, never the
// signature, otherwise only what the dataset requests for processing.
export function mayCopy(key, dataset) {
  if (key === 'issuing_state_code' || key === 'document_class_code') return true;
  if (key === 'signature_usual_mark') return false;
  return Number(dataset && dataset[key]) === 2;
}

const NOT_ATTRIBUTES = new Set(['uuid', 'dataset_name', 'document_name']);

// The attributes a dataset requests, in its own order: [{key, label, mode, text, icon}].
// None while no dataset is chosen.
export function requestedRows(dataset) {
  if (!dataset || !dataset.uuid) return [];
  return Object.entries(dataset)
    .filter(([key, value]) => !NOT_ATTRIBUTES.has(key) && typeof value === 'number' && value > 0)
    .map(([key, mode]) => ({ key, label: attributeLabel(key), mode, ...modeView(mode) }));
}

const NOT_SHOWN = new Set(['portrait', 'timestamp']);

// The rows of a received result: [{key, label, value, copy}]; the signature shows "✓".
export function resultRows(results, dataset) {
  return Object.entries(results || {})
    .filter(([key]) => !NOT_SHOWN.has(key))
    .map(([key, value]) => {
      const signature = key === 'signature_usual_mark';
      return {
        key,
        label: attributeLabel(key),
        value: signature ? (value ? '✓' : '') : String(value ?? ''),
        copy: mayCopy(key, dataset),
      };
    });
}

// The configured dataset of `settings` whose UUID is `uuid`, or undefined.
export function datasetFor(uuid, settings) {
  return ((settings && settings.cz_datasets) || []).find((d) => d.uuid === uuid);
}

// The dataset before one is chosen: nothing can be started with it.
export function emptyDataset() {
  const dataset = { uuid: '', dataset_name: '', document_name: '' };
  for (const key of Object.keys(ATTRIBUTE_LABELS)) dataset[key] = 0;
  for (const a of ATTRIBUTES) if (a.requestedByDefault) dataset[a.key] = 1;
  return dataset;
}

// The toast for a failed start, or null when the error handler shows it.
export function startFailure(errorText) {
  if (errorText === 'QRmismatch') {
    return ['Vytištený QR kód je neplatný', 'Vygenerujte a vytiskněte nový QR kód'];
  }
  if (errorText === 'QRexpired') {
    return ['Platnost QR kódu vypršela', 'Vygenerujte a vytiskněte nový QR kód'];
  }
  return null;
}

// Whether a key press starts the verification: the main Enter key only, not while a
// control that handles Enter itself has the focus.
export function isStartKey(event) {
  if (event.code !== 'Enter' || event.defaultPrevented) return false;
  const target = event.target;
  if (!target || typeof target.closest !== 'function') return true;
  return !target.closest('button, input, select, textarea, a, [role="combobox"], [role="listbox"], [role="dialog"]');
}
