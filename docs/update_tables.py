#!/usr/bin/env python3
"""Writes the stack and firmware-call tables of docs/performance.md from the
output of the tests that measure them: every StackUsage test (one per
shipped image) and FirmwareCalls.EveryMemberMakesThePinnedCallsOnTheReferenceBoard.
The tests' commands come from ctest, so the tables show exactly what the
suite checks.

usage: update_tables.py [--build DIR] [--check]
--check changes nothing, prints how the page differs and exits 1 when a table
is not what the tests now give (the test PerformanceTables runs it so).
"""
import argparse
import difflib
import json
import os
import re
import subprocess
import sys

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance.md")
CALLS_TEST = "FirmwareCalls.EveryMemberMakesThePinnedCallsOnTheReferenceBoard"
# Bounds for each test program: no run of a few seconds takes longer.
TIMEOUT = 300


def tests_of(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True, capture_output=True,
                             text=True, timeout=TIMEOUT).stdout
    tests = {}
    for test in json.loads(listing)["tests"]:
        directory = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), build)
        tests[test["name"]] = (test["command"], directory)
    return tests


def output_of(test):
    command, directory = test
    run = subprocess.run(command, cwd=directory, capture_output=True, text=True, timeout=TIMEOUT)
    if run.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{run.stdout}{run.stderr}")
    return run.stdout


def image_of(command):
    return os.path.basename(command[command.index("--image") + 1])


def stack_table(tests):
    images = []
    for name in sorted(n for n in tests if re.fullmatch(r"StackUsage(\.\w+)?", n)):
        members = {}
        for line in output_of(tests[name]).splitlines():
            match = re.match(r"^(\w+)\s+(\d+) bytes\s+\S+\s+\((.*)\)$", line)
            if match:
                members[match.group(1)] = (int(match.group(2)), match.group(3))
        images.append((image_of(tests[name][0]), members))
    if not images:
        sys.exit("no StackUsage test in the build: configure with the image")
    first, members = images[0]
    rows = [f"| Member | {' | '.join(f'`{image}`' for image, _ in images)} | Deepest path (`{first}`) |",
            "|---|" + "---|" * len(images) + "---|"]
    for member in members:
        sizes = " | ".join(f"{other[member][0]:,}" if member in other else "—" for _, other in images)
        path = " → ".join(f"`{step}`" for step in members[member][1].split(" -> "))
        rows.append(f"| `{member}` | {sizes} | {path} |")
    return "\n".join(rows)


def calls_table(tests):
    if CALLS_TEST not in tests:
        sys.exit(f"no {CALLS_TEST} in the build")
    members = {}
    for line in output_of(tests[CALLS_TEST]).splitlines():
        match = re.match(r"^firmware calls: (.*) \| (.*) \| (\d+)$", line)
        if match:
            members.setdefault(match.group(1), []).append((match.group(2), int(match.group(3))))
    if not members:
        sys.exit(f"{CALLS_TEST} printed no counts")
    rows = ["| Member | Calls | Of each kind |", "|---|---|---|"]
    for member, kinds in members.items():
        name, _, mode = member.partition(" ")
        label = f"`{name}`" + (f" {mode}" if mode else "")
        each = ", ".join(f"`{kind}` {count}" for kind, count in kinds)
        rows.append(f"| {label} | {sum(count for _, count in kinds)} | {each} |")
    return "\n".join(rows)


def replace(page, section, table):
    begin = f"<!-- {section} table: written by docs/update_tables.py -->\n"
    end = f"<!-- end of the {section} table -->"
    start = page.find(begin)
    stop = page.find(end, start)
    if start < 0 or stop < 0:
        sys.exit(f"{PAGE}: no {section} table markers")
    return page[:start + len(begin)] + table + "\n" + page[stop:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    tests = tests_of(args.build)
    with open(PAGE) as file:
        before = file.read()
    after = replace(replace(before, "stack", stack_table(tests)), "firmware-call", calls_table(tests))
    if args.check:
        if after == before:
            return 0
        sys.stdout.writelines(difflib.unified_diff(before.splitlines(True), after.splitlines(True),
                                                   "docs/performance.md", "as the tests now give it"))
        print("the tables are out of date: run docs/update_tables.py")
        return 1
    if after != before:
        with open(PAGE, "w") as file:
            file.write(after)
    return 0


if __name__ == "__main__":
    sys.exit(main())
