// The main view: the connect button and its state, the current server, the mode switch, the
// traffic card and the update banner.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, str = KV.str, send = KV.send;

  function renderState() {
    var st = model.state;
    var power = $('btn-power');
    var mode = st.busy ? 'busy' : st.connected ? 'on' : 'off';
    power.dataset.state = mode;
    var label = st.busy ? 'Отменить' : st.connected ? 'Отключить' : 'Подключить';
    $('power-label').textContent = label;
    power.setAttribute('aria-label', label);
    // Connected, but the health checks say nothing gets through.
    var stalled = st.connected && !st.busy && st.stalled;
    power.dataset.health = stalled ? 'bad' : 'ok';
    $('status-line').textContent = st.busy ? 'Подключение…' : stalled ? 'Сервер не отвечает' : st.connected ? 'Подключено' : 'Не подключено';
    $('status-line').classList.toggle('bad', stalled);
    $('stall-card').hidden = !stalled;
    $('elapsed').textContent = KV.fmtElapsed(st.connected ? st.elapsed : 0);

    var name = !model.servers.has ? 'Нет серверов' : st.server && st.server !== '—' ? st.server : 'Сервер не выбран';
    $('cur-name').textContent = name;
    $('server-card').title = name;
    var flag = KV.flagNode(st.flag || 'fm');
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
    $('server-box').hidden = !model.servers.has;
    renderCurrentLatency();
    if (model.settings && !model.settings.themeAsked) KV.promptTheme();
  }
  KV.renderState = renderState;

  function currentKey() {
    var s = model.servers;
    var tag = KV.isAuto(s.selected) ? (s.active || KV.autoTarget(s.selected)) : s.selected;
    var p = tag ? KV.byTag(tag) : null;
    return p ? str(p.key) : '';
  }
  function renderCurrentLatency() {
    var key = currentKey();
    var span = $('cur-ping');
    span.dataset.key = key;
    if (!key) { span.textContent = ''; span.className = 'latency'; return; }
    KV.setLatency(span, KV.latencyOf(key));
  }
  KV.renderCurrentLatency = renderCurrentLatency;

  // The single measurement runs for seconds: the button says so until it ends.
  function renderPingOne() {
    var b = $('btn-ping-one');
    b.classList.toggle('busy', model.pingingOne);
    b.setAttribute('aria-busy', model.pingingOne ? 'true' : 'false');
    b.title = model.pingingOne ? 'Измеряем задержку…' : 'Измерить задержку этого сервера';
  }

  function renderInfo() {
    var info = model.info;
    $('info-card').hidden = !info;
    if (!info) return;
    var traffic = $('info-traffic');
    var bar = $('info-progress');
    if (info.total > 0) {
      traffic.textContent = KV.fmtGB(info.used) + ' из ' + KV.fmtGB(info.total);
      var share = Math.min(1, info.used / info.total);
      $('info-bar').style.width = (share * 100).toFixed(1) + '%';
      bar.hidden = false;
      bar.className = 'progress' + (share >= 1 ? ' bad' : share >= 0.9 ? ' warn' : '');
    } else {
      traffic.textContent = KV.fmtGB(info.used) + ' · без ограничений';
      bar.hidden = true;
    }
    var expire = $('info-expire');
    var caption = $('info-expire-caption');
    expire.className = 'info-value';
    caption.textContent = 'Подписка';
    if (info.expire > 0) {
      var days = Math.ceil((info.expire * 1000 - Date.now()) / 86400000);
      if (days <= 0) {
        expire.textContent = 'истекла ' + KV.fmtDate(info.expire);
        expire.classList.add('bad');
      } else {
        caption.textContent = 'Осталось';
        expire.textContent = days + ' дн. · до ' + KV.fmtDate(info.expire);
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

  KV.listen('state', renderState);
  KV.listen('servers', renderState);
  KV.listen('info', renderInfo);
  KV.listen('update', renderUpdate);
  KV.listen('restore', renderState);
  KV.listen('pingingOne', renderPingOne);

  on('btn-power', 'click', function () {
    var st = model.state;
    send({ cmd: st.connected || st.busy ? 'disconnect' : 'connect' });
  });
  function pickServer() {
    if (document.body.classList.contains('wide-home')) {
      var sel = $('server-list').querySelector('[aria-checked="true"]');
      if (sel) sel.focus();
      return;
    }
    KV.show('servers');
  }
  on('server-card', 'click', pickServer);
  on('btn-stall-pick', 'click', pickServer);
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
  on('btn-ping-one', 'click', function () { if (!model.pingingOne) send({ cmd: 'pingOne' }); });
  on('btn-renew-home', 'click', function () { KV.show('pay'); });
  on('btn-update', 'click', function () { send({ cmd: 'update' }); });
  on('btn-update-later', 'click', function () {
    if (model.update) { model.update.previewSeen = model.update.version; send({ cmd: 'previewSeen', v: model.update.version }); }
    renderUpdate();
  });

  KV.atStart(renderState);
  KV.atStart(renderPingOne);
})();
