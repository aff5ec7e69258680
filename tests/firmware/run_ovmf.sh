#!/usr/bin/env bash
# Boots Debian's OVMF under QEMU (q35, TCG, four processors) with the
# firmware check application as the removable-media boot loader. The
# application plays the boot flow against the driver with its stand-ins and
# reports on the debug console (port 0x402); once it says so, the first MiB
# of guest memory is saved through the QEMU monitor and judged by
# `csmplat inspect` and `biosdecode`; then the application starts Linux,
# whose kernel log must show it reading the MP table and the $PIR.
# Exits 77 (skipped) when QEMU or OVMF is not installed.
#   run_ovmf.sh APPLICATION CSMPLAT
set -u
source "$(dirname "$0")/../support/bounds.sh"
app=$1
csmplat=$2
code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || [ ! -r "$code" ] || [ ! -r "$vars" ]; then
  echo "SKIP: qemu-system-x86_64, $code or $vars not installed"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
[ -s "$app" ] || fail "no application at $app"
[ -x "$csmplat" ] || fail "no csmplat at $csmplat"
for tool in mkfs.fat mcopy mmd biosdecode busybox; do
  command -v $tool >/dev/null || fail "$tool not found (packages dosfstools, mtools, dmidecode, busybox-static)"
done

# A kernel that reads MP tables: the newest installed one built with MP-table parsing.
kernel=
for candidate in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
  grep -qx 'CONFIG_X86_MPPARSE=y' "/boot/config-${candidate#/boot/vmlinuz-}" 2>/dev/null && kernel=$candidate
