// The main page: stored settings, package and region choice, connect, switch and disconnect,
// the one-second countdown, the two switches, the interval field, the whitelist and the
// support contacts. The page's clock is faked and paused, so every tick is one runFor(1000).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  NativeStandIn,
  eventually,
  launchBrowser,
  openClient,
  samplePackages,
  saveScreenshot,
  startPageServer,
  visibleToast,
} from './harness.mjs';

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

const perTest = { timeout: 90000 };
const timezoneId = 'Asia/Shanghai';
const loadTime = new Date('2025-03-01T10:00:00+08:00');
const pausedAt = new Date('2025-03-01T10:01:00+08:00');
const kefu = { qq: '778899', img: '/static/images/logo_2.png' };

// A local date and time text `seconds` after the paused clock, as the service writes end_time.
function endTimeIn(seconds) {
  const local = new Date(pausedAt.getTime() + seconds * 1000 + 8 * 3600 * 1000);
  return local.toISOString().replace('T', ' ').slice(0, 19);
}

function connectReply(seconds, { ip = '9.9.9.9', code = 1 } = {}) {
  return JSON.stringify({ code, info: 'ok', data: [{ ip, port: '1080', end_time: endTimeIn(seconds) }] });
}

async function openMainPage({ service = {}, storage = {}, configs, clock = true } = {}) {
  const native = new NativeStandIn(service);
  const stored = { token: 'tok', kefu: JSON.stringify(kefu), ...storage };
  if (configs) stored.configs_dong = JSON.stringify(configs);
  const client = await openClient(browser, server, {
    native,
    storage: stored,
    timezoneId,
    clockTime: clock ? loadTime : undefined,
  });
  await client.goto('dongtai.html');
  if (clock) await client.page.clock.pauseAt(pausedAt);
  await eventually(() => native.callsOf('duankai').length === 1 && client.page.evaluate(() => !!document.querySelector('.page-actions button')));
  await settle(client);
  return client;
}

// Lets replies that are on their way (real promises through the stand-in) reach the page.
// The page's timers are paused, so this waits through round trips, never through a timer.
async function settle(client) {
  await client.native.queue;
  for (let i = 0; i < 3; i++) await client.page.evaluate(() => Promise.resolve());
}

async function state(page) {
  return page.evaluate(() => {
    const vm = document.getElementById('app')._vnode.component.proxy;
    return JSON.parse(JSON.stringify({ configs: vm.configs, tasks: { sleep: vm.tasks.sleep, ip: vm.tasks.ip }, mealtoken: vm.mealtoken, isclick: vm.isclick, whitelist: vm.whitelist }));
  });
}

const storedConfigs = async (client) => JSON.parse(await client.storage('configs_dong'));
const statusLine = (page) => page.evaluate(() => document.querySelector('.page-status p')?.textContent ?? null);
const actionButtons = (page) => page.$$eval('.page-actions button', (buttons) => buttons.map((b) => b.textContent.trim()).filter((t) => t !== '全部随机'));

async function tick(client) {
  await client.page.clock.runFor(1000);
  await settle(client);
}

// A pointer click in the middle of the button, as a user's: the toast of the last connect,
// which the paused clock keeps over the buttons, must let it through.
async function press(client, caption) {
  const box = await client.page.locator(`.page-actions button:has-text("${caption}")`).boundingBox();
  await client.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await settle(client);
}

// Until no toast shows and every animation that ends has ended (one that repeats for ever, such
// as a scrolling notice, never does).
async function stillPage(page) {
  await eventually(
    () => page.evaluate(() => {
      const toasts = [...document.querySelectorAll('.layui-layer-msg')].filter((box) => box.getClientRects().length > 0);
      const moving = document.getAnimations().filter(
        (animation) => animation.playState === 'running' && animation.effect.getComputedTiming().endTime !== Infinity);
      return toasts.length === 0 && moving.length === 0;
    }),
    { tries: 500 });
}

async function connect(client) {
  const before = client.native.callsOf('lianjie').length;
  await press(client, (await actionButtons(client.page))[0]);
  await eventually(() => client.native.callsOf('lianjie').length === before + 1);
  await settle(client);
}

