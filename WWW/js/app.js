// The console's pages: one shown at a time, chosen by the address's
// fragment; the status strip runs on every page.
'use strict';

(() => {
  const pages = { overview: Overview, restore: Restore, selections: Selections, settings: Settings, image: DiskImage, tests: Tests, host: Host, wizard: Wizard };

  function current() {
    const name = location.hash.replace(/^#/, '');
    return Object.prototype.hasOwnProperty.call(pages, name) ? name : 'overview';
  }

  // The newest page shown; a load that ends after the user has moved on
  // to another page says nothing of the page on screen.
  let shown = 0;

  async function show() {
    const name = current();
    const turn = ++shown;
    for (const key of Object.keys(pages)) Dom.byId('page-' + key).hidden = key !== name;
    for (const link of document.querySelectorAll('.tabs a'))
      if (link.dataset.page === name) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    document.body.dataset.page = name;
    document.body.dataset.loaded = '';
    try {
      await pages[name].load();
      if (turn === shown) document.body.dataset.loaded = name;
    } catch (e) {
      if (turn !== shown) return;
      document.body.dataset.loaded = 'error';
      Dom.byId('page-' + name).prepend(Dom.el('p', { class: 'error', role: 'alert', text: 'Could not load this page: ' + e.message }));
    }
  }

  async function start() {
    for (const page of Object.values(pages)) page.init();
    window.addEventListener('hashchange', show);
    if (!Api.signedIn()) await Api.signIn('Enter the encryption key of this computer.');
    StatusStrip.start();
    show();
  }

  start();
})();