done
version=${kernel#/boot/vmlinuz-}
[ -n "$kernel" ] || fail "no kernel with CONFIG_X86_MPPARSE=y in /boot (package linux-image-amd64)"
[ -r "$kernel" ] || fail "$kernel is not readable"

# The ESP image (64 MiB) is the largest file; a guest that prints without
# end stops QEMU at this bound instead of filling the disk.
csm_bound_files $((256 << 20))
csm_scratch ovmf
work=$scratch

# An initramfs whose init loads the driver of the card behind the PCI
# bridge, shows the interrupts Linux set up, then resets the machine.
mkdir -p "$work/initramfs/bin" "$work/initramfs/proc"
cp "$(command -v busybox)" "$work/initramfs/bin/busybox"
nic_module=$(find "/lib/modules/$version" -name e1000.ko 2>/dev/null | head -1)
[ -n "$nic_module" ] && cp "$nic_module" "$work/initramfs/e1000.ko"
cat >"$work/initramfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
[ -f /e1000.ko ] && /bin/busybox insmod /e1000.ko && /bin/busybox ip link set eth0 up
/bin/busybox echo "CSMLINUX interrupts"
/bin/busybox cat /proc/interrupts
/bin/busybox echo "CSMLINUX done"
/bin/busybox reboot -f
INIT
chmod +x "$work/initramfs/init"
(cd "$work/initramfs" && find . | csm_run 60 busybox cpio -o -H newc >"$work/initrd" 2>/dev/null) || fail "cannot build the initramfs"

# The ESP: the application as the removable-media loader, the kernel and the initramfs.
csm_run 60 mkfs.fat -C "$work/esp.img" 65536 >/dev/null || fail "mkfs.fat"
export MTOOLS_SKIP_CHECK=1
csm_run 60 mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT || fail "mmd"
csm_run 60 mcopy -i "$work/esp.img" "$app" ::/EFI/BOOT/BOOTX64.EFI || fail "mcopy"
csm_run 60 mcopy -i "$work/esp.img" "$kernel" ::/vmlinuz || fail "mcopy"
csm_run 60 mcopy -i "$work/esp.img" "$work/initrd" ::/initrd || fail "mcopy"
cp "$vars" "$work/vars.fd"

# The monitor through two FIFOs, held open here so that QEMU never blocks on them.
mkfifo "$work/monitor.in" "$work/monitor.out"
exec 3<>"$work/monitor.in" 4<>"$work/monitor.out"

# A root port at 00:1c.0 and a PCI bridge at 00:1e.0 with a card behind
# each; a VGA controller with its legacy ROM; an IDE controller in
# compatibility mode beside the chipset's AHCI controller, which holds the disk.
timeout 240 "$qemu" -machine q35,accel=tcg -smp 4 -m 512 -nodefaults -display none -no-reboot -net none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -chardev file,id=debug,path="$work/debug.log" -device isa-debugcon,iobase=0x402,chardev=debug \
  -serial file:"$work/serial.log" -monitor pipe:"$work/monitor" \
  -device VGA \
  -device pcie-root-port,id=rootport,bus=pcie.0,addr=1c.0,chassis=1 -device e1000e,bus=rootport \
  -device i82801b11-bridge,id=pcibridge,bus=pcie.0,addr=1e.0 -device e1000,bus=pcibridge,addr=1.0 \
  -device piix3-ide,bus=pcie.0,addr=5.0 \
  -drive format=raw,file="$work/esp.img" >"$work/qemu.log" 2>&1 &
qemu_pid=$!
# QEMU goes with the script, whatever ends it.
csm_on_exit '[ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null'

# Wait for the application to have the tables in place, save the first MiB, release it.
saved=0
while kill -0 $qemu_pid 2>/dev/null; do
  if grep -qa '^CSMTEST memory-ready' "$work/debug.log" 2>/dev/null; then
    echo "pmemsave 0 0x100000 \"$work/legacy.bin\"" >&3
    for _ in $(seq 100); do
      [ "$(stat -c %s "$work/legacy.bin" 2>/dev/null)" = 1048576 ] && break
      sleep 0.1
    done
    sleep 0.2
    echo "sendkey ret" >&3
    saved=1
    break
  fi
  sleep 0.2
done
wait $qemu_pid
status=$?
qemu_pid=

report=$(tr -d '\r' <"$work/debug.log" | grep -a '^CSMTEST ')
serial=$(tr -d '\r' <"$work/serial.log" | sed 's/\x1b\[[0-9;=]*[A-Za-z]//g')
echo "$report"
echo "---- kernel log"
printf '%s\n' "$serial" | sed -n '/Linux version/,$p'
echo "----"
[ $status -ne 124 ] || fail "QEMU did not finish within 240 s"
[ $status -eq 0 ] || { cat "$work/qemu.log"; fail "QEMU ended with status $status"; }
if printf '%s\n' "$serial" | grep -q 'X64 Exception Type'; then
  printf '%s\n' "$serial" | grep -A20 'X64 Exception Type'
  fail "the firmware reported an exception"
fi
printf '%s\n' "$report" | grep -q '^CSMTEST end$' || fail "the application did not reach its last line"

failures=0
complain() { echo "FAIL: $*"; failures=$((failures + 1)); }
value() { printf '%s\n' "$report" | grep "^CSMTEST $1 " | head -1 | awk '{print $3}'; }
expect() {
  local v
  v=$(value "$1")
  if [ -z "$v" ]; then complain "no result for $1"
  elif [ $((0x$v)) -ne $(($2)) ]; then complain "$1 is 0x$v, expected $2"; fi
}

# ---- the flow in real firmware
expect load 0
expect start 0
expect locate 0
for standin in mp datahub interrupt volume legacybios; do expect standin-$standin 1; done
expect legacy-region 1
expect cpus 4
expect systemrom 0
expect systemrom-signature 0x49464524
expect oem16first 0
expect oem16size 32
expect oem16location 1
expect oem16second 0
[ "$(value oem16text)" = "0BIOS_Version:0.17" ] || complain "OEM16 text is $(value oem16text)"
expect routing 0
expect rows 26
expect pirsize 448
expect priorities 4
# The line unrouted first: TranslatePirq routes it, and the chipset holds the IRQ reported.
expect translate-target 0
expect translate-target-pirq "0x$(value unrouted-pirq)"
expect translate-target-register "0x$(value translate-target-irq)"
[ $((0x$(value translate-target-irq))) -ne 0 ] || complain "the unrouted line was given no IRQ"
expect translate-failures 0
expect translate-answered "0x$(value translate-calls)"
expect hookmode0 0
expect video-after-mode0 3
expect vgahandle 0
expect vga-count 1
expect hookmode1 0
expect video-after-mode1 0x118
expect installed-roms 1
expect table-grants 1
expect idehandle 0
expect isahandle 0
expect isa-first 0x1f00
expect mpfirst 0
expect mpsecond 0
expect preparetoboot 0
expect bbs1-priority 0
expect bbs0-priority 1
expect sioflags 4
expect systemsetting 0x5A
expect smminit 0
expect unsupportedmode 0x8000000000000003
expect hookmode2 0x8000000000000003
expect usbhandle 0x8000000000000003
# HDD records from the controller's own registers: bus-master base from
# BAR4, native channels from BAR0-3 and the interrupt line.
for record in $(printf '%s\n' "$report" | sed -n 's/^CSMTEST hdd\([0-9]*\)-status .*/\1/p'); do
  h=hdd$record
  bm=$((0x$(value $h-bar4) & 0xFFFC)); progif=$((0x$(value $h-progif)))
  if [ $((0x$(value $h-status) & 1)) -ne 0 ]; then
    expect $h-busmaster $bm
    if [ $((progif & 1)) -ne 0 ]; then
      expect $h-command $((0x$(value $h-bar0) & 0xFFFC)); expect $h-irq "0x$(value $h-line)"
    else
      expect $h-command 0x1F0; expect $h-irq 14
    fi
  else
    expect $h-busmaster $((bm + 8))
    if [ $((progif & 4)) -ne 0 ]; then
      expect $h-command $((0x$(value $h-bar2) & 0xFFFC)); expect $h-irq "0x$(value $h-line)"
    else
      expect $h-command 0x170; expect $h-irq 15
    fi
  fi
done
expect ide-count 2
[ -n "$(value hdd3-status)" ] || complain "not every disk controller got its two HDD_INFO records"

# ---- the tables judged from real memory
[ $saved -eq 1 ] && [ "$(stat -c %s "$work/legacy.bin" 2>/dev/null)" = 1048576 ] || fail "legacy memory was not saved"
byte() { od -An -tu1 -j $(($1)) -N 1 "$work/legacy.bin" | tr -d ' '; }
word() { echo $(( $(byte $1) | $(byte $(($1 + 1))) << 8 )); }
dword() { echo $(( $(word $1) | $(word $(($1 + 2))) << 16 )); }
inspect=$(csm_run 60 "$csmplat" inspect "$work/legacy.bin")
inspect_status=$?
echo "$inspect"
[ $inspect_status -eq 0 ] || complain "csmplat inspect found violations (status $inspect_status)"
printf '%s\n' "$inspect" | grep -q ': 0 violation(s)' || complain "csmplat inspect did not report 0 violations"
decoded=$(csm_run 60 biosdecode -d "$work/legacy.bin" 2>&1)
echo "$decoded"
printf '%s\n' "$decoded" | grep -q 'PCI Interrupt Routing' || complain "biosdecode found no \$PIR"
printf '%s\n' "$decoded" | grep -qi 'multiprocessor\|_MP_' || complain "biosdecode found no MP floating pointer"
printf '%s\n' "$decoded" | grep -qi 'checksum error\|bad checksum' && complain "biosdecode reports a checksum error"

# One processor entry per processor, a PCI bus entry per bus with devices,
# the I/O APIC's own version.
count() { printf '%s\n' "$inspect" | grep -c "$1"; }
[ "$(count '^    processor  APIC id')" = $((0x$(value cpus))) ] || complain "the MP table lists $(count '^    processor  APIC id') processors"
[ "$(count '^    bus        id [0-9]* "PCI   "')" = $((0x$(value pci-buses))) ] || complain "the MP table's PCI bus entries do not match the $((0x$(value pci-buses))) buses with devices"
# Every processor entry carries the processor's own APIC version, CPUID
# signature and feature flags, as the data hub logged them.
cpu=$(printf 'version 0x%02X, .*signature 0x%08X, features 0x%08X' $((0x$(value lapic-version))) \
  $((0x$(value cpuid-signature))) $((0x$(value cpuid-features))))
[ "$(count "^    processor  APIC id .*$cpu")" = $((0x$(value cpus))) ] || complain "processor entries do not carry $cpu"
[ "$(count '^    processor  APIC id [0-9]*, version 0x[0-9A-F]*, enabled,')" = $((0x$(value cpus))) ] || complain "not every processor entry is enabled"
[ "$(count "^    processor  APIC id $((0x$(value cpu0-apicid))), .*, bootstrap,")" = 1 ] && [ "$(count ', bootstrap,')" = 1 ] ||
  complain "the bootstrap processor is not processor 0 alone"
ioapic=$(printf '%02X' $((0x$(value ioapic-version) & 0xFF)))
printf '%s\n' "$inspect" | grep -q "I/O APIC   id [0-9]*, version 0x$ioapic," ||
  complain "the MP table's I/O APIC version differs from the I/O APIC's 0x$ioapic"
# $PIR rows carry the real secondary buses of the root port and the PCI bridge.
for bridge in rootport pcibridge; do
  bus=$(printf '%02x' $((0x$(value $bridge-secondary))))
  printf '%s\n' "$inspect" | grep -Eq "^ +[0-9]+  $bus  " || complain "no \$PIR row for bus $bus behind the $bridge"
done

# The floating pointer names the table the flow placed.
fp=$((0x$(value floating-pointer)))
[ "$(dword $fp)" = $((0x5F504D5F)) ] || complain "no floating pointer at $fp"
[ "$(dword $((fp + 4)))" = $((0x$(value mp-address))) ] || complain "the floating pointer does not name the MP table"
# The hook modules in the F-segment, INT 15h rewired to the last one, the
# option words from the "Setup" variable.
oemint=$((0x$(value oemint)))
block=$(( (oemint >> 16) * 16 + (oemint & 0xFFFF) ))
[ $block -ge $((0xF0000)) ] || complain "the hook block is not in the F-segment ($block)"
[ "$(word $block)" = 3 ] || complain "the hook block holds $(word $block) modules, expected 3"
vector=$(dword $((0x15 * 4)))
entry=$(( (vector >> 16) * 16 + (vector & 0xFFFF) ))
[ $(( vector >> 16 )) = $((0xF000)) ] || complain "INT 15h points at $(printf %08x $vector), not into the F-segment"
[ "$(word $((entry - 8)))" = $((0x15)) ] || complain "INT 15h does not point at a hook module's entry"
# Each module chains to the vector it replaced: the one before the flow,
# then the previous module's entry point.
module=$((block + 2))
previous=$((0x$(value int15-before)))
for expected in 0x5F35:0x1234 0x5F34:0x0007 0x5F14:0x0000; do
  [ "$(word $((module + 2)))" = $((${expected%:*})) ] || complain "module at $module is not function ${expected%:*}"
  [ "$(word $((module + 29)))" = $((${expected#*:})) ] || complain "function ${expected%:*} has option word $(word $((module + 29)))"
  [ "$(dword $((module + 10)))" = $previous ] || complain "function ${expected%:*} does not chain to $(printf %08x $previous)"
  previous=$(( 0xF0000000 | (module + 8 - 0xF0000) ))
  module=$((module + 8 + $(dword $((module + 4)))))
done
[ $vector = $previous ] || complain "INT 15h is not the last module's entry point"

# ---- Linux read them
kernel_log=$(printf '%s\n' "$serial" | sed -n '/Linux version/,$p')
linux() { printf '%s\n' "$kernel_log" | grep -q "$1" || complain "the kernel log lacks \"$1\""; }
linux "$(printf 'found SMP MP-table at \\[mem 0x%08x-0x%08x\\]' $fp $((fp + 15)))"
linux 'MPTABLE: OEM ID: CSMPLAT'
linux 'MPTABLE: Product ID: PORT Q35'
linux 'smp: Brought up 1 node, 4 CPUs'
linux 'IOAPIC\[0\]: apic_id [0-9]*, version [0-9]*, address 0xfec00000, GSI 0-23'
linux 'pci 0000:00:1f.0: .*IRQ router \[8086:2918\]'
# The card behind the PCI bridge takes its interrupt from the MP table: in
# slot 1 its INTA reaches the bridge as INTB, PIRQF, I/O APIC input 21.
linux 'e1000 0000:02:01.0: PCI->APIC IRQ transform: INT A -> IRQ 21$'
linux 'CSMLINUX done'
printf '%s\n' "$kernel_log" | grep -i 'bad checksum\|BIOS bug' && complain "the kernel complains about the tables"
printf '%s\n' "$kernel_log" | grep -q 'not listed by the BIOS' && complain "the kernel found processors the MP table lacks"

[ $failures -eq 0 ] && echo "firmware checks passed"
[ $failures -eq 0 ]
