// The overview: the last good backup, an overdue badge, the calendar of the
// month, the recent sessions with their results, and for a chosen session
// its errors grouped by message (with counts and every file) and its log.
'use strict';

const Overview = (() => {
  const overdueAfterHours = 48;
  const logPiece = 65536;
  // What a day's colour says: its last backup completed, completed with
  // errors, or did not complete.
  const dayNames = { 1: 'backed up', 2: 'backed up with errors', 3: 'backup failed' };
  const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  let logState = null;
  let listed = [], wanted = null;

  function dateOf(text) {
    const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)/.exec(text || '');
    return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
  }

  function showSummary(sessions) {
    const backups = sessions.filter((s) => s.operation === 'upload');
    // Good: completed without errors.
    const good = backups.find((s) => s.color === 1);
    Dom.byId('ov-last-good').textContent = good ? good.date : 'No good backup yet';
    const last = backups[0];
    Dom.byId('ov-last').textContent = last ? last.date + ' (' + Words.result(last.result, Number(last.error_count) || 0,
                                                                           Number(last.warning_count) || 0) + ')'
                                           : 'None yet';
    const when = good ? dateOf(good.date) : null;
    Dom.byId('ov-overdue').hidden = !(when === null || Date.now() - when.getTime() > overdueAfterHours * 3600e3);
  }

  // A finished session: its result in words with the errors and warnings
  // its errors panel lists, sizes in KB, MB or GB.
  function sessionRow(s) {
    const open = Dom.el('button', { type: 'button', text: s.date });
    open.addEventListener('click', () => openSession(s));
    const errors = Number(s.error_count) || 0, warnings = Number(s.warning_count) || 0;
    const errorCell = errors + warnings > 0 ? Dom.el('button', { type: 'button', text: String(errors) })
                                            : document.createTextNode('0');
    if (errors + warnings > 0) errorCell.addEventListener('click', () => openSession(s));
    // A restore that wrote fewer files than were selected did not complete.
    const short = s.selected_files !== undefined &&
                  (Number(s.files) < Number(s.selected_files) || (Number(s.files) === 0 && errors > 0));
    const said = short ? (Number(s.files) ? s.files + ' of ' + Words.plural(Number(s.selected_files), 'file') + ' restored'
                                         : 'nothing restored') : Words.result(s.result, errors, warnings);
    return labelled(Dom.el('tr', {},
      Dom.el('td', {}, open), Dom.el('td', { text: Words.operation(s.operation) }),
      Dom.el('td', { class: 'result-' + (short ? 3 : s.color), text: said }),
      Dom.el('td', { text: s.files }), Dom.el('td', { text: Words.bytes(s.data) }), Dom.el('td', {}, errorCell)));
  }

  // Each cell names its column, which a narrow screen shows beside it.
  function labelled(row) {
    const heads = [...Dom.byId('ov-sessions').tHead.rows[0].cells].map((th) => th.textContent);
    [...row.cells].forEach((cell, i) => { cell.dataset.label = heads[i] || ''; });
    return row;
  }

  // The run in progress heads the list while the status strip sees it; its
  // row is updated in place.
  function showRunning(p, running) {
    const body = Dom.byId('ov-sessions').tBodies[0];
    let row = body.querySelector('tr.running');
    if (!running) {
      if (row) row.remove();
      return;
    }
    if (!row) {
      row = labelled(Dom.el('tr', { class: 'running' }, ...[1, 2, 3, 4, 5, 6].map(() => Dom.el('td', {}))));
      body.prepend(row);
    }
    const texts = ['since ' + (p.startdate || '').replace(/\s+/g, ' '), Words.operation(p.parentOp),
                   'in progress: ' + Dom.byId('strip-stage').textContent, Dom.byId('strip-files').textContent,
                   Dom.byId('strip-bytes').textContent, String(Number(p.errors) || 0)];
    texts.forEach((text, i) => { if (row.cells[i].textContent !== text) row.cells[i].textContent = text; });
    Dom.byId('ov-sessions').hidden = false;
    Dom.byId('ov-empty').hidden = true;
  }

  // The days of four weeks and more, Sunday first, under weekday headings,
  // with a legend of the colours.
  function showCalendar(answer) {
    const box = Dom.byId('ov-calendar');
    Dom.clear(box);
    for (const name of weekdays) box.append(Dom.el('b', { class: 'weekday', 'aria-hidden': 'true', text: name }));
    // The service lists the days newest first, as "month/day/year".
    for (const cell of [...(answer.calendar || [])].reverse()) {
      const day = (cell.date || '').split('/')[1] || '';
      const meaning = dayNames[cell.stage] || '';
      box.append(Dom.el('span', { class: 'day-' + cell.stage, title: cell.date + (meaning ? ': ' + meaning : ''),
                                  'aria-label': cell.date + (meaning ? ': ' + meaning : ''), text: day }));
    }
    const legend = Dom.byId('ov-calendar-legend');
    Dom.clear(legend);
    for (const stage of [1, 2, 3])
      legend.append(Dom.el('li', {}, Dom.el('span', { class: 'day-' + stage, 'aria-hidden': 'true' }), dayNames[stage]));
  }

  // The errors of a session, grouped by type and message, each group with its
  // count and every file it names.
  function showErrors(list) {
    const box = Dom.byId('ov-errors');
    Dom.clear(box);
    if (!list.length) {
      box.append(Dom.el('p', { class: 'muted', text: 'No errors or warnings recorded.' }));
      return;
    }
    const groups = new Map();
    for (const e of list) {
      const key = (e.type || '') + '\u0000' + (e.message || '');
      if (!groups.has(key)) groups.set(key, { type: e.type, message: e.message, paths: [] });
      groups.get(key).paths.push(e.path || '');
    }
    const outer = Dom.el('ul', { class: 'error-groups' });
    for (const g of groups.values()) {
      const files = Dom.el('ul', {});
      for (const p of g.paths) if (p) files.append(Dom.el('li', { text: p }));
      const details = Dom.el('details', {},
        Dom.el('summary', { text: (g.type || 'Message') + ': ' + Words.message(g.message) + ' (' + g.paths.length + ')' }), files);
      outer.append(Dom.el('li', {}, details));
    }
    box.append(outer);
  }

  // The log is HTML, one message a line: shown as its text only (a parsed
  // document runs nothing), a piece at a time, each piece parsed once.
  function logText(html) { return new DOMParser().parseFromString(html, 'text/html').body.textContent; }

  // The piece of the log before what is shown, put in front of it. Only
  // whole lines are shown: the part of a line that began in an earlier
  // piece waits for that piece.
  async function earlierLog() {
    if (!logState || logState.start <= 0) return;
    const start = Math.max(0, logState.start - logPiece);
    let raw = await Api.text('log_data', { session_id: logState.id, start, end: logState.start }) + logState.carry;
    let carry = '';
    if (start > 0) {
      const cut = raw.indexOf('\n') + 1;
      carry = raw.slice(0, cut);
      raw = raw.slice(cut);
    }
    logState.start = start;
    logState.carry = carry;
    const log = Dom.byId('ov-log');
    const kept = log.scrollHeight - log.scrollTop;
    log.prepend(document.createTextNode(logText(raw)));
    log.scrollTop = log.scrollHeight - kept;  // the lines that were in view stay there
    Dom.byId('ov-log-more').hidden = logState.start <= 0;
  }

  function logEnd() {
    const log = Dom.byId('ov-log');
    log.scrollTop = log.scrollHeight;
  }

  async function openSession(s) {
    const section = Dom.byId('ov-detail');
    section.hidden = false;
    Dom.byId('ov-detail-title').textContent = 'Session of ' + s.date + ': ' + Words.operation(s.operation);
    Dom.byId('ov-log').textContent = '';
    Dom.byId('ov-log-more').hidden = true;
    Dom.byId('ov-log-end').hidden = true;
    const id = String(s.SessionId);
    const errors = await Api.json('monitor_errors', { session_id: id });
    showErrors(errors.errors || []);
    logState = null;
    try {
      // A log opens at its end, where the run's summary is.
      const index = await Api.json('log_index', { session_id: id });
      const size = Number(index.SizeCharacters) || 0;
      logState = { id, start: size, carry: '' };
      do await earlierLog(); while (logState.start > 0 && !Dom.byId('ov-log').textContent.trim());
      Dom.byId('ov-log-end').hidden = logState.start <= 0;
      logEnd();
    } catch (e) {
      Dom.byId('ov-log').textContent = 'This session has no log.';
    }
    Dom.byId('ov-detail-title').scrollIntoView({ block: 'nearest' });
  }

  function two(n) { return String(n).padStart(2, '0'); }

  function when(day) {
    return day.toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' }) + ', ' +
           two(day.getHours()) + ':' + two(day.getMinutes());
  }

  // The next start of the schedule: bit 0 on weekdays at monfri, bit 1 at
  // the weekend at satsun, never before the "wait until" day; with neither
  // bit, "delay" minutes after the last backup began (due now when that has
  // passed or there was none).
  function nextRun(p) {
    const bits = Number(p.schedule) || 0;
    if ((bits & 3) === 0) {
      if (!p.delay) return 'not scheduled';
      const last = listed.find((s) => s.operation === 'upload');
      const start = last ? dateOf(last.date) : null;
      const next = start ? new Date(start.getTime() + Number(p.delay) * 60e3) : null;
      return next && next > new Date() ? when(next) : 'due now (every ' + p.delay + ' minutes)';
    }
    const now = new Date();
    const wait = p.waituntilyear ? new Date(p.waituntilyear, (p.waituntilmonth || 1) - 1, p.waituntilday || 1) : null;
    for (let d = 0; d <= 7; ++d) {
      const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + d);
      const weekend = day.getDay() === 0 || day.getDay() === 6;
      if (!(bits & (weekend ? 2 : 1))) continue;
      day.setHours(weekend ? p.satsunhr : p.monfrihr, weekend ? p.satsunmin : p.monfrimin);
      if (day > now && (!wait || day >= wait)) return when(day);
    }
    return wait ? 'not before ' + wait.toLocaleDateString() : 'not scheduled';
  }

  // Opens the session with the id once the list holds it.
  function openWanted() {
    const s = wanted === null ? null : listed.find((x) => String(x.SessionId) === String(wanted));
    if (!s) return;
    wanted = null;
    openSession(s).catch(() => {});
  }

  function openById(id) {
    wanted = id;
    if (document.body.dataset.loaded === 'overview') load().catch(() => {});
  }

  async function load() {
    const detail = await Api.json('json_overview_detail');
    const sessions = detail.detail || [];
    listed = sessions;
    const body = Dom.byId('ov-sessions').tBodies[0];
    Dom.clear(body);
    for (const s of sessions) body.append(sessionRow(s));
    Dom.byId('ov-empty').hidden = sessions.length > 0;
    Dom.byId('ov-sessions').hidden = sessions.length === 0;
    showSummary(sessions);
    showCalendar(await Api.json('json_overview_monitor'));
    Dom.byId('ov-next').textContent = nextRun(await Api.json('json_schedule'));
    openWanted();
  }

  function init() {
    Dom.byId('ov-log-more').addEventListener('click', earlierLog);
    Dom.byId('ov-log-end').addEventListener('click', logEnd);
    // A run that ends adds its session to the list.
    StatusStrip.onRunEnded(() => {
      if (document.body.dataset.page === 'overview') load().catch(() => {});
    });
    StatusStrip.onProgress(showRunning);
    OverviewActions.init();
  }

  return { init, load, openById };
})();
