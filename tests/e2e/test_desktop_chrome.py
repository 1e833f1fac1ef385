"""The application as a desktop citizen, driven as a person would: keys and clicks through xdotool,
the status item through a StatusNotifier watcher on the test's session bus, and a fixture page
that records what reaches it (tests/fixtures/chrome)."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import FIXTURES, PAGE_PORTS, App, listeners, make_bundle, wait_for
from recording_opener import install_recording_opener

gi = pytest.importorskip("gi")
from gi.repository import Gio, GLib  # noqa: E402

CHROME = FIXTURES / "chrome"
ICONS = Path(__file__).resolve().parents[2] / "resources" / "icons"
MAIN_TITLE = "Zoqen人工智能"


# ---- The desktop -------------------------------------------------------------------------------

def xdotool(*args, check=True):
    out = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=30)
    if check and out.returncode != 0:
        raise AssertionError(f"xdotool {args}: {out.stderr}")
    return out.stdout


def visible_windows(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True, timeout=30).stdout
    return [int(w) for w in out.split()]


def window_role(window):
    out = subprocess.run(["xprop", "-id", str(window), "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
    return out.split("=", 1)[1].strip().strip('"') if "=" in out else ""


def windows_with_role(pid, role):
    return [w for w in visible_windows(pid) if window_role(w) == role]


def main_window(pid, timeout=30):
    def find():
        found = [w for w in visible_windows(pid) if xdotool("getwindowname", w, check=False).strip() == MAIN_TITLE]
        return found[0] if found else None
    return wait_for(find, timeout, message="the main window on screen")


def keys(window, *sequence, pause=0.15):
    """Gives the window the keyboard focus, then presses the keys."""
    xdotool("windowfocus", "--sync", window)
    for key in sequence:
        xdotool("key", "--clearmodifiers", key)
        time.sleep(pause)


def click(window, x, y):
    xdotool("mousemove", "--window", window, x, y)
    xdotool("click", 1)


def menu_entries(pid, menu_title):
    """The entries of one menu of the application's menu bar as assistive technology reads them:
    (name, checked). Read in a process of its own: the accessibility library aborts its process
    when the accessibility bus cannot be reached."""
    out = subprocess.run([sys.executable, str(Path(__file__).with_name("a11y_menu.py")), str(pid), menu_title],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, f"reading the menu failed ({out.returncode}): {out.stderr[-2000:]}"
    return [tuple(entry) for entry in json.loads(out.stdout)]


def process_gone(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state in "ZX"
    except OSError:
        return True


# ---- The status item -------------------------------------------------------------------------

class StatusNotifierHost:
    """A StatusNotifier watcher on the session bus, and a reader of the items that register."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(CHROME / "sni_watcher.py")], stdout=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.items = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "item":
                self.items.put((parts[1], parts[2]))

    def next_item(self, timeout=30):
        return self.items.get(timeout=timeout)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)

    def _call(self, name, path, interface, method, args, reply):
        result = self.bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                                    Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack()

    def prop(self, item, prop):
        return self._call(*item, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")[0]

    def menu(self, item):
        """The item's menu entries: (id, label, enabled, type)."""
        path = self.prop(item, "Menu")
        _, (_, _, children) = self._call(item[0], path, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(c[0], c[1].get("label", ""), c[1].get("enabled", True), c[1].get("type", "standard"))
                for c in children]

    def click(self, item, label):
        path = self.prop(item, "Menu")
        ids = [entry[0] for entry in self.menu(item) if entry[1] == label]
        assert ids, f"no {label!r} in the status menu"
        self._call(item[0], path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)), "()")

    def state(self, item):
        stop = [e for e in self.menu(item) if e[1] == "停止当前任务"][0]
        return self.prop(item, "XAyatanaLabel"), self.prop(item, "IconName"), stop[2]


@pytest.fixture
def panel():
    host = StatusNotifierHost()
    yield host
    host.close()


# ---- The fixture page ------------------------------------------------------------------------

def _quit_signals_as_a_shell_leaves_them():
    """The app starts with hang-up and interrupt at their defaults and unblocked, as a terminal's shell
    starts it, whatever earlier tests left in this test process: an app started with them ignored keeps
    them ignored on purpose."""
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGHUP, signal.SIGINT, signal.SIGTERM})


