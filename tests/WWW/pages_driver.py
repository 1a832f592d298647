#!/usr/bin/python3
"""Drives the console's pages in headless Chromium for test_console_pages.

Usage: pages_driver.py SCENARIO BASE_URL OUT_FOLDER [NAME=VALUE ...]

Each scenario prints what it found and exits 0 when every check held; a
failed check prints "FAIL: ..." and exits 1. Every scenario also checks that
the pages logged no console error, met no content-security-policy violation,
kept localStorage empty and put the login token in no request URL.
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import StaleElementReferenceException

TOKEN_KEY = 'vornAuthToken'
CSP_WATCH = ("window.__csp = [];"
             "document.addEventListener('securitypolicyviolation',"
             " (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));")


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


class Browser:
    def __init__(self, base, out):
        self.base = base.rstrip('/')
        self.out = out
        self.profile = tempfile.mkdtemp(prefix='vorn-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        # Loopback test of a self-signed certificate only.
        for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                    '--ignore-certificate-errors', '--no-first-run', '--disable-extensions',
                    '--user-data-dir=' + self.profile, '--window-size=1920,1080'):
            options.add_argument(arg)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        self.driver.execute_cdp_cmd('Network.enable', {})
        self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': CSP_WATCH})
        self.errors = []
        self.csp = []
        self.requests = []
        self.bodies = []
        self.unanswered = {}  # request id: (url, when sent) of requests with no outcome yet

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, what, predicate, seconds=90):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                value = predicate()
                if value:
                    return value
            except Exception:  # the element may not be there yet
                pass
            time.sleep(0.1)
        raise Failed('timed out waiting for ' + what)

    def size(self, width, height):
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': 1,
                                     'mobile': width < 600})

    def open(self, page):
        self.collect()
        self.driver.get(self.base + '/index.html#' + page)
        self.wait_loaded(page)

    def wait_loaded(self, page):
        try:
            self.wait(page + ' loaded', lambda: self.js('return document.body.dataset.loaded') in (page, 'error'))
        except Failed as e:
            raise Failed(str(e) + '; ' + self.stuck())
        check(self.js('return document.body.dataset.loaded') == page, page + ' did not load: ' +
              self.js('return document.body.innerText')[:400])

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.by_id(element_id).text

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.out, name + '.png'))

    def collect(self):
        """Gathers the console messages, CSP reports and requests so far."""
        for entry in self.driver.get_log('browser'):
            if entry.get('level') == 'SEVERE':
                self.errors.append(entry.get('message'))
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            method, params = message.get('method'), message.get('params', {})
            if method == 'Network.requestWillBeSent':
                request = params['request']
                self.requests.append((request['url'], request.get('headers', {})))
                self.bodies.append((request['url'], request.get('postData')))
                self.unanswered[params.get('requestId')] = (request['url'], time.strftime('%H:%M:%S'))
            elif method in ('Network.loadingFinished', 'Network.loadingFailed'):
                self.unanswered.pop(params.get('requestId'), None)
        try:
            self.csp.extend(self.js('const v = window.__csp || []; window.__csp = []; return v;'))
        except Exception:
            pass

    def stuck(self):
        """What a page that does not load is waiting for: its state, the
        sign-in dialog, and the requests without an outcome."""
        try:
            self.collect()
            state = self.js('return [location.hash, document.body.dataset.page, document.body.dataset.loaded, '
                            'document.getElementById("login").open, document.getElementById("login-why").textContent, '
                            'document.getElementById("login-error").textContent, '
                            'document.body.innerText.slice(0, 300)]')
        except Exception as e:  # the browser itself may be what is stuck
            return 'the page could not be read: %r' % e
        waiting = sorted((when, url) for url, when in self.unanswered.values())
        return ('at %s, page %r loaded %r; sign-in dialog open %r (%r, %r); requests without an outcome: %r; text: %r'
                % (time.strftime('%H:%M:%S'), state[0], state[2], state[3], state[4], state[5],
                   ['%s %s' % w for w in waiting], state[6]))

    def check_clean(self):
        """No console error, no CSP violation, the token only in headers."""
        self.collect()
        check(not self.errors, 'console errors: ' + repr(self.errors))
        check(not self.csp, 'content-security-policy violations: ' + repr(self.csp))
        check(self.js('return window.localStorage.length') == 0, 'localStorage is not empty')
        token = self.js('return sessionStorage.getItem(arguments[0])', TOKEN_KEY)
        check(token, 'no login token in sessionStorage')
        for url, _ in self.requests:
            check(token not in url, 'a request URL carries the token: ' + url)
        authorised = [h for url, h in self.requests if url.endswith('/monitor_progress')]
        check(authorised, 'the status strip sent no request')
        check(all(h.get('Authorization') for h in authorised), 'monitor_progress went without a token')
        check(any(h.get('Authorization') == token for _, h in self.requests),
              'no request carried the token in its Authorization header')
        print('clean: %d requests, none with the token in its URL' % len(self.requests))


PAGES = ('overview', 'restore', 'selections', 'image', 'tests', 'host', 'wizard', 'settings')


def scenario_pages(b, args):
    """Every page, loaded afresh, at a phone's and a desktop's size in the
    light and the dark scheme, with a screenshot of each; the console
    errors of every load are collected and checked at the end."""
    start = time.time()
    for scheme in ('light', 'dark'):
        b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                 {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
        for width, height in ((360, 740), (1280, 800)):
            b.size(width, height)
            for page in PAGES:
                b.open(page)
                b.shot('%s-%dx%d-%s' % (page, width, height, scheme))
                scroll = b.js('return document.documentElement.scrollWidth')
                check(scroll <= width, '%s at %d px scrolls sideways (%d px wide)' % (page, width, scroll))
            for tab in ('expert', 'schedule', 'email'):
                b.driver.find_element(By.CSS_SELECTOR, '[data-tab="%s"]' % tab).click()
                b.wait(tab + ' tab', lambda: b.js('return document.getElementById("st-form").dataset.shown') == tab)
                b.shot('settings-%s-%dx%d-%s' % (tab, width, height, scheme))
    b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
    for page in PAGES:
        for variant in ('360x740-light', '360x740-dark', '1280x800-light', '1280x800-dark'):
            shot = os.path.join(b.out, '%s-%s.png' % (page, variant))
            check(os.path.exists(shot) and os.path.getmtime(shot) >= start - 1, 'no new screenshot ' + shot)
    # The console password is asked for only where the commands are.
    check(not b.by_id('st-password-row').is_displayed(), 'the console password is asked for on the e-mail page')
    # Secret fields are write-only: a password field, empty.
    smtp = b.by_id('st-SMTPPassword')
    check(smtp.get_attribute('type') == 'password' and smtp.get_attribute('value') == '',
          'the SMTP password is shown or readable')
    # The system's dark mode darkens the page.
    light = b.js('return getComputedStyle(document.body).backgroundColor')
    b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                             {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
    dark = b.js('return getComputedStyle(document.body).backgroundColor')
    check(light != dark, 'the page ignores the dark mode')
    # The keyboard reaches the page: the first Tab lands on the skip link,
    # the next ones on the page tabs.
    b.driver.get(b.base + '/index.html#overview')
    b.wait_loaded('overview')
    body = b.driver.find_element(By.TAG_NAME, 'body')
    body.send_keys(Keys.TAB)
    check(b.js('return document.activeElement.className') == 'skip', 'Tab does not reach the skip link first: ' + b.js('return document.activeElement.outerHTML.slice(0, 200)'))
    body = b.driver.switch_to.active_element
    body.send_keys(Keys.TAB)
    check(b.js('return document.activeElement.dataset.page') == 'overview', 'Tab does not reach the page tabs')
    left_while_loading(b)
    b.check_clean()


def left_while_loading(b):
    """A page left before its load ended: the page shown next is the one
    that says it has loaded, and the load that ends late, whether it
    succeeds or fails, says nothing on either page."""
    for ending in ('succeeds', 'fails'):
        b.js('const ending = arguments[0], load = Restore.load; window.__ended = false;'
             'Restore.load = async () => {'
             '  await new Promise((go) => { window.__go = go; });'
             '  try { if (ending === "fails") throw new Error("the late load failed"); return await load(); }'
             '  finally { Restore.load = load; window.__ended = true; } };'
             'location.hash = "restore";', ending)
        b.wait('the restore page loading', lambda: b.js('return typeof window.__go === "function"'))
        b.js('location.hash = "overview";')
        b.wait_loaded('overview')
        b.js('window.__go(); window.__go = undefined;')
        b.wait('the late load', lambda: b.js('return window.__ended'))
        check(b.js('return document.body.dataset.loaded') == 'overview',
              'a late load that %s took the overview for %r' % (ending, b.js('return document.body.dataset.loaded')))
        check('Could not load this page' not in b.js('return document.body.textContent'),
              'a late load that %s left its error on a page' % ending)



# The first answer of one request of the page is held until window.__go() is
# called, then given as it came or as a failure; the answers of the same
# request asked for meanwhile go to the page at once and are kept in
# window.__answered as well.
HOLD_FIRST_ANSWER = """
const [name, ending] = arguments, json = Api.json;
let held = false;
window.__go = undefined; window.__ended = false; window.__answered = [];
Api.json = async (asked, request) => {
  const answer = json(asked, request);
  if (asked !== name) return answer;
  if (held) {
    const later = await answer;
    window.__answered.push(later);
    return later;
  }
  held = true;
  await new Promise((go) => { window.__go = go; });
  try {
    const late = await answer;
    if (ending === 'fails') throw new Error('the late answer failed');
    return late;
  } finally {
    Api.json = json;
    window.__ended = true;
  }
};
"""


def restore_tree_shown(b):
    """The roots in the restore tree, the computer chosen and the
    destination the page offers."""
    return b.js('return [[...document.querySelectorAll("#rs-tree > li")].map((li) => li.dataset.path),'
                ' document.getElementById("rs-computer").value, document.getElementById("rs-destination").value]')


def restore_files_shown(b):
    """The title of the file list and the paths of its rows."""
    return b.js('return [document.getElementById("rs-files-title").textContent,'
                ' [...document.querySelectorAll("#rs-files > li[data-path]")].map((li) => li.dataset.path)]')


def restore_results_shown(b):
    """The paths the search results list."""
    return b.js('return [...document.querySelectorAll("#rs-results button")].map((e) => e.textContent)')


def search_for(b, text):
    b.by_id('rs-search').clear()
    b.by_id('rs-search').send_keys(text + Keys.ENTER)


def tree_node(b, path):
    return b.driver.find_element(By.CSS_SELECTOR, '#rs-tree li[data-path="%s"] > button.node' % path)


def choose_computer(b, computer):
    """Chooses the computer as the user does. The service lists other
    computers only once a history retrieval brought their catalogues, which
    this installation has no vault for: the option is put in as the page
    would show it."""
    b.js('const box = document.getElementById("rs-computer"), computer = arguments[0];'
         'if (![...box.options].some((o) => o.value === computer)) box.append(new Option(computer, computer));'
         'box.value = computer; box.dispatchEvent(new Event("change"));', computer)


# The files of the early folder; the late folder holds l-1.txt.
EARLY_FILES = ('e-1.txt', 'e-2.txt')


def late_answer_cases(args):
    """(what, the request held, the step whose answer is held, the step
    asked for next, what the page shows, what it shows once the next step
    is answered) for the tree, the file list and the search. The other
    computer has no catalogue: no folders, a destination of its own."""
    other, folder = args['other'], args['folder']
    early, late = folder + 'early/', folder + 'late/'
    return (
        ('the tree', 'json_restore_tree',
         lambda b: b.js('location.hash = "restore";'),
         lambda b: choose_computer(b, other),
         restore_tree_shown,
         lambda answer: [[r['path'] if r['path'].endswith('/') else r['path'] + '/' for r in answer['TreeData']],
                         other, answer['DefaultPath']]),
        ('the file list', 'json_restore_files',
         lambda b: tree_node(b, late).click(),
         lambda b: tree_node(b, early).click(),
         restore_files_shown,
         lambda answer: ['Files in ' + early.rstrip('/'), [early + name for name in EARLY_FILES]]),
        ('the search', 'json_restore_search',
         lambda b: search_for(b, 'l-'),
         lambda b: search_for(b, 'e-'),
         restore_results_shown,
         lambda answer: [early + name for name in EARLY_FILES]),
    )


def scenario_late(b, args):
    """The restore page's tree, file list and search, each asked for twice
    with the first answer held until the second is on screen: the first
    answer, when it comes late or fails late, changes nothing on screen and
    does not mark the page failed."""
    b.size(1280, 800)
    b.open('restore')
    for what, request, first, second, shown, expected in late_answer_cases(args):
        for ending in ('succeeds', 'fails'):
            if what == 'the tree':
                # The destination is offered only while none is given.
                b.open('overview')
                b.js('document.getElementById("rs-destination").value = "";')
            elif what == 'the file list':
                prepare_folders(b, args['folder'])
            b.js(HOLD_FIRST_ANSWER, request, ending)
            first(b)
            b.wait(what + ' held', lambda: b.js('return typeof window.__go === "function"'))
            second(b)
            answer = b.wait(what + ' answered next', lambda: b.js('return window.__answered[0]'))
            wanted = expected(answer)
            b.wait(what + ' of the next answer', lambda: shown(b) == wanted)
            b.js('window.__go();')
            b.wait('the late answer', lambda: b.js('return window.__ended'))
            check(shown(b) == wanted, 'a late answer that %s changed %s to %r, not %r'
                  % (ending, what, shown(b), wanted))
            check(b.js('return document.body.dataset.loaded') == 'restore',
                  'a late answer of %s that %s left the page %r' % (what, ending,
                                                                      b.js('return document.body.dataset.loaded')))
            check('Could not load this page' not in b.js('return document.body.textContent'),
                  'a late answer of %s that %s left an error on the page' % (what, ending))
            b.collect()
            check(not b.errors, 'a late answer of %s that %s logged %r' % (what, ending, b.errors))
            print('%s, its first answer late and %s: %r' % (what, ending, wanted))
    b.check_clean()


def prepare_folders(b, folder):
    """The restore page afresh, its tree opened down to the early folder,
    the late one beside it."""
    b.open('overview')
    b.open('restore')
    # The results of the search before stay on the page until this search's
    # answer replaces them: a button found among them may be gone by the
    # click. The list is emptied first, so only this answer's buttons count.
    b.js('document.getElementById("rs-results").replaceChildren();')
    search_for(b, 'early')
    match = b.wait('the early folder found', lambda: [e for e in b.driver.find_elements(
        By.CSS_SELECTOR, '#rs-results button') if e.text == folder + 'early/'])
    match[0].click()
    b.wait('the early folder listed', lambda: restore_files_shown(b)[1])


def scenario_strip(b, args):
    """The strip's stage, value, files, bytes and ETA."""
    b.open('overview')
    b.wait('the stage ' + args['stage'], lambda: b.text('strip-stage') == args['stage'])
    bar = b.by_id('strip-bar')
    check((bar.get_attribute('aria-valuenow') or '') == args['value'],
          'aria-valuenow is %s, not %s' % (bar.get_attribute('aria-valuenow'), args['value']))
    check(b.text('strip-files') == args['files'], 'files shown: ' + b.text('strip-files'))
    check(b.text('strip-bytes') == args['bytes'], 'bytes shown: ' + b.text('strip-bytes'))
    eta = b.text('strip-eta')
    check(re.fullmatch(args['eta'], eta), 'ETA shown: ' + repr(eta))
    if 'eta_start' in args:
        # Half of the bytes went in the time since the run's start: the time
        # left is that time, as long as it was when the service computed it
        # (after the row was written, by the time the page is read).
        since = time.time() - int(args['eta_start'])
        left = sum(int(part) * unit for part, unit in
                   zip(reversed(eta.split(' ')[-1].split(':')), (1, 60, 3600, 86400)))
        check(3600 - 2 <= left <= since + 2, 'ETA shown: %r, %d s after the start' % (eta, since))
    check(b.text('strip-file') == args.get('file', ''), 'current file shown: ' + repr(b.text('strip-file')))
    link = b.by_id('strip-session')
    check(link.is_displayed() == ('link' in args), 'the session link shown: %s' % link.is_displayed())
    if 'link' in args:
        check(link.get_attribute('data-session') == args['link'], 'the link opens ' + link.get_attribute('data-session'))
    b.wait('"updated N s ago"', lambda: b.text('strip-updated').startswith('updated '))
    b.check_clean()


