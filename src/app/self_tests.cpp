/*
 * Runs checks inside the live page on timers and writes what they report to files.
 * scheduleDelayedSteps reads the command line and the environment and posts the chosen modes on
 * the event loop; the modes are independent, so several can run in one launch. Each step fetches
 * the web view when it fires and does nothing if there is none. Script results come back through
 * callbacks that capture this object, which therefore has to outlive the steps it has posted.
 */
#include "app/self_tests.h"

#include "app/app_delegate.h"
#include "app/bundle.h"
#include "remote/remote_phone_server.h"
#include "remote/remote_self_test.h"
#include "support/atomic_file.h"
#include "support/environment.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zq {
namespace {

// Collects one record per check and returns them all as JSON text; an exception ends the run but
// keeps the checks made so far. Each route change is followed by a wait, because setting the hash
// returns before the page has drawn. Twelve routes at 600 ms, then 700 ms and 600 ms for the
// closer looks, make at least 8.5 s. A route passes when its title is longer than 3 characters and
// its text longer than 120.
constexpr const char* kQAScript = R"JS(
const out = {checks: [], errors: [], app: 'ZoqenAI'};
const add = (name, ok, detail) => out.checks.push({name: name, ok: !!ok,
    detail: String(detail === undefined || detail === null ? '' : detail).slice(0, 180)});
const failed = () => out.checks.filter(c => !c.ok).length;
const wait = ms => new Promise(r => setTimeout(r, ms));
const bodyText = d => (d && d.body) ? String(d.body.innerText || d.body.textContent || '') : '';
try {
  const f = document.getElementById('zqUiFrame');
  add('iframe框架', !!f, f ? '' : 'zqUiFrame missing');
  if (!f) return JSON.stringify(out);
  const doc = () => f.contentDocument;
  const h = window.__zqHost;
  add('host桥接', !!(h && h.send), h ? typeof h.send : 'no __zqHost');
  const nb = window.NativeBridge;
  add('原生桥', !!(nb && nb.isAvailable), nb ? '' : 'no NativeBridge');
  let ready = true;
  if (h && h.isReady) ready = !!h.isReady();
  add('工作区', ready, '');
  const icon = (name, id, href) => {
    const d = doc(), el = d && d.getElementById(id);
    const use = el && el.querySelector('use');
    const v = use ? (use.getAttribute('href') || use.getAttribute('xlink:href') || '') : '';
    add(name, !!el && v === href, el ? v : id + ' missing');
  };
  icon('回形针文件按钮', 'zq-attach-btn', '#i-paperclip');
  icon('图片按钮', 'zq-image-btn', '#i-image');
  icon('文件夹按钮', 'zq-folder-btn', '#i-folder');
  const has = (name, id) => { const d = doc(); add(name, !!(d && d.getElementById(id)), id); };
  has('图片选择器', 'zq-image-input');
  has('目标计划容器', 'zq-goal-plan');
  const go = async (route, ms) => { f.contentWindow.location.hash = '#/' + route; await wait(ms); };
  for (const route of ['home', 'chat', 'sessions', 'skills', 'tasks', 'team', 'eval', 'plugins', 'settings', 'caps', 'goal', 'help']) {
    await go(route, 600);
    const d = doc(), title = d ? String(d.title || '') : '', len = bodyText(d).length;
    add('路由:' + route, title.length > 3 && len > 120, title + ' · ' + len);
  }
  await go('settings', 700);
  add('设置-远程面板', bodyText(doc()).includes('远程连接手机'), '');
  has('设置-AGENTS', 'zq-agents-md');
  has('设置-搜索', 'zq-settings-search');
  await go('chat', 600);
  add('指挥台标题', bodyText(doc()).includes('指挥台'), '');
  has('指挥台输入框', 'composer-input');
  has('指挥台发送', 'send-btn');
  has('指挥台计划', 'zq-goal-plan');
  const text = bodyText(doc());
  add('页面无undefined', !text.includes('undefined') && !text.includes('[object Object]'), '');
  out.fail = failed();
} catch (e) {
  out.errors.push(String(e));
  out.fail = failed();
}
return JSON.stringify(out);
)JS";

}  // namespace

SelfTests::SelfTests(AppDelegate& app) : app_(app) {}

// The text is copied into a string on the first call, and later calls return the same one.
const std::string& SelfTests::qaScript() {
  static const std::string script = kQAScript;
  return script;
}

