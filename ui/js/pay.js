// The payment view: the service's offer, the device count, the wait for the payment and its end.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, on = KV.on, el = KV.el, str = KV.str, int = KV.int, send = KV.send;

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

  KV.listen('pay', renderPay);
  KV.onEnter('pay', function () {
    if (!model.pay) $('pay-status').textContent = 'Загружаем тарифы…';
    send({ cmd: 'payOpen' });
  });

  on('btn-pay-reopen', 'click', function () { send({ cmd: 'payReopen' }); });
  on('btn-pay-close', 'click', function () { send({ cmd: 'payClose' }); KV.show('home'); });
  on('btn-renew', 'click', function () { send({ cmd: 'renew' }); });
  on('pay-dev-minus', 'click', function () { model.payDevices = Math.max(1, model.payDevices - 1); renderPay(); });
  on('pay-dev-plus', 'click', function () { model.payDevices = Math.min(10, model.payDevices + 1); renderPay(); });
})();
