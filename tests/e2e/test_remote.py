"""The phone server end to end: the remote self-tests, pairing and every route over loopback, page
commands reaching the demo UI, the event stream fed by the snapshot poll, a real browser on the demo
phone page, and load and abuse within bounds.

Two launches serve the whole module, one after the other: `--remote-selftest` (the server without a
web view, 20 s) and a normal start where `--remote-selftest-ui` clicks the page's button that opens
the phone connection (at 12 s). Every client here connects to 127.0.0.1 only.
"""
import base64
import concurrent.futures
import errno
import http.client
import json
import os
import random
import re
import resource
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import PAGE_PORTS, App, port_is_free, wait_for

PHONE_PORTS = range(43128, 43138)
HERE = Path(__file__).resolve().parent
BROWSER_DIR = HERE / "browser"
SELFTEST_SNAPSHOT = '{"text":"selftest","running":false,"approval":false,"ts":0}'
GREETING = '助手：你好！在下方输入任务开始对话；包含"审批"的任务会先请你确认。'
UNAUTHORISED = {"ok": False, "error": "未配对或授权失效"}
CONNECTION_LIMIT = 64
EVENT_STREAM_LIMIT = 32  # of the connections; the rest stay for requests
STREAMS_BUSY = {"ok": False, "error": "实时连接已满，请稍后重试"}


@pytest.fixture(autouse=True)
def page_ports_free():
    """This module keeps one application running across its tests: the ports are checked around
    each launch instead of around each test."""
    yield


def wait_until_idle():
    """Page and phone ports free: no other application run (another test session) is in the way."""
    wait_for(lambda: all(port_is_free(p) for p in [*PAGE_PORTS, *PHONE_PORTS]), 180, 0.5,
             "page and phone ports to be free")


# --- clients ------------------------------------------------------------------------------------

class Phone:
    """Plain HTTP requests to the phone server; one connection per request, as the server wants."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, token=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = dict(headers or {})
        if token is not None:
            all_headers["X-ZQ-Token"] = token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body, ensure_ascii=False).encode()
            all_headers.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, token=None, **kw):
        status, _, data = self.request(method, path, body, token, **kw)
        return status, json.loads(data)

    def state(self, token):
        status, _, data = self.request("GET", "/api/state", token=token)
        assert status == 200, data
        return json.loads(data)

    def code(self):
        status, info = self.json("GET", "/api/pair-info")
        assert status == 200 and re.fullmatch(r"\d{6}", info["code"]), info
        return info["code"]

    def pair(self, name):
        status, reply = self.json("POST", "/api/pair", {"code": self.code(), "name": name})
        assert status == 200 and reply["ok"], reply
        return reply["token"], reply["device"]

    def served(self, method, path, token=None, deadline=None):
        """The first answer, asking again (as a phone does) while connections are turned away."""
        while True:
            try:
                return self.request(method, path, token=token, timeout=15)
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                if deadline is not None and time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


class EventStream:
    """A raw /api/events connection that parses "data: <json>\\n\\n" events."""

    def __init__(self, port, token, connect_timeout=5, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=connect_timeout,
                                             source_address=(source, 0))
        self.sock.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.buffer = b""
        self.head = None
        self.ended = False
        self.events = []

    def _fill(self, timeout):
        if self.ended:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionError, socket.timeout):
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        self.buffer += chunk
        return True

    def _parse(self):
        if self.head is None and b"\r\n\r\n" in self.buffer:
            head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            self.head = head.decode()
        while self.head is not None and b"\n\n" in self.buffer:
            raw, self.buffer = self.buffer.split(b"\n\n", 1)
            assert raw.startswith(b"data: "), raw
            self.events.append((time.monotonic(), json.loads(raw[6:].decode())))

    def pump(self, timeout):
        """Reads what arrives within `timeout`; returns when nothing more is there."""
        end = time.monotonic() + timeout
        while self._fill(end - time.monotonic()):
            self._parse()
        self._parse()

    def wait_for(self, predicate, timeout=8.0):
        end = time.monotonic() + timeout
        seen = 0
        while True:
            for _, event in self.events[seen:]:
                if predicate(event):
                    return event
            seen = len(self.events)
            left = end - time.monotonic()
            if left <= 0 or self.ended:
                raise AssertionError(f"no matching event in {timeout}s; last: {self.events[-3:]}, ended={self.ended}")
            self._fill(min(left, 0.5))
            self._parse()

    def wait_count(self, count, timeout=30.0):
        """Waits until `count` events have come in all."""
        end = time.monotonic() + timeout
        while len(self.events) < count:
            left = end - time.monotonic()
            if left <= 0 or self.ended:
                raise AssertionError(f"{len(self.events)} of {count} events in {timeout}s, ended={self.ended}")
            self._fill(min(left, 0.5))
            self._parse()

    def wait_end(self, timeout):
        end = time.monotonic() + timeout
        while not self.ended and time.monotonic() < end:
            self._fill(end - time.monotonic())
            self._parse()
        return self.ended

    def close(self):
        self.sock.close()


def pump_all(streams, done, timeout):
    """Reads every stream as data arrives until done() holds or the time is up."""
    end = time.monotonic() + timeout
    while not done():
        live = {s.sock.fileno(): s for s in streams if not s.ended}
        left = end - time.monotonic()
        if left <= 0 or not live:
            return
        ready, _, _ = select.select(list(live), [], [], min(left, 0.2))
        for fd in ready:
            live[fd]._fill(0)
            live[fd]._parse()


def snapshot_with(text):
    return lambda event: text in event.get("text", "")


def decode_qr(data_url, folder):
    prefix = "data:image/png;base64,"
    assert data_url.startswith(prefix)
    png = Path(folder) / "qr.png"
    png.write_bytes(base64.b64decode(data_url[len(prefix):]))
    out = subprocess.run(["zbarimg", "--raw", "-q", str(png)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def assert_status_dictionary(status, has_web_view):
    assert status["ok"] is True and status["running"] is True
    assert status["port"] in PHONE_PORTS
    assert status["url"] == f"http://{status['ip']}:{status['port']}/remote"
    assert re.fullmatch(r"\d{6}", status["code"])
    assert 290 <= status["expiresIn"] <= 300
    assert status["lanOnly"] is True
    assert status["hasWebView"] is has_web_view
    assert set(status) == {"ok", "running", "port", "ip", "url", "code", "expiresIn", "qr", "devices",
                           "lanOnly", "hasWebView"}


def raw_exchange(port, payload, half_close=True, wait=3.0):
    """Sends raw bytes and returns whatever comes back before the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(payload)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading: it has given up on this request
        except OSError as e:
            if e.errno != errno.ENOTCONN:
                raise
            # the server already ended the connection before the half-close
        received = b""
        end = time.monotonic() + wait
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], end - time.monotonic())
            if not ready:
                raise AssertionError(f"connection still open after {wait}s: {payload[:60]!r}")
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