// The file's text becomes part of a function body, with `f` (the UI frame) and `d` (its document)
// already declared, so it must use `return` to hand back a value. A missing frame, a missing
// document or an exception comes back as a JSON string with an `error` key.
std::string SelfTests::wrapUIEvalScript(const std::string& fileText) {
  return "(function(){ try { var f=document.getElementById('zqUiFrame'); if(!f) return JSON.stringify({error:'no ui "
         "frame'}); var d=f.contentDocument; if(!d) return JSON.stringify({error:'no ui doc'}); " +
         fileText + " } catch(e) { return JSON.stringify({error:String(e),stack:String(e&&e.stack||'')}); } })()";
}

// "2.5" gives 2.5, "+3" gives 3 and "-1" gives 0, while "5s", "inf" and an empty text give 14.
double SelfTests::parseEvalDelay(const char* text) {
  if (!text) return 14.0;
  // from_chars reads the same "2.5" whatever locale GTK has set for the user.
  const char* begin = text[0] == '+' && text[1] != '-' ? text + 1 : text;
  const char* end = begin + std::strlen(begin);
  double value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // Requiring the parse to stop at the end rejects trailing text, and the finite check rejects
  // "inf" and "nan", which from_chars accepts.
  if (begin == end || error != std::errc() || stop != end || !std::isfinite(value)) return 14.0;
  return value < 0 ? 0.0 : value;
}

// A failed write is reported on stderr and nowhere else; callers carry on as if it had worked.
void SelfTests::writeResultFile(const std::string& path, const std::string& bytes) {
  std::string error;
  if (!writeFileAtomically(path, bytes, 0600, &error)) {
    std::fprintf(stderr, "self-test: cannot write %s: %s\n", path.c_str(), error.c_str());
  }
}

void SelfTests::startRemoteSelfTest() {
  runRemoteSelfTest(app_.remoteServer(), app_.bundle().resourcePath(), app_.loop(),
                    [this] { app_.requestTerminate(); });
}

namespace {

// Changes the hash of the inner frame, where the UI's routes live, not that of the outer page.
constexpr const char* kRemoteUISettingsRoute =
    "(function(){try{var f=document.getElementById('zqUiFrame');if(f&&f.contentWindow)f.contentWindow.location.hash="
    "'#/settings';return 'settings'}catch(e){return String(e)}})()";

// Notes the state of the frame and the bridge before looking for the button, so the report tells a
// missing bridge from a missing button. A null offsetParent marks a button that is not displayed;
// the first displayed one whose text contains the label is clicked. The first parenthesis after JS
// belongs to the raw string's delimiter, not to the script.
constexpr const char* kRemoteUIButtonClick = R"JS((function(){
  var out = {};
  try {
    var f = document.getElementById('zqUiFrame');
    out.frame = !!f;
    out.hs = typeof (window.__zqHost ? window.__zqHost.send : window.__zqHost);
    out.nb = typeof window.NativeBridge;
    out.rs = !!(window.NativeBridge && window.NativeBridge.app && window.NativeBridge.app.remoteStart);
    out.url = String(location.href);
    var d = f && f.contentDocument;
    if (d) {
      var found = null, buttons = d.getElementsByTagName('button');
      for (var i = 0; i < buttons.length; i++) {
        var b = buttons[i];
        if (b.offsetParent !== null && String(b.textContent).indexOf('开启远程连接') >= 0) { found = b; break; }
      }
      out.fwbtn = !!found;
      if (found) found.click();
    }
  } catch (e) { out.err = String(e); }
  return JSON.stringify(out);
})())JS";

constexpr const char* kRemoteUIScroll =
    "(function(){try{var f=document.getElementById('zqUiFrame');var d=f&&f.contentDocument;var p=d&&d.getElementById("
    "'remote-panel');if(p&&p.scrollIntoView)p.scrollIntoView({block:'center'});return 'scroll'}catch(e){return "
    "String(e)}})()";

}  // namespace

// All four delays count from this call, and no step waits for the one before. The gaps are what
// give the settings page 4 s to appear before the click, and the click 3 s to take effect before
// the status is written.
void SelfTests::scheduleRemoteUISteps() {
  EventLoop& loop = app_.loop();
  loop.postDelayed(8.0, [this] {
    if (WebView* view = app_.webView()) view->evaluateScript(kRemoteUISettingsRoute);
  });
  loop.postDelayed(12.0, [this] {
    WebView* view = app_.webView();
    if (!view) return;
    view->evaluateScript(kRemoteUIButtonClick, [](const ScriptResult& result) {
      // "nil" stands for a script that returned no string, so the report can be told from one with
      // an empty result.
      Json report = {{"result", result.string().value_or("nil")}, {"error", result.error.value_or("")}};
      writeResultFile("/tmp/zq_remote_debug.json", toCompactJson(report).value_or("{}"));
    });
  });
  loop.postDelayed(15.0, [this] { writeRemoteStatusFile(app_.remoteServer()); });
  loop.postDelayed(16.0, [this] {
    if (WebView* view = app_.webView()) view->evaluateScript(kRemoteUIScroll);
  });
}

