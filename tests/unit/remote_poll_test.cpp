/*
 * Tests how page snapshots travel from the web view to the phone server and how the remote actions
 * switch that flow on and off. A timer evaluates a script in the current view, and a string result
 * is passed to a callback, which in the actions fixture stores it in the server. ManualLoop holds
 * timers and posted tasks until a test runs them, so nothing depends on real waiting. The snapshot
 * script itself runs in node against a small imitation of the page, and the self-test is followed
 * from its start to its delayed stop.
 */
#include "manual_loop.h"
#include "remote/remote_actions.h"
#include "remote/remote_self_test.h"
#include "remote/snapshot_poll.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace zq {
namespace {

using testing::ManualLoop;
using testing::TempDir;

TEST(RemoteSnapshotPollTest, OneTimerEvaluatingTheSnapshotScript) {
  ManualLoop loop;
  testing::RecordingWebView view;
  // Captured by reference and looked up on each tick, so the poll can start before a view exists
  // and pick it up later.
  WebView* current = nullptr;
  std::vector<std::string> delivered;
  RemoteSnapshotPoll poll(
      loop, [&] { return current; }, [&](const std::string& s) { delivered.push_back(s); });

  // A second start must not add another timer, which would double the rate and leave one running
  // after a stop.
  poll.startRemotePolling();
  poll.startRemotePolling();
  ASSERT_EQ(loop.timers.size(), 1u);
  EXPECT_DOUBLE_EQ(loop.timers.begin()->second.seconds, 0.9);

  loop.fireTimers();  // no main web view: nothing happens
  EXPECT_EQ(view.scriptCount(), 0u);

  current = &view;
  // The script's result is JSON text inside a JSON string; the callback receives the inner text as
  // it is, without parsing.
  view.nextResult.value = Json("{\"text\":\"a\"}");
  loop.fireTimers();
  EXPECT_EQ(view.takeScripts(), std::vector<std::string>{kRemoteSnapshotScript});
  EXPECT_EQ(delivered, std::vector<std::string>{"{\"text\":\"a\"}"});

  // Results that are not strings, and failures, leave the stored snapshot alone.
  view.nextResult.value = Json(42);
  loop.fireTimers();
  view.nextResult.value.reset();
  view.nextResult.error = "page loading";
  loop.fireTimers();
  // Still the one delivery from before: neither the number nor the error reached the callback.
  EXPECT_EQ(delivered.size(), 1u);

  poll.stopRemotePolling();
  // Stopping twice is harmless, as is starting twice.
  poll.stopRemotePolling();
  EXPECT_TRUE(loop.timers.empty());
  EXPECT_FALSE(poll.isPolling());
}

TEST(RemoteSnapshotPollTest, CompletionAfterThePollIsGoneDoesNothing) {
  ManualLoop loop;
  // Lives outside the poll's block, so the completion can still be called after the poll has been
  // destroyed.
  ScriptCompletion pending;
  // Keeps the completion instead of calling it, like a page that answers late.
  class HoldingView : public testing::RecordingWebView {
   public:
    ScriptCompletion* slot = nullptr;
    void evaluateScript(const std::string&, ScriptCompletion done) override { *slot = std::move(done); }
  } view;
  view.slot = &pending;
  int delivered = 0;
  {
    // The poll is destroyed at the end of this block while its script is still waiting for an
    // answer. Its timer has to go with it, and the late completion must not touch the destroyed
    // object.
    RemoteSnapshotPoll poll(
        loop, [&] { return &view; }, [&](const std::string&) { ++delivered; });
    poll.startRemotePolling();
    loop.fireTimers();
  }
  EXPECT_TRUE(loop.timers.empty());
  ScriptResult late;
  late.value = Json("{}");
  // Shows that the tick did reach the view; without that, a count of 0 at the end would mean
  // nothing.
  ASSERT_TRUE(pending);
  pending(late);
  EXPECT_EQ(delivered, 0);
}

// Runs the page-snapshot script in node against a minimal stand-in for the page's DOM.
TEST(RemoteSnapshotPollTest, ScriptReadsTheConversationAndTheApprovalPrompt) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node not installed";
  TempDir dir;
  // The harness models just what the cases need. An element's innerText is its own text followed
  // by that of its children, and selectors are limited to comma-separated tag names and single
  // classes. The page exposes one frame, zqUiFrame, whose document finds elements by id and whose
  // window carries the running flag. Each case evaluates the script against such a document and
  // parses the returned JSON, so a result that is not JSON stops the harness.
  const std::string harness = R"JS(
const SCRIPT = require('fs').readFileSync(process.argv[2], 'utf8');
function el(tag, cls, text, children) {
  const e = {tagName: tag, cls: cls || '', own: text || '', children: children || [], parentNode: null,
             hidden: false, style: {display: ''}, id: ''};
  e.children.forEach(c => c.parentNode = e);
  Object.defineProperty(e, 'innerText', {get() { return this.own + this.children.map(c => c.innerText).join(''); }});
  e.cloneNode = function () { return el(this.tagName, this.cls, this.own, this.children.map(c => c.cloneNode(true))); };
  e.removeChild = function (c) { this.children = this.children.filter(x => x !== c); c.parentNode = null; };
  e.querySelectorAll = function (selector) {
    const wanted = selector.split(',');
    const out = [];
    const walk = n => n.children.forEach(c => {
      if (wanted.some(s => s === c.tagName || (s[0] === '.' && c.cls.split(' ').includes(s.slice(1))))) out.push(c);
      walk(c);
    });
    walk(this);
    return out;
  };
  return e;
}
function page(ids, running) {
  const frameDoc = {getElementById: id => ids[id] || null};
  const frame = {contentDocument: frameDoc, contentWindow: {__zqRunning: running}};
  return {getElementById: id => id === 'zqUiFrame' ? frame : null};
}
function run(doc) { global.document = doc; return JSON.parse(eval(SCRIPT)); }
const results = {};
results.cleaned = run(page({thread: el('div', '', '', [
  el('div', 'msg-head', 'HEAD'), el('p', '', 'Hello '), el('button', '', 'Copy'),
  el('div', 'msg', '', [el('span', 'msg-time', '12:00'), el('span', '', 'world'), el('span', 'sr-only', 'SR')]),
  el('div', 'msg-actions', 'ACT'), el('img', 'msg-avatar', 'AV'), el('div', 'msg-meta', 'META')])}, 1));
results.long = run(page({thread: el('div', '', 'x'.repeat(25000) + 'END')}, 0));
const box = el('div', '', ''); box.hidden = true;
results.hiddenBox = run(page({chatOutput: el('div', '', 'fallback'), 'zq-approval': box,
                              'zq-ap-msg': el('div', '', 'M'), 'zq-ap-title': el('div', '', 'T')}, 0));
const shown = el('div', '', '');
results.shownBox = run(page({'zq-approval': shown, 'zq-ap-msg': el('div', '', 'Run rm?'), 'zq-ap-title': el('div', '', 'Shell')}, 0));
const noneBox = el('div', '', ''); noneBox.style.display = 'none';
results.displayNone = run(page({'zq-approval': noneBox, 'zq-ap-msg': el('div', '', 'M')}, 0));
results.noFrame = run({getElementById: () => null});
results.thrown = run({getElementById: () => { throw new Error('boom'); }});
console.log(JSON.stringify(results));
)JS";
  testing::writeFile(dir / "harness.js", harness);
  // Written to a file and read back by the harness from its argument, so the script needs no
  // quoting for the shell.
  testing::writeFile(dir / "snapshot.js", kRemoteSnapshotScript);
  std::string command = "/usr/bin/node " + (dir / "harness.js") + " " + (dir / "snapshot.js");
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[65536];
  // Output is read up to end of file before pclose; waiting first could block for good once node
  // had filled the pipe.
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose returns the exit status, so an uncaught exception in the harness fails here and its
  // output is shown.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  auto parsed = parseJson(output);
  ASSERT_TRUE(parsed) << output;
  const Json& r = *parsed;

  // Of the thread only "Hello " and "world" remain: the heading, button, time, screen-reader text,
  // actions, avatar and meta line are all removed.
  EXPECT_EQ(r["cleaned"]["text"], "Hello world");
  // The page's flag was the number 1; the snapshot turns it into a real boolean.
  EXPECT_EQ(r["cleaned"]["running"], true);
  EXPECT_EQ(r["cleaned"]["approval"], false);
  EXPECT_TRUE(r["cleaned"]["ts"].is_number());
  std::vector<std::string> keys;
  for (auto it = r["cleaned"].begin(); it != r["cleaned"].end(); ++it) keys.push_back(it.key());
  // Fixes the number of fields, so adding or dropping one has to be a deliberate change here too.
  EXPECT_EQ(keys.size(), 6u);

  std::string longText = r["long"]["text"];
  // The input has 25000 + 3 characters and the last 20000 are kept, so the newest part of a long
  // conversation survives and the first 5003 characters go.
  EXPECT_EQ(longText.size(), 20000u);
  EXPECT_EQ(longText.substr(longText.size() - 3), "END");

  // Without a thread element the text comes from chatOutput.
  EXPECT_EQ(r["hiddenBox"]["text"], "fallback");
  EXPECT_EQ(r["hiddenBox"]["approval"], false);
  // The message and title elements do have text, but it is not reported while the box is hidden.
  EXPECT_EQ(r["hiddenBox"]["approvalMsg"], "");
  EXPECT_EQ(r["hiddenBox"]["approvalTitle"], "");
  EXPECT_EQ(r["shownBox"]["approval"], true);
  EXPECT_EQ(r["shownBox"]["approvalMsg"], "Run rm?");
  EXPECT_EQ(r["shownBox"]["approvalTitle"], "Shell");
  // A box counts as hidden through its style as well as through its hidden property.
  EXPECT_EQ(r["displayNone"]["approval"], false);
  EXPECT_EQ(r["noFrame"]["text"], "");
  EXPECT_EQ(r["noFrame"]["running"], false);
  EXPECT_EQ(r["noFrame"]["approval"], false);
  // An exception inside the script comes back as an object with just the error, so the result is
  // valid JSON in that case too.
  EXPECT_EQ(r["thrown"], (Json{{"error", "Error: boom"}}));
}

