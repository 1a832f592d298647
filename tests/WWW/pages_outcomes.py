#!/usr/bin/python3
"""Scenarios of test_console_pages on what runs and restores did, with the
browser and checks of pages_driver.py.

Usage: pages_outcomes.py SCENARIO BASE_URL OUT_FOLDER [NAME=VALUE ...]
"""
import os
import re
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages_driver  # noqa: E402
from pages_driver import action_result, check, settings_tab, strip_shots  # noqa: E402


def select_folder(b, folder):
    """Finds the folder by search, opens it in the tree and selects it whole."""
    b.by_id('rs-search').clear()
    b.by_id('rs-search').send_keys(folder.rstrip('/').rsplit('/', 1)[1] + Keys.ENTER)
    match = b.wait('the folder found', lambda: [e for e in b.driver.find_elements(By.CSS_SELECTOR, '#rs-results button')
                                                 if e.text.rstrip('/') == folder])
    match[0].click()
    pick = '#rs-tree li[data-path="%s/"] > button.linklike' % folder
    b.wait('the folder in the tree', lambda: b.driver.find_elements(By.CSS_SELECTOR, pick), 60)[0].click()


def restore_into(b, destination, moment=''):
    """Starts a restore of the selection into destination; its message and colour."""
    b.by_id('rs-when-moment' if moment else 'rs-when-newest').click()
    if moment:
        b.js('const e = document.getElementById("rs-moment"); e.value = arguments[0];'
             'e.dispatchEvent(new Event("input", { bubbles: true }));', moment)
    field = b.by_id('rs-destination')
    field.clear()
    field.send_keys(destination)
    b.by_id('rs-start-button').click()
    message = b.by_id('rs-message')
    b.wait('the outcome in ' + destination, lambda: message.get_attribute('data-state') not in (None, '', 'running'), 120)
    return message.text, message.get_attribute('data-state')


def colour_of(b, css_class):
    """The text colour the page gives an element of the class."""
    return b.js('const e = document.createElement("span"); e.className = arguments[0]; document.body.append(e);'
                'const c = getComputedStyle(e).color; e.remove(); return c;', css_class)


def scenario_restores(b, args):
    """Restores that wrote nothing or part of the selection say so, coloured
    as failures; the overview lists what was restored."""
    b.size(1280, 800)
    b.open('restore')
    b.wait('the computer', lambda: b.js('return document.getElementById("rs-computer").value'))
    select_folder(b, args['folder'])
    said = {
        'locked': ('failed', 'Nothing was restored into %s: access denied (error 5).' % args['locked']),
        'proc': ('failed', 'The restore did not run: the destination folder is refused'),
        'early': ('failed', 'Nothing was restored into %s: no version of the selection was backed up by that time.'
                  % args['whole']),
        'whole': ('passed', 'The restore into %s completed.' % args['whole']),
        'again': ('failed', 'Nothing was restored into %s: 2 files kept because they exist' % args['whole']),
        'partly': ('failed', '1 of 2 files restored into %s: 1 file kept because it exists' % args['partly']),
    }
    for name, destination, moment in (('locked', args['locked'], ''), ('proc', args['proc'], ''),
                                      ('early', args['whole'], args['early']), ('whole', args['whole'], ''),
                                      ('again', args['whole'], ''), ('partly', args['partly'], '')):
        text, state = restore_into(b, destination, moment)
        print(name, repr((text, state)))
        check(state == said[name][0] and text.startswith(said[name][1]), 'the restore %s said %r (%s)' %
              (name, text, state))
        colour = b.js('return getComputedStyle(document.getElementById("rs-message")).color')
        check(colour == colour_of(b, 'result-1' if state == 'passed' else 'result-3'),
              'the restore %s is shown in %s' % (name, colour))
        if name in ('locked', 'partly'):
            strip_shots(b, 'restore-' + name)
    # The overview lists what each restore wrote, newest first; those that
    # wrote less than was selected in a failure's colour.
    b.open('overview')
    rows = b.wait('the restores listed', lambda: [r for r in b.driver.find_elements(By.CSS_SELECTOR, '#ov-sessions tbody tr')
                                                   if r.find_elements(By.CSS_SELECTOR, 'td')[1].text == 'Restore'])
    files = [r.find_elements(By.CSS_SELECTOR, 'td')[3].text for r in rows]
    check(files == ['1', '0', '2', '0', '0'], 'files restored listed: ' + repr(files))
    results = [r.find_elements(By.CSS_SELECTOR, 'td')[2] for r in rows]
    check([r.get_attribute('class') for r in results] == ['result-3', 'result-3', 'result-1', 'result-3', 'result-3'],
          'colours: ' + repr([(r.text, r.get_attribute('class')) for r in results]))
    check([r.text for r in results] == ['1 of 2 files restored', 'nothing restored', 'completed', 'nothing restored',
                                        'nothing restored'],
          'results: ' + repr([r.text for r in results]))
    strip_shots(b, 'overview-restores')
    b.check_clean()


