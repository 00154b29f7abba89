// The calls a window's page makes first, started by the entry while the application is still
// loading, so that their answers are on their way when the page asks: the settings, in the
// transaction window the pending start request, and when that asks for an automatic start,
// the start of the verification itself (the same call with the same dataset that the page
// makes at once on its start). Each early call is taken once; every later asking makes a call
// of its own. The errors the program reports meanwhile (the settings' load tells of files it
// refused) and the events of a verification started early are held until the page listens.
import { call, on } from './bridge.js';
import { datasetFor } from './pages/transaction.js';

const early = new Map();
const held = new Map(); // event name -> { values: [...], off }
let issued = Promise.resolve();

const key = (method, args) => `${method} ${JSON.stringify(args)}`;

function callEarly(service, method, args = []) {
  const answer = call(service, method, args);
  answer.catch(() => {}); // a failure is reported by whoever takes the call
  early.set(key(method, args), answer);
  return answer;
}

function hold(name) {
  const entry = { values: [], off: null };
  entry.off = on(name, (...values) => entry.values.push(values));
  held.set(name, entry);
}

// Starts the first calls of the page at the address `hash` ("#/transaction").
export function startFirstCalls(hash) {
  hold('backendError');
  const settings = callEarly('MainService', 'GetConfig');
  if (hash !== '#/transaction') return;
  const request = callEarly('EdokladyService', 'StartTransactionRequested');
  issued = Promise.all([request, settings]).then(
    ([uuid, config]) => {
      const dataset = uuid && datasetFor(uuid, config);
      if (!dataset) return;
      hold('tranState');
      callEarly('EdokladyService', 'StartTransaction', [dataset.uuid]);
    },
    () => {},
  );
}

// The answer of `method` of `service` with `args`: the early call when one is waiting, else a
// new call.
export async function firstCall(service, method, args = []) {
  await issued;
  const answer = early.get(key(method, args));
  if (!answer) return call(service, method, args);
  early.delete(key(method, args));
  return answer;
}

// The bridge's `on`, with the events held since an early start given to `handler` first.
export function onFirst(name, handler) {
  const off = on(name, handler);
  const entry = held.get(name);
  if (entry) {
    held.delete(name);
    entry.off();
    for (const values of entry.values) handler(...values);
  }
  return off;
}
