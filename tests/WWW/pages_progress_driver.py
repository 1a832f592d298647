#!/usr/bin/python3
"""The scenarios of pages_progress_test.cpp, on the browser and the checks of
pages_driver.py: the status strip through the phases of a run, and the
selections tree's exclusions.

Usage: pages_progress_driver.py SCENARIO BASE_URL OUT_FOLDER [NAME=VALUE ...]
"""
import os
import re
import sqlite3
import subprocess
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages_driver  # noqa: E402
from pages_driver import check, strip_shots, REAL_ETA  # noqa: E402

# Every answer of the strip with what it showed, as the page rendered it.
PHASE_WATCH = """
window.__phases = [];
StatusStrip.onProgress((p, running) => {
  const bar = document.getElementById('strip-bar');
  const shown = {};
  for (const id of ['strip-stage', 'strip-files', 'strip-bytes', 'strip-speed', 'strip-eta', 'strip-spent'])
    shown[id] = document.getElementById(id).textContent;
  shown.running = running;
  shown.moving = bar.classList.contains('indeterminate');
  shown.value = bar.getAttribute('aria-valuenow');
  window.__phases.push(shown);
});
"""


def status(args, statements):
    with sqlite3.connect(args['status_db'], timeout=30) as db:
        for sql in statements:
            db.execute(sql)


def moving_bar(b):
    bar = b.by_id('strip-bar')
    return 'indeterminate' in bar.get_attribute('class') and bar.get_attribute('aria-valuenow') is None


def eta_seconds(text):
    seconds = 0
    for part in text[len('ETA '):].split(':'):
        seconds = seconds * 60 + int(part)
    return seconds


def scenario_phases(b, args):
    """An engine at work before its session row, a phase with nothing to
    count, and a sync whose count moves and then stands still."""
    b.size(1280, 800)
    b.open('overview')
    # The newest session is an earlier run's, finished: this run is starting.
    b.wait('the run starting', lambda: b.text('strip-stage') == 'Starting')
    check(moving_bar(b), 'a starting run shows a share of its bar')
    strip_shots(b, 'strip-starting')
    # Archiving: the bar moves and the strip says for how long; the vault's
    # speeds are in the unit the engine measured them in.
    status(args, ["INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
                  "VALUES (2,datetime('now'),datetime('now','+1 minute'),'upload','archiving logs',0,0);",
                  "INSERT INTO Throughput (sessionID,date,r1name,r1method,r1_mbs_up,r1_mbs_down) "
                  "VALUES (2,datetime('now'),'offsite',2,8.0,16.0);"])
    b.wait('the archiving phase', lambda: b.text('strip-stage') == 'Archiving logs')
    check(moving_bar(b), 'the archiving phase shows a share of its bar')
    first = b.wait('the time spent', lambda: re.fullmatch(r'\d+ s so far', b.text('strip-spent')) and
                   b.text('strip-spent'))
    check(b.text('strip-speed') == 'up 1.0 MB/s, down 2.0 MB/s', 'vault speeds: ' + b.text('strip-speed'))
    b.wait('the time spent moving on', lambda: b.text('strip-spent') not in ('', first))
    strip_shots(b, 'strip-archiving')
    # The sync: blocks and bytes of the sync, a time left once the count
    # moves, none once it stands still.
    status(args, ["UPDATE Session SET stage='synchronizing',date=datetime('now','+2 minutes') WHERE sessionID=2;",
                  "INSERT INTO Sync (sessionID,startdate,date,curblock,totalblocks,op,curbytes,totalbytes) "
                  "VALUES (2,datetime('now'),datetime('now'),49,50,'upload',98000000,100000000);"])
    b.wait('the sync counts', lambda: b.text('strip-files') == '49 of 50 blocks')
    check(re.fullmatch(r'98(\.0)? MB of 100(\.0)? MB', b.text('strip-bytes')), 'sync bytes: ' + b.text('strip-bytes'))
    check(not moving_bar(b) and b.by_id('strip-bar').get_attribute('aria-valuenow') == '98',
          'the sync bar: ' + repr(b.by_id('strip-bar').get_attribute('aria-valuenow')))
    status(args, ["UPDATE Sync SET curblock=50,curbytes=99000000,date=datetime(date,'+2 seconds') WHERE sessionID=2;"])
    b.wait('a time left from the moving count', lambda: b.text('strip-eta') == 'ETA 00:02')
    b.js(PHASE_WATCH)
    strip_shots(b, 'strip-sync')
    # Nothing moves any more: the time left goes rather than growing.
    b.wait('no time left once the count stands still', lambda: b.text('strip-eta') == '', 120)
    etas = [eta_seconds(p['strip-eta']) for p in b.js('return window.__phases')
            if re.fullmatch(REAL_ETA, p['strip-eta'])]
    check(etas and max(etas) <= etas[0], 'the time left grew while nothing moved: ' + repr(etas))
    print('time left seen: ' + repr(etas))
    b.check_clean()


