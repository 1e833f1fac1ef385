"""Desktop actions through the real web view: open and reveal reach the user's default
applications (a recording opener here), the screen-capture permission on X11, and fetchText
against a loopback server, with its body limit, local files and data addresses."""
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from conftest import wait_for
from media_fixture import run_steps
from recording_opener import install_recording_opener

USER_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"
HTML_500 = "<html><body><h1>服务器错误</h1></body></html>"
ROUTES = {
    "/text": (200, "text/plain; charset=utf-8", "抓取的文本 fetched\n".encode(), 0),
    "/error": (500, "text/html", HTML_500.encode(), 0),
    "/binary": (200, "image/png", b"\x89PNG\r\n\x1a\n\x00\xff\xfe", 0),
    "/empty": (200, "text/plain", b"", 0),
    "/slow": (200, "text/plain", b"late", 3),
}
MAX_BODY = 32 << 20  # the host's body limit
TOO_LARGE = "resource exceeds maximum size"
STREAMS = {"/endless": None, "/huge": 400 << 20, "/past-limit": MAX_BODY + 1}  # bytes; None: chunked, endless


class FetchServer:
    """Answers ROUTES on loopback and keeps the User-Agent of every request."""

    def __init__(self):
        self.agents = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.agents.append(self.headers.get("User-Agent"))
                if self.path == "/moved":
                    self.send_response(301)
                    self.send_header("Location", "/text")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path in STREAMS:
                    return self.stream(STREAMS[self.path])
                status, kind, body, delay = ROUTES[self.path]
                time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up (time-out)

            def stream(self, size):
                """Filler bytes as fast as the client takes them, until `size` or it gives up."""
                self.protocol_version = "HTTP/1.1"
                self.close_connection = True
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Connection", "close")
                if size is None:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                block = b"a" * 65536
                sent = 0
                try:
                    while size is None or sent < size:
                        piece = block if size is None else block[:size - sent]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if size is None else piece)
                        sent += len(piece)
                except OSError:
                    pass  # the client gave up on the body

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_open_reveal_screen_and_fetch(tmp_root):
    opened = install_recording_opener(
        tmp_root, ["x-scheme-handler/https", "x-scheme-handler/http", "text/plain", "inode/directory"])
    home = tmp_root / "home"
    (home / "Documents").mkdir(parents=True)
    (home / "Documents" / "说明 a.txt").write_text("notes")
    server = FetchServer()
    base = server.base
    steps = [
        {"key": "openWeb", "action": "app.openFile", "params": {"path": "https://example.invalid/a?b=1"}},
        {"key": "openFile", "action": "app.openFile", "params": {"path": "~/Documents/说明 a.txt"}},
        {"key": "openBadWeb", "action": "app.openFile", "params": {"path": "http://[::1"}},
        {"key": "openMissing", "action": "app.openFile", "params": {}},
        {"key": "reveal", "action": "app.revealInFinder", "params": {"path": "~/Documents/说明 a.txt"}},
        {"key": "revealMissing", "action": "app.revealInFinder", "params": {"path": 3}},
        {"key": "perm", "action": "screen.perm"},
        {"key": "request", "action": "screen.request"},
        {"key": "text", "action": "app.fetchText", "params": {"url": base + "/text"}},
        {"key": "error", "action": "app.fetchText", "params": {"url": base + "/error"}},
        {"key": "binary", "action": "app.fetchText", "params": {"url": base + "/binary"}},
        {"key": "empty", "action": "app.fetchText", "params": {"url": base + "/empty"}},
        {"key": "moved", "action": "app.fetchText", "params": {"url": base + "/moved"}},
        {"key": "slow", "action": "app.fetchText", "params": {"url": base + "/slow", "timeoutMs": 500}},
        {"key": "badUrl", "action": "app.fetchText", "params": {"url": "not an address"}},
        {"key": "noUrl", "action": "app.fetchText", "params": {"timeoutMs": 500}},
    ]
    try:
        _, results = run_steps(tmp_root, steps)
    finally:
        server.close()
    R = results["replies"]

    for key in ("openWeb", "openFile", "reveal"):
        assert R[key]["data"] == {"success": True}, (key, R[key])
    assert R["openBadWeb"]["error"] == "URL 无效"
    assert R["openMissing"]["error"] == "缺少path"
    assert R["revealMissing"]["error"] == "缺少path"
    # No file manager on this session bus: reveal opens the enclosing folder.
    wait_for(lambda: opened.exists() and len(opened.read_text().splitlines()) >= 3, 15, message="the opener")
    # GIO hands local files over as paths.
    assert sorted(unquote(line).removeprefix("file://") for line in opened.read_text().splitlines()) == sorted([
        "https://example.invalid/a?b=1",
        f"{home}/Documents/说明 a.txt",
        f"{home}/Documents",
    ])

    assert R["perm"]["data"] == {"ok": True, "restartRequired": False}
    assert R["request"]["data"] == {"ok": True, "restartRequired": True}

    assert R["text"]["data"] == {"text": "抓取的文本 fetched\n", "status": 200}
    assert R["error"]["data"] == {"text": HTML_500, "status": 500}
    assert R["binary"]["error"] == "解码失败"
    assert R["empty"]["data"] == {"text": "", "status": 200}
    assert R["moved"]["data"] == {"text": "抓取的文本 fetched\n", "status": 200}
    assert R["slow"]["error"] == "The request timed out." and 900 <= R["slow"]["ms"] < 2800, R["slow"]
    assert R["badUrl"]["error"] == "URL 无效" and R["noUrl"]["error"] == "URL 无效"
    assert server.agents and all(agent == USER_AGENT for agent in server.agents), server.agents


def test_fetch_limits_files_and_data_addresses(tmp_root):
    server = FetchServer()
    base = server.base
    fifo = tmp_root / "pipe"
    os.mkfifo(fifo)
    steps = [
        {"key": "endless", "action": "app.fetchText", "params": {"url": base + "/endless", "timeoutMs": 10000}},
        {"key": "huge", "action": "app.fetchText", "params": {"url": base + "/huge", "timeoutMs": 10000}},
        {"key": "pastLimit", "action": "app.fetchText", "params": {"url": base + "/past-limit", "timeoutMs": 10000}},
        {"key": "fifo", "action": "app.fetchText", "params": {"url": f"file://{fifo}", "timeoutMs": 2000}},
        {"key": "zero", "action": "app.fetchText", "params": {"url": "file:///dev/zero", "timeoutMs": 2000}},
        {"key": "dataPercent", "action": "app.fetchText", "params": {"url": "data:,%E6%96%87%E6%9C%AC%20text"}},
        {"key": "dataBase64", "action": "app.fetchText",
         "params": {"url": "data:text/plain;charset=utf-8;base64,5paH5pysIHRleHQ="}},
        {"key": "dataBroken", "action": "app.fetchText", "params": {"url": "data:;base64,5paH*"}},
    ]
    try:
        _, results = run_steps(tmp_root, steps, timeout=90)
    finally:
        server.close()
    R = results["replies"]
    for key in ("endless", "huge", "pastLimit"):
        assert R[key]["error"] == TOO_LARGE and R[key]["ms"] < 8000, (key, R[key])
    for key in ("fifo", "zero"):
        assert "Operation not supported" in (R[key]["error"] or "") and R[key]["ms"] < 1500, (key, R[key])
    assert R["dataPercent"]["data"] == {"text": "文本 text", "status": 0}
    assert R["dataBase64"]["data"] == {"text": "文本 text", "status": 0}
    assert R["dataBroken"]["error"] == "cannot decode raw data"
