// The tests page: the throughput test to the vaults, the firewall and
// account test, and a run of the before and after commands. The console
// runs one such test at a time; a test asked for while another runs gets
// the service's busy reply, which is shown as such and not as a failure.
'use strict';

const Tests = (() => {
  const busyStart = 'An operation is currently running';

  const tests = {
    throughput: {
      request: 'throughput_test',
      // The rates the test measured for each vault, as its session recorded
      // them (megabits a second); a failure with what the engine said.
      async verdict(reply) {
        const answer = Api.parsed(reply.text) || {};
        if (answer.response !== 'OK')
          return { state: 'failed', text: 'The throughput test failed.', detail: answer.detail };
        const rates = answer.session_id
          ? ((await Api.json('monitor_throughput', { session_id: String(answer.session_id) })).brandwidth || [])
            .filter((v) => v.name) : [];
        const figures = rates.map((v) => v.name + ': up ' + (v.up / 8).toFixed(1) + ' MB/s, down ' +
                                         (v.down / 8).toFixed(1) + ' MB/s');
        return { state: 'passed', text: 'The throughput test succeeded' + (figures.length ? ': ' + figures.join('; ')
                                                                                          : ' (no rates recorded).') };
      },
    },
    firewall: {
      request: 'firewall_test',
      verdict(reply) {
        const answer = Api.parsed(reply.text) || {};
        const text = String(answer.response || 'The firewall test gave no answer.');
        return { state: reply.status === 200 && /succeeded/.test(text) ? 'passed' : 'failed', text,
                 detail: answer.detail };
      },
    },
    commands: {
      request: 'test_commands',
      verdict(reply) {
        const answer = Api.parsed(reply.text) || {};
        if (reply.status === 200 && answer.response) return { state: 'passed', text: String(answer.response) };
        return { state: 'failed', text: 'The before or after command reported an error.' };
      },
    },
  };

  function busy(reply) {
    const answer = Api.parsed(reply.text);
    return reply.status === 200 && answer && typeof answer.response === 'string' &&
      answer.response.startsWith(busyStart);
  }

  function show(name, result) {
    const out = Dom.byId('ts-' + name + '-result');
    out.dataset.state = result.state;
    out.className = 'verdict ' + result.state;
    out.textContent = result.text;
    const detail = Dom.byId('ts-' + name + '-detail');
    detail.textContent = result.detail ? String(result.detail) : '';
    detail.hidden = !result.detail;
  }

  async function run(name) {
    const test = tests[name];
    const button = Dom.byId('ts-' + name);
    button.disabled = true;
    show(name, { state: 'running', text: 'Running…' });
    try {
      const reply = await Api.answer(test.request, {});
      if (busy(reply)) {
        show(name, { state: 'busy', text: 'Not run: ' + Api.parsed(reply.text).response });
      } else {
        show(name, await test.verdict(reply));
      }
    } catch (e) {
      show(name, { state: 'failed', text: 'The test could not be asked for: ' + e.message });
    } finally {
      button.disabled = false;
    }
  }

  function init() {
    for (const name of Object.keys(tests)) Dom.byId('ts-' + name).addEventListener('click', () => run(name));
  }

  async function load() {}

  return { init, load };
})();
