// The overview's actions: back up now, stop the run in progress, send a
// test e-mail, send the support mail. Each calls the service's request,
// keeps its button disabled while the request runs and says its answer in
// words. Back up now answers only when the run is over (the strip shows
// it meanwhile); Stop asks the engine to end; the support mail, which
// carries this computer's logs and catalogues, goes only after the person
// confirmed the address.
'use strict';

const OverviewActions = (() => {
  const busyStart = 'An operation is currently running';
  let runInProgress = false;

  // state: "running", "passed", "warned", "failed", "busy" or "cancelled".
  function show(name, state, text) {
    const out = Dom.byId('ov-' + name + '-result');
    out.dataset.state = state;
    out.className = 'verdict ' + state;
    out.textContent = text;
  }

  function responseOf(reply) {
    const answer = Api.parsed(reply.text);
    return answer && typeof answer.response === 'string' ? answer : {};
  }

  function busy(answer) { return typeof answer.response === 'string' && answer.response.startsWith(busyStart); }

  // Runs request with its button disabled; words(reply) gives the state and text shown.
  // The button stays disabled until the answer is shown, whatever the strip says.
  async function act(name, button, running, send, words) {
    button.disabled = true;
    button.dataset.asked = 'true';
    show(name, 'running', running);
    try {
      const [state, text] = await words(await send());
      show(name, state, text);
    } catch (e) {
      show(name, 'failed', 'The service could not be asked: ' + e.message);
    } finally {
      button.dataset.asked = '';
      button.disabled = false;
      followRun();
    }
  }

  // The backup's outcome in the words and colour of its session.
  async function backupWords(reply) {
    const answer = responseOf(reply);
    if (busy(answer)) return ['busy', 'Not started: a backup, restore or test is running already.'];
    if (!(reply.status === 200 && answer.response === 'OK'))
      return ['failed', 'The backup did not start' + (answer.detail ? ': ' + answer.detail : '.')];
    // A run too short for the strip to see still joins the list.
    Overview.load().catch(() => {});
    const detail = await Api.json('json_overview_detail');
    const run = (detail.detail || []).find((s) => answer.session_id ? String(s.SessionId) === String(answer.session_id)
                                                                    : s.operation === 'upload');
    if (!run) return ['failed', 'The backup ended, but its session was not found: see the list of sessions.'];
    const words = Words.result(run.result, Number(run.error_count) || 0, Number(run.warning_count) || 0);
    const state = run.color === 1 ? 'passed' : run.color === 2 ? 'warned' : 'failed';
    return [state, 'Backup ' + words + '. See the session in the list below.'];
  }

  function stopWords(reply) {
    if (reply.status === 200) return ['passed', 'The engine was asked to stop; the outcome follows in the status strip.'];
    return ['failed', 'The stop was not sent (HTTP ' + reply.status + ').'];
  }

  function mailWords(reply, sent, failed) {
    const answer = responseOf(reply);
    if (busy(answer)) return ['busy', 'Not sent: ' + answer.response];
    if (reply.status === 200 && answer.response === 'OK') return ['passed', sent];
    return ['failed', answer.detail ? failed.replace(/:.*$/, '') + ': ' + answer.detail + '.' : failed];
  }

  // Asks the person whether the archive may go to address; true to send.
  function confirmSupport(address) {
    const dialog = Dom.byId('ov-support-confirm');
    Dom.byId('ov-support-confirm-text').textContent =
      'The support mail carries an archive of this computer\'s logs, selections, settings (without passwords or ' +
      'keys) and catalogues. It goes to ' + address + '. Send it there?';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'send'), { once: true });
      dialog.returnValue = '';
      dialog.showModal();
      Dom.byId('ov-support-cancel').focus();
    });
  }

  async function sendSupport(event) {
    event.preventDefault();
    const button = Dom.byId('ov-support');
    const address = Dom.byId('ov-support-address').value.trim();
    if (button.disabled) return;
    button.disabled = true;
    const confirmed = await confirmSupport(address);
    button.disabled = false;
    if (!confirmed) {
      show('support', 'cancelled', 'Not sent: the support mail was cancelled.');
      return;
    }
    await act('support', button, 'Sending the support mail to ' + address + '…',
              () => Api.answer('send_email_logs', { email_address: address, confirm: true }),
              (reply) => mailWords(reply, 'The support mail was sent to ' + address + '.',
                                   'The support mail was not sent: check the address and the e-mail settings ' +
                                   '(send a test e-mail first).'));
  }

  // Back up now waits while a run is in progress or its own request runs;
  // Stop is there only while a run is in progress.
  function followRun() {
    const backup = Dom.byId('ov-backup');
    if (backup.dataset.asked !== 'true') backup.disabled = runInProgress;
    Dom.byId('ov-stop').disabled = !runInProgress || Dom.byId('ov-stop').dataset.asked === 'true';
  }

  function init() {
    const backup = Dom.byId('ov-backup'), stop = Dom.byId('ov-stop'), mail = Dom.byId('ov-test-mail');
    backup.addEventListener('click', () => act('backup', backup, 'Backing up… (this answer comes when the run ends)',
                                               () => Api.answer('backup_now', {}), backupWords));
    stop.addEventListener('click', () => act('stop', stop, 'Stopping…',
                                             () => Api.answer('monitor_stop_button'), stopWords));
    mail.addEventListener('click', () => act('test-mail', mail, 'Sending a test e-mail…',
                                             () => Api.answer('send_test_email', {}),
                                             (reply) => mailWords(reply, 'The test e-mail was sent: check the inbox.',
                                                                  'The test e-mail could not be sent: check the ' +
                                                                  'e-mail settings.')));
    Dom.byId('ov-support-form').addEventListener('submit', sendSupport);
    StatusStrip.onProgress((p, running) => {
      runInProgress = running;
      followRun();
    });
  }

  return { init };
})();
