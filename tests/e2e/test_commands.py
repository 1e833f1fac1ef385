"""The page runs commands through the real web view: schedule timers reaching the page, a soak of
concurrent shell runs that leaves nothing behind, the legacy command runner, cancelling, and the
quit step that kills every tracked process group."""
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import FIXTURES, App, make_bundle, wait_for

TICK = 1.0


def processes():
    """Every process: pid -> (state, ppid, pgid, argv)."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_bytes().decode(errors="replace")  # comm is cut mid-character
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        table[int(entry.name)] = (fields[0], int(fields[1]), int(fields[2]),
                                  [a.decode(errors="replace") for a in argv if a])
    return table


def living_group_members(pgid):
    return [pid for pid, (state, _, group, _) in processes().items() if group == pgid and state not in "ZX"]


def launch(tmp_root, scenario, **config):
    resources = tmp_root / "res"
    shutil.copytree(FIXTURES / "commands", resources)
    (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps(dict(scenario=scenario, **config)) + ";")
    app = App(tmp_root, make_bundle(tmp_root, resources))
    app.start()
    return app


def results_of(app, scenario, timeout):
    path = app.root / "data" / "ZoqenAI" / f"commands_{scenario}.json"
    wait_for(path.exists, timeout, message=f"the {scenario} results")
    time.sleep(0.2)  # the write is atomic, but give a slow machine its moment
    results = json.loads(path.read_text())
    assert results["done"] and results["errors"] == [], results["errors"]
    return results


@pytest.fixture
def launched(tmp_root):
    apps = []

    def start(scenario, **config):
        apps.append(launch(tmp_root, scenario, **config))
        return apps[-1]

    yield start
    for app in apps:
        app.stop()


def test_schedules_reach_the_page_with_exact_ids_and_stop_when_replaced_or_removed(launched):
    app = launched("schedules")
    r = results_of(app, "schedules", 60)
    tricky = r["tricky"]
    assert all(c in tricky for c in ("'", "\\", "\n", "\u2028", "\u2029"))

    def data(reply):
        assert set(reply) <= {"id", "data"}, reply
        return reply["data"]

    assert data(r["listEmpty"]) == {"tasks": [], "count": 0}
    assert r["addText"]["error"] == r["addNoId"]["error"] == "缺少taskId/interval"
    assert "data" not in r["addText"]
    assert r["removeNoId"]["error"] == "缺少taskId"
    assert data(r["removeNever"]) == {"success": True}
    assert data(r["addTricky"]) == {"success": True, "taskId": tricky, "interval": 1}
    assert data(r["addSwapSlow"]) == {"success": True, "taskId": "swap", "interval": 60}
    assert data(r["addTiny"]) == {"success": True, "taskId": "tiny", "interval": 1}  # raised to 1 s

    four = data(r["listFour"])
    assert four["count"] == 4
    assert sorted(four["tasks"], key=lambda t: t["taskId"]) == sorted(
        [{"taskId": t, "active": True} for t in (tricky, "swap", "calm", "tiny")], key=lambda t: t["taskId"])
    two = data(r["listTwo"])
    assert two["count"] == 2
    assert sorted(two["tasks"], key=lambda t: t["taskId"]) == [{"taskId": "calm", "active": True},
                                                              {"taskId": "swap", "active": True}]
    assert data(r["listEnd"]) == {"tasks": [], "count": 0}

    fires = {}
    for trigger in r["triggers"]:
        assert trigger["type"] == "string"
        fires.setdefault(trigger["id"], []).append(trigger["t"])
    # Every id arrived exactly as it was added; nothing else fired.
    assert set(fires) <= {tricky, "swap", "calm", "tiny"}, list(fires)

    def assert_about_every_second(times, until):
        assert len(times) >= 2, times
        assert times[0] - r["tStart"] >= 0.8 * TICK, times
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert all(0.5 <= g <= 1.8 for g in gaps), gaps
        assert until - times[-1] <= 1.8, (times, until)  # it kept firing up to its end

    slack = 0.3  # a fire already queued when the timer stopped may still land
    assert_about_every_second(fires[tricky], r["tTrickyRemoved"])
    assert max(fires[tricky]) <= r["tTrickyRemoved"] + slack
    assert_about_every_second(fires["tiny"], r["tTinyRemoved"])
    assert max(fires["tiny"]) <= r["tTinyRemoved"] + slack
    assert len(fires["tiny"]) <= 5  # 1 s, not 0.2 s
    assert_about_every_second(fires["calm"], r["tCalmReplaced"])
    assert max(fires["calm"]) <= r["tCalmReplaced"] + slack  # the 60 s timer replaced the 1 s one
    # The 1 s timer replaced the 60 s one and kept firing until removed at the end.
    assert_about_every_second(fires["swap"], r["tEnd"])
    assert len(fires["swap"]) >= 5


def test_soak_of_200_concurrent_runs_answers_all_and_leaves_nothing(launched, tmp_root):
    app = launched("soak")
    try:
        r = results_of(app, "soak", 120)
        assert r["count"] == r["answered"] == 200
        assert r["mismatches"] == [], r["mismatches"][:3]
        assert json.loads(r["registry"]) == []
        assert r["registrySettled"] < 1.0
        registry = tmp_root / "data" / "ZoqenAI" / "bg_groups.json"
        assert json.loads(registry.read_text()) == []
        assert (registry.stat().st_mode & 0o777) == 0o600

        table = processes()
        pid = app.proc.pid
        children = {p: v for p, v in table.items() if v[1] == pid}
        assert [p for p, v in children.items() if v[0] == "Z"] == [], children
        # Only the web engine's own processes remain below the host.
        leftovers = {p: v[3] for p, v in children.items() if not Path(v[3][0] if v[3] else "").name.startswith("WebKit")}
        assert leftovers == {}
        # The members that let go of their pipes were killed with their groups.
        assert not [p for p, v in table.items() if v[3][-1:] == ["31.5"] and v[0] not in "ZX"]
        assert app.log().count("[Shell] ") == 200
    finally:
        app.stop()


def test_many_long_runs_never_take_the_workers_of_short_actions(launched):
    """300 runs of sleep 30 at once: past the workers' long-lived share (256) the runs are refused
    as failed starts, and eight file writes and eight reads beside them are all answered at once."""
    app = launched("crowd", runs=300)
    try:
        r = results_of(app, "crowd", 90)
        assert [w.get("error") for w in r["writes"]] == [None] * 8, r["writes"]
        assert [rd.get("data", {}).get("content") for rd in r["reads"]] == [f"c{i}" for i in range(8)], r["reads"]
        # Answered while every run still slept: none had ended (they end only at the cancel after).
        assert r["endedBeforeShort"] == 0, r["shortSeconds"]
        assert r["refusal"] == "无法启动 shell: Resource temporarily unavailable"
        assert r["refused"] >= 300 - 256 and r["refused"] + r["ran"] == 300, (r["refused"], r["ran"])
    finally:
        app.stop()


def test_legacy_runner_and_cancel_path(launched, tmp_root):
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"]
    env = dict(os.environ, HOME=str(tmp_root), GIT_CONFIG_NOSYSTEM="1")
    repo = tmp_root / "repo"
    repo.mkdir()
    subprocess.run(git + ["init", "-q", str(repo)], check=True, env=env)
    (repo / "untracked-file.txt").write_text("x")
    quoted = tmp_root / "it's a 'repo'"
    quoted.mkdir()
    subprocess.run(git + ["init", "-q", str(quoted)], check=True, env=env)
    subprocess.run(git + ["-C", str(quoted), "commit", "-q", "--allow-empty", "-m", "quoted subject"], check=True, env=env)

    app = launched("legacy", gitRepo=str(repo), quotedRepo=str(quoted))
    r = results_of(app, "legacy", 90)
    L, N = r["legacy"], r["ns"]

    def legacy(method, success, data, error=""):
        return {"method": method, "success": success, "data": data, "error": error}

    assert L["exec"] == legacy("executeCommand", True, "out\n\nerr\n")
    assert L["execFail"] == legacy("shellExec", False, "partial\n")
    assert L["execFallback"] == legacy("executeCommand", True, "fallback")
    assert L["execEmpty"] == legacy("executeCommand", False, "", "命令为空")
    assert L["big"] == {"success": True, "length": 3000000, "allA": True, "error": ""}
    assert L["gitStatus"]["success"] is True and "untracked-file.txt" in L["gitStatus"]["data"], L["gitStatus"]
    assert L["gitLogQuoted"]["success"] is True, L["gitLogQuoted"]
    assert L["gitLogQuoted"]["data"].endswith(" quoted subject\n") and L["gitLogQuoted"]["data"].count("\n") == 1
    missing = L["gitMissing"]
    assert missing["success"] is False and missing["error"] and missing["data"] == "\n" + missing["error"], missing

    assert N["which"]["data"]["found"] is True and N["which"]["data"]["path"].endswith("/sh")
    assert N["whichNone"]["data"] == {"found": False, "path": ""}
    assert N["blocked"]["error"].startswith("命令被安全策略拦截: ") and "data" not in N["blocked"]
    assert N["echo"]["data"] == {"exitCode": 0, "stdout": "hello world\n", "stderr": "", "backgroundKilled": False}
    # cancelPath: SIGTERM to every tracked group, SIGKILL 0.5 s later for whatever ignored it.
    assert N["cancel"]["data"] == {"ok": True}
    assert 0.4 <= N["cancelSeconds"] < 3
    assert N["plain"]["data"]["exitCode"] == 143 and N["plain"]["data"]["stdout"] == "started\n", N["plain"]
    assert N["plainSeconds"] < 3
    assert N["stubborn"]["data"]["exitCode"] == 137, N["stubborn"]
    assert N["stubbornSeconds"] < 4
    assert N["cancelIdle"]["data"] == {"ok": True}
    log = app.log()
    assert "[Shell] echo started; sleep 30" in log and "rm -rf /" not in log


def registered_groups(tmp_root):
    """The entries of the registry file, None while there is none (or it cannot be read)."""
    try:
        return json.loads((tmp_root / "data" / "ZoqenAI" / "bg_groups.json").read_text())
    except (OSError, ValueError):
        return None


def test_quit_kills_the_tracked_groups(launched, tmp_root):
    app = launched("quit")

    def registered():
        return registered_groups(tmp_root)

    entries = wait_for(registered, 60, message="a registered group")
    assert len(entries) == 1
    pgid = entries[0]["pgid"]
    # The shell and both sleeps are members of the group.
    wait_for(lambda: len(living_group_members(pgid)) >= 3, 10, message="the group's members")
    members = {p: v[3] for p, v in processes().items() if v[2] == pgid}
    assert any(argv[-2:] == ["sleep", "307"] for argv in members.values()), members
    assert any(argv[-2:] == ["sleep", "308"] for argv in members.values()), members

    # The quit waits for none of the sleeps (they would outlast the wait by minutes).
    app.proc.send_signal(signal.SIGTERM)
    assert app.wait(15) == 0
    wait_for(lambda: not living_group_members(pgid), 5, message="the group to be gone")
    # The file is deleted, and the runs the quit killed do not write it again.
    assert not (tmp_root / "data" / "ZoqenAI" / "bg_groups.json").exists(), registered()


def storm_processes():
    """The living processes of the storm scenario's commands: their shells and their sleeps."""
    return {pid: argv for pid, (state, _, _, argv) in processes().items()
            if state not in "ZX" and (argv == ["sleep", "293.25"] or any("zq-storm" in a for a in argv))}