# --- the phone-server self-test -----------------------------------------------------------------

@pytest.fixture(scope="module")
def selftest():
    wait_until_idle()
    result = Path("/tmp/zq_remote_selftest.json")
    result.unlink(missing_ok=True)
    root = Path(tempfile.mkdtemp(prefix="zqe2e.remote."))
    app = App(root)
    started = time.monotonic()
    proc = app.start("--remote-selftest")
    ready, _, _ = select.select([proc.stdout], [], [], 15)
    assert ready, "no status line on standard output"
    line = proc.stdout.readline().decode()
    status = json.loads(line)
    yield SimpleNamespace(app=app, started=started, line=line, status=status, phone=Phone(status["port"]), root=root)
    app.stop()
    shutil.rmtree(root, ignore_errors=True)


def test_selftest_records_and_prints_the_status(selftest):
    status = selftest.status
    assert_status_dictionary(status, has_web_view=False)
    assert status["devices"] == []
    result = Path("/tmp/zq_remote_selftest.json")
    assert selftest.line == result.read_text() + "\n"
    assert (result.stat().st_mode & 0o777) == 0o600
    assert decode_qr(status["qr"], selftest.root) == status["url"] + "?c=" + status["code"]
    record = Path("/tmp/zq_remote_start.log")
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] remote start webViewNil=true\n", record.read_text())
    assert (record.stat().st_mode & 0o777) == 0o600


def test_selftest_serves_its_snapshot_and_refuses_page_commands(selftest):
    phone = selftest.phone
    token, _ = phone.pair("selftest phone")
    status, content_type, body = phone.request("GET", "/api/state", token=token)
    assert (status, body.decode()) == (200, SELFTEST_SNAPSHOT)
    assert content_type == "application/json; charset=utf-8"
    stream = EventStream(phone.port, token)
    try:
        first = stream.wait_for(lambda e: True, 5)
        assert stream.head.startswith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8")
        assert json.dumps(first, separators=(",", ":"), ensure_ascii=False) == SELFTEST_SNAPSHOT
    finally:
        stream.close()
    # Without a web view no page command can run.
    assert phone.json("POST", "/api/send", {"text": "hi"}, token) == \
        (503, {"ok": False, "error": "电脑端未响应（可能已锁屏/关闭），请重试"})
    assert phone.json("POST", "/api/stop", {}, token) == (503, {"ok": False, "error": "电脑端未就绪"})
    assert phone.json("POST", "/api/approve", {"decision": "yes"}, token) == \
        (503, {"ok": False, "error": "电脑端未就绪或审批已结束"})


