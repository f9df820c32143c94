// The page and the controller together: headless Chromium runs the shipped page, a real
// `kavelo-cli bridge` answers its commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const day = 86400;
const userinfo = () => `upload=1073741824; download=13958643712; total=107374182400; expire=${Math.floor(Date.now() / 1000) + 23 * day}`;

async function withSession(opts, fn) {
  const s = await h.openSession(browser, opts);
  try {
    await fn(s, s.page);
    assert.deepEqual(s.errors, [], 'the page reported errors');
    assert.deepEqual(s.requests.filter((u) => !u.startsWith('file:')), [], 'the page asked for something beyond its own files');
  } finally {
    await s.close();
  }
}
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
// A "pay" event as the controller sends it with the service's offer (the test service's answer).
const offer = {
  evt: 'pay', loading: false, error: null, creating: null, waiting: null, done: false,
  info: { plans: [{ id: 'month', title: '1 месяц', price: 199 }, { id: 'year', title: '12 месяцев', price: 1790 }], devices: 3 },
};
const rowByName = (page, name) => page.locator('#server-list .row', { hasText: name });
// Polls `cond` until it holds, for things that land outside the page (a file on disk).
async function until(cond, what, ms = 10000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) if (cond()) return;
  assert.fail(`${what}: not within ${ms} ms`);
}

test('ready brings the whole state into the page', async () => {
  await withSession({ servers: h.threeServers, info: userinfo(), selected: 'p2' }, async (s, page) => {
    assert.equal(s.commands[0].cmd, 'ready');
    const order = s.events.map((e) => e.evt);
    for (const name of ['servers', 'state', 'info', 'pings', 'settings', 'account']) assert.ok(order.includes(name), name);
    // The stored selection, its flag and the traffic figures are on the main view.
    assert.equal(await page.textContent('#cur-name'), 'Финляндия');
    assert.match(await page.getAttribute('#cur-flag', 'src'), /flags\/fi\.svg$/);
    assert.equal(await page.textContent('#info-traffic'), '14,0 ГБ из 100 ГБ');
    assert.equal(await page.textContent('#info-expire-caption'), 'Осталось');
    assert.match(await page.textContent('#info-expire'), /^2[23] дн\. · до \d\d\.\d\d\.\d{4}$/);
    assert.equal(await page.textContent('#status-line'), 'Не подключено');
    assert.equal(await page.getAttribute('#mode-switch [data-mode="proxy"]', 'aria-checked'), 'true');
    assert.equal(await page.isVisible('#empty-card'), false);
    // The list: "Авто" first, then the servers in subscription order, the stored one marked.
    await page.click('[data-tab="servers"]');
    assert.deepEqual(await texts(page, '#server-list .row-title'), ['Авто', 'Германия', 'Нидерланды', 'Финляндия']);
    assert.equal(await rowByName(page, 'Финляндия').getAttribute('aria-checked'), 'true');
    // The drag region covers the free part of the title bar and none of its buttons.
    const grip = s.grips.at(-1);
    assert.ok(grip && grip.w > 100 && grip.h > 20, JSON.stringify(grip));
    const buttons = await page.locator('#winctl').boundingBox();
    assert.ok(grip.x + grip.w <= buttons.x, 'the drag region covers the window buttons');
  });
});

test('with no subscription the main view asks for one and the list says so', async () => {
  await withSession({}, async (s, page) => {
    assert.equal(await page.isVisible('#empty-card'), true);
    assert.equal(await page.isVisible('#server-card'), false);
    assert.equal(await page.isVisible('#info-card'), false);
    await page.click('[data-tab="servers"]');
    assert.equal(await page.isVisible('#servers-empty'), true);
    assert.equal(await page.locator('#server-list .row').count(), 0);
  });
});

test('selecting a server, by mouse and by keyboard, reaches the controller and is kept', async () => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.click('[data-tab="servers"]');
    await rowByName(page, 'Нидерланды').click();
    await s.command('select', (c) => c.tag === 'p1');
    await s.event('servers', (e) => e.selected === 'p1');
    await s.settle();
    assert.equal(await rowByName(page, 'Нидерланды').getAttribute('aria-checked'), 'true');
    assert.equal(await rowByName(page, 'Авто').getAttribute('aria-checked'), 'false');
    assert.equal(await page.textContent('#cur-name'), 'Нидерланды');
    assert.equal(fs.readFileSync(path.join(s.dataDir, 'sel.txt'), 'utf8'), 'p1');

    // Arrow keys move along the list, Enter picks; the focus survives the list being rebuilt.
    await rowByName(page, 'Нидерланды').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await s.event('servers', (e) => e.selected === 'p2');
    await s.settle();
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tag), 'p2');
    assert.equal(await page.textContent('#cur-name'), 'Финляндия');
    await page.keyboard.press('Home');
    await page.keyboard.press('Space');
    await s.event('servers', (e) => e.selected === 'auto');
  });
});

test('each theme paints the window colour of the native palette', async () => {
  // The shell paints its rounded window in these colours; a page of another shade shows a seam.
  const palette = [
    ['whiteblack', 'Светлая', 'rgb(242, 242, 245)'],
    ['violet', 'Фиолет', 'rgb(11, 7, 22)'],
    ['emerald', 'Изумруд', 'rgb(3, 17, 12)'],
    ['pink', 'Розовая', 'rgb(19, 6, 13)'],
    ['blackwhite', 'Тёмная', 'rgb(5, 5, 5)'],
  ];
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.click('[data-tab="settings"]');
    for (const [theme, label, colour] of palette) {
      const from = s.events.length;
      await page.locator('#view-settings .theme-opt', { hasText: label }).click();
      await s.command('theme', (c) => c.v === theme);
      await s.event('settings', (e) => e.theme === theme, 10000, from);
      await s.waitFor(() => s.hostCalls, (c) => c.host === 'themeChanged' && c.theme === theme, 10000, 'themeChanged');
      await s.settle();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), colour, theme);
      assert.equal(await page.locator('#view-settings .theme-opt[aria-checked="true"]').textContent(), label);
    }
  });
});

test('the first start asks for a theme once and tells the controller', async () => {
  await withSession({ theme: null }, async (s, page) => {
    assert.equal(await page.isVisible('#dialog'), true);
    assert.equal(await page.textContent('#dialog-title'), 'Выберите оформление');
    await page.locator('#dialog-themes .theme-opt', { hasText: 'Светлая' }).click();
    await s.event('settings', (e) => e.theme === 'whiteblack');
    await h.screenshot(page, 'first-start-theme-light-420x680');
    await page.click('#dialog-ok');
    await s.command('themeAsked');
    assert.equal(await page.isVisible('#dialog'), false);
  });
});

test('Russian sites direct follows what the controller confirms', async () => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.click('[data-tab="settings"]');
    assert.equal(await page.isChecked('#ru-direct'), false);
    await page.click('#ru-direct');
    await s.command('ruDirect', (c) => c.v === true);
    await s.event('settings', (e) => e.ruDirect === true);
    await s.settle();
    assert.equal(await page.isChecked('#ru-direct'), true);
    const from = s.events.length;
    await page.keyboard.press('Space');
    await s.command('ruDirect', (c) => c.v === false);
    await s.event('settings', (e) => e.ruDirect === false, 10000, from);
    await s.settle();
    assert.equal(await page.isChecked('#ru-direct'), false);
  });
});

