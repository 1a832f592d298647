// The files of one backed-up folder, however many: a list of fixed-height
// rows of which only those in view (and a few around them) are in the page.
// The service answers the names a page at a time, in name order, with the
// number of names that match the filter, so the list has its full height at
// once and fetches each stretch as it scrolls into view. Each row offers the
// file's versions (the newest first) and a button that selects it.
'use strict';

const FileList = (() => {
  let rowHeight = 40;     // px: --row-height of .vlist in console.css, taller on a narrow screen
  const pageSize = 100;   // names per request
  const around = 8;       // rows kept beyond each edge of the view
  let fetchPage = null;   // (offset, limit, contains) => Promise of the answer
  let onSelect = null;    // (path, until, label) => void
  let folder = '';
  let filter = '';
  let total = 0;
  let generation = 0;     // a new folder or filter makes answers of the old one stale
  let pages = new Map();  // page number -> entries, or null while it is asked for
  let shown = new Map();  // row index -> its element
  let drawing = false;
  let firstPaint = null;  // resolves when the first rows of a listing are drawn

  function list() { return Dom.byId('rs-files'); }
  function space() { return Dom.byId('rs-files-space'); }

  function withSlash(path) { return path.endsWith('/') ? path : path + '/'; }

  function versionText(v, newest) {
    return (newest ? 'newest: ' : '') + v.byte + ', backed up ' + v.BackupDate;
  }

  function row(index, entry) {
    const item = Dom.el('li', { 'aria-setsize': String(total), 'aria-posinset': String(index + 1) });
    item.style.top = (index * rowHeight) + 'px';
    if (!entry) {
      item.className = 'pending';
      item.append(Dom.el('span', { class: 'muted', text: '…' }));
      return item;
    }
    const path = withSlash(folder) + entry.label;
    item.dataset.path = path;
    const versions = entry.versions || [];
    const pick = Dom.el('button', { type: 'button', class: 'linklike', text: 'select', 'aria-label': 'Select ' + path });
    const name = Dom.el('span', { class: 'name', text: entry.label, title: entry.label });
    let choice;
    if (versions.length > 1) {
      choice = Dom.el('select', { 'aria-label': 'Version of ' + entry.label });
      versions.forEach((v, i) => choice.append(Dom.el('option', { value: i ? v.until : '', text: versionText(v, i === 0) })));
    } else {
      choice = Dom.el('span', { class: 'muted version',
                                text: versions.length ? versionText(versions[0], false) : 'no version to restore' });
      pick.disabled = !versions.length;
    }
    pick.addEventListener('click', () => {
      const picked = choice.tagName === 'SELECT' ? choice.value : '';
      const label = picked ? choice.options[choice.selectedIndex].textContent : '';
      onSelect(path, picked, label);
    });
    item.append(pick, name, choice);
    return item;
  }

  function entryAt(index) {
    const page = pages.get(Math.floor(index / pageSize));
    return page ? page[index % pageSize] : undefined;
  }

  async function load(number) {
    if (pages.has(number)) return;
    pages.set(number, null);
    const asked = generation;
    let answer;
    try {
      answer = await fetchPage(number * pageSize, pageSize, filter);
    } catch (e) {
      if (asked === generation) pages.delete(number);
      throw e;
    }
    if (asked !== generation) return;
    pages.set(number, answer.TreeData || []);
    if (typeof answer.numNames === 'number') setTotal(answer.numNames);
    draw();
  }

  function setTotal(count) {
    total = count;
    space().style.height = (total * rowHeight) + 'px';
    const files = count.toLocaleString('en-US') + (count === 1 ? ' file' : ' files');
    Dom.byId('rs-files-note').textContent = filter ? files + ' whose names contain "' + filter + '"' : files;
  }

  // The rows' height as the style sheet now gives it (a narrow screen gives
  // the name a line of its own); rows already shown move to match.
  function measureRows() {
    const height = parseFloat(getComputedStyle(list()).getPropertyValue('--row-height')) || 40;
    if (height === rowHeight) return;
    rowHeight = height;
    space().style.height = (total * rowHeight) + 'px';
    for (const [index, item] of shown) item.style.top = (index * rowHeight) + 'px';
  }

  // The rows in view, made or kept; those that left the view removed.
  function draw() {
    measureRows();
    const box = list();
    const first = Math.max(0, Math.floor(box.scrollTop / rowHeight) - around);
    const last = Math.min(total, Math.ceil((box.scrollTop + box.clientHeight) / rowHeight) + around);
    for (const [index, item] of shown)
      if (index < first || index >= last || (item.classList.contains('pending') && entryAt(index))) {
        item.remove();
        shown.delete(index);
      }
    const wanted = new Set();
    for (let i = first; i < last; ++i) {
      if (shown.has(i)) continue;
      const entry = entryAt(i);
      if (!entry) wanted.add(Math.floor(i / pageSize));
      const item = row(i, entry);
      shown.set(i, item);
      box.append(item);
    }
    for (const number of wanted) load(number).catch(() => {});
    if (firstPaint && [...shown.values()].some((item) => item.dataset.path)) {
      const done = firstPaint;
      firstPaint = null;
      requestAnimationFrame(() => setTimeout(done, 0));
    }
  }

  function scrolled() {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => { drawing = false; draw(); });
  }

  function reset() {
    ++generation;
    if (firstPaint) firstPaint();  // a listing replaced before it was drawn
    firstPaint = null;
    pages = new Map();
    for (const item of shown.values()) item.remove();
    shown = new Map();
    list().scrollTop = 0;
  }

  // Lists a folder (path without its trailing '/') with the filter given;
  // resolves once its first rows are painted, or at once when it is empty.
  async function show(path, contains) {
    measureRows();
    folder = path;
    filter = contains || '';
    reset();
    const painted = new Promise((resolve) => { firstPaint = resolve; });
    const mine = generation;
    try {
      await load(0);
    } catch (e) {
      if (mine === generation) throw e;
      return;  // the failure of a listing replaced meanwhile says nothing
    }
    if (mine !== generation) return;
    if (total === 0) {
      firstPaint = null;
      return;
    }
    draw();
    await painted;
  }

  // Brings the row of a name into view and focuses its button; false when
  // the name is not in the list as it stands.
  async function reveal(name) {
    for (let number = 0; number * pageSize < total; ++number) {
      await load(number);
      const page = pages.get(number) || [];
      const at = page.findIndex((e) => e.label === name);
      if (at < 0) continue;
      const index = number * pageSize + at;
      list().scrollTop = Math.max(0, index * rowHeight - list().clientHeight / 2);
      draw();
      const item = shown.get(index);
      if (item) item.querySelector('button').focus();
      return true;
    }
    return false;
  }

  function clear() {
    reset();
    folder = '';
    filter = '';
    setTotal(0);
    Dom.byId('rs-files-note').textContent = '';
  }

  function init(fetcher, selected) {
    fetchPage = fetcher;
    onSelect = selected;
    list().addEventListener('scroll', scrolled, { passive: true });
    window.addEventListener('resize', scrolled);
  }

  return { init, show, reveal, clear, folderPath: () => folder };
})();
