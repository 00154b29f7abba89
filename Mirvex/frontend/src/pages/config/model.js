// The settings page's rules that do not need the page: select options, the dataset
// attributes, making and removing datasets, the password fields and the times of the
// gateway's tables.
import { formatDate, formatDateTime } from '../../dates.js';
import { ATTRIBUTES, STORED_ORDER } from '../attributes.js';

export const DOCUMENT_NAME = 'org.iso.18013.5.1.CZ.mID';

// The input of a password field without strength meter: no popup to announce.
export function passwordInput(attrs) {
  return { 'aria-haspopup': null, 'aria-expanded': null, 'aria-controls': null, ...attrs };
}

export const PRELOAD_OPTIONS = [
  { label: 'Vypnuto', value: 0 },
  { label: 'Načítání WebView2', value: 1 },
  { label: 'Načítání transakce', value: 2 },
];

export const TLS_OPTIONS = [
  { label: 'Ne', value: 'no' },
  { label: 'Ano - neověřovat certifikát', value: 'yes' },
  { label: 'Ano - ověřit certifikát', value: 'strict' },
];

// The workstation certificate is presented to the gateway only over TLS ("yes", "strict").
export const usesWorkstationCertificate = (tls) => tls === 'yes' || tls === 'strict';

// The workstation certificate comes either from two files or from the user's certificate
// store by name; the program refuses both at once, and the page marks that before a save.
const filled = (v) => typeof v === 'string' && v.trim() !== '';
export const workstationCertificateConflict = (s) =>
  filled(s?.cz_client_cert_name) &&
  (filled(s?.cz_client_cert_file) || filled(s?.cz_client_key_file));

export const QR_OUTPUT_OPTIONS = [
  { label: 'Obrazovka', value: 'screen' },
  { label: 'Tiskárna', value: 'printer' },
  { label: 'Externí displej', value: 'display' },
];

export const ROTATION_OPTIONS = [
  { label: '0°', value: 1 },
  { label: '180°', value: 3 },
];

export const MODE_OPTIONS = [
  { label: '-', value: 0 },
  { label: 'Kontrola', value: 1 },
  { label: 'Zpracování', value: 2 },
];

// The portrait is always requested.
export const PORTRAIT_MODE_OPTIONS = MODE_OPTIONS.slice(1);

// The attributes offered on the dataset tab, as [label, key], in two columns.
const OFFERED = ATTRIBUTES.map((a) => [a.marked ? `${a.label} *` : a.label, a.key]);
const LEFT_COLUMN = Math.ceil(OFFERED.length / 2);
export const DATASET_COLUMNS = [OFFERED.slice(0, LEFT_COLUMN), OFFERED.slice(LEFT_COLUMN)];

// Every attribute mode a dataset record holds, in the order of the file.
export const DATASET_ATTRIBUTES = [...STORED_ORDER, 'issuing_state_code', 'document_class_code'];

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// A random version 4 UUID in canonical lower-case text. The pages' origin is a secure
// context, which offers randomUUID; getRandomValues serves where it is missing.
export function newUuid(cryptoImpl = globalThis.crypto) {
  if (typeof cryptoImpl.randomUUID === 'function') return cryptoImpl.randomUUID().toLowerCase();
  const b = cryptoImpl.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The toast that refuses `name` for a new dataset, or null when the name can be used.
// Names are compared as the program stores them: without surrounding white space.
export function datasetNameProblem(datasets, name) {
  const wanted = name.trim();
  if (wanted === '') {
    return {
      severity: 'warn',
      summary: 'Prázdné jméno',
      detail: 'Jméno datové sady nesmí být prázdné',
    };
  }
  if ((datasets || []).some((d) => d.dataset_name === wanted)) {
    return {
      severity: 'warn',
      summary: 'Duplicitní jméno',
      detail: 'Datová sada s tímto jménem již existuje',
    };
  }
  return null;
}

// Appends a new dataset named `name` to the settings and returns its index. The first
// dataset also becomes the default.
export function addDataset(settings, name, uuid) {
  const dataset = { uuid, dataset_name: name.trim(), document_name: DOCUMENT_NAME };
  for (const key of DATASET_ATTRIBUTES) dataset[key] = 0;
  for (const a of ATTRIBUTES) if (a.requestedByDefault) dataset[a.key] = 1;
  if (!Array.isArray(settings.cz_datasets)) settings.cz_datasets = [];
  settings.cz_datasets.push(dataset);
  if (settings.cz_datasets.length === 1) settings.cz_default_dataset = uuid;
  return settings.cz_datasets.length - 1;
}

// Removes every dataset named `name`; the default dataset setting stays as it is.
export function removeDatasetsNamed(settings, name) {
  settings.cz_datasets = (settings.cz_datasets || []).filter((d) => d.dataset_name !== name);
}

// bcrypt uses at most 72 bytes of a password and the program refuses longer ones.
export const PASSWORD_MAX_BYTES = 72;

// What "Uložit" does with the two password fields: nothing when both are empty, set the
// password when they agree, otherwise a warning and nothing saved.
export function passwordAction(password, confirmation) {
  if (password === '' && confirmation === '') return { kind: 'none' };
  if (password !== confirmation) {
    return {
      kind: 'warn',
      summary: 'Hesla se neshodují',
      detail: 'Heslo a jeho potvrzení musí být stejné',
    };
  }
  if (new TextEncoder().encode(password).length > PASSWORD_MAX_BYTES) {
    return {
      kind: 'warn',
      summary: 'Heslo je příliš dlouhé',
      detail: `Heslo může mít nejvýše ${PASSWORD_MAX_BYTES} bajtů`,
    };
  }
  return { kind: 'set', password };
}

// The milliseconds of an RFC 3339 time, or null when the text is absent, not a time, or
// the zero time the gateway uses for a time never set.
export function timeValue(text) {
  if (!text) return null;
  const ms = Date.parse(text);
  if (Number.isNaN(ms) || new Date(ms).getUTCFullYear() <= 1) return null;
  return ms;
}

// The local date (or date and time) of an RFC 3339 time in the pages' one form; an
// unreadable text is shown as it is, a time never set as nothing.
export function localDate(text, withTime = false) {
  const ms = timeValue(text);
  if (ms === null) return text && Number.isNaN(Date.parse(text)) ? text : '';
  const date = new Date(ms);
  return withTime ? formatDateTime(date) : formatDate(date);
}
