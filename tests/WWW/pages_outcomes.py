#!/usr/bin/python3
"""Scenarios of test_console_pages on what runs and restores did, with the
browser and checks of pages_driver.py.

Usage: pages_outcomes.py SCENARIO BASE_URL OUT_FOLDER [NAME=VALUE ...]
"""
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages_driver  # noqa: E402
from pages_driver import check, strip_shots  # noqa: E402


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


if __name__ == '__main__':
    pages_driver.SCENARIOS.update({'restores': scenario_restores})
    sys.exit(pages_driver.main())
