// The payment view: the service's offer, the device count, the wait for the payment and its end.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, str = KV.str, int = KV.int, send = KV.send;

  // The device count: it starts at the subscription's count that the offer names and keeps to
  // the offer's limits (1 to 10 when it names none).
  var limits = { min: 1, max: 10 };
  var lastOffer = '';
  function takeOffer(info) {
    var text = info ? JSON.stringify(info) : '';
    if (text === lastOffer) return;
    lastOffer = text;
    if (!info) return;
    var min = Math.max(1, int(info.min_devices, 1));
    var max = Math.max(min, int(info.max_devices, 10));
    limits = { min: min, max: max };
    model.payDevices = clamp(int(info.devices, min));
  }
  function clamp(n) { return Math.max(limits.min, Math.min(limits.max, n)); }

  function renderPay() {
    var p = model.pay || {};
    var info = p.info && typeof p.info === 'object' ? p.info : null;
    takeOffer(info);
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
    // At a limit the button stays focusable (a disabled one would drop the keyboard focus).
    $('pay-dev-minus').setAttribute('aria-disabled', model.payDevices <= limits.min ? 'true' : 'false');
    $('pay-dev-plus').setAttribute('aria-disabled', model.payDevices >= limits.max ? 'true' : 'false');
  }

  KV.listen('pay', renderPay);
  // A "pay" link has asked for the offer already; the view only opens.
  var linkOpened = false;
  KV.listen('openPay', function () { linkOpened = true; KV.show('pay'); linkOpened = false; });
  KV.onEnter('pay', function () {
    if (!model.pay) $('pay-status').textContent = 'Загружаем тарифы…';
    if (!linkOpened) send({ cmd: 'payOpen' });
  });

  on('btn-pay-reopen', 'click', function () { send({ cmd: 'payReopen' }); });
  on('btn-pay-close', 'click', function () { send({ cmd: 'payClose' }); KV.show('home'); });
  on('btn-renew', 'click', function () { send({ cmd: 'renew' }); });
  on('pay-dev-minus', 'click', function () { model.payDevices = clamp(model.payDevices - 1); renderPay(); });
  on('pay-dev-plus', 'click', function () { model.payDevices = clamp(model.payDevices + 1); renderPay(); });
  KV.atStart(renderPay);
})();