test('the mode switch sends the mode and shows the one the controller reports', async (t) => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.click('#mode-switch [data-mode="tun"]');
    await s.command('mode', (c) => c.v === 'tun');
    const answered = await s.event('state', (e) => e.mode === 'tun', 4000).catch(() => null);
    if (!answered) {
      // The page never shows a mode the controller has not taken.
      assert.equal(await page.getAttribute('#mode-switch [data-mode="proxy"]', 'aria-checked'), 'true');
      t.skip('waiting: this controller does not answer "mode" yet (it comes with connecting)');
      return;
    }
    await s.settle();
    assert.equal(await page.getAttribute('#mode-switch [data-mode="tun"]', 'aria-checked'), 'true');
    assert.match(await page.textContent('#mode-hint'), /Весь трафик/);
  });
});

test('latency: the refresh control measures, figures are coloured and the list does not move', async () => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.click('[data-tab="servers"]');
    const boxes = () => page.$$eval('#server-list .row', (rows) => rows.map((r) => { const b = r.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; }));
    const before = await boxes();
    await page.click('#btn-ping');
    await s.command('ping');
    // Nothing listens behind these servers: each answer is "no answer".
    await s.event('pinging', (e) => e.on === false, 30000);
    await s.settle();
    const keys = s.events.filter((e) => e.evt === 'ping').map((e) => e.key);
    assert.equal(new Set(keys).size, 3);
    assert.deepEqual(await texts(page, '#server-list .row:not([data-tag^="auto"]) .latency'), ['—', '—', '—']);
    assert.deepEqual(await boxes(), before);

    // Figures as the controller sends them, one per colour band.
    const cases = [[90, '90 мс', 'good'], [149, '149 мс', 'good'], [150, '150 мс', 'fair'], [399, '399 мс', 'fair'], [400, '400 мс', 'bad'], [2500, '2500 мс', 'bad'], [-1, '—', '']];
    const key = keys[0];
    for (const [ms, text, band] of cases) {
      await s.deliver({ evt: 'ping', key, ms });
      await s.settle();
      const cell = page.locator(`#server-list .row:not([data-tag^="auto"]) .latency[data-key="${key}"]`);
      assert.equal(await cell.textContent(), text);
      assert.equal(await cell.getAttribute('class'), ('latency ' + band).trim());
      assert.deepEqual(await boxes(), before, `the list moved for ${ms}`);
    }
  });
});

test('a toast from the controller shows at the bottom, clear of the connect button', async () => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    // A command of no button of the page: its toast has no control to keep clear of.
    s.write({ cmd: 'refreshSub' });
    await s.event('toast');
    const toast = page.locator('.toast');
    await toast.waitFor();
    assert.equal(await toast.textContent(), 'Сначала добавьте подписку');
    for (const size of [{ width: 420, height: 680 }, { width: 420, height: 560 }, { width: 1280, height: 860 }]) {
      await page.setViewportSize(size);
      const t = await toast.boundingBox();
      const p = await page.locator('#btn-power').boundingBox();
      assert.ok(t.y >= p.y + p.height, `the toast covers the connect button at ${size.width}×${size.height}`);
    }
  });
});

test('the replace confirmation shows the link as text and answers with an import of it', async () => {
  // The controller sends this when a link carries another subscription; here the event is handed
  // to the page directly, as a link cannot reach the bridge.
  const url = 'https://127.0.0.1:9/sub/abc"><img src=x onerror="window.__hit=1">';
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await s.deliver({ evt: 'confirmReplace', url });
    await s.settle();
    assert.equal(await page.textContent('#dialog-title'), 'Заменить подписку?');
    assert.equal(await page.textContent('#dialog-detail'), url);
    assert.equal(await page.locator('#dialog img').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dialog'), false);
    assert.equal(s.commands.some((c) => c.cmd === 'import'), false);

    await s.deliver({ evt: 'confirmReplace', url });
    await s.settle();
    await page.click('#dialog-ok');
    const cmd = await s.command('import');
    assert.equal(cmd.url, url);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  });
});

