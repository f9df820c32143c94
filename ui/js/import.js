// The subscription fields of the main view and of the settings, and the replace confirmation.
(function () {
  'use strict';
  var KV = window.KV, model = KV.model, str = KV.str, send = KV.send;

  function renderImporting() {
    var forms = document.querySelectorAll('[data-import]');
    for (var i = 0; i < forms.length; i++) {
      forms[i].classList.toggle('busy', model.importing);
      var b = forms[i].querySelector('button[type="submit"]');
      b.textContent = model.importing ? 'Загрузка…' : 'Добавить';
      b.setAttribute('aria-busy', model.importing ? 'true' : 'false');
      // A download that hangs can be given up.
      forms[i].querySelector('[data-import-cancel]').hidden = !model.importing;
    }
  }
  function clearImportFields() {
    var inputs = document.querySelectorAll('[data-import] input');
    for (var i = 0; i < inputs.length; i++) inputs[i].value = '';
  }
  function confirmReplace(url) {
    KV.openDialog({
      title: 'Заменить подписку?',
      text: 'Ссылка ведёт на другую подписку. Текущая будет заменена, а выбор сервера вернётся к «Авто».',
      detail: url,
      ok: 'Заменить',
      onOk: function () { send({ cmd: 'import', url: url }); }
    });
  }

  KV.listen('importing', renderImporting);
  KV.listen('imported', function () { renderImporting(); clearImportFields(); });
  KV.listen('importDone', renderImporting);
  KV.listen('confirmReplace', function (e) { confirmReplace(str(e.url)); });

  var forms = document.querySelectorAll('[data-import]');
  for (var f = 0; f < forms.length; f++) {
    forms[f].addEventListener('submit', function (e) {
      e.preventDefault();
      var url = e.currentTarget.querySelector('input').value.trim();
      if (url && !model.importing) send({ cmd: 'import', url: url });
    });
    forms[f].querySelector('[data-import-cancel]').addEventListener('click', function () {
      if (model.importing) send({ cmd: 'importCancel' });
    });
  }
  // A plain url input refuses text the browser thinks is not a URL before the native side can
  // say why; the native side judges links.
  var urlInputs = document.querySelectorAll('[data-import] input');
  for (var u = 0; u < urlInputs.length; u++) { urlInputs[u].type = 'text'; urlInputs[u].closest('form').noValidate = true; }

  KV.atStart(renderImporting);
})();
