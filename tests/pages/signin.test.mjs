// The sign-in page: agreement rule, remembered account, sign-in replies and the way to the
// main page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  NativeStandIn,
  commandsDelivered,
  defaultServiceSettings,
  eventually,
  launchBrowser,
  openClient,
  saveScreenshot,
  startPageServer,
  visibleToast,
} from './harness.mjs';

const kefu = { qq: '12345', img: 'https://example.invalid/qr.png' };
const accepted = JSON.stringify({ code: 1, info: 'ok', data: { token: 'tok-1', kf: kefu } });
const refused = JSON.stringify({ code: 0, info: '账号或密码错误' });

let server;
let browser;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withSignInPage(options, body) {
  const client = await openClient(browser, server, options);
  try {
    await client.goto('index.html');
    await body(client);
  } finally {
    await client.close();
  }
}

async function fillForm(page, { username, password }) {
  if (username !== undefined) await page.fill('input[placeholder="请输入账号"]', username);
  if (password !== undefined) await page.fill('input[placeholder="请输入密码"]', password);
}

const agreementBox = '.login-agreement .layui-form-checkbox';
const signInButton = 'button:has-text("登 录")';

async function formState(page) {
  return page.evaluate(() => ({
    username: document.querySelector('input[placeholder="请输入账号"]').value,
    password: document.querySelector('input[placeholder="请输入密码"]').value,
    ticked: document.querySelector('.login-agreement .layui-form-checkbox').classList.contains('layui-form-checked'),
  }));
}

// Each case starts its own browser context; a loaded machine can make that slow.
const perTest = { timeout: 90000 };

