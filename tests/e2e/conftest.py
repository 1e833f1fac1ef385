"""End-to-end fixtures: run the built bundle (or a copy with other resources) with HOME and XDG_*
in a temporary folder, and read what it leaves behind (log, self-test files, settings); and what
several test files share: a foreign server's page, the listeners of a port, notification services
on the session bus and the connection refuser of the page-serving ladder."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

BUNDLE = Path(os.environ.get("ZQ_BUNDLE", Path(__file__).resolve().parents[2] / "build" / "bundle"))
EXECUTABLE_NAME = "Zoqen人工智能"
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
BRIDGE_CLIENT = FIXTURES / "shared" / "bridge_client.js"
PAGE_PORTS = range(8898, 8908)


def wait_for(predicate, timeout=30.0, interval=0.1, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {message}")


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # TIME_WAIT left by a test is fine
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def make_bundle(root, resources=None, info=None, media=True):
    """A bundle of our own: a copy of the executable and its modules (without the media module when
    `media` is false; the image decoder is always there) plus the given resource folder. A fixture folder gets the fixture pages'
    bridge client next to its page, for http and file:// alike."""
    bundle = Path(root) / "Test.bundle"
    (bundle / "bin").mkdir(parents=True)
    shutil.copy2(BUNDLE / "bin" / EXECUTABLE_NAME, bundle / "bin" / EXECUTABLE_NAME)
    if media:
        shutil.copytree(BUNDLE / "lib", bundle / "lib")
    else:
        (bundle / "lib").mkdir()
        shutil.copy2(BUNDLE / "lib" / "zq-image-decode", bundle / "lib" / "zq-image-decode")
    shutil.copytree(resources or (BUNDLE / "Resources"), bundle / "Resources")
    if resources:
        shutil.copy2(BRIDGE_CLIENT, bundle / "Resources" / BRIDGE_CLIENT.name)
    (bundle / "Info.json").write_text(json.dumps(info or json.loads((BUNDLE / "Info.json").read_text())))
    return bundle


class App:
    """One launch of the application with its own home and XDG folders."""

    def __init__(self, home_root, bundle=BUNDLE):
        self.root = Path(home_root)
        self.bundle = Path(bundle)
        for name in ("home", "config", "data", "cache", "run"):
            (self.root / name).mkdir(exist_ok=True)
        os.chmod(self.root / "run", 0o700)
        self.proc = None

    @property
    def executable(self):
        return self.bundle / "bin" / EXECUTABLE_NAME

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({
            "HOME": str(self.root / "home"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "run"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        for key in ("ZQ_UI_EVAL", "ZQ_UI_EVAL_DELAY", "ZQ_UI_HASH", "ZQ_UI_EXIT", "ZQ_VERBOSE_BRIDGE"):
            env.pop(key, None)
        env.update(extra or {})
        return env

    def start(self, *args, env=None):
        self.proc = subprocess.Popen([str(self.executable), *args], env=self.env(env),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return self.proc

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    @property
    def log_path(self):
        return self.root / "cache" / "MacBrambix_Temp" / "bridge_errors.log"

    def log(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=30):
        wait_for(lambda: text in self.log(), timeout, message=f"log line {text!r}")
        return self.log()

    def settings_path(self):
        return self.root / "config" / "ZoqenAI" / "settings.json"

    def write_settings(self, values):
        self.settings_path().parent.mkdir(parents=True, exist_ok=True)
        self.settings_path().write_text(json.dumps(values))

    def run_ui_eval(self, script, *args, delay="6", hash_=None, timeout=60, env=None):
        """Launch with ZQ_UI_EVAL and ZQ_UI_EXIT=1; returns the parsed /tmp/zq_ui_eval.json."""
        result_file = Path("/tmp/zq_ui_eval.json")
        if result_file.exists():
            result_file.unlink()
        script_path = self.root / "eval.js"
        script_path.write_text(script)
        extra = {"ZQ_UI_EVAL": str(script_path), "ZQ_UI_EVAL_DELAY": delay, "ZQ_UI_EXIT": "1"}
        if hash_ is not None:
            extra["ZQ_UI_HASH"] = hash_
        extra.update(env or {})
        self.start(*args, env=extra)
        assert self.wait(timeout) == 0
        return json.loads(result_file.read_text())


@pytest.fixture
def tmp_root():
    root = tempfile.mkdtemp(prefix="zqe2e.")
    yield Path(root)
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def app(tmp_root):
    instance = App(tmp_root)
    yield instance
    instance.stop()


@pytest.fixture(autouse=True)
def page_ports_free():
    """The page-serving ports must be free before and after every test."""
    wait_for(lambda: all(port_is_free(p) for p in PAGE_PORTS), 15, message="page ports to be free")
    yield


def eval_result(outcome):
    """The tester script's JSON text result, parsed."""
    assert "error" not in outcome, outcome
    return json.loads(outcome["result"])


class ForeignPage(BaseHTTPRequestHandler):
    """Another program's server on a port: answers every GET with a page of its own."""

    def do_GET(self):
        body = b"<html><body>foreign page</body></html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def listeners(port):
    """(pid, command) of the processes listening on a loopback port. The kernel cuts a command name
    at 15 bytes, which can split a character of the app's name: such bytes are replaced."""
    out = subprocess.run(["/usr/bin/lsof", "-nP", f"-iTCP:{port}", "-sTCP:LISTEN", "-Fpc"],
                         capture_output=True, text=True, errors="replace").stdout
    found, pid = [], None
    for line in out.splitlines():
        if line.startswith("p"):
            pid = int(line[1:])
        elif line.startswith("c") and pid is not None:
            found.append((pid, line[1:]))
    return found


def bus_name_owned(name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                         capture_output=True, text=True)
    return "boolean true" in out.stdout


@pytest.fixture
def session_services(tmp_root):
    """dunst on the test's session bus and a monitor of what reaches it."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("dunst"):
        pytest.skip("needs a D-Bus session (dbus-run-session) and dunst")
    procs = []
    monitor_log = tmp_root / "dbus-monitor.txt"
    with open(monitor_log, "wb") as out:
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
             "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
            stdout=out, stderr=subprocess.DEVNULL)
    procs.append(monitor)
    if not bus_name_owned("org.freedesktop.Notifications"):
        procs.append(subprocess.Popen(["dunst"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: bus_name_owned("org.freedesktop.Notifications"), 10, message="dunst on the bus")
    # The bus takes the monitor's own name back once it has become a monitor: from then on it listens.
    wait_for(lambda: "member=NameLost" in monitor_log.read_text(errors="replace"), 10, message="the monitor to listen")
    yield monitor_log
    for proc in procs:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def refuse_library(tmp_path_factory):
    """A library that, preloaded into a launch, makes the web engine's network process (and nothing
    else) refuse the first ZQ_E2E_REFUSED_SERVERS page servers it meets."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "a C compiler is needed to build the connection refuser"
    library = tmp_path_factory.mktemp("refuse") / "refuse_connect.so"
    source = FIXTURES / "ladder" / "refuse_connect.c"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True)
    return library
