// The snapshot writers on the selections page: each writer that a writer
// description names (from the engine's inventory vss.db), with a check box
// that includes it for the day ("+ $VSS:\<writer>") or takes its line out
// again, and its files, largest first, each with what the day's selections
// make of it.
'use strict';

const SelectionWriters = (() => {
  const root = '$VSS:\\';
  const codeNames = { '+': 'included', v: 'included', '-': 'excluded', X: 'excluded', x: 'excluded' };

  function fileNode(file) {
    return Dom.el('li', { role: 'treeitem', 'data-path': file.path, 'data-code': file.code || '' },
                  Dom.el('span', { class: 'file', text: file.path }),
                  Dom.el('span', { class: 'muted', text: ' ' + (file.bytes || '') + ' ' + (codeNames[file.code] || '') }));
  }

  function writerNode(writer, day, changed) {
    const path = root + writer.label;
    const item = Dom.el('li', { role: 'treeitem', 'data-path': path, 'data-code': writer.code || '' });
    const box = Dom.el('input', { type: 'checkbox', 'aria-label': 'Back up the writer ' + writer.label });
    box.checked = writer.code === '+';
    const toggle = Dom.el('button', { type: 'button', class: 'node', 'aria-expanded': 'false',
                                      text: '▸ ' + writer.label + ' (' + (writer.bytes || '0 B') + ')' });
    const files = Dom.el('ul', { role: 'group', hidden: '' });
    item.append(Dom.el('div', { class: 'entry' }, box, toggle, ' ',
                       Dom.el('span', { class: 'state muted', text: codeNames[writer.code] || '' })), files);
    box.addEventListener('change', async () => {
      box.disabled = true;
      const message = Dom.byId('sl-writers-message');
      message.textContent = '';
      try {
        const answer = await Api.json('json_change_selection', {
          DaySelection: day, selection: path, SelectionCode: box.checked ? '+' : '', type: '6' });
        if (answer.response !== 'PASS') message.textContent = 'The selection was not changed.';
      } catch (e) {
        message.textContent = 'The selection was not changed: ' + e.message;
      }
      await changed();
    });
    toggle.addEventListener('click', async () => {
      const open = toggle.getAttribute('aria-expanded') === 'true';
      toggle.setAttribute('aria-expanded', String(!open));
      toggle.textContent = (open ? '▸ ' : '▾ ') + toggle.textContent.slice(2);
      files.hidden = open;
      if (open || files.dataset.loaded) return;
      const answer = await Api.json('json_loadtreeViewSelections_vss', { DaySelection: day, FolderPath: path });
      for (const file of answer.data || []) files.append(fileNode(file));
      files.dataset.loaded = 'yes';
    });
    return item;
  }

  // The writers for the day; changed() runs after a writer's line changed.
  async function load(day, changed) {
    const list = Dom.byId('sl-writers');
    const message = Dom.byId('sl-writers-message');
    delete list.dataset.shown;
    const answer = await Api.json('json_loadtreeViewSelections_vss', { DaySelection: day, FolderPath: root });
    Dom.clear(list);
    if (!Array.isArray(answer.data)) message.textContent = 'The list of writers could not be read.';
    else if (!answer.data.length) message.textContent = 'No writer is described on this computer.';
    else message.textContent = '';
    for (const writer of answer.data || []) list.append(writerNode(writer, day, changed));
    list.dataset.shown = String(day);
  }

  // The engine looks for writers again; then the list is read afresh.
  async function probe(day, changed) {
    const button = Dom.byId('sl-writers-probe');
    button.disabled = true;
    Dom.byId('sl-writers-message').textContent = 'Looking for writers…';
    try {
      const answer = Api.parsed(await Api.text('refresh_vss', {}));
      await load(day, changed);
      if (!answer || answer.response !== 'OK') Dom.byId('sl-writers-message').textContent = 'The engine could not look for writers.';
    } catch (e) {
      Dom.byId('sl-writers-message').textContent = 'The engine could not look for writers: ' + e.message;
    } finally {
      button.disabled = false;
    }
  }

  return { load, probe };
})();