class ChromeApp(App):
    """A launch of the fixture page that records what reaches it and evaluates the test's requests."""

    def __init__(self, root, **config):
        resources = Path(root) / "res"
        shutil.copytree(CHROME, resources)
        shutil.copytree(ICONS, resources / "icons")
        (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps(config) + ";")
        super().__init__(root, make_bundle(root, resources))
        self.seq = 0
        self.stderr_path = Path(root) / "stderr.txt"

    def start(self, *args, env=None):
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(self.executable), *args], env=self.env(env),
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=_quit_signals_as_a_shell_leaves_them)
        self.started = time.monotonic()
        return self.proc

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    @property
    def data(self):
        return self.root / "data" / "ZoqenAI"

    def events(self, kind=None):
        try:
            events = json.loads((self.data / "chrome_events.json").read_text())
        except (OSError, ValueError):
            return []
        return [e for e in events if kind is None or e["kind"] == kind]

    def wait_event(self, kind, predicate=lambda data: True, timeout=30):
        def found():
            hits = [e["data"] for e in self.events(kind) if predicate(e["data"])]
            return hits[:1]  # a list, so an event whose data is falsy still counts
        return wait_for(found, timeout, message=f"page event {kind}")[0]

    def wait_ready(self, timeout=60):
        self.wait_event("ready", timeout=timeout)
        return main_window(self.proc.pid)

    def send(self, js):
        """Hands a script to the page; returns its sequence number."""
        self.seq += 1
        self.data.mkdir(parents=True, exist_ok=True)
        temporary = self.data / "chrome_control.json.tmp"
        temporary.write_text(json.dumps({"seq": self.seq, "js": js}))
        os.replace(temporary, self.data / "chrome_control.json")
        return self.seq

    def result(self, seq, timeout=30):
        return self.wait_event("control", lambda d: d["seq"] == seq, timeout)["result"]

    def run_js(self, js, timeout=30):
        return self.result(self.send(js), timeout)


@pytest.fixture
def launched(tmp_root):
    apps = []

    def start(*args, root=None, **config):
        app = ChromeApp(root or tmp_root, **config)
        app.start(*args)
        apps.append(app)
        return app

    yield start
    for app in apps:
        app.stop()


# ---- Menu ------------------------------------------------------------------------------------

def test_menu_commands_reach_only_the_first_ui_frame_with_zqapp(launched):
    app = launched()
    window = app.wait_ready()
    keys(window, "ctrl+n")
    assert app.wait_event("navigate") == {"frame": "first", "route": "chat"}
    # The first text area of that frame has the focus, not the field before it.
    assert app.wait_event("active") == {"frame": "first", "element": "box"}
    keys(window, "ctrl+comma")
    app.wait_event("navigate", lambda d: d["route"] == "settings")
    time.sleep(1)
    assert [e["data"] for e in app.events("navigate")] == [{"frame": "first", "route": "chat"},
                                                           {"frame": "first", "route": "settings"}]

    # Closed with Ctrl+W, the window is gone from the screen; the app menu's keys bring nothing up
    # by themselves, the hot key does, and the activation is logged.
    keys(window, "ctrl+w")
    wait_for(lambda: window not in visible_windows(app.proc.pid), 10, message="the window to close")
    xdotool("key", "--clearmodifiers", "alt+super+t")
    assert main_window(app.proc.pid, 10) == window
    app.wait_for_log("[Activate] 恢复主窗口", 10)


def test_edit_menu_commands_reach_the_focused_field_of_the_page(launched):
    app = launched()
    window = app.wait_ready()
    field = "document.getElementById('zqUiFrame').contentDocument.getElementById('box')"
    app.run_js(f"{field}.value='剪切这段'")
    click(window, 370, 510)  # into that text area (the second frame, below the link zones)
    wait_for(lambda: app.run_js(f"{field}.ownerDocument.activeElement.id") == "box", 10, message="the focus")
    # The edit menu is the third: 撤销, 重做, 剪切, 复制, 粘贴, 全选.
    keys(window, "F10", "Right", "Right", "Up", "Return", pause=0.6)  # 全选
    keys(window, "F10", "Right", "Right", "Down", "Down", "Down", "Return", pause=0.6)  # 剪切
    wait_for(lambda: app.run_js(f"{field}.value") == "", 10, message="the text to be cut")
    keys(window, "F10", "Right", "Right", "Up", "Up", "Return", pause=0.6)  # 粘贴
    wait_for(lambda: app.run_js(f"{field}.value") == "剪切这段", 10, message="the text to be pasted")


