// The console's requests. The login token lives in sessionStorage only (it
// ends with the tab) and goes in the Authorization header, never in a URL.
// A 401 opens the sign-in dialog over the page, so a form being edited stays
// as it is, and the request is sent again after the sign-in.
'use strict';

const Api = (() => {
  const tokenKey = 'vornAuthToken';
  let signingIn = null;

  function token() { return sessionStorage.getItem(tokenKey) || ''; }
  function signedIn() { return token() !== ''; }

  // Parses a reply that should be JSON; null when it is not.
  function parsed(text) {
    try { return JSON.parse(text); } catch (e) { return null; }
  }

  // What a save says when it cleared secrets that were kept for another
  // server ("reenter": the secrets' names; labelOf names each for the page).
  function saved(answer, labelOf) {
    const names = (answer && Array.isArray(answer.reenter)) ? answer.reenter : [];
    if (!names.length) return 'Saved.';
    return 'Saved. The server changed, so the stored ' + names.map(labelOf).join(', ') +
      ' was cleared: enter it again.';
  }

  // What the sign-in dialog says of a refused secret: the service answers
  // "locked" with the seconds left while this client has tried too often.
  function refusal(what, locked) {
    if (locked > 0) return 'Too many wrong tries: locked for ' + locked + ' s.';
    return 'That ' + what + ' was not accepted.';
  }

  // A refused login's seconds of lock (0 when it is not locked).
  function lockedFor(answer) {
    return answer && Number.isInteger(answer.locked) ? answer.locked : 0;
  }

  // True when the key was taken; else the seconds the sign-in is locked (0: not locked).
  async function tryKey(key) {
    const reply = await fetch('/encryption_key_validation', {
      method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ EncryptionKey: key }),
    });
    const answer = parsed(await reply.text());
    if (answer && answer.response === 'OK' && answer.authToken) {
      sessionStorage.setItem(tokenKey, answer.authToken);
      return true;
    }
    return lockedFor(answer);
  }

  // Asks for the key in the dialog until a sign-in succeeds.
  function askForKey(why) {
    const dialog = document.getElementById('login');
    const form = document.getElementById('login-form');
    const input = document.getElementById('login-key');
    const error = document.getElementById('login-error');
    document.getElementById('login-why').textContent = why;
    error.textContent = '';
    input.value = '';
    return new Promise((resolve) => {
      async function submitted(event) {
        event.preventDefault();
        let ok = false;
        try { ok = await tryKey(input.value); } catch (e) { ok = false; }
        input.value = '';
        if (ok !== true) {
          error.textContent = refusal('key', ok);
          input.focus();
          return;
        }
        form.removeEventListener('submit', submitted);
        dialog.close();
        resolve();
      }
      form.addEventListener('submit', submitted);
      if (!dialog.open) dialog.showModal();
      input.focus();
    });
  }

  // One sign-in at a time: every request that needs it waits for the same one.
  function signIn(why) {
    if (!signingIn) {
      signingIn = (async () => {
        sessionStorage.removeItem(tokenKey);
        let ok = false;
        try { ok = await tryKey(''); } catch (e) { ok = false; }
        if (ok !== true) await askForKey(why);
      })().finally(() => { signingIn = null; });
    }
    return signingIn;
  }

  // A request of the console. body undefined: GET; else POST with the body
  // as JSON. Returns the reply text; throws on a network failure or a status
  // other than 200.
  async function send(name, body, authorization) {
    const options = { method: body === undefined ? 'GET' : 'POST', cache: 'no-store',
                      headers: { Authorization: authorization === undefined ? token() : authorization } };
    if (body !== undefined) {
      options.body = JSON.stringify(body);
      options.headers['Content-Type'] = 'application/json';
    }
    return fetch('/' + name, options);
  }

  // The reply's status and text, signed in first; for requests whose
  // failure is a status of its own.
  async function answer(name, body) {
    if (!signedIn()) await signIn('Enter the encryption key of this computer.');
    let reply = await send(name, body);
    if (reply.status === 401) {
      await signIn('Your sign-in has lapsed. Enter the encryption key again; your changes are kept.');
      reply = await send(name, body);
    }
    return { status: reply.status, text: await reply.text() };
  }

  async function text(name, body) {
    const reply = await answer(name, body);
    if (reply.status !== 200) throw new Error(name + ': HTTP ' + reply.status);
    return reply.text;
  }

  async function json(name, body) {
    const answer = parsed(await text(name, body));
    if (answer === null) throw new Error(name + ': the reply is not JSON');
    return answer;
  }

  // The host pages' own token, from the console password: kept like the
  // login token, and dropped when the service no longer takes it.
  const host = (() => {
    const hostKey = 'vornHostToken';
    function hostToken() { return sessionStorage.getItem(hostKey) || ''; }

    async function signInHost(password) {
      const reply = await fetch('/password_validation', {
        method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password }),
      });
      const answer = parsed(await reply.text());
      if (answer && answer.response === 'OK' && answer.hostAuthToken) {
        sessionStorage.setItem(hostKey, answer.hostAuthToken);
        return true;
      }
      return lockedFor(answer);
    }

    // A host request's reply text; throws with .locked set when the host
    // token is missing or no longer taken.
    async function hostText(name, body) {
      const locked = () => Object.assign(new Error('the console password is needed'), { locked: true });
      if (!hostToken()) throw locked();
      const reply = await send(name, body, hostToken());
      if (reply.status === 401) {
        sessionStorage.removeItem(hostKey);
        throw locked();
      }
      if (reply.status !== 200) throw new Error(name + ': HTTP ' + reply.status);
      return reply.text();
    }

    async function hostJson(name, body) {
      const answer = parsed(await hostText(name, body));
      if (answer === null) throw new Error(name + ': the reply is not JSON');
      return answer;
    }

    return { signIn: signInHost, refusal: (locked) => refusal('password', locked), signedIn: () => hostToken() !== '', text: hostText, json: hostJson };
  })();

  // The dialog cannot be dismissed: the page needs a sign-in to go on.
  document.getElementById('login').addEventListener('cancel', (event) => event.preventDefault());

  return { answer, text, json, signIn, signedIn, parsed, saved, host };
})();

// Small DOM helpers shared by the pages.
const Dom = {
  el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else node.setAttribute(name, value);
    }
    for (const child of children) node.append(child);
    return node;
  },
  clear(node) { while (node.firstChild) node.removeChild(node.firstChild); },
  byId(id) { return document.getElementById(id); },
};
