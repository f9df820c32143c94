// Runs the page in headless Chromium the way the desktop shell hosts it: the "kv" message handler,
// the platform flag and the two user scripts, and every command relayed to a real
// `kavelo-cli bridge` whose events go back into the page through window.__kvRecv.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.KAVELO_SOURCE_DIR || path.resolve(here, '../..');
export const buildDir = process.env.KAVELO_BUILD_DIR || path.join(sourceDir, 'build');
export const uiDir = path.join(buildDir, 'share/kavelo/ui');
export const shotDir = path.join(buildDir, 'ui-screenshots');

const { chromium } = await import(path.join(here, 'node_modules/playwright-core/index.mjs')).catch(() => {
  throw new Error('playwright-core is missing: run scripts/setup.sh (it installs tests/ui/node_modules)');
});

export function chromiumPath() {
  if (fs.existsSync('/usr/lib/chromium/chromium')) return '/usr/lib/chromium/chromium';
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'chromium');
    if (dir && fs.existsSync(p)) return p;
  }
  throw new Error('chromium is not installed');
}

// One browser per test file, with a profile of its own that goes with it.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavelo-chromium-'));
  const isRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--lang=ru-RU'],
    viewport: { width: 420, height: 680 },
    locale: 'ru-RU',
    offline: true,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A VLESS share link to a loopback port nobody answers on.
export function link(name, port) {
  return `vless://0f3b2a4c-1d5e-4f60-8a7b-9c0d1e2f3a4b@127.0.0.1:${port}?encryption=none&security=none&type=tcp#${encodeURIComponent(name)}`;
}

export const threeServers = ['🇩🇪 Германия', '🇳🇱 Нидерланды', '🇫🇮 Финляндия'];

// Sixty servers with long Russian names, a quarter of them bypass servers.
export function sixtyServers() {
  const countries = [['🇩🇪', 'Германия', 'Франкфурт-на-Майне'], ['🇳🇱', 'Нидерланды', 'Амстердам'],
    ['🇫🇮', 'Финляндия', 'Хельсинки'], ['🇸🇪', 'Швеция', 'Стокгольм'], ['🇱🇻', 'Латвия', 'Рига'],
    ['🇨🇭', 'Швейцария', 'Цюрих'], ['🇵🇱', 'Польша', 'Варшава'], ['🇺🇸', 'США', 'Нью-Йорк'],
    ['🇨🇿', 'Чехия', 'Прага'], ['🇧🇬', 'Болгария', 'София'], ['🇬🇷', 'Греция', 'Салоники'], ['🇬🇧', 'Великобритания', 'Лондон']];
  const names = [];
  for (let i = 0; i < 60; i++) {
    const [flag, country, city] = countries[i % countries.length];
    names.push(i % 4 === 3
      ? `${flag} Обход белых списков мобильных операторов · ${country} №${i + 1}`
      : `${flag} ${country} · ${city} · Высокоскоростной выделенный узел №${i + 1}`);
  }
  return names;
}

function writePlain(dir, name, text) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), text);
}

