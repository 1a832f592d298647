// The settings pages: each page's values as its read gives them, edited in
// one form with the words of SettingsWords, and only the changed values sent
// to its save. Numbers the engine checks carry its range (json_value_bounds);
// a save the service refuses for a value out of range ({"response":"FAIL",
// "field":...,"allowed":...}) says so beside that value. Secret fields are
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
  // What runs a program or chooses where the service writes: changed only
  // with the console password.
  const commandKeys = ['cmdBefore', 'cmdAfter', 'vault', 'cache', 'logs', 'auxiliary'];
  let tab = 'setting', ranges = null, shown = [];
  // The fields of a tab left with changes not yet saved, kept as they were
  // edited until the tab is shown again: tab -> { nodes, shown }.
  const kept = {};

  const two = (n) => String(n).padStart(2, '0');
  const whole = (text) => /^-?\d+$/.test(text.trim());

  function timeText(hour, minute) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 ? two(hour) + ':' + two(minute) : '';
  }
  function dateText(day, month, year) {
    const d = new Date(Date.UTC(2000, month - 1, day));
    const valid = year >= 1 && year <= 9999 && d.getUTCMonth() === month - 1 && d.getUTCDate() === day;
    return valid ? String(year).padStart(4, '0') + '-' + two(month) + '-' + two(day) : '';
  }

  // The range of a number, in words and as the input's bounds.
  function rangeOf(entry) {
    const range = ranges && ranges[entry.field || entry.key];
    return range && Number.isInteger(range.low) ? range : null;
  }

  function numberInput(id, entry, value) {
    const input = Dom.el('input', { id, type: 'number', inputmode: 'numeric', step: '1', autocomplete: 'off' });
    const range = rangeOf(entry);
    if (range) {
      input.min = String(range.low);
      if (Number.isInteger(range.high)) input.max = String(range.high);
    }
    input.value = String(value);
    return input;
  }

  function switchInput(id, on) {
    const input = Dom.el('input', { id, type: 'checkbox', role: 'switch', class: 'switch' });
    input.checked = on;
    return input;
  }

  // The entry's control and how it reads: value() gives the entry's keys
  // and values, or a text that says what to correct.
  function control(id, entry, answer, secret) {
    const v = answer[entry.key];
    switch (secret ? 'secret' : entry.kind) {
      case 'secret': {
        const input = Dom.el('input', { id, type: 'password', autocomplete: 'new-password',
                                        placeholder: answer[entry.key + '_set'] ? 'set (type to replace)' : 'not set' });
        return { node: input, focus: input, state: () => input.value, value: () => ({ [entry.key]: input.value }) };
      }
      case 'switch': {
        const input = switchInput(id, v === true || Number(v) !== 0);
        return { node: input, focus: input, state: () => input.checked, value: () => ({ [entry.key]: input.checked ? 1 : 0 }) };
      }
      case 'number': {
        const input = numberInput(id, entry, v);
        return { node: input, focus: input, state: () => input.value.trim(),
                 value: () => whole(input.value) ? { [entry.key]: Number(input.value.trim()) } : 'Enter a whole number.' };
      }
      case 'choice': {
        const select = Dom.el('select', { id });
        const options = entry.options.some(([n]) => n === v) ? entry.options : entry.options.concat([[v, 'Other (' + v + ')']]);
        for (const [n, words] of options) select.append(Dom.el('option', { value: String(n), text: words }));
        select.value = String(v);
        return { node: select, focus: select, state: () => select.value, value: () => ({ [entry.key]: Number(select.value) }) };
      }
      case 'bits': {
        const box = Dom.el('div', { id, class: 'bits', role: 'group' });
        const boxes = entry.options.map(([bit, words]) => {
          const input = switchInput(id + '-' + bit, (Number(v) & bit) !== 0);
          box.append(Dom.el('label', { class: 'bit' }, input, ' ' + words));
          return [bit, input];
        });
        const mask = entry.options.reduce((m, [bit]) => m | bit, 0);
        const state = () => boxes.reduce((n, [bit, input]) => n | (input.checked ? bit : 0), Number(v) & ~mask);
        return { node: box, focus: boxes[0][1], state, value: () => ({ [entry.key]: state() }) };
      }
      case 'time': {
        const [h, m] = entry.keys;
        const input = Dom.el('input', { id, type: 'time', step: '60' });
        input.value = timeText(answer[h], answer[m]);
        const value = () => {
          const t = /^(\d\d):(\d\d)/.exec(input.value);
          return t ? { [h]: Number(t[1]), [m]: Number(t[2]) } : 'Enter a time.';
        };
        return { node: input, focus: input, state: () => input.value, value };
      }
      case 'date': {
        const [d, mo, y] = entry.keys;
        const input = Dom.el('input', { id, type: 'date', min: '0001-01-01', max: '9999-12-31' });
        input.value = dateText(answer[d], answer[mo], answer[y]);
        const value = () => {
          const t = /^(\d{4})-(\d\d)-(\d\d)$/.exec(input.value);
          return t ? { [d]: Number(t[3]), [mo]: Number(t[2]), [y]: Number(t[1]) } : 'Enter a date.';
        };
        return { node: input, focus: input, state: () => input.value, value };
      }
      case 'shown': {
        const text = Dom.el('output', { id, text: String(entry.words ? entry.words(v) : v) });
        return { node: text, focus: null, state: () => String(v), value: () => ({}) };
      }
      default: {
        const input = Dom.el('input', { id, type: 'text', autocomplete: 'off' });
        input.value = v === null ? '' : String(v);
        return { node: input, focus: input, state: () => input.value, value: () => ({ [entry.key]: input.value }) };
      }
    }
  }

  function row(entry, answer) {
    const id = 'st-' + entry.key;
    const secret = Object.prototype.hasOwnProperty.call(answer, entry.key + '_set');
    const c = control(id, entry, answer, secret);
    const range = entry.kind === 'number' ? rangeOf(entry) : null;
    const words = [entry.help || '', range ? 'Allowed: ' + SettingsWords.allowed('[' + range.low + '..' +
                                                  (Number.isInteger(range.high) ? range.high : '') + ']') + '.' : '']
      .filter(Boolean).join(' ');
    const help = Dom.el('small', { class: 'help', id: id + '-help', text: words });
    const error = Dom.el('span', { class: 'field-error', id: id + '-error', 'aria-live': 'polite' });
    if (c.focus) c.focus.setAttribute('aria-describedby', help.id + ' ' + error.id);
    const label = entry.kind === 'bits' ? Dom.el('span', { class: 'label', id: id + '-label', text: entry.label })
                                        : Dom.el('label', { for: id, text: entry.label });
    if (entry.kind === 'bits') c.node.setAttribute('aria-labelledby', label.id);
    shown.push({ entry, secret, error, original: c.state(), ...c });
    return Dom.el('div', { class: 'row setting ' + (secret ? 'text' : entry.kind), 'data-key': entry.key },
                  label, c.node, help, error);
  }

  function render(answer) {
    const box = Dom.byId('st-fields');
    Dom.clear(box);
    shown = [];
    for (const entry of SettingsWords.entries(tab, answer)) box.append(row(entry, answer));
    Dom.byId('st-password-row').hidden = !shown.some((f) => commandKeys.includes(f.entry.key));
  }

  // The changed values, or null with the fields' messages shown.
  function changes() {
    const out = {};
    let valid = true;
    for (const f of shown) {
      f.error.textContent = '';
      const changed = f.secret ? f.state() !== '' : f.state() !== f.original;
      if (!changed) continue;
      const value = f.value();
      if (typeof value === 'string') {
        f.error.textContent = value;
        valid = false;
      } else Object.assign(out, value);
    }
    const password = Dom.byId('st-console-password').value;
    if (commandKeys.some((k) => k in out)) {
      if (!password) {
        Dom.byId('st-message').textContent =
          'Changing the before or after command or a folder needs the console password.';
        Dom.byId('st-console-password').focus();
        return null;
      }
      out.consolePassword = password;
    }
    return valid ? out : null;
  }

  // The value a refused save names ("compression", "monfrihr"), beside its
  // field; the form's message says it too.
  function showRefusal(answer) {
    const f = shown.find((s) => [s.entry.field, s.entry.key].concat(s.entry.keys || []).includes(answer.field));
    const words = SettingsWords.allowed(answer.allowed);
    const must = words ? 'must be ' + words : 'is out of range';
    if (!f) return 'Not saved: ' + answer.field + ' ' + must + '.';
    f.error.textContent = 'Must be ' + (words || 'within range') + '.';
    if (f.focus) f.focus.focus();
    return 'Not saved: ' + f.entry.label + ' ' + must + '.';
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
      if (!ok) {
        message.textContent = answer && answer.field ? showRefusal(answer)
                                                     : 'Not saved: the service refused these values.';
        return;
      }
      Dom.byId('st-console-password').value = '';
      await load();
      message.textContent = Api.saved(answer, SettingsWords.labelOf);
    } catch (e) {
      message.textContent = 'Not saved: ' + e.message;
    }
  }

  function edited() {
    return shown.some((f) => (f.secret ? f.state() !== '' : f.state() !== f.original));
  }

  // Leaving a tab keeps its unsaved changes (and says so); a tab left
  // without changes is read afresh when it is shown again.
  function leaveTab() {
    if (!edited()) {
      delete kept[tab];
      return '';
    }
    kept[tab] = { nodes: [...Dom.byId('st-fields').childNodes], shown };
    return 'Your changes on the previous tab are kept, not saved: go back to it to save them.';
  }

  function showTab() {
    for (const b of document.querySelectorAll('#page-settings [role="tab"]'))
      b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  }

  async function load() {
    showTab();
    const form = Dom.byId('st-form');
    delete form.dataset.shown;
    const current = tab;
    if (!ranges) ranges = await Api.json('json_value_bounds');
    if (kept[current]) {
      const box = Dom.byId('st-fields');
      Dom.clear(box);
      box.append(...kept[current].nodes);
      shown = kept[current].shown;
      delete kept[current];
      Dom.byId('st-password-row').hidden = !shown.some((f) => commandKeys.includes(f.entry.key));
      Dom.byId('st-message').textContent = 'Your changes on this tab are not saved yet.';
    } else {
      render(await Api.json(pages[current].read));
    }
    form.dataset.shown = current;
  }

  function init() {
    for (const b of document.querySelectorAll('#page-settings [role="tab"]'))
      b.addEventListener('click', () => {
        const note = leaveTab();
        tab = b.dataset.tab;
        Dom.byId('st-message').textContent = note;
        load();
      });
    Dom.byId('st-form').addEventListener('submit', save);
  }

  return { init, load };
})();
