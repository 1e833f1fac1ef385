"""File reads of things that are not regular files, through the real web view: a FIFO nobody
writes to and /dev/zero must neither hold the main thread nor grow the host's memory; the host
answers each with its read error and keeps answering other requests at once."""
import json
import os
import shutil

from conftest import FIXTURES, App, make_bundle, wait_for


def rss_kib(pid):
    with open(f"/proc/{pid}/status", "rb") as status:  # the process name is cut at a byte
        for line in status:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1])
    return 0


def test_fifo_and_endless_device_are_refused_without_blocking(tmp_root):
    fifo = tmp_root / "pipe"
    os.mkfifo(fifo)
    plain = tmp_root / "plain.txt"
    plain.write_text("正文 ✓")
    resources = tmp_root / "res"
    shutil.copytree(FIXTURES / "file_faults", resources)
    (resources / "config.js").write_text("window.ZQ_TEST=" + json.dumps({
        "fifo": str(fifo), "zero": "/dev/zero", "plain": str(plain)}) + ";")
    app = App(tmp_root, make_bundle(tmp_root, resources))
    results_file = tmp_root / "data" / "ZoqenAI" / "file_faults.json"
    try:
        app.start()
        wait_for(results_file.exists, 60, message="the fixture page's results")
        wait_for(lambda: results_file.read_text().endswith("}"), 5, message="the whole results file")
        rss = rss_kib(app.proc.pid)
    finally:
        app.stop()
    results = json.loads(results_file.read_text())
    assert results["done"] and results["errors"] == [], results["errors"]

    # The host answered another request at once while the reads were out.
    assert results["ping"]["data"] == {"path": str(tmp_root / "data" / "ZoqenAI")}
    assert results["pingMs"] < 5000, results["pingMs"]

    R = results["reads"]
    for key in ("nsFifo", "nsZero"):
        assert set(R[key]) == {"id", "error"}, R[key]
        assert R[key]["error"].startswith("读取失败: ") and len(R[key]["error"]) > len("读取失败: "), R[key]
    for key in ("nsFifoBase64", "nsZeroBase64"):
        assert set(R[key]) == {"id", "error"}, R[key]
        assert R[key]["error"].startswith("读取图片失败: "), R[key]
    for key in ("legacyFifo", "legacyZero"):
        assert R[key] == {"method": "readFile", "success": False, "data": "", "error": "读取失败"}, R[key]

    # A regular file still reads through the same path.
    assert R["nsPlain"]["data"] == {"content": "正文 ✓", "path": str(plain), "size": 4}
    assert R["nsPlainBase64"]["data"]["bytes"] == len("正文 ✓".encode())

    # Nothing was read from /dev/zero into memory (the UI process alone, well under 1 GiB).
    assert rss < 1024 * 1024, rss
