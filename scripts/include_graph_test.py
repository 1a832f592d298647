#!/usr/bin/env python3
"""The floor check of include_graph.py on small trees planted in a temporary
folder: each tree holds a clean base and at most one fault."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "include_graph.py"

# Files and the repository files each includes; every tree starts from it.
BASE = {
    "platform/errors.h": [],
    "platform/fs/files.h": ["platform/errors.h"],
    "engine/foundation/text/text.h": ["platform/fs/files.h"],
    "engine/vaults/core/vault_backend.h": ["engine/foundation/text/text.h"],
    "engine/vaults/upkeep/sync/vault_sync.h": ["engine/vaults/core/vault_backend.h", "platform/errors.h"],
    "engine/vaults/backends/s3/one/first.h": ["engine/vaults/core/vault_backend.h"],
    "engine/vaults/backends/s3/two/second.h": [],
    "scheduler/service/service.h": ["engine/foundation/text/text.h"],
    "scheduler/selections/selections.h": [],
    "programs/vorn_main.cpp": ["engine/vaults/upkeep/sync/vault_sync.h", "scheduler/service/service.h"],
}


def check(planted):
    """Runs the check on BASE with the planted includes added: (exit code, output)."""
    files = {path: list(incs) for path, incs in BASE.items()}
    for path, incs in planted.items():
        files.setdefault(path, []).extend(incs)
    with tempfile.TemporaryDirectory() as root:
        for path, incs in files.items():
            f = pathlib.Path(root, path)
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text("#pragma once\n" + "".join(f'#include "{inc}"\n' for inc in incs) + "#include <string>\n")
        run = subprocess.run([sys.executable, str(SCRIPT), "--check", "--root", root], capture_output=True, text=True)
    return run.returncode, run.stdout


class FloorCheck(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        self.assertEqual(check({}), (0, "== the includes keep the floors\n"))

    def test_each_planted_fault_fails_naming_the_include(self):
        cases = [
            ("an upward include",
             {"engine/vaults/slots/vault_slots.h": [],
              "engine/vaults/core/vault_backend.h": ["engine/vaults/slots/vault_slots.h"]},
             ["engine/vaults/core/vault_backend.h:3: engine/vaults/core -> engine/vaults/slots: "
              "an include up a floor"]),
            ("two folders of one floor",
             {"scheduler/selections/selections.h": ["scheduler/service/service.h"]},
             ["scheduler/selections/selections.h:2: scheduler/selections -> scheduler/service: "
              "an include between two folders of one floor"]),
            ("a folder with no floor",
             {"engine/extra/extra.h": ["engine/foundation/text/text.h"]},
             ["engine/extra/extra.h:2: engine/extra -> engine/foundation/text: "
              "engine/extra: no floor among those of engine (FLOORS)"]),
            # s3 has no floors of its own: only the cycle shows there.
            ("a cycle",
             {"engine/vaults/backends/s3/one/first.h": ["engine/vaults/backends/s3/two/second.h"],
              "engine/vaults/backends/s3/two/second.h": ["engine/vaults/backends/s3/one/first.h"]},
             ["engine/vaults/backends/s3/one/first.h:3: engine/vaults/backends/s3/one -> "
              "engine/vaults/backends/s3/two: part of the cycle engine/vaults/backends/s3/one | "
              "engine/vaults/backends/s3/two (depth 5)",
              "engine/vaults/backends/s3/two/second.h:2: engine/vaults/backends/s3/two -> "
              "engine/vaults/backends/s3/one: part of the cycle engine/vaults/backends/s3/one | "
              "engine/vaults/backends/s3/two (depth 5)"]),
        ]
        for name, planted, lines in cases:
            with self.subTest(name):
                code, out = check(planted)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines()[:-1], lines)
                self.assertEqual(out.splitlines()[-1], f"== {len(lines)} include(s) break the floors")


if __name__ == "__main__":
    unittest.main()