def test_wrong_codes_never_pair_and_keep_the_lockout(selftest):
    phone = selftest.phone
    code = int(phone.code())
    wrong = f"{(code + 1) % 1000000:06d}"
    replies = []
    lock = threading.Lock()

    def guesser(n):
        for _ in range(n):
            status, reply = phone.json("POST", "/api/pair", {"code": wrong, "name": "guesser"})
            with lock:
                replies.append((status, reply))

    threads = [threading.Thread(target=guesser, args=(25,)) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(replies) == 400
    assert all(status == 200 and reply["ok"] is False and "token" not in reply for status, reply in replies)
    errors = [reply["error"] for _, reply in replies]
    assert sorted(e for e in errors if e.startswith("配对码错误")) == [f"配对码错误（还可尝试 {n} 次）" for n in (1, 2, 3, 4)]
    assert errors.count("配对尝试过多，已锁定 45 秒；请稍后再试") == 1
    waits = [e for e in errors if e.startswith("配对尝试过多，请 ")]
    assert len(waits) == 395
    assert all(re.fullmatch(r"配对尝试过多，请 ([1-9]|[1-3]\d|4[0-5]) 秒后再试", e) for e in waits)
    # The code drawn at the lock-out does not lift it: even the right code is refused now.
    status, reply = phone.json("POST", "/api/pair", {"code": phone.code(), "name": "right code"})
    assert reply["ok"] is False and reply["error"].startswith("配对尝试过多，请 ")


MALFORMED = {
    "no blank line": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
    "70,000-byte head": b"GET /health HTTP/1.1\r\nX-Long: " + b"a" * 70000,
    "negative length": b"GET /health HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello",
    "length beyond 64 bits": b"GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
    "largest length, body never sent": b"GET /health HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nabc",
    "method only": b"GET\r\n\r\n",
    "head not UTF-8": b"GET /health HTTP/1.1\r\nX: \xff\xfe\r\n\r\n",
    "NUL bytes": b"GET /he\x00alth HTTP/1.1\r\n\r\n",
}


def test_malformed_requests_never_crash_the_host(selftest):
    phone, port = selftest.phone, selftest.phone.port
    for name, payload in MALFORMED.items():
        answer = raw_exchange(port, payload)
        if name == "length beyond 64 bits":
            # Not a number: no body, and the request is served as soon as its head is complete.
            assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b'{"ok":true,"running":true}'), answer
        elif name == "NUL bytes":
            assert answer.startswith(b"HTTP/1.1 404 Not Found\r\n"), answer
        else:
            assert answer == b"", (name, answer)
    # A 70,000-byte head with the connection left open: dropped after 8 reads, not held.
    assert raw_exchange(port, b"GET / HTTP/1.1\r\nX: " + b"b" * 70000, half_close=False) == b""
    # A browser led here through a rebound name is refused.
    assert raw_exchange(port, b"GET /health HTTP/1.1\r\nHost: evil.example:43128\r\n\r\n").startswith(b"HTTP/1.1 403 Error\r\n")
    rng = random.Random(20240501)
    for i in range(200):
        blob = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000)))
        if i % 4 == 0:
            blob = blob[:100] + b"\r\n\r\n" + blob[100:]
        raw_exchange(port, blob)
    assert selftest.app.proc.poll() is None
    assert phone.json("GET", "/health") == (200, {"ok": True, "running": True})


def test_selftest_quits_after_about_20_seconds(selftest):
    # It quits by itself, not before its 20 s (the wait is only a guard against a hang).
    assert selftest.app.wait(200) == 0
    elapsed = time.monotonic() - selftest.started
    assert elapsed >= 19.5, elapsed
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", selftest.status["port"]), timeout=2).close()


# --- the application with its page --------------------------------------------------------------

REPLY_READER = """
var w = f.contentWindow;
return JSON.stringify({hash: w.location.hash, reply: (w.__zqRemoteReplies || {}).remoteStart || null});
"""


@pytest.fixture(scope="module")
def desk():
    """The application with the demo UI, whose settings button has opened the phone connection."""
    wait_until_idle()
    files = {name: Path(f"/tmp/{name}.json") for name in ("zq_remote_ui", "zq_remote_debug", "zq_ui_eval")}
    for path in files.values():
        path.unlink(missing_ok=True)
    root = Path(tempfile.mkdtemp(prefix="zqe2e.remote."))
    (root / "reply.js").write_text(REPLY_READER)
    app = App(root)
    app.start("--remote-selftest-ui", env={"ZQ_UI_EVAL": str(root / "reply.js"), "ZQ_UI_EVAL_DELAY": "13.5"})
    try:
        wait_for(lambda: all(p.exists() for p in files.values()), 40, 0.2, "the remote UI self-test files")
        time.sleep(0.2)  # written atomically; let the last one settle
        status = json.loads(files["zq_remote_ui"].read_text())
        debug = json.loads(files["zq_remote_debug"].read_text())
        page = json.loads(json.loads(files["zq_ui_eval"].read_text())["result"])
        yield SimpleNamespace(app=app, root=root, status=status, debug=debug, page=page, phone=Phone(status["port"]),
                              port=status["port"])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def phone_token(desk):
    token, _ = desk.phone.pair("pytest phone")
    return token


