"""Launch to host page loaded: the application against a bare GTK + WebKitGTK program that loads the
same page from the same kind of server, in alternated rounds. The end mark is the page's own load
event (performance.timeOrigin + loadEventStart), read after the fact by one measuring script: the
application runs it through its UI evaluation (ZQ_UI_EVAL), the bare program evaluates it the same
way. The start mark is taken just before each process is spawned. Run it through run.sh."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

EXECUTABLE = "Zoqen人工智能"
RESULT_FILE = Path("/tmp/zq_ui_eval.json")
BODY = ("var n = performance.getEntriesByType('navigation')[0], t = performance.timeOrigin; "
        "return JSON.stringify({loaded: t + n.loadEventStart, started: t, responded: t + n.responseEnd, "
        "parsed: t + n.domContentLoadedEventStart, url: location.href});")
# The wrapping the application gives a UI-evaluation script, so both sides run the same text.
WRAPPED = ("(function(){ try { var f=document.getElementById('zqUiFrame'); if(!f) return "
           "JSON.stringify({error:'no ui frame'}); var d=f.contentDocument; if(!d) return "
           "JSON.stringify({error:'no ui doc'}); " + BODY + " } catch(e) { return "
           "JSON.stringify({error:String(e),stack:String(e&&e.stack||'')}); } })()")


def environment(root, extra):
    env = dict(os.environ)
    for name in ("home", "config", "data", "cache", "run"):
        (root / name).mkdir(exist_ok=True)
    os.chmod(root / "run", 0o700)
    env.update({"HOME": str(root / "home"), "XDG_CONFIG_HOME": str(root / "config"),
                "XDG_DATA_HOME": str(root / "data"), "XDG_CACHE_HOME": str(root / "cache"),
                "XDG_RUNTIME_DIR": str(root / "run"), "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    for key in ("ZQ_UI_EVAL", "ZQ_UI_EVAL_DELAY", "ZQ_UI_HASH", "ZQ_UI_EXIT", "ZQ_VERBOSE_BRIDGE"):
        env.pop(key, None)
    env.update(extra)
    return env


# Marks of the page's navigation, in order; each is reported as the time since the previous one.
MARKS = ("started", "responded", "parsed", "loaded")


def marks(text, start):
    value = json.loads(text)
    if "loaded" not in value:
        raise RuntimeError(f"no load time: {text}")
    return [value[mark] - start for mark in MARKS]


def launch_app(bundle, work, delay):
    root = Path(tempfile.mkdtemp(dir=work))
    body = root / "measure.js"
    body.write_text(BODY)
    RESULT_FILE.unlink(missing_ok=True)
    env = environment(root, {"ZQ_UI_EVAL": str(body), "ZQ_UI_EVAL_DELAY": str(delay), "ZQ_UI_EXIT": "1"})
    start = time.time() * 1000
    proc = subprocess.Popen([str(bundle / "bin" / EXECUTABLE)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    result = json.loads(RESULT_FILE.read_text())
    if "result" not in result:
        raise RuntimeError(f"no result: {result}")
    shutil.rmtree(root, ignore_errors=True)
    return marks(result["result"], start)


def launch_bare(program, resources, work, delay, port):
    root = Path(tempfile.mkdtemp(dir=work))
    script = root / "measure.js"
    script.write_text(WRAPPED)
    env = environment(root, {})
    start = time.time() * 1000
    out = subprocess.run([str(program), str(resources), str(port), str(delay), str(script)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60, check=True)
    shutil.rmtree(root, ignore_errors=True)
    return marks(out.stdout.decode().strip(), start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True, type=Path)
    parser.add_argument("--before", type=Path, help="another bundle, measured in the same rounds")
    parser.add_argument("--bare", required=True, type=Path)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--delay", type=float, default=3.0)
    parser.add_argument("--port", type=int, default=8898)
    args = parser.parse_args()

    resources = args.bundle / "Resources"
    sides = [("host", lambda work: launch_app(args.bundle, work, args.delay)),
             ("bare", lambda work: launch_bare(args.bare, resources, work, args.delay, args.port))]
    if args.before:
        sides.insert(1, ("before", lambda work: launch_app(args.before, work, args.delay)))
    samples = {name: [] for name, _ in sides}
    with tempfile.TemporaryDirectory(prefix="zqlaunch.") as work:
        launch_bare(args.bare, resources, work, 0.2, args.port)  # warms the caches, not counted
        for round_ in range(args.rounds):
            order = sides[round_ % len(sides):] + sides[:round_ % len(sides)]
            for name, run in order:
                samples[name].append(run(work))
            print(f"round {round_ + 1}/{args.rounds}: " +
                  "  ".join(f"{name} {samples[name][-1][-1]:.0f} ms" for name, _ in sides), flush=True)

    bare = statistics.median(sample[-1] for sample in samples["bare"])
    print(f"\nLaunch to host page loaded (page load event), {args.rounds} alternated rounds, medians;")
    print("the parts: spawn to navigation start, to response end, to DOMContentLoaded, to load")
    for name, _ in sides:
        loaded = sorted(sample[-1] for sample in samples[name])
        median = statistics.median(loaded)
        parts = [statistics.median(sample[i] - (sample[i - 1] if i else 0) for sample in samples[name])
                 for i in range(len(MARKS))]
        print(f"{name:<7} median {median:6.0f} ms  min {loaded[0]:6.0f}  max {loaded[-1]:6.0f}  "
              f"ratio to bare {median / bare:.2f}   parts " + " + ".join(f"{p:.0f}" for p in parts))


if __name__ == "__main__":
    main()
