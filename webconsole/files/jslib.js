// Helpers of the console pages.
var nonce = '';
var in_text_area = false;

function ckobj(id) { return document.getElementById(id); }
function activateContent(url) { if (top.frames['content']) top.frames['content'].location.href = url; else location.href = url; }
function activateSubMenu(name, info) {
  var sub = top.frames['submenu'];
  if (sub) sub.location.href = '/menu?sub=' + encodeURIComponent(name) + '&info=' + encodeURIComponent(info || '');
}
function replaceSubMenu(url) { var sub = top.frames['submenu']; if (sub) sub.location.replace(url); }
function helpWindow(section) {
  window.open('/help.html#' + encodeURIComponent(section || 'about'), 'flhelp', 'width=640,height=480,scrollbars=yes,resizable=yes');
  return false;
}
function reloadContent(ms, url) { setTimeout(function () { location.href = url || location.href; }, ms); }
function noncify(form) {
  if (!form || !nonce) return;
  var f = form.elements['@@'];
  if (!f) { f = document.createElement('input'); f.type = 'hidden'; f.name = '@@'; form.appendChild(f); }
  f.value = nonce;
}
function ck(el) { if (el) el.setAttribute('data-changed', '1'); return true; }
function ckform(form) {
  if (!form) return false;
  for (var i = 0; i < form.elements.length; i++)
    if (form.elements[i].getAttribute('data-changed')) return true;
  return false;
}
function submitProcessForm(form, name, value) {
  if (typeof form === 'string') form = document.forms[form];
  if (!form) return false;
  var s = form.elements['_SUBMIT_'];
  if (s) s.value = name + '=' + (value || '1');
  noncify(form);
  var msg = ckobj('saving_form_data');
  if (msg) msg.style.display = 'block';
  form.submit();
  return false;
}
function tafocus(on) { in_text_area = !!on; }
function dconfirm(text) { return window.confirm(decode_unicode(text)); }
function decode_unicode(text) {
  return String(text).replace(/&#(\d+);/g, function (m, n) { return String.fromCharCode(parseInt(n, 10)); });
}
function hideLoadingMsg() { var m = ckobj('loading'); if (m) m.style.display = 'none'; }
var drag_item = null, drag_x = 0, drag_y = 0;
function dragStart(e, id) {
  drag_item = ckobj(id);
  if (!drag_item) return;
  drag_x = e.clientX - drag_item.offsetLeft;
  drag_y = e.clientY - drag_item.offsetTop;
  document.onmousemove = dragDo;
  document.onmouseup = function () { document.onmousemove = null; drag_item = null; };
}
function dragDo(e) {
  if (!drag_item) return;
  drag_item.style.left = (e.clientX - drag_x) + 'px';
  drag_item.style.top = (e.clientY - drag_y) + 'px';
}
