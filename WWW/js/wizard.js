// The set-up wizard: marks the set-up as under way (start_wizard), checks
// that the service can work (initialization), shows whether an encryption
// key is stored, takes the local vault folder, writes the first selections
// and ends the set-up (end_wizard). Each step says whether it took.
'use strict';

const Wizard = (() => {
  const steps = ['start', 'key', 'vault', 'selections', 'done'];
  const selectionChoices = {
    users: { DefaultUsers: 1 },
    keep: { DefaultSelections: 1 },
    none: { NoSelections: 1 },
  };
  let step = 'start';

  // Shows a step; moving on puts the focus on its heading.
  function show(name, focus = true) {
    step = name;
    for (const s of steps) Dom.byId('wz-' + s).hidden = s !== name;
    Dom.byId('page-wizard').dataset.step = name;
    Dom.byId('wz-message').textContent = '';
    if (focus) Dom.byId('wz-' + name).querySelector('h3').focus();
  }

  function say(text) { Dom.byId('wz-message').textContent = text; }

  function ok(text) {
    const answer = Api.parsed(text);
    return text.trim() === 'OK' || (answer !== null && answer.response === 'OK');
  }

  async function begin() {
    try {
      if (!ok(await Api.text('start_wizard'))) return say('The set-up could not be started.');
      await Api.text('initialization', {});
    } catch (e) {
      return say('The service cannot be set up now: ' + e.message);
    }
    await showKey();
  }

  async function showKey() {
    show('key');
    const answer = await Api.json('json_key');
    const stored = Boolean(answer.ekey_set);
    Dom.byId('wz-key-state').textContent = stored
      ? 'An encryption key is stored on this computer.'
      : 'No encryption key is stored yet. Set one on this computer with the engine, then check again.';
    Dom.byId('wz-key-state').dataset.stored = String(stored);
    Dom.byId('wz-key-next').disabled = !stored;
  }

  async function showVault() {
    show('vault');
    const answer = await Api.json('json_setting');
    Dom.byId('wz-vault-folder').value = answer.vault || '';
  }

  async function saveVault(event) {
    event.preventDefault();
    const folder = Dom.byId('wz-vault-folder').value.trim();
    if (!folder.startsWith('/')) return say('Give the vault folder as a full path, starting with "/".');
    try {
      const consolePassword = Dom.byId('wz-vault-password').value;
      if (!ok(await Api.text('saving_settings_tab_data', { vault: folder, local: 1, consolePassword })))
        return say('The vault folder was not saved: check the console password and the folder.');
      Dom.byId('wz-vault-password').value = '';
    } catch (e) {
      return say('The vault folder was not saved: ' + e.message);
    }
    show('selections');
  }

  async function saveSelections(event) {
    event.preventDefault();
    const chosen = document.querySelector('input[name="wz-selection"]:checked');
    if (!chosen) return say('Choose what to back up first.');
    try {
      if (!ok(await Api.text('generateSelections', selectionChoices[chosen.value])))
        return say('The selections were not written.');
      if (!ok(await Api.text('end_wizard'))) return say('The set-up could not be ended.');
    } catch (e) {
      return say('The set-up did not finish: ' + e.message);
    }
    show('done');
    await sayWhetherScheduled();
  }

  // The backups run as scheduled only while the service runs: a console
  // started with -w serves these pages without it.
  async function sayWhetherScheduled() {
    const line = Dom.byId('wz-schedule');
    try {
      const answer = await Api.json('json_service');
      line.textContent = answer.Service && answer.Service.Scheduling === 'yes'
        ? 'The backups run as scheduled.'
        : 'No backup runs yet: the service that runs them as scheduled is not running on this computer. ' +
          'Install and start it with "vorn_scheduler -i", or start it with "vorn_scheduler -s".';
    } catch (e) {
      line.textContent = 'Whether the backups run as scheduled is not known: ' + e.message;
    }
  }

  function init() {
    Dom.byId('wz-begin').addEventListener('click', begin);
    Dom.byId('wz-key-check').addEventListener('click', showKey);
    Dom.byId('wz-key-next').addEventListener('click', showVault);
    Dom.byId('wz-vault').addEventListener('submit', saveVault);
    Dom.byId('wz-selections').addEventListener('submit', saveSelections);
  }

  async function load() { show(step === 'done' ? 'start' : step, false); }

  return { init, load };
})();
