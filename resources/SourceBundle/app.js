// The demo UI: routes, a small conversation with a pretend assistant, an approval prompt and the
// settings panel that opens the phone connection through the native bridge.
//
// The conversation (#thread / #chatOutput) and the approval box (#zq-approval) are created once and
// moved into the chat route when it shows; on other routes they wait in a hidden dock. The host
// reads them from this document whatever the route, so a paired phone keeps following the
// conversation and can answer a prompt while the desktop shows the settings.
(function () {
  'use strict';
  var host = window.parent;
  var state = { messages: [], running: false, approval: null, timer: null };
  window.__zqRunning = false;

  function $(id) { return document.getElementById(id); }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function clock(date) { return pad(date.getHours()) + ':' + pad(date.getMinutes()) + ':' + pad(date.getSeconds()); }

  function setRunning(running) {
    state.running = running;
    window.__zqRunning = running;
    try { host.__zqAppState.running = running; } catch (e) { /* no host page */ }
    var stop = $('stop-btn');
    if (stop) stop.disabled = !running;
  }

  // One message: a head with the time, the text with who said it, and its actions. Readers of the
  // conversation drop the head and the actions; the line break between messages keeps them apart
  // also where the text is read without layout.
  function messageNode(m) {
    var div = document.createElement('div');
    div.className = 'msg ' + m.role;
    var head = document.createElement('div');
    head.className = 'msg-head';
    var time = document.createElement('span');
    time.className = 'msg-time';
    time.textContent = clock(m.at);
    head.appendChild(time);
    var body = document.createElement('div');
    body.className = 'msg-body';
    body.textContent = (m.role === 'user' ? '你：' : '助手：') + m.text;
    var actions = document.createElement('div');
    actions.className = 'msg-actions';
    var quote = document.createElement('button');
    quote.type = 'button';
    quote.textContent = '引用';
    quote.onclick = function () {
      var input = $('composer-input');
      if (input) { input.value = '> ' + m.text + '\n' + input.value; input.focus(); }
    };
    actions.appendChild(quote);
    div.appendChild(head);
    div.appendChild(body);
    div.appendChild(actions);
    return div;
  }
  function renderThread() {
    var out = $('chatOutput');
    out.textContent = '';
    state.messages.forEach(function (m, i) {
      if (i > 0) out.appendChild(document.createTextNode('\n'));
      out.appendChild(messageNode(m));
    });
    var thread = $('thread');
    thread.scrollTop = thread.scrollHeight;
  }
  // The decision buttons exist only while a prompt waits, so a late answer (from a phone, after the
  // prompt was settled here) finds nothing to click and is told the prompt is over.
  function renderApproval() {
    var box = $('zq-approval');
    var actions = $('zq-ap-actions');
    actions.textContent = '';
    box.hidden = !state.approval;
    if (!state.approval) {
      $('zq-ap-title').textContent = '';
      $('zq-ap-msg').textContent = '';
      return;
    }
    $('zq-ap-title').textContent = state.approval.title;
    $('zq-ap-msg').textContent = state.approval.msg;
    [['zq-ap-ok', '批准', true], ['zq-ap-cancel', '拒绝', false]].forEach(function (b) {
      var button = document.createElement('button');
      button.id = b[0];
      button.type = 'button';
      button.textContent = b[1];
      button.onclick = function () { decide(b[2]); };
      actions.appendChild(button);
    });
  }
  function say(role, text) { state.messages.push({ role: role, text: text, at: new Date() }); renderThread(); }

  function finish(text) {
    clearTimeout(state.timer);
    state.timer = null;
    say('assistant', text);
    setRunning(false);
  }
  function send(text) {
    text = String(text);
    if (!text.trim()) return false;
    if (state.running) { state.approval = null; renderApproval(); finish('上一个任务已被新任务取代。'); }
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
    if (!state.approval) return false;
    state.approval = null;
    renderApproval();
    finish(approved ? '已批准，任务完成。' : '已拒绝，任务取消。');
    return true;
  }
  function stop() {
    if (!state.running) return false;
    state.approval = null;
    renderApproval();
    finish('任务已停止。');
    return true;
  }

  function showRemote(status) {
    var el = $('remote-status');
    if (!el || !status) return;
    el.textContent = status.running ? ('地址 ' + status.url + ' · 配对码 ' + status.code + ' · ' + status.expiresIn + ' 秒内有效')
      : (status.error || '远程连接已关闭');
    var qr = $('remote-qr');
    if (status.qr) { qr.src = status.qr; qr.hidden = false; } else { qr.removeAttribute('src'); qr.hidden = true; }
    var list = $('remote-devices');
    list.textContent = '';
    (status.devices || []).forEach(function (device) {
      var li = document.createElement('li');
      var seen = new Date((device.lastSeenAt || 0) * 1000);
      li.appendChild(document.createTextNode(String(device.name) + ' · 最近 ' + seen.toLocaleString() + ' '));
      var revoke = document.createElement('button');
      revoke.type = 'button';
      revoke.textContent = '解除配对';
      revoke.onclick = function () { remote('remoteRevoke', { id: String(device.id) }); };
      li.appendChild(revoke);
      list.appendChild(li);
    });
  }
  // The latest reply of each phone-connection action is kept for whoever inspects the page.
  window.__zqRemoteReplies = {};
  function remote(action, params) {
    var nb = host.NativeBridge;
    if (!nb) { $('remote-status').textContent = '原生桥不可用'; return; }
    nb.app[action](params).then(function (reply) {
      window.__zqRemoteReplies[action] = reply;
      showRemote(reply.data);
    }, function (e) {
      var status = $('remote-status');
      if (status) status.textContent = String(e.message || e);
    });
  }

  function bindRoute(route) {
    if (route === 'chat') {
      var slot = document.querySelector('[data-slot="conversation"]');
      slot.appendChild($('thread'));
      slot.appendChild($('zq-approval'));
      renderThread();
      setRunning(state.running);
      var input = $('composer-input');
      $('send-btn').onclick = function () { if (send(input.value)) input.value = ''; };
      input.onkeydown = function (e) { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); $('send-btn').click(); } };
      $('stop-btn').onclick = stop;
    } else if (route === 'settings') {
      $('remote-start').onclick = function () { remote('remoteStart'); };
      $('remote-stop').onclick = function () { remote('remoteStop'); };
      $('remote-refresh').onclick = function () { remote('remoteRefresh'); };
      if (host.NativeBridge) remote('remoteStatus');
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

  var routes = ['home', 'chat', 'sessions', 'skills', 'tasks', 'team', 'eval', 'plugins', 'settings', 'caps', 'goal', 'help'];
  function render() {
    var route = (location.hash.replace(/^#\/?/, '') || 'home').split('?')[0];
    if (routes.indexOf(route) < 0) route = 'home';
    var dock = $('zq-conversation-dock');
    dock.appendChild($('thread'));
    dock.appendChild($('zq-approval'));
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
  say('assistant', '你好！在下方输入任务开始对话；包含"审批"的任务会先请你确认。');
  renderApproval();
  render();
})();
