import { defineStore } from 'pinia';
import { call } from './bridge.js';

export const DEFAULT_LIFE = 3000;

function defaultMessage() {
  return { severity: 'info', summary: '', detail: '', life: DEFAULT_LIFE };
}

// The text of a rejected call: the bridge rejects with the error's text, other failures
// carry an Error.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// One store per window: the settings, the window's inner size and the pending toast.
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
    setMessage(severity, summary, detail, life = DEFAULT_LIFE) {
      this.message = { severity, summary, detail, life };
    },
    resetMessage() {
      this.message = defaultMessage();
    },
    async loadSettings() {
      try {
        this.settings = await call('MainService', 'GetConfig');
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
    errorHandler(label, error) {
      console.error(label, error);
      const text = errorText(error);
      if (text.includes('gateway identity not verified')) {
        this.setMessage(
          'error',
          'Neověřená brána',
          'Identitu brány eDoklady se nepodařilo ověřit, spojení bylo odmítnuto. Obraťte se prosím na správce.',
          10000,
        );
      } else if (text.includes('rpc error: code = Unavailable')) {
        this.setMessage(
          'error',
          'Chyba spojení',
          'Zkontrolujte prosím nastavení připojení k službě eDoklady',
        );
      } else {
        this.setMessage('error', label, text, 10000);
      }
    },
  },
});