def test_the_page_button_starts_the_server_with_a_code_and_qr(desk):
    assert json.loads(desk.debug["result"]) == {"frame": True, "hs": "function", "nb": "object", "rs": True,
                                                "url": "http://127.0.0.1:8898/brambix.html", "fwbtn": True}
    assert desk.debug["error"] == ""
    assert desk.page["hash"] == "#/settings"
    reply = desk.page["reply"]
    assert re.fullmatch(r"r[0-9a-z]+-\d+", reply["id"]) and "error" not in reply
    started = reply["data"]
    assert_status_dictionary(started, has_web_view=True)
    assert decode_qr(started["qr"], desk.root) == started["url"] + "?c=" + started["code"]
    # The status written at 15 s describes the same server.
    assert_status_dictionary(desk.status, has_web_view=True)
    assert (desk.status["port"], desk.status["code"]) == (started["port"], started["code"])
    assert "webViewNil=false" in Path("/tmp/zq_remote_start.log").read_text()


def test_pairing_over_loopback(desk):
    phone = desk.phone
    status, info = phone.json("GET", "/api/pair-info")
    assert status == 200 and info["hasWebView"] is True and info["running"] is True
    assert decode_qr(info["qr"], desk.root) == info["url"] + "?c=" + info["code"]
    code = info["code"]
    assert phone.json("POST", "/api/pair", {"code": code[1:], "name": "dropped zero"})[1] == \
        {"ok": False, "error": "配对码错误（还可尝试 4 次）"}
    status, reply = phone.json("POST", "/api/pair", {"code": code, "name": "名" * 50})
    assert status == 200 and reply["ok"] is True
    assert re.fullmatch(r"[0-9a-f]{64}", reply["token"]) and reply["token"] == reply["device"]["token"]
    assert reply["device"]["name"] == "名" * 40
    # Single use: the same code is now wrong, and a fresh one is shown.
    assert phone.json("POST", "/api/pair", {"code": code})[1]["error"].startswith("配对码错误")
    assert phone.code() != code
    status, listing = phone.json("GET", "/api/devices", token=reply["token"])
    assert status == 200 and listing["ok"] is True
    assert [d["name"] for d in listing["devices"]].count("名" * 40) == 1
    assert all(set(d) == {"id", "name", "createdAt", "lastSeenAt"} for d in listing["devices"])


def test_every_route_with_good_and_bad_tokens(desk, phone_token):
    phone = desk.phone
    good = phone_token
    status, content_type, page = phone.request("GET", "/remote?c=123456")
    assert status == 200 and content_type == "text/html; charset=utf-8"
    assert page == (desk.app.bundle / "Resources" / "ui" / "remote.html").read_bytes()
    for path in ("/", "/remote.html"):
        assert phone.request("GET", path)[2] == page
    for method in ("HEAD", "POST"):
        status, content_type, body = phone.request(method, "/", body=b"" if method == "POST" else None)
        assert (status, content_type) == (404, "text/plain") and body in (b"404", b"")
    assert phone.json("GET", "/health") == (200, {"ok": True, "running": True})
    assert phone.request("GET", "/nowhere")[::2] == (404, b"404")
    status, reply = phone.json("POST", "/api/pair", b"not json")  # no code: a wrong one
    assert status == 200 and reply["ok"] is False and reply["error"].startswith("配对码错误（还可尝试 ")

    routes = [("GET", "/api/state", None), ("POST", "/api/send", {"text": "x"}), ("POST", "/api/stop", {}),
              ("POST", "/api/approve", {"decision": "yes"}), ("GET", "/api/devices", None),
              ("POST", "/api/revoke", {"id": "none"}), ("GET", "/api/unknown", None), ("GET", "/api/pair", None),
              ("GET", "/api/events", None)]
    bad_tokens = {"missing": None, "empty": "", "never issued": "0" * 64, "upper-cased": good.upper()}
    for method, path, body in routes:
        for label, token in bad_tokens.items():
            status, reply = phone.json(method, path, body, token)
            assert (status, reply) == (401, UNAUTHORISED), (path, label)
        # A wrong token in the query wins over the right one in the header.
        assert phone.json(method, path + "?token=" + "1" * 64, body, good) == (401, UNAUTHORISED), path
    # The token is accepted from the query, the header and the body.
    assert phone.request("GET", "/api/state?token=" + good)[0] == 200
    assert phone.request("GET", "/api/state", headers={"x-ZQ-token": good})[0] == 200
    assert phone.request("POST", "/api/devices", body={"token": good})[0] == 200
    # Good token, every API path.
    assert set(phone.state(good)) == {"text", "running", "approval", "approvalMsg", "approvalTitle", "ts"}
    assert phone.json("GET", "/api/unknown", token=good) == (404, {"ok": False, "error": "未知接口"})
    assert phone.json("GET", "/api/pair", token=good) == (404, {"ok": False, "error": "未知接口"})
    status, revoked = phone.json("POST", "/api/revoke", {"id": "no such device"}, good)
    assert status == 200 and revoked["running"] is True and revoked["hasWebView"] is True
    assert phone.json("POST", "/api/send", {"text": " \n\t\u3000 "}, good) == (200, {"ok": False, "error": "消息为空或超过 4000 字"})
    assert phone.json("POST", "/api/approve", {"decision": "yes"}, good) == \
        (503, {"ok": False, "error": "电脑端未就绪或审批已结束"})  # no prompt waits
    assert phone.json("POST", "/api/approve", {}, good)[0] == 400
    assert phone.json("POST", "/api/stop", {}, good) == (200, {"ok": True})