def scenario_longrun(b, args):
    """A real backup to a capped vault, from the click to its outcome: each
    answer of the strip shows this run's phase, with what it moves or a
    moving bar and the time spent, an ETA only as a time, speeds in their
    units."""
    b.size(1280, 800)
    b.open('overview')
    b.wait('the earlier outcome', lambda: b.text('strip-stage').startswith('Backup completed'))
    b.js(PHASE_WATCH)
    b.js("Api.json('backup_now', {}).catch(() => {});")
    b.wait('the run in progress', lambda: any(p['running'] for p in b.js('return window.__phases')), 120)
    # What the page showed at each of its answers, not only when this driver
    # looks: on a loaded machine the driver may look less often than the
    # page asks.
    paced = lambda: any(p['strip-stage'].startswith('Backing up') and re.fullmatch(REAL_ETA, p['strip-eta'])
                        for p in b.js('return window.__phases'))
    ended = lambda: b.text('strip-stage').startswith('Backup ') and not b.text('strip-stage').startswith('Backup - ')
    live = b.wait('a pace and an ETA, or the end', lambda: (paced() and 'run') or (ended() and 'ended'), 600)
    check(live == 'run' or paced(),
          'the backup ended before the strip showed its pace: ' + repr(b.js('return window.__phases')))
    strip_shots(b, 'strip-longrun')
    b.wait('the outcome', lambda: any(p['running'] for p in b.js('return window.__phases')) and ended() and
           not b.js('return window.__phases')[-1]['running'], 600)
    phases = b.js('return window.__phases')
    running = [p for p in phases if p['running']]
    check(running, 'no answer showed the run')
    stages = []
    for p in running:
        stage = p['strip-stage']
        if not stages or stages[-1] != stage:
            stages.append(stage)
        check(not re.match(r'(Backup )?completed', stage, re.I), 'the last outcome shown as a phase: ' + repr(p))
        if p['moving'] and stage not in ('Starting', 'Scanning'):
            check(re.fullmatch(r'\d+ (min \d\d )?s so far|\d+ h \d\d min so far', p['strip-spent']),
                  'a moving bar without the time spent: ' + repr(p))
        check(p['strip-eta'] in ('', 'ETA estimating') or re.fullmatch(REAL_ETA, p['strip-eta']), 'ETA: ' + repr(p))
        speed = p['strip-speed']
        check(speed == '' or re.fullmatch(r'up \d+\.\d MB/s, down \d+\.\d MB/s', speed) or
              re.fullmatch(r'\d+(\.\d)? (bytes|KB|MB|GB)/s', speed), 'speed: ' + repr(p))
    print('phases seen: ' + repr(stages))
    b.check_clean()


# Where a cell's box lies against the viewport and the box that clips it.
CELL_BOXES = """
const wrap = document.querySelector('#ov-sessions').closest('.table-wrap').getBoundingClientRect();
const right = Math.min(wrap.right, document.documentElement.clientWidth);
return [...document.querySelectorAll('#ov-sessions tbody tr')].map((tr) => [2, 5].map((i) => {
  const r = tr.cells[i].getBoundingClientRect();
  return { text: tr.cells[i].textContent, seen: r.width > 0 && r.left >= wrap.left - 1 && r.right <= right + 1 };
}));
"""