def scenario_words(b, args):
    """The overview, the tests, the host and the schedule pages in words:
    the last good backup is one without errors, the calendar has weekday
    headings, a legend and names a day with errors so; a refused test
    e-mail names the server and what happened; Back up now ends with the
    run's outcome and colour; the throughput test gives its figures;
    the service's account is named; a visit to the restore page lists this
    computer once and leaves no interrupted run in the strip."""
    b.size(1280, 800)
    b.open('overview')
    b.wait('the last good backup', lambda: b.text('ov-last-good') != '–')
    check(b.text('ov-last-good') == args['good'], 'last good backup: ' + b.text('ov-last-good'))
    headings = [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, '#ov-calendar .weekday')]
    check(headings == ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'], 'weekday headings: ' + repr(headings))
    legend = [e.text for e in b.driver.find_elements(By.CSS_SELECTOR, '#ov-calendar-legend li')]
    check(legend == ['backed up', 'backed up with errors', 'backup failed'], 'legend: ' + repr(legend))
    today = b.driver.find_elements(By.CSS_SELECTOR, '#ov-calendar span')[-1]
    check(today.get_attribute('class') == 'day-2' and today.get_attribute('aria-label').endswith(': backed up with errors'),
          'today: %s %s' % (today.get_attribute('class'), today.get_attribute('aria-label')))
    # The errors of the run in words, their numbers in brackets.
    b.driver.find_element(By.CSS_SELECTOR, '#ov-sessions tbody td:last-child button').click()
    b.wait('the error groups', lambda: b.driver.find_elements(By.CSS_SELECTOR, '#ov-errors summary'))
    groups = sorted(e.get_attribute('textContent') for e in b.driver.find_elements(By.CSS_SELECTOR, '#ov-errors summary'))
    check(groups == ['Error: The vault\'s server reported a problem: the vault\'s listing stopped before its end '
                     '(code -303) encountered in listing so vault [Offsite] is left out of this run (1)',
                     'Error: [2] Error backing up file [/d/x] stopped before the end (error 2, result 1223) (1)'],
          'error groups: ' + repr(groups))
    strip_shots(b, 'overview-calendar')
    # The tests: the vault's rates, and the firewall test of a working vault.
    b.open('tests')
    b.by_id('ts-throughput').click()
    b.wait('the throughput test', lambda: b.by_id('ts-throughput-result').get_attribute('data-state') != 'running', 120)
    text = b.text('ts-throughput-result')
    check(re.fullmatch(r'The throughput test succeeded: .+: up \d+\.\d MB/s, down \d+\.\d MB/s', text),
          'the throughput test: %s / %s' % (text, b.text('ts-throughput-detail')))
    strip_shots(b, 'tests-outcomes')
    # The restore page: this computer once; its history retrieval is no run
    # of the strip's.
    b.open('restore')
    b.wait('the computers', lambda: b.js('return document.getElementById("rs-computer").options.length'), 120)
    names = b.js('return [...document.getElementById("rs-computer").options].map((o) => o.value)')
    check(len(names) == len(set(names)) and any(n.endswith(' (local)') for n in names), 'computers: ' + repr(names))
    b.open('overview')
    b.wait('the strip', lambda: b.text('strip-updated').startswith('updated'))
    # The throughput test's outcome may still be shown with its session: on a
    # slow machine this visit fits in the while an outcome stays. The
    # retrieval's is never shown.
    stage = b.text('strip-stage')
    check('etrieve' not in stage and (stage.startswith('Test connection') or
                                      not b.by_id('strip-session').is_displayed()),
          'the strip after the restore page: ' + stage)
    # A test e-mail to a port where no server listens.
    b.by_id('ov-test-mail').click()
    state, text = action_result(b, 'test-mail')
    check(state == 'failed' and 'the mail server 127.0.0.1 on port %s: it refused the connection' % args['smtp_port']
          in text, 'the test e-mail: ' + text)
    # Back up now, stopped at its before command: the run's own outcome.
    b.wait('Back up now offered', lambda: b.by_id('ov-backup').is_enabled(), 60)
    b.by_id('ov-backup').click()
    b.wait('the before command', lambda: os.path.exists(args['ready']), 120)
    b.wait('Stop offered', lambda: b.by_id('ov-stop').is_enabled(), 60)
    b.by_id('ov-stop').click()
    state, text = action_result(b, 'backup', 120)
    check(state == 'failed' and text.startswith('Backup interrupted'), 'Back up now answered: %s (%s)' % (text, state))
    check(b.js('return getComputedStyle(document.getElementById("ov-backup-result")).color') ==
          b.js('return getComputedStyle(document.getElementById("ov-test-mail-result")).color'),
          'the stopped backup is not in a failure\'s colour')
    strip_shots(b, 'overview-outcomes')
    b.open('settings')
    settings_tab(b, 'schedule')
    check(b.text('st-serviceUser') == 'root, the system account', 'the service runs as ' + b.text('st-serviceUser'))
    b.check_clean()


def scenario_slots(b, args):
    """A working S3 vault named with its scheme passes the firewall test; the
    host pages name its kind and what its flag does."""
    b.size(1280, 800)
    b.open('tests')
    b.by_id('ts-firewall').click()
    b.wait('the firewall test', lambda: b.by_id('ts-firewall-result').get_attribute('data-state') != 'running', 120)
    check(b.by_id('ts-firewall-result').get_attribute('data-state') == 'passed',
          'the firewall test: %s / %s' % (b.text('ts-firewall-result'), b.text('ts-firewall-detail')))
    strip_shots(b, 'tests-firewall')
    # The vault slot by its kind, the flag by what it does.
    b.open('host')
    b.by_id('hs-password').send_keys(args['password'] + Keys.ENTER)
    b.wait('the client page', lambda: b.js('return document.getElementById("hs-form").dataset.shown') == 'client', 30)
    b.driver.find_element(By.CSS_SELECTOR, '[data-host="server"]').click()
    b.wait('the server page', lambda: b.js('return document.getElementById("hs-form").dataset.shown') == 'server')
    kind = b.js('const s = document.getElementById("hs-slot1-rmethod"); return s.options[s.selectedIndex].text')
    check(kind == 'S3-compatible storage (s3)', 'slot 1 is a ' + kind)
    page = b.text('hs-fields')
    check('Back up to this vault' in page and not re.search(r'Method \d|Flag \d', page), 'the slot page: ' + page[:300])
    strip_shots(b, 'host-server-words')
    b.check_clean()


if __name__ == '__main__':
    pages_driver.SCENARIOS.update({'restores': scenario_restores, 'words': scenario_words, 'slots': scenario_slots})
    sys.exit(pages_driver.main())
