"""The agent service through the built app: a fresh launch of the fake agent from the page, its
reuse while it runs, the app's quit leaving it running, the next run finding it through its log,
sign-in cookies that survive the restart, and the cookie manager taking the exchanged cookies."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import BUNDLE, FIXTURES, App, make_bundle, port_is_free, wait_for

AGENT = FIXTURES / "agent"
API_KEY = "sk-e2e-secret-key"


def agent_root(tmp_root):
    root = tmp_root / "zav"
    lib = root / "node_modules" / "@deepseek-ai" / "zav" / "lib"
    lib.mkdir(parents=True)
    shutil.copy2(AGENT / "fake_zav.js", lib / "bin.js")
    return root


def free_port_pair():
    for port in range(47100, 47400, 2):
        if port_is_free(port) and port_is_free(port + 1):
            return port
    pytest.skip("no free loopback ports")


def run_scenario(tmp_root, scenario, config):
    resources = tmp_root / f"res-{scenario}"
    shutil.copytree(AGENT, resources, ignore=shutil.ignore_patterns("*.js", "*.h"))
    (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps(dict(scenario=scenario, **config)) + ";")
    app = App(tmp_root, make_bundle(tmp_root / scenario, resources))
    results = tmp_root / "data" / "ZoqenAI" / f"agent_{scenario}.json"
    try:
        app.start()
        wait_for(results.exists, 60, message=f"the {scenario} results")
    finally:
        app.stop()
    assert app.proc.returncode == 0
    out = json.loads(results.read_text())
    assert out["done"] and out["errors"] == [], out
    return app, out


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state not in ("Z", "X")


@pytest.fixture
def agents():
    """Process ids of agent services started by a test; killed at the end."""
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_the_agent_outlives_the_app_and_the_next_run_reuses_it(tmp_root, agents):
    if not shutil.which("node"):
        pytest.skip("node is not installed (tools/install-deps.sh)")
    root = agent_root(tmp_root)
    port = free_port_pair()
    config = dict(root=str(root), home=str(tmp_root / "zav-home"), port=port, apiKey=API_KEY)

    app, first = run_scenario(tmp_root, "first", config)
    fresh = first["fresh"]["data"]
    agents.append(fresh["pid"])
    assert first["fresh"] == {"data": {"started": True, "pid": fresh["pid"], "pidKnown": True, "reused": False,
                                       "port": port, "freshTokenRequired": True}}
    url = first["reuse"]["data"]["url"]
    assert re.fullmatch(rf"http://127\.0\.0\.1:{port}/\?token=[0-9a-f]+", url), url
    assert first["reuse"]["data"] == {"started": True, "pid": fresh["pid"], "pidKnown": True, "reused": True,
                                      "url": url}

    # The app has quit: the service runs on, no longer its child, with the key in its environment.
    assert alive(fresh["pid"])
    ppid = int(Path(f"/proc/{fresh['pid']}/stat").read_text().rsplit(")", 1)[1].split()[1])
    assert ppid != app.proc.pid
    assert f"DEEPSEEK_API_KEY={API_KEY}".encode() in Path(f"/proc/{fresh['pid']}/environ").read_bytes()
    log = root / "zav-web.log"
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert url in log.read_text()

    # The sign-in cookies are the user's alone: the site-data folder 0700, its stores 0600.
    site_data = tmp_root / "data" / "com.zoqen.ai"
    stores = [site_data / "cookies.sqlite", site_data / "hsts-storage.sqlite"]

    def modes():
        return [stat.S_IMODE(path.stat().st_mode) for path in [site_data] + stores]

    assert modes() == [0o700, 0o600, 0o600]
    # Stores left readable by an older copy are made private again at the next start.
    for path, mode in zip([site_data] + stores, [0o755, 0o644, 0o644]):
        path.chmod(mode)

    app, second = run_scenario(tmp_root, "second", config)
    assert modes() == [0o700, 0o600, 0o600]
    assert second["reuse"] == {"data": {"started": True, "pidKnown": False, "reused": True, "url": url}}
    assert second["invalid"] == {"error": "ZAV 启动参数不完整"}
    # The page's own cookie came through the restart (persistent cookie storage).
    assert first["cookieBefore"] == ""
    assert "zq_persist=kept" in second["cookieBefore"]

    app_log = app.log()
    assert "[ZAV] reuse healthy process discovered from prior App session" in app_log
    token = url.split("token=", 1)[1]
    for secret in (token, API_KEY):
        found = subprocess.run(["grep", "-rl", secret, str(tmp_root / "cache"), str(tmp_root / "config")],
                               capture_output=True, text=True)
        assert found.stdout == "", found.stdout


def test_exchanged_cookies_reach_the_shared_cookie_manager(tmp_root):
    """The sign-in against the fake agent with WebKit's cookie manager, which needs this display."""
    binary = Path(BUNDLE).parent / "platform_tests"
    if not binary.exists() or not shutil.which("node"):
        pytest.skip("needs the platform_tests build and node")
    env = dict(os.environ, HOME=str(tmp_root), XDG_DATA_HOME=str(tmp_root / "data"),
               XDG_CACHE_HOME=str(tmp_root / "cache"), WEBKIT_DISABLE_COMPOSITING_MODE="1")
    run = subprocess.run([str(binary), "--gtest_filter=AgentSignInCookiesTest.*"], env=env,
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stdout[-4000:]
    assert "[  SKIPPED ]" not in run.stdout, run.stdout[-2000:]
    assert "[  PASSED  ] 7 tests" in run.stdout, run.stdout[-2000:]
