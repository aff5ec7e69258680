#!/usr/bin/env python3
"""The deepest stack of every protocol member of the driver image.

Reads the shipped image itself, after link-time optimisation: the link map
names the functions and where each starts, the disassembly of each function
gives its frame (every push, pop and adjustment of the stack pointer along
every path through it) and its direct calls and tail jumps. From every
member the deepest path is walked; a call adds its callee's stack to the
caller's depth at the call, plus the return address. The bridge walk of the
MP build calls itself once per bridge level; it counts once per level down to
the depth bound that the driver sets. Calls through pointers go to the
firmware, whose stack is its own, and are not followed, except the ones the
driver makes to its own functions (INDIRECT below).

usage: stack_usage.py --objdump OBJDUMP --image IMAGE --map MAP --bound BYTES --depth-header HEADER
Prints one line per member: name, bytes, verdict, the path with each
function's frame (return address included). Exits 1 if a member needs more
than BYTES, a function's stack pointer cannot be followed, the code takes the
address of a function that is neither a member nor in INDIRECT (a call this
check would not see), or the graph has a cycle other than the bounded
recursion.
"""
import argparse
import re
import resource
import subprocess
import sys
import tempfile

# Entry points: the image entry and the published members, reached through
# the protocol's function pointers (ReturnSuccess fills SmmInit and the
# reserved slot).
ROOTS = ["ImageEntryPoint", "GetPlatformInfo", "GetPlatformHandle", "PlatformHooks", "GetRoutingTable",
         "TranslatePirq", "PrepareToBoot", "ReturnSuccess"]
# Self-recursive functions and the constant that bounds their depth.
RECURSIVE = {"AddBridgeInterruptEntries": "MP_MAX_BRIDGE_DEPTH"}
# Calls through a pointer to the driver's own code: the entry point runs its
# initializer list, built on its stack.
INDIRECT = {"ImageEntryPoint": ["OpenLoadedImage"]}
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
    """The unqualified name of a mangled function (?Name@... or ??$Name@...)."""
    match = re.match(r"\?+\$?([A-Za-z_][A-Za-z0-9_]*)@", mangled)
    return match.group(1) if match else mangled


def read_map(path):
    """The code range of section 1 and its functions, by address (names that
    identical-code folding gave one address share it)."""
    code_end, section, names = None, None, {}
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) < 3 or not fields[0].startswith("0001:"):
                continue
            offset = int(fields[0][5:], 16)
            if fields[2] == ".text" and fields[1].endswith("H"):
                code_end = offset + int(fields[1][:-1], 16)
            elif re.fullmatch(r"[0-9a-f]{16}", fields[2]) and code_end is not None and offset < code_end:
                address = int(fields[2], 16)
                section = address - offset
                names.setdefault(address, []).append(fields[1])
    if code_end is None or section is None:
        sys.exit(f"{path}: no code in the map")
    return names, section + code_end


