"""The in-app browser and the web panels in the built app: the page (tests/fixtures/browser) runs
the test's bridge calls one at a time, and the test looks at the windows in between through the
accessibility tree (titles, the address field, the status line) and X11 (geometry, clicks), at the
fake agent's own request log and at the application log."""
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import gi
import pytest

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from conftest import FIXTURES, PAGE_PORTS, App, make_bundle, port_is_free, wait_for  # noqa: E402
from recording_opener import install_recording_opener  # noqa: E402
from test_desktop_chrome import CLIPBOARD_READER, click, keys, windows_with_role, xdotool  # noqa: E402

SUFFIX = " · Zoqen内置浏览器"
LOADED = "已加载 · 登录状态会自动保留"
FAKE_AGENT = FIXTURES / "agent" / "fake_zav.js"
NODE = shutil.which("node") or "/usr/bin/node"


# ---- Servers the test owns ------------------------------------------------------------------

class ControlServer:
    """Hands the fixture page one bridge call at a time and collects the replies."""

    def __init__(self):
        self.commands = queue.Queue()
        self.replies = {}
        self.polled = threading.Event()
        self.lock = threading.Condition()
        self.counter = 0
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def _send(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass  # the app has quit

            def do_GET(self):
                outer.polled.set()
                try:
                    command = outer.commands.get(timeout=10)
                except queue.Empty:
                    command = {}
                self._send(command)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with outer.lock:
                    outer.replies[body["key"]] = body
                    outer.lock.notify_all()
                self._send({})

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def call(self, action, params=None, timeout=45):
        """One bridge call from the page; returns {"data": ..., "error": ...}."""
        self.counter += 1
        key = f"c{self.counter}"
        command = {"key": key, "action": action}
        if params is not None:
            command["params"] = params
        self.commands.put(command)
        with self.lock:
            assert self.lock.wait_for(lambda: key in self.replies, timeout), f"no reply to {action} {params}"
            return self.replies[key]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PageServer:
    """Loopback pages for the browser and the web panels."""

    def __init__(self):
        self.release_popup = threading.Event()
        self.release_flood = threading.Event()
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path == "/wait-close":
                    outer.release_popup.wait(60)
                    body, kind = b"ok", "text/plain"
                elif self.path == "/wait-flood":
                    outer.release_flood.wait(60)
                    body, kind = b"ok", "text/plain"
                elif self.path.startswith("/after-"):
                    body, kind = b"ok", "text/plain"
                else:
                    body, kind = outer.pages()[self.path].encode(), "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def pages(self):
        return {
            # Opens its sign-in popup by script, without a click.
            "/opener": "<title>Opener</title><script>window.addEventListener('load',function(){"
                       "window.__login=window.open('/login','login');});</script><p>opener</p>",
            # Closes itself once the test lets it.
            "/login": "<title>Login</title><p>login</p><script>fetch('/wait-close').then(function(){"
                      "window.close();});</script>",
            # Opens a thousand windows by script at once, reports what it got, and closes them again
            # once the test lets it.
            "/flood": """<title>flood</title><script>
                window.addEventListener('load', function () {
                  var started = performance.now(), opened = [], refused = 0;
                  for (var i = 0; i < 1000; i++) {
                    var w = window.open('/flood-popup', 'flood' + i);
                    if (w) opened.push(w); else refused++;
                  }
                  var ms = Math.round(performance.now() - started);
                  fetch('/after-flood?opened=' + opened.length + '&refused=' + refused + '&ms=' + ms);
                  fetch('/wait-flood').then(function () { opened.forEach(function (w) { w.close(); }); });
                });
                </script><p>flood</p>""",
            "/flood-popup": "<title>flood popup</title><p>popup</p>",
            "/plain": "<title>plain</title><p>plain</p>",
            # Tries the host's bridge from a browser page, and the dialogs that must not block.
            "/probe": """<title>probe</title><script>
                var out = {handlers: typeof (window.webkit && window.webkit.messageHandlers)};
                function post(name, body) {
                  try { window.webkit.messageHandlers[name].postMessage(body); return 'posted'; }
                  catch (e) { return 'threw'; }
                }
                out.nativeBridge = post('nativeBridge', {id: 'probe', action: 'fs.writeFile',
                    params: {path: 'bridge_probe.txt', content: 'reached the host'}});
                out.legacy = post('writeFile', {path: 'bridge_probe_legacy.txt', content: 'x'});
                out.confirm = confirm('ok?');
                out.prompt = prompt('name?', 'default');
                document.title = 'probe ' + JSON.stringify(out);
                </script><p>probe</p>""",
            # Alerts that hold the page until they are dismissed.
            "/alert": "<title>Alerting</title><script>setTimeout(function(){alert('来自页面的提醒');"
                      "fetch('/after-alert');},300);</script><p>alert</p>",
            "/panel-alert": "<title>Panel alert</title><script>setTimeout(function(){alert('面板提醒');"
                            "fetch('/after-panel-alert');},300);</script><p>alert</p>",
            # 1 MiB without a break opportunity (base64-like), in the browser window and a web panel.
            "/long-alert": "<title>Long alert</title><script>setTimeout(function(){"
                           "alert('" + LONG_ALERT_UNIT + "'.repeat(" + str(LONG_ALERT_REPEAT) + "));"
                           "fetch('/after-long-alert');},300);</script><p>long alert</p>",
            "/panel-long-alert": "<title>Panel long alert</title><script>setTimeout(function(){"
                                 "alert('" + LONG_ALERT_UNIT + "'.repeat(" + str(LONG_ALERT_REPEAT) + "));"
                                 "fetch('/after-panel-long-alert');},300);</script><p>long alert</p>",
            # Links a user clicks in a web panel: one for the web, one for another scheme.
            "/panel": """<title>Panel</title><style>
                body{margin:0} a{position:absolute;left:0;width:400px;height:200px;display:block;font-size:40px}
                </style><a id="web" href="https://example.invalid/clicked" target="_blank" style="top:0">web</a>
                <a id="other" href="ssh://example.invalid/" target="_blank" style="top:300px">ssh</a>
                <script>
                  // Tells the test once the links are on screen: the frame after the first paint.
                  addEventListener('load', function () {
                    requestAnimationFrame(function () {
                      requestAnimationFrame(function () { fetch('/after-panel-painted'); });
                    });
                  });
                </script>""",
        }

    def close(self):
        self.release_popup.set()
        self.release_flood.set()
        self.server.shutdown()
        self.server.server_close()


class FakeAgent:
    """The fake agent service on a free loopback port (tests/fixtures/agent/fake_zav.js)."""

    def __init__(self, token):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.token = token
        self.proc = subprocess.Popen(
            [NODE, str(FAKE_AGENT), "web", "--no-open", "--host", "127.0.0.1", "--port", str(self.port)],
            env=dict(os.environ, FAKE_ZAV_TOKEN=token), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        line = ""
        deadline = time.monotonic() + 20
        while "Local:" not in line and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
        assert "Local:" in line, "the fake agent did not start"
        self.base = f"http://127.0.0.1:{self.port}"

    def requests(self):
        with urllib.request.urlopen(self.base + "/__fake/requests", timeout=10) as response:
            return json.loads(response.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


# ---- The app's windows, as assistive technology sees them ------------------------------------

LONG_ALERT_UNIT = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
LONG_ALERT_REPEAT = 16384  # 1 MiB

SKIPPED_ROLES = {"document web", "document frame", "embedded", "internal frame", "scroll pane", "html container"}


def _walk(node, depth=0, limit=8, skipped=SKIPPED_ROLES):
    if node is None or depth > limit:
        return
    yield node
    try:
        if node.get_role_name() in skipped:
            return
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1, limit, skipped)


class Windows:
    def __init__(self, pid):
        self.pid = pid

    def _app(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    # Names and states as they are now, not as a cache remembers them.
                    app.clear_cache()
                    return app
            except Exception:
                continue
        return None

    def frames(self, showing=True):
        """{title: frame} of the app's windows (shown ones only, unless told)."""
        app = self._app()
        out = {}
        if app is None:
            return out
        for i in range(app.get_child_count()):
            frame = app.get_child_at_index(i)
            try:
                states = frame.get_state_set()
                if showing and not states.contains(Atspi.StateType.SHOWING):
                    continue
                out[frame.get_name()] = frame
            except Exception:
                continue
        return out

    def titles(self):
        return sorted(self.frames())

    def alert(self, button):
        """(texts, button) of a shown alert window that has a button of that name, or None."""
        for frame in self.frames().values():
            try:
                if frame.get_role_name() not in ("alert", "dialog"):
                    continue
            except Exception:
                continue
            texts, found = [], None
            # A long message scrolls: the alert's own scroll pane holds its text.
            for node in _walk(frame, skipped=SKIPPED_ROLES - {"scroll pane"}):
                try:
                    role, name = node.get_role_name(), node.get_name()
                except Exception:
                    continue
                if role == "label" and name:
                    texts.append(name)
                elif role == "push button" and name == button:
                    found = node
            if found is not None:
                return texts, found
        return None

    def browser(self, title):
        """(address field text, status line) of the shown browser window with that title."""
        frame = self.frames().get(title)
        if frame is None:
            return None
        address = status = None
        for node in _walk(frame):
            try:
                ident = node.get_accessible_id()
            except Exception:
                continue
            if ident == "zq-browser-address":
                address = Atspi.Text.get_text(node, 0, -1)
            elif ident == "zq-browser-status":
                status = node.get_name()
        return address, status

    def wait_browser(self, title, status=None, address=None, timeout=45):
        def ready():
            state = self.browser(title)
            if not state:
                return None
            if status is not None and state[1] != status:
                return None
            if address is not None and state[0] != address:
                return None
            return state
        return wait_for(ready, timeout, 0.25, f"browser {title!r} status={status!r} address={address!r} "
                                               f"(windows: {self.titles()})")


def web_processes():
    """How many web-content processes run (the test's own pid namespace holds one app)."""
    count = 0
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_bytes().startswith(b"WebKitWebProces"):
                count += 1
        except OSError:
            continue
    return count


def x_geometry(name_regex):
    """{window id: (x, y, width, height)} of the shown X windows whose name matches."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_regex],
                           capture_output=True, text=True).stdout.split()
    out = {}
    for wid in found:
        text = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in text.split() if "=" in line)
        if all(k in values for k in ("X", "Y", "WIDTH", "HEIGHT")):  # not a window closed since the search
            out[wid] = tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    return out


# ---- One app for the whole module -----------------------------------------------------------

class Session:
    def __init__(self, root):
        self.root = root
        self.control = ControlServer()
        self.pages = PageServer()
        self.opened = install_recording_opener(root, ["x-scheme-handler/https", "x-scheme-handler/http"])
        resources = root / "res"
        shutil.copytree(FIXTURES / "browser", resources)
        (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps({"control": self.control.url}) + ";")
        self.app = App(root, make_bundle(root, resources))
        self.agents = []

    def start(self):
        self.app.start()
        assert self.control.polled.wait(60), "the fixture page never asked for a command"
        self.windows = Windows(self.app.proc.pid)

    def agent(self, token):
        agent = FakeAgent(token)
        self.agents.append(agent)
        return agent

    def close(self):
        self.app.stop()
        for agent in self.agents:
            agent.stop()
        self.control.close()
        self.pages.close()


@pytest.fixture(autouse=True)
def page_ports_free():
    """The app of this module holds a page port from the first test to the last."""
    yield


@pytest.fixture(scope="module")
def session():
    wait_for(lambda: all(port_is_free(p) for p in PAGE_PORTS), 15, message="page ports to be free")
    root = Path(tempfile.mkdtemp(prefix="zqbrowser."))
    s = Session(root)
    try:
        s.start()
        yield s
    finally:
        s.close()
        shutil.rmtree(root, ignore_errors=True)


# ---- Tests ----------------------------------------------------------------------------------

def test_token_address_opens_signed_in_docked_and_one_window_per_key(session):
    token = "tok" + "e" * 20 + "n42"
    agent = session.agent(token)
    reply = session.control.call("app.openBrowserPanel", {"url": f"{agent.base}/?token={token}", "title": "ZAV"})
    clean = f"{agent.base}/"
    assert reply.get("error") is None, reply
    assert reply["data"] == {"opened": True, "url": clean, "native": True}

    title = "ZAV Fake Agent" + SUFFIX
    assert session.windows.wait_browser(title, status=LOADED) == (clean, LOADED)
    # The agent saw the browser's own request carry the sign-in cookie.
    browser_requests = [r for r in agent.requests() if r["signedIn"]]
    assert browser_requests and browser_requests[0]["path"] == "/", agent.requests()
    assert "zav_session=" in browser_requests[0]["cookie"]

    # Docked over the main window's right edge (no window manager here: frames are the windows).
    main = x_geometry("^Zoqen人工智能$")
    assert len(main) == 1, main
    mx, my, mw, mh = next(iter(main.values()))
    docked = x_geometry("ZAV Fake Agent")
    assert len(docked) == 1, docked
    sw, sh = map(int, subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.split())
    width = min(680, max(480, round(0.44 * sw)))
    assert next(iter(docked.values())) == (min(sw - width - 12, mx + mw - width + 18), my, width, min(mh, sh))

    # The same key: the same window loads the new address.
    again = session.control.call("app.openBrowserPanel", {"url": f"{agent.base}/again", "title": "ignored"})
    assert again["data"] == {"opened": True, "url": f"{agent.base}/again", "native": True}
    session.windows.wait_browser(title, status=LOADED, address=f"{agent.base}/again")
    assert [t for t in session.windows.titles() if t.endswith(SUFFIX)] == [title]
    # Another key: a second window, centred when asked not to dock.
    other = session.control.call("app.openBrowserPanel",
                                 {"url": f"{agent.base}/", "reuseKey": "second", "side": False})
    assert other["data"]["opened"] is True
    wait_for(lambda: len(x_geometry("ZAV Fake Agent")) == 2, 30, message="a second browser window")

    log = session.app.log()
    assert "[ZAV] browser open key=default path=/" in log
    assert "[ZAV] browser open key=default path=/again" in log
    assert "[ZAV] browser open key=second path=/" in log
    assert token not in log


def test_refused_sign_in_and_stale_cookie_show_the_problem(session):
    agent = session.agent("the-right-token")
    wrong = session.control.call("app.openBrowserPanel",
                                 {"url": f"{agent.base}/?token=a-wrong-token", "reuseKey": "wrong"})
    assert wrong.get("data") is None
    assert wrong["error"] == "ZAV 浏览器认证失败：ZAV token 未返回认证 Cookie（HTTP 401）"
    # The browser of the first test still holds a cookie of another agent: this one refuses it.
    reply = session.control.call("app.openBrowserPanel", {"url": f"{agent.base}/", "reuseKey": "wrong"})
    assert reply["data"]["opened"] is True
    state = session.windows.wait_browser("ZAV 认证失败 · Zoqen内置浏览器",
                                         status="ZAV 认证失败：token 未成功换取浏览器 Cookie")
    assert state[0] == f"{agent.base}/"
    session.app.wait_for_log("[ZAV] browser page problem: zav_web_authentication_required")
    assert "the-right-token" not in session.app.log() and "a-wrong-token" not in session.app.log()


def test_refused_connection_shows_the_error_page(session):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    url = f"http://127.0.0.1:{closed}/missing"
    reply = session.control.call("app.openBrowserPanel", {"url": url, "reuseKey": "refused"})
    assert reply["data"] == {"opened": True, "url": url, "native": True}
    address, status = session.windows.wait_browser("页面加载失败 · Zoqen内置浏览器")
    assert address == url
    assert status == "加载失败：Could not connect to 127.0.0.1: Connection refused"
    # The error page's own load keeps the failure title and status.
    time.sleep(1.0)
    assert session.windows.browser("页面加载失败 · Zoqen内置浏览器") == (url, status)


def test_script_popup_opens_and_its_page_closes_it(session):
    reply = session.control.call("app.openBrowserPanel", {"url": session.pages.base + "/opener", "reuseKey": "popup"})
    assert reply["data"]["opened"] is True
    wait_for(lambda: "登录 · Zoqen内置浏览器" in session.windows.titles(), 30, message="the popup window")
    popup = x_geometry("^登录 · Zoqen内置浏览器$")
    assert [g[2:] for g in popup.values()] == [(920, 680)], popup
    session.pages.release_popup.set()
    wait_for(lambda: "登录 · Zoqen内置浏览器" not in session.windows.titles(), 30,
             message="the page to close its popup")
    assert not x_geometry("^登录 · Zoqen内置浏览器$")


def test_browser_pages_have_no_bridge_and_no_blocking_dialogs(session):
    reply = session.control.call("app.openBrowserPanel", {"url": session.pages.base + "/probe", "reuseKey": "probe"})
    assert reply["data"]["opened"] is True
    found = wait_for(lambda: [t for t in session.windows.titles() if t.startswith("probe ")], 30,
                     message="the probe page")
    outcome = json.loads(found[0][len("probe "):-len(SUFFIX)])
    # Without a handler of that name there is nothing to post to; confirm and prompt answer at once.
    assert outcome == {"handlers": "undefined", "nativeBridge": "threw", "legacy": "threw",
                       "confirm": False, "prompt": None}, outcome
    # The same request from the host's own page does reach the host.
    data_dir = session.root / "data" / "ZoqenAI"
    assert session.control.call("fs.writeFile", {"path": "control.txt", "content": "x"}).get("error") is None
    assert (data_dir / "control.txt").exists()
    assert not (data_dir / "bridge_probe.txt").exists()
    assert not (data_dir / "bridge_probe_legacy.txt").exists()


def test_web_panels_take_web_addresses_and_let_only_web_links_out(session):
    for params in ({"url": "file:///etc/passwd"}, {"url": "data:text/html,<b>x</b>"},
                   {"url": " http://127.0.0.1/"}, {"url": "127.0.0.1"}, {}):
        refused = session.control.call("app.openWebPanel", params)
        assert (refused["error"], refused["hasData"]) == ("无效网址", False), (params, refused)

    # A panel whose load fails writes the failed-navigation line and leaves the main window alone.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    failing = session.control.call("app.openWebPanel", {"url": f"http://127.0.0.1:{closed}/", "title": "失败面板"})
    assert failing["data"]["opened"] is True
    session.app.wait_for_log("[WebView] 加载失败: Could not connect to 127.0.0.1: Connection refused 当前层级:0")
    assert "Zoqen人工智能" in session.windows.titles()
    assert session.control.call("app.dataDir").get("error") is None  # the page is still there

    url = session.pages.base + "/panel"
    reply = session.control.call("app.openWebPanel", {"url": url})
    assert reply["data"] == {"opened": True, "url": url}
    wait_for(lambda: "官方控制台" in session.windows.titles(), 30, message="the web panel")
    wait_for(lambda: session.pages.requests.count("/panel") >= 1, 30, message="the panel's page")
    (wid, (x, y, w, h)), = x_geometry("^官方控制台$").items()
    assert (w, h) == (1120, 760)
    wait_for(lambda: "/after-panel-painted" in session.pages.requests, 30, message="the panel's links on screen")
    # A user's click on each link (target=_blank): the web one reaches the desktop through the
    # link guard, the other scheme is refused and logged.
    for dy in (100, 400):
        subprocess.run(["xdotool", "mousemove", str(x + 200), str(y + dy), "click", "1"], check=True)
        time.sleep(0.5)
    session.app.wait_for_log("[Blocked] link scheme not allowed: ssh://example.invalid/")
    wait_for(lambda: session.opened.exists() and "https://example.invalid/clicked" in session.opened.read_text(),
             30, message="the recording opener")
    assert "ssh:" not in session.opened.read_text()
    links = (session.root / "data" / "ZoqenAI" / "open_url_log.txt").read_text()
    assert "https://example.invalid/clicked" in links and "ssh:" not in links


def _answer_alert(session, button, message, released_path):
    texts, node = wait_for(lambda: session.windows.alert(button), 30, message=f"an alert with {button!r}")
    assert message in texts, texts
    time.sleep(0.5)
    assert released_path not in session.pages.requests  # the page waits for the answer
    Atspi.Action.do_action(node, 0)
    wait_for(lambda: released_path in session.pages.requests, 30, message="the page to go on")
    return texts


def test_alerts_wait_for_their_button(session):
    # The browser's alert is a sheet titled like the browser window, with the one button "好".
    reply = session.control.call("app.openBrowserPanel", {"url": session.pages.base + "/alert", "reuseKey": "alert"})
    assert reply["data"]["opened"] is True
    texts = _answer_alert(session, "好", "来自页面的提醒", "/after-alert")
    titles = [t for t in texts if t.endswith(SUFFIX)]
    assert titles and titles[0] in ("Alerting" + SUFFIX, "正在打开 127.0.0.1" + SUFFIX), texts
    # A web panel's alert is the application's own, with "确定".
    assert session.control.call("app.openWebPanel", {"url": session.pages.base + "/panel-alert"})["data"]["opened"]
    _answer_alert(session, "确定", "面板提醒", "/after-panel-alert")


def _long_alert_fits_and_host_answers(session, role, released_path):
    """The long alert fits the screen; while it is up the host's main loop answers: the whole text,
    selected and copied in the alert, is read from the clipboard by another program (the host
    serves it from its main loop), and a bridge call returns while the page still waits. Then the
    alert's button, clicked where it is shown, lets the page go on."""
    pid = session.app.proc.pid
    # Generous guards: they only stop a host that froze.
    wait_for(lambda: session.windows.alert("好" if role == "zq-browser-alert" else "确定"), 60, message="the alert")
    alert = wait_for(lambda: windows_with_role(pid, role), 30, message=f"the {role} window")[0]
    screen_width, screen_height = map(int, xdotool("getdisplaygeometry").split())
    geometry = {k: int(v) for k, v in (part.split("=", 1) for part in
                                       xdotool("getwindowgeometry", "--shell", alert).split())}
    x, y, width, height = geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]
    assert 0 <= x and x + width <= screen_width and 0 <= y and y + height <= screen_height, geometry
    click(alert, width // 2, height // 2)  # into the message
    keys(alert, "ctrl+a", "ctrl+c")
    out = subprocess.run([sys.executable, "-c", CLIPBOARD_READER], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == LONG_ALERT_UNIT * LONG_ALERT_REPEAT, (len(out.stdout), out.stdout[:200])
    assert session.control.call("app.dataDir", timeout=30).get("error") is None
    assert released_path not in session.pages.requests  # the page waits for the answer
    click(alert, width // 2, height - 20)  # the button row at the bottom
    wait_for(lambda: released_path in session.pages.requests, 30, message="the page to go on")
    wait_for(lambda: not windows_with_role(pid, role), 10, message="the alert to close")


def test_a_1_mb_page_alert_fits_the_screen_and_the_main_loop_keeps_answering(session):
    reply = session.control.call("app.openBrowserPanel",
                                 {"url": session.pages.base + "/long-alert", "reuseKey": "long-alert"})
    assert reply["data"]["opened"] is True
    _long_alert_fits_and_host_answers(session, "zq-browser-alert", "/after-long-alert")
    # A web panel's alert is the application's own.
    reply = session.control.call("app.openWebPanel", {"url": session.pages.base + "/panel-long-alert"})
    assert reply["data"]["opened"]
    _long_alert_fits_and_host_answers(session, "zq-alert", "/after-panel-long-alert")


# Popups one browser window keeps open at once (NativeBrowserWindowController::kMaxOpenPopups).
POPUPS_KEPT = 8


def test_a_popup_flood_is_bounded_and_the_main_window_stays_responsive(session):
    reply = session.control.call("app.openBrowserPanel", {"url": session.pages.base + "/flood", "reuseKey": "flood"})
    assert reply["data"]["opened"] is True
    # Bridge calls from the main page while the browser's page opens its thousand windows, and
    # while whatever it opened loads, for a few seconds after.
    waits = []
    deadline = time.monotonic() + 120
    done, ended = [], None
    while time.monotonic() < deadline and (ended is None or time.monotonic() < ended + 5):
        started = time.monotonic()
        assert session.control.call("app.dataDir", timeout=120).get("error") is None
        waits.append(time.monotonic() - started)
        done = [r for r in session.pages.requests if r.startswith("/after-flood?")]
        if done and ended is None:
            ended = time.monotonic()
        time.sleep(0.05)
    assert done, "the flood never ended"
    outcome = dict(item.split("=") for item in done[0].split("?", 1)[1].split("&"))
    waits.sort()
    figures = (f"bridge waits: max {waits[-1]:.3f}s, median {waits[len(waits) // 2]:.3f}s over {len(waits)} calls; "
               f"page: {outcome}")
    print(figures)
    # A bound only against a hang: the host answers the bridge all through the flood (tens of
    # milliseconds a call here); the flood's own length is only reported.
    assert waits[-1] < 5.0, figures
    assert (int(outcome["opened"]), int(outcome["refused"])) == (POPUPS_KEPT, 1000 - POPUPS_KEPT), figures
    wait_for(lambda: len(x_geometry("^登录 · Zoqen内置浏览器$")) == POPUPS_KEPT, 30, message="the kept popups")
    session.app.wait_for_log(f"[ZAV] browser popup refused: {POPUPS_KEPT} popups already open")
    # The page closes what it opened: nothing of the flood stays.
    session.pages.release_flood.set()
    wait_for(lambda: not x_geometry("^登录 · Zoqen内置浏览器$"), 30, message="the page to close its popups")


# Browser windows kept at once (BrowserPanelActions::kMaxBrowserWindows).
BROWSERS_KEPT = 12


def test_browser_windows_beyond_the_bound_close_with_their_web_processes(session):
    for i in range(BROWSERS_KEPT + 8):
        reply = session.control.call("app.openBrowserPanel",
                                     {"url": session.pages.base + "/plain", "reuseKey": f"many{i}", "side": False})
        assert reply["data"]["opened"] is True
    # Each kept browser has a web process; besides them only the main window's, the web panels'
    # of the tests before (three) and one the engine keeps ready.
    limit = BROWSERS_KEPT + 5
    try:
        wait_for(lambda: web_processes() <= limit, 30, message=f"at most {limit} web processes")
    finally:
        print(f"web processes after {BROWSERS_KEPT + 8} keys: {web_processes()}")
    assert len([t for t in session.windows.frames(showing=False) if t.endswith(SUFFIX)]) <= BROWSERS_KEPT
    assert "[ZAV] browser closed key=many0" in session.app.log()
