#!/usr/bin/env bash
# Checks the built driver image as firmware will see it: PE32+ for x86-64,
# an EFI boot-service driver, entry point ImageEntryPoint, no imports, not
# fixed to one address (the loader may place it anywhere), no host-test seam, a
# file alignment every PE loader accepts, and no more than the flash set
# aside for it.
set -u
source "$(dirname "$0")/../support/bounds.sh"
csm_bound_files $((16 << 20))
image=$1
map=$2
readobj=${3:-llvm-readobj}
# The flash budget of the driver.
max_bytes=16384
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -s "$image" ] || { echo "FAIL: no image at $image"; exit 1; }
headers=$(csm_run 60 "$readobj" --file-headers "$image") || { echo "FAIL: $readobj cannot read $image"; exit 1; }
field() { printf '%s\n' "$headers" | sed -n "s/^ *$1: *//p" | head -1; }

[ "$(field Magic | tail -1)" != "" ] || fail "no optional header"
printf '%s\n' "$headers" | grep -q 'Magic: 0x20B' || fail "not PE32+ (optional header magic 0x20B)"
printf '%s\n' "$headers" | grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' || fail "machine is not x86-64"
printf '%s\n' "$headers" | grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' || fail "subsystem is not 11 (EFI boot-service driver)"
[ "$(field ImportTableSize)" = "0x0" ] || fail "the image has an import table"
[ "$(field DelayImportDescriptorSize)" = "0x0" ] || fail "the image has delay imports"
csm_run 60 "$readobj" --coff-imports "$image" | grep -q 'Import {' && fail "the image imports a DLL"
# An image whose code holds no absolute address has no base relocations at
# all, and that saves a file block; it must still not claim a fixed address.
printf '%s\n' "$headers" | grep -q 'IMAGE_FILE_RELOCS_STRIPPED' && fail "the image is marked as stripped of its relocations"
echo "base relocations: $(( $(field BaseRelocationTableSize) )) bytes"

[ "$(field FileAlignment)" = "512" ] || fail "file alignment $(field FileAlignment) is not 512"
size=$(stat -c %s "$image")
echo "image size: $size bytes (budget $max_bytes)"
# What a compressed firmware volume would hold: LZMA, as xz --format=lzma -9.
compressed=$(csm_run 60 python3 -c 'import lzma, sys; print(len(lzma.compress(open(sys.argv[1], "rb").read(), format=lzma.FORMAT_ALONE, preset=9)))' "$image" 2>/dev/null)
echo "image size LZMA-compressed: ${compressed:-unknown (no python3)} bytes"
[ "$size" -le "$max_bytes" ] || fail "the image is $size bytes, more than $max_bytes"

entry=$(field AddressOfEntryPoint)
base=$(field ImageBase)
symbol=$(awk '$2 == "ImageEntryPoint" { print $3 }' "$map")
if [ -z "$symbol" ]; then
  fail "ImageEntryPoint is not in the link map"
elif [ $((0x$symbol - base)) -ne $((entry)) ]; then
  fail "entry point $entry is not ImageEntryPoint (RVA $(printf '0x%X' $((0x$symbol - base))))"
fi

# Host-test seams stay out of the image: no writable hook pointer ships.
grep -q 'ActiveInstallHook' "$map" && fail "the image carries the host-test seam ActiveInstallHook"

if [ "$failures" -eq 0 ]; then echo "image checks passed: $image"; exit 0; fi
exit 1