def test_undo_and_redo_keys_reach_the_focused_field_of_the_page(launched):
    app = launched()
    window = app.wait_ready()
    field = "document.getElementById('zqUiFrame').contentDocument.getElementById('box')"
    click(window, 370, 510)
    wait_for(lambda: app.run_js(f"{field}.ownerDocument.activeElement.id") == "box", 10, message="the focus")
    xdotool("type", "--delay", "40", "abc")
    wait_for(lambda: app.run_js(f"{field}.value") == "abc", 10, message="the typed text")
    keys(window, "ctrl+z")
    wait_for(lambda: app.run_js(f"{field}.value") == "", 10, message="the typing to be undone")
    keys(window, "ctrl+shift+z")
    wait_for(lambda: app.run_js(f"{field}.value") == "abc", 10, message="the typing to be redone")
    # A page that handles the key itself keeps it: no second undo on top of its own.
    app.run_js(f"{field}.addEventListener('keydown', function (e) {{ if (e.ctrlKey && e.key === 'z') "
               "{ e.preventDefault(); record('own-undo', null); } }); 'ok'")
    keys(window, "ctrl+z")
    app.wait_event("own-undo", timeout=10)
    time.sleep(0.5)
    assert app.run_js(f"{field}.value") == "abc"


# ---- Status item -----------------------------------------------------------------------------

def test_status_item_follows_the_page_and_stops_its_task(launched, panel):
    app = launched()
    item = panel.next_item()
    window = app.wait_ready()
    assert panel.prop(item, "IconThemePath") == str(app.bundle.resolve() / "Resources" / "icons")
    labels = [(entry[1], entry[3]) for entry in panel.menu(item)]
    assert labels == [("打开Zoqen AI", "standard"), ("停止当前任务", "standard"), ("", "separator"),
                      ("退出", "standard")]
    idle = ("", "zq-status-idle-symbolic", False)
    running = (" 运行中", "zq-status-running-symbolic", True)
    assert panel.state(item) == idle
    for value, expected in (("1", running), ("0", idle), ("'x'", running), (None, idle)):
        js = "delete window.__zqAppState.running" if value is None else f"window.__zqAppState.running={value}"
        app.run_js(js)
        wait_for(lambda: panel.state(item) == expected, 10, message=f"the status item for running={value}")

    app.run_js("window.__zqAppState.running=1")
    wait_for(lambda: panel.state(item) == running, 10, message="the running state")
    # The stop script reaches __zqNative.stop in every frame, then the first button reading "停止".
    panel.click(item, "停止当前任务")
    wait_for(lambda: len(app.events("native-stop")) == 3, 10, message="the frames' stop calls")
    assert sorted(e["data"] for e in app.events("native-stop")) == ["first", "plain", "second"]
    assert app.wait_event("button") == "exact"
    time.sleep(0.5)
    assert [e["data"] for e in app.events("button")] == ["exact"]

    # "打开Zoqen AI" brings a closed main window back.
    keys(window, "ctrl+w")
    wait_for(lambda: window not in visible_windows(app.proc.pid), 10, message="the window to close")
    panel.click(item, "打开Zoqen AI")
    assert main_window(app.proc.pid, 10) == window


# ---- Hot key -----------------------------------------------------------------------------------

def test_hot_key_hides_and_shows_and_a_second_copy_cannot_take_it(launched, panel, tmp_path):
    app = launched()
    panel.next_item()
    window = app.wait_ready()
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "alt+super+t")
    wait_for(lambda: not visible_windows(app.proc.pid), 10, message="the application to hide")
    # With Num Lock on the key still works.
    xdotool("key", "Num_Lock")
    try:
        xdotool("key", "alt+super+t")
        assert main_window(app.proc.pid, 10) == window
        wait_for(lambda: int(xdotool("getwindowfocus").strip() or 0) == window, 10, message="the focus")
    finally:
        xdotool("key", "Num_Lock")
    assert "全局快捷键注册失败" not in app.stderr()

    # A second copy (allowed beside the first by --qa-selftest) finds the key taken: one line in
    # the system log, and its status item still appears.
    second = launched("--qa-selftest", root=tmp_path)
    panel.next_item()
    wait_for(lambda: "[ZQ] 全局快捷键注册失败: 10" in second.stderr(), 30, message="the failure line")
    assert second.stderr().count("全局快捷键注册失败") == 1
    assert second.proc.poll() is None


