#!/usr/bin/env python3
"""The deepest stack of every protocol member of the driver image.

Compiles the driver sources with the image's flags and -fstack-usage (without
link-time optimisation, which would leave no per-function frames), builds
the call graph from the direct calls in the objects' relocations, and walks
it from every member. The bridge walk of the MP build calls itself once per
bridge level; its frame counts once per level down to the depth bound that
the driver sets. Calls through function pointers go to the firmware, whose
stack is its own, and are not followed.

usage: stack_usage.py --clang CLANG --objdump OBJDUMP --readobj READOBJ --flags RSP --out DIR
                      --bound BYTES --depth-header HEADER SOURCES...
Exits 1 if a member needs more than BYTES (other than one named with
--known-over, which must still need more) or the graph has another cycle.
"""
import argparse
import concurrent.futures
import os
import re
import resource
import subprocess
import sys
import tempfile

# Entry points: the image entry and the published members, reached through
# the protocol's function pointers.
ROOTS = ["ImageEntryPoint", "GetPlatformInfo", "GetPlatformHandle", "PlatformHooks", "GetRoutingTable",
         "TranslatePirq", "PrepareToBoot"]
# Self-recursive functions and the constant that bounds their depth.
RECURSIVE = {"AddBridgeInterruptEntries": "MP_MAX_BRIDGE_DEPTH"}
RETURN_ADDRESS = 8
# Every program this script starts is bounded: in time, in what it prints,
# and in the size of any file it writes (a limit set in main).
PROGRAM_SECONDS = 120
PROGRAM_OUTPUT_BYTES = 64 << 20


def bounded_run(command):
    """Runs command and returns its standard output as text; fails on a
    nonzero exit, on a timeout and on output beyond the file-size limit
    (the output goes to an unnamed file, so the limit holds it)."""
    with tempfile.TemporaryFile() as out:
        subprocess.run(command, stdout=out, check=True, timeout=PROGRAM_SECONDS)
        out.seek(0)
        return out.read().decode()


def plain_name(mangled):
    """The unqualified name of a mangled function (?Name@...)."""
    match = re.match(r"\?([A-Za-z_][A-Za-z0-9_]*)@", mangled)
    return match.group(1) if match else mangled


def compile_one(args, source):
    stem = re.sub(r"[/.]", "_", os.path.relpath(source, os.path.dirname(os.path.dirname(args.depth_header))))
    obj = os.path.join(args.out, stem + ".obj")
    bounded_run([args.clang, "@" + args.flags, "-fstack-usage", "-c", source, "-o", obj])
    return obj


def main():
    parser = argparse.ArgumentParser()
    for option in ("--clang", "--objdump", "--readobj", "--flags", "--out", "--depth-header"):
        parser.add_argument(option, required=True)
    parser.add_argument("--bound", type=int, required=True)
    # A member known to exceed the bound today: reported, not failed, and
    # failed once it fits, so that the exception is dropped with the fix.
    parser.add_argument("--known-over", action="append", default=[])
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # Inherited by every program started below (set here, not per child:
    # the compiles run on threads, where a per-child hook is unsafe).
    resource.setrlimit(resource.RLIMIT_FSIZE, (PROGRAM_OUTPUT_BYTES, PROGRAM_OUTPUT_BYTES))

    with concurrent.futures.ThreadPoolExecutor() as pool:
        objects = list(pool.map(lambda source: compile_one(args, source), args.sources))

    frames = {}
    for obj in objects:
        if not os.path.exists(obj[:-4] + ".su"):
            continue  # a unit of data only
        with open(obj[:-4] + ".su") as su:
            for line in su:
                name, size, _ = line.rstrip("\n").rsplit("\t", 2)
                frames[name.rsplit(":", 1)[1]] = int(size) + RETURN_ADDRESS

    calls = {name: set() for name in frames}
    for obj in objects:
        listing = bounded_run([args.objdump, "-dr", "--no-show-raw-insn", obj])
        # Constant tables of function addresses (the MP builder's writer
        # lists, the start-up's lists): reading a table may call any entry.
        tables = {}
        records = bounded_run([args.readobj, "-r", obj])
        for number, body in re.findall(r"Section \((\d+)\) \S+ \{(.*?)\}", records, re.S):
            targets = [t for t in re.findall(r"IMAGE_REL_AMD64_ADDR64 (\S+)", body) if t in frames]
            if targets:
                tables[number] = targets
        symbols = bounded_run([args.readobj, "--symbols", obj])
        table_of = {name: tables[number]
                    for name, number in re.findall(r"Name: (\S+)\n\s+Value: \S+\n\s+Section: \S+ \((\d+)\)", symbols)
                    if number in tables}
        current, instruction = None, ""
        for line in listing.splitlines():
            symbol = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
            if symbol:
                current = symbol.group(1)
                continue
            target = re.search(r"IMAGE_REL_AMD64_REL32\s+(\S+)", line)
            if not target:
                instruction = line
                continue
            if current not in calls:
                continue
            # Only calls and tail jumps nest frames; taking an address does not.
            if target.group(1) in frames and re.search(r"\s(call|jmp)", instruction):
                calls[current].add(target.group(1))
            elif target.group(1) in table_of:
                calls[current].update(table_of[target.group(1)])

    with open(args.depth_header) as header:
        text = header.read()
    levels = {}
    for function, constant in RECURSIVE.items():
        match = re.search(constant + r"\s*=\s*(\d+)", text)
        if not match:
            sys.exit(f"no {constant} in {args.depth_header}")
        # Depths 0 to the bound each take a frame.
        levels[function] = int(match.group(1)) + 1

    deepest = {}

    def depth(name, path):
        if name in deepest:
            return deepest[name]
        if name in path:
            sys.exit("unbounded recursion: " + " -> ".join(plain_name(n) for n in path + [name]))
        own = frames[name] * levels.get(plain_name(name), 1)
        best = (own, [name])
        for callee in calls[name]:
            if callee == name and plain_name(name) in levels:
                continue
            below, chain = depth(callee, path + [name])
            if own + below > best[0]:
                best = (own + below, [name] + chain)
        deepest[name] = best
        return best

    failures = 0
    for root in ROOTS:
        names = [n for n in frames if plain_name(n) == root]
        if not names:
            print(f"FAIL: {root} not found in the objects")
            failures += 1
            continue
        total, chain = depth(names[0], [])
        steps = " -> ".join(
            f"{plain_name(n)} {frames[n]}" + (f" x{levels[plain_name(n)]}" if plain_name(n) in levels else "")
            for n in chain)
        over = total > args.bound
        known = root in args.known_over
        verdict = ("OVER (known)" if known else "OVER") if over else ("fits: drop --known-over" if known else "ok")
        print(f"{root:18} {total:6} bytes  {verdict}  ({steps})")
        failures += over != known
    print(f"bound {args.bound} bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
