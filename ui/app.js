// The page: renders what the native side reports and sends the user's commands back.
// Every text that comes from outside goes into the page as text, never as markup.
(function () {
  'use strict';

  // Flag images shipped beside the page.
  var FLAGS = ('de ru nl lv fi se no dk ch cz pl bg gr us eu gb fr it ie be ro es at ee lt hu am ' +
    'ua rs lu tr jp kz sg ca hk ae ge il pt md in fm').split(' ');
  var THEMES = [
    { id: 'blackwhite', name: 'Тёмная', swatch: ['#050505', '#f4f4f6'] },
    { id: 'whiteblack', name: 'Светлая', swatch: ['#f2f2f5', '#111114'] },
    { id: 'violet', name: 'Фиолет', swatch: ['#0b0716', '#8b5cf6'] },
    { id: 'emerald', name: 'Изумруд', swatch: ['#03110c', '#10b981'] },
    { id: 'pink', name: 'Розовая', swatch: ['#13060d', '#ec4899'] }
  ];
  var AUTO_TITLES = { 'auto': 'Авто', 'auto-direct': 'Авто · прямые', 'auto-bypass': 'Авто · обход' };

  var model = {
    state: { connected: false, busy: false, mode: 'proxy', server: '', flag: 'fm', elapsed: 0, ver: '', newsNew: false },
    servers: { list: [], selected: 'auto', has: false, best: '', bestTier: -1, bestDirect: '', bestBypass: '', active: '' },
    pings: {},
    info: null,
    settings: null,
    email: '',
    update: null,
    pay: null,
    devices: null,
    pinging: false,
    pingingOne: false,
    importing: false,
    loginStage: 'email',
    loginEmail: '',
    deviceWaiting: false,
    payDevices: 1,
    view: 'home',
    themePrompted: false
  };

  var root = document.documentElement;
  if (!root.dataset.theme) root.dataset.theme = window.KV_THEME || 'blackwhite';
  root.dataset.platform = String(window.KV_PLATFORM || '');

  var $ = function (id) { return document.getElementById(id); };
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function int(v, d) { var n = Number(v); return isFinite(n) ? Math.trunc(n) : d; }

  // ---- bridge -------------------------------------------------------------------------------

  function send(cmd) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
    if (!h) return;
    try { h.postMessage(JSON.stringify(cmd)); } catch (e) { /* the host is gone */ }
  }

  var handlers = {
    state: function (e) {
      model.state = {
        connected: e.connected === true, busy: e.busy === true, mode: e.mode === 'tun' ? 'tun' : 'proxy',
        server: str(e.server), flag: str(e.flag), elapsed: int(e.elapsed, 0), ver: str(e.ver), newsNew: e.newsNew === true
      };
      renderState();
    },
    servers: function (e) {
      model.servers = {
        list: Array.isArray(e.list) ? e.list : [], selected: str(e.selected) || 'auto', has: e.has === true,
        best: str(e.best), bestTier: int(e.bestTier, -1), bestDirect: str(e.bestDirect), bestBypass: str(e.bestBypass), active: str(e.active)
      };
      renderServers();
      renderState();
    },
    pings: function (e) {
      model.pings = e.map && typeof e.map === 'object' ? Object.assign({}, e.map) : {};
      renderLatencies();
    },
    ping: function (e) {
      model.pings[str(e.key)] = int(e.ms, -1);
      renderLatencies();
    },
    pinging: function (e) { model.pinging = e.on === true; renderPinging(); },
    pingingOne: function (e) { model.pingingOne = e.on === true; renderPinging(); },
    info: function (e) {
      model.info = { used: int(e.used, 0), total: int(e.total, 0), expire: int(e.expire, 0) };
      renderInfo();
    },
    settings: function (e) {
      model.settings = { theme: str(e.theme), blobs: str(e.blobs) || 'auto', themeAsked: e.themeAsked === true, ruDirect: e.ruDirect === true };
      renderSettings();
    },
    account: function (e) {
      model.email = str(e.email);
      if (!model.email) model.devices = null;
      renderAccount();
    },
    auth: function (e) {
      var stage = str(e.stage);
      if (stage === 'code') model.loginStage = 'code';
      else if (stage === 'done') { model.loginStage = 'email'; model.deviceWaiting = false; }
      else if (stage === 'error') model.deviceWaiting = false;
      setBusy('btn-login-start', false);
      setBusy('btn-login-verify', false);
      renderAccount();
    },
    deviceWait: function (e) {
      model.deviceWaiting = true;
      deviceDeadline = Date.now() + Math.max(0, int(e.remaining, 0)) * 1000;
      renderAccount();
    },
    devices: function (e) { model.devices = e; renderDevices(); },
    toast: function (e) { toast(str(e.msg)); },
    importing: function () { model.importing = true; renderImporting(); },
    imported: function () { model.importing = false; renderImporting(); clearImportFields(); },
    importDone: function () { model.importing = false; renderImporting(); },
    confirmReplace: function (e) { confirmReplace(str(e.url)); },
    openPay: function () { show('pay'); },
    openHome: function () { show('home'); },
    news: function (e) { renderNews(e.data); },
    update: function (e) {
      model.update = { previewSeen: str(e.previewSeen), version: str(e.version), notes: str(e.notes), updating: e.updating === true, pct: int(e.pct, -1) };
      renderUpdate();
    },
    pay: function (e) { model.pay = e; renderPay(); },
    restore: function () { renderState(); }
  };

  var early = Array.isArray(window.__kvEarly) ? window.__kvEarly : [];
  window.__kvRecv = function (event) {
    if (!event || typeof event !== 'object') return;
    var h = handlers[str(event.evt)];
    if (!h) return;
    try { h(event); } catch (err) { if (window.console) console.error(err); }
  };
  // Events the host delivered before this script ran (the shim keeps them).
  early.forEach(window.__kvRecv);

  // ---- formatting ---------------------------------------------------------------------------

  function pad(n) { return n < 10 ? '0' + n : String(n); }
  function fmtElapsed(s) {
    s = Math.max(0, s | 0);
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
  }
  function fmtGB(bytes) {
    var gb = bytes / 1073741824;
    var digits = gb >= 100 ? 0 : 1;
    return gb.toLocaleString('ru-RU', { minimumFractionDigits: digits, maximumFractionDigits: digits }) + ' ГБ';
  }
  function fmtDate(sec) {
    var d = new Date(sec * 1000);
    return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear();
  }
  function latencyOf(key) {
    return Object.prototype.hasOwnProperty.call(model.pings, key) ? int(model.pings[key], -1) : null;
  }
  function setLatency(span, ms) {
    span.classList.remove('good', 'fair', 'bad', 'wait');
    if (ms === null) {
      span.textContent = model.pinging ? '…' : '';
      if (model.pinging) span.classList.add('wait');
      span.removeAttribute('title');
    } else if (ms < 0) {
      span.textContent = '—';
      span.title = 'Нет ответа';
    } else {
      span.textContent = ms + ' мс';
      span.classList.add(ms < 150 ? 'good' : ms < 400 ? 'fair' : 'bad');
      span.removeAttribute('title');
    }
  }
  function flagNode(code, extra) {
    code = str(code).toLowerCase();
    if (FLAGS.indexOf(code) >= 0) {
      var img = el('img', 'flag' + (extra ? ' ' + extra : ''));
      img.alt = '';
      img.src = 'flags/' + code + '.svg';
      return img;
    }
    var span = el('span', 'flag flag-code' + (extra ? ' ' + extra : ''), /^[a-z]{2}$/.test(code) ? code : '');
    span.setAttribute('aria-hidden', 'true');
    return span;
  }
  function byTag(tag) {
    var list = model.servers.list;
    for (var i = 0; i < list.length; i++) if (str(list[i].tag) === tag) return list[i];
    return null;
  }
  function isAuto(sel) { return Object.prototype.hasOwnProperty.call(AUTO_TITLES, sel); }
  function autoTarget(sel) {
    var s = model.servers;
    if (sel === 'auto-direct') return s.bestDirect;
    if (sel === 'auto-bypass') return s.bestBypass;
    return s.best;
  }

  // ---- main view ----------------------------------------------------------------------------

  function renderState() {
    var st = model.state;
    var power = $('btn-power');
    var mode = st.busy ? 'busy' : st.connected ? 'on' : 'off';
    power.dataset.state = mode;
    var label = st.busy ? 'Отменить' : st.connected ? 'Отключить' : 'Подключить';
    $('power-label').textContent = label;
    power.setAttribute('aria-label', label);
    $('status-line').textContent = st.busy ? 'Подключение…' : st.connected ? 'Подключено' : 'Не подключено';
    $('elapsed').textContent = fmtElapsed(st.connected ? st.elapsed : 0);

    var name = !model.servers.has ? 'Нет серверов' : st.server && st.server !== '—' ? st.server : 'Сервер не выбран';
    $('cur-name').textContent = name;
    $('server-card').title = name;
    var flag = flagNode(st.flag || 'fm');
    flag.id = 'cur-flag';
    $('cur-flag').replaceWith(flag);

    var buttons = document.querySelectorAll('#mode-switch button');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].setAttribute('aria-checked', buttons[i].dataset.mode === st.mode ? 'true' : 'false');
      buttons[i].tabIndex = buttons[i].dataset.mode === st.mode ? 0 : -1;
    }
    $('mode-hint').textContent = st.mode === 'tun'
      ? 'Весь трафик компьютера идёт через туннель'
      : 'Системный прокси для браузеров и приложений';

    $('news-dot').hidden = !st.newsNew;
    $('app-version').textContent = st.ver ? 'Версия ' + st.ver : '';
    $('empty-card').hidden = model.servers.has;
    $('server-card').hidden = !model.servers.has;
    renderCurrentLatency();
    if (model.settings && !model.settings.themeAsked) promptTheme();
  }

  function currentKey() {
    var s = model.servers;
    var tag = isAuto(s.selected) ? (s.active || autoTarget(s.selected)) : s.selected;
    var p = tag ? byTag(tag) : null;
    return p ? str(p.key) : '';
  }
  function renderCurrentLatency() {
    var key = currentKey();
    var span = $('cur-ping');
    span.dataset.key = key;
    if (!key) { span.textContent = ''; span.className = 'latency'; return; }
    setLatency(span, latencyOf(key));
  }

  function renderInfo() {
    var info = model.info;
    $('info-card').hidden = !info;
    if (!info) return;
    var traffic = $('info-traffic');
    var bar = $('info-progress');
    if (info.total > 0) {
      traffic.textContent = fmtGB(info.used) + ' из ' + fmtGB(info.total);
      var share = Math.min(1, info.used / info.total);
      $('info-bar').style.width = (share * 100).toFixed(1) + '%';
      bar.hidden = false;
      bar.className = 'progress' + (share >= 1 ? ' bad' : share >= 0.9 ? ' warn' : '');
    } else {
      traffic.textContent = fmtGB(info.used) + ' · без ограничений';
      bar.hidden = true;
    }
    var expire = $('info-expire');
    var caption = $('info-expire-caption');
    expire.className = 'info-value';
    caption.textContent = 'Подписка';
    if (info.expire > 0) {
      var days = Math.ceil((info.expire * 1000 - Date.now()) / 86400000);
      if (days <= 0) {
        expire.textContent = 'истекла ' + fmtDate(info.expire);
        expire.classList.add('bad');
      } else {
        caption.textContent = 'Осталось';
        expire.textContent = days + ' дн. · до ' + fmtDate(info.expire);
        expire.title = expire.textContent;
        if (days <= 3) expire.classList.add('warn');
      }
    } else {
      expire.textContent = 'без срока';
    }
  }

  function renderUpdate() {
    var u = model.update;
    var banner = $('update-banner');
    if (!u || !u.version || (u.previewSeen === u.version && !u.updating)) { banner.hidden = true; return; }
    banner.hidden = false;
    $('update-title').textContent = u.updating ? 'Загружаем версию ' + u.version + '…' : 'Доступна версия ' + u.version;
    $('update-notes').textContent = u.notes;
    $('update-notes').hidden = !u.notes || u.updating;
    $('update-progress').hidden = !u.updating;
    $('update-bar').style.width = (u.pct >= 0 ? u.pct : 0) + '%';
    $('btn-update').disabled = u.updating;
    $('btn-update-later').hidden = u.updating;
  }

  // ---- server list --------------------------------------------------------------------------

  function serverRow(tag, title, sub, flag, key) {
    var s = model.servers;
    var row = el('button', 'row');
    row.type = 'button';
    row.setAttribute('role', 'radio');
    row.setAttribute('aria-checked', s.selected === tag ? 'true' : 'false');
    row.dataset.tag = tag;
    if (s.active && s.active === tag) row.classList.add('active');
    row.appendChild(flagNode(flag));
    var name = el('span', 'row-name');
    var t = el('span', 'row-title', title);
    name.appendChild(t);
    if (sub) name.appendChild(el('span', 'row-sub', sub));
    row.title = title;
    row.appendChild(name);
    var dot = el('span', 'active-dot');
    dot.title = 'Подключено';
    row.appendChild(dot);
    var lat = el('span', 'latency');
    lat.dataset.key = key || '';
    row.appendChild(lat);
    row.appendChild(checkIcon());
    return row;
  }
  function checkIcon() {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'check');
    svg.setAttribute('aria-hidden', 'true');
    var p = document.createElementNS(ns, 'path');
    p.setAttribute('d', 'M5 12.5l4.5 4.5L19 7.5');
    svg.appendChild(p);
    return svg;
  }

  function renderServers() {
    var s = model.servers;
    var list = $('server-list');
    var focused = document.activeElement && list.contains(document.activeElement) ? document.activeElement.dataset.tag : null;
    var scroll = $('view-servers').scrollTop;
    var query = $('server-search').value.trim().toLowerCase();
    list.textContent = '';
    $('servers-empty').hidden = s.list.length > 0;
    $('server-search').hidden = s.list.length <= 12;
    if (!s.list.length) return;

    var direct = [], other = [];
    s.list.forEach(function (p) { (int(p.tier, 1) === 0 ? direct : other).push(p); });

    if (!query) {
      var autos = ['auto'];
      if (direct.length && other.length) {
        autos.push('auto-direct');
        if (s.bestBypass || s.selected === 'auto-bypass') autos.push('auto-bypass');
      }
      autos.forEach(function (sel) {
        var target = byTag(autoTarget(sel));
        var sub = target ? 'Сейчас: ' + str(target.name) : 'Самый быстрый из доступных';
        list.appendChild(serverRow(sel, AUTO_TITLES[sel], sub, target ? target.flag : 'fm', target ? str(target.key) : ''));
      });
    }
    var groups = [['Серверы', direct], ['Обход и другие', other]];
    groups.forEach(function (g) {
      var items = g[1].filter(function (p) { return !query || str(p.name).toLowerCase().indexOf(query) >= 0; });
      if (!items.length) return;
      if (direct.length && other.length) list.appendChild(el('div', 'group-title', g[0]));
      items.forEach(function (p) { list.appendChild(serverRow(str(p.tag), str(p.name) || str(p.raw), '', p.flag, str(p.key))); });
    });
    renderLatencies();
    $('view-servers').scrollTop = scroll;
    if (focused) {
      var again = list.querySelector('[data-tag="' + cssEscape(focused) + '"]');
      if (again) again.focus();
    }
  }
  function cssEscape(v) { return window.CSS && CSS.escape ? CSS.escape(v) : v.replace(/["\\]/g, '\\$&'); }

  // Figures change in place: the rows keep their size and position.
  function renderLatencies() {
    var spans = document.querySelectorAll('#server-list .latency');
    for (var i = 0; i < spans.length; i++) {
      var key = spans[i].dataset.key;
      if (key) setLatency(spans[i], latencyOf(key)); else spans[i].textContent = '';
    }
    renderCurrentLatency();
  }
  function renderPinging() {
    $('btn-ping').classList.toggle('spin', model.pinging);
    $('btn-ping').setAttribute('aria-busy', model.pinging ? 'true' : 'false');
    renderLatencies();
  }

  // ---- import -------------------------------------------------------------------------------

  function renderImporting() {
    var forms = document.querySelectorAll('[data-import]');
    for (var i = 0; i < forms.length; i++) {
      forms[i].classList.toggle('busy', model.importing);
      var b = forms[i].querySelector('button');
      b.textContent = model.importing ? 'Загрузка…' : 'Добавить';
      b.setAttribute('aria-busy', model.importing ? 'true' : 'false');
    }
  }
  function clearImportFields() {
    var inputs = document.querySelectorAll('[data-import] input');
    for (var i = 0; i < inputs.length; i++) inputs[i].value = '';
  }
  function confirmReplace(url) {
    openDialog({
      title: 'Заменить подписку?',
      text: 'Ссылка ведёт на другую подписку. Текущая будет заменена, а выбор сервера вернётся к «Авто».',
      detail: url,
      ok: 'Заменить',
      onOk: function () { send({ cmd: 'import', url: url }); }
    });
  }

  // ---- settings -----------------------------------------------------------------------------

  function renderThemePickers() {
    var pickers = document.querySelectorAll('[data-theme-picker]');
    for (var i = 0; i < pickers.length; i++) {
      var box = pickers[i];
      if (!box.childElementCount) {
        THEMES.forEach(function (t) {
          var b = el('button', 'theme-opt');
          b.type = 'button';
          b.setAttribute('role', 'radio');
          b.dataset.themeId = t.id;
          var sw = el('span', 'swatch');
          sw.style.background = 'linear-gradient(135deg, ' + t.swatch[0] + ' 50%, ' + t.swatch[1] + ' 50%)';
          b.appendChild(sw);
          b.appendChild(el('span', '', t.name));
          box.appendChild(b);
        });
      }
      var current = currentTheme();
      var opts = box.querySelectorAll('.theme-opt');
      for (var j = 0; j < opts.length; j++) {
        opts[j].setAttribute('aria-checked', opts[j].dataset.themeId === current ? 'true' : 'false');
      }
    }
  }
  function currentTheme() {
    return (model.settings && model.settings.theme) || document.documentElement.dataset.theme || 'blackwhite';
  }
  function renderSettings() {
    var st = model.settings;
    if (!st) return;
    if (THEMES.some(function (t) { return t.id === st.theme; })) document.documentElement.dataset.theme = st.theme;
    document.body.dataset.blobs = st.blobs;
    renderThemePickers();
    var b = document.querySelectorAll('#blobs-switch button');
    for (var i = 0; i < b.length; i++) b[i].setAttribute('aria-checked', b[i].dataset.blobs === st.blobs ? 'true' : 'false');
    $('ru-direct').checked = st.ruDirect;
    if (!st.themeAsked) promptTheme();
  }

  // First start: let the user pick light or dark once.
  function promptTheme() {
    if (model.themePrompted || !$('dialog').hidden) return;
    model.themePrompted = true;
    openDialog({
      title: 'Выберите оформление',
      text: 'Его можно сменить в любой момент в настройках.',
      themes: true,
      ok: 'Готово',
      cancel: null,
      onOk: function () { send({ cmd: 'themeAsked' }); },
      onCancel: function () { send({ cmd: 'themeAsked' }); }
    });
  }

  // ---- account ------------------------------------------------------------------------------

  var deviceDeadline = 0;
  function renderAccount() {
    var signedIn = !!model.email;
    $('account-in').hidden = !signedIn;
    $('account-out').hidden = signedIn;
    $('account-email').textContent = model.email;
    $('login-email').hidden = model.loginStage !== 'email';
    $('login-code').hidden = model.loginStage !== 'code';
    $('login-code-hint').textContent = model.loginEmail ? 'Мы отправили код на ' + model.loginEmail : 'Мы отправили код на почту';
    $('device-login').hidden = model.deviceWaiting;
    $('device-wait').hidden = !model.deviceWaiting;
    tickDevice();
    renderDevices();
  }
  function tickDevice() {
    var left = Math.max(0, Math.round((deviceDeadline - Date.now()) / 1000));
    $('device-remaining').textContent = Math.floor(left / 60) + ':' + pad(left % 60);
  }
  function renderDevices() {
    var d = model.devices;
    var status = $('devices-status');
    var ul = $('devices-list');
    ul.textContent = '';
    $('devices-card').hidden = !model.email;
    if (!model.email) return;
    if (!d) { status.textContent = 'Загружаем…'; return; }
    if (d.ok !== true) { status.textContent = str(d.error) || 'Не удалось загрузить устройства'; return; }
    var data = d.data && typeof d.data === 'object' ? d.data : {};
    var items = Array.isArray(data.devices) ? data.devices : Array.isArray(data) ? data : [];
    var limit = int(data.limit, 0);
    status.textContent = items.length
      ? 'Подключено устройств: ' + items.length + (limit > 0 ? ' из ' + limit : '')
      : 'Устройств пока нет';
    var me = str(d.me);
    items.forEach(function (dev) {
      var li = el('li');
      var hwid = str(dev.hwid);
      var name = el('span', 'dev-name');
      var title = el('span', '', str(dev.model) || str(dev.name) || 'Устройство');
      if (me && hwid === me) title.appendChild(el('span', 'badge', 'это устройство'));
      name.appendChild(title);
      name.appendChild(el('span', 'muted small', [str(dev.os), str(dev.ver || dev.version)].filter(Boolean).join(' ')));
      li.appendChild(name);
      var del = el('button', 'btn small', 'Отвязать');
      del.type = 'button';
      del.addEventListener('click', function () {
        openDialog({
          title: 'Отвязать устройство?',
          text: 'На нём перестанет работать подписка, пока вы не войдёте снова.',
          detail: title.firstChild.textContent,
          ok: 'Отвязать',
          onOk: function () { send({ cmd: 'deviceDelete', hwid: hwid }); }
        });
      });
      li.appendChild(del);
      ul.appendChild(li);
    });
  }

  // ---- payments -----------------------------------------------------------------------------

  function renderPay() {
    var p = model.pay || {};
    var info = p.info && typeof p.info === 'object' ? p.info : null;
    $('pay-status').textContent = p.loading === true ? 'Загружаем тарифы…' : '';
    $('pay-error').hidden = !p.error;
    $('pay-error').textContent = str(p.error);
    var plans = $('pay-plans');
    plans.textContent = '';
    var waiting = p.waiting && typeof p.waiting === 'object' ? p.waiting : null;
    var done = p.done === true;
    var list = info && Array.isArray(info.plans) ? info.plans : [];
    $('pay-devices').hidden = !list.length || !!waiting || done;
    if (!waiting && !done) {
      list.forEach(function (plan) {
        var id = str(plan.id || plan.plan);
        var card = el('div', 'plan');
        var text = el('div', 'plan-text');
        text.appendChild(el('span', 'plan-title', str(plan.title || plan.name || id)));
        if (plan.price !== undefined) text.appendChild(el('span', 'plan-price', str(plan.price) + ' ₽'));
        card.appendChild(text);
        var buy = el('button', 'btn primary', p.creating === id ? 'Создаём…' : 'Оплатить');
        buy.type = 'button';
        buy.disabled = !!p.creating;
        buy.addEventListener('click', function () { send({ cmd: 'pay', plan: id, devices: model.payDevices }); });
        card.appendChild(buy);
        plans.appendChild(card);
      });
    }
    $('pay-waiting').hidden = !waiting;
    if (waiting) {
      var label = str(waiting.label);
      var amount = int(waiting.amount, 0);
      $('pay-waiting-text').textContent = [label, amount > 0 ? amount + ' ₽' : ''].filter(Boolean).join(' · ');
    }
    $('pay-done').hidden = !done;
    $('pay-dev-count').textContent = String(model.payDevices);
  }

  // ---- news ---------------------------------------------------------------------------------

  function renderNews(data) {
    var box = $('news-list');
    box.textContent = '';
    var items = data && Array.isArray(data.items) ? data.items : data && Array.isArray(data.news) ? data.news : [];
    $('news-status').textContent = items.length ? '' : 'Новостей пока нет';
    items.forEach(function (it) {
      if (!it || typeof it !== 'object') return;
      var a = el('article');
      a.appendChild(el('h2', '', str(it.title || it.version)));
      if (it.date) a.appendChild(el('time', '', str(it.date)));
      var body = it.text || it.body || it.notes || it.changes;
      if (Array.isArray(body)) {
        var ul = el('ul');
        body.forEach(function (line) { ul.appendChild(el('li', '', str(line))); });
        a.appendChild(ul);
      } else if (body) {
        a.appendChild(el('p', '', str(body)));
      }
      box.appendChild(a);
    });
  }

  // ---- toasts -------------------------------------------------------------------------------

  function toast(msg) {
    if (!msg) return;
    var box = $('toasts');
    var t = el('div', 'toast', msg);
    box.appendChild(t);
    while (box.childElementCount > 3) box.removeChild(box.firstChild);
    setTimeout(function () { t.classList.add('out'); }, 3600);
    setTimeout(function () { if (t.parentNode) t.parentNode.removeChild(t); }, 3900);
  }

  // ---- dialog -------------------------------------------------------------------------------

  var dialogOpts = null;
  var dialogReturn = null;
  function openDialog(o) {
    dialogOpts = o;
    dialogReturn = document.activeElement;
    $('dialog-title').textContent = o.title;
    $('dialog-text').textContent = o.text || '';
    $('dialog-detail').hidden = !o.detail;
    $('dialog-detail').textContent = o.detail || '';
    $('dialog-themes').hidden = !o.themes;
    if (o.themes) renderThemePickers();
    $('dialog-ok').textContent = o.ok || 'Продолжить';
    $('dialog-cancel').hidden = o.cancel === null;
    $('dialog-cancel').textContent = o.cancel || 'Отмена';
    $('dialog').hidden = false;
    (o.themes ? $('dialog-themes').querySelector('[aria-checked="true"]') || $('dialog-ok') : $('dialog-ok')).focus();
  }
  function closeDialog(ok) {
    var o = dialogOpts;
    dialogOpts = null;
    $('dialog').hidden = true;
    if (dialogReturn && document.contains(dialogReturn)) dialogReturn.focus();
    if (!o) return;
    if (ok && o.onOk) o.onOk();
    if (!ok && o.onCancel) o.onCancel();
  }

  // ---- navigation ---------------------------------------------------------------------------

  var wide = window.matchMedia('(min-width: 860px)');
  function show(view) {
    var prev = model.view;
    model.view = view;
    var views = document.querySelectorAll('.view');
    for (var i = 0; i < views.length; i++) views[i].hidden = views[i].dataset.view !== view;
    var tab = view === 'pay' ? 'account' : view === 'news' ? 'settings' : view;
    var tabs = document.querySelectorAll('.tabs button');
    for (var j = 0; j < tabs.length; j++) {
      if (tabs[j].dataset.tab === tab) tabs[j].setAttribute('aria-current', 'page');
      else tabs[j].removeAttribute('aria-current');
    }
    document.body.classList.toggle('wide-home', wide.matches && (view === 'home' || view === 'servers'));
    if (view === prev) return;
    if (view === 'news') { $('news-status').textContent = 'Загружаем…'; send({ cmd: 'news' }); send({ cmd: 'newsSeen' }); }
    if (view === 'pay') {
      if (!model.pay) $('pay-status').textContent = 'Загружаем тарифы…';
      send({ cmd: 'payOpen' });
    }
    if (view === 'account' && model.email) send({ cmd: 'devices' });
  }
  wide.addEventListener && wide.addEventListener('change', function () { show(model.view); });

  // ---- wiring -------------------------------------------------------------------------------

  function on(id, type, fn) { $(id).addEventListener(type, fn); }
  function setBusy(id, busy) { $(id).disabled = busy; }

  on('btn-power', 'click', function () {
    var st = model.state;
    send({ cmd: st.connected || st.busy ? 'disconnect' : 'connect' });
  });
  on('server-card', 'click', function () {
    if (document.body.classList.contains('wide-home')) {
      var sel = $('server-list').querySelector('[aria-checked="true"]');
      if (sel) sel.focus();
      return;
    }
    show('servers');
  });
  on('mode-switch', 'click', function (e) {
    var b = e.target.closest('button[data-mode]');
    if (b && b.dataset.mode !== model.state.mode) send({ cmd: 'mode', v: b.dataset.mode });
  });
  on('mode-switch', 'keydown', function (e) {
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].indexOf(e.key) < 0) return;
    e.preventDefault();
    var next = model.state.mode === 'tun' ? 'proxy' : 'tun';
    send({ cmd: 'mode', v: next });
    document.querySelector('#mode-switch [data-mode="' + next + '"]').focus();
  });
  on('server-list', 'click', function (e) {
    var row = e.target.closest('.row');
    if (row) send({ cmd: 'select', tag: row.dataset.tag });
  });
  on('server-list', 'keydown', function (e) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'Home' && e.key !== 'End') return;
    var rows = Array.prototype.slice.call($('server-list').querySelectorAll('.row'));
    var i = rows.indexOf(document.activeElement);
    if (!rows.length) return;
    e.preventDefault();
    var n = e.key === 'Home' ? 0 : e.key === 'End' ? rows.length - 1 : i + (e.key === 'ArrowDown' ? 1 : -1);
    rows[Math.max(0, Math.min(rows.length - 1, n))].focus();
  });
  on('server-search', 'input', renderServers);
  on('btn-ping', 'click', function () { send({ cmd: 'ping' }); });
  on('cur-ping', 'click', function (e) { e.stopPropagation(); send({ cmd: 'pingOne' }); });

  var forms = document.querySelectorAll('[data-import]');
  for (var f = 0; f < forms.length; f++) {
    forms[f].addEventListener('submit', function (e) {
      e.preventDefault();
      var url = e.currentTarget.querySelector('input').value.trim();
      if (url && !model.importing) send({ cmd: 'import', url: url });
    });
  }
  // A plain url input refuses text the browser thinks is not a URL before the native side can
  // say why; the native side judges links.
  var urlInputs = document.querySelectorAll('[data-import] input');
  for (var u = 0; u < urlInputs.length; u++) { urlInputs[u].type = 'text'; urlInputs[u].closest('form').noValidate = true; }

  on('btn-refresh-sub', 'click', function () { send({ cmd: 'refreshSub' }); });
  on('btn-renew-home', 'click', function () { show('pay'); });
  on('btn-update', 'click', function () { send({ cmd: 'update' }); });
  on('btn-update-later', 'click', function () {
    if (model.update) { model.update.previewSeen = model.update.version; send({ cmd: 'previewSeen', v: model.update.version }); }
    renderUpdate();
  });

  document.addEventListener('click', function (e) {
    var opt = e.target.closest('.theme-opt');
    if (opt) {
      send({ cmd: 'theme', v: opt.dataset.themeId });
      return;
    }
    if (e.target.closest('[data-back]')) show(model.view === 'news' ? 'settings' : 'account');
  });
  on('blobs-switch', 'click', function (e) {
    var b = e.target.closest('button[data-blobs]');
    if (b) send({ cmd: 'blobs', v: b.dataset.blobs });
  });
  on('ru-direct', 'change', function (e) {
    var v = e.target.checked;
    // The switch shows what the native side confirms.
    e.target.checked = !!(model.settings && model.settings.ruDirect);
    send({ cmd: 'ruDirect', v: v });
  });
  on('btn-split', 'click', function () { send({ cmd: 'split' }); });
  on('btn-check-update', 'click', function () { send({ cmd: 'checkUpdate' }); });
  on('btn-open-news', 'click', function () { show('news'); });
  on('btn-news', 'click', function () { show('news'); });
  on('btn-log', 'click', function () { send({ cmd: 'log' }); });
  on('btn-quit', 'click', function () { send({ cmd: 'quit' }); });
  on('btn-min', 'click', function () { send({ cmd: 'min' }); });
  on('btn-close', 'click', function () { send({ cmd: 'close' }); });
  on('btn-support', 'click', function () { send({ cmd: 'supportChat' }); });

  on('login-email', 'submit', function (e) {
    e.preventDefault();
    var email = $('login-email-input').value.trim();
    if (!email) return;
    model.loginEmail = email;
    setBusy('btn-login-start', true);
    send({ cmd: 'authStart', email: email });
  });
  on('login-code', 'submit', function (e) {
    e.preventDefault();
    var code = $('login-code-input').value.trim();
    if (!code) return;
    setBusy('btn-login-verify', true);
    send({ cmd: 'authVerify', email: model.loginEmail, code: code });
  });
  on('btn-login-back', 'click', function () { model.loginStage = 'email'; renderAccount(); });
  on('device-login', 'submit', function (e) {
    e.preventDefault();
    var code = $('device-code-input').value.trim();
    if (code) send({ cmd: 'deviceStart', code: code });
  });
  on('btn-device-cancel', 'click', function () { send({ cmd: 'deviceCancel' }); model.deviceWaiting = false; renderAccount(); });
  on('btn-logout', 'click', function () {
    openDialog({
      title: 'Выйти из аккаунта?',
      text: 'Подписка и серверы на этом компьютере будут удалены.',
      ok: 'Выйти',
      onOk: function () { send({ cmd: 'logout' }); }
    });
  });
  on('btn-devices', 'click', function () { send({ cmd: 'devices' }); });
  on('btn-pay', 'click', function () { show('pay'); });
  on('btn-pay-reopen', 'click', function () { send({ cmd: 'payReopen' }); });
  on('btn-pay-close', 'click', function () { send({ cmd: 'payClose' }); show('home'); });
  on('btn-renew', 'click', function () { send({ cmd: 'renew' }); });
  on('pay-dev-minus', 'click', function () { model.payDevices = Math.max(1, model.payDevices - 1); renderPay(); });
  on('pay-dev-plus', 'click', function () { model.payDevices = Math.min(10, model.payDevices + 1); renderPay(); });

  on('dialog-ok', 'click', function () { closeDialog(true); });
  on('dialog-cancel', 'click', function () { closeDialog(false); });
  $('dialog').addEventListener('keydown', function (e) {
    if (e.key === 'Escape') { e.preventDefault(); closeDialog(false); return; }
    if (e.key !== 'Tab') return;
    // Focus stays inside the dialog while it is open.
    var items = Array.prototype.filter.call($('dialog').querySelectorAll('button'), function (b) { return b.offsetParent !== null; });
    var first = items[0], last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });

  var tabs = document.querySelectorAll('.tabs button');
  for (var t = 0; t < tabs.length; t++) {
    tabs[t].addEventListener('click', function (e) { show(e.currentTarget.dataset.tab); });
  }
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && $('dialog').hidden && model.view !== 'home') show('home');
  });

  setInterval(function () { if (model.deviceWaiting) tickDevice(); }, 1000);

  renderThemePickers();
  renderState();
  renderServers();
  renderImporting();
  show('home');
  send({ cmd: 'ready' });
})();
