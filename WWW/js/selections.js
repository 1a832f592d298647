// The selections editor: for the day chosen, a tree of the computer's
// volumes and folders loaded one level at a time (large folders in pages),
// each entry with a check box that includes it ("+") or takes its own line
// out again (""); the snapshot writers (selection_writers.js); the day's
// list as the service reads it back; the whole file as text
// (selections_text.js); and the engine's test of the selections with its
// verdict.
'use strict';

const Selections = (() => {
  const pageSize = 200;
  const dayNames = ['Every day', 'Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday',
                    'Weekdays', 'Weekend'];
  const opNames = { 1: 'note', 2: 'include', 3: 'exclude', 4: 'exclude pattern', 5: 'include', 6: 'include (SQL)',
                    7: 'exclude (SQL)', 8: 'do not compress' };
  const codeNames = { '+': 'included', '-': 'excluded', '>': 'something below is included', 'v': 'included' };
  let day = 0;
  // The folders whose entries are shown: path -> function that re-reads their codes.
  let shownFolders = new Map();

  function withSlash(path) { return path.endsWith('/') ? path : path + '/'; }
  // The path a selection line names: a folder without its closing '/',
  // except a volume's root.
  function linePath(path) { return path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path; }

  function showCode(item, code) {
    const box = item.querySelector(':scope > .entry input');
    box.checked = code === '+' || code === 'v';
    box.indeterminate = code === '>';
    item.dataset.code = code;
    item.querySelector(':scope > .entry .state').textContent = codeNames[code] || '';
  }

  function included(code) { return code === '+' || code === 'v' || code === '!'; }

  // Is the entry's folder in the tree included for the day (by its own line
  // or one above it)?
  function parentIncluded(item) {
    const parent = item.parentElement.closest('li[role="treeitem"]');
    return Boolean(parent) && included(parent.dataset.code || '');
  }

  // The code that makes the box's new state true: a tick includes the entry,
  // or only takes its exclusion out where the folder above is included; an
  // untick takes the entry's own line out, or excludes it where the folder
  // above would still include it.
  function codeFor(item) {
    const code = item.dataset.code || '';
    if (!included(code)) return code === '-' && parentIncluded(item) ? '' : '+';
    return parentIncluded(item) ? '-' : '';
  }

  async function change(item) {
    const message = Dom.byId('sl-message');
    message.textContent = '';
    try {
      const answer = await Api.json('json_change_selection', {
        DaySelection: day, selection: linePath(item.dataset.path), SelectionCode: codeFor(item),
        type: item.dataset.type });
      if (answer.response !== 'PASS') message.textContent = 'The selection was not changed.';
    } catch (e) {
      message.textContent = 'The selection was not changed: ' + e.message;
    }
    await refresh();
  }

  function entryNode(entry) {
    const folder = entry.type !== '1';
    const item = Dom.el('li', { role: 'treeitem', 'data-path': entry.path, 'data-type': folder ? '0' : '1' });
    const box = Dom.el('input', { type: 'checkbox', 'aria-label': 'Back up ' + entry.path });
    box.addEventListener('change', () => change(item));
    const line = Dom.el('div', { class: 'entry' }, box);
    if (folder) {
      const toggle = Dom.el('button', { type: 'button', class: 'node', 'aria-expanded': 'false', text: '▸ ' + entry.label });
      line.append(toggle);
      const children = Dom.el('ul', { role: 'group', hidden: '' });
      item.append(line, children);
      let loaded = false;
      item.open = async () => {
        if (!loaded) { loaded = true; await loadFolder(entry.path, children); }
        toggle.setAttribute('aria-expanded', 'true');
        toggle.textContent = '▾ ' + entry.label;
        children.hidden = false;
      };
      toggle.addEventListener('click', async () => {
        if (toggle.getAttribute('aria-expanded') === 'true') {
          toggle.setAttribute('aria-expanded', 'false');
          toggle.textContent = '▸ ' + entry.label;
          children.hidden = true;
        } else {
          await item.open();
        }
      });
    } else {
      line.append(Dom.el('span', { class: 'file', text: entry.label }),
                  Dom.el('span', { class: 'muted', text: ' ' + (entry.bytes || '') }));
      item.append(line);
    }
    line.append(' ', Dom.el('span', { class: 'state muted' }));
    showCode(item, entry.code || '');
    return item;
  }

  function page(folder, offset, limit) {
    return Api.json('selection_tree_data', { DaySelection: day, FolderPath: withSlash(folder), offset, limit });
  }

  // The entries of a folder, a page at a time; "more" brings the next page.
  async function loadFolder(folder, list) {
    let offset = 0;
    async function more() {
      const answer = await page(folder, offset, pageSize);
      const old = list.querySelector(':scope > li.more');
      if (old) old.remove();
      for (const entry of answer.data || []) list.append(entryNode(entry));
      offset += pageSize;
      if (answer.more) {
        const button = Dom.el('button', { type: 'button', class: 'linklike', text: 'more…' });
        button.addEventListener('click', more);
        list.append(Dom.el('li', { class: 'more' }, button));
      }
      return Boolean(answer.more);
    }
    list.more = more;
    shownFolders.set(folder, async () => {
      if (!offset) return;
      const answer = await page(folder, 0, offset);
      const codes = new Map((answer.data || []).map((e) => [e.path, e.code || '']));
      for (const item of list.querySelectorAll(':scope > li[role="treeitem"]'))
        if (codes.has(item.dataset.path)) showCode(item, codes.get(item.dataset.path));
    });
    return more();
  }

  async function loadVolumes() {
    const tree = Dom.byId('sl-tree');
    Dom.clear(tree);
    shownFolders = new Map();
    const answer = await Api.json('json_loadtreeViewSelections', { DaySelection: day, category: 'Volumes' });
    for (const volume of answer.data || [])
      tree.append(entryNode({ label: volume.label, path: volume.path, type: '0', code: volume.code }));
  }

  async function showDayList() {
    const answer = await Api.json('json_selections', {});
    const slot = (answer.selection || []).find((d) => d.day === day);
    const list = Dom.byId('sl-list');
    Dom.clear(list);
    const entries = (slot ? slot.selection : []).filter((e) => e.op !== 1);
    for (const e of entries)
      list.append(Dom.el('li', {}, Dom.el('span', { class: 'muted', text: (opNames[e.op] || 'line') + ' ' }),
                         Dom.el('code', { text: e.sel })));
    if (!entries.length) list.append(Dom.el('li', { class: 'muted', text: 'Nothing selected for this day.' }));
    Dom.byId('sl-day-name').textContent = dayNames[day].toLowerCase();
  }

  // The codes of every shown folder, the writers, the day's list and the
  // text, as the file now has them.
  async function refresh() {
    for (const reread of shownFolders.values()) await reread();
    await showDayList();
    await SelectionWriters.load(day, refresh);
    await SelectionsText.load(false);
  }

  // Opens the folders down to path, loading further pages where needed.
  async function openPath(path) {
    const roots = [...Dom.byId('sl-tree').children].filter((li) => path.startsWith(withSlash(li.dataset.path)) ||
                                                                    withSlash(path) === withSlash(li.dataset.path));
    roots.sort((a, b) => b.dataset.path.length - a.dataset.path.length);
    let item = roots[0];
    while (item) {
      await item.open();
      if (withSlash(item.dataset.path) === withSlash(path)) break;
      const list = item.querySelector(':scope > ul');
      let next = null;
      for (;;) {
        next = [...list.querySelectorAll(':scope > li[role="treeitem"]')]
          .find((li) => withSlash(path).startsWith(withSlash(li.dataset.path)));
        if (next || !list.querySelector(':scope > li.more')) break;
        await list.more();
      }
      if (!next) return null;
      item = next;
      if (next.dataset.type === '1') break;
    }
    if (item) item.querySelector('input').focus();
    return item || null;
  }

  // What the test found, and each problem with the path it concerns.
  function showFindings(answer) {
    Dom.byId('sl-found').textContent = answer.found ? 'Found: ' + answer.found : '';
    const list = Dom.byId('sl-problems');
    Dom.clear(list);
    for (const p of answer.problems || []) {
      const item = Dom.el('li', {}, Dom.el('strong', { text: String(p.type || 'Problem') + ': ' }),
                          document.createTextNode(String(p.text || '')));
      if (p.path) item.append(' ', Dom.el('code', { text: String(p.path) }));
      list.append(item);
    }
    if (answer.more_problems > 0)
      list.append(Dom.el('li', { class: 'muted', text: 'and ' + Words.plural(answer.more_problems, 'more problem') }));
  }

  async function runTest() {
    const verdict = Dom.byId('sl-verdict');
    const button = Dom.byId('sl-test');
    showFindings({});
    button.disabled = true;
    verdict.className = '';
    verdict.textContent = 'Testing the selections…';
    try {
      const answer = await Api.json('selection_test', {});
      const passed = answer.response === 'Successful test selections';
      verdict.className = passed ? 'good' : 'error';
      verdict.textContent = answer.response === 'FAIL'
        ? 'The test did not run: a backup or restore may be running. Try again later.' : String(answer.response);
      showFindings(answer);
    } catch (e) {
      verdict.className = 'error';
      verdict.textContent = 'The test did not run: ' + e.message;
    } finally {
      button.disabled = false;
    }
  }

  async function load() {
    const tree = Dom.byId('sl-tree');
    delete tree.dataset.shown;
    await loadVolumes();
    await showDayList();
    await SelectionWriters.load(day, refresh);
    await SelectionsText.load(false);
    tree.dataset.shown = String(day);
  }

  function init() {
    const select = Dom.byId('sl-day');
    dayNames.forEach((name, i) => select.append(Dom.el('option', { value: String(i), text: name })));
    select.addEventListener('change', () => { day = Number(select.value); load(); });
    Dom.byId('sl-open').addEventListener('submit', async (event) => {
      event.preventDefault();
      const path = Dom.byId('sl-path').value.trim();
      const found = path.startsWith('/') ? await openPath(path) : null;
      Dom.byId('sl-message').textContent = found ? '' : 'No such folder: ' + path;
    });
    Dom.byId('sl-test').addEventListener('click', runTest);
    Dom.byId('sl-writers-probe').addEventListener('click', () => SelectionWriters.probe(day, refresh));
    SelectionsText.init(refresh);
  }

  return { init, load };
})();
