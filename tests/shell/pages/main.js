// Stand-in page script for the window's tests: it reports through the command bridge what the
// page sees, so the tests can read it from the recording command handler.
var api = window.__AMBRELL__;

function record(event, value) {
  return api.invoke('record', { event: event, value: value === undefined ? null : value });
}

function outcome(promise) {
  return promise.then(
    function (value) { return { settled: 'resolved', value: value }; },
    function (value) { return { settled: 'rejected', value: value }; });
}

async function checkBridge() {
  var results = {
    echo: await outcome(api.invoke('echo', { a: 1, text: '中文' })),
    noArgs: await outcome(api.invoke('echo')),
    unknown: await outcome(api.invoke('nope')),
    silent: await outcome(api.invoke('silent')),
    throwing: await outcome(api.invoke('throw')),
    label: api.window.getCurrent().label
  };
  // Messages that did not come through the page API object still get an answer.
  var raw = window.webkit.messageHandlers.ambrell;
  results.malformed = await outcome(raw.postMessage('not json').then(JSON.parse));
  results.badName = await outcome(raw.postMessage('{"kind":"invoke","command":5}').then(JSON.parse));
  await record('bridge', results);
}

async function start() {
  await record('loaded', {
    href: location.href,
    background: getComputedStyle(document.body).backgroundColor
  });
  var previous = localStorage.getItem('probe');
  localStorage.setItem('probe', String(Number(previous || 0) + 1));
  await record('storage', previous);
  document.getElementById('stored') && (document.getElementById('stored').textContent = 'probe ' + previous);
  await checkBridge();
  // A heartbeat that shows whether commands are served, for example while a dialog is open.
  var ticks = 0;
  setInterval(function () { record('tick', ++ticks); }, 250);
}

document.addEventListener('click', function () {
  setTimeout(function () { record('after-click', location.href); }, 500);
});

if (api) start();
