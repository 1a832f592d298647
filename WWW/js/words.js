// The words the pages use for what the engine records: sizes and the
// result of a session, as a person reads them.
'use strict';

const Words = (() => {
  const operations = { upload: 'Backup', download: 'Restore', sync: 'Sync' };

  function plural(n, one) { return n + ' ' + one + (n === 1 ? '' : 's'); }

  // Bytes in B, KB, MB or GB (powers of 1000, as the service counts).
  function bytes(value) {
    const n = Number(value);
    if (!Number.isFinite(n) || n < 0) return '';
    if (n < 1000) return n + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let v = n / 1000, u = 0;
    while (v >= 1000 && u < units.length - 1) { v /= 1000; ++u; }
    return (v < 10 ? v.toFixed(1) : Math.round(v)) + ' ' + units[u];
  }

  function operation(name) {
    const key = String(name || '').toLowerCase();
    if (operations[key]) return operations[key];
    return key ? key[0].toUpperCase() + key.slice(1) : 'Session';
  }

  // "completed", "completed with 3 errors and 1 warning", "failed: vault
  // full", "interrupted during scanning", "interrupted: stopped by user": from the session's stage and the
  // messages it recorded.
  function result(stage, errors, warnings) {
    const text = String(stage || '');
    const counted = [];
    if (errors > 0) counted.push(plural(errors, 'error'));
    if (warnings > 0) counted.push(plural(warnings, 'warning'));
    if (/^completed/i.test(text) && !/^completed \((interrupted|with fatal)/i.test(text))
      return counted.length ? 'completed with ' + counted.join(' and ') : text.replace(/[()]/g, '');
    // A run that was stopped ends "completed (Interrupted - stopped by user)".
    const stopped = /^completed \(interrupted\s*-?\s*([^)]*)\)/i.exec(text);
    const said = stopped ? 'interrupted' + (stopped[1] ? ': ' + stopped[1] : '')
               : /^(failed|interrupted)/i.test(text) ? text : 'interrupted during ' + text;
    return counted.length ? said + ' (' + counted.join(' and ') + ')' : said;
  }

  return { bytes, operation, plural, result };
})();