// Wires the real server, poll and actions together on a manual loop. The members depend on each
// other in declaration order: settings and server use paths in dir, poll delivers into server, and
// actions refers to both. Destruction runs backwards, so the poll is gone before the server its
// callback uses.
class RemoteActionsTest : public ::testing::Test {
 protected:
  RemoteActionsTest()
      : settings(dir / "settings.json"),
        server(loop, settings, Clock::system(), serverOptions(dir)),
        poll(
            loop, [] { return nullptr; }, [this](const std::string& s) { server.updateSnapshot(s); }),
        actions(server, poll) {}

  static RemoteServerOptions serverOptions(const TempDir& dir) {
    // Binding to port 0 lets the system choose a free port, so parallel test runs do not collide;
    // the tests compare reported ports instead of expecting a number.
    return RemoteServerOptions{.bindAddress = "127.0.0.1", .firstPort = 0, .startRecordPath = dir / "start.log"};
  }

  TempDir dir;
  ManualLoop loop;
  SettingsStore settings;
  RemotePhoneServer server;
  RemoteSnapshotPoll poll;
  RemoteControlActions actions;
};

TEST_F(RemoteActionsTest, StartStopStatusRefreshRevoke) {
  Json started = actions.remoteStart(dir.path(), nullptr);
  EXPECT_EQ(started["running"], true);
  EXPECT_TRUE(poll.isPolling());
  EXPECT_EQ(actions.remoteStatus()["port"], started["port"]);

  std::string code = actions.remoteStatus()["code"];
  Json refreshed = actions.remoteRefresh();
  EXPECT_EQ(refreshed["running"], true);
  // A refresh through the actions is a forced one: the code changes although the old one was still
  // valid.
  EXPECT_NE(refreshed["code"], code);

  Json paired = server.pair(refreshed["code"], "P");
  ASSERT_EQ(paired["ok"], true);
  // Each answer lists the devices that remain, so the size shows whether anything was revoked. An
  // id of the wrong type matches no device, and neither does a null argument.
  EXPECT_EQ(actions.remoteRevoke(Json{{"id", 7}})["devices"].size(), 1u);  // not a string: ""
  EXPECT_EQ(actions.remoteRevoke(Json())["devices"].size(), 1u);
  EXPECT_EQ(actions.remoteRevoke(Json{{"id", paired["device"]["id"]}})["devices"].size(), 0u);

  EXPECT_EQ(actions.remoteStop(), (Json{{"ok", true}, {"running", false}}));
  // Stopping ends the poll together with the server, and from then on the status has just two
  // fields.
  EXPECT_FALSE(poll.isPolling());
  EXPECT_EQ(actions.remoteStatus(), (Json{{"ok", true}, {"running", false}}));
}

