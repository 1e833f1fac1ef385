"""The page-serving ladder in the real web view: a failed load moves the page one rung down to a
server that really serves it, and the file rung is bounded by the resource folder.

A load fails the way it does when the page server stops answering: a small library preloaded into
the launch makes the web engine's network process, and nothing else, refuse the first few page
servers it meets (ZQ_E2E_REFUSED_SERVERS), so the host's own probe still reaches the server it
verifies."""
import json
import os
import re
import select
import selectors
import signal
import socket
import threading
import time
from http.server import HTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

from conftest import FIXTURES, PAGE_PORTS, App, ForeignPage, listeners, make_bundle, wait_for

LADDER = FIXTURES / "ladder"


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def end_fallback_servers(resources):
    """Ruby and PHP servers of this resource folder that the launch left behind (a replaced rung
    keeps running until the next launch cleans it up)."""
    for port in PAGE_PORTS:
        for pid, _ in listeners(port):
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if str(resources).encode() in cmdline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def file_path(href):
    """The local path of a file address, whichever characters it escapes."""
    parts = urlsplit(href)
    return unquote(parts.path) if parts.scheme == "file" else href


def in_order(log, patterns):
    """Finds each pattern after the one before; returns the ports the patterns captured."""
    at, ports = 0, []
    for pattern in patterns:
        match = re.compile(pattern).search(log, at)
        assert match, f"{pattern!r} missing after position {at} in log:\n{log}"
        ports += [int(group) for group in match.groups()]
        at = match.end()
    return ports


class _Foreign(ForeignPage):
    """Another program's server answering the probe with 200; it records that it did."""
    requests = []

    def do_GET(self):
        _Foreign.requests.append(self.path)
        super().do_GET()


def refused_at(level):
    return re.escape(f"[WebView] 加载失败: Could not connect to 127.0.0.1: Connection refused 当前层级:{level}")


READY_ON_8903 = re.escape("[HTTP] Native原生服务就绪 端口:8903")
RUBY = re.escape("[HTTP] Ruby兜底 端口:") + r"(\d+)"
PHP = re.escape("[HTTP] PHP兜底 端口:") + r"(\d+)"
FILE = re.escape("[HTTP] 终极兜底: file://")
RELOAD = re.escape("[HTTP] 服务仍在，重新加载 端口:") + r"\d+"


def refused_twice_at(level):
    """A rung whose server still answers the host's probe gets the page once more before the
    ladder moves; the refusing web engine fails that load too."""
    return [refused_at(level), RELOAD, refused_at(level)]

# The in-process server starts on the saved port 8903, so the first free port, 8898, is left to
# the rungs below it. A rung's port may be a later one when its server starts slowly.
LADDER_CASES = [
    # (id, loads that fail (one per server), extra environment, foreign server's port,
    #  log lines in order, the program that finally serves the page; None for the file URL)
    ("level0-to-ruby", 1, {}, None, [READY_ON_8903, *refused_twice_at(0), RUBY], "ruby"),
    # Ruby cannot take 8898 from the foreign server, whose 200 does not count.
    ("foreign-server-never-trusted", 1, {}, 8898, [READY_ON_8903, *refused_twice_at(0), RUBY], "ruby"),
    # Ruby cannot start on any port; on 8903 the in-process server still answers, so the Ruby rung
    # records that port and loads it again. Its failure then brings PHP.
    ("ruby-cannot-start", 1, {"RUBYOPT": "-r/nonexistent/zq_broken_ruby"}, None,
     [READY_ON_8903, *refused_twice_at(0), re.escape("[HTTP] Ruby兜底 端口:8903"), *refused_twice_at(1), PHP], "php"),
    # Ruby keeps its port after its load failed; PHP never counts Ruby's answer as its own.
    ("level1-to-php", 2, {}, None, [READY_ON_8903, *refused_twice_at(0), RUBY, *refused_twice_at(1), PHP], "php"),
    ("level2-to-file", 3, {}, None,
     [READY_ON_8903, *refused_twice_at(0), RUBY, *refused_twice_at(1), PHP, refused_at(2), FILE], None),
]


@pytest.mark.parametrize("case", LADDER_CASES, ids=[c[0] for c in LADDER_CASES])
def test_a_failed_load_moves_the_page_one_rung_down(case, tmp_root, refuse_library):
    _, failing, extra_env, foreign_port, expected_log, server = case
    bundle = make_bundle(tmp_root, LADDER / "page")
    resources = bundle.resolve() / "Resources"
    app = App(tmp_root, bundle)
    app.write_settings({"bx_http_port": 8903})
    report = app.root / "data" / "ZoqenAI" / "ladder_page.json"
    foreign = None
    if foreign_port:
        _Foreign.requests = []
        foreign = HTTPServer(("127.0.0.1", foreign_port), _Foreign)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
    try:
        app.start(env={"LD_PRELOAD": str(refuse_library), "ZQ_E2E_REFUSED_SERVERS": str(failing), **extra_env})
        wait_for(report.exists, 90, message="the page to report through the bridge")
        page = json.loads(report.read_text())
        log = app.log()
        ports = in_order(log, expected_log)
        # (pid, command, parent pid) of what listens on the page's port now.
        serving = [] if server is None else [(pid, command, parent_of(pid)) for pid, command in listeners(ports[-1])]
    finally:
        app.stop()
        end_fallback_servers(resources)
        if foreign:
            foreign.shutdown()
            foreign.server_close()

    if server is None:
        assert file_path(page["href"]) == str(resources / "brambix.html")
    else:
        assert page["href"] == f"http://127.0.0.1:{ports[-1]}/brambix.html"
        # The rung's own server, a child of the host, served the page.
        assert len(serving) == 1 and serving[0][1].startswith(server), serving
        assert serving[0][2] == app.proc.pid
    if foreign_port:
        assert "/brambix.html" in _Foreign.requests  # it did answer the probe
        assert foreign_port not in ports
    # The refused loads of the rungs passed, and none after the page arrived.
    assert log.count("Connection refused 当前层级:") == sum(p.startswith(re.escape("[WebView]")) for p in expected_log)