def test_the_conversation_is_followed_while_the_desktop_shows_settings(desk, phone_token):
    # Nothing has been sent yet and the UI frame still shows the settings (the self-test put it
    # there): the conversation is read all the same, without its buttons and times.
    snapshot = desk.phone.state(phone_token)
    assert snapshot["text"] == GREETING
    assert snapshot["running"] is False and snapshot["approval"] is False
    assert snapshot["approvalMsg"] == "" and snapshot["approvalTitle"] == ""
    # It is the page's, stamped by its clock, and the poll keeps it fresh: a snapshot taken after
    # this moment follows.
    asked = time.time()
    fresh = wait_for(lambda: (lambda s: s if s["ts"] / 1000 >= asked - 0.001 else None)(desk.phone.state(phone_token)),
                     30, 0.2, "a snapshot taken after the request")
    assert fresh["ts"] / 1000 <= time.time() + 0.001, fresh


def test_send_reaches_the_page_unchanged(desk, phone_token):
    phone = desk.phone
    texts = ['quote " and \' backslash \\ end', "</script><script>alert(1)</script>",
             "line\u2028separator\u2029paragraph", "多行\n第二行\t制表 😀"]
    for text in texts:
        assert phone.json("POST", "/api/send", {"text": text}, phone_token) == (200, {"ok": True})
        wait_for(lambda: ("你：" + text) in phone.state(phone_token)["text"], 5, 0.2, f"the page to show {text!r}")
    # The server trims the ends only.
    assert phone.json("POST", "/api/send", {"text": "\u2028 padded \n"}, phone_token) == (200, {"ok": True})
    wait_for(lambda: phone.state(phone_token)["text"].endswith("你：padded"), 5, 0.2, "the trimmed text")
    # 4,000 user-perceived characters pass (here 8,000 code points), 4,001 do not.
    assert phone.json("POST", "/api/send", {"text": "e\u0301" * 4000}, phone_token) == (200, {"ok": True})
    assert phone.json("POST", "/api/send", {"text": "字" * 4001}, phone_token) == \
        (200, {"ok": False, "error": "消息为空或超过 4000 字"})
    wait_for(lambda: ("你：" + "e\u0301" * 4000) in phone.state(phone_token)["text"], 5, 0.2, "the long text")


def test_stop_ends_the_running_task(desk, phone_token):
    phone = desk.phone
    assert phone.json("POST", "/api/send", {"text": "审批 等待停止"}, phone_token)[0] == 200
    wait_for(lambda: phone.state(phone_token)["running"], 5, 0.2, "the task to run")
    assert phone.json("POST", "/api/stop", {}, phone_token) == (200, {"ok": True})
    wait_for(lambda: phone.state(phone_token)["text"].endswith("你：审批 等待停止\n助手：任务已停止。"), 5, 0.2,
             "the stop to show")
    assert phone.state(phone_token)["running"] is False


def test_approve_and_refuse(desk, phone_token):
    phone = desk.phone
    for task, decision, outcome in [("请审批：部署 A", "yes", "已批准，任务完成。"), ("请审批：部署 B", " No ", "已拒绝，任务取消。"),
                                    ("please approve C", "REJECT", "已拒绝，任务取消。")]:
        assert phone.json("POST", "/api/send", {"text": task}, phone_token)[0] == 200
        snapshot = wait_for(lambda: (lambda s: s if s["approval"] else None)(phone.state(phone_token)), 5, 0.2,
                            "the prompt")
        assert snapshot["approvalTitle"] == "需要审批" and snapshot["approvalMsg"] == "助手请求执行：" + task
        assert snapshot["running"] is True
        if decision == "yes":
            # No decision, or one that is not a text, clicks nothing: the prompt still waits.
            for body in ({}, {"decision": False}, {"decision": ""}):
                status, reply = phone.json("POST", "/api/approve", body, phone_token)
                assert status == 400 and reply["ok"] is False
            time.sleep(1.2)
            assert phone.state(phone_token)["approval"] is True
        assert phone.json("POST", "/api/approve", {"decision": decision}, phone_token) == (200, {"ok": True})
        wait_for(lambda: phone.state(phone_token)["text"].endswith(f"你：{task}\n助手：{outcome}"), 5, 0.2, outcome)
        snapshot = phone.state(phone_token)
        assert snapshot["approval"] is False and snapshot["approvalMsg"] == "" and snapshot["running"] is False


