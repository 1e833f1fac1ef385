"""Requests that used to break the bridge, sent through the real web view: strings cut inside an
emoji, bodies nested tens of thousands deep, markup in a notification body and a line feed in an
action name."""
import json
import re
import shutil
import time

from conftest import FIXTURES, App, make_bundle, wait_for

UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
REPLACEMENT = "\ufffd"
MALFORMED = "nativeBridge 参数格式错误"


def run_fixture(tmp_root, mode, env=None):
    """Runs the fixture page in `mode`; returns (results, app) once the page wrote its results."""
    resources = tmp_root / "res"
    shutil.copytree(FIXTURES / "bridge_faults", resources)
    (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps({"mode": mode}) + ";")
    app = App(tmp_root, make_bundle(tmp_root, resources))
    results_file = tmp_root / "data" / "ZoqenAI" / "faults_results.json"
    try:
        app.start(env=env)
        wait_for(lambda: results_file.exists() or app.proc.poll() is not None, 90,
                 message="the fixture page's results")
        time.sleep(0.3)
        assert app.proc.poll() is None, f"the host ended with status {app.proc.returncode}"
    finally:
        app.stop()
    return json.loads(results_file.read_text()), app


def test_cut_surrogates_markup_and_forged_log_lines(tmp_root, session_services):
    results, app = run_fixture(tmp_root, "text", env={"ZQ_VERBOSE_BRIDGE": "1"})
    assert results["errors"] == []
    data_dir = tmp_root / "data" / "ZoqenAI"
    N, L = results["ns"], results["legacy"]

    # A string cut inside an emoji reaches the action with U+FFFD in place of the lone half.
    assert "timeout" not in N["getInfo"], N["getInfo"]
    assert N["getInfo"]["id"] == "cut-info"
    assert N["write"] == {"id": "cut-write", "data": N["write"]["data"]}
    assert N["write"]["data"]["path"] == f"{data_dir}/ns{REPLACEMENT}.txt"
    assert (data_dir / f"ns{REPLACEMENT}.txt").read_text() == f"x{REPLACEMENT}\U0001F600"
    assert L["write"] == {"method": "writeFile", "success": True, "data": f"{data_dir}/legacy{REPLACEMENT}.txt",
                          "error": ""}
    assert (data_dir / f"legacy{REPLACEMENT}.txt").read_text() == f"{REPLACEMENT}y"
    assert not any(r.get("error") == MALFORMED for r in results["unmatched"]), results["unmatched"]

    # The body goes out as markup for a server that reads markup; the summary stays plain text.
    assert N["notification"]["data"] == "通知已发送"
    monitor = session_services.read_bytes().decode("utf-8", "replace")
    assert 'string "a&lt;b &amp; c"' in monitor, monitor
    assert 'string "标题 <b>&"' in monitor

    # A line feed in an action name stays inside its log line.
    assert N["forged"]["error"] == "不支持: x\n[FATAL] forged"
    log = app.log()
    assert "[Bridge] action: x\\n[FATAL] forged" in log
    assert not [line for line in log.splitlines() if line.startswith("[FATAL]")], log


def test_deeply_nested_bodies_are_refused_and_the_host_lives(tmp_root):
    results, app = run_fixture(tmp_root, "deep")
    assert results["errors"] == []
    assert results["postedDepth"] >= 10000 and results["relayedBytes"] >= 160000
    N, L = results["ns"], results["legacy"]
    # Both deep carrier bodies are answered as malformed, under ids of their own.
    assert N["deepPosted"] == {"timeout": True}, results
    malformed = [r for r in results["unmatched"] if r.get("error") == MALFORMED]
    assert len(malformed) == 2 and all(UUID.match(r["id"]) for r in malformed), results["unmatched"]
    # A deep legacy body has no parameters: the task is stored without its id or name.
    ok = {"method": "createAutoTask", "success": True, "data": "OK", "error": ""}
    assert L["deepPosted"] == ok and L["deepRelayed"] == ok
    sched = json.loads(app.settings_path().read_text())["sched"]
    assert [(r["id"], r["name"]) for r in sched] == [("", ""), ("", "")]
    # And the host still answers.
    assert N["after"]["data"] == {"path": str(tmp_root / "data" / "ZoqenAI")}
