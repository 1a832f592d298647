#!/usr/bin/env python3
"""Prints the include graph between the source folders and its cycles.

    include_graph.py [depth]     (default 2: engine/control, platform, ...)

A folder is a source file's path cut to `depth` parts below the repository
(platform/x.h is "platform" at any depth). An edge A -> B counts the
#include "B/..." lines in A's files; the cycles are the strongly connected
groups of more than one folder.
"""
import collections
import pathlib
import re
import sys

ROOTS = ("engine", "platform", "scheduler", "programs", "support")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder(path, depth):
    parts = pathlib.PurePosixPath(path).parts[:-1]
    return "/".join(parts[:depth]) if parts else "."


def edges(repo, depth):
    graph = collections.defaultdict(collections.Counter)
    for root in ROOTS:
        for f in (repo / root).rglob("*"):
            if f.suffix not in (".h", ".cpp"):
                continue
            src = folder(f.relative_to(repo).as_posix(), depth)
            for inc in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
                if not (repo / inc).exists():
                    continue
                dst = folder(inc, depth)
                if dst != src:
                    graph[src][dst] += 1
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


def main():
    depth = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    repo = pathlib.Path(__file__).resolve().parent.parent
    graph = edges(repo, depth)
    for src in sorted(graph):
        print(src + " -> " + ", ".join(f"{d} ({c})" for d, c in sorted(graph[src].items())))
    found = cycles(graph)
    print(f"== {len(found)} cycle(s)")
    for group in found:
        inner = [f"{a} -> {b} ({graph[a][b]})" for a in group for b in group if graph[a].get(b)]
        print("  " + " | ".join(group) + ":  " + "; ".join(inner))


if __name__ == "__main__":
    main()
