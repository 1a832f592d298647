// The restore browser: the computers with backups, a tree of their folders
// loaded one level at a time (large folders in pages), the files of a folder
// with their versions, a search that opens its match in the tree, a
// selection that may span folders, and the restore itself into a folder
// that is shown literally before it starts.
'use strict';

const Restore = (() => {
  const pageSize = 200;
  // The newest version of each selected entry: versions backed up after this.
  const everything = '1980;01;01+00:00:00';
  let computer = '';
  let search = { text: '', offset: 0 };
  let files = { dirID: '', path: '', offset: 0 };
  const selection = new Map();  // path -> { path, recurse }

  function body(extra) { return Object.assign({ computer }, extra); }

  function withSlash(path) { return path.endsWith('/') ? path : path + '/'; }
  function plain(path) { return path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path; }

  // --- selection and start ---
  function showSelection() {
    const list = Dom.byId('rs-selection');
    Dom.clear(list);
    for (const entry of selection.values()) {
      const remove = Dom.el('button', { type: 'button', class: 'linklike', text: 'remove',
                                        'aria-label': 'Remove ' + entry.path });
      remove.addEventListener('click', () => { selection.delete(entry.path); showSelection(); });
      list.append(Dom.el('li', {}, entry.path + (entry.recurse ? ' (with everything below)' : '') + ' ', remove));
    }
    if (!selection.size) list.append(Dom.el('li', { class: 'muted', text: 'Nothing selected yet.' }));
    showDestination();
  }

  function select(path, recurse) {
    selection.set(path, { path, recurse: recurse ? 1 : 0 });
    showSelection();
  }

  function showDestination() {
    const destination = Dom.byId('rs-destination').value;
    const first = selection.values().next().value;
    const shown = destination && first ? plain(destination) + first.path : destination;
    Dom.byId('rs-destination-shown').textContent = shown || '(no folder given)';
    Dom.byId('rs-start-button').disabled = !destination || !selection.size;
  }

  // What the restore's session recorded: the service answers once the
  // engine has ended, so the session holds the restore's result.
  async function outcome(destination, session) {
    const answer = await Api.json('json_overview_detail');
    const run = (answer.detail || []).find((s) => String(s.SessionId) === session);
    const into = 'The restore into ' + destination;
    if (!run) return into + ' ran, but its session was not found. See the overview for its result.';
    if (run.color === 1) return into + ' completed.';
    const errors = Number(run.errors) || 0;
    if (run.color === 2)
      return into + ' completed with warnings (' + errors + '): ' + run.result + '. See its log in the overview.';
    return into + ' failed: ' + run.result + '. See its log in the overview.';
  }

  async function start(event) {
    event.preventDefault();
    const message = Dom.byId('rs-message');
    const destination = Dom.byId('rs-destination').value;
    if (!destination.startsWith('/')) {
      message.textContent = 'Give the destination as a full path, starting with "/".';
      return;
    }
    Dom.byId('rs-start-button').disabled = true;
    message.textContent = 'Restoring into ' + destination + ' …';
    try {
      const answer = await Api.json('restore_files_folders', body({
        destination, RestoreList: [...selection.values()], OverWrite: Dom.byId('rs-overwrite').checked,
        RestoreDate: false, RestoreType: true, AllVersion: false, date: everything }));
      message.textContent = answer.response === 'OK' && answer.session_id
        ? await outcome(destination, String(answer.session_id))
        : 'The restore did not run: ' + (answer.detail || 'the service refused it') + '.';
    } catch (e) {
      message.textContent = 'The restore could not be started: ' + e.message;
    } finally {
      showDestination();
    }
  }

  // --- files and versions ---
  function fileItem(name, versions) {
    const path = withSlash(files.path) + name;
    const add = Dom.el('button', { type: 'button', class: 'linklike', text: 'select', 'aria-label': 'Select ' + path });
    add.addEventListener('click', () => select(path, false));
    const list = Dom.el('ul', { class: 'versions' });
    for (const v of versions)
      list.append(Dom.el('li', { text: v.byte + ', modified ' + v.date + ', backed up ' + v.BackupDate }));
    return Dom.el('li', { 'data-path': path }, Dom.el('strong', { text: name }), ' ',
                  Dom.el('span', { class: 'muted', text: versions.length + (versions.length === 1 ? ' version' : ' versions') }),
                  ' ', add, list);
  }

  async function loadFiles(more) {
    const answer = await Api.json('json_restore_files', body({ dirID: files.dirID, FolderPath: files.path,
                                                               offset: files.offset, limit: pageSize }));
    const list = Dom.byId('rs-files');
    if (!more) Dom.clear(list);
    const byName = new Map();
    for (const f of answer.TreeData || []) {
      if (!byName.has(f.label)) byName.set(f.label, []);
      byName.get(f.label).push(f);
    }
    for (const [name, versions] of [...byName.entries()].sort((a, b) => a[0].localeCompare(b[0])))
      list.append(fileItem(name, versions));
    files.offset += pageSize;
    Dom.byId('rs-files-more').hidden = !answer.more;
    Dom.byId('rs-files-note').textContent = (answer.numFiles || 0) + ' versions in ' + files.path;
  }

  function showFolder(dirID, path) {
    files = { dirID, path: plain(path), offset: 0 };
    Dom.byId('rs-files-title').textContent = 'Files in ' + files.path;
    return loadFiles(false);
  }

  // --- the tree ---
  function treeNode(folder) {
    const label = folder.label || folder.path;
    const toggle = Dom.el('button', { type: 'button', class: 'node', 'aria-expanded': 'false', text: '▸ ' + label });
    const item = Dom.el('li', { role: 'treeitem', 'data-path': withSlash(folder.path), 'data-dirid': folder.dirID }, toggle);
    const pick = Dom.el('button', { type: 'button', class: 'linklike', text: 'select folder',
                                    'aria-label': 'Select folder ' + folder.path });
    pick.addEventListener('click', () => select(plain(folder.path), true));
    item.append(pick);
    const children = Dom.el('ul', { role: 'group' });
    item.append(children);
    let loaded = false, offset = 0;
    async function loadChildren() {
      const answer = await Api.json('json_restore_folders', body({ dirID: String(folder.dirID), offset, limit: pageSize }));
      for (const child of answer.TreeData || []) children.append(treeNode(child));
      offset += pageSize;
      const old = children.querySelector(':scope > li.more');
      if (old) old.remove();
      if (answer.more) {
        const more = Dom.el('button', { type: 'button', class: 'linklike', text: 'more folders…' });
        more.addEventListener('click', loadChildren);
        children.append(Dom.el('li', { class: 'more' }, more));
      }
    }
    item.open = async () => {
      if (!loaded) { loaded = true; await loadChildren(); }
      toggle.setAttribute('aria-expanded', 'true');
      toggle.textContent = '▾ ' + label;
      children.hidden = false;
      for (const b of Dom.byId('rs-tree').querySelectorAll('button.node[aria-current]')) b.removeAttribute('aria-current');
      toggle.setAttribute('aria-current', 'true');
      await showFolder(String(folder.dirID), folder.path);
    };
    toggle.addEventListener('click', async () => {
      if (toggle.getAttribute('aria-expanded') === 'true' && toggle.getAttribute('aria-current') === 'true') {
        toggle.setAttribute('aria-expanded', 'false');
        toggle.textContent = '▸ ' + label;
        children.hidden = true;
      } else {
        await item.open();
      }
    });
    return item;
  }

  // Opens the folders down to path, one level at a time, as the tree loads.
  async function openPath(path) {
    let level = Dom.byId('rs-tree');
    let opened = null;
    for (;;) {
      const next = [...level.querySelectorAll(':scope > li[role="treeitem"]')]
        .find((li) => path.startsWith(li.dataset.path));
      if (!next) break;
      await next.open();
      opened = next;
      level = next.querySelector(':scope > ul');
    }
    if (opened) opened.querySelector('button.node').focus();
    return opened;
  }

  async function loadTree() {
    const tree = Dom.byId('rs-tree');
    Dom.clear(tree);
    Dom.clear(Dom.byId('rs-files'));
    if (!computer) return;
    const answer = await Api.json('json_restore_tree', body({}));
    if (answer.DefaultPath && !Dom.byId('rs-destination').value) Dom.byId('rs-destination').value = answer.DefaultPath;
    for (const root of answer.TreeData || []) tree.append(treeNode(root));
    showDestination();
  }

  // --- search ---
  async function runSearch(more) {
    const answer = await Api.json('json_restore_search', body({ contains: search.text, offset: search.offset, limit: 50 }));
    const list = Dom.byId('rs-results');
    if (!more) Dom.clear(list);
    for (const match of answer.LIST || []) {
      const folder = match.type === '0' || match.type === 0;
      const open = Dom.el('button', { type: 'button', class: 'linklike', text: match.path });
      open.addEventListener('click', () => openMatch(match.path, folder));
      list.append(Dom.el('li', {}, open));
    }
    if (!more && !(answer.LIST || []).length) list.append(Dom.el('li', { class: 'muted', text: 'Nothing found.' }));
    search.offset += 50;
    Dom.byId('rs-results-more').hidden = !answer.more;
  }

  async function openMatch(path, folder) {
    const parent = folder ? path : path.slice(0, path.lastIndexOf('/') + 1);
    await openPath(parent);
    if (folder) return;
    const name = path.slice(path.lastIndexOf('/') + 1);
    const item = [...Dom.byId('rs-files').children].find((li) => li.dataset.path === withSlash(files.path) + name);
    if (item) {
      item.scrollIntoView({ block: 'nearest' });
      item.querySelector('button').focus();
    }
  }

  async function loadComputers() {
    const answer = await Api.json('json_restore_computers', {});
    const box = Dom.byId('rs-computer');
    Dom.clear(box);
    for (const c of answer.RestoreComputers || []) box.append(Dom.el('option', { value: c.computer, text: c.computer }));
    computer = box.value;
    await loadTree();
  }

  function init() {
    Dom.byId('rs-computer').addEventListener('change', (e) => { computer = e.target.value; loadTree(); });
    Dom.byId('rs-search-form').addEventListener('submit', (e) => {
      e.preventDefault();
      search = { text: Dom.byId('rs-search').value, offset: 0 };
      runSearch(false);
    });
    Dom.byId('rs-results-more').addEventListener('click', () => runSearch(true));
    Dom.byId('rs-files-more').addEventListener('click', () => loadFiles(true));
    Dom.byId('rs-destination').addEventListener('input', showDestination);
    Dom.byId('rs-start').addEventListener('submit', start);
    showSelection();
  }

  return { init, load: loadComputers };
})();