def disassemble(objdump, image, start, end):
    """Instructions of [start, end): address -> (mnemonic, operands, next address, comment)."""
    listing = bounded_run([objdump, "-d", "--no-show-raw-insn", f"--start-address={start}",
                           f"--stop-address={end}", image])
    rows = []
    for line in listing.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(#.*)?$", line)
        if match:
            rows.append((int(match.group(1), 16), match.group(2), match.group(3), match.group(4) or ""))
    code = {}
    for index, (address, mnemonic, operands, comment) in enumerate(rows):
        following = rows[index + 1][0] if index + 1 < len(rows) else end
        code[address] = (mnemonic, operands, following, comment)
    return code


class Function:
    def __init__(self, name):
        self.name = name
        self.frame = 0      # deepest own depth below the return address
        self.calls = []     # (callee address, depth at the call, tail jump)


def analyse(objdump, image, address, end, name):
    """Follows every path through one function from its entry with the stack
    depth it has there."""
    code = disassemble(objdump, image, address, end)
    function = Function(name)
    depth_at = {}
    pending = [(address, 0)]

    def fail(where, what):
        sys.exit(f"{plain_name(name)} at {where:#x}: {what}")

    while pending:
        at, depth = pending.pop()
        while True:
            if at in depth_at:
                if depth_at[at] != depth:
                    fail(at, f"reached with stack depths {depth_at[at]} and {depth}")
                break
            if at not in code:
                fail(at, "a path leaves the function's code")
            depth_at[at] = depth
            mnemonic, operands, following, _ = code[at]
            function.frame = max(function.frame, depth)
            target = re.fullmatch(r"0x([0-9a-f]+)(?: <.*>)?", operands)
            target = int(target.group(1), 16) if target else None
            if mnemonic.startswith("push"):
                depth += 8
            elif mnemonic.startswith("pop"):
                depth -= 8
            elif re.fullmatch(r"(sub|add)q", mnemonic) and operands.endswith(", %rsp"):
                amount = re.fullmatch(r"\$(-?(?:0x[0-9a-f]+|\d+)), %rsp", operands)
                if not amount:
                    fail(at, f"{mnemonic} {operands} moves the stack pointer by an unknown amount")
                amount = int(amount.group(1), 0)
                depth += amount if mnemonic == "subq" else -amount
            elif operands.endswith("%rsp") and not mnemonic.startswith(("cmp", "test")):
                fail(at, f"{mnemonic} {operands} sets the stack pointer in a way this check does not follow")
            function.frame = max(function.frame, depth)
            if depth < 0:
                fail(at, "more popped than pushed")
            if mnemonic in ("retq", "ret"):
                if depth != 0:
                    fail(at, f"returns with {depth} bytes still on the stack")
                break
            if mnemonic in ("ud2", "int3"):
                break
            if mnemonic.startswith("call"):
                if target is not None:
                    function.calls.append((target, depth, False))
            elif mnemonic.startswith("jmp"):
                if target is None:
                    # Through a pointer: a tail call into the firmware once
                    # the frame is gone; anything else (a jump table) would
                    # hide paths.
                    if depth != 0:
                        fail(at, f"indirect jump with {depth} bytes on the stack")
                    break
                if address <= target < end:
                    at = target
                    continue
                function.calls.append((target, depth, True))
                break
            elif mnemonic.startswith("j"):
                if target is None:
                    fail(at, f"{mnemonic} {operands}: an indirect conditional jump")
                if address <= target < end:
                    pending.append((target, depth))
                else:
                    function.calls.append((target, depth, True))
            at = following
    return function


def main():
    parser = argparse.ArgumentParser()
    for option in ("--objdump", "--image", "--map", "--depth-header"):
        parser.add_argument(option, required=True)
    parser.add_argument("--bound", type=int, required=True)
    args = parser.parse_args()
    # Inherited by every program started below.
    resource.setrlimit(resource.RLIMIT_FSIZE, (PROGRAM_OUTPUT_BYTES, PROGRAM_OUTPUT_BYTES))

    names, code_end = read_map(args.map)
    starts = sorted(names)
    ends = {start: (starts[index + 1] if index + 1 < len(starts) else code_end) for index, start in enumerate(starts)}
    by_plain = {}
    for start in starts:
        for name in names[start]:
            by_plain.setdefault(plain_name(name), start)

    with open(args.depth_header) as header:
        text = header.read()
    levels = {}
    for function, constant in RECURSIVE.items():
        match = re.search(constant + r"\s*=\s*(\d+)", text)
        if not match:
            sys.exit(f"no {constant} in {args.depth_header}")
        # Depths 0 to the bound each take a frame.
        levels[function] = int(match.group(1)) + 1

    functions = {}

    def function_at(start):
        if start not in functions:
            if start not in ends:
                sys.exit(f"a call to {start:#x}, where no function of the map starts")
            functions[start] = analyse(args.objdump, args.image, start, ends[start], names[start][0])
            for callee in INDIRECT.get(plain_name(names[start][0]), []):
                if callee not in by_plain:
                    sys.exit(f"{callee}, called by {plain_name(names[start][0])} through a pointer, is not in the map")
                functions[start].calls.append((by_plain[callee], functions[start].frame, False))
        return functions[start]

    deepest = {}

    def depth(start, path):
        """Bytes below the caller's stack pointer at the call: the return
        address, then the deepest of the frame and each call's depth plus
        its callee."""
        if start in deepest:
            return deepest[start]
        function = function_at(start)
        if start in path:
            sys.exit("unbounded recursion: " + " -> ".join(plain_name(names[s][0]) for s in path + [start]))
        recursion = levels.get(plain_name(function.name))
        best = (RETURN_ADDRESS + function.frame, [(start, RETURN_ADDRESS + function.frame)])
        repeat = 0
        for callee, at_depth, tail in function.calls:
            if callee == start and recursion:
                repeat = max(repeat, RETURN_ADDRESS + at_depth)
                continue
            below, chain = depth(callee, path + [start])
            # A tail jump reuses the caller's return address.
            total = at_depth + below + (0 if tail else RETURN_ADDRESS)
            if total > best[0]:
                best = (total, [(start, RETURN_ADDRESS + at_depth)] + chain)
        if recursion:
            if not repeat:
                sys.exit(f"{plain_name(function.name)} is bounded as recursive but does not call itself")
            # Each level below the first adds the frame up to the call.
            best = (best[0] + repeat * (recursion - 1), [(best[1][0][0], repeat, recursion)] + best[1][1:])
        deepest[start] = best
        return best

    failures = 0
    # Every function whose address the code takes is called through a
    # pointer: by the firmware (a member) or by the driver (INDIRECT).
    known = set(ROOTS) | {callee for callees in INDIRECT.values() for callee in callees}
    for at, (mnemonic, _, _, comment) in disassemble(args.objdump, args.image, starts[0], code_end).items():
        taken = re.match(r"# 0x([0-9a-f]+)", comment) if mnemonic.startswith("lea") else None
        taken = int(taken.group(1), 16) if taken else None
        if taken in names and not known & {plain_name(name) for name in names[taken]}:
            print(f"FAIL: the code at {at:#x} takes the address of {plain_name(names[taken][0])}, which is no "
                  "member and not in INDIRECT: its callers are not followed")
            failures += 1
    for root in ROOTS:
        if root not in by_plain:
            print(f"FAIL: {root} not found in {args.map}")
            failures += 1
            continue
        total, chain = depth(by_plain[root], [])
        steps = " -> ".join(f"{plain_name(names[step[0]][0])} {step[1]}" + (f" x{step[2]}" if len(step) > 2 else "")
                            for step in chain)
        over = total > args.bound
        print(f"{root:18} {total:6} bytes  {'OVER' if over else 'ok'}  ({steps})")
        failures += over
    print(f"bound {args.bound} bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
