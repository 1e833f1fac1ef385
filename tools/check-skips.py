#!/usr/bin/env python3
"""Fails when a test skipped in a run (ctest's --output-junit or pytest's --junitxml file) is not on
the allow list.

Usage: check-skips.py ALLOW_LIST JUNIT_XML...
Every skip is printed with the reason the test gave; an allowed one also with the list's reason.
"""
import sys
import xml.etree.ElementTree as ET


def allowed_skips(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, reason = line.partition(" ")
                allowed[name] = reason.strip()
    return allowed


def skip_reason(case):
    # pytest gives the reason as the message; GoogleTest (through ctest) prints
    # "<file>:<line>: Skipped" and the message on the next line of the output.
    message = case.find("skipped").get("message") or ""
    if message and message != "SKIP_REGULAR_EXPRESSION_MATCHED":
        return message
    lines = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            return lines[i + 1].strip() if i + 1 < len(lines) else "(no reason given)"
    return "(no reason given)"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    allowed = allowed_skips(sys.argv[1])
    refused = 0
    for junit in sys.argv[2:]:
        for case in ET.parse(junit).getroot().iter("testcase"):
            if case.find("skipped") is None:
                continue
            name, suite = case.get("name"), case.get("classname")
            if suite and suite != name:
                name = f"{suite}.{name}"
            reason = skip_reason(case)
            if name in allowed:
                print(f"skipped (allowed: {allowed[name]}): {name}: {reason}")
            else:
                print(f"SKIPPED, not allowed in CI: {name}: {reason}")
                refused += 1
    if refused:
        print(f"{refused} test(s) skipped; install what they need or give them a display "
              f"(only {sys.argv[1]} may skip)")
        sys.exit(1)


if __name__ == "__main__":
    main()
