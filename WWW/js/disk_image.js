// The disk image page: whether an image is made, on which days, where it
// goes and which volumes go with the system volume. The days are kept in
// the selections file by the service; the page sends every day's mark.
'use strict';

const DiskImage = (() => {
  const days = [['everyday', 'Every day'], ['weekdays', 'Weekdays'], ['weekend', 'Weekend'], ['sunday', 'Sunday'],
                ['monday', 'Monday'], ['tuesday', 'Tuesday'], ['wednesday', 'Wednesday'], ['thursday', 'Thursday'],
                ['friday', 'Friday'], ['saturday', 'Saturday']];
  let volumes = [];

  function check(id, label, checked) {
    const box = Dom.el('input', { type: 'checkbox', id });
    box.checked = Boolean(checked);
    return Dom.el('label', { class: 'check', for: id }, box, ' ' + label);
  }

  function render(answer) {
    Dom.byId('di-do').checked = answer.doWDI === 1;
    Dom.byId('di-tool').hidden = answer.WDI_verifier === true;
    const dayBox = Dom.byId('di-days');
    Dom.clear(dayBox);
    for (const [key, label] of days) dayBox.append(check('di-day-' + key, label, answer[key]));
    Dom.byId('di-dest').value = answer.WDIdest || '';
    const list = Dom.byId('di-dest-list');
    Dom.clear(list);
    for (const d of answer.Drives || []) list.append(Dom.el('option', { value: d.name, label: d.name + ' (' + d.free_size + ' free)' }));
    volumes = answer.Disks_to_image || [];
    const box = Dom.byId('di-volumes');
    Dom.clear(box);
    volumes.forEach((v, i) => {
      const note = v.type + (v.size ? ', ' + v.size : '');
      box.append(Dom.el('li', {}, check('di-volume-' + i, v.name + ' ' + note, v.selected)));
    });
    if (!volumes.length) box.append(Dom.el('li', { class: 'muted', text: 'No local volumes found.' }));
  }

  async function load() {
    const form = Dom.byId('di-form');
    delete form.dataset.shown;
    render(await Api.json('json_image_state'));
    form.dataset.shown = 'yes';
  }

  async function save(event) {
    event.preventDefault();
    const message = Dom.byId('di-message');
    const body = { doWDI: Dom.byId('di-do').checked ? 1 : 0, WDIdest: Dom.byId('di-dest').value.trim() };
    for (const [key] of days) body[key] = Dom.byId('di-day-' + key).checked ? 1 : 0;
    const password = Dom.byId('di-console-password').value;
    if (password) body.consolePassword = password;
    body.Disks_to_image = volumes.map((v, i) => ({ name: v.name, selected: Dom.byId('di-volume-' + i).checked ? 1 : 0 }));
    message.textContent = '';
    try {
      const text = await Api.text('saving_disk_image_tab_data', body);
      const answer = Api.parsed(text);
      if (!(text.trim() === 'OK' || (answer && answer.response === 'OK'))) {
        message.textContent = answer && answer.field
          ? 'Not saved: ' + answer.field + ' must be ' + answer.allowed + '.'
          : 'Not saved: the service refused these values (a change of the imaging needs the console password).';
        return;
      }
      Dom.byId('di-console-password').value = '';
      await load();
      message.textContent = 'Saved.';
    } catch (e) {
      message.textContent = 'Not saved: ' + e.message;
    }
  }

  function init() { Dom.byId('di-form').addEventListener('submit', save); }

  return { init, load };
})();
