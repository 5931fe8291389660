// Shared fixture of the page tests: a static server for the built page folder, headless
// Chromium with a fresh context per client, and a scripted stand-in for the native side that
// the host puts behind the page API object.
import { createServer } from 'node:http';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const pagesDir = process.env.PAGES_DIR;
export const artifactsDir = process.env.ARTIFACTS_DIR;
if (!pagesDir) throw new Error('PAGES_DIR must name the built page folder');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/png', // the slogan banner holds PNG data under its .jpg name
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.eot': 'application/vnd.ms-fontobject',
};

// Serves the page folder on 127.0.0.1 the way the host serves the packaged assets: by path,
// nothing outside the folder.
export async function startPageServer() {
  const root = path.resolve(pagesDir);
  const server = createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.resolve(root, '.' + (urlPath === '/' ? '/index.html' : urlPath));
    if (!file.startsWith(root + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': contentTypes[path.extname(file)] || 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Text arguments of each command, in the order the dispatcher reads them.
const textArguments = {
  login: ['username', 'password'],
  dongtailist: ['token'],
  whitelist: ['token'],
  whitelist_save: ['token', 'ips'],
  lianjie: ['mealtoken', 'area'],
  duankai: [],
  exit_system: [],
  set_window_size: [],
};

export const samplePackages = {
  code: 1,
  data: {
    area: [
      { title: '华东', children: [{ id: '31', title: '上海' }, { id: '32', title: '江苏' }] },
      { title: '华南', children: [{ id: '44', title: '广东' }] },
    ],
    meal: [
      { title: '动态套餐A', token: 'meal-a', apitoken: 'api-a' },
      { title: '动态套餐B', token: 'meal-b', apitoken: 'api-b' },
    ],
  },
};

function isValidAddress(entry) {
  return (
    entry && typeof entry.ip === 'string' && entry.ip !== '' && typeof entry.port === 'string' &&
    /^\d+$/.test(entry.port) && Number(entry.port) >= 1 && Number(entry.port) <= 65535
  );
}

// The native side as the pages see it: it checks argument names and types like the command
// dispatcher, answers one command at a time in the order of the calls, and keeps the state a
// connect or disconnect leaves behind (system proxy, chained forwarder). What the service
// answers is scripted per test through `service`.
export class NativeStandIn {
  constructor(service = {}) {
    this.calls = [];
    this.proxyOn = false;
    this.forwarders = [];
    this.confirmMessages = [];
    this.confirmAnswer = true;
    this.windowCloses = 0;
    this.service = {
      login: () => JSON.stringify({ code: 0, info: '账号或密码错误' }),
      dongtailist: () => JSON.stringify(samplePackages),
      whitelist: () => JSON.stringify({ code: 1, data: [{ ip: '1.1.1.1' }, { ip: '2.2.2.2' }] }),
      whitelist_save: () => JSON.stringify({ code: 1, info: '保存成功' }),
      lianjie: () => JSON.stringify({ code: 0, info: '套餐已过期' }),
      ...service,
    };
    this.queue = Promise.resolve();
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }

  invoke(command, hasArgs, args) {
    this.calls.push(hasArgs ? { command, args } : { command });
    const answer = this.queue.then(() => this.answer(command, hasArgs ? args : {}));
    this.queue = answer.catch(() => {});
    return answer;
  }

  async answer(command, args) {
    const names = textArguments[command];
    if (!names) return { rejected: `command ${command} not found` };
    const object = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
    for (const name of names) {
      const prefix = `invalid args \`${name}\` for command \`${command}\`: `;
      if (!(name in object)) return { rejected: `${prefix}command ${command} missing required key ${name}` };
      if (typeof object[name] !== 'string') {
        return { rejected: `${prefix}invalid type: ${object[name] === null ? 'null' : typeof object[name]}, expected a string` };
      }
    }
    switch (command) {
      case 'duankai':
        this.stopLinkForwarder();
        return { value: this.service.duankai ? await this.service.duankai() : 'success' };
      case 'exit_system':
        this.stopLinkForwarder();
        return { value: null };
      case 'set_window_size':
        return { value: null };
      default:
        try {
          return { value: command === 'lianjie' ? await this.connect(object) : await this.service[command](object) };
        } catch (error) {
          // A scripted service that throws stands for a call the host could not carry out.
          return { rejected: error.message };
        }
    }
  }

  stopLinkForwarder() {
    this.proxyOn = false;
    this.forwarders = [];
  }

  async connect(args) {
    this.stopLinkForwarder();
    const body = await this.service.lianjie(args);
    let reply;
    try {
      reply = JSON.parse(body);
    } catch {
      return '';
    }
    if (reply && Array.isArray(reply.data)) {
      for (const entry of reply.data.filter(isValidAddress)) {
        this.forwarders.push(`${entry.ip}:${entry.port}`);
        this.proxyOn = true;
      }
    }
    return body;
  }
}

const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The addresses of the client's build that the host hands to the pages.
export const defaultServiceSettings = {
  siteUrl: 'https://www.quorvel.com',
  ipLookupUrl: 'https://ip.quorvel.com',
  supportChatUrl: 'https://wpa.qq.com',
};

// What the host installs in every page before the page's own scripts run.
function installPageApi(service) {
  window.__AMBRELL__ = {
    invoke(command, args) {
      return window.__standInInvoke(command, args !== undefined, args === undefined ? null : args).then((reply) => {
        if ('rejected' in reply) throw reply.rejected;
        return reply.value;
      });
    },
    service,
    window: { getCurrent: () => ({ close: () => window.__standInClose() }) },
    dialog: { confirm: (message) => window.__standInConfirm(message) },
  };
}

// One Chromium per test file, on a fresh temporary profile of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    timeout: 60000,
  });
}