def start_time(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_bytes().decode(errors="replace")
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return None if fields[0] in "ZX" else fields[19]


def test_runs_started_every_2_ms_all_end_with_the_host_on_sigterm(launched, tmp_root):
    """The page starts a run every 2 ms; SIGTERM comes while runs are being started. Runs asked for
    after the quit began never start, those under way are ended with the rest, and the registry
    file is gone when the host has exited."""
    app = launched("storm")
    try:
        wait_for(lambda: len(registered_groups(tmp_root) or []) >= 20, 60, message="runs to be registered")
        children = {pid: start_time(pid) for pid, v in processes().items() if v[1] == app.proc.pid}
        app.proc.send_signal(signal.SIGTERM)
        assert app.wait(30) == 0

        # Each was signalled before the exit; the guard only covers their dying on a busy machine.
        try:
            wait_for(lambda: not storm_processes(), 10, message="the storm's commands to end")
        except AssertionError:
            left = storm_processes()
            raise AssertionError(f"{len(left)} commands outlived the host: {sorted(left.items())[:4]}")
        wait_for(lambda: not [p for p, start in children.items() if start and start_time(p) == start], 10,
                 message="the host's children to end")
        assert not (tmp_root / "data" / "ZoqenAI" / "bg_groups.json").exists(), registered_groups(tmp_root)
    finally:
        app.stop()
        for pid in storm_processes():  # what a failure left behind
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_a_second_copy_with_qa_selftest_leaves_the_first_copys_commands_running(tmp_root):
    def registered():
        return registered_groups(tmp_root)

    first = launch(tmp_root, "quit")
    second = None
    try:
        entries = wait_for(registered, 60, message="the first copy's group")
        pgid = entries[0]["pgid"]
        wait_for(lambda: len(living_group_members(pgid)) >= 3, 10, message="the group's members")

        # Beside it, on the same data folder: a copy with the self-test switch (no single-instance
        # rule). Its page registers a group of its own once its launch, clean-up included, is over.
        second = App(tmp_root, first.bundle)
        second.start("--qa-selftest")
        wait_for(lambda: any(e["pgid"] != pgid for e in registered() or []), 60,
                 message="the second copy's group")
        assert len(living_group_members(pgid)) >= 3, "the second copy's launch killed the first copy's command"
        assert pgid in [e["pgid"] for e in registered()]

        # The second copy quits: its own groups go, the first copy's command and entry stay.
        second.stop()
        assert second.proc.returncode == 0
        assert [e["pgid"] for e in registered() or []] == [pgid]
        time.sleep(0.5)
        assert len(living_group_members(pgid)) >= 3
    finally:
        if second:
            second.stop()
        first.stop()
    wait_for(lambda: not living_group_members(pgid), 5, message="the first copy's group to end with it")
    assert registered() in (None, [])