# ---- Start at login --------------------------------------------------------------------------

def test_start_at_login_entry_is_toggled_from_the_menu(tmp_root, launched):
    entry = tmp_root / "config" / "autostart" / "com.zoqen.ai.desktop"
    entry.parent.mkdir(parents=True)
    entry.write_text("[Desktop Entry]\nType=Application\nName=written by someone else\nExec=true\n")
    app = launched()
    window = app.wait_ready()

    def toggle():
        # F10 opens the first menu; its last entry is "开机自动启动".
        keys(window, "F10", "Up", "Return", pause=0.6)

    toggle()  # a foreign entry counts as enabled: the toggle removes it
    wait_for(lambda: not entry.exists(), 10, message="the entry to be removed")
    toggle()
    wait_for(entry.exists, 10, message="the entry to be written")
    text = entry.read_text()
    executable = (app.bundle / "bin" / "Zoqen人工智能").resolve()
    assert f'Exec="{executable}"\n' in text
    assert "Type=Application\n" in text and "X-GNOME-Autostart-enabled=true\n" in text
    assert entry.stat().st_mode & 0o777 == 0o600
    toggle()
    wait_for(lambda: not entry.exists(), 10, message="the entry to be removed again")


def test_start_at_login_names_the_resolved_executable(tmp_root):
    resources = tmp_root / "res"
    shutil.copytree(CHROME, resources)
    (resources / "config.js").write_text("window.ZQ_TEST={};")
    bundle = make_bundle(tmp_root, resources)
    link = tmp_root / "linked.bundle"
    link.symlink_to(bundle)
    app = App(tmp_root, link)
    app.start()
    try:
        window = main_window(app.proc.pid, 60)
        keys(window, "F10", "Up", "Return", pause=0.6)
        entry = tmp_root / "config" / "autostart" / "com.zoqen.ai.desktop"
        wait_for(entry.exists, 10, message="the entry")
        assert f'Exec="{(bundle / "bin" / "Zoqen人工智能").resolve()}"\n' in entry.read_text()
        assert "linked.bundle" not in entry.read_text()
    finally:
        app.stop()


# ---- Quit ------------------------------------------------------------------------------------

def quit_prompts(app):
    return windows_with_role(app.proc.pid, "zq-quit-prompt")


def wait_for_count_answer(app):
    """Waits until the host has had the page's answer to a poll of the schedule count. The page
    records each read of the count; one poll reads it at most twice, so the third read belongs to a
    later poll, whose script reached the page after the earlier poll's answer had left it, over the
    one connection on which the host takes both in order."""
    app.wait_event("count-read", lambda reads: reads >= 3, timeout=60)


def test_quit_prompt_asks_while_the_page_has_schedules(launched):
    app = launched(schedules=3)
    window = app.wait_ready()
    wait_for_count_answer(app)
    keys(window, "ctrl+q")
    prompt = wait_for(lambda: quit_prompts(app), 10, message="the quit prompt")[0]
    assert app.proc.poll() is None
    keys(prompt, "Escape")  # 取消
    wait_for(lambda: not quit_prompts(app), 10, message="the prompt to close")
    time.sleep(0.5)
    assert app.proc.poll() is None

    # The next quit request asks again.
    keys(window, "ctrl+q")
    prompt = wait_for(lambda: quit_prompts(app), 10, message="the quit prompt again")[0]
    assert app.proc.poll() is None
    keys(prompt, "Return")  # 退出, the default
    assert app.wait(15) == 0


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_signals_quit_without_asking_and_clean_up(launched, signum):
    """The system's quit requests (service manager, closed terminal, Ctrl+C) cannot be answered by a
    prompt: they quit at once with the clean-up of the normal quit, even while the page has
    schedules."""
    app = launched(schedules=3, group=True)
    app.wait_ready()
    registry = app.data / "bg_groups.json"
    entries = wait_for(lambda: registry.exists() and json.loads(registry.read_text()), 30, message="a group")
    pgid = entries[0]["pgid"]
    wait_for_count_answer(app)
    app.proc.send_signal(signum)
    assert app.wait(15) == 0
    wait_for(lambda: process_gone(pgid), 10, message="the group to end")
    assert not registry.exists() or json.loads(registry.read_text()) == []


