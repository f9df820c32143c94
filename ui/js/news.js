// The news view: the service's changelog, asked for each time the view opens. A request that
// fails sends nothing back, so the wait is bounded and ends in a retry.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, $ = KV.$, el = KV.el, str = KV.str, send = KV.send;

  // Longer than a healthy answer takes, far shorter than the request's own limit.
  var WAIT_MS = 15000;
  var waiting = null;

  function ask() {
    clearTimeout(waiting);
    $('news-status').textContent = 'Загружаем…';
    $('news-retry-row').hidden = true;
    send({ cmd: 'news' });
    waiting = setTimeout(function () {
      waiting = null;
      if ($('news-list').childElementCount) { $('news-status').textContent = ''; return; }
      $('news-status').textContent = 'Не удалось загрузить новости. Проверьте подключение и повторите.';
      $('news-retry-row').hidden = false;
    }, WAIT_MS);
  }

  function renderNews(data) {
    clearTimeout(waiting);
    waiting = null;
    $('news-retry-row').hidden = true;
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
    // Seen once it is on the screen: the bell's dot goes at once, not with the next state.
    if (model.view === 'news') {
      send({ cmd: 'newsSeen' });
      model.state.newsNew = false;
      $('news-dot').hidden = true;
    }
  }

  KV.listen('news', function (e) { renderNews(e.data); });
  KV.onEnter('news', ask);
  KV.on('btn-news-retry', 'click', ask);
})();