// Starts a bridge over a fresh data directory and opens the page against it.
//   servers: names of servers to store; info: subscription-userinfo header text;
//   theme: the stored theme (null: no settings file, as on a first start);
//   deployment: extra deployment members; sub: the stored subscription URL;
//   defaults: user defaults to store ({"kavelo.email": ""} is a device-code login);
//   initScript: script text run in the page before its own scripts;
//   settings: further members of the stored settings; env: further variables for the bridge;
//   reuse: the root of an earlier session closed with close({ keep: true }), opened again as it
//   was left (the other options that store files are then not used).
export async function openSession(browser, opts = {}) {
  const root = opts.reuse || fs.mkdtempSync(path.join(os.tmpdir(), 'kavelo-page-'));
  const dirs = { home: path.join(root, 'home'), data: path.join(root, 'data'), config: path.join(root, 'config'), runtime: path.join(root, 'runtime') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const dataDir = path.join(dirs.data, 'KAVELO');
  const theme = opts.theme === undefined ? 'blackwhite' : opts.theme;
  if (!opts.reuse) {
    // Plain files of an earlier version are sealed by the client on first read.
    if (opts.servers?.length) writePlain(dataDir, 'nodes.json', opts.servers.map((n, i) => link(n, 20000 + i)).join('\n') + '\n');
    if (opts.selected) writePlain(dataDir, 'sel.txt', opts.selected);
    if (opts.info) writePlain(dataDir, 'userinfo.txt', opts.info);
    if (opts.sub) writePlain(dataDir, 'sub.txt', opts.sub);
    if (opts.defaults) writePlain(path.join(dirs.config, 'KAVELO'), 'defaults.json', JSON.stringify(opts.defaults));
    if (theme !== null) writePlain(dataDir, 'settings.json', JSON.stringify({ theme, themeV2: true, themeAsked: true, ...opts.settings }));
  }
  // Every address the client might reach is on loopback, on a port nothing listens on unless a
  // test serves it.
  const deployment = {
    serviceBase: 'https://127.0.0.1:9', supportChat: 'https://127.0.0.1:9/support', subscriptionHost: '127.0.0.1:9',
    backupHost: '127.0.0.1', backupPort: 9, probeHosts: ['127.0.0.1:9', '127.0.0.1:9'], timestampHost: '127.0.0.1',
    ...opts.deployment,
  };
  const deploymentFile = path.join(root, 'deployment.json');
  fs.writeFileSync(deploymentFile, JSON.stringify(deployment));

  const env = { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.runtime, KAVELO_DEPLOYMENT: deploymentFile, ...opts.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const bridge = spawn(path.join(buildDir, 'bin/kavelo-cli'), ['bridge'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  bridge.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => bridge.on('exit', (code, signal) => resolve({ code, signal })));

  const session = {
    root, dataDir, bridge, commands: [], events: [], hostCalls: [], grips: [], requests: [], errors: [], page: null,
    // Events of these names are recorded but no longer handed to the page, so that a picture the
    // test set up stays as it is.
    muted: new Set(),
    stderr: () => stderr,
  };
  const waiters = [];
  const wake = () => { for (const w of waiters.slice()) w(); };

  const page = await browser.context.newPage();
  session.page = page;
  page.on('pageerror', (e) => session.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') session.errors.push(m.text()); });
  page.on('request', (r) => session.requests.push(r.url()));
  await page.setViewportSize(opts.size || { width: 420, height: 680 });

  // Events go into the page one at a time, in the order the bridge wrote them.
  let delivery = Promise.resolve();
  const deliver = (event) => {
    delivery = delivery.then(() => page.evaluate((e) => window.__kvRecv(e), event)).catch(() => {});
    return delivery;
  };
  session.deliver = deliver;

  readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { session.errors.push('bridge wrote: ' + line); return; }
    if (msg && typeof msg.host === 'string') {
      session.hostCalls.push(msg);
      // As the shell does: a notification is a toast as well.
      if (msg.host === 'notify') deliver({ evt: 'toast', msg: msg.message });
    } else if (msg && typeof msg.evt === 'string') {
      session.events.push(msg);
      if (!session.muted.has(msg.evt)) deliver(msg);
    }
    wake();
  });

  await page.exposeBinding('__kvPost', (_src, body) => {
    if (typeof body !== 'string') return;
    let cmd;
    try { cmd = JSON.parse(body); } catch { return; }
    if (!cmd || typeof cmd !== 'object' || Array.isArray(cmd)) return;
    if (cmd.cmd === '_grip') session.grips.push(cmd);
    else {
      session.commands.push(cmd);
      if (bridge.stdin.writable) bridge.stdin.write(body + '\n');
    }
    wake();
  });
  const shim = fs.readFileSync(path.join(uiDir, 'shim.js'), 'utf8').replaceAll('%THEME%', theme || 'blackwhite');
  const platform = fs.readFileSync(path.join(uiDir, 'linux.js'), 'utf8');
  await page.addInitScript({
    content: `window.webkit = { messageHandlers: { kv: { postMessage: (s) => window.__kvPost(s) } } };
window.KV_PLATFORM = 'linux';
${shim}
document.addEventListener('DOMContentLoaded', () => { ${platform} }, { once: true });`,
  });
  if (opts.initScript) await page.addInitScript({ content: opts.initScript });

  // Resolves with the first item of `list()` that `pred` accepts, waiting up to `ms`.
  session.waitFor = (list, pred, ms = 10000, what = 'item') => new Promise((resolve, reject) => {
    const check = () => {
      const hit = list().find(pred);
      if (hit) { done(); resolve(hit); return true; }
      return false;
    };
    const timer = setTimeout(() => { done(); reject(new Error(`no ${what} within ${ms} ms`)); }, ms);
    const done = () => { clearTimeout(timer); const i = waiters.indexOf(check); if (i >= 0) waiters.splice(i, 1); };
    if (!check()) waiters.push(check);
  });
  session.event = (name, pred = () => true, ms, from = 0) =>
    session.waitFor(() => session.events.slice(from), (e) => e.evt === name && pred(e), ms, `"${name}" event`);
  session.command = (name, pred = () => true, ms, from = 0) =>
    session.waitFor(() => session.commands.slice(from), (c) => c.cmd === name && pred(c), ms, `"${name}" command`);
  // Waits until every event delivered so far has been handled by the page.
  session.settle = async () => { await delivery; await page.evaluate(() => new Promise(requestAnimationFrame)); };
  // A line for the bridge beside the page's commands (a link opened from outside).
  session.write = (obj) => { bridge.stdin.write(JSON.stringify(obj) + '\n'); };
  session.defaults = () => {
    try { return JSON.parse(fs.readFileSync(path.join(dirs.config, 'KAVELO', 'defaults.json'), 'utf8')); } catch { return {}; }
  };

  session.close = async ({ keep = false } = {}) => {
    await page.close().catch(() => {});
    if (bridge.exitCode === null && bridge.signalCode === null) {
      bridge.stdin.end();
      const t = setTimeout(() => bridge.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(t);
    }
    if (!keep) fs.rmSync(root, { recursive: true, force: true });
  };

  await page.goto(pathToFileURL(path.join(uiDir, 'ui.html')).href);
  await session.event('account', () => true, 15000);
  await session.settle();
  return session;
}

// A PNG of size×size pixels in one colour ([r, g, b]) with a lighter square in the middle.
export function png(size, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8); head.writeUInt32BE(data.length, 0); head.write(type, 4, 'ascii');
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x++) {
      const inner = x > size / 4 && x < size * 3 / 4 && y > size / 4 && y < size * 3 / 4;
      row[1 + x * 3] = inner ? 255 : r; row[2 + x * 3] = inner ? 255 : g; row[3 + x * 3] = inner ? 255 : b;
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Desktop entries in an XDG data directory of their own, for a bridge's XDG_DATA_DIRS. Each app:
// { id, name, exec (default "true"), icon: { name, file: "48x48/x.png" or "scalable/x.svg", data } or
// a string for the Icon line, extra: further lines }. Returns the directory; remove it afterwards.
export function desktopEntries(apps) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavelo-apps-'));
  fs.mkdirSync(path.join(dir, 'applications'));
  for (const a of apps) {
    let iconLine = '';
    if (typeof a.icon === 'string') iconLine = `Icon=${a.icon}\n`;
    else if (a.icon) {
      const file = path.join(dir, 'icons/hicolor', a.icon.file);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, a.icon.data);
      iconLine = `Icon=${a.icon.name}\n`;
    }
    fs.writeFileSync(path.join(dir, 'applications', a.id),
      `[Desktop Entry]\nType=Application\nName=${a.name}\nExec=${a.exec || 'true'}\n${iconLine}${a.extra || ''}`);
  }
  return dir;
}

export async function screenshot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// A self-signed certificate for 127.0.0.1, made with openssl, for a loopback HTTPS server.
export function loopbackCert(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

// A loopback HTTPS server standing in for the service: `routes` maps "METHOD /path" (query left
// off) to a function (req, body, url) => [status, object or string] or a promise of one; a
// function returning null leaves the request hanging. Every request is kept in `requests`.
export async function startService(routes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavelo-service-'));
  const cert = loopbackCert(dir);
  const requests = [];
  const server = https.createServer({ key: cert.key, cert: cert.cert }, (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const url = new URL(req.url, 'https://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
      const route = routes[`${req.method} ${url.pathname}`];
      const answer = route ? await route(req, body, url) : [404, { detail: 'Not Found' }];
      if (!answer) return;
      const [status, payload] = answer;
      const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
      res.writeHead(status, { 'content-type': typeof payload === 'string' ? 'text/plain' : 'application/json' }).end(text);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const base = `https://127.0.0.1:${port}`;
  return {
    port, base, requests,
    hits: (p) => requests.filter((r) => r.path === p),
    // Deployment members that send the service, the subscription and the news here.
    deployment: { serviceBase: base, subscriptionHost: `127.0.0.1:${port}`, supportChat: `${base}/support`, caFile: cert.certFile },
    async close() {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A subscription body of VLESS links for a service route.
export function subscriptionBody(names, port = 22000) {
  return Buffer.from(names.map((n, i) => link(n, port + i)).join('\n')).toString('base64');
}

// Elements that stick out of the card, row or view they belong to, as "card > element" texts.
// Runs in the page.
export function overflowIn(page) {
  return page.evaluate(() => {
    const boxes = '.card, .info-card, .server-card, .stall-card, .plan, .empty-card, .update-banner, .devices li, .dialog, .row, .view, .titlebar, .tabs, .toast, .mode-row, .setting-row, .btn-row, .import-form, .devices-stepper, .note-card, .choice, .split-apps-head, .app-row';
    const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '');
    const out = [];
    for (const box of document.querySelectorAll(boxes)) {
      if (!box.getClientRects().length || getComputedStyle(box).visibility === 'hidden') continue;
      const c = box.getBoundingClientRect();
      if (box.scrollWidth > box.clientWidth + 1) out.push(`${name(box)} scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`);
      for (const e of box.querySelectorAll('*')) {
        if (!e.getClientRects().length) continue;
        const r = e.getBoundingClientRect();
        if (!r.width && !r.height) continue;
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5) {
          out.push(`${name(box)} > ${name(e)}: ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(c.left)}..${Math.round(c.right)}`);
        }
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth) out.push('the page scrolls sideways');
    return out;
  });
}
