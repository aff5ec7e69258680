#!/usr/bin/env python3
"""Holds stack_usage.py to figures worked out by hand on a small image made
from stack_fixture.S, and to refusing each flaw that would make its figures
wrong.

usage: stack_usage_test.py --clang CLANG --lld-link LLD_LINK --objdump OBJDUMP
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The fixture's deepest stacks, each from the frames written beside its code.
EXPECTED = {
    "ImageEntryPoint": 48 + 208,           # the call through the initializer list, at depth 40
    "GetPlatformInfo": 48 + 64 * 2 + 88,  # two levels down to the last, whose call to Leaf is 8 + 56 + 24
    "GetPlatformHandle": 508,             # the tail jump reuses the return address: Big alone
    "PlatformHooks": 32,
    "ReturnSuccess": 8,
}
# Each flaw and what the check must say about it.
FAULTS = [
    (1, "reached with stack depths"),
    (2, "sets the stack pointer in a way this check does not follow"),
    (3, "takes the address of Leaf"),
    (4, "returns with 8 bytes still on the stack"),
]


def build(args, scratch, fault):
    stem = os.path.join(scratch, f"fixture{fault}")
    subprocess.run([args.clang, "--target=x86_64-unknown-windows", f"-DFAULT={fault}", "-c",
                    os.path.join(HERE, "stack_fixture.S"), "-o", stem + ".obj"], check=True, timeout=60)
    subprocess.run([args.lld_link, "/nologo", "/subsystem:efi_boot_service_driver", "/entry:ImageEntryPoint",
                    "/nodefaultlib", "/opt:noref", "/filealign:512", f"/map:{stem}.map", f"/out:{stem}.efi",
                    stem + ".obj"], check=True, timeout=60)
    return stem


def check(args, scratch, stem, bound=8192):
    header = os.path.join(scratch, "depth.h")
    with open(header, "w") as out:
        out.write("inline constexpr UINTN MP_MAX_BRIDGE_DEPTH = 2;\n")
    return subprocess.run([sys.executable, os.path.join(HERE, "stack_usage.py"), "--objdump", args.objdump,
                           "--image", stem + ".efi", "--map", stem + ".map", "--bound", str(bound),
                           "--depth-header", header], capture_output=True, text=True, timeout=120)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--clang", "--lld-link", "--objdump"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    failures = 0

    def expect(condition, what, run):
        nonlocal failures
        print(("ok    " if condition else "FAIL  ") + what)
        if not condition:
            failures += 1
            print(run.stdout + run.stderr)

    with tempfile.TemporaryDirectory() as scratch:
        sound = build(args, scratch, 0)
        run = check(args, scratch, sound)
        figures = {line.split()[0]: int(line.split()[1]) for line in run.stdout.splitlines() if " bytes " in line}
        expect(run.returncode == 0, "the sound fixture passes", run)
        for member, size in EXPECTED.items():
            expect(figures.get(member) == size, f"{member}: {size} bytes (the check says {figures.get(member)})", run)
        over = check(args, scratch, sound, bound=500)
        expect(over.returncode == 1 and "GetPlatformHandle     508 bytes  OVER" in over.stdout,
               "a member above the bound fails", over)
        for fault, message in FAULTS:
            run = check(args, scratch, build(args, scratch, fault))
            expect(run.returncode != 0 and message in run.stdout + run.stderr, f"flaw {fault}: {message}", run)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
