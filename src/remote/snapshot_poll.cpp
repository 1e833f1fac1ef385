/*
 * Samples the page at a fixed interval and passes the script's string result to a callback. The
 * timer calls tick(), which asks for the web view afresh each time and starts the script; a
 * completion then delivers the text.
 */
#include "remote/snapshot_poll.h"

namespace zq {

// The buttons are removed from a clone, so the visible page is untouched; the live text serves
// when cloning or cleaning throws. Over-long text keeps its end: of 25,000 units the first 5,000
// go. A script error is also returned as a string, so it reaches the callback like a snapshot.
const char* const kRemoteSnapshotScript =
    "(function(){try{"
    "var f=document.getElementById('zqUiFrame');"
    "var d=f?f.contentDocument:null;"
    "var w=f?f.contentWindow:null;"
    "var cleaned='',fallback='';"
    "var t=d?d.getElementById('thread'):null;"
    "if(t){try{var c=t.cloneNode(true);"
    "c.querySelectorAll('button,.msg-actions,.msg-head,.msg-avatar,.msg-meta,.msg-time,.sr-only')"
    ".forEach(function(n){if(n.parentNode)n.parentNode.removeChild(n);});"
    "cleaned=c.innerText||'';}catch(e1){fallback=t.innerText||'';}}"
    "else{var o=d?d.getElementById('chatOutput'):null;if(o)fallback=o.innerText||'';}"
    "var ap=d?d.getElementById('zq-approval'):null;"
    "var visible=!!(ap&&!ap.hidden&&ap.style.display!=='none');"
    "var msg='',title='';"
    "if(visible){var m=d.getElementById('zq-ap-msg');var ti=d.getElementById('zq-ap-title');"
    "msg=(m&&m.innerText)||'';title=(ti&&ti.innerText)||'';}"
    "var text=cleaned||fallback||'';"
    "if(text.length>20000)text=text.slice(text.length-20000);"
    "return JSON.stringify({text:text,running:!!(w&&w.__zqRunning),approval:visible,"
    "approvalMsg:msg,approvalTitle:title,ts:Date.now()});"
    "}catch(e){return JSON.stringify({error:String(e)});}})()";

RemoteSnapshotPoll::RemoteSnapshotPoll(EventLoop& loop, std::function<WebView*()> mainWebView,
                                       std::function<void(const std::string&)> onSnapshot, double intervalSeconds)
    : loop_(loop),
      mainWebView_(std::move(mainWebView)),
      onSnapshot_(std::make_shared<std::function<void(const std::string&)>>(std::move(onSnapshot))),
      intervalSeconds_(intervalSeconds) {}

RemoteSnapshotPoll::~RemoteSnapshotPoll() { stopRemotePolling(); }

void RemoteSnapshotPoll::startRemotePolling() {
  // Without this, the assignment below would overwrite the old timer's id and that timer could no
  // longer be cancelled. The timer captures `this`, which is why the destructor stops it too.
  stopRemotePolling();
  timer_ = loop_.startRepeatingTimer(intervalSeconds_, [this] { tick(); });
}

void RemoteSnapshotPoll::stopRemotePolling() {
  if (!timer_) return;
  loop_.cancelTimer(*timer_);
  timer_.reset();
}

void RemoteSnapshotPoll::tick() {
  WebView* view = mainWebView_ ? mainWebView_() : nullptr;
  if (!view) return;
  // The completion may run after the poll is destroyed, so it holds the callback weakly and never
  // touches `this`. Stopping alone does not hold back a script already under way: its result is
  // still delivered.
  std::weak_ptr<std::function<void(const std::string&)>> sink = onSnapshot_;
  view->evaluateScript(kRemoteSnapshotScript, [sink](const ScriptResult& result) {
    auto text = result.string();
    if (!text) return;  // a page still loading: keep the stored snapshot
    if (auto deliver = sink.lock()) (*deliver)(*text);
  });
}

}  // namespace zq
