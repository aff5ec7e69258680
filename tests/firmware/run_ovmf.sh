#!/usr/bin/env bash
# Boots Debian's OVMF under QEMU (q35) with the firmware check application as
# the removable-media boot loader, reads its report from the serial console
# and checks it. Exits 77 (skipped) when QEMU or OVMF is not installed.
set -u
app=$1
firmware=${OVMF_FD:-/usr/share/ovmf/OVMF.fd}
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || [ ! -r "$firmware" ]; then
  echo "SKIP: qemu-system-x86_64 or $firmware not installed"
  exit 77
fi

[ -s "$app" ] || { echo "FAIL: no application at $app"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/disk/EFI/BOOT"
cp "$app" "$work/disk/EFI/BOOT/BOOTX64.EFI"

timeout 120 "$qemu" -machine q35 -m 256 -nodefaults -display none -no-reboot -net none \
  -bios "$firmware" -serial "file:$work/serial.log" \
  -drive "format=raw,file=fat:rw:$work/disk" >"$work/qemu.log" 2>&1
status=$?
report=$(tr -d '\r' <"$work/serial.log" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | grep -o 'CSMTEST .*')
echo "$report"
[ $status -eq 0 ] || { echo "FAIL: QEMU ended with status $status"; cat "$work/qemu.log"; exit 1; }

failures=0
expect() {
  local line
  line=$(printf '%s\n' "$report" | grep "^CSMTEST $1 " | head -1)
  if [ -z "$line" ]; then
    echo "FAIL: no result for $1"; failures=$((failures + 1))
  elif [ $((0x${line##* })) -ne $(($2)) ]; then
    echo "FAIL: $1 is 0x${line##* }, expected $2"; failures=$((failures + 1))
  fi
}
expect_error() {
  local line
  line=$(printf '%s\n' "$report" | grep "^CSMTEST $1 " | head -1)
  if [ -z "$line" ]; then
    echo "FAIL: no result for $1"; failures=$((failures + 1))
  elif [ "${line##* }" \< "8000000000000000" ]; then
    echo "FAIL: $1 is 0x${line##* }, expected an error status"; failures=$((failures + 1))
  fi
}
expect load 0
expect start 0
expect locate 0
expect smminit 0
expect routing 0
expect rows 26
expect pirsize 448
expect priorities 7
expect pirsum 0
expect pirsignature 0x52495024
expect oem16first 0
expect oem16size 32
expect oem16location 1
expect unsupportedmode 0x8000000000000003
expect hookmode2 0x8000000000000003
expect usbhandle 0x8000000000000003
expect_error mptable
expect systemrom 0x800000000000000E
expect_error translate
expect_error vgahandle
expect_error hookmode0
expect_error preparetoboot
expect firstpriority 0
printf '%s\n' "$report" | grep -q '^CSMTEST end' || { echo "FAIL: the application did not finish"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "firmware checks passed"
[ $failures -eq 0 ]
