import { call } from '../../bridge.js';
import { passwordAction } from './model.js';
import { problemLabels, settingsProblems } from './validate.js';

// True, with a toast naming them, when fields are filled in wrongly: nothing may be saved.
function settingsRefused(store) {
  const labels = problemLabels(settingsProblems(store.settings));
  if (!labels.length) return false;
  store.setMessage('warn', 'Nastavení nelze uložit', `Opravte označená pole: ${labels.join(', ')}.`, 5000);
  return true;
}

// The store's save unless settingsRefused; resolves to true when saved.
export async function saveChecked(store) {
  return !settingsRefused(store) && store.saveSettings();
}

// "Uložit": the settings through the store and, when both password fields are filled in
// alike, the settings password. Fields that differ save nothing. `fields` holds the refs
// `password` and `confirmation`, emptied once the password is stored.
export async function saveSettingsAndPassword(store, fields) {
  const action = passwordAction(fields.password.value, fields.confirmation.value);
  if (action.kind === 'warn') {
    store.setMessage('warn', action.summary, action.detail, 5000);
    return;
  }
  if (settingsRefused(store)) return;
  await store.saveSettings();
  if (action.kind !== 'set') return;
  try {
    await call('MainService', 'PasswordSet', [action.password]);
  } catch (e) {
    store.errorHandler('setPassword', e);
    return;
  }
  fields.password.value = '';
  fields.confirmation.value = '';
  store.setMessage('success', 'Heslo bylo nastaveno', '');
}