async function setSwitches(client, { isSleep, isAuto, sleep }) {
  await client.page.evaluate((values) => {
    const vm = document.getElementById('app')._vnode.component.proxy;
    Object.assign(vm.configs, values);
  }, JSON.parse(JSON.stringify({ isSleep, isAuto, sleep })));
}

async function openTab(client, title) {
  await client.page.click(`.layui-tab-title li:has-text("${title}")`);
  await settle(client);
}

async function withMainPage(options, body) {
  const client = await openMainPage(options);
  try {
    await body(client);
    assert.deepEqual(client.pageErrors, []);
  } finally {
    await client.close();
  }
}

describe('main page', () => {
  it('first load with nothing stored: defaults, the first package chosen and stored, one disconnect', perTest, async () => {
    await withMainPage({}, async (client) => {
      const { page, native } = client;
      assert.deepEqual(native.calls, [{ command: 'dongtailist', args: { token: 'tok' } }, { command: 'duankai' }]);
      const first = samplePackages.data.meal[0];
      assert.deepEqual(await storedConfigs(client), { area: [], meal: first, sleep: 30, isSleep: false, isAuto: false, is_connect: false });
      assert.equal((await state(page)).mealtoken, 'meal-a');
      const form = await page.textContent('.page-form');
      for (const text of ['已选套餐', '动态套餐A', '点击可选择套餐', '已选地区', '默认随机', '点击可选择地区', '设置切换时间', '秒后自动切换', '到时自动切换']) {
        assert.ok(form.includes(text), text);
      }
      assert.deepEqual(await actionButtons(page), ['开始']);
      assert.equal(await statusLine(page), null);
      const bottom = await page.$$eval('.bottom-row a', (links) => links.map((a) => [a.textContent, a.getAttribute('href'), a.target]));
      assert.deepEqual(bottom, [
        ['官网直达', 'https://www.quorvel.com', '_blank'],
        ['客服微信', null, ''],
        ['客服QQ', 'https://wpa.qq.com/msgrd?v=3&uin=778899&site=qq&menu=yes', '_blank'],
      ]);
      // Tab buttons of the form jump to the package and region tabs.
      await page.click('.page-form button:has-text("动态套餐A")');
      assert.equal(await page.$eval('.layui-tab-title .layui-this', (li) => li.textContent.trim()), '套餐');
      assert.deepEqual(native.callsOf('whitelist'), []);
    });
  });

  it('a stored configs_dong from an earlier version gains isAuto and keeps its other values', perTest, async () => {
    const retired = { title: '旧套餐', token: 'meal-old', apitoken: 'api-old' };
    const configs = { area: ['44'], meal: retired, sleep: '45', isSleep: true, is_connect: true, extra: 'kept' };
    await withMainPage({ configs, service: { lianjie: () => connectReply(100) } }, async (client) => {
      assert.deepEqual(await storedConfigs(client), { ...configs, is_connect: false, isAuto: false });
      assert.equal((await state(client.page)).mealtoken, 'meal-old');
      assert.ok((await client.page.textContent('.page-form')).includes('已选择1个地区随机'));
      // A package that the list no longer offers stays chosen and is used.
      await connect(client);
      assert.deepEqual(client.native.callsOf('lianjie')[0].args, { mealtoken: 'api-old', area: '44' });
      assert.equal(await statusLine(client.page), '45秒后自动切换');
    });
  });

  it('package lists that cannot be used leave the lists empty; a connect then asks for a package', perTest, async () => {
    const cases = [
      ['refused', () => JSON.stringify({ code: 0, info: 'no' }), false],
      ['not JSON', () => 'Hello!', true],
      ['empty package list', () => JSON.stringify({ code: 1, data: { area: [], meal: [] } }), true],
    ];
    for (const [name, dongtailist, logged] of cases) {
      await withMainPage({ service: { dongtailist } }, async (client) => {
        const { page, native } = client;
        assert.equal(client.consoleLines.some((line) => line.startsWith('解析时出错:')), logged, name);
        assert.equal(await page.$$eval('.meal-list .layui-radio', (radios) => radios.length), 0, name);
        await press(client, '开始');
        assert.deepEqual(await eventually(() => visibleToast(page)), { text: '先选择套餐', icon: 2 }, name);
        assert.deepEqual(native.callsOf('lianjie'), [], name);
        assert.equal((await state(page)).isclick, true, name);
      });
    }
  });

  it('interval 5 with the interval switch: counts 5,4,3,2,1,0, then connects again with a new region', perTest, async () => {
    await withMainPage({ service: { lianjie: () => connectReply(300) } }, async (client) => {
      const { page, native } = client;
      await openTab(client, '地区');
      await page.click('.layui-checkbox:has-text("广东") .layui-form-checkbox');
      await page.click('.layui-checkbox:has-text("上海") .layui-form-checkbox');
      await settle(client);
      assert.deepEqual((await storedConfigs(client)).area, ['44', '31']);
      await openTab(client, '配置');
      assert.ok((await page.textContent('.page-form')).includes('已选择2个地区随机'));
      await setSwitches(client, { isSleep: true, sleep: 5 });
      // The component library draws random numbers too, so each connect gets a fixed draw.
      const drawRandom = (value) => page.evaluate((r) => (Math.random = () => r), value);
      await drawRandom(0.2);
      await connect(client);
      await drawRandom(0.7);
      assert.deepEqual(await visibleToast(page), { text: '连接成功', icon: null });
      assert.deepEqual(await actionButtons(page), ['切换', '断开']);
      const shown = [await statusLine(page)];
      for (let i = 0; i < 5; i++) {
        await tick(client);
        shown.push(await statusLine(page));
      }
      assert.deepEqual(shown, [5, 4, 3, 2, 1, 0].map((n) => `${n}秒后自动切换`));
      assert.equal(native.callsOf('lianjie').length, 1);
      assert.ok((await page.textContent('.page-status')).includes('当前ip：9.9.9.9'));
      await tick(client);
      await eventually(() => native.callsOf('lianjie').length === 2);
      await settle(client);
      assert.deepEqual(native.callsOf('lianjie').map((call) => call.args.area), ['44', '31']);
      assert.equal(await statusLine(page), '5秒后自动切换');
      assert.deepEqual(native.forwarders, ['9.9.9.9:1080']);
    });
  });

  it('the address-end switch: connects again 20 s before the end; less than 20 s ahead never switches', perTest, async () => {
    for (const [secondsAhead, firstShown, switches] of [[25, 5, true], [15, -5, false]]) {
      await withMainPage({ service: { lianjie: () => connectReply(secondsAhead) } }, async (client) => {
        const { page, native } = client;
        await setSwitches(client, { isAuto: true });
        await connect(client);
        assert.equal(await statusLine(page), `${firstShown}秒后自动切换`);
        for (let i = 0; i < 7; i++) await tick(client);
        await settle(client);
        assert.equal(native.callsOf('lianjie').length, switches ? 2 : 1, `${secondsAhead} s ahead`);
        if (!switches) assert.equal(await statusLine(page), '-5秒后自动切换');
      });
    }
  });

  it('both switches off: "秒后结束", and the page disconnects at the end of the count', perTest, async () => {
    await withMainPage({ service: { lianjie: () => connectReply(22) } }, async (client) => {
      const { page, native } = client;
      await connect(client);
      assert.equal(native.proxyOn, true);
      const shown = [await statusLine(page)];
      for (let i = 0; i < 2; i++) {
        await tick(client);
        shown.push(await statusLine(page));
      }
      assert.deepEqual(shown, ['2秒后结束', '1秒后结束', '0秒后结束']);
      assert.equal(native.callsOf('duankai').length, 1);
      await tick(client);
      await eventually(() => native.callsOf('duankai').length === 2);
      await settle(client);
      assert.deepEqual(await actionButtons(page), ['开始']);
      assert.equal(await statusLine(page), null);
      assert.equal(native.proxyOn, false);
      assert.equal((await storedConfigs(client)).is_connect, false);
      for (let i = 0; i < 3; i++) await tick(client);
      assert.equal(native.callsOf('duankai').length, 2, 'no disconnect once disconnected');
    });
  });

  it('a disconnect that does not answer "success" is asked again each second, the page stays connected', perTest, async () => {
    let disconnectReply = 'success';
    const service = { lianjie: () => connectReply(20), duankai: () => disconnectReply };
    await withMainPage({ service }, async (client) => {
      const { page, native } = client;
      await connect(client);
      disconnectReply = 'failed';
      for (let i = 0; i < 3; i++) await tick(client);
      assert.equal(native.callsOf('duankai').length, 1 + 3);
      assert.deepEqual(await actionButtons(page), ['切换', '断开']);
      disconnectReply = 'success';
      await tick(client);
      await eventually(async () => (await actionButtons(page)).join() === '开始');
    });
  });

  it('a click on "断开" where the connect toast covers it reaches the button', perTest, async () => {
    await withMainPage({ service: { lianjie: () => connectReply(100) } }, async (client) => {
      const { page, native } = client;
      await connect(client);
      assert.deepEqual(await visibleToast(page), { text: '连接成功', icon: null });
      const covered = await page.evaluate(() => {
        const toast = [...document.querySelectorAll('.layui-layer-msg')].at(-1).getBoundingClientRect();
        const button = [...document.querySelectorAll('.page-actions button')]
          .find((b) => b.textContent.trim() === '断开')
          .getBoundingClientRect();
        const left = Math.max(toast.left, button.left);
        const right = Math.min(toast.right, button.right);
        const top = Math.max(toast.top, button.top);
        const bottom = Math.min(toast.bottom, button.bottom);
        return left < right && top < bottom ? { x: (left + right) / 2, y: (top + bottom) / 2 } : null;
      });
      assert.ok(covered, 'the toast does not cover "断开"');
      await page.mouse.click(covered.x, covered.y);
      await eventually(() => native.callsOf('duankai').length === 2);
      await settle(client);
      assert.deepEqual(await actionButtons(page), ['开始']);
      assert.equal(native.proxyOn, false);
    });
  });

  it('"断开" disconnects by hand and "切换" connects anew while connected', perTest, async () => {
    let ip = '1.1.1.1';
    await withMainPage({ service: { lianjie: () => connectReply(100, { ip }) } }, async (client) => {
      const { page, native } = client;
      await connect(client);
      ip = '2.2.2.2';
      await connect(client);
      assert.ok((await page.textContent('.page-status')).includes('当前ip：2.2.2.2'));
      assert.deepEqual(native.forwarders, ['2.2.2.2:1080']);
      await press(client, '断开');
      await eventually(async () => (await actionButtons(page)).join() === '开始');
      assert.equal(native.proxyOn, false);
    });
  });

  it('connect replies count as success when code loosely equals 1', perTest, async () => {
    for (const [code, success] of [[1, true], ['1', true], [true, true], [0, false], ['ok', false], [2, false]]) {
      const reply = JSON.stringify({ code, info: '余额不足', data: [{ ip: '5.5.5.5', port: '1080', end_time: endTimeIn(100) }] });
      await withMainPage({ service: { lianjie: () => reply } }, async (client) => {
        await connect(client);
        const toast = await visibleToast(client.page);
        assert.deepEqual(toast, success ? { text: '连接成功', icon: null } : { text: '余额不足', icon: 2 }, `code ${JSON.stringify(code)}`);
        assert.equal((await state(client.page)).configs.is_connect, success, `code ${JSON.stringify(code)}`);
      });
    }
  });

  it('a connect or automatic switch that cannot be used leaves the page disconnected, like the native side', perTest, async () => {
    const cases = [
      ['refused', JSON.stringify({ code: 0, info: '套餐已过期' }), { text: '套餐已过期', icon: 2 }],
      ['not JSON', '', null],
      ['no address in data', JSON.stringify({ code: 1, info: 'ok', data: [] }), null],
    ];
    for (const [name, failing, toast] of cases) {
      let reply = connectReply(100);
      await withMainPage({ service: { lianjie: () => reply } }, async (client) => {
        const { page, native } = client;
        await setSwitches(client, { isSleep: true, sleep: 2 });
        await connect(client);
        reply = failing;
        for (let i = 0; i < 3; i++) await tick(client);
        await eventually(() => native.callsOf('lianjie').length === 2);
        await settle(client);
        assert.equal(native.proxyOn, false, name);
        if (toast) assert.deepEqual(await visibleToast(page), toast, name);
        else assert.ok(client.consoleLines.some((line) => line.startsWith('解析时出错:')), name);
        assert.deepEqual(await actionButtons(page), ['开始'], name);
        assert.equal(await statusLine(page), null, name);
        assert.equal((await storedConfigs(client)).is_connect, false, name);
        for (let i = 0; i < 3; i++) await tick(client);
        assert.equal(native.callsOf('lianjie').length, 2, `${name}: no further automatic move`);
        assert.equal((await state(page)).isclick, true, name);
      });
    }
  });

  it('a call the host refuses changes nothing but the console', perTest, async () => {
    await withMainPage({ service: { lianjie: () => { throw new Error('bridge failed'); } } }, async (client) => {
      await connect(client);
      assert.ok(client.consoleLines.some((line) => line.startsWith('解析时出错:')));
      assert.deepEqual(await actionButtons(client.page), ['开始']);
      assert.equal((await state(client.page)).isclick, true);
    });
  });

  it('a fractional interval is rounded to whole seconds, so the switch still happens', perTest, async () => {
    await withMainPage({ service: { lianjie: () => connectReply(300) } }, async (client) => {
      const { page, native } = client;
      await page.fill('.sleep-field input', '2.5');
      await page.locator('.sleep-field input').blur();
      await settle(client);
      assert.equal((await storedConfigs(client)).sleep, '2.5');
      await page.click('.page-form .layui-form-item:has-text("设置切换时间") .layui-form-switch');
      await connect(client);
      assert.equal(await statusLine(page), '3秒后自动切换');
      for (let i = 0; i < 4; i++) await tick(client);
      await eventually(() => native.callsOf('lianjie').length === 2);
    });
  });

  it('while a connect is under way, further presses and ticks send nothing', perTest, async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let calls = 0;
    const service = { lianjie: () => (++calls === 1 ? held.then(() => connectReply(100)) : connectReply(100)) };
    await withMainPage({ service }, async (client) => {
      const { page, native } = client;
      const start = page.locator('.page-actions button:has-text("开始")');
      await start.dispatchEvent('click');
      await eventually(() => native.callsOf('lianjie').length === 1);
      await start.dispatchEvent('click');
      await page.clock.runFor(2000);
      assert.equal(native.callsOf('lianjie').length, 1);
      assert.equal((await state(page)).isclick, false);
      release();
      await eventually(async () => (await actionButtons(page)).join() === '切换,断开');
      await connect(client);
      assert.equal(native.callsOf('lianjie').length, 2);
    });
  });

  it('the two switches are never on together by hand', perTest, async () => {
    await withMainPage({}, async (client) => {
      const { page } = client;
      const sleepSwitch = '.layui-form-item:has-text("设置切换时间") .layui-form-switch';
      const autoSwitch = '.layui-form-item:has-text("到时自动切换") .layui-form-switch';
      const steps = [
        [autoSwitch, { isSleep: false, isAuto: true }],
        [sleepSwitch, { isSleep: true, isAuto: false }],
        [autoSwitch, { isSleep: false, isAuto: true }],
        [autoSwitch, { isSleep: false, isAuto: false }],
        [sleepSwitch, { isSleep: true, isAuto: false }],
        [sleepSwitch, { isSleep: false, isAuto: false }],
      ];
      for (const [selector, expected] of steps) {
        await page.click(selector);
        await settle(client);
        const { isSleep, isAuto } = await storedConfigs(client);
        assert.deepEqual({ isSleep, isAuto }, expected, selector);
      }
    });
  });

  it('the interval field keeps the typed text and clamps it when it loses the focus', perTest, async () => {
    await withMainPage({}, async (client) => {
      const { page } = client;
      const field = page.locator('.sleep-field input');
      for (const [typed, kept] of [['700', '600'], ['', '1'], ['0.5', '1'], ['45', '45'], ['600', '600'], ['1', '1']]) {
        await field.fill(typed);
        await settle(client);
        assert.equal((await storedConfigs(client)).sleep, typed, `while typing ${typed}`);
        await field.blur();
        await settle(client);
        assert.equal((await storedConfigs(client)).sleep, kept, `after ${typed}`);
        assert.equal(await field.inputValue(), kept, `shown after ${typed}`);
      }
    });
  });

  it('package and region choice: a radio picks the package, "全部随机" clears the regions', perTest, async () => {
    await withMainPage({ service: { lianjie: () => connectReply(100) } }, async (client) => {
      const { page, native } = client;
      await openTab(client, '套餐');
      assert.ok((await page.textContent('.layui-tab-item.layui-show')).includes('地区套餐后即生效，请按需求选择.'));
      await page.click('.layui-radio:has-text("动态套餐B") .layui-form-radio');
      await settle(client);
      assert.deepEqual((await storedConfigs(client)).meal, samplePackages.data.meal[1]);
      await openTab(client, '地区');
      assert.ok((await page.textContent('.layui-tab-item.layui-show')).includes('地区选择即生效，请按需求选择.'));
      await page.click('.layui-checkbox:has-text("江苏") .layui-form-checkbox');
      await settle(client);
      assert.deepEqual((await storedConfigs(client)).area, ['32']);
      await page.click('button:has-text("全部随机")');
      await settle(client);
      assert.deepEqual((await storedConfigs(client)).area, []);
      await openTab(client, '配置');
      assert.ok((await page.textContent('.page-form')).includes('动态套餐B'));
      await connect(client);
      assert.deepEqual(native.callsOf('lianjie')[0].args, { mealtoken: 'api-b', area: '' });
    });
  });

  it('the whitelist tab loads the list at every opening and saves the text unchanged', perTest, async () => {
    let list = [{ ip: '1.1.1.1' }, { ip: '2.2.2.2' }];
    let saveReply = JSON.stringify({ code: 1, info: 'ok' });
    const service = {
      whitelist: () => JSON.stringify(list ? { code: 1, data: list } : { code: 0, info: 'no' }),
      whitelist_save: () => saveReply,
    };
    await withMainPage({ service }, async (client) => {
      const { page, native } = client;
      const area = page.locator('.whitelist-text textarea');
      await openTab(client, '白名单');
      await eventually(async () => (await area.inputValue()) === '1.1.1.1\n2.2.2.2\n');
      assert.equal(await area.getAttribute('placeholder'), '每行一个ip 格式:\n1.1.1.1\n2.2.2.2');
      assert.ok((await page.textContent('.whitelist-band')).startsWith('请根据实际情况填写ip，查看当前ip：'));
      await area.fill('8.8.8.8');
      list = [{ ip: '3.3.3.3' }];
      await openTab(client, '白名单');
      await eventually(async () => (await area.inputValue()) === '3.3.3.3\n');
      assert.deepEqual(native.callsOf('whitelist').map((call) => call.args), [{ token: 'tok' }, { token: 'tok' }]);

      await area.fill('4.4.4.4\n5.5.5.5');
      await page.click('button:has-text("保存")');
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: '保存成功', icon: 6 });
      assert.deepEqual(native.callsOf('whitelist_save')[0].args, { token: 'tok', ips: '4.4.4.4\n5.5.5.5' });
      await page.clock.runFor(1500);

      saveReply = JSON.stringify({ code: 0, info: 'ip格式错误' });
      await page.click('button:has-text("保存")');
      assert.deepEqual(await eventually(() => visibleToast(page)), { text: 'ip格式错误', icon: 2 });
      await page.clock.runFor(1500);

      saveReply = 'Hello, !';
      await page.click('button:has-text("保存")');
      await eventually(() => client.consoleLines.some((line) => line.startsWith('解析时出错:')));
      assert.equal(await visibleToast(page), null);

      list = null;
      await openTab(client, '白名单');
      await eventually(() => native.callsOf('whitelist').length === 3);
      await settle(client);
      assert.equal(await area.inputValue(), '', 'a refused load empties the text area');
    });
  });

  it('"客服微信" shows the support QR code with its caption; a click on the shade closes it', perTest, async () => {
    await withMainPage({}, async (client) => {
      const { page } = client;
      await page.click('.bottom-row a:has-text("客服微信")');
      await page.clock.runFor(500);
      const viewer = page.locator('.layui-layer-photos');
      assert.equal(await viewer.locator('img').getAttribute('src'), kefu.img);
      assert.ok((await viewer.textContent()).includes('企业客服二维码'));
      // A point where the shade itself takes the click, wherever the picture and its caption lie.
      const shadePoint = await page.evaluate(() => {
        const shade = document.querySelector('.layui-layer-shade');
        if (!shade) return null;
        const box = shade.getBoundingClientRect();
        const x = Math.max(box.left, 0) + 5;
        for (let y = Math.max(box.top, 0) + 5; y < Math.min(box.bottom, window.innerHeight); y += 5) {
          if (document.elementFromPoint(x, y) === shade) return { x, y };
        }
        return null;
      });
      assert.ok(shadePoint, 'no shade to click beside the picture');
      await page.mouse.click(shadePoint.x, shadePoint.y);
      await page.clock.runFor(3000);
      assert.equal(await page.locator('.layui-layer-photos').count(), 0);
    });
  });

  it('a long package title ends in an ellipsis inside the window; the IP-lookup link is coloured like the other links', perTest, async () => {
    const title = '全国动态住宅IP不限量高速稳定企业专用长效版套餐ABC';
    assert.equal([...title].length, 27);
    const packages = structuredClone(samplePackages);
    packages.data.meal[0].title = title;
    const client = await openMainPage({ service: { dongtailist: () => JSON.stringify(packages) }, clock: false });
    try {
      const { page } = client;
      await stillPage(page);
      const button = await page.evaluate(() => {
        const item = [...document.querySelectorAll('.page-form .layui-form-item')].find((row) => row.textContent.includes('已选套餐'));
        const button = item.querySelector('button');
        const text = [...button.querySelectorAll('*')].concat(button).find((element) => element.scrollWidth > element.clientWidth) ?? button;
        const style = getComputedStyle(text);
        return {
          caption: button.textContent.trim(),
          right: button.getBoundingClientRect().right,
          pageWidth: document.documentElement.clientWidth,
          cut: text.scrollWidth > text.clientWidth,
          ellipsis: style.textOverflow,
          height: button.getBoundingClientRect().height,
        };
      });
      assert.equal(button.caption, title);
      assert.ok(button.right <= button.pageWidth - 10, `button ends at ${button.right} in a window ${button.pageWidth} wide`);
      assert.ok(button.cut && button.ellipsis === 'ellipsis', JSON.stringify(button));
      assert.ok(button.height < 40, `the button wraps: ${button.height}px`);
      await saveScreenshot(page, 'main-long-package-title.png');

      await openTab(client, '白名单');
      await stillPage(page);
      const colours = await page.evaluate(() => ({
        lookup: getComputedStyle(document.querySelector('.whitelist-band a')).color,
        band: getComputedStyle(document.querySelector('.whitelist-band')).color,
        others: [...document.querySelectorAll('.bottom-row a')].map((a) => getComputedStyle(a).color),
      }));
      assert.deepEqual(new Set(colours.others).size, 1);
      assert.equal(colours.lookup, colours.others[0]);
      assert.notEqual(colours.lookup, colours.band);
      await saveScreenshot(page, 'main-whitelist-link.png');
    } finally {
      await client.close();
    }
  });

  it('screenshots of the four tabs at 380 x 680', perTest, async () => {
    const service = { lianjie: () => JSON.stringify({ code: 1, info: 'ok', data: [{ ip: '9.9.9.9', port: '1080', end_time: '2099-01-01 00:00:00' }] }) };
    const client = await openMainPage({ service, clock: false });
    try {
      const { page } = client;
      await connect(client);
      await stillPage(page);
      const overflow = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
      assert.ok(overflow <= 0, `page taller than the window by ${overflow}px`);
      const bottom = await page.$eval('.bottom-row', (row) => window.innerHeight - row.getBoundingClientRect().bottom);
      assert.equal(Math.round(bottom), 10);
      await saveScreenshot(page, 'main-config-380x680.png');
      for (const [title, name] of [['地区', 'regions'], ['套餐', 'packages'], ['白名单', 'whitelist']]) {
        await openTab(client, title);
        await stillPage(page);
        await saveScreenshot(page, `main-${name}-380x680.png`);
      }
      const band = await page.$eval('.whitelist-band', (div) => div.scrollWidth - div.clientWidth);
      assert.ok(band <= 0, `whitelist band cut by ${band}px`);
    } finally {
      await client.close();
    }
  });
});