TEST_F(RemoteActionsTest, FailedStartDoesNotStartThePoll) {
  RemoteServerOptions o = serverOptions(dir);
  o.bindAddress = "192.0.2.1";  // not ours: no port can be bound
  o.firstPort = 43128;
  // A separate server and poll, because the fixture's own server binds to loopback and would
  // start.
  RemotePhoneServer unbindable(loop, settings, Clock::system(), o);
  RemoteSnapshotPoll otherPoll(
      loop, [] { return nullptr; }, [](const std::string&) {});
  RemoteControlActions failing(unbindable, otherPoll);
  Json answer = failing.remoteStart(dir.path(), nullptr);
  // The message names ten ports, 43128 to 43137, counted from firstPort, and it is the same text
  // when the address is what prevents binding.
  EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "端口 43128-43137 都被占用，无法开启远程连接"}}));
  // The poll may start only after the server did; otherwise it would keep evaluating scripts with
  // nobody to serve.
  EXPECT_FALSE(otherPoll.isPolling());
}

TEST_F(RemoteActionsTest, RemoteSelfTestRecordsStatusAndStopsLater) {
  // Stands in for standard output, so the printed line can be read back.
  FILE* captured = std::tmpfile();
  const RemoteSelfTestSettings selfTest{.resultPath = dir / "zq_remote_selftest.json", .output = captured};
  bool terminated = false;
  runRemoteSelfTest(
      server, dir.path(), loop, [&] { terminated = true; }, selfTest);

  std::string written = testing::readFile(selfTest.resultPath);
  auto status = parseJson(written);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["hasWebView"], false);
  struct stat st {};
  ASSERT_EQ(::stat(selfTest.resultPath.c_str(), &st), 0);
  // The status file is readable and writable by its owner alone; the mask removes the file-type
  // bits before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The self-test wrote through this same stream, so the position has to return to the start
  // before reading.
  std::rewind(captured);
  char line[65536] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, captured));
  std::fclose(captured);
  // The printed line is the file's content plus a newline, so both outputs carry the same status.
  EXPECT_EQ(std::string(line), written + "\n");
  // The self-test puts a fixed snapshot into the server, as there is no web view to supply one.
  EXPECT_EQ(server.currentSnapshot(), "{\"text\":\"selftest\",\"running\":false,\"approval\":false,\"ts\":0}");
  EXPECT_NE(testing::readFile(dir / "start.log").find("webViewNil=true"), std::string::npos);

  // The stop is posted and not run inline, so the server is still up when runRemoteSelfTest
  // returns. Calling the task by hand takes the place of the delay; it stops the server and then
  // the termination callback has run.
  ASSERT_EQ(loop.posted.size(), 1u);  // the delayed stop
  EXPECT_TRUE(server.isRunning());
  loop.posted[0]();
  EXPECT_FALSE(server.isRunning());
  EXPECT_TRUE(terminated);

  // The status can be written for a stopped server as well, in its short form.
  writeRemoteStatusFile(server, dir / "zq_remote_ui.json");
  EXPECT_EQ(testing::readFile(dir / "zq_remote_ui.json"), "{\"ok\":true,\"running\":false}");
}

}  // namespace
}  // namespace zq
