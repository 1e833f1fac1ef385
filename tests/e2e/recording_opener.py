"""A stand-in for the user's default applications, so that what the host opens can be checked."""


def install_recording_opener(root, types):
    """The user's default application for the given MIME types and schemes: records each address
    it is given, one per line, in the returned file."""
    opened = root / "opened.txt"
    script = root / "opener.sh"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    script.chmod(0o755)
    apps = root / "data" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "zq-recording-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=ZQ recording opener\n"
        f"Exec={script} %u\nMimeType={';'.join(types)};\nNoDisplay=true\n")
    (root / "config").mkdir(exist_ok=True)
    (root / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=zq-recording-opener.desktop\n" for t in types))
    return opened
