// The host pages behind the console password: the client settings (quota,
// the console's lock level), the remote vault slots and the web portal
// entries. The password buys a host token (sessionStorage only, sent in
// the Authorization header). Secrets are write-only: a read says only
// whether one is stored ("<key>_set"), and a password field sends a value
// only when something is typed; left empty, the stored one is kept.
'use strict';

const Host = (() => {
  const lockLevels = [['0', 'Open on this computer'], ['1', 'Encryption key asked on this computer too'],
                      ['2', 'Console password only']];
  // The kinds of vault a slot can name, as -pwr names them.
  const methods = [['0', 'Not used'], ['1', 'S3-compatible storage (s3)'], ['2', 'FTP (ftp; stores nothing here)'],
                   ['3', 'vorn server (vorn; stores nothing here)'], ['4', 'SFTP (sftp; stores nothing here)'],
                   ['5', 'winsvc server (win)']];
  let tab = 'client', read = null, inputs = new Map();

  // --- fields ---
  function row(id, label, input) {
    const error = Dom.el('span', { class: 'field-error', id: id + '-error', 'aria-live': 'polite' });
    input.setAttribute('aria-describedby', error.id);
    return Dom.el('div', { class: 'row' }, Dom.el('label', { for: id, text: label }), input, error);
  }

  // An input for key of the record read; kind: text, number, flag, secret or a choice list.
  function field(id, label, value, kind, record, key) {
    let input;
    if (kind === 'secret') {
      input = Dom.el('input', { id, type: 'password', autocomplete: 'new-password',
                                placeholder: value ? 'set (type to replace)' : 'not set' });
    } else if (kind === 'flag') {
      input = Dom.el('input', { id, type: 'checkbox' });
      input.checked = Boolean(value);
    } else if (Array.isArray(kind)) {
      input = Dom.el('select', { id });
      for (const [v, text] of kind) input.append(Dom.el('option', { value: v, text }));
      input.value = String(value);
    } else {
      input = Dom.el('input', { id, type: kind === 'number' ? 'number' : 'text', autocomplete: 'off' });
      input.value = value === null || value === undefined ? '' : String(value);
    }
    inputs.set(id, { input, kind, record, key, original: kind === 'secret' ? '' : value });
    return row(id, label, input);
  }

  // The value typed into a field; undefined (with its message) when it is no whole number.
  function valueOf(f) {
    const error = Dom.byId(f.input.id + '-error');
    error.textContent = '';
    if (f.kind === 'flag') return typeof f.original === 'number' ? Number(f.input.checked) : f.input.checked;
    if (f.kind === 'number' || Array.isArray(f.kind)) {
      const text = f.input.value.trim();
      if (!/^-?\d+$/.test(text)) {
        error.textContent = 'Enter a whole number.';
        return undefined;
      }
      return Number(text);
    }
    return f.input.value;
  }

  function changed(f, value) { return f.kind === 'secret' ? value !== '' : value !== f.original; }

  // --- the three pages ---
  const pages = {
    client: {
      read: 'json_host_client', save: 'saving_host_client_tab_data',
      render(box, answer) {
        box.append(field('hs-quotaMB', 'Quota (MB)', answer.quotaMB, 'number', answer, 'quotaMB'),
                   field('hs-lockGUI', 'Console lock', answer.lockGUI, lockLevels, answer, 'lockGUI'),
                   Dom.el('p', { class: 'muted', text: 'Encryption key: ' + (answer.ekey_set ? 'stored' : 'not stored') }));
      },
      body() {
        const out = {};
        for (const f of inputs.values()) {
          const value = valueOf(f);
          if (value === undefined) return null;
          if (changed(f, value)) out[f.key] = value;
        }
        return out;
      },
    },
    server: {
      read: 'json_host_server', save: 'saving_host_server_tab_data',
      render(box, answer) {
        (answer.remote_servers || []).forEach((slot, i) => {
          if (i === 0) return;  // the local vault's slot is set on the settings page
          const p = 'hs-slot' + i + '-';
          const set = Dom.el('fieldset', { class: 'slot' }, Dom.el('legend', { text: 'Vault slot ' + i }));
          set.append(field(p + 'rmethod', 'Kind of vault', slot.rmethod, methods, slot, 'rmethod'),
                     field(p + 'rname', 'Name', slot.rname, 'text', slot, 'rname'),
                     field(p + 'rhostfqdn', 'Vault host', slot.rhostfqdn, 'text', slot, 'rhostfqdn'),
                     field(p + 'rregfqdn', 'Registration host', slot.rregfqdn, 'text', slot, 'rregfqdn'),
                     field(p + 'raccount', 'Account', slot.raccount, 'text', slot, 'raccount'),
                     field(p + 'rpass', 'Password', slot.rpass_set, 'secret', slot, 'rpass'),
                     field(p + 'rregport', 'Registration port', slot.rregport, 'number', slot, 'rregport'),
                     field(p + 'rdataport', 'Data port', slot.rdataport, 'number', slot, 'rdataport'),
                     field(p + 'rflags', 'Back up to this vault', slot.rflags, 'flag', slot, 'rflags'));
          box.append(set);
        });
      },
      // Every slot up to the last one changed, each whole; an untouched
      // password goes empty, which keeps the stored one.
      body() {
        const slots = (read.remote_servers || []).map((slot) => ({
          rmethod: slot.rmethod, rname: slot.rname, rhostfqdn: slot.rhostfqdn, rregfqdn: slot.rregfqdn,
          raccount: slot.raccount, rpass: '', rregport: slot.rregport, rdataport: slot.rdataport,
          rflags: slot.rflags ? 1 : 0 }));
        let last = 0;
        for (const f of inputs.values()) {
          const value = valueOf(f);
          if (value === undefined) return null;
          const i = read.remote_servers.indexOf(f.record);
          slots[i][f.key] = f.key === 'rflags' ? Number(value) : value;
          if (changed(f, value)) last = Math.max(last, i);
        }
        return last ? { remote_servers: slots.slice(0, last + 1) } : {};
      },
    },
    portal: {
      read: 'json_web_portal(', save: 'saving_host_web_portal_tab_data',
      render(box, answer) {
        (answer.web_portals || []).forEach((portal, i) => {
          const p = 'hs-portal' + i + '-';
          const set = Dom.el('fieldset', { class: 'slot' }, Dom.el('legend', { text: 'Web portal ' + (i + 1) }));
          set.append(field(p + 'rportalfqdn', 'Host', portal.rportalfqdn, 'text', portal, 'rportalfqdn'),
                     field(p + 'rportalpass', 'Password', portal.rportalpass_set, 'secret', portal, 'rportalpass'),
                     field(p + 'rportalproto', 'Protocol', portal.rportalproto, 'number', portal, 'rportalproto'),
                     field(p + 'rportaltcpport', 'Port', portal.rportaltcpport, 'number', portal, 'rportaltcpport'),
                     field(p + 'rportalversion', 'Version', portal.rportalversion, 'number', portal, 'rportalversion'),
                     field(p + 'rportalverifyhost', 'Verify the host', portal.rportalverifyhost, 'flag', portal,
                           'rportalverifyhost'));
          box.append(set);
        });
      },
      body() {
        const portals = (read.web_portals || []).map((p) => Object.assign({}, p));
        let any = false;
        for (const f of inputs.values()) {
          const value = valueOf(f);
          if (value === undefined) return null;
          portals[read.web_portals.indexOf(f.record)][f.key] = value;
          any = any || changed(f, value);
        }
        return any ? { web_portals: portals } : {};
      },
    },
  };

  // A secret a save cleared ("remote_servers/2/rpass"), as the page names it.
  function reenterLabel(name) {
    const [list, index] = name.split('/');
    return list === 'remote_servers' ? 'password of vault slot ' + index
                                     : 'password of web portal ' + (Number(index) + 1);
  }

  // --- the lock ---
  function showLocked(locked) {
    Dom.byId('hs-unlock').hidden = !locked;
    Dom.byId('hs-pages').hidden = locked;
  }

  async function unlock(event) {
    event.preventDefault();
    const input = Dom.byId('hs-password');
    const error = Dom.byId('hs-unlock-error');
    error.textContent = '';
    let ok = false;
    try { ok = await Api.host.signIn(input.value); } catch (e) { ok = false; }
    input.value = '';
    if (ok !== true) {
      error.textContent = Api.host.refusal(ok);
      input.focus();
      return;
    }
    await load();
  }

  // --- read and save ---
  function showTab() {
    for (const b of document.querySelectorAll('#hs-pages [role="tab"]'))
      b.setAttribute('aria-selected', String(b.dataset.host === tab));
  }

  async function showPage() {
    const form = Dom.byId('hs-form');
    delete form.dataset.shown;
    showTab();
    const shown = tab;
    const answer = await Api.host.json(pages[shown].read);
    read = answer;
    inputs = new Map();
    const box = Dom.byId('hs-fields');
    Dom.clear(box);
    pages[shown].render(box, answer);
    form.dataset.shown = shown;
  }

  async function load() {
    const page = Dom.byId('page-host');
    delete page.dataset.state;
    if (!Api.host.signedIn()) {
      showLocked(true);
      page.dataset.state = 'locked';
      return;
    }
    try {
      await showPage();
      showLocked(false);
      page.dataset.state = 'open';
    } catch (e) {
      if (!e.locked) throw e;
      showLocked(true);
      page.dataset.state = 'locked';
    }
  }

  async function save(event) {
    event.preventDefault();
    const message = Dom.byId('hs-message');
    message.textContent = '';
    const body = pages[tab].body();
    if (body === null) {
      message.textContent = 'Some values need correcting.';
      return;
    }
    if (!Object.keys(body).length) {
      message.textContent = 'Nothing has changed.';
      return;
    }
    try {
      const text = await Api.host.text(pages[tab].save, body);
      const answer = Api.parsed(text);
      if (!(answer && answer.response === 'OK')) {
        message.textContent = 'Not saved: the service refused these values.';
        return;
      }
      await showPage();
      Dom.byId('hs-message').textContent = Api.saved(answer, reenterLabel);
    } catch (e) {
      if (e.locked) await load();
      message.textContent = 'Not saved: ' + e.message;
    }
  }

  function init() {
    Dom.byId('hs-unlock').addEventListener('submit', unlock);
    Dom.byId('hs-form').addEventListener('submit', save);
    for (const b of document.querySelectorAll('#hs-pages [role="tab"]'))
      b.addEventListener('click', () => {
        tab = b.dataset.host;
        Dom.byId('hs-message').textContent = '';
        load();
      });
  }

  return { init, load };
})();