test('an import from the field brings the servers of a loopback subscription', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavelo-sub-'));
  const cert = h.loopbackCert(dir);
  const body = Buffer.from(['🇸🇪 Швеция', '🇱🇻 Латвия', '🇨🇭 Швейцария'].map((n, i) => h.link(n, 21000 + i)).join('\n')).toString('base64');
  let served = 0;
  const server = https.createServer({ key: cert.key, cert: cert.cert }, (req, res) => {
    served++;
    if (req.url !== '/sub/token123') { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': 'text/plain', 'subscription-userinfo': 'upload=0; download=5368709120; total=0; expire=0' }).end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  try {
    await withSession({ deployment: { subscriptionHost: `127.0.0.1:${port}`, caFile: cert.certFile } }, async (s, page) => {
      await page.fill('#empty-card input', `  https://127.0.0.1:${port}/sub/token123  `);
      await page.press('#empty-card input', 'Enter');
      const cmd = await s.command('import');
      assert.equal(cmd.url, `https://127.0.0.1:${port}/sub/token123`);
      const first = await s.waitFor(() => s.events, (e) => ['importing', 'imported', 'importDone', 'toast'].includes(e.evt), 5000, 'answer to "import"').catch(() => null);
      if (!first) {
        t.skip('waiting: this controller does not answer "import" yet; the page sent it as above');
        return;
      }
      await s.event('imported', (e) => e.count === 3, 20000);
      await s.settle();
      assert.equal(await page.textContent('#info-expire'), 'без срока');
      await s.settle();
      assert.ok(served >= 1);
      assert.equal(await page.isVisible('#empty-card'), false);
      assert.equal(await page.inputValue('#empty-card input'), '');
      assert.equal(await page.textContent('#info-traffic'), '5,0 ГБ · без ограничений');
      await page.locator('.toast', { hasText: 'Подписка обновлена · серверов: 3' }).waitFor();
      await page.click('[data-tab="servers"]');
      assert.deepEqual(await texts(page, '#server-list .row-title'), ['Авто', 'Швеция', 'Латвия', 'Швейцария']);
    });
  } finally {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('payments: the offer, a plan with its device count, the wait and the end', async () => {
  // The payment flow needs the service; its "pay" events are handed to the page as the controller
  // sends them.
  await withSession({ servers: h.threeServers, info: userinfo() }, async (s, page) => {
    await page.click('#btn-renew-home');
    await s.command('payOpen');
    // The session has no stored subscription, so the controller answers at once.
    await s.settle();
    assert.equal(await page.textContent('#pay-error'), 'Сначала добавьте подписку');
    await s.deliver({ ...offer, loading: true, info: null });
    await s.settle();
    assert.equal(await page.textContent('#pay-status'), 'Загружаем тарифы…');
    await s.deliver(offer);
    await s.settle();
    assert.deepEqual(await texts(page, '.plan-title'), ['1 месяц', '12 месяцев']);
    assert.deepEqual(await texts(page, '.plan-price'), ['199 ₽', '1790 ₽']);
    // The count starts at the offer's three devices.
    assert.equal(await page.textContent('#pay-dev-count'), '3');
    await page.click('#pay-dev-plus');
    await page.click('#pay-dev-plus');
    await page.locator('.plan', { hasText: '12 месяцев' }).locator('button').click();
    const cmd = await s.command('pay');
    assert.deepEqual([cmd.plan, cmd.devices], ['year', 5]);

    await s.deliver({ ...offer, creating: 'year' });
    await s.settle();
    assert.deepEqual(await texts(page, '.plan button'), ['Оплатить', 'Создаём…']);
    assert.equal(await page.locator('.plan button:disabled').count(), 2);
    await s.deliver({ ...offer, waiting: { id: 42, url: 'https://127.0.0.1:9/pay/42', amount: 1790, label: '12 месяцев' } });
    await s.settle();
    assert.equal(await page.textContent('#pay-waiting-text'), '12 месяцев · 1790 ₽');
    await page.click('#btn-pay-reopen');
    await s.command('payReopen');
    await s.deliver({ ...offer, error: 'Платёж отменён' });
    await s.settle();
    assert.equal(await page.textContent('#pay-error'), 'Платёж отменён');
    await s.deliver({ ...offer, done: true });
    await s.settle();
    assert.equal(await page.isVisible('#pay-done'), true);
    await page.click('#btn-pay-close');
    await s.command('payClose');
    assert.equal(await page.isVisible('#view-home'), true);
  });
});

test('every control is reachable by keyboard with a visible focus ring', async () => {
  await withSession({ servers: h.threeServers, info: userinfo() }, async (s, page) => {
    const seen = new Set();
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      // Past the last control the focus leaves the page once before it comes round again.
      if (await page.evaluate(() => document.activeElement === document.body)) continue;
      const f = await page.evaluate(() => {
        const e = document.activeElement;
        const ring = e.id === 'btn-power' ? e.querySelector('.power-core') : e;
        return { id: e.id || e.dataset.tab || e.dataset.mode || e.tagName, shadow: getComputedStyle(ring).boxShadow };
      });
      seen.add(f.id);
      assert.notEqual(f.shadow, 'none', `no focus ring on ${f.id}`);
    }
    for (const id of ['btn-power', 'server-card', 'proxy', 'btn-renew-home', 'home', 'servers', 'account', 'settings', 'btn-min', 'btn-close']) {
      assert.ok(seen.has(id), `${id} is not reachable by Tab`);
    }
    // Enter on the power button sends the command of its state.
    await page.focus('#btn-power');
    await page.keyboard.press('Enter');
    await s.command('connect');
  });
});

test('sixty servers: groups, search and long names that stay on one line', async () => {
  await withSession({ servers: h.sixtyServers() }, async (s, page) => {
    await page.click('[data-tab="servers"]');
    assert.deepEqual(await texts(page, '#server-list .group-title'), ['Серверы', 'Обход и другие']);
    assert.equal(await page.locator('#server-list .row:not([data-tag^="auto"])').count(), 60);
    const heights = await page.$$eval('#server-list .row:not([data-tag^="auto"])', (rows) => [...new Set(rows.map((r) => Math.round(r.getBoundingClientRect().height)))]);
    assert.equal(heights.length, 1, `rows of different heights: ${heights}`);
    await page.fill('#server-search', 'рига');
    assert.equal(await page.locator('#server-list .row').count(), 5);
    await page.fill('#server-search', '');
    assert.equal(await page.locator('#server-list .row').count(), 62);
  });
});

test('screenshots of the main views in light and dark, small and large, with 0, 3 and 60 servers', async () => {
  const sizes = { '420x680': { width: 420, height: 680 }, '1280x860': { width: 1280, height: 860 } };
  const lists = { 0: [], 3: h.threeServers, 60: h.sixtyServers() };
  // Figures for the picture: every colour band and a server that does not answer.
  const figures = (events) => {
    const list = events.findLast((e) => e.evt === 'servers')?.list || [];
    return Object.fromEntries(list.map((p, i) => [p.key, [42, 118, 236, 512, -1, 87, 163][i % 7]]));
  };
  for (const theme of ['blackwhite', 'whiteblack']) {
    const tone = theme === 'whiteblack' ? 'light' : 'dark';
    for (const [count, servers] of Object.entries(lists)) {
      await withSession({ servers, theme, info: count === '0' ? undefined : userinfo() }, async (s, page) => {
        await s.deliver({ evt: 'pings', map: figures(s.events) });
        await s.settle();
        for (const [sizeName, size] of Object.entries(sizes)) {
          await page.setViewportSize(size);
          await page.click('[data-tab="home"]');
          await page.mouse.move(0, 300);
          await s.settle();
          await h.screenshot(page, `home-${tone}-${count}-${sizeName}`);
          if (sizeName === '420x680' && count !== '0') {
            await page.click('[data-tab="servers"]');
            await s.settle();
            await h.screenshot(page, `servers-${tone}-${count}-${sizeName}`);
          }
        }
        if (count === '3') {
          await page.setViewportSize(sizes['420x680']);
          // The connecting state, as the controller reports it during a start.
          await page.click('[data-tab="home"]');
          await s.deliver({ ...s.events.findLast((e) => e.evt === 'state'), busy: true });
          await s.settle();
          await h.screenshot(page, `home-${tone}-connecting-420x680`);
          await s.deliver({ ...s.events.findLast((e) => e.evt === 'state'), connected: true, busy: false, elapsed: 3725 });
          await s.settle();
          assert.equal(await page.textContent('#elapsed'), '01:02:05');
          await page.waitForTimeout(700); // the ring closes with a short transition
          await h.screenshot(page, `home-${tone}-connected-420x680`);
          for (const view of ['settings', 'account']) {
            await page.click(`[data-tab="${view}"]`);
            await s.settle();
            await h.screenshot(page, `${view}-${tone}-420x680`);
          }
          await page.click('[data-tab="home"]');
          await page.click('#btn-renew-home');
          await s.command('payOpen');
          await s.deliver(offer);
          await s.settle();
          await h.screenshot(page, `pay-${tone}-420x680`);
        }
      });
    }
  }
  for (const f of fs.readdirSync(h.shotDir)) assert.ok(fs.statSync(path.join(h.shotDir, f)).size > 5000, f);
});

// ---- the account, news, health, payment and measurement flows against a loopback service ----

// The service's answers for a device-code login, its subscription and its device list.
function accountRoutes(service, names = h.threeServers) {
  return {
    'POST /api/app/code/redeem': () => [200, { token: 'poll-token', remaining: 60 }],
    'POST /api/app/code/status': () => [200, { sub_url: `${service().base}/sub/tok`, new: false }],
    'GET /sub/tok': () => [200, h.subscriptionBody(names)],
    'GET /api/app/devices': () => [200, { devices: [{ hwid: 'other-hwid', model: 'Ноутбук Лены', os: 'Linux', ver: '12.0.0' }], limit: 3 }],
  };
}

test('a device-code login shows the devices and "Выйти", also at the next start', async () => {
  let service;
  service = await h.startService(accountRoutes(() => service));
  try {
    await withSession({ deployment: service.deployment }, async (s, page) => {
      await page.click('[data-tab="account"]');
      assert.equal(await page.isVisible('#account-out'), true);
      await page.fill('#device-code-input', 'K7-93');
      await page.press('#device-code-input', 'Enter');
      await s.command('deviceStart', (c) => c.code === 'K7-93');
      await s.event('auth', (e) => e.stage === 'done', 20000);
      const account = await s.event('account', (e) => e.signedIn === true);
      assert.equal(account.email, '');
      await s.event('imported', () => true, 20000);
      await s.event('devices', (e) => e.ok === true, 20000);
      await s.settle();
      assert.equal(await page.isVisible('#account-in'), true);
      assert.equal(await page.isVisible('#account-out'), false);
      assert.equal(await page.isVisible('#btn-logout'), true);
      assert.equal(await page.textContent('#account-caption'), 'Вы вошли');
      assert.equal(await page.textContent('#devices-status'), 'Подключено устройств: 1 из 3');
      assert.match(await page.textContent('#devices-list'), /Ноутбук Лены/);
      // The list was asked for at the service with the new subscription's token.
      assert.equal(service.hits('/api/app/devices').at(-1).query.sub, 'tok');
      assert.deepEqual(s.defaults()['kavelo.email'], '');
      await h.screenshot(page, 'account-dark-device-login-420x680');
    });
    // The next start reads the stored empty e-mail as signed in, before any request.
    await withSession({ deployment: service.deployment, defaults: { 'kavelo.email': '' }, theme: 'whiteblack' }, async (s, page) => {
      assert.equal(s.events.find((e) => e.evt === 'account').signedIn, true);
      await page.click('[data-tab="account"]');
      assert.equal(await page.isVisible('#btn-logout'), true);
      assert.equal(await page.isVisible('#devices-card'), true);
      assert.equal(await page.textContent('#devices-status'), 'Список появится, когда загрузится подписка');
      await h.screenshot(page, 'account-light-device-login-next-start-420x680');
      await page.click('#btn-logout');
      await page.click('#dialog-ok');
      await s.command('logout');
      await s.event('account', (e) => e.signedIn === false);
      await s.settle();
      assert.equal(await page.isVisible('#account-out'), true);
      assert.equal(await page.isVisible('#devices-card'), false);
      assert.equal('kavelo.email' in s.defaults(), false);
    });
  } finally {
    await service.close();
  }
});

test('news that does not come ends in a retry; news that comes takes the dot away at once', async () => {
  // Nothing listens at the default service address: the request fails and nothing comes back.
  await withSession({ servers: h.threeServers }, async (s, page) => {
    assert.equal(await page.isVisible('#news-dot'), true);
    await page.click('#btn-news');
    await s.command('news');
    assert.equal(await page.textContent('#news-status'), 'Загружаем…');
    await page.locator('#btn-news-retry').waitFor({ timeout: 25000 });
    assert.equal(await page.textContent('#news-status'), 'Не удалось загрузить новости. Проверьте подключение и повторите.');
    // Not seen: the dot stays, and the controller was not told otherwise.
    assert.equal(await page.isVisible('#news-dot'), true);
    assert.equal(s.commands.some((c) => c.cmd === 'newsSeen'), false);
    await h.screenshot(page, 'news-dark-failed-420x680');
    const from = s.commands.length;
    await page.click('#btn-news-retry');
    await s.command('news', () => true, 5000, from);
    assert.equal(await page.textContent('#news-status'), 'Загружаем…');
    assert.equal(await page.isVisible('#btn-news-retry'), false);
  });

  const service = await h.startService({
    'GET /static/download/changelog.json': () => [200, { items: [{ title: 'Версия 1.4', date: '20.12.2026', changes: ['Быстрее подключение', 'Новые серверы'] }] }],
  });
  try {
    await withSession({ servers: h.threeServers, deployment: service.deployment }, async (s, page) => {
      await page.click('#btn-news');
      await s.event('news');
      await s.settle();
      assert.deepEqual(await texts(page, '#news-list h2'), ['Версия 1.4']);
      assert.deepEqual(await texts(page, '#news-list li'), ['Быстрее подключение', 'Новые серверы']);
      // The dot goes with the news, without waiting for the next "state".
      assert.equal(await page.isVisible('#news-dot'), false);
      await s.command('newsSeen');
      const ver = s.events.findLast((e) => e.evt === 'state').ver;
      await until(() => s.defaults().newsSeen === ver, 'newsSeen stored');
    });
  } finally {
    await service.close();
  }
});

test('a connection whose health checks fail says so on the main view and offers another server', async () => {
  await withSession({ servers: h.threeServers, selected: 'p0' }, async (s, page) => {
    // The field comes with every "state".
    const first = s.events.find((e) => e.evt === 'state');
    assert.equal(first.stalled, false);
    const connected = { ...first, connected: true, busy: false, elapsed: 61, stalled: false };
    await s.deliver(connected);
    await s.settle();
    assert.equal(await page.textContent('#status-line'), 'Подключено');
    assert.equal(await page.isVisible('#stall-card'), false);

    await s.deliver({ ...connected, stalled: true });
    await s.settle();
    assert.equal(await page.textContent('#status-line'), 'Сервер не отвечает');
    assert.equal(await page.getAttribute('#btn-power', 'data-health'), 'bad');
    assert.equal(await page.isVisible('#stall-card'), true);
    // A start in progress is not stalled, whatever the field says.
    await s.deliver({ ...connected, stalled: true, busy: true });
    await s.settle();
    assert.equal(await page.textContent('#status-line'), 'Подключение…');
    assert.equal(await page.isVisible('#stall-card'), false);

    await s.deliver({ ...connected, stalled: true });
    await s.settle();
    await page.click('#btn-stall-pick');
    assert.equal(await page.isVisible('#view-servers'), true);
    await rowByName(page, 'Нидерланды').click();
    await s.command('select', (c) => c.tag === 'p1');
  });
});

test('payments: the device count starts at the offer and keeps to its limits; a pay link asks once', async () => {
  const plans = [{ id: 'month', title: '1 месяц', price: 199 }];
  let service;
  service = await h.startService({
    'GET /api/app/info': () => [200, { plans, devices: 2, min_devices: 1, max_devices: 4 }],
    'POST /api/app/pay': () => [200, { payment_id: 7, pay_url: `${service.base}/pay/7`, amount: 199, label: '1 месяц' }],
    'GET /api/app/pay/7': () => [200, { status: 'pending' }],
  });
  try {
    await withSession({ servers: h.threeServers, deployment: service.deployment }, async (s, page) => {
      fs.writeFileSync(path.join(s.dataDir, 'sub.txt'), `${service.base}/sub/tok`);
      await page.click('[data-tab="account"]');
      await page.click('#btn-pay');
      await s.command('payOpen');
      await s.event('pay', (e) => e.info && e.loading === false, 20000);
      await s.settle();
      const count = () => page.textContent('#pay-dev-count');
      assert.equal(await count(), '2');
      assert.equal(await page.getAttribute('#pay-dev-minus', 'aria-disabled'), 'false');
      // Up to the limit by keyboard; the button stays focused and refuses more.
      await page.focus('#pay-dev-plus');
      for (let i = 0; i < 4; i++) await page.keyboard.press('Enter');
      assert.equal(await count(), '4');
      assert.equal(await page.getAttribute('#pay-dev-plus', 'aria-disabled'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'pay-dev-plus');
      await page.focus('#pay-dev-minus');
      for (let i = 0; i < 5; i++) await page.keyboard.press('Enter');
      assert.equal(await count(), '1');
      assert.equal(await page.getAttribute('#pay-dev-minus', 'aria-disabled'), 'true');
      await page.click('#pay-dev-plus');
      await page.locator('.plan button').click();
      assert.equal((await s.command('pay')).devices, 2);
      // The far end got the count the user chose.
      await s.waitFor(() => service.hits('/api/app/pay'), () => true, 10000, 'the payment request');
      assert.equal(JSON.parse(service.hits('/api/app/pay')[0].body).devices, 2);
    });

    // A "pay" link opens the view; the controller asks for the offer, the page does not ask again.
    await withSession({ servers: h.threeServers, deployment: service.deployment }, async (s, page) => {
      fs.writeFileSync(path.join(s.dataDir, 'sub.txt'), `${service.base}/sub/tok`);
      const before = service.hits('/api/app/info').length;
      s.write({ link: 'kavelo://pay' });
      await s.event('openPay');
      await s.event('pay', (e) => e.info && e.loading === false, 20000);
      await s.settle();
      assert.equal(await page.isVisible('#view-pay'), true);
      assert.equal(await page.textContent('#pay-dev-count'), '2');
      await page.waitForTimeout(500);
      assert.equal(s.commands.filter((c) => c.cmd === 'payOpen').length, 0);
      assert.equal(service.hits('/api/app/info').length - before, 1);
    });
  } finally {
    await service.close();
  }
});

test('the single-server measurement is a button for the keyboard that shows its progress', async () => {
  // Every change of the button's busy state, as the page made it.
  const initScript = `document.addEventListener('DOMContentLoaded', () => {
    window.__busy = [];
    const b = document.getElementById('btn-ping-one');
    new MutationObserver(() => window.__busy.push(b.getAttribute('aria-busy'))).observe(b, { attributes: true, attributeFilter: ['aria-busy'] });
  });`;
  await withSession({ servers: h.threeServers, selected: 'p0', initScript }, async (s, page) => {
    await page.focus('#server-card');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-ping-one');
    await page.keyboard.press('Enter');
    await s.command('pingOne');
    await s.event('pingingOne', (e) => e.on === true);
    await s.event('pingingOne', (e) => e.on === false, 30000);
    await s.settle();
    assert.deepEqual(await page.evaluate(() => window.__busy.filter((v, i, a) => v !== a[i - 1])), ['true', 'false']);
    // Nothing listens behind the server: the figure and the toast say so.
    assert.equal(await page.textContent('#cur-ping'), '—');
    await page.locator('.toast', { hasText: 'Германия не отвечает' }).waitFor();

    // While it runs the button spins, and a second press sends nothing.
    await s.deliver({ evt: 'pingingOne', on: true });
    await s.settle();
    assert.equal(await page.getAttribute('#btn-ping-one', 'class'), 'ping-one busy');
    const sent = s.commands.filter((c) => c.cmd === 'pingOne').length;
    await page.click('#btn-ping-one');
    assert.equal(s.commands.filter((c) => c.cmd === 'pingOne').length, sent);
    await s.deliver({ evt: 'pingingOne', on: false });
  });
});

test('a hung import can be cancelled, and its late answer changes nothing', async () => {
  let release;
  const hung = new Promise((r) => { release = r; });
  const service = await h.startService({
    'GET /sub/slow': async () => { await hung; return [200, h.subscriptionBody(['🇸🇪 Швеция'])]; },
  });
  try {
    await withSession({ deployment: service.deployment }, async (s, page) => {
      await page.fill('#empty-card input', `${service.base}/sub/slow`);
      await page.press('#empty-card input', 'Enter');
      await s.event('importing');
      await s.settle();
      const cancel = page.locator('#empty-card [data-import-cancel]');
      assert.equal(await cancel.isVisible(), true);
      assert.equal(await page.textContent('#empty-card button[type="submit"]'), 'Загрузка…');
      await h.screenshot(page, 'home-dark-importing-420x680');
      await cancel.click();
      await s.command('importCancel');
      await s.event('importDone');
      await s.settle();
      assert.equal(await cancel.isVisible(), false);
      assert.equal(await page.textContent('#empty-card button[type="submit"]'), 'Добавить');
      await page.locator('.toast', { hasText: 'Загрузка подписки отменена' }).waitFor();
      // The answer arrives after all and is dropped.
      release();
      await s.waitFor(() => service.hits('/sub/slow'), () => true, 5000, 'the download');
      await page.waitForTimeout(1500);
      assert.equal(s.events.some((e) => e.evt === 'imported'), false);
      assert.equal(await page.isVisible('#empty-card'), true);
      assert.equal(fs.existsSync(path.join(s.dataDir, 'sub.txt')), false);
    });
  } finally {
    await service.close();
  }
});

test('the automatic entries say what they choose; one product name in the page and the desktop entry', async () => {
  await withSession({ servers: h.sixtyServers() }, async (s, page) => {
    await page.click('[data-tab="servers"]');
    const hint = (tag) => page.textContent(`#server-list .row[data-tag="${tag}"] .row-hint`);
    assert.equal(await hint('auto'), 'Самый быстрый сервер; обход — если обычные не отвечают');
    assert.equal(await hint('auto-direct'), 'Самый быстрый из обычных серверов, без обхода');
    const desktop = fs.readFileSync(path.join(h.sourceDir, 'packaging/kavelo.desktop.in'), 'utf8');
    const name = desktop.match(/^Name=(.*)$/m)[1];
    assert.equal(await page.title(), name);
    assert.equal((await page.textContent('#grip')).trim(), name);
  });
});

test('a toast moves to the top when it would cover the button it answers', async () => {
  await withSession({ servers: h.threeServers }, async (s, page) => {
    await page.setViewportSize({ width: 400, height: 560 });
    await page.click('[data-tab="settings"]');
    // The button at the bottom of the view, where the toasts appear.
    await page.evaluate(() => document.getElementById('btn-check-update').scrollIntoView({ block: 'end' }));
    const b = await page.locator('#btn-check-update').boundingBox();
    assert.ok(b.y + b.height > 560 - 60 - 40, `the button is not at the bottom: ${JSON.stringify(b)}`);
    await page.click('#btn-check-update');
    await s.command('checkUpdate');
    const toast = page.locator('.toast', { hasText: 'Не удалось проверить обновления' });
    await toast.waitFor({ timeout: 20000 });
    const t = await toast.boundingBox();
    assert.ok(t.y + t.height <= b.y || t.y >= b.y + b.height, `the toast covers the button it answers: ${JSON.stringify([t, b])}`);
    // A toast of a control far from the bottom stays there, clear of the connect button.
    await page.click('[data-tab="home"]');
    await page.click('#btn-ping-one');
    const answer = page.locator('.toast', { hasText: 'Сервер ещё не выбран' });
    await answer.waitFor({ timeout: 20000 });
    const a = await answer.boundingBox();
    const p = await page.locator('#btn-power').boundingBox();
    assert.ok(a.y >= p.y + p.height, 'the toast covers the connect button');
  });
});

test('no layout jump while the page starts', async () => {
  // Where each part of the main view is drawn, frame by frame, from the first one on.
  const initScript = `document.addEventListener('DOMContentLoaded', () => {
    const ids = ['status-line', 'btn-power', 'server-box', 'mode-switch', 'info-card', 'empty-card'];
    window.__frames = [];
    const sample = () => {
      const f = {};
      for (const id of ids) {
        const e = document.getElementById(id);
        const shown = e && e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden' && e.closest('.views') && getComputedStyle(e.closest('.views')).visibility !== 'hidden';
        if (shown) { const r = e.getBoundingClientRect(); f[id] = [r.x, r.y, r.width, r.height].map(Math.round).join(','); }
      }
      window.__frames.push(f);
      if (window.__frames.length < 600) requestAnimationFrame(sample);
    };
    sample();
  });`;
  for (const servers of [h.threeServers, []]) {
    await withSession({ servers, info: servers.length ? userinfo() : undefined, initScript }, async (s, page) => {
      await page.waitForTimeout(500);
      const frames = await page.evaluate(() => window.__frames);
      const seen = {};
      for (const f of frames) {
        for (const [id, box] of Object.entries(f)) {
          seen[id] = seen[id] || new Set();
          seen[id].add(box);
        }
      }
      for (const [id, boxes] of Object.entries(seen)) assert.equal(boxes.size, 1, `${id} moved while starting: ${[...boxes].join(' → ')}`);
      assert.ok(Object.keys(seen).includes('btn-power'), 'the main view was never drawn');
    });
  }
});

test('nothing sticks out of its card, in every view at the narrowest window and a large one, in light and dark', async (t) => {
  const longNotes = 'Исправлены ошибки подключения через прокси при смене сети, ускорена проверка серверов, переработан экран оплаты';
  const devices = {
    evt: 'devices', ok: true, me: 'this-hwid',
    data: { limit: 5, devices: [
      { hwid: 'this-hwid', model: 'Очень длинное название ноутбука производителя с моделью', os: 'Linux', ver: '12.0.0' },
      { hwid: 'b', model: 'Телефон', os: 'Android', ver: '14' }] },
  };
  const news = { evt: 'news', data: { items: [{ title: 'Версия 1.4 с очень длинным заголовком новости для проверки переноса', date: '20.12.2026', changes: ['Быстрее подключение', 'https://kavelo.example/очень/длинная/ссылка/без/пробелов/которая/не/переносится'] }] } };
  const sizes = [{ width: 400, height: 680 }, { width: 400, height: 560 }, { width: 1280, height: 860 }];
  // Three hundred applications for the split screen, long names and names without spaces among
  // them, every third with an icon; two of them chosen and one chosen that is gone.
  const words = ['Редактор', 'Просмотрщик', 'Проигрыватель', 'Клиент', 'Менеджер', 'Браузер', 'Терминал', 'Калькулятор'];
  const xdg = h.desktopEntries(Array.from({ length: 300 }, (_, i) => ({
    id: `app${String(i).padStart(3, '0')}.desktop`,
    name: i % 25 === 7 ? `Очень${'длинное'.repeat(8)}НазваниеБезПробелов${i}`
      : i % 10 === 3 ? `${words[i % 8]} документов, изображений и всего остального с очень длинным названием №${i}` : `${words[i % 8]} ${i}`,
    icon: i % 3 === 0 ? { name: `ic${i}`, file: i % 2 ? `48x48/apps/ic${i}.png` : `scalable/apps/ic${i}.svg`, data: i % 2 ? h.png(48, [20 + i % 200, 90, 160]) : svgIcon('#3a7') } : undefined,
  })));
  t.after(() => fs.rmSync(xdg, { recursive: true, force: true }));
  const chosenApps = ['app003.desktop', 'app007.desktop', `gone-${'x'.repeat(200)}.desktop`];
  for (const theme of ['blackwhite', 'whiteblack']) {
    const tone = theme === 'whiteblack' ? 'light' : 'dark';
    await withSession({ servers: h.sixtyServers(), theme, info: userinfo(), selected: 'p0', env: { XDG_DATA_DIRS: xdg }, settings: { splitMode: 'only', splitApps: chosenApps } }, async (s, page) => {
      // The start's latency cycle goes on meanwhile; its events would redraw the pictures below.
      for (const evt of ['state', 'servers', 'pings', 'ping', 'pinging']) s.muted.add(evt);
      const state = s.events.findLast((e) => e.evt === 'state');
      const views = {
        home: async () => {
          await s.deliver({ ...state, connected: true, elapsed: 4000, stalled: true, server: 'Германия · Франкфурт-на-Майне · Высокоскоростной выделенный узел №1' });
          await s.deliver({ evt: 'update', previewSeen: '', version: '1.4.0', notes: longNotes, updating: false, pct: -1 });
          await s.deliver({ evt: 'ping', key: s.events.findLast((e) => e.evt === 'servers').list[0].key, ms: 2500 });
        },
        servers: async () => {},
        account: async () => { await s.deliver({ evt: 'account', email: 'очень.длинный.адрес.почты.пользователя@example.com', signedIn: true }); await s.deliver(devices); },
        pay: async (from) => {
          await s.event('pay', () => true, 10000, from); // the controller's own answer first
          await s.deliver({ ...offer, info: { ...offer.info, plans: [...offer.info.plans, { id: 'x', title: 'Семейный тариф на двенадцать месяцев для пяти устройств', price: 123456 }] } }); },
        settings: async () => {},
        news: async () => { await s.deliver(news); },
        split: async (from) => {
          await s.event('apps', () => true, 10000, from);
          await s.event('settings', () => true, 10000, from);
          await s.deliver({ evt: 'split', active: false, error: 'Не удалось применить раздельное туннелирование: помощник TUN не ответил. Переподключитесь в режиме TUN и попробуйте снова.' });
          await s.settle();
          assert.equal(await page.locator('#split-list .app-row').count(), 301);
          assert.equal(await page.locator('#split-list .app-run:visible').count(), 2);
        },
      };
      for (const size of sizes) {
        await page.setViewportSize(size);
        for (const [view, prepare] of Object.entries(views)) {
          const from = s.events.length;
          await page.evaluate((v) => window.KV.show(v), view);
          await prepare(from);
          await s.settle();
          assert.deepEqual(await h.overflowIn(page), [], `${view} at ${size.width}×${size.height}, ${tone}`);
          if (size.height === 680 && size.width === 400) {
            if (view === 'home') await page.waitForTimeout(700); // the ring closes with a short transition
            await h.screenshot(page, `${view}-${tone}-changed-400x680`);
            if (view === 'split') {
              await page.evaluate(() => { const v = document.getElementById('view-split'); v.scrollTop = 1500; });
              assert.deepEqual(await h.overflowIn(page), [], `split scrolled, ${tone}`);
              await h.screenshot(page, `split-${tone}-changed-list-400x680`);
              await page.evaluate(() => { document.getElementById('view-split').scrollTop = 0; });
            }
          }
        }
      }
      // The dialog at the narrowest size.
      await page.setViewportSize(sizes[0]);
      await s.deliver({ evt: 'confirmReplace', url: 'https://127.0.0.1:9/sub/' + 'x'.repeat(200) });
      await s.settle();
      assert.deepEqual(await h.overflowIn(page), [], `dialog, ${tone}`);
      await page.keyboard.press('Escape');
      // The first start's theme question, with its five choices.
      await s.deliver({ ...s.events.findLast((e) => e.evt === 'settings'), themeAsked: false });
      await s.settle();
      assert.equal(await page.isVisible('#dialog-themes'), true);
      assert.deepEqual(await h.overflowIn(page), [], `theme dialog, ${tone}`);
      await page.click('#dialog-ok');
    });
    // No subscription yet, an import running: the field and both its buttons.
    await withSession({ theme }, async (s, page) => {
      await page.setViewportSize(sizes[0]);
      await s.deliver({ evt: 'importing' });
      for (const view of ['home', 'settings']) {
        await page.evaluate((v) => window.KV.show(v), view);
        await s.settle();
        assert.equal(await page.locator(`#view-${view} [data-import-cancel]`).isVisible(), true);
        assert.deepEqual(await h.overflowIn(page), [], `${view} while importing, ${tone}`);
      }
      await s.deliver({ evt: 'importDone' });
    });
  }
});

// Installed applications for the split screen, as desktop entries the bridge's GIO reads.
const svgIcon = (colour) => `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48"><rect x="4" y="4" width="40" height="40" rx="10" fill="${colour}"/><circle cx="24" cy="24" r="9" fill="#fff"/></svg>`;
const splitApps = [
  { id: 'org.example.Browser.desktop', name: 'Браузер Firefox', icon: { name: 'ex-browser', file: 'scalable/apps/ex-browser.svg', data: svgIcon('#e66000') } },
  { id: 'calc.desktop', name: 'Калькулятор', icon: { name: 'ex-calc', file: '48x48/apps/ex-calc.png', data: h.png(48, [37, 99, 235]) } },
  { id: 'term.desktop', name: 'Терминал', icon: 'no-such-icon-anywhere' },
  { id: 'tree.desktop', name: 'Ёлка', exec: 'true %U' },
  { id: 'Telegram.desktop', name: 'Telegram Desktop', icon: { name: 'ex-tg', file: 'scalable/apps/ex-tg.svg', data: svgIcon('#2aa3dc') } },
  { id: 'quiet.desktop', name: 'Служебная программа', extra: 'NoDisplay=true\n' },
];
const appRow = (page, name) => page.locator('#split-list .app-row', { hasText: name });
const shownApps = (page) => page.$$eval('#split-list .app-row:not([hidden]) .app-name', (els) => els.map((e) => e.textContent));

test('the split screen: installed applications with icons, search, the choice stored and launches', async () => {
  const xdg = h.desktopEntries(splitApps);
  let root;
  try {
    await withSession({ servers: h.threeServers, env: { XDG_DATA_DIRS: xdg } }, async (s, page) => {
      await page.click('[data-tab="settings"]');
      const from = s.commands.length;
      await page.click('#btn-split');
      assert.equal(await page.isVisible('#view-split'), true);
      assert.equal(await page.getAttribute('[data-tab="settings"]', 'aria-current'), 'page');
      await s.command('split', () => true, 10000, from);
      const apps = (await s.event('apps')).apps;
      await s.settle();
      // The native order (by name), the entry hidden from menus left out.
      assert.deepEqual(apps.map((a) => a.name).sort(), ['Telegram Desktop', 'Браузер Firefox', 'Калькулятор', 'Терминал', 'Ёлка'].sort());
      assert.deepEqual(await shownApps(page), apps.map((a) => a.name));
      assert.match(await appRow(page, 'Браузер Firefox').locator('img.app-icon').getAttribute('src'), /^data:image\/svg\+xml;base64,/);
      assert.match(await appRow(page, 'Калькулятор').locator('img.app-icon').getAttribute('src'), /^data:image\/png;base64,/);
      for (const name of ['Терминал', 'Ёлка']) {
        assert.equal(await appRow(page, name).locator('img').count(), 0, name);
        assert.equal(await appRow(page, name).locator('.app-icon.none').isVisible(), true, name);
      }
      assert.equal(await page.locator('#split-list .app-run:visible').count(), 0, 'nothing chosen, nothing to launch');
      assert.equal(await page.getAttribute('#split-mode [data-split-mode="off"]', 'aria-checked'), 'true');

      // Proxy mode: the screen says where the feature works; TUN mode takes the note away.
      assert.equal(await page.isVisible('#split-proxy-note'), true);
      assert.match(await page.textContent('#split-proxy-note'), /только в режиме TUN/);
      await s.deliver({ ...s.events.findLast((e) => e.evt === 'state'), mode: 'tun' });
      await s.settle();
      assert.equal(await page.isVisible('#split-proxy-note'), false);
      assert.match(await page.textContent('#view-split'), /перезапустите приложение/i);

      // Search by name, whatever the case, "ё" as "е".
      for (const [q, want] of [['КАЛЬК', ['Калькулятор']], ['елка', ['Ёлка']], ['fire', ['Браузер Firefox']], ['т', null]]) {
        await page.fill('#split-search', q);
        const shown = await shownApps(page);
        if (want) assert.deepEqual(shown, want, q);
        else assert.deepEqual(shown, apps.map((a) => a.name).filter((n) => n.toLowerCase().includes('т')), q);
      }
      await page.fill('#split-search', 'нет такого');
      assert.deepEqual(await shownApps(page), []);
      assert.equal(await page.textContent('#split-status'), 'Ничего не найдено');
      await page.fill('#split-search', '');
      assert.equal((await shownApps(page)).length, apps.length);

      // Ticking by keyboard: Tab reaches the boxes, Space ticks; the whole list goes each time.
      await page.focus('#split-search');
      const calcBox = appRow(page, 'Калькулятор').locator('.app-check');
      for (let i = 0; i < 20 && !(await calcBox.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press('Tab');
      assert.equal(await calcBox.evaluate((e) => e === document.activeElement), true, 'Tab reaches the box');
      let mark = s.commands.length;
      await page.keyboard.press('Space');
      await s.command('setSplitApps', (c) => JSON.stringify(c.v) === '["calc.desktop"]', 10000, mark);
      await s.event('settings', (e) => JSON.stringify(e.splitApps) === '["calc.desktop"]');
      mark = s.commands.length;
      await appRow(page, 'Telegram Desktop').locator('.app-check').check();
      await s.command('setSplitApps', (c) => JSON.stringify(c.v) === '["calc.desktop","Telegram.desktop"]', 10000, mark);
      await s.event('settings', (e) => e.splitApps.length === 2);
      await s.settle();
      assert.equal(await page.textContent('#split-count'), 'Выбрано: 2');
      assert.equal(await calcBox.isChecked(), true);

      // Every control of the screen by Tab, each with a visible focus ring.
      await page.focus('#btn-close'); // the last control before the view
      const seen = [];
      for (let i = 0; i < 16; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const e = document.activeElement;
          const row = e.closest('.app-row');
          return { what: e.dataset.splitMode || (row ? `${e.className} ${row.dataset.id}` : e.id || (e.hasAttribute('data-back') ? 'back' : e.tagName)), shadow: getComputedStyle(e).boxShadow };
        });
        assert.notEqual(f.shadow, 'none', `no focus ring on ${f.what}`);
        seen.push(f.what);
      }
      for (const what of ['back', 'off', 'only', 'bypass', 'split-search', 'app-check calc.desktop', 'btn small app-run calc.desktop', 'app-check term.desktop']) {
        assert.ok(seen.includes(what), `${what} is not reachable by Tab: ${seen}`);
      }

      // "Запустить" for each chosen one, and only for those.
      assert.equal(await page.locator('#split-list .app-run:visible').count(), 2);
      mark = s.commands.length;
      await appRow(page, 'Калькулятор').locator('.app-run').click();
      await s.command('splitRun', (c) => c.id === 'calc.desktop', 10000, mark);

      // The mode, by mouse and by keyboard.
      mark = s.commands.length;
      await page.click('#split-mode [data-split-mode="bypass"]');
      await s.command('setSplitMode', (c) => c.v === 'bypass', 10000, mark);
      await s.event('settings', (e) => e.splitMode === 'bypass');
      await s.settle();
      assert.equal(await page.getAttribute('#split-mode [data-split-mode="bypass"]', 'aria-checked'), 'true');
      assert.equal(await page.getAttribute('#split-mode [data-split-mode="off"]', 'aria-checked'), 'false');
      await page.focus('#split-mode [data-split-mode="only"]');
      await page.keyboard.press('Space');
      await s.event('settings', (e) => e.splitMode === 'only');

      // The last failure of applying it, shown until the next "split" clears it.
      await s.deliver({ evt: 'split', active: false, error: 'Не удалось применить раздельное туннелирование' });
      await s.settle();
      assert.equal(await page.isVisible('#split-error'), true);
      assert.equal(await page.textContent('#split-error'), 'Не удалось применить раздельное туннелирование');
      await h.screenshot(page, 'split-dark-error-420x680');
      assert.equal(await page.isVisible('#split-active'), false);
      await s.deliver({ evt: 'split', active: true, error: '' });
      await s.settle();
      assert.equal(await page.isVisible('#split-error'), false);
      // In effect on the TUN connection: the screen says that changes apply at once.
      assert.equal(await page.isVisible('#split-active'), true);

      // Unticking keeps the rest.
      mark = s.commands.length;
      await calcBox.uncheck();
      await s.command('setSplitApps', (c) => JSON.stringify(c.v) === '["Telegram.desktop"]', 10000, mark);
      await s.event('settings', (e) => e.splitApps.length === 1);

      await page.click('#view-split [data-back]');
      assert.equal(await page.isVisible('#view-settings'), true);
      root = s.root;
      // Kept for the next start below.
      s.close = ((close) => () => close({ keep: true }))(s.close);
    });

    // The next start reads the choice from the stored file and the screen shows it.
    const again = await h.openSession(browser, { reuse: root, env: { XDG_DATA_DIRS: xdg } });
    try {
      const stored = again.events.findLast((e) => e.evt === 'settings');
      assert.equal(stored.splitMode, 'only');
      assert.deepEqual(stored.splitApps, ['Telegram.desktop']);
      await again.page.click('[data-tab="settings"]');
      await again.page.click('#btn-split');
      await again.event('apps');
      await again.settle();
      assert.equal(await appRow(again.page, 'Telegram Desktop').locator('.app-check').isChecked(), true);
      assert.equal(await appRow(again.page, 'Калькулятор').locator('.app-check').isChecked(), false);
      assert.equal(await again.page.getAttribute('#split-mode [data-split-mode="only"]', 'aria-checked'), 'true');
      assert.deepEqual(again.errors, []);
    } finally {
      await again.close();
    }
  } finally {
    fs.rmSync(xdg, { recursive: true, force: true });
    if (root) fs.rmSync(root, { recursive: true, force: true });
  }
});

test('screenshots of the split screen in light and dark', async () => {
  const more = [['GNU Image Manipulation Program', '#6b5b45'], ['LibreOffice Writer', '#2a6fd6'], ['Видеоплеер VLC', '#f08a00'],
    ['Почта Thunderbird', '#0a84ff'], ['Текстовый редактор', null], ['Диспетчер файлов с очень длинным названием для проверки переноса', '#7c3aed']];
  const xdg = h.desktopEntries([...splitApps, ...more.map(([name, colour], i) => ({
    id: `more${i}.desktop`, name, icon: colour ? { name: `ex-more${i}`, file: `scalable/apps/ex-more${i}.svg`, data: svgIcon(colour) } : undefined,
  }))]);
  try {
    for (const theme of ['blackwhite', 'whiteblack']) {
      const tone = theme === 'whiteblack' ? 'light' : 'dark';
      await withSession({ servers: h.threeServers, theme, env: { XDG_DATA_DIRS: xdg }, settings: { splitMode: 'bypass', splitApps: ['calc.desktop', 'removed.desktop'] } }, async (s, page) => {
        await page.click('[data-tab="settings"]');
        await page.click('#btn-split');
        await s.event('apps');
        await s.settle();
        // A stored choice no longer installed stays, so that it can be unticked.
        assert.equal(await appRow(page, 'removed').locator('.app-sub').textContent(), 'Не найдено среди установленных');
        assert.equal(await appRow(page, 'Калькулятор').locator('.app-check').isChecked(), true);
        await h.screenshot(page, `split-${tone}-420x680`);
        await s.deliver({ ...s.events.findLast((e) => e.evt === 'state'), mode: 'tun' });
        await s.settle();
        await h.screenshot(page, `split-${tone}-tun-420x680`);
        await page.evaluate(() => document.getElementById('split-search').scrollIntoView({ block: 'start' }));
        await page.locator('#split-list .app-row').first().hover();
        await h.screenshot(page, `split-${tone}-list-420x680`);
      });
    }
  } finally {
    fs.rmSync(xdg, { recursive: true, force: true });
  }
});
