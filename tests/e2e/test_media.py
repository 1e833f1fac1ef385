"""Images and dictation through the real web view: text read back from an image rendered for the
test, JPEG compression beside the source, and dictation of speech made with espeak-ng played
through a file source in place of the microphone."""
import os
import shutil
import struct
import subprocess
import zlib

import pytest

from media_fixture import run_steps

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
SPOKEN = "one two three four five six seven eight nine ten"


def render(path, lines, size="900x260"):
    """A PNG with the lines in black on white, rendered with ImageMagick."""
    args = ["convert", "-size", size, "xc:white", "-font", FONT, "-pointsize", "36", "-fill", "black"]
    for i, line in enumerate(lines):
        args += ["-annotate", f"+30+{70 + 100 * i}", line]
    subprocess.run(args + [str(path)], check=True)


def heard(text):
    """How many of the clearly spoken middle words were recognised."""
    return len({"two", "three", "four", "five", "six"} & set(text.split()))


def test_images_and_dictation(tmp_root):
    for tool in ("convert", "espeak-ng"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is needed (tools/install-deps.sh)")
    media = tmp_root / "media"
    media.mkdir()
    home_pics = tmp_root / "home" / "pics"
    home_pics.mkdir(parents=True)
    render(media / "text.png", ["Invoice total 4096 dollars", "你好世界 文字识别"])
    render(media / "blank.png", [])
    render(media / "photo.png", ["photo"], "1200x800")
    render(home_pics / "archive.tar.png", ["archive"], "640x480")
    shutil.copy(media / "photo.png", media / "noext")
    (media / "notes.txt").write_text("plain text, not an image\n")
    speech = tmp_root / "speech.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(speech), SPOKEN], check=True)

    steps = [
        {"key": "stopIdle", "action": "speech.stop"},
        # Recognition runs off the main thread: a quick action sent after it is answered first.
        {"key": "text", "action": "image.extractText", "params": {"path": str(media / "text.png")}, "async": True},
        {"key": "appearance", "action": "ui.appearance", "async": True},
        {"awaitAll": True},
        {"key": "blank", "action": "image.extractText", "params": {"path": str(media / "blank.png")}},
        {"key": "notImage", "action": "image.extractText", "params": {"path": str(media / "notes.txt")}},
        {"key": "noPath", "action": "image.extractText", "params": {}},
        {"key": "photo", "action": "image.compress", "params": {"path": str(media / "photo.png"), "quality": 0.5}},
        {"key": "tilde", "action": "image.compress", "params": {"path": "~/pics/archive.tar.png", "quality": 1}},
        {"key": "noext", "action": "image.compress", "params": {"path": str(media / "noext"), "quality": 0}},
        {"key": "qualityText", "action": "image.compress", "params": {"path": str(media / "photo.png"), "quality": "0.5"}},
        {"key": "start", "action": "speech.start"},
        {"sleepMs": 3800},
        {"key": "stop", "action": "speech.stop"},
        {"key": "stopAgain", "action": "speech.stop"},
        {"key": "transcribe", "action": "speech.transcribe", "params": {"seconds": 4}},
        {"key": "short", "action": "speech.transcribe", "params": {"seconds": 0.3}},
    ]
    _, results = run_steps(tmp_root, steps, env={"ZQ_AUDIO_SOURCE": f"filesrc location={speech} ! wavparse"})
    R = results["replies"]

    assert results["order"].index("appearance") < results["order"].index("text"), results["order"]
    text = R["text"]["data"]
    for word in ("Invoice", "4096", "你好", "识别"):
        assert word in text["text"], text
    assert text["mode"] == "accurate" and text["lineCount"] == 2 and 0.5 < text["confidence"] <= 1, text
    assert R["blank"]["data"] == {"text": "", "lineCount": 0, "confidence": 0, "mode": "fast-default"}
    assert R["notImage"]["error"] == "图片加载失败"
    assert R["noPath"]["error"] == "缺少path"

    for key, source, output in (("photo", media / "photo.png", media / "photo_compressed.jpg"),
                                ("tilde", home_pics / "archive.tar.png", home_pics / "archive.tar_compressed.jpg"),
                                ("noext", media / "noext", media / "noext_compressed.jpg")):
        data = R[key]["data"]
        assert data["outputPath"] == str(output), data
        jpeg = output.read_bytes()
        assert jpeg[:3] == b"\xff\xd8\xff" and jpeg[-2:] == b"\xff\xd9", key
        assert data["compressedSize"] == len(jpeg), data
        assert data["originalSize"] > source.stat().st_size, data
    assert R["photo"]["data"]["originalSize"] > 1200 * 800 * 3
    assert R["noext"]["data"]["compressedSize"] < R["photo"]["data"]["compressedSize"]
    assert R["qualityText"]["error"] == "缺少path/quality"

    assert R["stopIdle"]["error"] == "当前没有正在进行的听写"
    assert R["start"]["data"] == {"status": "listening"}
    assert heard(R["stop"]["data"]["text"]) >= 2, R["stop"]
    assert R["stopAgain"]["error"] == "当前没有正在进行的听写"
    assert heard(R["transcribe"]["data"]["text"]) >= 2, R["transcribe"]
    assert R["transcribe"]["ms"] >= 4000
    assert isinstance(R["short"]["data"]["text"], str) and 1000 <= R["short"]["ms"] < 4000, R["short"]


def test_dictation_without_a_capture_device(tmp_root):
    # Only the PulseAudio source may be chosen, and there is no server: the default device fails.
    env = {"GST_PLUGIN_FEATURE_RANK": "alsasrc:NONE,pipewiresrc:NONE,jackaudiosrc:NONE,osssrc:NONE,oss4src:NONE",
           "PULSE_SERVER": "unix:/nonexistent/zq-no-pulse"}
    steps = [{"key": "start", "action": "speech.start"},
             {"key": "transcribe", "action": "speech.transcribe", "params": {"seconds": 1}},
             {"key": "stop", "action": "speech.stop"}]
    _, results = run_steps(tmp_root, steps, env=env)
    R = results["replies"]
    for key in ("start", "transcribe"):
        assert R[key]["error"].startswith("麦克风启动失败: "), R[key]
        assert len(R[key]["error"]) > len("麦克风启动失败: "), R[key]
    assert R["stop"]["error"] == "当前没有正在进行的听写"


def test_without_the_media_module_recognition_and_dictation_are_unavailable(tmp_root):
    # The engines are opened on first use; a bundle without them still answers, as a system without
    # the engines would.
    image = tmp_root / "text.png"
    render(image, ["Invoice total 4096 dollars"])
    steps = [{"key": "text", "action": "image.extractText", "params": {"path": str(image)}},
             {"key": "textAgain", "action": "image.extractText", "params": {"path": str(image)}},
             {"key": "start", "action": "speech.start"},
             {"key": "transcribe", "action": "speech.transcribe", "params": {"seconds": 1}},
             {"key": "stop", "action": "speech.stop"},
             {"key": "compress", "action": "image.compress", "params": {"path": str(image), "quality": 0.5}}]
    _, results = run_steps(tmp_root, steps, media=False)
    R = results["replies"]
    assert R["text"]["error"] == R["textAgain"]["error"] == "Text recognition failed", R
    assert R["start"]["error"] == R["transcribe"]["error"] == "语音识别不可用", R
    assert R["stop"]["error"] == "当前没有正在进行的听写"
    assert R["compress"]["data"]["outputPath"] == str(tmp_root / "text_compressed.jpg"), R["compress"]


def bomb_png(path, width, height):
    """A PNG of a few dozen bytes whose header claims width x height (1-bit grey, one empty row)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    row = bytes(1 + (width + 7) // 8)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row, 9))
                     + chunk(b"IEND", b""))


def test_fifos_bombs_and_a_source_that_never_opens_are_answered_at_once(tmp_root):
    fifo = tmp_root / "pipe.png"
    os.mkfifo(fifo)
    never = tmp_root / "never.wav"
    os.mkfifo(never)
    bomb = tmp_root / "bomb.png"
    bomb_png(bomb, 50000, 50000)
    assert bomb.stat().st_size < 100
    image = tmp_root / "text.png"
    render(image, ["Invoice total 4096 dollars"])
    steps = [{"key": f"fifo{i}", "action": "image.extractText", "params": {"path": str(fifo)}, "async": True}
             for i in range(40)]
    steps += [{"key": "fifoCompress", "action": "image.compress", "params": {"path": str(fifo), "quality": 0.5}},
              {"awaitAll": True},
              {"key": "bomb", "action": "image.extractText", "params": {"path": str(bomb)}},
              {"key": "bombCompress", "action": "image.compress", "params": {"path": str(bomb), "quality": 0.5}},
              {"key": "text", "action": "image.extractText", "params": {"path": str(image)}},
              {"key": "start", "action": "speech.start"},
              {"key": "transcribe", "action": "speech.transcribe", "params": {"seconds": 1}},
              {"key": "stop", "action": "speech.stop"}]
    try:
        _, results = run_steps(tmp_root, steps, env={"ZQ_AUDIO_SOURCE": f"filesrc location={never} ! wavparse"})
    finally:
        for path in (fifo, never):  # whatever still waits in open() gets a writer and then end of file
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
    R = results["replies"]
    for i in range(40):
        assert R[f"fifo{i}"]["error"] == "图片加载失败" and R[f"fifo{i}"]["ms"] < 5000, R[f"fifo{i}"]
    assert R["fifoCompress"]["error"] == "压缩失败", R["fifoCompress"]
    assert R["bomb"]["error"] == "图片加载失败" and R["bomb"]["ms"] < 5000, R["bomb"]
    assert R["bombCompress"]["error"] == "压缩失败" and R["bombCompress"]["ms"] < 5000, R["bombCompress"]
    assert "4096" in R["text"]["data"]["text"], R["text"]
    for key in ("start", "transcribe"):
        assert R[key]["error"].startswith("麦克风启动失败: "), R[key]
        assert R[key]["ms"] < 15000, R[key]
    assert R["stop"]["error"] == "当前没有正在进行的听写"
