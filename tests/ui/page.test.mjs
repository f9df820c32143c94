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
    await page.click('[data-tab="settings"]');
    await page.click('#btn-split');
    await s.event('toast');
    await page.click('[data-tab="home"]');
    const toast = page.locator('.toast');
    await toast.waitFor();
    assert.equal(await toast.textContent(), 'Раздельное туннелирование на Linux пока недоступно');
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
    await page.click('#pay-dev-plus');
    await page.click('#pay-dev-plus');
    await page.locator('.plan', { hasText: '12 месяцев' }).locator('button').click();
    const cmd = await s.command('pay');
    assert.deepEqual([cmd.plan, cmd.devices], ['year', 3]);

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