def test_the_snapshot_poll_pushes_page_changes_to_the_stream(desk, phone_token):
    stream = EventStream(desk.port, phone_token)
    try:
        first = stream.wait_for(lambda e: True, 5)
        assert "text" in first and "heartbeat" not in first
        marker = f"poll-{time.monotonic_ns()}"
        assert desk.phone.json("POST", "/api/send", {"text": marker}, phone_token)[0] == 200
        sent = stream.wait_for(snapshot_with("你：" + marker))
        assert sent["running"] is True
        # The assistant's reply is a change of the page alone; it reaches the stream too.
        replied = stream.wait_for(snapshot_with("助手：已收到：" + marker))
        assert replied["running"] is False
        # The poll keeps running: every tick has a new time stamp, so every tick is pushed.
        count = len(stream.events)
        stream.wait_count(count + 2)
        fresh = [e for _, e in stream.events[count:]]
        assert len(fresh) >= 2
        stamps = [e["ts"] for e in fresh]
        assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
    finally:
        stream.close()


def test_revocation_ends_that_phones_stream_and_no_other(desk):
    phone = desk.phone
    token_a, device_a = phone.pair("phone A")
    token_b, device_b = phone.pair("phone B")
    stream_a, stream_b = EventStream(desk.port, token_a), EventStream(desk.port, token_b)
    try:
        stream_a.wait_for(lambda e: True, 5)
        stream_b.wait_for(lambda e: True, 5)
        status, reply = phone.json("POST", "/api/revoke", {"id": device_a["id"]}, token_b)
        revoked_at = time.monotonic()
        assert status == 200 and device_a["id"] not in [d["id"] for d in reply["devices"]]
        assert device_b["id"] in [d["id"] for d in reply["devices"]]
        # At the next push at the latest (the wait is only a guard against a hang).
        assert stream_a.wait_end(20), time.monotonic() - revoked_at
        count = len(stream_b.events)
        stream_b.wait_count(count + 1)
        assert not stream_b.ended
        assert phone.json("GET", "/api/state", token=token_a) == (401, UNAUTHORISED)
        assert phone.json("GET", "/api/events", token=token_a) == (401, UNAUTHORISED)
    finally:
        stream_a.close()
        stream_b.close()


def test_a_real_browser_pairs_follows_sends_and_answers(desk, tmp_path):
    assert Path("/usr/bin/chromium").exists(), "Debian's chromium is missing: run tools/install-deps.sh"
    assert (BROWSER_DIR / "node_modules" / "playwright-core").is_dir(), \
        "playwright-core is missing: run 'npm ci' in tests/e2e/browser (tools/test.sh does)"
    phone = desk.phone
    helper_token, _ = phone.pair("browser test helper")
    address = f"http://127.0.0.1:{desk.port}/remote?c={phone.code()}"
    # Chromium stays off the session bus: it would start portal and notification services there
    # that other tests watch.
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:")
    out = subprocess.run(["node", str(BROWSER_DIR / "phone_page.js"), address, helper_token, str(tmp_path)],
                         cwd=BROWSER_DIR, env=env, capture_output=True, text=True, timeout=150)
    assert out.stdout.strip(), out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["ok"], result
    assert result["steps"] == ["paired", "live update", "sent", "approval", "stop", "reload", "revoked", "wrong code"]
    assert result["addressAfterPairing"] == f"http://127.0.0.1:{desk.port}/remote"
    assert result["tokenKept"] and result["liveWithoutReload"] and result["messageBoxCleared"]
    assert result["markupShownAsText"] and result["runningShown"] and result["tokenForgotten"]
    assert result["approvalTitle"] == "需要审批"
    assert result["revokedNoticedMs"] < 5000
    assert result["pairMessage"] == "这台手机的配对已失效，请重新配对。"
    assert result["shortCodeMessage"] == "配对码是 6 位数字"
    assert [e for e in result["pageErrors"] if not e.startswith("console: Failed to load resource")] == []
    # The message typed on the phone is in the host page's conversation.
    assert ("你：" + result["phoneMessage"]) in phone.state(helper_token)["text"]


def in_parallel(make, count):
    """Opens connections from several threads: one after another they queue up behind the listen
    backlog of 16 and each overflow costs a one-second SYN retry."""
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        return list(pool.map(make, range(count)))


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))


