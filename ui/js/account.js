// The account view: sign-in by e-mail code or by device code, sign-out and the device list.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, str = KV.str, int = KV.int, send = KV.send;

  function renderAccount() {
    var signedIn = model.signedIn;
    $('account-in').hidden = !signedIn;
    $('account-out').hidden = signedIn;
    $('account-caption').textContent = model.email ? 'Вы вошли как' : 'Вы вошли';
    $('account-email').textContent = model.email || 'по коду устройства';
    $('login-email').hidden = model.loginStage !== 'email';
    $('login-code').hidden = model.loginStage !== 'code';
    $('login-code-hint').textContent = model.loginEmail ? 'Мы отправили код на ' + model.loginEmail : 'Мы отправили код на почту';
    $('device-login').hidden = model.deviceWaiting;
    $('device-wait').hidden = !model.deviceWaiting;
    tickDevice();
    renderDevices();
  }
  function tickDevice() {
    var left = Math.max(0, Math.round((model.deviceDeadline - Date.now()) / 1000));
    $('device-remaining').textContent = Math.floor(left / 60) + ':' + KV.pad(left % 60);
  }
  function renderDevices() {
    var d = model.devices;
    var status = $('devices-status');
    var ul = $('devices-list');
    ul.textContent = '';
    $('devices-card').hidden = !model.signedIn;
    if (!model.signedIn) return;
    // The list is the subscription's: without one there is nothing to ask for yet.
    if (!d) { status.textContent = model.servers.has ? 'Загружаем…' : 'Список появится, когда загрузится подписка'; return; }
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
      // A long name is cut, the badge of this machine stays in sight.
      var title = el('span', 'dev-title');
      var model = el('span', 'dev-model', str(dev.model) || str(dev.name) || 'Устройство');
      title.appendChild(model);
      if (me && hwid === me) title.appendChild(el('span', 'badge', 'это устройство'));
      name.appendChild(title);
      name.appendChild(el('span', 'muted small', [str(dev.os), str(dev.ver || dev.version)].filter(Boolean).join(' ')));
      li.appendChild(name);
      var del = el('button', 'btn small', 'Отвязать');
      del.type = 'button';
      del.addEventListener('click', function () {
        KV.openDialog({
          title: 'Отвязать устройство?',
          text: 'На нём перестанет работать подписка, пока вы не войдёте снова.',
          detail: model.textContent,
          ok: 'Отвязать',
          onOk: function () { send({ cmd: 'deviceDelete', hwid: hwid }); }
        });
      });
      li.appendChild(del);
      ul.appendChild(li);
    });
  }

  function askDevices() { if (model.signedIn && model.view === 'account') send({ cmd: 'devices' }); }

  KV.listen('account', renderAccount);
  KV.listen('account', askDevices);
  // A sign-in brings its subscription a moment later; the list can be asked for then.
  KV.listen('imported', function () { if (!model.devices) askDevices(); renderDevices(); });
  KV.listen('auth', function () {
    KV.setBusy('btn-login-start', false);
    KV.setBusy('btn-login-verify', false);
    renderAccount();
  });
  KV.listen('deviceWait', renderAccount);
  KV.listen('devices', renderDevices);
  KV.onEnter('account', askDevices);

  on('login-email', 'submit', function (e) {
    e.preventDefault();
    var email = $('login-email-input').value.trim();
    if (!email) return;
    model.loginEmail = email;
    KV.setBusy('btn-login-start', true);
    send({ cmd: 'authStart', email: email });
  });
  on('login-code', 'submit', function (e) {
    e.preventDefault();
    var code = $('login-code-input').value.trim();
    if (!code) return;
    KV.setBusy('btn-login-verify', true);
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
    KV.openDialog({
      title: 'Выйти из аккаунта?',
      text: 'Подписка и серверы на этом компьютере будут удалены.',
      ok: 'Выйти',
      onOk: function () { send({ cmd: 'logout' }); }
    });
  });
  on('btn-devices', 'click', function () { send({ cmd: 'devices' }); });
  on('btn-pay', 'click', function () { KV.show('pay'); });
  on('btn-support', 'click', function () { send({ cmd: 'supportChat' }); });

  setInterval(function () { if (model.deviceWaiting) tickDevice(); }, 1000);
})();
