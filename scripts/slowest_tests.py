#!/usr/bin/env python3
"""Prints the slowest tests of a run: slowest_tests.py <count> <results-folder>

Reads the JSON results the test binaries wrote (--gtest_output=json) into the
folder and prints the <count> slowest tests with their seconds, slowest first.
"""
import json
import pathlib
import sys


def test_times(folder):
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        try:
            report = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        for suite in report.get("testsuites", []):
            for test in suite.get("testsuite", []):
                seconds = float(str(test.get("time", "0s")).rstrip("s") or 0)
                yield seconds, f"{suite.get('name')}.{test.get('name')}"


def main():
    count, folder = int(sys.argv[1]), sys.argv[2]
    for seconds, name in sorted(test_times(folder), reverse=True)[:count]:
        print(f"{seconds:8.1f} s  {name}")


if __name__ == "__main__":
    main()
