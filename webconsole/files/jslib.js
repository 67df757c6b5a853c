// Script library of the console pages: the functions the generated markup calls.
var nonce = '';
var in_text_area = false;

function frameOf(name) { try { return top.frames[name] || null; } catch (e) { return null; } }
function activateContent(url) {
  var f = frameOf('content');
  if (f && f !== window) f.location.href = url; else location.href = url;
}
// A top-bar entry: its sub bar, and its information page in the content frame.
function activateSubMenu(script, label) {
  var sub = frameOf('submenu');
  var base = '/cgi-bin/' + script;
  if (sub) sub.location.href = base + '?arg_1=' + label;
  activateContent(base + '?info=' + label);
}
function replaceSubMenu(script, label) {
  var sub = frameOf('submenu');
  if (sub) sub.location.replace('/cgi-bin/' + script.replace(/^cgi_/, '') + '?arg_1=' + label);
}
function helpWindow(build, section) {
  if (!section) { var c = frameOf('content'); try { section = c && c.helpsection; } catch (e) { section = ''; } }
  section = String(section || 'about');
  if (section.charAt(0) !== '#') section = '#' + section;
  window.open('/help.html' + section, 'flhelp', 'width=640,height=480,scrollbars=yes,resizable=yes');
  return false;
}
function reloadContent(ms, url) { setTimeout(function () { location.href = url || location.href; }, ms); }
// A form gets the nonce field; a URL gets it appended.
function noncify(target) {
  if (typeof target === 'string')
    return target + (target.indexOf('?') < 0 ? '?' : '&') + '@@=' + encodeURIComponent(nonce);
  if (!target || !nonce) return target;
  var f = target.elements['@@'];
  if (!f) { f = document.createElement('input'); f.type = 'hidden'; f.name = '@@'; target.appendChild(f); }
  f.value = nonce;
  return target;
}
// Change tracking: the first change enables the form's submit field.
function ckobj(submit) { this.submit = submit; this.changed = false; }
function ckform(el, cko) {
  if (!el || !cko) return;
  cko.changed = true;
  var s = el.form && el.form.elements[cko.submit];
  if (s) s.disabled = false;
}
function ck(el) { return true; }
function tafocus(el, cko) { in_text_area = true; if (el) el.onblur = function () { in_text_area = false; }; }
function submitProcessForm(el) {
  var form = el && el.form ? el.form : el;
  if (!form || !form.submit) return false;
  var s = form.elements['_SUBMIT_'];
  if (s && el.name) s.value = el.name + '=1';
  noncify(form);
  var msg = document.getElementById('saving_form_data');
  if (msg) msg.style.display = 'block';
  form.submit();
  return false;
}
function dconfirm(text) { return window.confirm(decode_unicode(text)); }
function decode_unicode(text) {
  return String(text).replace(/&#(\d+);/g, function (m, n) { return String.fromCharCode(parseInt(n, 10)); });
}
function hideLoadingMsg() {
  var m = document.getElementById('loading');
  if (m) m.style.display = 'none';
}
var drag_item = null, drag_x = 0, drag_y = 0;
function dragStart(e, id) {
  drag_item = document.getElementById(id);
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
