// The page script shared by both pages: the command wrappers with their argument names, the
// device-pixel-ratio rounding, the exit question, and the key and context-menu blocking.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { NativeStandIn, eventually, launchBrowser, openClient, startPageServer } from './harness.mjs';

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

async function withPage(file, options, body) {
  const client = await openClient(browser, server, options);
  try {
    await client.goto(file);
    await body(client);
  } finally {
    await client.close();
  }
}

// Calls one wrapper in the page and returns how its promise settled.
function callWrapper(page, expression) {
  return page.evaluate(async (code) => {
    try {
      return { resolved: await (0, eval)(code) };
    } catch (error) {
      return { rejected: String(error) };
    }
  }, expression);
}

describe('page script', () => {
  it('each wrapper calls its command with the argument names the native side reads', perTest, async () => {
    const native = new NativeStandIn({
      login: () => 'login-reply',
      dongtailist: () => 'list-reply',
      whitelist: () => 'whitelist-reply',
      whitelist_save: () => 'save-reply',
      lianjie: () => 'not json',
    });
    await withPage('index.html', { native, storage: { token: 'tok-9' }, deviceScaleFactor: 1.25 }, async ({ page }) => {
      const cases = [
        ['__login("alice", "pw")', { command: 'login', args: { username: 'alice', password: 'pw' } }, 'login-reply'],
        ['__dongtailist()', { command: 'dongtailist', args: { token: 'tok-9' } }, 'list-reply'],
        ['__whitelist()', { command: 'whitelist', args: { token: 'tok-9' } }, 'whitelist-reply'],
        ['__whitelist_save("1.1.1.1\\n")', { command: 'whitelist_save', args: { token: 'tok-9', ips: '1.1.1.1\n' } }, 'save-reply'],
        ['__lianjie("api-a", "31")', { command: 'lianjie', args: { mealtoken: 'api-a', area: '31' } }, ''],
        ['__duankai()', { command: 'duankai' }, 'success'],
        // 380 x 1.25 = 475; 2 x 1.25 = 2.5 rounds up to 3.
        ['__initWinSize(380, 2)', { command: 'set_window_size', args: { width: 475, height: 3 } }, null],
        ['__initWinSize(10, 6)', { command: 'set_window_size', args: { width: 13, height: 8 } }, null],
      ];
      for (const [expression, call, reply] of cases) {
        native.calls.length = 0;
        assert.deepEqual(await callWrapper(page, expression), { resolved: reply }, expression);
        assert.deepEqual(native.calls, [call], expression);
      }
    });
  });

  it('without a stored token the wrappers pass null, which the native side refuses', perTest, async () => {
    const native = new NativeStandIn();
    await withPage('index.html', { native }, async ({ page }) => {
      const settled = await callWrapper(page, '__whitelist()');
      assert.deepEqual(native.calls, [{ command: 'whitelist', args: { token: null } }]);
      assert.match(settled.rejected, /^invalid args `token` for command `whitelist`: /);
    });
  });

  it('__exit asks "确定要退出吗？"; yes calls exit_system and closes the window, no does nothing', perTest, async () => {
    for (const answer of [true, false]) {
      const native = new NativeStandIn();
      native.confirmAnswer = answer;
      await withPage('index.html', { native }, async ({ page }) => {
        await page.evaluate(() => __exit());
        assert.deepEqual(native.confirmMessages, ['确定要退出吗？']);
        if (answer) await eventually(() => native.callsOf('exit_system').length === 1);
        assert.deepEqual(native.callsOf('exit_system'), answer ? [{ command: 'exit_system' }] : []);
        assert.equal(native.windowCloses, answer ? 1 : 0);
      });
    }
  });

  for (const file of ['index.html', 'dongtai.html']) {
    it(`${file}: function keys, Ctrl+S and the context menu are blocked; Ctrl+Shift+S is not`, perTest, async () => {
      await withPage(file, { storage: { token: 'tok-9' } }, async ({ page }) => {
        // A window listener runs after the page script's document listener, so it sees
        // whether the default action was cancelled.
        await page.evaluate(() => {
          window.outcomes = [];
          window.addEventListener('keydown', (event) => window.outcomes.push(event.defaultPrevented));
          window.addEventListener('contextmenu', (event) => window.outcomes.push(event.defaultPrevented));
        });
        const functionKeys = Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, true]);
        const cases = [...functionKeys, ['Control+s', true], ['Control+Shift+S', false], ['s', false], ['Escape', false]];
        for (const [key, blocked] of cases) {
          await page.evaluate(() => (window.outcomes.length = 0));
          await page.keyboard.press(key);
          const outcomes = await page.evaluate(() => window.outcomes);
          assert.equal(outcomes.at(-1), blocked, key);
        }
        await page.evaluate(() => (window.outcomes.length = 0));
        await page.mouse.click(190, 300, { button: 'right' });
        assert.deepEqual(await page.evaluate(() => window.outcomes), [true], 'context menu');
        assert.equal(new URL(page.url()).pathname, `/${file}`);
      });
    });
  }
});
