"""The application starts, serves its page over loopback and can be driven by its self-tests."""
import json
import os
import socket
import subprocess
import threading
import time
from http.server import HTTPServer
from pathlib import Path

import pytest

from conftest import FIXTURES, PAGE_PORTS, App, ForeignPage, eval_result, make_bundle, wait_for

LOCATION = "return JSON.stringify({href: location.href, title: d.title, version: window.__ZQ_APP_VERSION});"


def test_normal_launch_serves_level_zero_on_8898(app):
    outcome = app.run_ui_eval(LOCATION)
    page = eval_result(outcome)
    assert page["href"] == "http://127.0.0.1:8898/brambix.html"
    assert page["version"] == "1.0.0"
    assert outcome["pid"] == app.proc.pid
    log = app.log()
    assert "[HTTP] Native原生服务就绪 端口:8898" in log
    assert json.loads(app.settings_path().read_text())["bx_http_port"] == 8898
    # The auxiliary scripts were synced into the data folder.
    for name in ("bx_mcp_client.py", "bx_team_server.py"):
        assert (app.root / "data" / "ZoqenAI" / name).exists()
        assert f"[Res] 已同步 {name} → 数据目录" in log
    assert (app.log_path.stat().st_mode & 0o777) == 0o600


def test_saved_port_is_tried_first(app):
    app.write_settings({"bx_http_port": 8903})
    page = eval_result(app.run_ui_eval(LOCATION))
    assert page["href"] == "http://127.0.0.1:8903/brambix.html"
    assert "端口:8903" in app.log()


def test_foreign_listeners_on_every_port_end_at_the_file_url(app):
    servers = [HTTPServer(("127.0.0.1", port), ForeignPage) for port in PAGE_PORTS]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    try:
        page = eval_result(app.run_ui_eval(LOCATION, delay="40", timeout=120))
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()
    assert page["href"].startswith("file://") and page["href"].endswith("/Resources/brambix.html")
    log = app.log()
    for line in ("[HTTP] Native服务失败，尝试Ruby...", "[HTTP] Ruby失败，尝试PHP...",
                 "[HTTP] 全部失败，降级到file://", "[HTTP] 终极兜底: file://"):
        assert line in log
    assert "兜底 端口" not in log  # a foreign server never counted as ours


def test_missing_entry_page_ends_at_the_failure_text(app, tmp_root):
    resources = tmp_root / "res"
    resources.mkdir()
    (resources / "other.html").write_text("x")
    app.bundle = make_bundle(tmp_root, resources)
    app.start()
    try:
        log = app.wait_for_log("[WebView] 加载失败", timeout=30)
        time.sleep(1)
        log = app.log()
    finally:
        app.stop()
    entry = str(app.bundle.resolve() / "Resources" / "brambix.html")
    assert f"[FATAL] brambix.html 不存在: {entry}" in log
    assert "[HTTP] 终极兜底: file://" in log
    assert log.count("[WebView] 加载失败") == 1
    assert "当前层级:3" in log


QA_FILE = Path("/tmp/zq_app_qa.json")


def run_qa_selftest(app):
    """Launch with --qa-selftest --qa-exit and return the parsed QA file."""
    QA_FILE.unlink(missing_ok=True)
    app.start("--qa-selftest", "--qa-exit")
    try:
        assert app.wait(90) == 0
    finally:
        app.stop()
    return json.loads(QA_FILE.read_text())


def test_qa_selftest_passes_all_29_checks(app):
    result = run_qa_selftest(app)
    assert len(result["checks"]) == 29
    assert result["fail"] == 0, [c for c in result["checks"] if not c["ok"]]
    assert result["errors"] == []
    assert result["version"] == "1.0.0" and result["app"] == "ZoqenAI"
    assert (QA_FILE.stat().st_mode & 0o777) == 0o600


def test_qa_selftest_without_frame_records_one_failed_check(app, tmp_root):
    app.bundle = make_bundle(tmp_root, FIXTURES / "noframe")
    result = run_qa_selftest(app)
    assert result["checks"] == [{"name": "iframe框架", "ok": False, "detail": "zqUiFrame missing"}]
    assert "fail" not in result
    assert result["pid"] == app.proc.pid


def test_ui_eval_hash_and_unparsable_delay(app):
    # ZQ_UI_HASH routes the frame first; the delay text "soon" does not parse, so 14 s apply.
    started = time.monotonic()
    page = eval_result(app.run_ui_eval("return JSON.stringify({hash: f.contentWindow.location.hash, title: d.title});",
                                       delay="soon", hash_="#/settings"))
    assert page == {"hash": "#/settings", "title": "设置 · Zoqen人工智能"}
    assert time.monotonic() - started >= 16


def test_second_launch_hands_over_to_the_running_copy(app):
    app.start()
    app.wait_for_log("原生服务就绪")
    second = App(app.root)
    second.start()
    assert second.wait(20) == 0
    assert app.proc.poll() is None
    time.sleep(0.5)
    assert app.log().count("原生服务就绪") == 1


def test_stale_fallback_servers_of_this_resource_folder_are_ended(app):
    resources = str(app.bundle.resolve() / "Resources")
    ruby = subprocess.Popen(["/usr/bin/ruby", "-run", "-e", "httpd", resources, "--bind-address=127.0.0.1",
                             "-p", "18431"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    php = subprocess.Popen(["/usr/bin/php", "-S", "127.0.0.1:8931", "-t", resources],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        assert ruby.poll() is None and php.poll() is None
        app.start()
        wait_for(lambda: ruby.poll() is not None and php.poll() is not None, 20, message="fallback servers to end")
    finally:
        for p in (ruby, php):
            if p.poll() is None:
                p.kill()
            p.wait()
