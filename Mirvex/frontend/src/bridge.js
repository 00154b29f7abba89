// The only place where the pages talk to the program. The shell publishes one object,
// "bridge", on the web channel: call(id, service, method, argsJson) starts a bound method,
// whose answer comes back as the signal reply(id, answerJson) holding {"result": ...} or
// {"error": "text"}; the signal event(name, payloadJson) carries the program's named events
// with their list of values.

// A failed call: its text (the program's error, as the log has it) and, for a failed
// method, the program's advice: {kind, summary, action} in Czech. It reads as its text.
export class BridgeError extends Error {
  constructor(text, advice) {
    super(text);
    this.name = 'BridgeError';
    this.advice = advice && typeof advice === 'object' ? advice : null;
  }

  toString() {
    return this.message;
  }
}

// Creates a bridge over `connect`, a function that resolves to the channel object.
export function createBridge(connect) {
  let endpoint = null;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  function onReply(id, answerJson) {
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    let answer;
    try {
      answer = JSON.parse(answerJson);
    } catch (e) {
      waiter.reject(new BridgeError(`invalid answer: ${e.message}`));
      return;
    }
    if (answer !== null && typeof answer === 'object' && 'error' in answer) {
      waiter.reject(new BridgeError(String(answer.error), answer.advice));
    } else {
      waiter.resolve(answer === null || answer === undefined ? undefined : answer.result);
    }
  }

  function onEvent(name, payloadJson) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let data;
    try {
      data = JSON.parse(payloadJson);
    } catch (e) {
      console.error('event', name, e);
      return;
    }
    if (!Array.isArray(data)) data = [data];
    for (const handler of [...handlers]) handler(...data);
  }

  function ready() {
    if (!endpoint) {
      endpoint = Promise.resolve()
        .then(connect)
        .then((obj) => {
          obj.reply.connect(onReply);
          obj.event.connect(onEvent);
          return obj;
        });
      // A failed connection is tried again on the next call.
      endpoint.catch(() => {
        endpoint = null;
      });
    }
    return endpoint;
  }

  // Calls `method` of `service` with the list `args`; resolves to its result, rejects
  // with a BridgeError.
  async function call(service, method, args = []) {
    let obj;
    try {
      obj = await ready();
    } catch (e) {
      throw new BridgeError(String(e && e.message ? e.message : e));
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      obj.call(id, service, method, JSON.stringify(args));
    });
  }

  // Runs `handler` with the values of every event `name`; returns the unsubscriber.
  function on(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    ready().catch((e) => console.error('bridge', e));
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(handler);
    };
  }

  return { call, on };
}

// The shell injects qwebchannel.js and the transport before the pages' scripts run.
function connectWebChannel() {
  return new Promise((resolve, reject) => {
    if (!window.qt || !window.qt.webChannelTransport || !window.QWebChannel) {
      reject(new Error('bridge to the program is not available'));
      return;
    }
    new window.QWebChannel(window.qt.webChannelTransport, (channel) =>
      resolve(channel.objects.bridge),
    );
  });
}

const bridge = createBridge(connectWebChannel);

export const call = bridge.call;
export const on = bridge.on;