def scenario_widths(b, args):
    """At 360 and 1280 px: each file name of a restore folder whole in its
    row, and every session's result and errors in view, the running one's
    too."""
    for width, height in ((360, 740), (1280, 800)):
        b.size(width, height)
        b.open('restore')
        b.wait('the computer', lambda: b.js('return document.getElementById("rs-computer").value'))
        pages_driver.open_big_folder(b, args['folder'])
        b.wait('the rows', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#rs-files li[data-path] .name'))
        b.js('document.getElementById("rs-files").scrollIntoView()')
        b.shot('restore-names-%dx%d' % (width, height))
        cut = b.js('return [...document.querySelectorAll("#rs-files li[data-path] .name")]'
                   '.filter((n) => n.scrollWidth > n.clientWidth + 1 || n.clientWidth === 0).map((n) => n.textContent)')
        check(not cut, 'file names cut at %d px: %r' % (width, cut[:3]))
        b.open('overview')
        b.wait('the run in progress', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tr.running'))
        b.wait('the sessions', lambda: len(b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tbody tr')) ==
               int(args['sessions']))
        b.js('document.getElementById("ov-sessions").scrollIntoView()')
        b.shot('overview-sessions-%dx%d' % (width, height))
        for row in b.js(CELL_BOXES):
            for cell in row:
                check(cell['seen'], 'a session\'s %r out of view at %d px' % (cell['text'], width))
        scroll = b.js('return document.documentElement.scrollWidth')
        check(scroll <= width, 'the overview at %d px scrolls sideways (%d px wide)' % (width, scroll))
    b.check_clean()


def read_sel(args):
    with open(args['sel'], 'rb') as f:
        return f.read()


def scenario_exclude(b, args):
    """Unticking a folder inside an included one excludes it, shows it and
    writes it; ticking it again gives the file back byte for byte; ticking a
    folder that the text excluded takes its exclusion out; the selection test
    says what it found and each problem with its path."""
    folder, inner, excluded = args['folder'], args['folder'] + '/inner', args['folder'] + '/excluded'
    before = read_sel(args)
    b.size(360, 740)
    b.open('selections')
    b.wait('the volumes', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#sl-tree > li'))
    selector = pages_driver.open_in_selections(b, inner + '/')
    check(b.driver.find_element(By.CSS_SELECTOR, selector).get_attribute('data-code') == '+',
          'the folder inside the included one does not show as included')
    pages_driver.toggle_selection(b, selector, '-')
    during = read_sel(args).decode('utf-16-le', 'replace')
    check(re.search(r'^-\s+' + re.escape(inner) + r'/?\s', during, re.M), 'no exclusion written: ' + repr(during))
    state = b.driver.find_element(By.CSS_SELECTOR, selector + ' > .entry .state').text
    check(state == 'excluded', 'the tree shows ' + repr(state))
    check(not b.driver.find_element(By.CSS_SELECTOR, selector + ' > .entry input').is_selected(), 'still ticked')
    b.wait('the day\'s lines', lambda: 'exclude ' + inner in b.text('sl-list'))
    for width, height in ((360, 740), (1280, 800)):
        b.size(width, height)
        b.shot('selections-excluded-%dx%d' % (width, height))
    pages_driver.toggle_selection(b, selector, '+')
    check(read_sel(args) == before, 'the selections file is not back byte for byte')
    # Excluded in the text: ticking it takes the exclusion out, and adds no
    # line that says the opposite.
    selector = pages_driver.open_in_selections(b, excluded + '/')
    check(b.driver.find_element(By.CSS_SELECTOR, selector).get_attribute('data-code') == '-',
          'the folder the text excluded does not show as excluded')
    pages_driver.toggle_selection(b, selector, '+')
    after = read_sel(args).decode('utf-16-le', 'replace')
    check(excluded not in after, 'the folder still has a line: ' + repr(after))
    b.by_id('sl-test').click()
    b.wait('the verdict', lambda: b.text('sl-verdict') not in ('', 'Testing the selections…'), 120)
    b.wait('what the test found after %r (%r)' % (b.text('sl-verdict'), b.text('sl-problems')),
           lambda: re.fullmatch(r'Found: \d+ files, .+', b.text('sl-found')), 10)
    print('verdict: %s; %s; problems: %s' % (b.text('sl-verdict'), b.text('sl-found'), b.text('sl-problems')))
    check(b.text('sl-found').startswith('Found: ' + args['files'] + ' files, '), 'found: ' + b.text('sl-found'))
    check(args['problem'] in b.text('sl-problems'), 'the problem\'s path is not named: ' + b.text('sl-problems'))
    b.size(1280, 800)
    b.js('document.getElementById("sl-verdict").scrollIntoView()')
    b.shot('selections-test-findings-1280x800')
    b.size(360, 740)
    b.js('document.getElementById("sl-verdict").scrollIntoView()')
    b.shot('selections-test-findings-360x740')
    b.check_clean()


def field(b, key):
    return b.by_id('st-' + key).get_attribute('value')


def scenario_inforce(b, args):
    """The wizard's end says that no backup runs as scheduled without the
    service; an edit survives a switch of settings tab and is saved; a value
    the engine's -settings wrote is what the page reads next."""
    pages_driver.scenario_wizard(b, args)
    b.wait('whether the backups run', lambda: not b.text('wz-schedule').startswith('Checking'))
    check(b.text('wz-schedule').startswith('No backup runs yet: the service'), 'wizard: ' + b.text('wz-schedule'))
    for width, height in ((360, 740), (1280, 800)):
        b.size(width, height)
        b.shot('wizard-not-scheduled-%dx%d' % (width, height))
    b.open('settings')
    pages_driver.settings_tab(b, 'expert')
    check(field(b, 'maxupload') == '0', 'upload limit read: ' + field(b, 'maxupload'))
    b.by_id('st-maxupload').clear()
    b.by_id('st-maxupload').send_keys('123')
    pages_driver.settings_tab(b, 'schedule')
    check('kept' in b.text('st-message'), 'leaving the tab says nothing: ' + repr(b.text('st-message')))
    b.shot('settings-kept-1280x800')
    pages_driver.settings_tab(b, 'expert')
    check(field(b, 'maxupload') == '123', 'the edit was lost: ' + field(b, 'maxupload'))
    pages_driver.save_settings(b)
    b.wait('the save', lambda: b.text('st-message').startswith('Saved'), 30)
    with open(args['ini'], 'rb') as f:
        ini = f.read().replace(b'\x00', b'').decode('latin-1')
    check(re.search(r'^maxupspeed\s*=\s*123\s*$', ini, re.M | re.I), 'the edit is not in the INI: ' + ini)
    done = subprocess.run([args['engine'], '-settings', 'maxupspeed', '4000'], cwd=os.path.dirname(args['engine']),
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, '-settings failed: ' + done.stdout + done.stderr)
    b.driver.refresh()
    b.wait_loaded('settings')
    pages_driver.settings_tab(b, 'expert')
    check(field(b, 'maxupload') == '4000', 'the page reads ' + field(b, 'maxupload') + ', not the INI in force')
    b.check_clean()


def log_at_end(b):
    return b.js('const l = document.getElementById("ov-log"); return l.scrollTop + l.clientHeight >= l.scrollHeight - 2')


def scenario_longlog(b, args):
    """A session log of millions of characters opens at its end summary;
    earlier lines come a piece at a time, whole and in order; a button
    goes back to the end."""
    for width, height in ((360, 740), (1280, 800)):
        b.size(width, height)
        b.open('overview')
        opener = b.wait('the session', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tbody td button'))
        opener[0].click()
        b.wait('the end summary', lambda: args['last'] in b.text('ov-log'), 30)
        check(log_at_end(b), 'the log is not shown at its end')
        check(b.by_id('ov-log-more').is_displayed() and b.by_id('ov-log-end').is_displayed(), 'no way to page the log')
        b.js('document.getElementById("ov-detail").scrollIntoView()')
        b.shot('overview-long-log-%dx%d' % (width, height))
    for _ in range(3):
        before = b.js('return document.getElementById("ov-log").textContent.length')
        b.by_id('ov-log-more').click()
        b.wait('earlier lines', lambda: b.js('return document.getElementById("ov-log").textContent.length') > before)
    text = b.js('return document.getElementById("ov-log").textContent')
    check('<' not in text and '>' not in text, 'markup shown as text')
    numbers = [int(n) for n in re.findall(r'line (\d+) of the run', text)]
    check(numbers and numbers == list(range(numbers[0], numbers[0] + len(numbers))),
          'lines missing, repeated or cut: %r ... %r' % (numbers[:3], numbers[-3:]))
    check(numbers[-1] == int(args['lines']), 'the last line is not shown: %r' % numbers[-1:])
    check(log_at_end(b), 'the lines in view moved when earlier ones came')
    b.js('document.getElementById("ov-log").scrollTop = 0')
    b.by_id('ov-log-end').click()
    b.wait('the end again', lambda: log_at_end(b))
    print('%d lines shown after three pages' % len(numbers))
    b.check_clean()


pages_driver.SCENARIOS.update({'longlog': scenario_longlog, 'inforce': scenario_inforce, 'phases': scenario_phases, 'longrun': scenario_longrun, 'widths': scenario_widths,
                               'exclude': scenario_exclude})

if __name__ == '__main__':
    sys.exit(pages_driver.main())
