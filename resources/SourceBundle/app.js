// The demo UI: routes, a small conversation with a pretend assistant, an approval prompt and the
// settings panel that opens the phone connection through the native bridge.
(function () {
  'use strict';
  var host = window.parent;
  var state = { messages: [], running: false, approval: null, timer: null };
  window.__zqRunning = false;

  function $(id) { return document.getElementById(id); }
  function setRunning(running) {
    state.running = running;
    window.__zqRunning = running;
    try { host.__zqAppState.running = running; } catch (e) { /* no host page */ }
    var stop = $('stop-btn');
    if (stop) stop.disabled = !running;
  }
  function renderThread() {
    var out = $('chatOutput');
    if (!out) return;
    out.textContent = '';
    state.messages.forEach(function (m) {
      var div = document.createElement('div');
      div.className = 'msg ' + m.role;
      div.textContent = (m.role === 'user' ? '你：' : '助手：') + m.text;
      out.appendChild(div);
    });
  }
  function renderApproval() {
    var box = $('zq-approval');
    if (!box) return;
    box.hidden = !state.approval;
    if (state.approval) {
      $('zq-ap-title').textContent = state.approval.title;
      $('zq-ap-msg').textContent = state.approval.msg;
    }
  }
  function say(role, text) { state.messages.push({ role: role, text: text }); renderThread(); }

  function finish(text) {
    clearTimeout(state.timer);
    state.timer = null;
    say('assistant', text);
    setRunning(false);
  }
  function send(text) {
    text = String(text);
    if (!text.trim()) return false;
    say('user', text);
    setRunning(true);
    if (/审批|approve/i.test(text)) {
      state.approval = { title: '需要审批', msg: '助手请求执行：' + text };
      renderApproval();
      return true;
    }
    state.timer = setTimeout(function () { finish('已收到：' + text); }, 1500);
    return true;
  }
  function decide(approved) {
    if (!state.approval) return;
    state.approval = null;
    renderApproval();
    finish(approved ? '已批准，任务完成。' : '已拒绝，任务取消。');
  }
  function stop() {
    if (!state.running) return false;
    state.approval = null;
    renderApproval();
    finish('任务已停止。');
    return true;
  }

  function bindRoute(route) {
    if (route === 'chat') {
      renderThread();
      renderApproval();
      setRunning(state.running);
      var input = $('composer-input');
      $('send-btn').onclick = function () { if (send(input.value)) input.value = ''; };
      input.onkeydown = function (e) { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); $('send-btn').click(); } };
      $('stop-btn').onclick = stop;
      $('zq-ap-ok').onclick = function () { decide(true); };
      $('zq-ap-cancel').onclick = function () { decide(false); };
    } else if (route === 'settings') {
      $('remote-start').onclick = function () {
        var nb = host.NativeBridge;
        if (!nb) return;
        nb.app.remoteStart().then(function (reply) { showRemote(reply.data); }, function (e) { $('remote-status').textContent = String(e.message || e); });
      };
      $('remote-stop').onclick = function () {
        host.NativeBridge.app.remoteStop().then(function (reply) { showRemote(reply.data); });
      };
    } else if (route === 'caps') {
      $('caps-check').onclick = function () {
        host.NativeBridge.call('ui.appearance', {}).then(function (r) { $('caps-result').textContent = JSON.stringify(r); },
          function (e) { $('caps-result').textContent = String(e.message || e); });
      };
    } else if (route === 'tasks') {
      var list = $('task-list');
      (host.__zqAppState.schedules || []).forEach(function (s) {
        var li = document.createElement('li');
        li.textContent = String(s && s.id || s);
        list.appendChild(li);
      });
    }
  }
  function showRemote(status) {
    var el = $('remote-status');
    if (!el || !status) return;
    el.textContent = status.running ? ('地址 ' + status.url + ' · 配对码 ' + status.code) : (status.error || '远程连接已关闭');
    var qr = $('remote-qr');
    if (status.qr) { qr.src = status.qr; qr.hidden = false; } else { qr.hidden = true; }
  }

  var routes = ['home', 'chat', 'sessions', 'skills', 'tasks', 'team', 'eval', 'plugins', 'settings', 'caps', 'goal', 'help'];
  function render() {
    var route = (location.hash.replace(/^#\/?/, '') || 'home').split('?')[0];
    if (routes.indexOf(route) < 0) route = 'home';
    var tpl = $('route-' + route);
    var view = $('view');
    view.textContent = '';
    view.appendChild(tpl.content.cloneNode(true));
    document.title = view.firstElementChild.getAttribute('data-title');
    Array.prototype.forEach.call(document.querySelectorAll('.sidebar a'), function (a) {
      a.classList.toggle('active', a.getAttribute('href') === '#/' + route);
    });
    bindRoute(route);
  }
  window.addEventListener('hashchange', render);
  $('zq-image-btn').onclick = function () { $('zq-image-input').click(); };
  $('zq-folder-btn').onclick = function () {
    var nb = host.NativeBridge;
    if (nb) nb.call('fs.pickDirectory', {}).then(function (r) { if (r.data && r.data.path) say('user', '文件夹：' + r.data.path); }, function () {});
  };

  window.ZQApp = {
    navigate: function (route) { location.hash = '#/' + String(route).replace(/^#?\/?/, ''); },
    send: send,
    stop: stop,
    decide: decide,
    state: function () { return { running: state.running, messages: state.messages.slice(), approval: state.approval }; }
  };
  window.__zqNative = { stop: stop };
  render();
})();
