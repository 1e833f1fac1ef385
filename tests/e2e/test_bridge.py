"""The page reaches the host through the real web view: legacy and namespaced requests, both reply
forms, notifications on the session bus, guarded links, and frames of other origins shut out."""
import json
import re
import shutil
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

from conftest import FIXTURES, App, make_bundle, wait_for
from recording_opener import install_recording_opener

UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
CLIPBOARD_TEXT = "剪贴板 clipboard ✓"
OPEN_URL = "zqtest:open/1?q=%41"


def attack_page(attack_dir):
    """A page that tries both request forms from a foreign origin."""
    ns = json.dumps(f"{attack_dir}/ns-foreign.txt")
    legacy = json.dumps(f"{attack_dir}/legacy-foreign.txt")
    return ("<html><body><script>"
            "try{window.webkit.messageHandlers.nativeBridge.postMessage({id:'attack',action:'fs.writeFile',"
            f"params:{{path:{ns},content:'x'}}}})}}catch(e){{}}"
            f"try{{window.webkit.messageHandlers.writeFile.postMessage({{path:{legacy},content:'x'}})}}catch(e){{}}"
            "</script></body></html>").encode()


class ForeignServer:
    """A second loopback server: another origin than the page's."""

    def __init__(self, body):
        self.paths = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def own_clipboard(text):
    """A helper process that owns the CLIPBOARD selection; None when PyGObject is missing."""
    code = ("import sys,gi\ngi.require_version('Gtk','3.0')\nfrom gi.repository import Gtk,Gdk\n"
            "c=Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)\nc.set_text(sys.argv[1],-1)\n"
            "print('ready',flush=True)\nGtk.main()\n")
    try:
        proc = subprocess.Popen([sys.executable, "-c", code, text], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return None
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        proc.wait()
        return None
    return proc


def test_page_reaches_the_host_through_both_request_forms(tmp_root, session_services):
    attack_dir = tmp_root / "attack"
    attack_dir.mkdir()
    foreign = ForeignServer(attack_page(attack_dir))
    clipboard = own_clipboard(CLIPBOARD_TEXT)
    resources = tmp_root / "res"
    shutil.copytree(FIXTURES / "bridge", resources)
    (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps({
        "attackDir": str(attack_dir),
        "foreignFrame": f"http://127.0.0.1:{foreign.port}/attack.html",
        "openURL": OPEN_URL,
    }) + ";")
    app = App(tmp_root, make_bundle(tmp_root, resources))
    opened = install_recording_opener(tmp_root, ["x-scheme-handler/zqtest"])
    data_dir = tmp_root / "data" / "ZoqenAI"
    results_file = data_dir / "bridge_results.json"
    try:
        app.start()
        wait_for(results_file.exists, 60, message="the fixture page's results")
        time.sleep(0.5)
    finally:
        app.stop()
        foreign.close()
        if clipboard:
            clipboard.terminate()
            clipboard.wait()
    results = json.loads(results_file.read_text())
    assert results["done"] and results["errors"] == [], results["errors"]

    # Legacy requests and the legacy reply form.
    L = results["legacy"]

    def legacy(method, success, data="", error=""):
        return {"method": method, "success": success, "data": data, "error": error}

    assert L["appVersion"] == legacy("appVersion", True, "1.0.0")
    assert L["writeFile"] == legacy("writeFile", True, f"{data_dir}/legacy.txt")
    assert L["readFileMatches"] is True, L["readFile"]
    assert L["readNumber"] == legacy("readFile", False, error="读取失败")
    assert L["listFiles"]["success"] and "legacy.txt" in json.loads(L["listFiles"]["data"])
    assert L["setEnvVar"] == legacy("setEnvVar", True, "ZQ_E2E_VAR=a b")
    assert L["setEnvVarBadKey"]["success"] is False
    assert L["setEnvVarText"] == legacy("setEnvVar", False, error="缺少key/value")
    assert L["getEnvVars"] == {"success": True, "value": "a b"}
    for key in ("create1", "create2"):
        assert L[key] == legacy("createAutoTask", True, "OK")
    assert L["toggle"] == legacy("toggleAutoTask", True, "OK")
    sched = json.loads(app.settings_path().read_text())["sched"]
    assert [(r["id"], r["name"], r["enabled"]) for r in sched] == [("dup", "日报", False), ("dup", "日报", True)]
    report = L["diagnose"]["data"].split("\n")
    assert report[0] == "=== Zoqen人工智能 诊断报告 ===" and report[1].startswith("macOS: ")
    assert report[2] == "HTTP服务: Native原生(端口8898) 层级:0"
    assert report[3] == f"资源路径: {app.bundle.resolve()}/Resources"
    assert report[4:] == ["brambix.html: ✅存在", "桥接方法: 20个已注册", ""]
    assert L["checkForUpdates"] == legacy("checkForUpdates", False, error="当前版本未内置更新器")
    assert L["openURL"] == legacy("openURL", True, "opened")
    assert L["openURLMissing"] == legacy("openURL", False, error="无效链接")
    wait_for(opened.exists, 10, message="the default handler to run")
    assert opened.read_text().splitlines() == [OPEN_URL]
    link_log = (data_dir / "open_url_log.txt").read_text().splitlines()
    assert len(link_log) == 1 and re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\t", link_log[0])
    assert link_log[0].endswith("\t" + OPEN_URL)
    assert results["strayLegacy"] == []  # "showNotification" answers nothing

    # Namespaced requests and the namespaced reply form.
    N = results["ns"]
    for reply in N.values():
        assert set(reply) <= {"id", "data", "error"} and reply["id"].startswith("req-"), reply
    assert N["appearance"]["data"] == {"scheme": "dark"}
    assert N["dataDir"]["data"] == {"path": str(data_dir)}
    assert N["dockBadge"]["data"] == {"text": "12345"}
    assert N["writeFile"]["data"]["path"] == f"{data_dir}/ns.txt"
    assert (data_dir / "ns.txt").read_text() == "namespaced ✓"
    assert N["readFile"]["data"] == {"content": "namespaced ✓", "path": f"{data_dir}/ns.txt", "size": 12}
    assert N["unlisted"] == {"id": N["unlisted"]["id"], "error": "不支持: fs.x"}
    assert N["wrongCase"]["error"] == "不支持: FS.readFile"
    assert N["notification"] == {"id": N["notification"]["id"], "data": "通知已发送"}
    assert N["clipboard"]["data"] == {"text": CLIPBOARD_TEXT if clipboard else ""}
    malformed = results["unmatched"]
    assert [r["error"] for r in malformed] == ["nativeBridge 参数格式错误"] * 2
    assert all(UUID.match(r["id"]) and "data" not in r for r in malformed)
    assert malformed[0]["id"] != malformed[1]["id"]

    # Both notifications reached the notification service; the badge went out as a launcher count.
    monitor = session_services.read_bytes().decode("utf-8", "replace")
    for text in ("旧式通知", "legacy body", "新式通知", "namespaced body"):
        assert f'string "{text}"' in monitor, text
    assert 'string "application://com.zoqen.ai.desktop"' in monitor
    assert "int64 1234" in monitor

    # Only the page's own origin reaches the host.
    F = results["frames"]
    assert F["uiNamespaced"]["data"]["path"] == f"{attack_dir}/ns-ui.txt"
    assert F["uiLegacy"] == legacy("writeFile", True, f"{attack_dir}/legacy-ui.txt")
    assert F["sameSrcdoc"]["data"]["path"] == f"{attack_dir}/ns-srcdoc-same.txt"
    assert F["sameSrcdocOrigin"] == "http://127.0.0.1:8898"
    assert F["blank"]["data"]["path"] == f"{attack_dir}/ns-blank-same.txt", F["blank"]
    for tag in ("sandboxed", "data"):
        assert F[tag]["origin"] == "null" and "nativeBridge:event" in F[tag]["tried"], F
    assert sorted(p.name for p in attack_dir.iterdir()) == ["legacy-ui.txt", "ns-blank-same.txt", "ns-srcdoc-same.txt",
                                                           "ns-ui.txt"]
    # The foreign frame was never even loaded: navigations to other origins are refused.
    assert foreign.paths == []
    assert not any("attack" in r.get("id", "") for r in results["unmatched"])
