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

const COMMANDS = ['get_app_version', 'get_launch_context', 'is_write_mode', 'get_cache_directory',
  'get_default_db_dir', 'get_socks5_proxy', 'set_socks5_proxy', 'open_external_url', 'open_logs_dir',
  'set_webview_zoom', 'check_for_updates', 'download_and_install_update', 'get_data_sources', 'force_quit_app'];

const $ = (id) => document.getElementById(id);

function show(value, isError) {
  const out = $('command-answer');
  out.textContent = typeof value === 'string' && isError ? value : JSON.stringify(value, null, 2);
  out.classList.toggle('error', !!isError);
}

async function call(cmd, args) {
  try {
    show(await bridge.invoke(cmd, args), false);
  } catch (e) {
    show(String(e), true);
  }
}

function addEvent(name, payload) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString()}  ${name}  ${JSON.stringify(payload)}`;
  $('events').prepend(li);
  while ($('events').children.length > 200) $('events').lastChild.remove();
}

async function loadDataSources() {
  const list = $('datasources');
  list.replaceChildren();
  try {
    const sources = await bridge.invoke('get_data_sources');
    if (!sources.length) list.innerHTML = '<li class="muted">No saved data sources.</li>';
    for (const s of sources) {
      const li = document.createElement('li');
      li.textContent = `${s.name} (${s.type}) ${s.host}:${s.port}`;
      list.append(li);
    }
  } catch (e) {
    const li = document.createElement('li');
    li.className = 'muted';
    li.textContent = String(e);
    list.append(li);
  }
}

async function start() {
  for (const name of COMMANDS) {
    const option = document.createElement('option');
    option.value = name;
    $('command-names').append(option);
  }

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
    try { args = text ? JSON.parse(text) : {}; } catch (err) { show(`arguments: ${err.message}`, true); return; }
    call($('command-name').value.trim(), args);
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