def closed_without_answer(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def test_idle_connections_do_not_lock_out_a_paired_phone(desk, phone_token):
    """500 connections that never send a request, from the phone's own address. At most 64
    connections are handled at once (and at most 16 still sending their request from one address);
    the rest are closed at once; the held ones are dropped when their 10 s receive time-out ends, so
    a paired phone that keeps asking is served, at the latest once that time-out has freed places."""
    raise_descriptor_limit(4096)
    phone = desk.phone
    started = time.monotonic()
    idle = in_parallel(lambda _: socket.create_connection(("127.0.0.1", desk.port), timeout=10), 500)
    opened_after = time.monotonic() - started
    try:
        closed = lambda: [s for s in idle if select.select([s], [], [], 0)[0]]
        closed_at_once = wait_for(lambda: (lambda c: c if len(c) >= 500 - CONNECTION_LIMIT else None)(closed()), 30,
                                  0.1, "the connections beyond the limit to be closed")
        assert all(closed_without_answer(s) for s in closed_at_once)
        held = [s for s in idle if s not in closed_at_once]
        assert len(closed_at_once) < 500 and len(held) <= CONNECTION_LIMIT
        opened = started + opened_after
        # The deadline is only a guard against a lock-out: ten times the held ones' time-out.
        status, _, body = phone.served("GET", "/api/state", phone_token, deadline=opened + 100)
        served_after = time.monotonic() - opened
        assert status == 200 and json.loads(body)["text"], (served_after, opened_after, len(held))
        # The held connections were closed by the server without an answer.
        for s in held:
            assert select.select([s], [], [], 3)[0] and closed_without_answer(s)
    finally:
        for s in idle:
            s.close()
    assert desk.app.proc.poll() is None


def test_event_streams_take_their_share_and_requests_still_answer(desk, phone_token):
    """Open event streams take at most 32 of the 64 connections handled at once: of 68 streams asked
    for by 17 phones (4 each, the most one device may hold), 32 open and the rest are answered busy
    (or, while 64 connections are in hand, closed at once). With the streams' share full the
    phones' requests still answer at once, and every open stream receives a change."""
    raise_descriptor_limit(4096)
    phone = desk.phone
    wait_for_server_to_let_go(desk.port)
    phones = [(phone.pair(f"streaming {i}")[0], f"127.0.1.{i + 1}") for i in range(17)]
    streams = in_parallel(lambda i: EventStream(desk.port, phones[i % 17][0], connect_timeout=10,
                                                source=phones[i % 17][1]), 68)
    try:
        pump_all(streams, lambda: all(s.events or s.ended for s in streams), 8)
        opened = [s for s in streams if s.events]
        busy = [s for s in streams if s.head and s.head.startswith("HTTP/1.1 503 ")]
        unanswered = [s for s in streams if s.head is None]
        assert all(s.head.startswith("HTTP/1.1 200 OK") and not s.ended for s in opened)
        assert all(s.ended and json.loads(s.buffer) == STREAMS_BUSY for s in busy)
        assert all(s.ended and s.buffer == b"" for s in unanswered)
        assert len(opened) + len(busy) + len(unanswered) == 68
        assert EVENT_STREAM_LIMIT - 4 <= len(opened) <= EVENT_STREAM_LIMIT, len(opened)
        assert len(unanswered) <= 68 - CONNECTION_LIMIT
        # The phones' requests have room beside the streams: answered at the first attempt, while
        # every open stream stays open (each still receives the change below).
        assert phone.request("GET", "/health")[0] == 200
        marker = f"burst-{time.monotonic_ns()}"
        assert phone.json("POST", "/api/send", {"text": marker}, phone_token) == (200, {"ok": True})
        seen = lambda s: any(("你：" + marker) in e.get("text", "") for _, e in s.events)
        pump_all(opened, lambda: all(seen(s) for s in opened), 10)
        assert [s for s in opened if not seen(s)] == []
    finally:
        for s in streams:
            s.close()
    # Once the phones have gone the server serves again.
    status, _, _ = phone.served("GET", "/health", deadline=time.monotonic() + 10)
    assert status == 200
    assert desk.app.proc.poll() is None


def test_one_phone_holds_at_most_four_streams(desk, phone_token):
    """A phone that opens stream after stream (a page reloaded again and again) holds four: each
    further one replaces its oldest, and the other phones keep their streams and their places."""
    phone = desk.phone
    # The streams of earlier tests give their places back once the server has seen them go.
    def stream_with_room():
        stream = EventStream(desk.port, phone_token)
        stream.pump(1)
        if stream.events:
            return stream
        stream.close()
        return None
    other = wait_for(stream_with_room, 60, 0.2, "a place for a stream once earlier ones have gone")
    token, _ = phone.pair("reloading phone")
    streams = []
    try:
        other.wait_for(lambda e: True, 5)
        for _ in range(10):
            streams.append(EventStream(desk.port, token))
            streams[-1].wait_for(lambda e: True, 5)
        assert all(s.wait_end(5) for s in streams[:6])
        live = streams[6:]
        marker = f"reloads-{time.monotonic_ns()}"
        assert phone.json("POST", "/api/send", {"text": marker}, phone_token) == (200, {"ok": True})
        for s in [other, *live]:
            s.wait_for(snapshot_with("你：" + marker))
            assert not s.ended
    finally:
        other.close()
        for s in streams:
            s.close()


def test_silent_connections_from_one_host_leave_room_for_the_phones(desk, phone_token):
    """A host on the network opens 100 connections and never sends a request: it holds 16 of them,
    the rest are closed at once, and a phone on another address is served at once."""
    raise_descriptor_limit(4096)
    wait_for_server_to_let_go(desk.port)
    idle = in_parallel(lambda _: socket.create_connection(("127.0.0.1", desk.port), timeout=10,
                                                          source_address=("127.0.0.2", 0)), 100)
    try:
        closed = lambda: [s for s in idle if select.select([s], [], [], 0)[0]]
        closed_at_once = wait_for(lambda: (lambda c: c if len(idle) - len(c) <= 16 else None)(closed()), 30, 0.1,
                                  "the connections beyond the host's 16 to be closed")
        assert all(closed_without_answer(s) for s in closed_at_once)
        held = [s for s in idle if s not in closed_at_once]
        assert len(held) == 16
        status, _, body = desk.phone.request("GET", "/api/state", token=phone_token)
        assert status == 200 and json.loads(body)["text"]
        # Served while the host's 16 still hold their places (until their 10 s receive time-out).
        assert not any(select.select([s], [], [], 0)[0] for s in held)
    finally:
        for s in idle:
            s.close()


def stalled_stream(port, token):
    """An event stream whose phone stops reading. A small receive window and a LAN-sized segment
    (loopback's 64 KiB segments would let the server queue megabytes first) make it stall after a
    few snapshots, as a phone on Wi-Fi does."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return sock


def server_ends(port, client_ports):
    """(TCP state, bytes queued to send) of the server's end of each connection from client_ports."""
    ends = {}
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
        if local == port and remote in client_ports:
            ends[remote] = (int(fields[3], 16), int(fields[4].split(":")[0], 16))
    return ends


TCP_ESTABLISHED = 1
TCP_CLOSE_WAIT = 8


def wait_for_server_to_let_go(port):
    """Waits until the server holds no connection open: streams of earlier tests leave at the first
    push after their phone went."""
    def held():
        ends = []
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            state = int(fields[3], 16)
            if int(fields[1].split(":")[1], 16) == port and state in (TCP_ESTABLISHED, TCP_CLOSE_WAIT):
                ends.append(fields[2])
        return ends
    wait_for(lambda: not held(), 60, 0.1, "the streams of earlier tests to end")


def test_phones_that_stop_reading_never_hold_the_page(desk, phone_token):
    """16 phones whose streams stop reading while the page's snapshot is about 60 KB: the snapshot
    poll (on the main thread) never waits for them, so a phone's command still reaches the page and
    answers within its 1.5 s; the stalled phones are dropped."""
    phone = desk.phone
    for i in range(3):
        text = f"大{i}" + "字" * 3990
        assert phone.json("POST", "/api/send", {"text": text}, phone_token) == (200, {"ok": True})
        wait_for(lambda: phone.state(phone_token)["text"].endswith("助手：已收到：" + text), 10, 0.2, "the long reply")
    status, _, body = phone.request("GET", "/api/state", token=phone_token)
    assert len(body) > 55_000, len(body)

    tokens = [phone.pair(f"stops reading {i}")[0] for i in range(4)]
    stalled = [stalled_stream(desk.port, token) for token in tokens for _ in range(4)]
    ports = {s.getsockname()[1] for s in stalled}
    try:
        full = lambda: (lambda ends: len(ends) == 16 and all(queued > 16_000 for _, queued in ends.values()))(
            server_ends(desk.port, ports))
        wait_for(full, 15, 0.1, "the stalled phones' buffers to fill")
        answers = []
        end = time.monotonic() + 4.0
        while time.monotonic() < end:
            started = time.monotonic()
            status, reply = phone.json("POST", "/api/send", {"text": f"still here {len(answers)}"}, phone_token)
            answers.append((status, reply, round(time.monotonic() - started, 3)))
            time.sleep(0.25)
        # Each answered by the page within the command's own 1.5 s (a late page answers an error).
        assert all(status == 200 and reply == {"ok": True} for status, reply, _ in answers), answers
        # They really were stalled: each is dropped once a push has waited out its deadline.
        wait_for(lambda: all(state != TCP_ESTABLISHED for state, _ in server_ends(desk.port, ports).values()),
                 20, 0.2, "the stalled phones to be dropped")
    finally:
        for s in stalled:
            s.close()
    assert desk.app.proc.poll() is None