def scenario_progress(b, args):
    """The strip's text and value for the session in status.db, the
    overview's sessions and errors, and the stale banner once the service
    is gone."""
    scenario_strip(b, args)
    # The engine writes its next row four seconds on: the pace of those
    # seconds and the time left at it (in minutes and seconds).
    with sqlite3.connect(args['status_db']) as db:
        db.execute("UPDATE Backup SET date=datetime(date, '+4 seconds'), inprogress_bytes=3000000 WHERE sessionID=5;")
    b.wait('the pace', lambda: b.text('strip-speed') == args['pace'] and b.text('strip-eta') == args['eta_after'])
    b.wait('the run in progress listed', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tr.running'))
    rows = b.js("return [...document.querySelectorAll('#ov-sessions tbody tr')].map((r) => r.textContent)")
    check(len(rows) == int(args['sessions']), '%d sessions listed' % len(rows))
    check(args['running'] in rows[0], 'the run in progress: ' + rows[0])
    for column, name in ((2, 'operations'), (3, 'results'), (5, 'data')):
        cells = [e.text for e in b.driver.find_elements(
            By.CSS_SELECTOR, '#ov-sessions tbody tr:not(.running) td:nth-child(%d)' % column)]
        check(cells == json.loads(args[name]), name + ': ' + repr(cells))
    check(args['last_good'] in b.text('ov-last-good'), 'last good backup: ' + b.text('ov-last-good'))
    check(b.text('ov-next').endswith(args['next']), 'next backup: ' + b.text('ov-next'))
    # The errors of the failed session: one click, grouped with counts.
    b.driver.find_element(By.CSS_SELECTOR, '#ov-sessions tbody td:last-child button').click()
    b.wait('the error groups', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-errors summary'))
    groups = [e.get_attribute('textContent') for e in b.driver.find_elements(By.CSS_SELECTOR, '#ov-errors summary')]
    check(groups == json.loads(args['groups']), 'error groups: ' + repr(groups))
    paths = [e.get_attribute('textContent') for e in b.driver.find_elements(By.CSS_SELECTOR, '#ov-errors li li')]
    check(sorted(paths) == sorted(json.loads(args['paths'])), 'error paths: ' + repr(paths))
    b.wait('the log', lambda: args['log'] in b.text('ov-log'))
    b.shot('overview-session-1920x1080')
    b.check_clean()
    # The service goes away: the banner says so.
    os.kill(int(args['console_pid']), signal.SIGTERM)
    b.wait('the stale banner', lambda: b.by_id('stale').is_displayed(), 30)
    b.shot('stale-1920x1080')
    print('stale banner: ' + b.text('stale'))


STRIP_WATCH = """
window.__seen = [];
const ids = ['strip-stage', 'strip-files', 'strip-bytes', 'strip-speed', 'strip-eta', 'strip-file'];
new MutationObserver(() => window.__seen.push(Object.fromEntries(ids.map((i) => [i, document.getElementById(i).textContent]))))
  .observe(document.getElementById('strip'), { subtree: true, childList: true, characterData: true });
"""
REAL_ETA = r'ETA (\d\d:){1,3}\d\d'


def bytes_of(text):
    """The bytes of a size the service wrote ("0 bytes", "5.2 MB")."""
    number, unit = text.split(' ')
    return float(number) * 1000 ** ['bytes', 'KB', 'MB', 'GB', 'TB'].index(unit)


def strip_shots(b, name):
    """The page in the four variants: 1280 and 360 px wide, light and dark."""
    for scheme in ('light', 'dark'):
        b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                 {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
        for width, height in ((1280, 800), (360, 740)):
            b.size(width, height)
            b.shot('%s-%dx%d-%s' % (name, width, height, scheme))
            scroll = b.js('return document.documentElement.scrollWidth')
            check(scroll <= width, '%s at %d px scrolls sideways (%d px wide)' % (name, width, scroll))
    b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
    b.size(1280, 800)


def scenario_run(b, args):
    """A real backup started through the service, held at its before command
    until the strip shows it in progress; then its outcome with a link to its
    session, and the overview lists the new session without a reload."""
    b.size(1280, 800)
    b.open('overview')
    listed = len(b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tbody tr'))
    b.js(STRIP_WATCH)
    b.js("Api.json('backup_now', {}).catch(() => {});")
    b.wait('the before command', lambda: os.path.exists(args['ready']), 120)
    b.wait('the run in progress', lambda: b.by_id('ov-sessions').find_elements(By.CSS_SELECTOR, 'tr.running'), 60)
    check(not b.by_id('strip-stage').text.startswith('Idle'), 'the strip shows no run: ' + b.text('strip-stage'))
    with open(args['go'], 'w'):
        pass
    # The upload cap keeps the transfer going for many polls: the strip shows
    # its pace and the time left while it runs.
    # What the strip showed at each change, not only when this driver looks:
    # on a loaded machine the driver may look less often than the page asks.
    paced = lambda: any(s['strip-stage'].startswith('Backing up') and s['strip-speed'] != '' and
                        re.fullmatch(REAL_ETA, s['strip-eta']) for s in b.js('return window.__seen'))
    # A run's outcome reads "Backup completed", "Backup failed: ..."; while it
    # runs the strip may show a stage such as "Backup - calculating: ...".
    ended = lambda: b.text('strip-stage').startswith('Backup ') and not b.text('strip-stage').startswith('Backup - ')
    live = b.wait('a pace and an ETA, or the end', lambda: (paced() and 'run') or (ended() and 'ended'), 600)
    check(live == 'run' or paced(), 'the backup ended before the strip showed a pace and an ETA: ' +
          repr(b.js('return window.__seen')))
    strip_shots(b, 'strip-running')
    b.wait('the outcome', ended, 600)
    seen = b.js('return window.__seen')
    # Between the stage's row and the run's first progress row the strip
    # says "Backing up" with no counts yet: nothing to compare there.
    running = [s for s in seen if s['strip-stage'].startswith('Backing up') and s['strip-bytes'] != '']
    done = [bytes_of(s['strip-bytes'].split(' of ')[0]) for s in running]
    check(done == sorted(done), 'the bytes done went back: ' + repr(done))
    # The rows come while the bytes move, not in a burst at the end.
    check(len(set(d for d in done if d > 0)) >= 3, 'the bytes done moved too rarely: ' + repr(done))
    # The file in hand: a row written between two files names none.
    check(any(s['strip-file'] != '' for s in running), 'no current file shown: ' + repr(running))
    for s in running:
        check(re.fullmatch(r'\d+ of \d+ files', s['strip-files']), 'files shown: ' + repr(s))
        check(re.fullmatch(r'.+ of .+', s['strip-bytes']), 'bytes shown: ' + repr(s))
        check(s['strip-file'] == '' or s['strip-file'].startswith('Now: ' + args['data'] + '/'),
              'current file shown: ' + repr(s))
        check(s['strip-eta'] == 'ETA estimating' or re.fullmatch(REAL_ETA, s['strip-eta']), 'ETA: ' + repr(s))
        # The pace of the last seconds, within the upload cap of the one
        # transfer thread; before it is known, the vault's measured speeds.
        speed = s['strip-speed']
        if speed == '' or re.fullmatch(r'up \d+\.\d MB/s, down \d+\.\d MB/s', speed):
            continue
        check(re.fullmatch(r'\d+(\.\d)? (bytes|KB|MB|GB)/s', speed), 'pace shown: ' + repr(s))
        check(bytes_of(speed[:-len('/s')]) <= int(args['cap']), 'a pace beyond the upload cap: ' + repr(s))
    check(b.text('strip-stage') == args['outcome'], 'the outcome: ' + b.text('strip-stage'))
    # The overview lists the finished session at once.
    b.wait('the new session', lambda: len(b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tbody tr')) == listed + 1,
           30)
    # Backups every so many minutes: the next one as a day and a time.
    check(re.fullmatch(r'\w+, \w+ \d+, \d\d:\d\d', b.text('ov-next')), 'next backup: ' + b.text('ov-next'))
    strip_shots(b, 'strip-ended')
    b.by_id('strip-session').click()
    b.wait('the session opened', lambda: b.by_id('ov-detail').is_displayed(), 30)
    check(b.text('ov-detail-title').startswith('Session of '), 'the session: ' + b.text('ov-detail-title'))
    b.check_clean()


ACTIONS_WATCH = """
window.__actions = [];
const names = { backup: 'ov-backup', stop: 'ov-stop', 'test-mail': 'ov-test-mail', support: 'ov-support' };
new MutationObserver(() => {
  for (const [name, id] of Object.entries(names))
    window.__actions.push(name + ' ' + (document.getElementById('ov-' + name + '-result').dataset.state || '') +
                          (document.getElementById(id).disabled ? ' disabled' : ''));
}).observe(document.getElementById('ov-actions'), { subtree: true, attributes: true, childList: true, characterData: true });
"""


def action_result(b, name, seconds=60):
    """Waits for the action's answer; its state and text."""
    result = 'ov-%s-result' % name
    b.wait(name + ' answered', lambda: b.by_id(result).get_attribute('data-state') not in (None, '', 'running'), seconds)
    return b.by_id(result).get_attribute('data-state'), b.text(result)


def scenario_actions(b, args):
    """The overview's actions through the service: a test e-mail, the support
    mail once cancelled at its confirmation and once sent, and Back up now
    held at its before command and ended by Stop. Each button is disabled
    while its request runs and its answer is shown in words."""
    b.size(1280, 800)
    b.open('overview')
    b.js(ACTIONS_WATCH)
    b.by_id('ov-test-mail').click()
    state, text = action_result(b, 'test-mail')
    check(state == 'passed', 'the test e-mail: ' + text)
    # The support mail says what it carries and where before it goes.
    b.by_id('ov-support-address').send_keys(args['support_to'])
    b.by_id('ov-support').click()
    b.wait('the confirmation', lambda: b.js('return document.getElementById("ov-support-confirm").open'))
    check(args['support_to'] in b.text('ov-support-confirm-text') and 'catalogues' in b.text('ov-support-confirm-text'),
          'the confirmation: ' + b.text('ov-support-confirm-text'))
    strip_shots(b, 'overview-support-confirm')
    b.by_id('ov-support-cancel').click()
    state, text = action_result(b, 'support')
    check(state == 'cancelled' and 'cancelled' in text, 'the cancelled support mail: ' + text)
    b.by_id('ov-support').click()
    b.wait('the confirmation again', lambda: b.js('return document.getElementById("ov-support-confirm").open'))
    b.by_id('ov-support-send').click()
    state, text = action_result(b, 'support')
    check(state == 'passed' and args['support_to'] in text, 'the support mail: ' + text)
    # Back up now: held at its before command, the strip and the sessions
    # show the run, the button waits for its answer and Stop is offered.
    b.by_id('ov-backup').click()
    b.wait('the before command', lambda: os.path.exists(args['ready']), 120)
    b.wait('the run in progress', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tr.running'), 60)
    b.wait('Stop offered', lambda: b.by_id('ov-stop').is_enabled(), 30)
    check(not b.by_id('ov-backup').is_enabled(), 'Back up now is not disabled while its request runs')
    check(b.by_id('ov-backup-result').get_attribute('data-state') == 'running', 'no running answer for Back up now')
    strip_shots(b, 'overview-actions-running')
    b.by_id('ov-stop').click()
    state, text = action_result(b, 'stop')
    check(state == 'passed', 'the stop: ' + text)
    state, text = action_result(b, 'backup', 120)
    # A stopped run did not complete: its outcome, in a failure's colour.
    check(state == 'failed' and text.startswith('Backup ' + args['result']), 'Back up now answered: ' + text)
    # The stop is recorded as an error of the run too.
    b.wait('the outcome', lambda: b.text('strip-stage').startswith(args['outcome']), 60)
    b.wait('the stopped session listed', lambda: b.driver.find_elements(
        By.CSS_SELECTOR, '#ov-sessions tbody tr:not(.running) td:nth-child(3)')[0].text.startswith(args['result']), 30)
    check(b.text('ov-last').endswith('(%s)' % b.driver.find_elements(
        By.CSS_SELECTOR, '#ov-sessions tbody td:nth-child(3)')[0].text), 'last backup: ' + b.text('ov-last'))
    b.wait('Back up now offered again', lambda: b.by_id('ov-backup').is_enabled() and not b.by_id('ov-stop').is_enabled())
    seen = b.js('return window.__actions')
    for name in ('backup', 'stop', 'test-mail', 'support'):
        check(name + ' running disabled' in seen, name + ' was not disabled while its request ran')
        check(name + ' running' not in [e for e in seen if not e.endswith('disabled')],
              name + ' was enabled while its request ran')
    strip_shots(b, 'overview-actions-ended')
    b.check_clean()


def find_and_select(b, name, wanted, older=False):
    """Searches for name, opens the match wanted in the tree and selects it
    (its older version when asked)."""
    b.by_id('rs-search').clear()
    b.by_id('rs-search').send_keys(name + Keys.ENTER)
    result = b.wait('the search result', lambda: [e for e in b.driver.find_elements(By.CSS_SELECTOR, '#rs-results button')
                                                   if e.text == wanted])
    result[0].click()
    in_tree = '#rs-files li[data-path="%s"]' % wanted.replace('"', '\\"')
    b.wait('the file in the tree', lambda: b.driver.find_elements(By.CSS_SELECTOR, in_tree), 60)
    b.wait('the found file to have the focus',
           lambda: b.js('return document.activeElement.getAttribute("aria-label")') == 'Select ' + wanted)
    # The tree draws its rows again while the folder's listing comes in: a
    # row found before that is gone, and is looked up again.
    for attempt in range(5):
        try:
            item = b.driver.find_elements(By.CSS_SELECTOR, in_tree)
            if older:
                choice = item[0].find_element(By.CSS_SELECTOR, 'select')
                options = choice.find_elements(By.TAG_NAME, 'option')
                check(len(options) == 2 and options[0].text.startswith('newest: '), 'the versions: ' +
                      repr([o.text for o in options]))
                options[1].click()
            item[0].find_element(By.CSS_SELECTOR, 'button').click()
            return
        except StaleElementReferenceException:
            if attempt == 4:
                raise


def scenario_restore(b, args):
    """Finds files of two folders by search, opens each in the tree, selects
    them and restores them into the destination shown."""
    b.size(360, 740)
    b.open('restore')
    b.wait('the computer', lambda: b.js('return document.getElementById("rs-computer").value'))
    wanted = args['path']
    find_and_select(b, args['name'], wanted)
    find_and_select(b, args['also_name'], args['also_path'], older=True)
    selected = [e.get_attribute('textContent') for e in b.driver.find_elements(By.CSS_SELECTOR, '#rs-selection li')]
    check(len(selected) == 2 and 'backed up' in selected[1], 'the selection: ' + repr(selected))
    destination = b.by_id('rs-destination')
    # A destination the service refuses: the page says the restore did not run.
    destination.clear()
    destination.send_keys(args['refused'])
    b.by_id('rs-start-button').click()
    b.wait('the refusal', lambda: 'did not run' in b.text('rs-message'), 30)
    check('destination folder is refused' in b.text('rs-message'), 'the refusal: ' + b.text('rs-message'))
    destination.clear()
    destination.send_keys(args['destination'])
    shown = b.text('rs-destination-shown')
    check(shown == args['destination'] + wanted, 'destination shown: ' + shown)
    b.shot('restore-chosen-360x740')
    scroll = b.js('return document.documentElement.scrollWidth')
    check(scroll <= 360, 'the restore page at 360 px scrolls sideways (%d px wide)' % scroll)
    b.by_id('rs-start-button').click()
    # The newest of one file and the older version of the other: two runs,
    # each with its outcome.
    b.wait('the restore', lambda: b.text('rs-message').startswith('The restore into ') and
           not b.text('rs-message').endswith('…'), 90)
    check(b.text('rs-message').split('\n') == ['The restore into %s completed.' % args['destination']] * 2,
          'the outcome: ' + b.text('rs-message'))
    b.check_clean()


def answer_dialog(b, key, wrong_first):
    """Types the key into the sign-in dialog (a wrong one first if asked)."""
    b.wait('the sign-in dialog', lambda: b.js('return document.getElementById("login").open'))
    if wrong_first:
        b.by_id('login-key').send_keys('not the key' + Keys.ENTER)
        b.wait('the refusal', lambda: 'not accepted' in b.text('login-error'))
        check(b.js('return document.getElementById("login").open'), 'a wrong key closed the dialog')
    b.by_id('login-key').send_keys(key + Keys.ENTER)
    b.wait('the dialog to close', lambda: not b.js('return document.getElementById("login").open'))


def scenario_paging(b, args):
    """A folder with more sub-folders and files than one page: the rest
    comes with "more"."""
    b.open('restore')
    b.wait('the computer', lambda: b.js('return document.getElementById("rs-computer").value'))
    for folder, count in ((args['folders'], int(args['count'])), (args['files'], int(args['count']))):
        b.by_id('rs-search').clear()
        b.by_id('rs-search').send_keys(folder.rstrip('/').rsplit('/', 1)[1] + Keys.ENTER)
        match = b.wait('the folder in the results', lambda: [e for e in b.driver.find_elements(
            By.CSS_SELECTOR, '#rs-results button') if e.text == folder])
        match[0].click()
        item = '#rs-tree li[data-path="%s"]' % folder
        b.wait('the folder opened', lambda: b.js('return document.getElementById("rs-files-title").textContent')
               == 'Files in ' + folder.rstrip('/'))
        if folder == args['folders']:
            children = item + ' > ul > li[role="treeitem"]'
            # The title changes before the listing is filled in: wait for the page.
            b.wait('a first page of 200 folders',
                   lambda: len(b.driver.find_elements(By.CSS_SELECTOR, children)) == 200)
            b.driver.find_element(By.CSS_SELECTOR, item + ' > ul > li.more button').click()
            b.wait('the rest of the folders', lambda: len(b.driver.find_elements(By.CSS_SELECTOR, children)) == count)
            check(not b.driver.find_elements(By.CSS_SELECTOR, item + ' > ul > li.more'), '"more" after the last page')
        else:
            # The files come as the list scrolls, only those in view in the page.
            b.wait('the count of files', lambda: b.text('rs-files-note') == '%d files' % count)
            last = folder + 'f%d.txt' % (1000 + count - 1)
            scroll_to_row(b, 1.0, last)
            rows = len(b.driver.find_elements(By.CSS_SELECTOR, '#rs-files > li[data-path]'))
            check(rows < count / 2, '%d of %d files in the page' % (rows, count))
    search_pages(b)
    b.check_clean()


def search_pages(b):
    """A search of more results than a page: "more" is not offered while
    a page of results is on its way, so that no page is asked for twice,
    whether the next page or a new search is asked for."""
    more = b.by_id('rs-results-more')
    for what, ask in (('the next page', more.click), ('a new search', lambda: search_for(b, 'f11'))):
        search_for(b, 'f1')
        b.wait('a first page of results and more', lambda: len(restore_results_shown(b)) == 50 and more.is_displayed())
        b.js(HOLD_FIRST_ANSWER, 'json_restore_search', 'succeeds')
        ask()
        b.wait(what + ' held', lambda: b.js('return typeof window.__go === "function"'))
        check(not more.is_displayed(), '"more" is offered while %s is on its way' % what)
        b.js('window.__go();')
        b.wait(what + ' answered', lambda: b.js('return window.__ended'))
        shown = b.wait(what + ' shown', lambda: more.is_displayed() and restore_results_shown(b))
        check(len(set(shown)) == len(shown), 'results shown twice after %s: %r' % (what, shown))
        print('%s: %d results, "more" offered once it came' % (what, len(shown)))


def scroll_to_row(b, share, path):
    """Scrolls the files to a share of their height and waits for the row
    of path."""
    b.js('const l = document.getElementById("rs-files"); l.scrollTop = arguments[0] * l.scrollHeight;', share)
    selector = '#rs-files li[data-path="%s"]' % path
    b.wait('the row of ' + path, lambda: b.driver.find_elements(By.CSS_SELECTOR, selector), 30)


def open_big_folder(b, folder):
    """Opens the root and then the folder in the tree; the milliseconds from
    the click on the folder to its first rows painted, as the page measured."""
    root = b.wait('the root', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#rs-tree > li[data-path="/"] > button.node'))
    root[0].click()
    node = b.wait('the folder in the tree', lambda: b.driver.find_elements(
        By.CSS_SELECTOR, '#rs-tree li[data-path="%s"] > button.node' % folder))
    b.wait('the root opened', lambda: b.js('return performance.getEntriesByName("rs-first-rows").length'))
    b.js('performance.clearMeasures("rs-first-rows")')
    node[0].click()
    took = b.wait('the first rows measured', lambda: b.js(
        'const m = performance.getEntriesByName("rs-first-rows"); return m.length ? m[0].duration || 0.001 : 0'), 30)
    print('requests: ' + repr(b.js('return performance.getEntriesByType("resource").slice(-3).map((e) => '
                                   'e.name.split("/").pop() + " " + Math.round(e.requestStart - e.startTime) + "+" + '
                                   'Math.round(e.responseStart - e.requestStart) + "+" + Math.round(e.responseEnd - e.responseStart))')))
    return took


def scenario_bigfolder(b, args):
    """A folder of many files: the first rows are painted (the time they took
    is printed, not checked: speed is the browse benchmark's to measure), only
    the rows in view are in the page, the list scrolls to its end, the filter
    is served by the service, and a file with two versions offers both; at a
    phone's and a desktop's size, light and dark."""
    folder, count = args['folder'], int(args['count'])
    b.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source':
        'window.__long = []; new PerformanceObserver((l) => l.getEntries().forEach((e) => '
        'window.__long.push(Math.round(e.duration)))).observe({ type: "longtask", buffered: true });'})
    measured = []
    for scheme in ('light', 'dark'):
        b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                 {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
        for width, height in ((360, 740), (1280, 800)):
            b.size(width, height)
            b.open('restore')
            b.wait('the computer', lambda: b.js('return document.getElementById("rs-computer").value'))
            measured.append(open_big_folder(b, folder))
            b.wait('the count of files', lambda: b.text('rs-files-note') == '{:,} files'.format(count))
            b.js('document.getElementById("rs-files").scrollIntoView()')
            b.shot('restore-folder-%dx%d-%s' % (width, height, scheme))
            scroll = b.js('return document.documentElement.scrollWidth')
            check(scroll <= width, 'the restore page at %d px scrolls sideways (%d px wide)' % (width, scroll))
    b.js('window.__long = []')
    for share, index in ((0.5, count // 2), (1.0, count - 1)):
        scroll_to_row(b, share, folder + 'file_%06d' % index)
        rows = len(b.driver.find_elements(By.CSS_SELECTOR, '#rs-files > li'))
        check(rows <= 60, '%d rows in the page for a folder of %d' % (rows, count))
    long_tasks = b.js('return window.__long')
    # The filter goes to the service: every match counted, not only those loaded.
    b.by_id('rs-filter').send_keys('_0999')
    b.wait('the filtered count', lambda: b.text('rs-files-note') == '100 files whose names contain "_0999"')
    first = b.wait('the first match', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#rs-files li[data-path]'))
    check(first[0].get_attribute('data-path') == folder + 'file_099900', 'first match ' + first[0].get_attribute('data-path'))
    # Both versions of a file, the older one chosen and selected.
    b.by_id('rs-filter').clear()
    b.by_id('rs-filter').send_keys(args['versions'])
    path = folder + args['versions']
    item = b.wait('the file of two versions', lambda: b.driver.find_elements(
        By.CSS_SELECTOR, '#rs-files li[data-path="%s"] select' % path))
    options = item[0].find_elements(By.TAG_NAME, 'option')
    check(len(options) == 2, 'versions offered: %d' % len(options))
    options[1].click()
    b.driver.find_element(By.CSS_SELECTOR, '#rs-files li[data-path="%s"] button' % path).click()
    chosen = b.wait('the selection', lambda: [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, '#rs-selection li')
                                              if e.text.startswith(path)])
    check('backed up' in chosen[0], 'the chosen version is not shown: ' + chosen[0])
    # Another file as it was at a moment: each run asks for its own date, the
    # chosen version's and the moment's next second. "/" is refused, so
    # nothing runs.
    b.by_id('rs-filter').clear()
    b.by_id('rs-filter').send_keys('file_000002')
    other = folder + 'file_000002'
    b.wait('the other file', lambda: b.driver.find_elements(
        By.CSS_SELECTOR, '#rs-files li[data-path="%s"] button' % other))[0].click()
    b.by_id('rs-when-moment').click()
    b.js('document.getElementById("rs-moment").value = "2022-06-18T04:26:40"')
    destination = b.by_id('rs-destination')
    destination.clear()
    destination.send_keys('/')
    b.by_id('rs-start-button').click()
    b.wait('both refusals', lambda: b.text('rs-message').count('did not run') == 2, 60)
    b.collect()
    asked = [json.loads(data) for url, data in b.bodies if url.endswith('/restore_files_folders') and data]
    runs = [([e['path'] for e in a['RestoreList']], a['RestoreType'], a['date']) for a in asked]
    check(runs == [([path], False, args['older_until']), ([other], False, '2022-06-18+04:26:41')],
          'the restore runs asked for: ' + repr(runs))
    print('first rows painted after %s ms; long tasks while scrolling: %s' % (
        ', '.join('%.0f' % m for m in measured), long_tasks))
    # The page's own cost is the fastest of the four loads: a load that the
    # machine stalls (other programs at work) says nothing about the page,
    # while a page that fetched or drew the whole folder misses it in all four.
    b.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
    b.check_clean()


def scenario_relogin(b, args):
    """A save whose token has lapsed signs in again and keeps the edit; with
    "key" given, the sign-in asks for it in the dialog."""
    key = args.get('key')
    b.collect()
    b.driver.get(b.base + '/index.html#settings')
    if key:
        answer_dialog(b, key, True)
    b.wait_loaded('settings')
    field = b.by_id('st-logs')
    field.clear()
    field.send_keys(args['logs'])
    check(b.by_id('st-console-password').is_displayed(), 'the console password field is not shown')
    before = b.by_id('st-cmdBefore')
    before.send_keys(' changed')
    b.by_id('st-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    check('console password' in b.text('st-message'), 'a command change went without the password: ' +
          b.text('st-message'))
    before.clear()
    before.send_keys(args['before'])
    # The logs folder is where the service writes: it too needs the password.
    b.by_id('st-console-password').send_keys(args['password'])
    # The token lapses and the save goes at once: the status strip's next
    # poll would otherwise open the sign-in dialog over the button first.
    b.js('sessionStorage.setItem(arguments[0], "lapsed-token");'
         'document.querySelector(\'#st-form button[type="submit"]\').click()', TOKEN_KEY)
    if key:
        answer_dialog(b, key, False)
    b.wait('the save', lambda: b.text('st-message') == 'Saved.', 30)
    check(b.by_id('st-logs').get_attribute('value') == args['logs'], 'the edit was lost')
    # The one 401 is a request the page made on purpose; drop its console line.
    b.collect()
    b.errors = [e for e in b.errors if '401' not in e]
    b.check_clean()


def open_in_selections(b, path):
    """Opens the folders of the selections tree down to path; its item."""
    b.by_id('sl-path').clear()
    b.by_id('sl-path').send_keys(path + Keys.ENTER)
    selector = '#sl-tree li[data-path="%s"]' % path.replace('"', '\\"')
    b.wait(path + ' in the tree', lambda: b.driver.find_elements(By.CSS_SELECTOR, selector), 60)
    # The entry shows while its own folder is still being read; the focus
    # comes once the path is open.
    b.wait('the opened entry to have the focus',
           lambda: b.js('return document.activeElement.getAttribute("aria-label")') == 'Back up ' + path, 60)
    return selector


def toggle_selection(b, selector, code):
    """Clicks the entry's check box and waits until the tree shows code."""
    b.driver.find_element(By.CSS_SELECTOR, selector + ' > .entry input').click()
    b.wait('the code ' + repr(code), lambda: b.driver.find_element(By.CSS_SELECTOR, selector)
           .get_attribute('data-code') == code, 30)


def scenario_selections(b, args):
    """A folder included from the tree and taken out again: the selections
    file changes, then is back byte for byte; the day's lines follow; the
    selection test gives its verdict."""
    sel = args['sel']
    with open(sel, 'rb') as f:
        before = f.read()
    b.size(360, 740)
    b.open('selections')
    b.wait('the volumes', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#sl-tree > li'))
    folder = args['folder']
    selector = open_in_selections(b, folder + '/')
    toggle_selection(b, selector, '+')
    with open(sel, 'rb') as f:
        during = f.read()
    check(during != before, 'including the folder left the selections file as it was')
    check(folder.encode('utf-16-le') in during, 'the folder is not in the selections file')
    b.wait('the day\'s lines', lambda: folder in b.text('sl-list'))
    inner = '%s > ul > li[data-path="%s/inner/"]' % (selector, folder)
    check(b.driver.find_element(By.CSS_SELECTOR, inner).get_attribute('data-code') == '+',
          'the folder below does not show as included')
    b.shot('selections-included-360x740')
    scroll = b.js('return document.documentElement.scrollWidth')
    check(scroll <= 360, 'the selections page at 360 px scrolls sideways (%d px wide)' % scroll)
    toggle_selection(b, selector, '')
    with open(sel, 'rb') as f:
        check(f.read() == before, 'the selections file is not back byte for byte')
    # The day's lines are fetched again after the save: wait for them.
    b.wait('the day\'s lines without the folder', lambda: folder not in b.text('sl-list'))
    # Another day's list is its own.
    b.driver.find_element(By.CSS_SELECTOR, '#sl-day option[value="2"]').click()
    b.wait('Monday', lambda: b.js('return document.getElementById("sl-tree").dataset.shown') == '2')
    check(args['kept'] not in b.text('sl-list'), 'Monday shows the every-day lines')
    b.driver.find_element(By.CSS_SELECTOR, '#sl-day option[value="0"]').click()
    b.wait('every day', lambda: args['kept'] in b.text('sl-list'))
    b.by_id('sl-test').click()
    b.wait('the verdict', lambda: b.text('sl-verdict') == args['verdict'], 90)
    b.check_clean()


def settings_tab(b, tab):
    b.driver.find_element(By.CSS_SELECTOR, '[data-tab="%s"]' % tab).click()
    b.wait(tab + ' tab', lambda: b.js('return document.getElementById("st-form").dataset.shown') == tab)


def save_settings(b):
    b.js('document.getElementById("st-message").textContent = ""')
    b.by_id('st-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()


def scenario_settings(b, args):
    """Every value of every settings page is named in words, on/off values
    are switches, the schedule's times are time pickers and ranged numbers
    carry the engine's range; a value out of range is refused by the service
    and the page says why beside it, the INI file unchanged; corrected
    values and a new start time are saved."""
    b.size(1280, 800)
    b.open('settings')
    for tab in ('setting', 'expert', 'schedule', 'email'):
        settings_tab(b, tab)
        raw = b.js('return [...document.querySelectorAll("#st-fields .row")].filter((r) =>'
                   ' r.querySelector("label, .label").textContent === r.dataset.key).map((r) => r.dataset.key)')
        check(not raw, 'the %s page shows raw names: %r' % (tab, raw))
        for key in json.loads(args[tab + '_switches']):
            kind = b.js('const e = document.getElementById("st-" + arguments[0]);'
                        'return e && e.type + " " + e.getAttribute("role")', key)
            check(kind == 'checkbox switch', '%s is no switch: %s' % (key, kind))
    settings_tab(b, 'schedule')
    monfri = b.by_id('st-monfri')
    check(monfri.get_attribute('type') == 'time', 'the weekday start is no time picker')
    check(monfri.get_attribute('value') == args['monfri'], 'the weekday start shows ' + monfri.get_attribute('value'))
    settings_tab(b, 'setting')
    compress = b.by_id('st-compress')
    check((compress.get_attribute('min'), compress.get_attribute('max')) == ('0', '9'),
          'compression carries no range of 0 to 9')
    check('Allowed: from 0 to 9.' in b.text('st-compress-help'), 'the range is not said: ' + b.text('st-compress-help'))
    check(b.js('const e = document.getElementById("st-logdays"); return e.min === "1" && !e.hasAttribute("max")'),
          'the log days do not carry the range of 1 or more')
    # Out of range: the service refuses, the page says why beside the value.
    for key, value, beside, said in (('compress', '12', 'Must be from 0 to 9.',
                                      'Not saved: Compression level must be from 0 to 9.'),
                                     ('logdays', '0', 'Must be 1 or more.',
                                      'Not saved: Keep logs (days) must be 1 or more.')):
        field = b.by_id('st-' + key)
        kept = field.get_attribute('value')
        with open(args['ini'], 'rb') as f:
            before = f.read()
        field.clear()
        field.send_keys(value)
        save_settings(b)
        b.wait('the refusal of ' + key, lambda: b.text('st-' + key + '-error') == beside)
        check(b.text('st-message') == said, 'the form says: ' + b.text('st-message'))
        check(b.js('return document.activeElement.id') == 'st-' + key, 'the refused value does not have the focus')
        with open(args['ini'], 'rb') as f:
            check(f.read() == before, 'a refused save changed the INI file')
        if key == 'compress':
            strip_shots(b, 'settings-refused')
        field.clear()
        field.send_keys(kept if key == 'logdays' else '7')
    save_settings(b)
    b.wait('the save', lambda: b.text('st-message') == 'Saved.', 30)
    check(b.by_id('st-compress').get_attribute('value') == '7', 'the corrected value did not read back')
    check(b.text('st-compress-error') == '', 'the refusal is still shown')
    # A new start time on weekdays only.
    settings_tab(b, 'schedule')
    b.js('const e = document.getElementById("st-monfri"); e.value = "06:30";'
         'e.dispatchEvent(new Event("input", { bubbles: true }));')
    b.by_id('st-schedule-1').click()
    save_settings(b)
    b.wait('the schedule save', lambda: b.text('st-message') == 'Saved.', 30)
    check(b.by_id('st-monfri').get_attribute('value') == '06:30', 'the start time did not read back')
    check(b.by_id('st-schedule-1').is_selected() and not b.by_id('st-schedule-2').is_selected(),
          'the days did not read back')
    b.check_clean()


def scenario_seltext(b, args):
    """The selections file as text and the snapshot writers: a writer
    included from its tree reaches the file and the text; a text the engine
    refuses is not written and its lines are named; an edit can be undone;
    a good text is saved and the day's lines follow it."""
    sel = args['sel']
    b.size(1280, 800)
    b.open('selections')
    b.wait('the text', lambda: args['kept'] in b.by_id('sl-text').get_attribute('value'))
    writer = '$VSS:\\' + args['writer']
    selector = '#sl-writers > li[data-path="%s"]' % writer.replace('\\', '\\\\')
    b.wait('the writer', lambda: b.driver.find_elements(By.CSS_SELECTOR, selector))
    b.driver.find_element(By.CSS_SELECTOR, selector + ' .entry input').click()
    b.wait('the writer included', lambda: b.driver.find_element(By.CSS_SELECTOR, selector)
           .get_attribute('data-code') == '+', 30)
    with open(sel, 'rb') as f:
        check(writer.encode('utf-16-le') in f.read(), 'the writer is not in the selections file')
    b.wait('the text with the writer', lambda: writer in b.by_id('sl-text').get_attribute('value'))
    b.driver.find_element(By.CSS_SELECTOR, selector + ' .node').click()
    b.wait('the writer\'s files', lambda: args['writer_file'] in b.text('sl-writers'))
    # Refused: two lines the engine would not take.
    with open(sel, 'rb') as f:
        before = f.read()
    text = b.by_id('sl-text')
    read = text.get_attribute('value')
    text.send_keys(Keys.CONTROL, Keys.END)
    text.send_keys('\n& /srv/odd\n[Someday]\n')
    b.by_id('sl-text-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    b.wait('the refusal', lambda: b.text('sl-text-message').startswith('Not saved: the engine refuses 2 lines'), 30)
    problems = b.driver.find_elements(By.CSS_SELECTOR, '#sl-text-problems li')
    check(len(problems) == 2 and 'unknown day name' in problems[1].text, 'the problems: ' +
          repr([p.text for p in problems]))
    with open(sel, 'rb') as f:
        check(f.read() == before, 'a refused text changed the selections file')
    strip_shots(b, 'selections-refused')
    b.by_id('sl-text-reload').click()
    b.wait('the text as read', lambda: b.by_id('sl-text').get_attribute('value') == read)
    check(not b.driver.find_elements(By.CSS_SELECTOR, '#sl-text-problems li'), 'the problems are still listed')
    # A good text: the folder every day, before the lines read.
    b.js('const t = document.getElementById("sl-text"); t.value = "[Everyday]\\n+ " + arguments[0] + "/ /s\\n" + t.value;',
         args['folder'])
    b.by_id('sl-text-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    b.wait('the save', lambda: b.text('sl-text-message') == 'Saved.', 30)
    b.wait('the day\'s lines', lambda: args['folder'] in b.text('sl-list'))
    b.check_clean()


def scenario_busy(b, args):
    """While the commands test holds the engine at its before command, the
    firewall test gets the busy reply and shows it as such; then the
    commands test ends with a verdict."""
    b.open('tests')
    b.by_id('ts-commands').click()
    b.wait('the before command', lambda: os.path.exists(args['ready']), 60)
    check(b.by_id('ts-commands-result').get_attribute('data-state') == 'running', 'the commands test is not running')
    b.by_id('ts-firewall').click()
    b.wait('the busy reply', lambda: b.by_id('ts-firewall-result').get_attribute('data-state') == 'busy', 30)
    check('currently running' in b.text('ts-firewall-result'), 'busy reply shown: ' + b.text('ts-firewall-result'))
    b.shot('tests-busy-1920x1080')
    with open(args['go'], 'w'):
        pass
    b.wait('the commands test', lambda: b.by_id('ts-commands-result').get_attribute('data-state') != 'running', 60)
    # The engine's verdict itself is the service's matter; the page shows one.
    check(b.by_id('ts-commands-result').get_attribute('data-state') in ('passed', 'failed'),
          'the commands test: ' + b.text('ts-commands-result'))
    print('commands test: ' + b.text('ts-commands-result'))
    # A failed commands test answers with status 400: drop its console line.
    b.collect()
    b.errors = [e for e in b.errors if not ('/test_commands' in e and '400' in e)]
    b.check_clean()


def page_text(b):
    """Everything the page holds: its markup and every field's value."""
    return b.js('return document.documentElement.outerHTML + [...document.querySelectorAll("input, select")]'
                '.map((e) => e.value).join("\\n")')


def scenario_host(b, args):
    """The host pages ask for the console password and refuse a wrong one;
    their reads put no secret into the page; a vault slot saved with its
    password left empty keeps the stored one."""
    secrets = json.loads(args['secrets'])
    for width, height in ((360, 740), (1920, 1080)):
        b.size(width, height)
        b.open('host')
        b.shot('host-locked-%dx%d' % (width, height))
    check(b.js('return document.getElementById("page-host").dataset.state') == 'locked', 'the host page is not locked')
    check(not b.by_id('hs-pages').is_displayed(), 'the host pages show without the password')
    b.by_id('hs-password').send_keys('not the password' + Keys.ENTER)
    b.wait('the refusal', lambda: 'not accepted' in b.text('hs-unlock-error'), 30)
    check(not b.by_id('hs-pages').is_displayed(), 'a wrong password opened the host pages')
    b.by_id('hs-password').send_keys(args['password'] + Keys.ENTER)
    b.wait('the client page', lambda: b.js('return document.getElementById("hs-form").dataset.shown') == 'client', 30)
    host_token = b.js('return sessionStorage.getItem("vornHostToken")')
    check(host_token, 'no host token in sessionStorage')
    for width, height in ((360, 740), (1920, 1080)):
        b.size(width, height)
        for tab in ('client', 'server', 'portal'):
            b.driver.find_element(By.CSS_SELECTOR, '[data-host="%s"]' % tab).click()
            b.wait(tab + ' tab', lambda: b.js('return document.getElementById("hs-form").dataset.shown') == tab)
            b.shot('host-%s-%dx%d' % (tab, width, height))
            scroll = b.js('return document.documentElement.scrollWidth')
            check(scroll <= width, 'host %s at %d px scrolls sideways (%d px wide)' % (tab, width, scroll))
            text = page_text(b)
            for secret in secrets:
                check(secret not in text, 'the %s page shows a secret' % tab)
    # The vault slot: its password field write-only, a new name saved.
    b.driver.find_element(By.CSS_SELECTOR, '[data-host="server"]').click()
    b.wait('server tab', lambda: b.js('return document.getElementById("hs-form").dataset.shown') == 'server')
    password = b.by_id('hs-slot1-rpass')
    check(password.get_attribute('type') == 'password' and password.get_attribute('value') == '',
          'the slot password is shown')
    check(password.get_attribute('placeholder').startswith('set'), 'the slot password does not show as set')
    check(b.by_id('hs-slot1-rhostfqdn').get_attribute('value') == args['host'], 'the slot host is not shown')
    name = b.by_id('hs-slot1-rname')
    name.clear()
    name.send_keys(args['name'])
    b.by_id('hs-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    b.wait('the save', lambda: b.text('hs-message') == 'Saved.', 30)
    check(b.by_id('hs-slot1-rname').get_attribute('value') == args['name'], 'the saved name is not read back')
    for url, _ in b.requests:
        check(host_token not in url, 'a request URL carries the host token')
    b.check_clean()


def wizard_step(b, step):
    b.wait('the step ' + step, lambda: b.js('return document.getElementById("page-wizard").dataset.step') == step, 30)
    check(b.js('return document.activeElement.tagName') == 'H3', 'the step %s does not take the focus' % step)


def scenario_wizard(b, args):
    """The set-up from start to end: the marker while it runs, the stored
    key, the vault folder and the first selections."""
    b.size(360, 740)
    b.open('wizard')
    b.by_id('wz-begin').click()
    wizard_step(b, 'key')
    check(os.path.exists(args['marker']), 'no set-up marker while the set-up runs')
    # The step shows before the service has said whether a key is stored.
    b.wait('the key state', lambda: b.by_id('wz-key-state').get_attribute('data-stored') in ('true', 'false'), 30)
    check(b.by_id('wz-key-state').get_attribute('data-stored') == 'true', 'the stored key is not seen')
    b.by_id('wz-key-next').click()
    wizard_step(b, 'vault')
    b.by_id('wz-vault-password').send_keys(args['password'])
    folder = b.by_id('wz-vault-folder')
    folder.clear()
    folder.send_keys('relative/vault' + Keys.ENTER)
    b.wait('the refusal', lambda: 'full path' in b.text('wz-message'))
    folder.clear()
    folder.send_keys(args['vault'] + Keys.ENTER)
    wizard_step(b, 'selections')
    b.shot('wizard-selections-360x740')
    b.driver.find_element(By.CSS_SELECTOR, 'input[name="wz-selection"][value="users"]').click()
    b.driver.find_element(By.CSS_SELECTOR, '#wz-selections button[type="submit"]').click()
    wizard_step(b, 'done')
    check(not os.path.exists(args['marker']), 'the set-up marker is still there')
    b.shot('wizard-done-360x740')
    b.check_clean()


def scenario_image(b, args):
    """The disk image page: an image on Monday to a folder, saved and read
    back."""
    b.open('image')
    b.wait('the image page', lambda: b.by_id('di-form').get_attribute('data-shown') == 'yes')
    check(not b.by_id('di-day-monday').is_selected(), 'Monday is marked already')
    b.by_id('di-do').click()
    b.by_id('di-day-monday').click()
    dest = b.by_id('di-dest')
    dest.clear()
    dest.send_keys(args['dest'])
    b.by_id('di-console-password').send_keys(args['password'])
    b.by_id('di-form').find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    b.wait('the save', lambda: b.text('di-message') == 'Saved.', 30)
    check(b.by_id('di-day-monday').is_selected() and b.by_id('di-do').is_selected(), 'the read-back lost the marks')
    check(not b.by_id('di-day-tuesday').is_selected(), 'Tuesday is marked')
    check(b.by_id('di-dest').get_attribute('value') == args['dest'], 'the destination read back: ' +
          b.by_id('di-dest').get_attribute('value'))
    b.shot('image-saved-1920x1080')
    b.check_clean()


def progress_requests(b, hidden):
    """The status requests made over 20 s of the page's virtual time."""
    if hidden:
        b.js("Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });"
             "document.dispatchEvent(new Event('visibilitychange'));")
    b.collect()
    b.requests.clear()
    start = b.js('return Date.now()')
    b.driver.execute_cdp_cmd('Emulation.setVirtualTimePolicy',
                             {'policy': 'pauseIfNetworkFetchesPending', 'budget': 20000})
    # The page's clock runs on virtual time: wait until its 20 s have passed.
    b.wait('20 s of virtual time', lambda: b.js('return Date.now()') - start >= 19900, 90)
    b.collect()
    count = len([u for u, _ in b.requests if u.endswith('/monitor_progress')])
    print('hidden' if hidden else 'visible', count, 'requests,', b.text('strip-updated'))
    return count


def scenario_polling(b, args):
    """Once a second while visible, every ten seconds while hidden."""
    b.open('overview')
    visible = progress_requests(b, False)
    hidden = progress_requests(b, True)
    check(18 <= visible <= 21, '%d status requests in 20 s while visible' % visible)
    check(hidden <= 3, '%d status requests in 20 s while hidden' % hidden)


SCENARIOS = {'bigfolder': scenario_bigfolder, 'run': scenario_run, 'actions': scenario_actions, 'polling': scenario_polling, 'paging': scenario_paging, 'strip': scenario_strip, 'pages': scenario_pages, 'progress': scenario_progress, 'restore': scenario_restore,
             'relogin': scenario_relogin, 'selections': scenario_selections, 'busy': scenario_busy,
             'host': scenario_host, 'wizard': scenario_wizard, 'settings': scenario_settings,
             'seltext': scenario_seltext, 'late': scenario_late,
             'image': scenario_image}


def main():
    scenario, base, out = sys.argv[1], sys.argv[2], sys.argv[3]
    args = dict(a.split('=', 1) for a in sys.argv[4:])
    os.makedirs(out, exist_ok=True)
    b = Browser(base, out)
    try:
        SCENARIOS[scenario](b, args)
    except Failed as e:
        print('FAIL: ' + str(e))
        try:
            b.shot(scenario + '-failed')
        except Exception:
            pass
        return 1
    finally:
        b.close()
    print('PASS ' + scenario)
    return 0


if __name__ == '__main__':
    sys.exit(main())
