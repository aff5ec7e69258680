#!/usr/bin/env bash
# Line coverage of driver/ that the committed corpora and regression cases
# of all fuzz targets reach, measured with llvm-cov on a clang build
# instrumented for source coverage.
#   fuzz/coverage.sh [BUILD_DIR]   (default build-coverage)
# Extra arguments after the build directory go to llvm-cov report, e.g.
# -show-functions, or use llvm-cov show with the same profile for lines.
#   fuzz/coverage.sh BUILD_DIR --function-hits DIR
# instead lists how often each function under DIR (e.g. driver/mptable) ran.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCSM_COVERAGE=ON \
  -DCSM_BUILD_IMAGE=OFF > /dev/null
targets=(machine board calls inspect)
cmake --build "$build" --target "${targets[@]/%/_fuzz_replay}" > /dev/null
rm -f "$build"/fuzz/*.profraw
objects=()
for target in "${targets[@]}"; do
  inputs=(fuzz/corpus/$target)
  [ -d fuzz/regressions/$target ] && inputs+=(fuzz/regressions/$target)
  [ "$target" = board ] && inputs+=(boards)
  LLVM_PROFILE_FILE="$build/fuzz/$target.profraw" "$build/fuzz/${target}_fuzz_replay" "${inputs[@]}" > /dev/null 2>&1
  objects+=(-object="$build/fuzz/${target}_fuzz_replay")
done
llvm-profdata merge -sparse "$build"/fuzz/*.profraw -o "$build/fuzz/corpus.profdata"
# The first object goes without -object: llvm-cov takes it as the binary.
if [ "${1:-}" = --function-hits ]; then
  llvm-cov export -format=text -skip-expansions "${objects[0]#-object=}" "${objects[@]:1}" \
    -instr-profile="$build/fuzz/corpus.profdata" | python3 -c '
import json, os, subprocess, sys
under = os.path.abspath(sys.argv[1]) + os.sep
counts = {}
for data in json.load(sys.stdin)["data"]:
    for f in data["functions"]:
        if not f["filenames"][0].startswith(under):
            continue
        key = (os.path.relpath(f["filenames"][0]), f["name"].split(":")[-1])
        counts[key] = counts.get(key, 0) + f["count"]
mangled = sorted({n for _, n in counts})
demangled = subprocess.run(["llvm-cxxfilt"], input="\n".join(mangled), capture_output=True, text=True,
                           check=True).stdout.split("\n")
short = {m: d.replace("(anonymous namespace)::", "").split("(")[0] for m, d in zip(mangled, demangled)}
for (where, name), count in sorted(counts.items(), key=lambda item: (item[0][0], short[item[0][1]])):
    print(f"{count:>10}  {os.path.basename(where)}  {short[name]}")
' "${2:?a directory under the source tree}"
  exit 0
fi
llvm-cov report "${objects[0]#-object=}" "${objects[@]:1}" -instr-profile="$build/fuzz/corpus.profdata" "$@" "$PWD/driver"