// One client: a fresh browser context (its own storage), the page API object backed by
// `native` and carrying `serviceSettings`, and the console lines of every page it shows.
// `storage` pre-fills the origin's local storage before the first page runs.
export async function openClient(browser, server, { native = new NativeStandIn(), serviceSettings = defaultServiceSettings, storage, clockTime, deviceScaleFactor = 1, timezoneId } = {}) {
  const context = await browser.newContext({ viewport: { width: 380, height: 680 }, deviceScaleFactor, timezoneId });
  context.setDefaultTimeout(20000);
  await context.exposeBinding('__standInInvoke', (_source, command, hasArgs, args) => native.invoke(command, hasArgs, args));
  await context.exposeBinding('__standInConfirm', (_source, message) => {
    native.confirmMessages.push(message);
    return native.confirmAnswer;
  });
  await context.exposeBinding('__standInClose', () => {
    native.windowCloses += 1;
  });
  await context.exposeBinding('__standInFlush', () => true);
  await context.addInitScript(installPageApi, serviceSettings);
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = context.pages()[0] || (await context.newPage());
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  if (clockTime !== undefined) await page.clock.install({ time: clockTime });
  const client = {
    context,
    page,
    native,
    consoleLines,
    pageErrors,
    async goto(file) {
      await page.goto(`${server.origin}/${file}`);
      await page.waitForSelector('#app[data-v-app]');
    },
    storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    close: () => context.close(),
  };
  return client;
}

// Resolves once every command that the page sent so far has reached the stand-in: a call
// through the same bridge, made after them, arrives after them.
export async function commandsDelivered(page) {
  await page.evaluate(() => window.__standInFlush());
}

// Polls a condition from the test's side with a bounded number of tries, so it works whether
// or not the page's own timers are faked.
export async function eventually(check, { tries = 100, pause = 20 } = {}) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
  throw new Error(`condition not met: ${last}`);
}

// The toast that is showing now: its text and icon number (null without an icon).
export async function visibleToast(page) {
  return page.evaluate(() => {
    const boxes = [...document.querySelectorAll('.layui-layer-msg')].filter(
      (box) => box.getClientRects().length > 0 && getComputedStyle(box).display !== 'none');
    const box = boxes[boxes.length - 1];
    if (!box) return null;
    const icon = box.querySelector('.layer-icon');
    const match = icon && /layer-icon-ico(\d+)/.exec(icon.className);
    return { text: box.textContent.trim(), icon: match ? Number(match[1]) : null };
  });
}

export async function saveScreenshot(page, name) {
  if (!artifactsDir) return null;
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}
