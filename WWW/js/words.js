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

  // The system error numbers the engine records, in words.
  const errorWords = {
    2: 'file not found', 3: 'folder not found', 5: 'access denied', 8: 'not enough memory', 13: 'invalid data',
    31: 'the device failed', 32: 'the file is in use', 33: 'the file is locked', 50: 'not supported',
    53: 'network path not found', 80: 'the file exists already', 87: 'invalid parameter', 112: 'the disk is full',
    122: 'the buffer is too small', 145: 'the folder is not empty', 183: 'it exists already',
    206: 'the name is too long', 223: 'the file is too large', 267: 'not a folder', 995: 'the operation was aborted',
    1113: 'the name cannot be converted', 1223: 'stopped before the end', 1460: 'timed out',
    1920: 'not a regular file', 1921: 'a step of the path is a symbolic link',
  };
  // The vault results the engine records, in words.
  const vaultWords = {
    '-6': 'the vault has no such object', '-303': 'the vault\'s listing stopped before its end',
    '-709': 'an upload failed unexpectedly', '-1842': 'a removal never got through its retries',
    '33': 'the vault had a passing problem', '1': 'the vault refused the request',
  };

  // A message of the engine with its numbers said in words, the number
  // kept in brackets: "(error 5)" becomes ": access denied (error 5)",
  // "error[2] ret[1223]" "stopped before the end (error 2, result 1223)".
  function message(text) {
    let out = String(text || '');
    out = out.replace(/\s*\(error (\d+)\)/g, (all, n) => errorWords[n] ? ': ' + errorWords[n] + ' (error ' + n + ')' : all);
    out = out.replace(/error\[(\d+)\] ret\[(-?\d+)\]/g, (all, e, r) => {
      const words = errorWords[r] || vaultWords[r] || errorWords[e];
      return words ? words + ' (error ' + e + ', result ' + r + ')' : all;
    });
    out = out.replace(/Server side problem (-?\d+)/g, (all, n) =>
      'The vault\'s server reported a problem: ' + (vaultWords[n] || errorWords[n] || 'unknown') + ' (code ' + n + ')');
    return out;
  }

  // The cause a message names, in words with its number ("access denied
  // (error 5)"); the whole message in words when it names none.
  function cause(text) {
    const m = /\(error (\d+)\)/.exec(String(text || ''));
    return m && errorWords[m[1]] ? errorWords[m[1]] + ' (error ' + m[1] + ')' : message(text);
  }

  return { bytes, cause, message, operation, plural, result };
})();
