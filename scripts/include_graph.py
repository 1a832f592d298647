#!/usr/bin/env python3
"""Prints the include graph between the source folders and its cycles, or
checks that the code keeps its floors.

    include_graph.py [depth] [--root DIR]   (default 2: engine/control, platform, ...)
    include_graph.py --check [--root DIR]

A folder is a source file's path cut to `depth` parts below the repository
(platform/x.h is "platform" at any depth). An edge A -> B counts the
#include "B/..." lines in A's files; the cycles are the strongly connected
groups of more than one folder.

--check fails (exit 1, one line per offending include: file:line and the two
folders) on a cycle at any folder depth and on an include that does not go
down a floor of FLOORS. DIR is the repository (default: this script's).
"""
import argparse
import collections
import pathlib
import re
import sys

ROOTS = ("engine", "platform", "scheduler", "programs", "support")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)

# The floors of each folder that has sub-folders, from the bottom up (the
# order of docs/structure.md; where it names no order, the one the includes
# keep). A floor names one or more sub-folders; "." stands for the folder's
# own files. A file includes only from a lower floor of the folder where its
# path and the included one's part: never from its own floor (two folders of
# one floor know nothing of each other) nor from one above. A sub-folder
# missing from its parent's floors fails the check until it is given one.
FLOORS = {
    "": ["platform", "engine", "scheduler", "programs"],
    "platform": [".", "fs", "host net process", "snapshot standins"],
    "engine": ["foundation", "selection", "vaults", "runs", "control"],
    "engine/foundation": ["text", "time", "log", "run", "config", "system", "keys", "catalogue", "setup"],
    # The SQL shell works on connections and statements of the catalogue code;
    # the rebuild of a damaged database dumps and reads it back through the
    # shell, and the verified open of the catalogues rebuilds what fails its
    # check.
    "engine/foundation/catalogue": [".", "sqlshell", "rebuild"],
    "engine/selection": ["regex", "model", "sources", "snapshots", "scan"],
    "engine/vaults": ["core", "backends", "slots", "upkeep"],
    "engine/vaults/backends": [". local webstor winsvc", "s3"],
    # At the top of upkeep what every concern shares: the sinks it reports
    # to, the looks of databases, the roll-up and check marks, the tabbed
    # housekeeping files.
    "engine/vaults/upkeep": [".", "accounting archives auxiliary", "sync", "heal validation", "retention"],
    "engine/runs": [".", "format", "backup takeover", "restore", "verify"],
    "engine/control": ["args", "session", "portal", "status", "probes", "upgrade", "mail", "run", "cli", "main"],
    "scheduler": ["support", "service selections", "engine_control", "remote", "console"],
    # api holds the dispatcher and its table of every family's handlers, so
    # it sits over the pages, monitor and browse handlers it dispatches to.
    "scheduler/console": ["common", "server", "pages", "monitor", "browse", "api", "."],
}


def folder(path, depth):
    parts = pathlib.PurePosixPath(path).parts[:-1]
    return "/".join(parts[:depth]) if parts else "."


def includes(repo):
    """Every #include of a repository file: (file, line, included path)."""
    found = []
    for root in ROOTS:
        for f in sorted((repo / root).rglob("*")):
            if f.suffix not in (".h", ".cpp"):
                continue
            src = f.relative_to(repo).as_posix()
            text = f.read_text(encoding="utf-8", errors="replace")
            for m in INCLUDE.finditer(text):
                if (repo / m.group(1)).is_file():
                    found.append((src, text.count("\n", 0, m.start()) + 1, m.group(1)))
    return found


def edges(records, depth):
    graph = collections.defaultdict(collections.Counter)
    for src, _, inc in records:
        a, b = folder(src, depth), folder(inc, depth)
        if a != b:
            graph[a][b] += 1
    return graph


def cycles(graph):
    index, low, stack, on, out, n = {}, {}, [], set(), [], [0]
    nodes = set(graph) | {d for v in graph.values() for d in v}

    def visit(v):
        index[v] = low[v] = n[0]; n[0] += 1
        stack.append(v); on.add(v)
        for w in graph.get(v, {}):
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop(); on.discard(w); group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def floor_fault(src, inc):
    """Why the include breaks the floors, or None."""
    a = pathlib.PurePosixPath(src).parts[:-1]
    b = pathlib.PurePosixPath(inc).parts[:-1]
    common = 0
    while common < min(len(a), len(b)) and a[common] == b[common]:
        common += 1
    if len(a) == len(b) == common:
        return None  # one folder
    parent = "/".join(a[:common])
    floors = FLOORS.get(parent)
    if floors is None:
        return None  # cycles alone are checked there
    rank = {name: i for i, floor in enumerate(floors) for name in floor.split()}
    here = a[common] if len(a) > common else "."
    there = b[common] if len(b) > common else "."
    for name in (here, there):
        if name not in rank:
            what = f"the files of {parent or 'the root'}" if name == "." else "/".join(a[:common] + (name,))
            return f"{what}: no floor among those of {parent or 'the root'} (FLOORS)"
    if rank[here] == rank[there]:
        return "an include between two folders of one floor"
    if rank[here] < rank[there]:
        return "an include up a floor"
    return None


def check(repo):
    records = includes(repo)
    faults = []
    for src, line, inc in records:
        why = floor_fault(src, inc)
        if why:
            faults.append(f"{src}:{line}: {folder(src, 99)} -> {folder(inc, 99)}: {why}")
    depth = max((len(pathlib.PurePosixPath(p).parts) - 1 for r in records for p in (r[0], r[2])), default=1)
    for d in range(1, depth + 1):
        for group in cycles(edges(records, d)):
            members = set(group)
            for src, line, inc in records:
                a, b = folder(src, d), folder(inc, d)
                if a != b and a in members and b in members:
                    faults.append(f"{src}:{line}: {a} -> {b}: part of the cycle {' | '.join(group)} (depth {d})")
    for fault in faults:
        print(fault)
    print(f"== {len(faults)} include(s) break the floors" if faults else "== the includes keep the floors")
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("depth", nargs="?", type=int, default=2)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    if args.check:
        sys.exit(check(args.root))
    graph = edges(includes(args.root), args.depth)
    for src in sorted(graph):
        print(src + " -> " + ", ".join(f"{d} ({c})" for d, c in sorted(graph[src].items())))
    found = cycles(graph)
    print(f"== {len(found)} cycle(s)")
    for group in found:
        inner = [f"{a} -> {b} ({graph[a][b]})" for a in group for b in group if graph[a].get(b)]
        print("  " + " | ".join(group) + ":  " + "; ".join(inner))


if __name__ == "__main__":
    main()
