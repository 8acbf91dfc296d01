'use strict';

// The bridge to the back end: commands answer through the script-message reply, events
// arrive through window.__varnitudeEvent.
const bridge = (() => {
  const listeners = new Map();
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnitude;

  async function invoke(cmd, args = {}) {
    if (!handler) throw 'the back end is not reachable';
    const answer = JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args })));
    if ('ok' in answer) return answer.ok;
    throw answer.err;
  }

  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }

  window.__varnitudeEvent = (name, payloadText) => {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { payload = payloadText; }
    for (const fn of listeners.get('*') || []) fn(name, payload);
    for (const fn of listeners.get(name) || []) fn(payload);
  };

  return { invoke, listen };
})();

// Every command the back end answers, as its own table names them (commands.js, which the
// window writes from the table it dispatches with, so the two never differ).
const COMMANDS = [...(window.__varnitudeCommands || [])].sort();

const $ = (id) => document.getElementById(id);

// The console keeps this many answered calls (an answer may hold thousands of rows); calls
// still running are never dropped.
const KEPT_CALLS = 20;
let callsMade = 0;
let callsRunning = 0;

function showRunning() {
  $('running').textContent = callsRunning === 0 ? '' : `${callsRunning} running`;
}

// One entry per call: the call as sent, its state, and later its own answer, so an answer that
// comes late lands under its call and never over another's.
function addCall(cmd, argsText) {
  const li = document.createElement('li');
  li.className = 'call running';
  const head = document.createElement('div');
  head.className = 'call-head';
  head.textContent = `#${++callsMade} ${cmd} ${argsText}`;
  const state = document.createElement('div');
  state.className = 'call-state';
  state.textContent = 'running…';
  const answer = document.createElement('pre');
  answer.className = 'answer';
  li.append(head, state, answer);
  const calls = $('calls');
  calls.prepend(li);
  for (let i = calls.children.length - 1; i >= 0 && calls.children.length > KEPT_CALLS; --i) {
    if (!calls.children[i].classList.contains('running')) calls.children[i].remove();
  }
  return { li, state, answer };
}

function finishCall(entry, stateText, value, isError) {
  entry.li.classList.remove('running');
  entry.li.classList.toggle('error', isError);
  entry.state.textContent = stateText;
  entry.answer.textContent = typeof value === 'string' && isError ? value : JSON.stringify(value, null, 2);
}

async function call(cmd, args) {
  const entry = addCall(cmd, JSON.stringify(args));
  ++callsRunning;
  showRunning();
  const started = performance.now();
  const after = () => `after ${Math.round(performance.now() - started)} ms`;
  try {
    const value = await bridge.invoke(cmd, args);
    finishCall(entry, `answered ${after()}`, value, false);
  } catch (e) {
    finishCall(entry, `failed ${after()}`, e, true);
  }
  --callsRunning;
  showRunning();
  // Any call may have changed the saved sources (created, edited, deleted, imported, or a
  // database moved), so the list is read again after each one.
  loadDataSources();
}

function addEvent(name, payload) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString()}  ${name}  ${JSON.stringify(payload)}`;
  $('events').prepend(li);
  while ($('events').children.length > 200) $('events').lastChild.remove();
}

function listItem(text, className) {
  const li = document.createElement('li');
  if (className) li.className = className;
  li.textContent = text;
  return li;
}

let listReads = 0;

async function loadDataSources() {
  const read = ++listReads;
  const items = [];
  try {
    const sources = await bridge.invoke('get_data_sources');
    for (const s of sources) items.push(listItem(`${s.name} (${s.type}) ${s.host}:${s.port}`));
    if (!items.length) items.push(listItem('No saved data sources.', 'muted'));
  } catch (e) {
    items.push(listItem(String(e), 'muted'));
  }
  // Only the latest read is shown: an earlier one that answers after it is older news.
  if (read === listReads) $('datasources').replaceChildren(...items);
}

async function start() {
  for (const name of COMMANDS) {
    const option = document.createElement('option');
    option.value = name;
    $('command-names').append(option);
  }
  $('command-count').textContent = COMMANDS.length
    ? `${COMMANDS.length} commands: type a few letters of one to pick it.`
    : 'The list of commands did not load.';

  bridge.listen('*', addEvent);
  bridge.listen('confirm-quit', (ids) => {
    $('running-syncs').textContent = ids.join(', ');
    $('confirm-quit').showModal();
  });
  $('quit-cancel').onclick = () => $('confirm-quit').close();
  $('quit-confirm').onclick = () => { $('confirm-quit').close(); bridge.invoke('force_quit_app'); };

  $('command-form').onsubmit = (e) => {
    e.preventDefault();
    const text = $('command-args').value.trim();
    let args = {};
    const cmd = $('command-name').value.trim();
    try {
      args = text ? JSON.parse(text) : {};
    } catch (err) {
      finishCall(addCall(cmd, text), 'not sent', `arguments: ${err.message}`, true);
      return;
    }
    call(cmd, args);
  };
  $('check-updates').onclick = () => call('check_for_updates', {});

  try {
    const version = await bridge.invoke('get_app_version');
    $('version').textContent = version;
    // The window's test reads this to see a command go through the bridge and back.
    document.title = `Varnitude ${version}`;
  } catch (e) {
    $('version').textContent = String(e);
  }
  try {
    $('write-mode').textContent = (await bridge.invoke('is_write_mode')) ? 'write mode' : 'read-only';
    const launch = await bridge.invoke('get_launch_context');
    $('launch').textContent = launch.is_first_run ? 'first run'
      : launch.is_update ? `updated from ${launch.previous_version || 'an earlier version'}` : '';
  } catch (e) {
    $('launch').textContent = String(e);
  }
  loadDataSources();
}

document.addEventListener('DOMContentLoaded', start);
