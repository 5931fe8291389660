// Page script shared by both pages: one wrapper per native command, and the blocking of keys
// and of the context menu that would let a user reload, save or inspect the packaged pages.
//
// The host gives every page the object window.__AMBRELL__ before any page script runs:
//   invoke(command, args)      -> Promise of the command's reply (rejected with the native text)
//   window.getCurrent()        -> the current window, with close()
//   dialog.confirm(message)    -> Promise<boolean>, true when the user answered yes
//   service                    -> { siteUrl, ipLookupUrl, supportChatUrl } of the build

const pageApi = window.__AMBRELL__ || {};

// Addresses of the service's own web pages, and of the outside pages the main page links to:
// settings of the client's build, handed over by the host.
const serviceSettings = pageApi.service || {};
const SITE_URL = serviceSettings.siteUrl || '';
const IP_LOOKUP_URL = serviceSettings.ipLookupUrl || '';
const SUPPORT_CHAT_URL = serviceSettings.supportChatUrl || '';
const invoke = pageApi.invoke;
const currentWindow = pageApi.window && pageApi.window.getCurrent ? pageApi.window.getCurrent() : null;
const confirmDialog = pageApi.dialog && pageApi.dialog.confirm;

// A page of the service's web site (`path` without a leading "/"): the site address and the
// path joined by exactly one "/", whether or not the site setting ends with one.
function sitePage(path) {
  return SITE_URL.replace(/\/+$/, '') + '/' + path;
}

function storedToken() {
  return localStorage.getItem('token');
}

// Rejections keep the promise shape even when the host object is missing, so the pages report
// the failure on the console instead of breaking their own start.
function callCommand(command, args) {
  try {
    return args === undefined ? invoke(command) : invoke(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

function __login(username, passwd) {
  return callCommand('login', { username: username, password: passwd });
}

function __dongtailist() {
  return callCommand('dongtailist', { token: storedToken() });
}

function __whitelist() {
  return callCommand('whitelist', { token: storedToken() });
}

function __whitelist_save(whitelist) {
  return callCommand('whitelist_save', { token: storedToken(), ips: whitelist });
}

function __lianjie(mealtoken, area) {
  return callCommand('lianjie', { mealtoken: mealtoken, area: area });
}

function __duankai() {
  return callCommand('duankai');
}

// The native side resizes in physical pixels; the page thinks in logical ones.
function toPhysicalPixels(logical) {
  return Math.round(logical * window.devicePixelRatio);
}

function __initWinSize(width, height) {
  return callCommand('set_window_size', {
    width: toPhysicalPixels(width),
    height: toPhysicalPixels(height),
  });
}

async function __exit() {
  const yes = await confirmDialog('确定要退出吗？');
  if (!yes) return;
  // The window closes at once; the stops run on the native side regardless of the page.
  callCommand('exit_system').catch(function () {});
  currentWindow.close();
}

function isFunctionKey(event) {
  return event.keyCode >= 112 && event.keyCode <= 123;
}

function isSaveShortcut(event) {
  return event.ctrlKey && event.key === 's';
}

document.addEventListener('keydown', function (event) {
  if (isFunctionKey(event) || isSaveShortcut(event)) event.preventDefault();
});

document.addEventListener('contextmenu', function (event) {
  event.preventDefault();
});
