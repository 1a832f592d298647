// The settings pages: each page's values as its read gives them, edited in
// one form, and only the changed values sent to its save. Secret fields are
// write-only: the read says only whether one is set ("<key>_set"), and the
// field sends a value only when something is typed. A change of the before
// or after command needs the console password.
'use strict';

const Settings = (() => {
  const pages = {
    setting: { read: 'json_setting', save: 'saving_settings_tab_data' },
    expert: { read: 'json_expert', save: 'saving_expert_tab_data' },
    schedule: { read: 'json_schedule', save: 'saving_schedule_tab_data' },
    email: { read: 'json_email', save: 'saving_email_tab_data' },
  };
  const labels = {
    vault: 'Local vault folder', cache: 'Cache folder', logs: 'Log folder', cmdBefore: 'Command before the backup',
    cmdAfter: 'Command after the backup', local: 'Back up to the local vault', remote: 'Back up to the remote vault',
    compress: 'Compression level', SMTPServer: 'SMTP server', SMTPPort: 'SMTP port', SMTPAccount: 'SMTP account',
    SMTPPassword: 'SMTP password', fromEmail: 'From address', toEmail: 'To address', ccEmail: 'Copy to',
    threads: 'Transfer threads', retention: 'Keep deleted files (days)', versions: 'Versions kept',
    maxupload: 'Upload limit (KB/s)', delay: 'Start delay (minutes)',
  };
  const commandKeys = ['cmdBefore', 'cmdAfter'];
  let tab = 'setting', original = {}, fields = new Map();

  function labelOf(key) { return labels[key] || key; }

  function field(key, value, secret) {
    const id = 'st-' + key;
    let input;
    if (secret) {
      input = Dom.el('input', { id, type: 'password', autocomplete: 'new-password',
                                placeholder: value ? 'set (type to replace)' : 'not set' });
    } else if (typeof value === 'boolean') {
      input = Dom.el('input', { id, type: 'checkbox' });
      input.checked = value;
    } else {
      input = Dom.el('input', { id, type: typeof value === 'number' ? 'number' : 'text', autocomplete: 'off' });
      input.value = value === null ? '' : String(value);
    }
    const error = Dom.el('span', { class: 'field-error', id: id + '-error', 'aria-live': 'polite' });
    input.setAttribute('aria-describedby', error.id);
    fields.set(key, { input, error, secret, kind: secret ? 'string' : typeof value });
    return Dom.el('div', { class: 'row' }, Dom.el('label', { for: id, text: labelOf(key) }), input, error);
  }

  function render(answer) {
    const box = Dom.byId('st-fields');
    Dom.clear(box);
    fields = new Map();
    original = {};
    for (const [key, value] of Object.entries(answer)) {
      if (key.endsWith('_set') || (value !== null && typeof value === 'object')) continue;
      const secret = Object.prototype.hasOwnProperty.call(answer, key + '_set');
      original[key] = secret ? '' : value;
      box.append(field(key, secret ? Boolean(answer[key + '_set']) : value, secret));
    }
    Dom.byId('st-password-row').hidden = !commandKeys.some((k) => fields.has(k));
  }

  // The changed values, or null with the fields' messages shown.
  function changes() {
    const out = {};
    let valid = true;
    for (const [key, f] of fields) {
      f.error.textContent = '';
      let value;
      if (f.kind === 'boolean') value = f.input.checked;
      else if (f.kind === 'number') {
        if (!/^-?\d+$/.test(f.input.value.trim())) {
          f.error.textContent = 'Enter a whole number.';
          valid = false;
          continue;
        }
        value = Number(f.input.value.trim());
      } else value = f.input.value;
      if (f.secret ? value !== '' : value !== original[key]) out[key] = value;
    }
    const password = Dom.byId('st-console-password').value;
    if (commandKeys.some((k) => k in out)) {
      if (!password) {
        Dom.byId('st-message').textContent = 'Changing the before or after command needs the console password.';
        Dom.byId('st-console-password').focus();
        return null;
      }
      out.consolePassword = password;
    }
    return valid ? out : null;
  }

  async function save(event) {
    event.preventDefault();
    const message = Dom.byId('st-message');
    message.textContent = '';
    const changed = changes();
    if (changed === null) {
      if (!message.textContent) message.textContent = 'Some values need correcting.';
      return;
    }
    if (!Object.keys(changed).length) {
      message.textContent = 'Nothing has changed.';
      return;
    }
    try {
      const text = await Api.text(pages[tab].save, changed);
      const answer = Api.parsed(text);
      const ok = text.trim() === 'OK' || (answer && answer.response === 'OK');
      message.textContent = ok ? 'Saved.' : 'Not saved: the service refused these values.';
      if (ok) {
        Dom.byId('st-console-password').value = '';
        await load();
        message.textContent = Api.saved(answer, labelOf);
      }
    } catch (e) {
      message.textContent = 'Not saved: ' + e.message;
    }
  }

  function showTab() {
    for (const b of document.querySelectorAll('#page-settings [role="tab"]'))
      b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  }

  async function load() {
    showTab();
    const form = Dom.byId('st-form');
    delete form.dataset.shown;
    const shown = tab;
    render(await Api.json(pages[shown].read));
    form.dataset.shown = shown;
  }

  function init() {
    for (const b of document.querySelectorAll('#page-settings [role="tab"]'))
      b.addEventListener('click', () => {
        tab = b.dataset.tab;
        Dom.byId('st-message').textContent = '';
        load();
      });
    Dom.byId('st-form').addEventListener('submit', save);
  }

  return { init, load };
})();
