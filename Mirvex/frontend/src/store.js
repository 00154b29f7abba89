import { defineStore } from 'pinia';
import { call } from './bridge.js';
import { firstCall } from './firstCalls.js';

// The kinds of a failed call whose advice names its cause, not the connection settings.
const CAUSE_NAMED = new Set(['gatewayIdentity', 'gatewayRefused']);

export const DEFAULT_LIFE = 3000;

function defaultMessage() {
  return { severity: 'info', summary: '', detail: '', life: DEFAULT_LIFE, original: '' };
}

// The text of a rejected call: the bridge rejects with the error's text, other failures
// carry an Error.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The program's advice for a failed call ({kind, summary, action}, Czech), or null.
export function errorAdvice(error) {
  return (error && typeof error === 'object' && error.advice) || null;
}

// One store per window: the settings, the window's inner size and the pending toast. A
// toast's `original` is the error's own text, readable on demand under its Czech words.
// `loaded` turns true with the first answer of GetConfig: until then `settings` is a
// placeholder, from which no page may pick a dataset and which is never saved (it would
// overwrite the file's paths and address with empty values).
export const useMainStore = defineStore('main', {
  state: () => ({
    settings: { cz_datasets: [] },
    loaded: false,
    windowSize: { width: window.innerWidth, height: window.innerHeight },
    message: defaultMessage(),
  }),
  actions: {
    setMessage(severity, summary, detail, life = DEFAULT_LIFE, original = '') {
      this.message = { severity, summary, detail, life, original };
    },
    resetMessage() {
      this.message = defaultMessage();
    },
    async loadSettings() {
      try {
        this.settings = await firstCall('MainService', 'GetConfig');
        this.loaded = true;
      } catch (e) {
        this.errorHandler('getConfig', e);
      }
    },
    // Resolves to true when the settings were saved.
    async saveSettings() {
      if (!this.loaded) {
        this.errorHandler('Config', 'Konfigurace ještě nebyla načtena');
        return false;
      }
      try {
        await call('MainService', 'SetConfig', [this.settings]);
        this.setMessage('success', 'Uloženo', 'Konfigurace');
        return true;
      } catch (e) {
        this.errorHandler('Config', e);
        return false;
      }
    },
    // A failed program call: the connection toast for an unreachable gateway; else the
    // program's Czech summary and what to do, with the operation and the error's text as
    // details. An error without advice (the bridge itself failed) shows the label and text.
    errorHandler(label, error) {
      console.error(label, errorText(error));
      const text = errorText(error);
      const advice = errorAdvice(error);
      const original = `${label}: ${text}`;
      // An unverified gateway, and one that answered by refusing this workstation (its
      // revocation list unusable, say), come as Unavailable too, but the clerk must be told why.
      if (!CAUSE_NAMED.has(advice?.kind) && text.includes('rpc error: code = Unavailable')) {
        this.setMessage(
          'error',
          'Chyba spojení',
          'Zkontrolujte prosím nastavení připojení k službě eDoklady',
          DEFAULT_LIFE,
          original,
        );
      } else if (advice) {
        this.setMessage('error', advice.summary, advice.action, 10000, original);
      } else {
        this.setMessage('error', label, text, 10000);
      }
    },
  },
});
