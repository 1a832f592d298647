// The restore browser: the computers with backups, a tree of their folders
// loaded one level at a time (large folders in pages), the files of a folder
// in a list that holds only the rows in view (file_list.js) with a filter
// the service applies, a search that opens its match in the tree, a
// selection that may span folders with a version chosen per file or a point
// in time for the rest, and the restore itself into a folder that is shown
// literally before it starts.
'use strict';

const Restore = (() => {
  const pageSize = 200;
  // The newest version of each selected entry: versions backed up after this.
  const everything = '1980;01;01+00:00:00';
  let computer = '';
  let search = { text: '', offset: 0 };
  let files = { dirID: '' };
  // The newest load of the tree and the newest search: an answer that comes
  // after a newer one was asked for says nothing of what is on screen, and
  // neither does its failure.
  let treeLoads = 0, searches = 0;
  // path -> { path, recurse, until, version }: until is the restore date of a
  // chosen version ('' for the newest or the point in time), version its words.
  const selection = new Map();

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
      const what = entry.recurse ? ' (with everything below)' : entry.version ? ' (' + entry.version + ')' : '';
      list.append(Dom.el('li', {}, entry.path + what + ' ', remove));
    }
    if (!selection.size) list.append(Dom.el('li', { class: 'muted', text: 'Nothing selected yet.' }));
    showDestination();
  }

  function select(path, recurse, until, version) {
    selection.set(path, { path, recurse: recurse ? 1 : 0, until: until || '', version: version || '' });
    showSelection();
  }

  function showDestination() {
    const destination = Dom.byId('rs-destination').value;
    const first = selection.values().next().value;
    const shown = destination && first ? plain(destination) + first.path : destination;
    Dom.byId('rs-destination-shown').textContent = shown || '(no folder given)';
    Dom.byId('rs-start-button').disabled = !destination || !selection.size;
  }

  // The restore date of "as it was at" a moment given as YYYY-MM-DDTHH:MM[:SS]:
  // the versions backed up before the next second. '' when it is no moment.
  function dateAfter(moment) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(moment || '');
    if (!m) return '';
    const t = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) + 1000);
    const two = (n) => String(n).padStart(2, '0');
    return t.getUTCFullYear() + '-' + two(t.getUTCMonth() + 1) + '-' + two(t.getUTCDate()) + '+' +
      two(t.getUTCHours()) + ':' + two(t.getUTCMinutes()) + ':' + two(t.getUTCSeconds());
  }

  // The selection in runs of one restore date each: the chosen versions by
  // their own date, the rest by the point in time or as the newest.
  function runs() {
    const pointInTime = Dom.byId('rs-when-moment').checked ? dateAfter(Dom.byId('rs-moment').value) : '';
    const byDate = new Map();
    for (const entry of selection.values()) {
      const until = entry.until || pointInTime;
      if (!byDate.has(until)) byDate.set(until, []);
      byDate.get(until).push({ path: entry.path, recurse: entry.recurse });
    }
    return byDate;
  }

  // Why the files of a restore were not written, from the messages its
  // session recorded: the first cause found, in words.
  function causeOf(messages, pointInTime) {
    const errors = messages.filter((m) => m.type !== 'Warning').map((m) => String(m.message || ''));
    if (errors.some((m) => /^Nothing was restored: no backed-up file matches/.test(m)))
      return pointInTime ? 'no version of the selection was backed up by that time'
                         : 'no backed-up file matches the selection';
    if (errors.some((m) => /^Nothing was restored: the catalogue holds no backed-up files/.test(m)))
      return 'this computer\'s catalogue holds no backed-up files';
    const first = errors.find((m) => m);
    return first ? Words.cause(first) : '';
  }

  // What the restore's session recorded, from its own figures: the service
  // answers once the engine has ended, so the session holds the restore's
  // result. [state, words]: "passed" only when every selected file was
  // written.
  async function outcome(destination, session, pointInTime, overwrite) {
    const answer = await Api.json('json_overview_detail');
    const run = (answer.detail || []).find((s) => String(s.SessionId) === session);
    const into = ' into ' + destination;
    if (!run) return ['failed', 'The restore' + into + ' ran, but its session was not found. See the overview.'];
    const selected = Number(run.selected_files) || 0, restored = Number(run.files) || 0;
    const messages = (await Api.json('monitor_errors', { session_id: session })).errors || [];
    const failedFiles = messages.filter((m) => m.type === 'Error' && m.path).length;
    // Without "Overwrite" a file that is there already is kept, and says
    // so only in the log: the files neither restored nor failed.
    const missing = Math.max(0, selected - restored - failedFiles);
    const kept = overwrite ? 0 : missing;
    if (run.color === 1 && restored === selected)
      return ['passed', 'The restore' + into + ' completed.'];
    const cause = causeOf(messages, pointInTime);
    // Every file written, with errors of their own (a mode or an owner).
    if (selected > 0 && restored === selected)
      return ['warned', 'The restore' + into + ' completed with problems: ' + (cause || 'see its log') +
                        '. See its log in the overview.'];
    const causes = [];
    if (kept > 0) causes.push(Words.plural(kept, 'file') + ' kept because ' + (kept === 1 ? 'it exists' : 'they exist') +
                              ' (choose "Overwrite" to replace them)');
    if (cause && (failedFiles > 0 || restored + kept < selected || !causes.length)) causes.push(cause);
    const why = causes.join('; ') || 'the restore ' + Words.result(run.result, Number(run.error_count) || 0,
                                                                    Number(run.warning_count) || 0);
    const said = restored === 0 ? 'Nothing was restored' + into + ': ' + why
                                : restored + ' of ' + Words.plural(selected, 'file') + ' restored' + into + ': ' + why;
    return ['failed', said + '. See its log in the overview.'];
  }

  // One restore run through the service: its state and outcome in words.
  async function restoreRun(destination, list, until) {
    const dates = until ? { RestoreType: false, date: until } : { RestoreType: true, date: everything };
    const answer = await Api.json('restore_files_folders', body(Object.assign({
      destination, RestoreList: list, OverWrite: Dom.byId('rs-overwrite').checked,
      RestoreDate: false, AllVersion: false }, dates)));
    return answer.response === 'OK' && answer.session_id
      ? outcome(destination, String(answer.session_id), Boolean(until), Dom.byId('rs-overwrite').checked)
      : ['failed', 'The restore did not run: ' + (answer.detail || 'the service refused it') + '.'];
  }

  // The message under the start button, coloured by its state.
  function say(state, text) {
    const message = Dom.byId('rs-message');
    message.dataset.state = state;
    message.className = state ? 'verdict ' + state : '';
    message.textContent = text;
  }

  async function start(event) {
    event.preventDefault();
    const destination = Dom.byId('rs-destination').value;
    if (!destination.startsWith('/')) {
      say('', 'Give the destination as a full path, starting with "/".');
      return;
    }
    if (Dom.byId('rs-when-moment').checked && !dateAfter(Dom.byId('rs-moment').value)) {
      say('', 'Give the date and time to restore the files as they were then.');
      return;
    }
    Dom.byId('rs-start-button').disabled = true;
    say('running', 'Restoring into ' + destination + ' …');
    const said = [];
    let state = 'passed';
    try {
      for (const [until, list] of runs()) {
        const [runState, text] = await restoreRun(destination, list, until);
        if (runState === 'failed' || (runState === 'warned' && state === 'passed')) state = runState;
        said.push(text);
      }
      say(state, said.join('\n'));
    } catch (e) {
      said.push('The restore could not be started: ' + e.message);
      say('failed', said.join('\n'));
    } finally {
      showDestination();
    }
  }

  // --- files and versions ---
  function fetchNames(offset, limit, contains) {
    return Api.json('json_restore_files', body({ dirID: files.dirID, byName: true, offset, limit, contains }));
  }

  function showFolder(dirID, path) {
    files = { dirID };
    Dom.byId('rs-files-title').textContent = 'Files in ' + plain(path);
    Dom.byId('rs-filter').value = '';
    return FileList.show(plain(path), '');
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
    const group = Dom.el('ul', { role: 'group' });
    item.append(group);
    let loaded = false, offset = 0;
    async function loadChildren() {
      const answer = await Api.json('json_restore_folders', body({ dirID: String(folder.dirID), offset, limit: pageSize }));
      for (const child of answer.TreeData || []) group.append(treeNode(child));
      offset += pageSize;
      const old = group.querySelector(':scope > li.more');
      if (old) old.remove();
      if (answer.more) {
        const more = Dom.el('button', { type: 'button', class: 'linklike', text: 'more folders…' });
        more.addEventListener('click', loadChildren);
        group.append(Dom.el('li', { class: 'more' }, more));
      }
    }
    item.open = async () => {
      const listing = loaded ? null : loadChildren();
      loaded = true;
      toggle.setAttribute('aria-expanded', 'true');
      toggle.textContent = '▾ ' + label;
      group.hidden = false;
      for (const b of Dom.byId('rs-tree').querySelectorAll('button.node[aria-current]')) b.removeAttribute('aria-current');
      toggle.setAttribute('aria-current', 'true');
      await Promise.all([listing, showFolder(String(folder.dirID), folder.path)]);
    };
    toggle.addEventListener('click', async () => {
      if (toggle.getAttribute('aria-expanded') === 'true' && toggle.getAttribute('aria-current') === 'true') {
        toggle.setAttribute('aria-expanded', 'false');
        toggle.textContent = '▸ ' + label;
        group.hidden = true;
        return;
      }
      // From the click to the first rows of its files on screen.
      performance.clearMarks('rs-folder-click');
      performance.mark('rs-folder-click');
      await item.open();
      performance.clearMeasures('rs-first-rows');
      performance.measure('rs-first-rows', 'rs-folder-click');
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
    const turn = ++treeLoads;
    const tree = Dom.byId('rs-tree');
    Dom.clear(tree);
    FileList.clear();
    Dom.byId('rs-files-title').textContent = 'Files';
    if (!computer) return;
    let answer;
    try {
      answer = await Api.json('json_restore_tree', body({}));
    } catch (e) {
      if (turn === treeLoads) throw e;
      return;
    }
    if (turn !== treeLoads) return;
    if (answer.DefaultPath && !Dom.byId('rs-destination').value) Dom.byId('rs-destination').value = answer.DefaultPath;
    for (const root of answer.TreeData || []) tree.append(treeNode(root));
    showDestination();
  }

  // --- search ---
  // A new search is a turn of its own; "more" continues the search shown.
  // "More" is not offered while a page is on its way: a click then would ask
  // again for a page already asked for, or for the new search's first one.
  async function runSearch(more) {
    const turn = more ? searches : ++searches;
    Dom.byId('rs-results-more').hidden = true;
    let answer;
    try {
      answer = await Api.json('json_restore_search', body({ contains: search.text, offset: search.offset, limit: 50 }));
    } catch (e) {
      if (turn === searches) throw e;
      return;
    }
    if (turn !== searches) return;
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

  // Opens the match's folder in the tree; a file is then shown by its name
  // as the folder's filter, in view and focused.
  async function openMatch(path, folder) {
    const parent = folder ? path : path.slice(0, path.lastIndexOf('/') + 1);
    await openPath(parent);
    if (folder) return;
    const name = path.slice(path.lastIndexOf('/') + 1);
    Dom.byId('rs-filter').value = name;
    await FileList.show(FileList.folderPath(), name);
    await FileList.reveal(name);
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
    FileList.init(fetchNames, (path, until, version) => select(path, false, until, version));
    let filtering = null;
    Dom.byId('rs-filter-form').addEventListener('submit', (e) => e.preventDefault());
    Dom.byId('rs-filter').addEventListener('input', () => {
      clearTimeout(filtering);
      filtering = setTimeout(() => {
        if (files.dirID) FileList.show(FileList.folderPath(), Dom.byId('rs-filter').value);
      }, 250);
    });
    const moment = () => { Dom.byId('rs-moment').disabled = !Dom.byId('rs-when-moment').checked; };
    Dom.byId('rs-when-newest').addEventListener('change', moment);
    Dom.byId('rs-when-moment').addEventListener('change', moment);
    moment();
    Dom.byId('rs-destination').addEventListener('input', showDestination);
    Dom.byId('rs-start').addEventListener('submit', start);
    showSelection();
  }

  return { init, load: loadComputers };
})();
