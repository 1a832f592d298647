// The selections file as text on the selections page: read as the file is,
// saved whole through save_sel, which writes it only when the engine's check
// takes every line; a refused text leaves the file as it was and its
// problems are listed under it. A person's edits are never replaced by a
// read: the text is read again only while it is as it was read.
'use strict';

const SelectionsText = (() => {
  let read = '';

  function edited() { return Dom.byId('sl-text').value !== read; }

  async function load(evenIfEdited) {
    if (edited() && !evenIfEdited) return;
    const answer = await Api.json('selections_text', {});
    read = String(answer.text || '').replace(/\r\n?/g, '\n');
    Dom.byId('sl-text').value = read;
  }

  function showProblems(problems) {
    const list = Dom.byId('sl-text-problems');
    Dom.clear(list);
    for (const problem of problems) list.append(Dom.el('li', { text: problem }));
  }

  // saved() runs after the file changed, so the trees and lists follow it.
  async function save(saved) {
    const message = Dom.byId('sl-text-message');
    const text = Dom.byId('sl-text').value;
    message.textContent = 'Checking and saving…';
    showProblems([]);
    try {
      // The file keeps the line ends the service writes.
      const answer = Api.parsed(await Api.text('save_sel', { text_selections: text.replace(/\r?\n/g, '\r\n') }));
      if (answer && answer.response === 'OK') {
        read = text;
        message.textContent = 'Saved.';
        await saved();
        return;
      }
      const problems = answer && Array.isArray(answer.problems) ? answer.problems : [];
      showProblems(problems);
      message.textContent = problems.length
        ? 'Not saved: the engine refuses ' + Words.plural(problems.length, 'line') + '. The file is as it was.'
        : 'Not saved: the file could not be written. It is as it was.';
      Dom.byId('sl-text').focus();
    } catch (e) {
      message.textContent = 'Not saved: ' + e.message;
    }
  }

  function init(saved) {
    Dom.byId('sl-text-form').addEventListener('submit', (event) => {
      event.preventDefault();
      save(saved);
    });
    Dom.byId('sl-text-reload').addEventListener('click', async () => {
      showProblems([]);
      Dom.byId('sl-text-message').textContent = '';
      await load(true);
    });
  }

  return { init, load };
})();