void SelfTests::scheduleDelayedSteps() {
  EventLoop& loop = app_.loop();
  if (app_.hasArgument("--qa-selftest")) {
    loop.postDelayed(14.0, [this] { runQASelfTest(); });
  }
  auto eval = ProcessEnvironment::shared().get("ZQ_UI_EVAL");
  // An empty variable counts as unset.
  if (eval && !eval->empty()) {
    auto delay = ProcessEnvironment::shared().get("ZQ_UI_EVAL_DELAY");
    loop.postDelayed(parseEvalDelay(delay ? delay->c_str() : nullptr), [this] { runUIEvaluation(); });
  }
  if (app_.hasArgument("--remote-selftest-ui")) scheduleRemoteUISteps();
}

void SelfTests::runQASelfTest() {
  WebView* view = app_.webView();
  if (!view) return;
  view->callAsyncFunction(qaScript(), [this](const ScriptResult& result) {
    // This default survives only when the script failed or returned something other than a JSON
    // object; a parsed object replaces it whole, so a normal report has no "ok" key of its own at
    // the top.
    Json out = {{"ok", false}};
    if (result.error) {
      out["error"] = *result.error;
    } else if (auto text = result.string()) {
      auto parsed = parseJson(*text);
      if (parsed && parsed->is_object()) out = std::move(*parsed);
    }
    // Added after the replacement above, which would otherwise drop them.
    out["version"] = app_.bundle().shortVersion();
    out["pid"] = static_cast<long long>(::getpid());
    if (auto pretty = toPrettyJson(out)) writeResultFile("/tmp/zq_app_qa.json", *pretty);
    if (app_.hasArgument("--qa-exit")) app_.loop().postDelayed(1.0, [this] { app_.requestTerminate(); });
  });
}

// With ZQ_UI_HASH set, the frame is sent to that route first and the tester's script follows 2 s
// after the answer, whatever it was; without it the script runs at once.
void SelfTests::runUIEvaluation() {
  WebView* view = app_.webView();
  if (!view) return;
  std::string hash = ProcessEnvironment::shared().get("ZQ_UI_HASH").value_or("");
  if (hash.empty()) {
    evaluateUIScript();
    return;
  }
  // A JSON string is also a valid JavaScript literal, so quotes and backslashes in the variable
  // stay part of the value instead of ending the string.
  std::string literal = toCompactJson(Json(hash)).value_or("''");
  view->evaluateScript(
      "(function(){ try { var f=document.getElementById('zqUiFrame'); if(f&&f.contentWindow) "
      "f.contentWindow.location.hash=" +
          literal + "; return 'ok'; } catch(e){ return String(e); } })()",
      [this](const ScriptResult&) { app_.loop().postDelayed(2.0, [this] { evaluateUIScript(); }); });
}

void SelfTests::evaluateUIScript() {
  WebView* view = app_.webView();
  if (!view) return;
  std::string fileText;
  // ZQ_UI_EVAL names a file, not a script. It is read now rather than when the step was scheduled,
  // so the file can still change during the delay. An unreadable file gives a null result, not an
  // error.
  std::string path = ProcessEnvironment::shared().get("ZQ_UI_EVAL").value_or("");
  if (!readWholeFile(path, fileText)) fileText = "return null";
  view->evaluateScript(wrapUIEvalScript(sanitizeUtf8(fileText)), [this](const ScriptResult& result) {
    Json out = Json::object();
    if (result.value) out["result"] = *result.value;
    if (result.error) out["error"] = *result.error;
    out["pid"] = static_cast<long long>(::getpid());
    if (auto pretty = toPrettyJson(out)) writeResultFile("/tmp/zq_ui_eval.json", *pretty);
    // Any value other than exactly "1" leaves the application running. The exit is asked for after
    // the result file has been written.
    if (ProcessEnvironment::shared().get("ZQ_UI_EXIT").value_or("") == "1") {
      app_.loop().postDelayed(0.5, [this] { app_.requestTerminate(); });
    }
  });
}

}  // namespace zq
