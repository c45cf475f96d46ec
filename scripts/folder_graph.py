#!/usr/bin/env python3
"""Prints which folders of src/ include which, each folder on its floor (0 includes no other
folder; every other one stands one above the highest it includes), and names every loop:
folders that reach each other through their includes, with the include lines that make it.
AppState and AppHandle are how a job reaches the program above it, so an include of
lib/app_state.hpp or lib/app_handle.hpp is shown but makes no loop.

Usage: scripts/folder_graph.py [repository root]   Exits 1 when there is a loop."""
import collections
import pathlib
import re
import sys

SHARED_UPWARD = {'lib/app_state.hpp', 'lib/app_handle.hpp'}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]+)"', re.M)


def read_edges(src):
    edges = collections.defaultdict(list)  # (from, to) -> [(file, header)]
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.cpp', '.hpp', '.h', '.cc') or not file.is_file():
            continue
        folder = file.relative_to(src).parts[0]
        for match in INCLUDE.finditer(file.read_text(errors='replace')):
            target = match.group(1)
            if target != folder and (src / target).is_dir():
                edges[(folder, target)].append((str(file.relative_to(src)), f'{target}/{match.group(2)}'))
    return edges


def loops_of(graph, folders):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for folder in folders:
        if folder not in index:
            visit(folder)
    return groups


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent) / 'src'
    edges = read_edges(src)
    folders = sorted({p.name for p in src.iterdir() if p.is_dir()})
    strict = {pair: [e for e in found if e[1] not in SHARED_UPWARD] for pair, found in edges.items()}
    graph = {folder: {b for (a, b), found in strict.items() if a == folder and found} for folder in folders}
    groups = loops_of(graph, folders)

    floor = {}
    def floor_of(folder, seen=()):
        if folder not in floor:
            below = [floor_of(b, seen + (folder,)) for b in graph[folder] if b not in seen]
            floor[folder] = 1 + max(below) if below else 0
        return floor[folder]

    for folder in sorted(folders, key=lambda f: (floor_of(f), f)):
        shown = [b if strict[(folder, b)] else b + '(*)' for (a, b) in sorted(edges) if a == folder]
        print(f'{floor_of(folder)} {folder:15} -> {" ".join(shown)}')
    print('(*) only through ' + ' / '.join(sorted(SHARED_UPWARD)))

    for group in groups:
        print('\nLOOP ' + ' <-> '.join(group))
        for (a, b), found in sorted(strict.items()):
            if a in group and b in group:
                for file, header in found:
                    print(f'  {file} includes {header}')
    if not groups:
        print('no loops')
    return 1 if groups else 0


if __name__ == '__main__':
    sys.exit(main())