class PortHolder:
    """Holds every page port and hangs up on whoever connects: nobody else can serve there and
    nothing answers. This is all a local process needs to force the file rung."""

    def __init__(self):
        self.sockets = []
        for port in PAGE_PORTS:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(16)
            self.sockets.append(s)
        self.selector = selectors.DefaultSelector()
        for s in self.sockets:
            self.selector.register(s, selectors.EVENT_READ)
        self.running = True
        self.thread = threading.Thread(target=self._hang_up, daemon=True)
        self.thread.start()

    def _hang_up(self):
        while self.running:
            for key, _ in self.selector.select(0.2):
                try:
                    conn, _ = key.fileobj.accept()
                    conn.close()
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


def test_the_file_rung_is_bounded_by_the_resource_folder(tmp_root):
    # Regex and URL characters in the path: the folder's bound must still be exact.
    bundle = make_bundle(tmp_root / "zq+ladder (1)$", LADDER / "filerung")
    resources = bundle.resolve() / "Resources"
    outside = bundle.resolve() / "Resources2"  # a sibling that shares the folder's name as a prefix
    markers = tmp_root / "markers"
    outside.mkdir()
    markers.mkdir()
    (outside / "secret.txt").write_text("SECRET")
    probe = (LADDER / "outside_probe.html").read_text().replace("@MARKERS@", str(markers))
    (outside / "evil.html").write_text(probe)
    (outside / "top.html").write_text(probe)
    (resources / "config.js").write_text("window.ZQ_TEST = " + json.dumps({"outside": outside.as_uri() + "/"}) + ";")
    data = tmp_root / "data" / "ZoqenAI"
    app = App(tmp_root, bundle)
    held = PortHolder()
    try:
        app.start()
        wait_for((data / "filerung_results.json").exists, 90, message="the file-rung page's results")
        results = json.loads((data / "filerung_results.json").read_text())
        try:
            wait_for((data / "filerung_after.json").exists, 15)
            after = json.loads((data / "filerung_after.json").read_text())
        except AssertionError:
            after = None  # the page was navigated away
        log = app.log()
    finally:
        app.stop()
        held.close()

    page = str(resources / "brambix.html")
    assert "[HTTP] 终极兜底: file://" in log
    assert file_path(results["href"]) == page
    # Nothing outside the folder reached the bridge, from a frame, through the page or at the top.
    assert sorted(p.name for p in markers.iterdir()) == []
    assert not any("SECRET" in m for m in results["frameMessages"]), results["frameMessages"]
    # The page reads its own folder and nothing outside it.
    assert results["readInside"] == {"fetch": "inside\n", "xhr": "inside\n"}
    assert results["readOutside"]["fetch"].startswith("ERR"), results["readOutside"]
    assert results["readOutside"]["xhr"].startswith("ERR"), results["readOutside"]
    # The page and a frame of its folder reach the bridge; the outside frame never loaded.
    assert results["own"]["success"] is True
    assert (data / "filerung_own.txt").read_text() == "own"
    assert (data / "filerung_inner.txt").read_text() == "inner"
    assert file_path(results["innerHref"]) == str(resources / "inner.html")
    assert not file_path(results["foreignHref"]).startswith(str(outside)), results["foreignHref"]
    # The top-level navigation to the outside file was refused: the page is still there.
    assert after is not None and file_path(after["href"]) == page, after


SILENT_PEERS = 70  # more than the page server keeps in service at once


def test_silent_connections_do_not_keep_the_page_from_reloading(tmp_root):
    bundle = make_bundle(tmp_root, LADDER / "reload")
    data = tmp_root / "data" / "ZoqenAI"
    app = App(tmp_root, bundle)
    silent = []
    try:
        app.start()
        wait_for((data / "reload_page_1.json").exists, 90, message="the first load's report")
        first = json.loads((data / "reload_page_1.json").read_text())
        port = urlsplit(first["href"]).port
        # Another local process opens connections to the page's port and never sends a byte.
        for _ in range(SILENT_PEERS):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            silent.append(s)
        time.sleep(1.0)
        (data / "reload_go.txt").write_text("go")
        asked = time.monotonic()
        wait_for((data / "reload_page_2.json").exists, 40, interval=0.02, message="the reload's report")
        waited = time.monotonic() - asked
        still_open = [s for s in silent if not select.select([s], [], [], 0)[0]]
        second = json.loads((data / "reload_page_2.json").read_text())
        log = app.log()
    finally:
        for s in silent:
            s.close()
        app.stop()

    assert "层级:0" in first["diagnosis"], first
    # The reload came from the same in-process server while silent peers still held connections
    # (they are dropped only at the receive time-out): it waited for none of them. The ladder stayed.
    assert second["href"] == first["href"], (second, log)
    assert still_open, (second["reloadMs"], waited)
    assert "层级:0" in second["diagnosis"], second
    assert "[WebView] 加载失败" not in log, log
    assert not re.search(RUBY, log) and not re.search(PHP, log), log
