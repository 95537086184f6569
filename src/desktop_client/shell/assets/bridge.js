// The page's half of the command channel. Installed before any page script runs, as window.brelm.
(() => {
  'use strict';
  if (window.brelm) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brelm;
  const listeners = new Map();

  // A message this long or longer goes in pieces, one after the other, each once the program has
  // taken the one before: the window never receives or converts it whole, and a light call sent
  // meanwhile passes between two pieces. A large answer comes back the same way.
  const PIECE = 64 * 1024;
  let pieceCount = 0;
  const pieceIds = (Math.random() * 1e9).toFixed(0) + '-';

  // Sends `message` in pieces: `gone` resolves once the last piece is on its way, `answer` with
  // the program's answer.
  function sendInPieces(message) {
    const id = pieceIds + (++pieceCount);
    let gone;
    const sent = new Promise((resolve) => { gone = resolve; });
    const answer = (async () => {
      try {
        let at = 0;
        let index = 0;
        while (message.length - at > PIECE) {
          let end = at + PIECE;
          // Never between the two halves of a surrogate pair.
          const c = message.charCodeAt(end - 1);
          if (c >= 0xd800 && c <= 0xdbff) end -= 1;
          await channel.postMessage({ piece: id, index: index++, part: message.slice(at, end), last: false });
          at = end;
        }
        const last = channel.postMessage({ piece: id, index, part: message.slice(at), last: true });
        gone();
        return await last;
      } finally {
        gone();
      }
    })();
    return { sent, answer };
  }

  // Store calls and large messages leave in the order they were made (the program handles them
  // in that order, on one queue); one goes at once when none is on its way. Light calls never
  // wait.
  let ordered = null;
  let orderedCount = 0;

  function post(message, isStoreCall) {
    const keepOrder = isStoreCall || message.length >= PIECE;
    if (!keepOrder || (message.length < PIECE && orderedCount === 0)) return channel.postMessage(message);
    orderedCount += 1;
    const transfer = (ordered || Promise.resolve()).then(() =>
      message.length < PIECE ? { sent: null, answer: channel.postMessage(message) } : sendInPieces(message));
    ordered = transfer.then((t) => t.sent, () => {}).then(() => {
      orderedCount -= 1;
      if (orderedCount === 0) ordered = null;
    });
    return transfer.then((t) => t.answer);
  }

  async function takeLarge(handle) {
    const parts = [];
    for (let index = 0; index < handle.pieces; index += 1) {
      parts.push(await channel.postMessage({ take: handle.large, index }));
    }
    return parts.join('');
  }

  async function invoke(cmd, args) {
    if (!channel) throw new Error('the command channel is not available');
    let answer;
    try {
      answer = await post(JSON.stringify({ cmd, args: args || {} }), cmd.startsWith('plugin:store|'));
      if (answer !== null && typeof answer === 'object' && typeof answer.large === 'number') answer = await takeLarge(answer);
    } catch (e) {
      throw new Error(e && e.message ? e.message : String(e));
    }
    return answer === undefined || answer === null ? null : JSON.parse(answer);
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(entry); });
  }

  async function once(event, handler) {
    const unlisten = await listen(event, (e) => { unlisten(); handler(e); });
    return unlisten;
  }

  // Called by the program to deliver an event.
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }

  class Store {
    constructor(path) { this.path = path; }
    get(key) { return invoke('plugin:store|get', { path: this.path, key }); }
    set(key, value) { return invoke('plugin:store|set', { path: this.path, key, value }); }
    delete(key) { return invoke('plugin:store|delete', { path: this.path, key }); }
    save() { return invoke('plugin:store|save', { path: this.path }); }
  }

  const brelm = {
    invoke,
    event: { listen, once },
    window: {
      onFocusChanged(handler) {
        const focus = listen('brelm://focus', () => handler({ payload: true }));
        const blur = listen('brelm://blur', () => handler({ payload: false }));
        return Promise.all([focus, blur]).then((fns) => () => fns.forEach((f) => f()));
      },
    },
    store: {
      async load(path, options) {
        const autoSave = !options || options.autoSave !== false;
        await invoke('plugin:store|load', { path, autoSave });
        return new Store(path);
      },
    },
    app: {
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
      // True for the first page of the program's run only, false for a page loaded again.
      takeProgramStart: () => invoke('plugin:app|take_program_start'),
    },
    opener: { openUrl: (url) => invoke('plugin:opener|open_url', { url }) },
    process: {
      restart: () => invoke('plugin:process|restart'),
      exit: (code) => invoke('plugin:process|exit', { code: code || 0 }),
    },
    updater: {
      check: () => invoke('plugin:updater|check'),
      async downloadAndInstall(onProgress) {
        const unlisten = onProgress ? await listen('brelm://update-progress', (e) => onProgress(e.payload)) : null;
        try { return await invoke('plugin:updater|download_and_install'); } finally { if (unlisten) unlisten(); }
      },
    },
  };
  Object.defineProperty(window, '__brelm_deliver', { value: deliver });
  Object.defineProperty(window, 'brelm', { value: Object.freeze(brelm) });
})();