def test_a_hang_up_ignored_by_the_starter_stays_ignored(tmp_root):
    app = ChromeApp(tmp_root)
    # Started as nohup starts it.
    app.proc = subprocess.Popen([str(app.executable)], env=app.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    try:
        app.wait_ready()
        app.proc.send_signal(signal.SIGHUP)
        time.sleep(2)
        assert app.proc.poll() is None
        app.proc.send_signal(signal.SIGTERM)
        assert app.wait(15) == 0
    finally:
        app.stop()


def test_quit_never_asks_without_schedules_or_in_a_scheduled_launch(launched, tmp_path):
    app = launched(schedules=0)
    window = app.wait_ready()
    wait_for_count_answer(app)
    keys(window, "ctrl+q")
    assert app.wait(15) == 0

    scheduled = launched("--from-schedule", root=tmp_path, schedules=3)
    scheduled.wait_event("ready", timeout=60)
    wait_for_count_answer(scheduled)
    scheduled.proc.send_signal(signal.SIGTERM)
    assert scheduled.wait(15) == 0


def test_quit_before_the_first_poll_does_not_ask(launched):
    # The page has schedules but has not reported a count yet (its answer is withheld), as before
    # the first poll: the quit does not ask.
    app = launched(schedules=3, countWithheld=True)
    window = app.wait_ready()
    keys(window, "ctrl+q")
    assert app.wait(15) == 0


def test_quit_clean_up_ends_the_fallback_server_and_the_process_groups(tmp_root, refuse_library):
    # The page's loads from the in-process server fail, so a Ruby server serves it.
    app = ChromeApp(tmp_root, group=True)
    app.write_settings({"bx_http_port": 8903})
    app.start(env={"LD_PRELOAD": str(refuse_library), "ZQ_E2E_REFUSED_SERVERS": "1"})
    try:
        window = wait_for(lambda: app.events("ready") and main_window(app.proc.pid), 90, message="the page")
        assert "[HTTP] Ruby兜底 端口:" in app.log()
        ruby = [pid for port in PAGE_PORTS for pid, _ in listeners(port) if pid != app.proc.pid]
        assert ruby, "no Ruby fallback server"
        registry = app.data / "bg_groups.json"
        entries = wait_for(lambda: registry.exists() and json.loads(registry.read_text()), 30, message="a group")
        pgid = entries[0]["pgid"]

        keys(window, "ctrl+q")
        assert app.wait(15) == 0
        wait_for(lambda: all(process_gone(pid) for pid in ruby), 10, message="the Ruby server to end")
        wait_for(lambda: process_gone(pgid), 10, message="the group to end")
    finally:
        app.stop()
        for pid in [pid for port in PAGE_PORTS for pid, _ in listeners(port)]:
            os.kill(pid, signal.SIGKILL)


def test_session_end_runs_the_clean_up(tmp_root):
    """The display going away ends the session: the application quits with its clean-up."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    app = ChromeApp(tmp_root, group=True)
    try:
        display = ":" + xvfb.stdout.readline().strip()
        app.start(env={"DISPLAY": display})
        registry = app.data / "bg_groups.json"
        entries = wait_for(lambda: registry.exists() and json.loads(registry.read_text()), 60, message="a group")
        pgid = entries[0]["pgid"]
        xvfb.terminate()
        xvfb.wait(10)
        assert app.wait(15) == 0
        wait_for(lambda: process_gone(pgid), 10, message="the group to end")
        assert not registry.exists() or json.loads(registry.read_text()) == []
    finally:
        app.stop()
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


# ---- Reopen ----------------------------------------------------------------------------------

def test_second_launch_reopens_the_closed_window(launched):
    app = launched()
    window = app.wait_ready()
    keys(window, "ctrl+w")
    wait_for(lambda: window not in visible_windows(app.proc.pid), 10, message="the window to close")
    second = subprocess.run([str(app.executable)], env=app.env(), timeout=60, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    assert second.returncode == 0
    assert main_window(app.proc.pid, 10) == window
    app.wait_for_log("[Reopen] visible=false win=true isVisible=false", 10)


def test_the_window_frame_is_remembered_and_moved_from_the_earlier_key(launched, tmp_root):
    def size(window):
        geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).split())
        return int(geometry["WIDTH"]), int(geometry["HEIGHT"])

    def stored():
        return json.loads(App(tmp_root).settings_path().read_text())

    App(tmp_root).write_settings({"NSWindow Frame ZQMainWindow": [40, 30, 1000, 700]})
    app = launched()
    assert size(app.wait_ready()) == (1000, 700)
    wait_for(lambda: "NSWindow Frame ZQMainWindow" not in stored(), 10, message="the frame to move")
    assert stored()["MainWindowFrame"][2:] == [1000, 700]
    app.stop()

    app.start()  # the next launch reads the new key
    assert size(app.wait_ready()) == (1000, 700)
    assert "NSWindow Frame ZQMainWindow" not in stored()


# ---- Web view dialogs ------------------------------------------------------------------------

def test_script_dialogs_and_window_open(launched):
    app = launched()
    window = app.wait_ready()
    seq = app.send("alert('来自页面的提醒'); 'after alert'")
    alert = wait_for(lambda: windows_with_role(app.proc.pid, "zq-alert"), 10, message="the alert")[0]
    time.sleep(0.5)
    assert not [e for e in app.events("control") if e["data"]["seq"] == seq]  # the page waits
    keys(alert, "Return")  # 确定
    assert app.result(seq) == "after alert"

    shown = set(visible_windows(app.proc.pid))
    assert app.run_js("String(confirm('确定吗？'))") == "false"
    assert app.run_js("String(prompt('名字？', '默认'))") == "null"
    assert app.run_js("String(window.open('https://example.invalid/popup?a=1'))") == "null"
    assert set(visible_windows(app.proc.pid)) == shown
    app.wait_for_log("[Blocked] non-user window.open: https://example.invalid/popup?a=1", 10)


def test_long_alerts_fit_the_screen_and_their_button_can_be_clicked(launched):
    app = launched()
    app.wait_ready()
    screen_width, screen_height = map(int, xdotool("getdisplaygeometry").split())
    # Text without a break opportunity, and words that wrap into thousands of lines.
    for text in ("'…'.repeat(3000)", "'一段很长的提醒 words '.repeat(3000)"):
        seq = app.send(f"alert({text}); 'after alert'")
        alert = wait_for(lambda: windows_with_role(app.proc.pid, "zq-alert"), 10, message="the alert")[0]
        time.sleep(0.5)
        geometry = {k: int(v) for k, v in (part.split("=", 1) for part in
                                           xdotool("getwindowgeometry", "--shell", alert).split())}
        x, y, width, height = geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]
        assert 0 <= x and x + width <= screen_width and 0 <= y and y + height <= screen_height, (text, geometry)
        click(alert, width // 2, height - 20)  # the button row at the bottom
        assert app.result(seq, 10) == "after alert"
        wait_for(lambda: not windows_with_role(app.proc.pid, "zq-alert"), 10, message="the alert to close")


CLIPBOARD_READER = """
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
sys.stdout.write("<none>" if text is None else text)
"""


def test_a_1_mb_alert_without_break_points_is_shown_and_the_main_loop_keeps_answering(launched):
    """Base64-like text of 1 MiB: the alert comes up, and while it is up the host's main loop answers
    another program: the whole text, selected and copied in the alert, is read from the clipboard,
    which the host serves from its main loop. Then the alert's button ends it."""
    app = launched()
    app.wait_ready()
    unit = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    seq = app.send(f"alert('{unit}'.repeat(16384)); 'after alert'")
    # Generous guards: they only stop a host that froze (the old layout took minutes for this).
    alert = wait_for(lambda: windows_with_role(app.proc.pid, "zq-alert"), 30, message="the alert")[0]
    geometry = {k: int(v) for k, v in (part.split("=", 1) for part in
                                       xdotool("getwindowgeometry", "--shell", alert).split())}
    click(alert, geometry["WIDTH"] // 2, geometry["HEIGHT"] // 3)  # into the message
    keys(alert, "ctrl+a", "ctrl+c")
    out = subprocess.run([sys.executable, "-c", CLIPBOARD_READER], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert len(out.stdout) == len(unit) * 16384 and out.stdout == unit * 16384, out.stdout[:200]
    assert not [e for e in app.events("control") if e["data"]["seq"] == seq]  # the page still waits

    click(alert, geometry["WIDTH"] // 2, geometry["HEIGHT"] - 20)  # the button row at the bottom
    assert app.result(seq, 30) == "after alert"
    wait_for(lambda: not windows_with_role(app.proc.pid, "zq-alert"), 10, message="the alert to close")


def test_links_clicked_by_script_without_a_user_action_do_not_leave(launched, tmp_root):
    opened = install_recording_opener(tmp_root, ["x-scheme-handler/https"])
    app = launched(scriptLinks=True)
    app.wait_ready()
    for where in ("script-top", "script-frame"):
        app.wait_for_log(f"[Blocked] non-user window.open: https://example.invalid/{where}", 15)
    time.sleep(1)
    assert not opened.exists() or "script-" not in opened.read_text()
    link_log = app.data / "open_url_log.txt"
    assert not link_log.exists() or "script-" not in link_log.read_text()


def test_window_menu_lists_windows_in_the_order_they_were_opened(launched):
    app = launched()
    window = app.wait_ready()
    titles = ["面板一", "面板二"]
    for title in titles:
        app.run_js("zqTest.call('app.openWebPanel', {url: location.origin + '/plain.html', title: '%s'}); 'ok'"
                   % title)
        wait_for(lambda: [w for w in visible_windows(app.proc.pid)
                          if xdotool("getwindowname", w, check=False).strip() == title], 15,
                 message=f"the window {title}")
    # Listed oldest first, the active window marked.
    keys(window, "F10", "Right", "Right", "Right", pause=0.6)
    try:
        assert menu_entries(app.proc.pid, "窗口")[2:] == [(MAIN_TITLE, True), ("面板一", False), ("面板二", False)]
    finally:
        keys(window, "Escape", "Escape")
    # The window menu is the fourth; its list ends the menu, so Up from the top counts back from
    # the newest window.
    for ups, expected in ((1, "面板二"), (2, "面板一"), (3, MAIN_TITLE)):
        keys(window, "F10", "Right", "Right", "Right", *["Up"] * ups, "Return", pause=0.6)
        wait_for(lambda: xdotool("getwindowname", xdotool("getwindowfocus").strip(), check=False).strip() == expected,
                 10, message=f"{expected} to be chosen with {ups} Up")


def test_user_clicked_links_leave_through_the_guard(launched, tmp_root):
    opened = install_recording_opener(tmp_root, ["x-scheme-handler/https", "x-scheme-handler/zqtest"])
    app = launched()
    window = app.wait_ready()
    click(window, 850, 120)  # the target=_blank web link
    wait_for(lambda: opened.exists() and "https://example.invalid/blank?x=1" in opened.read_text(), 15,
             message="the web link to be opened")
    assert "https://example.invalid/blank?x=1" in (app.data / "open_url_log.txt").read_text()
    click(window, 850, 350)  # the same kind of link with a scheme of its own
    app.wait_for_log("[Blocked] link scheme not allowed: zqtest:blocked-link", 10)
    time.sleep(1)
    assert opened.read_text().splitlines() == ["https://example.invalid/blank?x=1"]
    assert "zqtest" not in (app.data / "open_url_log.txt").read_text()


def choose_in_panel(app, typed):
    panel = wait_for(lambda: windows_with_role(app.proc.pid, "zq-file-panel"), 15, message="the file panel")[0]
    xdotool("windowfocus", "--sync", panel)
    time.sleep(0.5)
    for step in typed:
        if step.startswith("key:"):
            xdotool("key", "--clearmodifiers", step[4:])
        else:
            # The location field first, so that no typed character goes to the file list while
            # the field is still appearing.
            xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.5)
            xdotool("type", "--delay", "30", step)
        time.sleep(0.6)
    wait_for(lambda: not windows_with_role(app.proc.pid, "zq-file-panel"), 15, message="the panel to close")


def test_file_inputs_are_served_by_the_panel(launched, tmp_root):
    picks = tmp_root / "picks"
    (picks / "folder").mkdir(parents=True)
    for name in ("a.txt", "b.txt"):
        (picks / name).write_text(name)
    app = launched()
    window = app.wait_ready()

    click(window, 300, 120)  # the single file input
    choose_in_panel(app, [str(picks / "a.txt"), "key:Return"])
    assert app.wait_event("files") == {"id": "single", "names": ["a.txt"]}

    click(window, 300, 350)  # the multiple file input: the folder's two files
    choose_in_panel(app, [str(picks) + "/", "key:Return", "key:shift+Down", "key:Return"])
    chosen = app.wait_event("files", lambda d: d["id"] == "multi")
    assert sorted(chosen["names"]) == ["a.txt", "b.txt"]

    # A folder does not satisfy the input (confirming it opens it); cancelled, the input receives
    # nothing.
    click(window, 300, 120)
    choose_in_panel(app, [str(picks / "folder"), "key:Return", "key:Escape"])
    time.sleep(1)
    assert len(app.events("files")) == 2
