// The calls a window's page makes first (its settings, and in the transaction window the
// pending start request), started by the entry while the application is still loading, so
// that their answers are on their way when the page asks. Each early call is taken once;
// every later asking makes a call of its own.
import { call } from './bridge.js';

const early = new Map();

// Starts the first calls of the page at the address `hash` ("#/transaction").
export function startFirstCalls(hash) {
  early.set('GetConfig', call('MainService', 'GetConfig'));
  if (hash === '#/transaction') {
    early.set('StartTransactionRequested', call('EdokladyService', 'StartTransactionRequested'));
  }
  // A failure is reported by whoever takes the call.
  for (const answer of early.values()) answer.catch(() => {});
}

// The answer of `method` of `service`: the early call when one is waiting, else a new call.
export function firstCall(service, method) {
  const answer = early.get(method);
  if (!answer) return call(service, method);
  early.delete(method);
  return answer;
}
