// The status strip of every page: what the engine is doing now, polled from
// monitor_progress once a second while the page is visible and every ten
// seconds while it is hidden, never more than one request at a time. When
// the service stops answering, a banner says since when.
'use strict';

const StatusStrip = (() => {
  const visibleEvery = 1000, hiddenEvery = 10000, staleAfter = 5000;
  let lastAnswer = 0, timer = null, inFlight = false, failed = false;

  function interval() { return document.hidden ? hiddenEvery : visibleEvery; }

  function shown(value) { return value === null || value === undefined ? '' : String(value); }

  // An ETA only when the service has a real one (a time, not a guess).
  function realEta(eta) { return typeof eta === 'string' && /^\d+:\d\d:\d\d$/.test(eta) ? eta : ''; }

  function speedOf(p) {
    const parts = [];
    if (typeof p.Upload === 'number') parts.push('up ' + p.Upload + ' MB/s');
    if (typeof p.Download === 'number') parts.push('down ' + p.Download + ' MB/s');
    return parts.join(', ');
  }

  function render(p) {
    const running = p.inProgress === true && p.process !== null && p.process !== undefined;
    const bar = Dom.byId('strip-bar');
    const value = typeof p.ProgressBarValue === 'number' ? Math.max(0, Math.min(100, p.ProgressBarValue)) : 0;
    Dom.byId('strip-stage').textContent = running ? shown(p.labelStage) : 'Idle: no backup or restore is running';
    bar.setAttribute('aria-valuenow', String(running ? value : 0));
    bar.setAttribute('aria-valuetext', running ? shown(p.labelStage) + ' ' + value + '%' : 'idle');
    bar.classList.toggle('indeterminate', running && p.ProgressBarStyle === 'Marquee');
    Dom.byId('strip-fill').style.width = (running ? value : 0) + '%';
    Dom.byId('strip-percent').textContent = running ? value + '%' : '';
    const files = running ? (p.total_files ? p.total_files + ' files' : shown(p.CurTotalFiles)) : '';
    Dom.byId('strip-files').textContent = files;
    Dom.byId('strip-bytes').textContent = running && p.total_bytes ? shown(p.total_bytes) : '';
    Dom.byId('strip-speed').textContent = running ? speedOf(p) : '';
    const eta = running ? realEta(p.ETA) : '';
    Dom.byId('strip-eta').textContent = eta ? 'ETA ' + eta : '';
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

  function start() {
    setInterval(tick, 1000);
    // A page coming back into view polls now rather than after ten seconds.
    document.addEventListener('visibilitychange', () => {
      if (!inFlight) {
        if (document.hidden) schedule();
        else poll();
      }
    });
    poll();
  }

  return { start, realEta };
})();