describe('sign-in page', () => {
  it('shows its title, texts and links and keeps the layout in the window', perTest, async () => {
    await withSignInPage({}, async ({ page }) => {
      assert.equal(await page.title(), '登陆');
      const text = await page.textContent('body');
      for (const part of ['账号登录', '登 录', '请同意', '《服务条款》', '和', '《隐私政策》', '还没有账号，', '去注册']) {
        assert.ok(text.includes(part), part);
      }
      const links = await page.$$eval('a', (anchors) => anchors.map((a) => [a.textContent, a.getAttribute('href'), a.target]));
      assert.deepEqual(links, [
        ['《服务条款》', 'https://www.quorvel.com/sign/service.html', '_blank'],
        ['《隐私政策》', 'https://www.quorvel.com/sign/policy.html', '_blank'],
        ['去注册', 'https://www.quorvel.com', '_blank'],
      ]);
      assert.equal(await page.getAttribute('input[placeholder="请输入密码"]', 'type'), 'password');
      const overflow = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
      assert.ok(overflow <= 0, `page taller than the window by ${overflow}px`);
      const agreementRow = await page.$eval('.login-agreement', (row) => row.getBoundingClientRect().height);
      assert.ok(agreementRow < 40, 'agreement row on one line');
      await saveScreenshot(page, 'signin-380x680.png');
    });
  });

  it('the agreement row is one grey line whose label sits with the links in their grey and size', perTest, async () => {
    await withSignInPage({}, async ({ page }) => {
      // Before and after a tick: the tick must not move or recolour the label.
      for (const tick of [false, true]) {
        if (tick) await page.click(agreementBox);
        const row = await page.evaluate(() => {
          const glyphs = (element) => {
            const range = document.createRange();
            range.selectNodeContents(element);
            const box = range.getBoundingClientRect();
            return { top: box.top, bottom: box.bottom };
          };
          const looks = (element) => {
            const style = getComputedStyle(element);
            return { color: style.color, fontSize: style.fontSize };
          };
          const agreement = document.querySelector('.login-agreement');
          const label = document.querySelector('.login-agreement .layui-checkbox-label');
          const link = document.querySelector('.login-agreement a');
          const box = document.querySelector('.login-agreement .layui-form-checkbox i').getBoundingClientRect();
          const rowBox = agreement.getBoundingClientRect();
          return {
            row: looks(agreement),
            label: looks(label),
            labelText: label.textContent.trim(),
            labelGlyphs: glyphs(label),
            linkGlyphs: glyphs(link),
            height: rowBox.height,
            boxInRow: box.top >= rowBox.top && box.bottom <= rowBox.bottom,
          };
        });
        assert.deepEqual(row.row, { color: 'rgb(184, 184, 184)', fontSize: '13px' });
        assert.equal(row.labelText, '请同意');
        assert.deepEqual(row.label, row.row, `label after tick ${tick}`);
        assert.ok(Math.abs(row.labelGlyphs.top - row.linkGlyphs.top) < 1 && Math.abs(row.labelGlyphs.bottom - row.linkGlyphs.bottom) < 1,
          `label ${JSON.stringify(row.labelGlyphs)} not level with the links ${JSON.stringify(row.linkGlyphs)}`);
        assert.ok(row.height < 30, `agreement row ${row.height}px high`);
        assert.ok(row.boxInRow, 'the checkbox stays inside its row');
      }
      await saveScreenshot(page, 'signin-agreement-ticked.png');
    });
  });

  it('the terms and privacy links hold one "/" between the site address and the path', perTest, async () => {
    for (const siteUrl of ['https://www.quorvel.com', 'https://www.quorvel.com/']) {
      const serviceSettings = { ...defaultServiceSettings, siteUrl };
      await withSignInPage({ serviceSettings }, async ({ page }) => {
        const links = await page.$$eval('.login-agreement a', (anchors) => anchors.map((a) => a.getAttribute('href')));
        assert.deepEqual(links, ['https://www.quorvel.com/sign/service.html', 'https://www.quorvel.com/sign/policy.html'], siteUrl);
      });
    }
  });

  it('first start without ticking the box: the agreement toast, nothing stored or sent', perTest, async () => {
    await withSignInPage({}, async ({ page, native, storage }) => {
      await fillForm(page, { username: 'alice', password: 'pw' });
      await page.click(signInButton);
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: '请阅读服务条款', icon: 2 });
      assert.equal(await storage('memberinfo'), null);
      assert.deepEqual(native.callsOf('login'), []);
    });
  });

  it('ticked then unticked: the agreement toast, and the stored record keeps its earlier state', perTest, async () => {
    const earlier = JSON.stringify({ username: 'bob', isremember: true, checkeds: ['1'] });
    await withSignInPage({ storage: { memberinfo: earlier } }, async ({ page, native, storage }) => {
      assert.deepEqual(await formState(page), { username: 'bob', password: '', ticked: true });
      await page.click(agreementBox);
      await fillForm(page, { username: 'carol', password: 'pw' });
      await page.click(signInButton);
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: '请阅读服务条款', icon: 2 });
      assert.equal(await storage('memberinfo'), earlier);
      assert.deepEqual(native.callsOf('login'), []);
    });
  });

  it('refused sign-in: the service text as a toast; the next start fills the account and the box, not the password', perTest, async () => {
    const native = new NativeStandIn({ login: () => refused });
    await withSignInPage({ native }, async (client) => {
      const { page } = client;
      await fillForm(page, { username: 'alice', password: 'secret' });
      await page.click(agreementBox);
      await page.click(signInButton);
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: '账号或密码错误', icon: 2 });
      assert.deepEqual(native.callsOf('login'), [{ command: 'login', args: { username: 'alice', password: 'secret' } }]);
      const record = await client.storage('memberinfo');
      assert.equal(record, JSON.stringify({ username: 'alice', isremember: true, checkeds: ['1'] }));
      assert.ok(!record.includes('secret'));
      assert.equal(new URL(page.url()).pathname, '/index.html');

      await client.goto('index.html');
      assert.deepEqual(await formState(page), { username: 'alice', password: '', ticked: true });
    });
  });

  it('a record with a password from an earlier version fills it once and is rewritten without it', perTest, async () => {
    const old = JSON.stringify({ username: 'dave', password: 'old-secret', isremember: true, checkeds: ['1'] });
    const native = new NativeStandIn({ login: () => refused });
    await withSignInPage({ native, storage: { memberinfo: old } }, async (client) => {
      const { page } = client;
      assert.deepEqual(await formState(page), { username: 'dave', password: 'old-secret', ticked: true });
      assert.deepEqual(JSON.parse(await client.storage('memberinfo')), { username: 'dave', isremember: true, checkeds: ['1'] });
      await page.click(signInButton);
      await eventually(() => native.callsOf('login').length === 1);
      assert.deepEqual(native.callsOf('login')[0].args, { username: 'dave', password: 'old-secret' });

      await client.goto('index.html');
      assert.deepEqual(await formState(page), { username: 'dave', password: '', ticked: true });
      assert.ok(!(await client.storage('memberinfo')).includes('password'));
    });
  });

  it('stored records that do not restore: unreadable, not remembered, not an object', perTest, async () => {
    const cases = [
      ['not JSON', '{broken', { username: '', password: '', ticked: false }],
      ['isremember false', JSON.stringify({ username: 'x', isremember: false, checkeds: ['1'] }), { username: '', password: '', ticked: true }],
      ['a number', '5', { username: '', password: '', ticked: false }],
      ['checkeds not a list', JSON.stringify({ username: 'y', isremember: true, checkeds: '1' }), { username: 'y', password: '', ticked: false }],
    ];
    for (const [name, stored, expected] of cases) {
      await withSignInPage({ storage: { memberinfo: stored } }, async (client) => {
        assert.deepEqual(await formState(client.page), expected, name);
        assert.equal(await client.storage('memberinfo'), stored, `${name}: stored value left alone`);
        assert.deepEqual(client.pageErrors, [], name);
      });
    }
  });

  it('successful sign-in: "登录成功", token and kefu stored, the main page after the toast', perTest, async () => {
    const native = new NativeStandIn({ login: () => accepted });
    await withSignInPage({ native, clockTime: new Date('2025-03-01T10:00:00') }, async (client) => {
      const { page } = client;
      await fillForm(page, { username: 'alice', password: 'pw' });
      await page.click(agreementBox);
      await page.click(signInButton);
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: '登录成功', icon: 6 });
      assert.equal(await client.storage('token'), 'tok-1');
      assert.deepEqual(JSON.parse(await client.storage('kefu')), kefu);
      await page.clock.runFor(900);
      assert.equal(new URL(page.url()).pathname, '/index.html', 'stays while the toast shows');
      await Promise.all([page.waitForURL('**/dongtai.html'), page.clock.runFor(200)]);
      await page.waitForSelector('#app[data-v-app]');
      // The main page asks with the stored token.
      await eventually(() => native.callsOf('dongtailist').length === 1);
      assert.deepEqual(native.callsOf('dongtailist')[0].args, { token: 'tok-1' });
    });
  });

  it('replies that cannot be used only write the console line', perTest, async () => {
    const cases = [
      ['fallback text of a transport error', { login: () => 'Hello!' }],
      ['rejected call', { login: () => { throw new Error('bridge failed'); } }],
      ['success without data', { login: () => JSON.stringify({ code: 1, info: 'ok' }) }],
    ];
    for (const [name, service] of cases) {
      const native = new NativeStandIn(service);
      await withSignInPage({ native }, async (client) => {
        const { page } = client;
        await page.click(agreementBox);
        await page.click(signInButton);
        await eventually(() => client.consoleLines.some((line) => line.startsWith('解析时出错:')));
        assert.equal(await visibleToast(page), null, name);
        assert.equal(await client.storage('token'), null, name);
        assert.equal(new URL(page.url()).pathname, '/index.html', name);
      });
    }
  });

  it('Enter in a field does not sign in; each press of the button sends its own sign-in', perTest, async () => {
    const native = new NativeStandIn({ login: () => refused });
    await withSignInPage({ native }, async ({ page }) => {
      await page.click(agreementBox);
      await fillForm(page, { username: 'alice', password: 'pw' });
      await page.press('input[placeholder="请输入密码"]', 'Enter');
      await page.press('input[placeholder="请输入账号"]', 'Enter');
      await page.click(signInButton);
      await page.click(signInButton);
      await commandsDelivered(page);
      assert.equal(native.callsOf('login').length, 2);
    });
  });
});
