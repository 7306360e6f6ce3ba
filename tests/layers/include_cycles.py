#!/usr/bin/env python3
"""The include graph inside one program folder: how many of its arrows run back up.

    include_cycles.py <repository root> <program folder> [--list] [--wings <tree> name=rank,...]

A unit is a header and its source of the same name in the same folder (X.h + X.cpp); an
arrow is an include from one unit to another of the folder (tests/ and fuzz/ aside), resolved
as the compiler would: beside the file, then under lib/, then under the root. Prints:
  units, arrows        the size of the graph
  largest circle       the units of the largest set that include each other round a circle
  arrows in circles    the arrows between units of one circle
  arrows back up       the arrows that run against the best order found of the units (each
                       circle needs at least one; the order is the greedy one that takes units
                       without arrows in first and without arrows out last)
With --list, each circle's units and each arrow back up. With --wings, the files are put in
the wings (sub-folders) their names have in <tree> (the same file there, so a tree of before
the wings can be measured by the wings of after), and the file arrows are counted that run from
a wing to a higher one (ranks as given; the program's own folder above them all) or from a
wing's header to the program's own folder's daemon headers (--daemon Startd.h,...).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def units_of(root, folder):
    files = []
    for d, subdirs, names in os.walk(os.path.join(root, folder)):
        rel = os.path.relpath(d, os.path.join(root, folder))
        top = rel.split(os.sep)[0]
        if top in ("tests", "fuzz"):
            subdirs[:] = []
            continue
        for n in names:
            if n.endswith((".h", ".cpp")):
                files.append(os.path.join(d, n))
    return sorted(files)


def unit(path, root):
    return os.path.splitext(os.path.relpath(path, root))[0]


def arrows(root, folder):
    files = units_of(root, folder)
    known = {os.path.realpath(f) for f in files}
    graph = {unit(f, root): set() for f in files}
    for f in files:
        u = unit(f, root)
        with open(f, errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m:
                    continue
                tries = ([os.path.join(os.path.dirname(f), m.group(2))] if m.group(1) == '"' else []) + [
                    os.path.join(root, "lib", m.group(2)), os.path.join(root, m.group(2))]
                for t in tries:
                    if os.path.isfile(t):
                        t = os.path.realpath(t)
                        if t in known:
                            v = unit(t, root)
                            if v != u:
                                graph[u].add(v)
                        break
    return graph


def circles(graph):
    # Tarjan's strongly connected components, iteratively.
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                out.append(sorted(comp))
    return [c for c in out if len(c) > 1]


def order(graph):
    # Greedy order of the units (sources first, sinks last, else the unit whose arrows out
    # outnumber its arrows in the most); an arrow to a unit earlier in it runs back up.
    ins = {u: set() for u in graph}
    for u, vs in graph.items():
        for v in vs:
            ins[v].add(u)
    left = set(graph)
    head, tail = [], []
    while left:
        moved = True
        while moved:
            moved = False
            for u in sorted(left):
                if not (ins[u] & left):  # nothing left includes it: it goes first (a top)
                    head.append(u)
                    left.discard(u)
                    moved = True
                elif not (graph[u] & left):  # it includes nothing left: it goes last
                    tail.append(u)
                    left.discard(u)
                    moved = True
        if left:
            u = max(sorted(left), key=lambda x: len(graph[x] & left) - len(ins[x] & left))
            head.append(u)
            left.discard(u)
    seq = head + list(reversed(tail))
    # Includers come before what they include: an arrow to an earlier unit runs back up.
    return {u: i for i, u in enumerate(seq)}


def wing_arrows(root, folder, tree, ranks, daemon):
    where = {}
    for d, subdirs, names in os.walk(os.path.join(tree, folder)):
        rel = os.path.relpath(d, os.path.join(tree, folder))
        for n in names:
            where[n] = "" if rel == "." else rel.split(os.sep)[0]
    up, to_daemon_h, to_daemon_cpp, lines = 0, 0, 0, []
    for f in units_of(root, folder):
        name = os.path.basename(f)
        fw = where.get(name, "")
        if fw not in ranks:
            continue
        with open(f, errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m or m.group(1) != '"':
                    continue
                inc = os.path.basename(m.group(2))
                if not (m.group(2).startswith(folder + "/") or os.path.isfile(os.path.join(os.path.dirname(f), m.group(2)))):
                    continue
                tw = where.get(inc)
                if tw is None:
                    continue
                if tw == "" and inc in daemon:
                    if f.endswith(".h"):
                        to_daemon_h += 1
                        lines.append("daemon from a header: %s -> %s" % (name, inc))
                    else:
                        to_daemon_cpp += 1
                elif tw != fw and (tw == "" and False or (tw in ranks and ranks[tw] >= ranks[fw])):
                    up += 1
                    lines.append("wing up: %s/%s -> %s/%s" % (fw, name, tw, inc))
    return up, to_daemon_h, to_daemon_cpp, lines


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root, folder = sys.argv[1], sys.argv[2]
    graph = arrows(root, folder)
    cs = circles(graph)
    where = {u: i for i, c in enumerate(cs) for u in c}
    inside = sum(1 for u, vs in graph.items() for v in vs if u in where and where.get(v) == where[u])
    pos = order(graph)
    back = sorted((u, v) for u, vs in graph.items() for v in vs if pos[v] < pos[u])
    print("%s: units %d, arrows %d" % (folder, len(graph), sum(len(v) for v in graph.values())))
    print("%s: largest circle %d units (%d circles)" % (folder, max((len(c) for c in cs), default=0), len(cs)))
    print("%s: arrows in circles %d" % (folder, inside))
    print("%s: arrows back up %d" % (folder, len(back)))
    if "--wings" in sys.argv:
        i = sys.argv.index("--wings")
        tree, wings = sys.argv[i + 1], sys.argv[i + 2]
        ranks = {k: int(v) for k, v in (x.split("=") for x in wings.split(","))}
        daemon = set(sys.argv[sys.argv.index("--daemon") + 1].split(",")) if "--daemon" in sys.argv else set()
        up, dh, dc, lines = wing_arrows(root, folder, tree, ranks, daemon)
        print("%s: arrows from a wing to a wing not below it %d" % (folder, up))
        print("%s: arrows to the daemon's headers from wing headers %d, from wing sources %d" % (folder, dh, dc))
        if "--list" in sys.argv:
            for l in lines:
                print(l)
    if "--list" in sys.argv:
        for c in cs:
            print("circle:", " ".join(c))
        for u, v in back:
            print("back up: %s -> %s" % (u, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
