"""Drives the media fixture page: the test's bridge steps run in the built app's web view and
their replies come back as JSON (see tests/fixtures/media/brambix.html)."""
import json
import shutil
import time

from conftest import FIXTURES, App, make_bundle, wait_for


def run_steps(tmp_root, steps, env=None, timeout=240, media=True):
    """Runs the steps in one launch (`media`: with the media module in the bundle); returns
    (app, results) once the page has written them."""
    resources = tmp_root / "res"
    shutil.copytree(FIXTURES / "media", resources)
    (resources / "config.js").write_text(
        "window.ZQ_TEST=" + json.dumps({"steps": steps, "resultsFile": "media_results.json"}) + ";")
    app = App(tmp_root, make_bundle(tmp_root, resources, media=media))
    results_file = app.root / "data" / "ZoqenAI" / "media_results.json"
    try:
        app.start(env=env)
        wait_for(results_file.exists, timeout, message="the fixture page's results")
        time.sleep(0.3)
    finally:
        app.stop()
    results = json.loads(results_file.read_text())
    assert results["done"] and results["errors"] == [], results["errors"]
    missing = [s["key"] for s in steps if "key" in s and s["key"] not in results["replies"]]
    assert not missing, missing
    timed_out = [k for k, r in results["replies"].items() if r.get("timeout")]
    assert not timed_out, timed_out
    return app, results
