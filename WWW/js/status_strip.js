// The status strip of every page: what the engine is doing now, polled from
// monitor_progress once a second while the page is visible and every ten
// seconds while it is hidden, never more than one request at a time. A run
// in progress shows its phase, files and bytes done of the totals, the pace
// of the last seconds, the time left and the file in hand; a run that ended
// shows its outcome for a while, with a link to its session. When the
// service stops answering, a banner says since when.
'use strict';

const StatusStrip = (() => {
  const visibleEvery = 1000, hiddenEvery = 10000, staleAfter = 5000;
  let lastAnswer = 0, timer = null, inFlight = false, failed = false, wasRunning = null;
  const endListeners = [], progressListeners = [];

  function interval() { return document.hidden ? hiddenEvery : visibleEvery; }

  function shown(value) { return value === null || value === undefined ? '' : String(value); }

  // An ETA only when the service has a real one: "dd:hh:mm:ss", "hh:mm:ss"
  // or "mm:ss" (a time, not a guess).
  function realEta(eta) { return typeof eta === 'string' && /^(\d\d:){1,3}\d\d$/.test(eta) ? eta : ''; }

  function speedOf(p) {
    if (p.throughput_text) return shown(p.throughput_text);
    const parts = [];
    // The vault's measured speeds until the run has a pace of its own: the
    // engine measures them in megabits a second, shown in megabytes.
    if (typeof p.Upload === 'number') parts.push('up ' + (p.Upload / 8).toFixed(1) + ' MB/s');
    if (typeof p.Download === 'number') parts.push('down ' + (p.Download / 8).toFixed(1) + ' MB/s');
    return parts.join(', ');
  }

  function capital(text) { return text ? text[0].toUpperCase() + text.slice(1) : ''; }

  // What the engine is doing, in a word or two.
  function phaseOf(p) {
    if (p.labelStage === 'Scanning') return 'Scanning';
    if (p.labelStage === 'blackout') return 'Paused: blackout period';
    const stage = shown(p.currOp).toLowerCase();
    const row = shown(p.lstage).replace(/:$/, '');
    const doing = { backup: 'Backing up', 'local backup': 'Backing up locally', restore: 'Restoring', share: 'Sharing' };
    if (doing[stage]) return doing[stage] + (row ? ': ' + row : '');
    return capital(shown(p.currOp)) || 'Working';
  }

  // The bar's share: the bytes done of the total where they are known.
  function valueOf(p) {
    if (typeof p.bytes_total === 'number' && p.bytes_total > 0 && typeof p.bytes_done === 'number')
      return Math.floor(Math.min(p.bytes_done, p.bytes_total) * 100 / p.bytes_total);
    return typeof p.ProgressBarValue === 'number' ? Math.max(0, Math.min(100, p.ProgressBarValue)) : 0;
  }

  function filesOf(p) {
    if (p.labelStage === 'Scanning') {
      const found = /(\d+)/.exec(shown(p.CurTotalFiles));
      const selection = shown(p.CurFileStage).replace(/:$/, '');
      return (found ? Words.plural(+found[1], 'file') + ' found' : '') + (selection ? ', ' + selection : '');
    }
    if (typeof p.files_total === 'number') return p.files_done + ' of ' + Words.plural(p.files_total, 'file');
    if (typeof p.blocks_total === 'number') return p.blocks_done + ' of ' + Words.plural(p.blocks_total, 'block');
    return shown(p.CurTotalFiles);
  }

  // The time left only from a count that moves: none while the count
  // stands still (a pace of 0), however long the run took so far.
  function etaOf(p) {
    if (p.eta_text) return 'ETA ' + p.eta_text;
    if (p.ETA === '(sleeping)' || p.bytes_per_second === 0) return '';
    if (realEta(p.ETA)) return 'ETA ' + p.ETA;
    return typeof p.ETA === 'string' ? 'ETA estimating' : '';
  }

  // "45 s", "3 min 05 s", "1 h 02 min".
  function spent(seconds) {
    if (typeof seconds !== 'number') return '';
    const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
    const two = (n) => String(n).padStart(2, '0');
    if (h) return h + ' h ' + two(m) + ' min';
    return m ? m + ' min ' + two(s) + ' s' : s + ' s';
  }

  // The bar at value (0 to 100) or moving when the share is not known; result
  // colours it after a run ("good", "warn", "bad").
  function setBar(value, text, indeterminate, result, percent) {
    const bar = Dom.byId('strip-bar');
    if (indeterminate) bar.removeAttribute('aria-valuenow');
    else bar.setAttribute('aria-valuenow', String(value));
    bar.setAttribute('aria-valuetext', text);
    bar.classList.toggle('indeterminate', indeterminate);
    bar.dataset.result = result || '';
    Dom.byId('strip-fill').style.width = (indeterminate ? 100 : value) + '%';
    Dom.byId('strip-percent').textContent = percent && !indeterminate ? value + '%' : '';
  }

  function setDetails(files, bytes, speed, eta, file, since) {
    Dom.byId('strip-spent').textContent = since || '';
    Dom.byId('strip-files').textContent = files;
    Dom.byId('strip-bytes').textContent = bytes;
    Dom.byId('strip-speed').textContent = speed;
    Dom.byId('strip-eta').textContent = eta;
    Dom.byId('strip-file').textContent = file ? 'Now: ' + file : '';
  }

  function showRunning(p) {
    const phase = phaseOf(p);
    const scanning = p.labelStage === 'Scanning';
    const moving = scanning || p.ProgressBarStyle === 'Marquee';
    const value = valueOf(p);
    Dom.byId('strip-stage').textContent = phase;
    setBar(value, scanning ? phase + ': ' + filesOf(p) : phase + ' ' + value + '%', moving, '', true);
    const bytes = typeof p.bytes_total === 'number' ? shown(p.bytes_done_text) + ' of ' + shown(p.total_bytes) : '';
    // A phase with nothing to count shows how long it has taken so far.
    const since = moving && !scanning && typeof p.phase_seconds === 'number' ? spent(p.phase_seconds) + ' so far' : '';
    setDetails(filesOf(p), bytes, speedOf(p), etaOf(p), shown(p.CurFileName), since);
    Dom.byId('strip-session').hidden = true;
  }

  // An engine at work that has not yet written its own session: the last
  // session's outcome is not this run's phase.
  function showStarting() {
    Dom.byId('strip-stage').textContent = 'Starting';
    setBar(0, 'Starting', true, '', false);
    setDetails('', '', '', '', '', '');
    Dom.byId('strip-session').hidden = true;
  }

  // The outcome of the run that ended last, for a while after its end.
  function showEnded(p) {
    const recent = p.ended_recently === true && !!p.sessionID;
    const link = Dom.byId('strip-session');
    link.hidden = !recent;
    if (!recent) {
      Dom.byId('strip-stage').textContent = 'Idle: no backup or restore is running';
      setBar(0, 'idle', false, '', false);
      setDetails('', '', '', '', '');
      return;
    }
    const errors = Number(p.error_count) || 0, warnings = Number(p.warning_count) || 0;
    const words = Words.result(p.currOp, errors, warnings);
    const color = !/^completed/i.test(words) ? 'bad' : errors || warnings ? 'warn' : 'good';
    Dom.byId('strip-stage').textContent = Words.operation(p.parentOp) + ' ' + words;
    setBar(color === 'bad' ? 0 : 100, words, false, color, false);
    setDetails('', '', '', '', '');
    link.dataset.session = shown(p.sessionID);
    link.textContent = 'Open this session';
  }

  function render(p) {
    const running = p.starting === true || (p.inProgress === true && p.process !== null && p.process !== undefined);
    if (p.starting === true) showStarting();
    else if (running) showRunning(p);
    else showEnded(p);
    for (const listener of progressListeners) listener(p, running);
    if (wasRunning === true && !running) for (const listener of endListeners) listener();
    wasRunning = running;
  }

  function tick() {
    const updated = Dom.byId('strip-updated');
    const banner = Dom.byId('stale');
    if (lastAnswer === 0) {
      updated.textContent = failed ? 'no answer yet' : '';
    } else {
      const seconds = Math.floor((Date.now() - lastAnswer) / 1000);
      updated.textContent = 'updated ' + seconds + ' s ago';
    }
    const stale = failed && (lastAnswer === 0 || Date.now() - lastAnswer > staleAfter);
    banner.hidden = !stale;
    if (stale) banner.textContent = 'The service is not answering. The status shown may be out of date.';
  }

  async function poll() {
    timer = null;
    if (inFlight) return;
    inFlight = true;
    try {
      render(await Api.json('monitor_progress', {}));
      lastAnswer = Date.now();
      failed = false;
    } catch (e) {
      failed = true;
    } finally {
      inFlight = false;
      tick();
      schedule();
    }
  }

  function schedule() {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(poll, interval());
  }

  // listener runs each time a run seen in progress has ended.
  function onRunEnded(listener) { endListeners.push(listener); }
  // listener(reply, running) runs after every answer.
  function onProgress(listener) { progressListeners.push(listener); }

  function start() {
    setInterval(tick, 1000);
    // A page coming back into view polls now rather than after ten seconds.
    document.addEventListener('visibilitychange', () => {
      if (!inFlight) {
        if (document.hidden) schedule();
        else poll();
      }
    });
    Dom.byId('strip-session').addEventListener('click', (e) => {
      e.preventDefault();
      Overview.openById(e.currentTarget.dataset.session);
      if (location.hash !== '#overview') location.hash = '#overview';
    });
    poll();
  }

  return { start, realEta, onRunEnded, onProgress };
})();
