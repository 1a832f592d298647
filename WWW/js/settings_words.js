// What a person reads on the settings pages: for each value a label, a help
// line and the way it is edited. Kinds: 'switch' (0 or 1; a value other than
// 0 shows as on), 'number', 'text', 'choice' (one of the options), 'bits'
// (one switch per bit of one number), 'time' (an hour and a minute key),
// 'date' (a day, a month and a year key) and 'shown' (read only). A value
// the read gives that no entry names is still shown, under its own name.
'use strict';

const SettingsWords = (() => {
  const commandHelp = 'Runs in a shell as the service\'s account; changing it needs the console password.';
  const pages = {
    setting: [
      { key: 'local', kind: 'switch', label: 'Back up to the local vault', help: 'Store every backup in the local vault folder below.' },
      { key: 'vault', kind: 'text', label: 'Local vault folder', help: 'A full path; keep it out of the folders you back up.' },
      { key: 'localfirst', kind: 'switch', label: 'Back up locally first', help: 'Write to the local vault first, then bring the remote vaults up to date from it.' },
      { key: 'remote', kind: 'switch', label: 'Back up to the remote vaults', help: 'Send every backup to the vaults set on the host pages.' },
      { key: 'rigoroussync', kind: 'switch', label: 'Compare the vaults after each backup', help: 'Copy to each vault what it misses of the others.' },
      { key: 'doauxiliary', kind: 'switch', label: 'Copy the local vault to an auxiliary folder', help: 'After each backup, to the folder below.' },
      { key: 'auxiliary', kind: 'text', label: 'Auxiliary folder', help: 'A full path, for example on a removable disk.' },
      { key: 'cache', kind: 'text', label: 'Cache folder', help: 'Where the engine keeps its temporary work files.' },
      { key: 'logs', kind: 'text', label: 'Log folder', help: 'Where the log of each run is written.' },
      { key: 'logdays', kind: 'number', label: 'Keep logs (days)', help: 'Older logs are removed.' },
      { key: 'compress', kind: 'number', field: 'compression', label: 'Compression level', help: '0 stores blocks as they are; 9 packs them tightest, most slowly.' },
      { key: 'archive', kind: 'switch', label: 'Clear the archive mark of backed-up files', help: 'For programs that look at that mark.' },
      { key: 'hidekeys', kind: 'switch', label: 'Back up the key files', help: 'Keep a copy of the key files with the backups.' },
      { key: 'cmdBefore', kind: 'text', label: 'Command before the backup', help: commandHelp },
      { key: 'cmdAfter', kind: 'text', label: 'Command after the backup', help: commandHelp },
    ],
    expert: [
      { key: 'maxupload', kind: 'number', label: 'Upload limit (KB/s per transfer)', help: '0: no limit.' },
      { key: 'retention', kind: 'number', label: 'Keep old versions (days)', help: 'Older versions are removed; each file keeps its newest one.' },
      { key: 'versions', kind: 'number', label: 'Versions kept per file', help: '0 keeps every version.' },
      { key: 'keepfree', kind: 'number', label: 'Space left free on the local vault\'s disk (MB)', help: 'The local vault takes no block that would leave less.' },
      { key: 'preservedeleted', kind: 'switch', label: 'Keep deleted files', help: 'The versions of files deleted from disk stay beyond the days above.' },
      { key: 'vss', kind: 'switch', label: 'Back up from a snapshot', help: 'Files are read from a snapshot of the file system, so open files come out whole.' },
      { key: 'vssfix', kind: 'switch', label: 'Snapshot repair', help: 'Try a repair when the snapshot cannot be started.' },
      { key: 'priority', kind: 'choice', label: 'Engine priority', help: 'How much of the computer a backup may take.',
        options: [[0, 'Normal'], [1, 'Below normal'], [2, 'Lowest']] },
      { key: 'threads', kind: 'number', label: 'Transfer threads', help: 'Blocks sent at the same time.' },
      { key: 'donotfollowlinks', kind: 'switch', label: 'Do not follow symbolic links', help: 'Links are recorded without what they point to.' },
      { key: 'ignorelinkwarn', kind: 'switch', label: 'No warnings about links', help: 'Links that cannot be followed are passed over quietly.' },
      { key: 'doubleencrypt', kind: 'switch', label: 'Double encryption', help: 'Only for files that the file system itself encrypts.' },
      { key: 'blockupgrade', kind: 'switch', label: 'Block automatic upgrades', help: 'The programs are upgraded only when you ask.' },
      { key: 'hiderestore', kind: 'switch', label: 'Hide restores', help: 'For computers whose users should not restore files.' },
      { key: 'hidesettings', kind: 'switch', label: 'Hide the settings', help: 'For computers whose users should not change them.' },
      { key: 'debug', kind: 'switch', label: 'Debug logging', help: 'Detailed lines in the logs, for support.' },
    ],
    schedule: [
      { key: 'serviceUser', kind: 'shown', label: 'The service runs as',
        words: (v) => (v === 'LocalSystem' ? 'root, the system account' : v) },
      { key: 'schedule', kind: 'bits', label: 'Back up at a set time on', help: 'With neither, a backup starts every interval below.',
        options: [[1, 'Monday to Friday'], [2, 'Saturday and Sunday']] },
      { key: 'monfri', kind: 'time', keys: ['monfrihr', 'monfrimin'], label: 'Start time, Monday to Friday', help: 'Also the end of the weekday pause.' },
      { key: 'satsun', kind: 'time', keys: ['satsunhr', 'satsunmin'], label: 'Start time, Saturday and Sunday', help: 'Also the end of the weekend pause.' },
      { key: 'delay', kind: 'number', label: 'Interval (minutes)', help: 'Between backups when no day is chosen above.' },
      { key: 'pause', kind: 'bits', label: 'Slow down or pause before the start time on', help: 'From the pause time below until the start time.',
        options: [[1, 'Monday to Friday'], [2, 'Saturday and Sunday']] },
      { key: 'pausemonfri', kind: 'time', keys: ['pausemonfrihr', 'pausemonfrimin'], label: 'Pause from, Monday to Friday' },
      { key: 'pausesatsun', kind: 'time', keys: ['pausesatsunhr', 'pausesatsunmin'], label: 'Pause from, Saturday and Sunday' },
      { key: 'pauseKBs', kind: 'number', label: 'Speed while paused (KB/s per transfer)', help: '0 stops the transfer until the pause ends.' },
      { key: 'waituntil', kind: 'date', keys: ['waituntilday', 'waituntilmonth', 'waituntilyear'], label: 'No backup before', help: 'Scheduled backups start on this day at the earliest.' },
      { key: 'shutdown', kind: 'choice', label: 'After a scheduled backup', help: 'What the computer does when the backup ends.',
        options: [[0, 'Stay on'], [1, 'Power off'], [2, 'Restart']] },
      { key: 'fileage', kind: 'number', label: 'File age (hours)', help: 'Kept for older set-ups; this version does not use it.' },
    ],
    email: [
      { key: 'SendEmailAndLog', kind: 'switch', label: 'E-mail a report after each backup', help: 'With its log, to the addresses below.' },
      { key: 'toEmail', kind: 'text', label: 'To address' },
      { key: 'ccEmail', kind: 'text', label: 'Copy to' },
      { key: 'fromEmail', kind: 'text', label: 'From address' },
      { key: 'SMTPServer', kind: 'text', label: 'SMTP server', help: 'The mail server that sends the reports.' },
      { key: 'SMTPPort', kind: 'number', label: 'SMTP port', help: 'Often 25, 465 or 587.' },
      { key: 'SSL', kind: 'switch', label: 'Connect with TLS from the start', help: 'Usually with port 465.' },
      { key: 'TLS', kind: 'switch', label: 'Switch to TLS after connecting', help: 'Usually with port 587.' },
      { key: 'SMTPAccount', kind: 'text', label: 'SMTP account' },
      { key: 'SMTPPassword', kind: 'text', label: 'SMTP password' },
      { key: 'nodata', kind: 'number', label: 'Alert after days without new data', help: 'The management portal raises the alert.' },
      { key: 'noConnection', kind: 'number', field: 'noconnect', label: 'Alert after days without a connection', help: 'The management portal raises the alert.' },
    ],
  };
  // Members of the reads that are no settings of their own.
  const hidden = new Set(['brand', 'serviceStatus', 'local', 'user', 'domain']);

  // The page's entries in order, followed by one for every other value of
  // the read.
  function entries(page, answer) {
    const named = (pages[page] || []).filter((e) => (e.keys || [e.key]).every((k) => k in answer));
    const covered = new Set(named.flatMap((e) => e.keys || [e.key]));
    const rest = Object.keys(answer)
      .filter((k) => !covered.has(k) && !(page === 'schedule' && hidden.has(k)) && !k.endsWith('_set'))
      .filter((k) => answer[k] === null || typeof answer[k] !== 'object')
      .map((k) => ({ key: k, kind: typeof answer[k] === 'number' ? 'number' : 'text', label: k }));
    return named.concat(rest);
  }

  // A label for a key of any page (the save's message names secrets so).
  function labelOf(key) {
    for (const list of Object.values(pages))
      for (const e of list) if (e.key === key) return e.label;
    return key;
  }

  // "[0..9]" as words: "from 0 to 9"; "[1..]": "1 or more".
  function allowed(text) {
    const m = /^\[(-?\d+)\.\.(-?\d*)\]$/.exec(String(text || ''));
    if (!m) return '';
    return m[2] === '' ? m[1] + ' or more' : 'from ' + m[1] + ' to ' + m[2];
  }

  return { entries, labelOf, allowed };
})();
