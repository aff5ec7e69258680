#!/bin/busybox sh
# The initramfs's init for the interrupt-delivery runs: loads the drivers of
# the disk controllers, USB controllers and network cards, uses each device
# so that it raises interrupts, and reports on the console, one
# "CSMLINUX ..." line each, what Linux chose and what it counted. Around
# each use the host reads the monitor's interrupt counts: the init waits for
# its answer on the second serial port. Every wait is bounded; the machine
# powers off at the end.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# Kernel messages would split the report's lines; the log is dumped at the end.
dmesg -n 1
stty -F /dev/ttyS1 -echo 2>/dev/null
# STORAGE_MODULES, USB_MODULES, NET_MODULES
. /delivery.conf

say() { echo "CSMLINUX $*"; }
# /proc/interrupts and the monitor's counts under one tag.
snapshot() {
  sed "s/^/CSMLINUX int $1 /" /proc/interrupts
  say "sync $1"
  read -t 20 reply </dev/ttyS1 || say "no-sync $1"
}
load() { for module in "$@"; do insmod "/modules/$module" || say "insmod-failed $module"; done; }
# Waits up to $2 seconds for the command $1 to succeed.
await() {
  waited=0
  while ! eval "$1" && [ $waited -lt $(($2 * 5)) ]; do usleep 200000; waited=$((waited + 1)); done
}
count() { ls -d $1 2>/dev/null | wc -l; }
config_byte() { od -An -tu1 -j $2 -N 1 $1/config | tr -d ' '; }

say begin
# Every AHCI controller has one disk, every UHCI controller one keyboard.
functions() { grep -lx "$1" /sys/bus/pci/devices/*/class | wc -l; }
disks=$(functions 0x010601)
keyboards=$(functions 0x0c0300)
nics=$(functions 0x020000)

# Disks: each one read for a few MiB.
load $STORAGE_MODULES
await '[ $(count "/sys/block/sd*") -ge $disks ]' 20
for disk in /sys/block/sd*; do
  [ -e "$disk" ] || continue
  name=${disk##*/}
  snapshot "read-$name-before"
  bytes=$(timeout 30 dd if=/dev/$name bs=65536 count=64 iflag=direct 2>/dev/null | wc -c)
  snapshot "read-$name-after"
  say "disk $name bytes=$bytes path=$(readlink -f $disk/device)"
done

# USB controllers: enumerating the keyboard behind each raises its
# interrupts (the driver also polls, so only the counts prove delivery).
snapshot usb-before
load $USB_MODULES
await '[ $(grep -l Keyboard /sys/bus/usb/devices/*/product 2>/dev/null | wc -l) -ge $keyboards ]' 20
usleep 500000
snapshot usb-after
for product in $(grep -l Keyboard /sys/bus/usb/devices/*/product 2>/dev/null); do
  say "keyboard path=$(readlink -f ${product%/product})"
done

# Network cards last: once its link is up a card interrupts every two
# seconds. Bringing a link up makes the card raise a link interrupt, and
# only that interrupt starts the work that reports the carrier.
load $NET_MODULES
await '[ $(count "/sys/class/net/eth*") -ge $nics ]' 10
for nic in /sys/class/net/eth*; do
  [ -e "$nic" ] || continue
  name=${nic##*/}
  snapshot "link-$name-before"
  ip link set "$name" up
  await "[ \"\$(cat $nic/carrier 2>/dev/null)\" = 1 ]" 10
  snapshot "link-$name-after"
  say "nic $name carrier=$(cat $nic/carrier 2>/dev/null) path=$(readlink -f $nic/device)"
done

# Every function with a pin and no driver is enabled, so that Linux looks
# up its IRQ as it would for a driver.
for device in /sys/bus/pci/devices/*; do
  [ "$(config_byte $device 61)" != 0 ] && [ ! -e $device/driver ] && echo 1 >$device/enable 2>/dev/null
done

for device in /sys/bus/pci/devices/*; do
  driver=none
  [ -e $device/driver ] && driver=$(basename $(readlink $device/driver))
  say "pci ${device##*/} path=$(readlink -f $device) pin=$(config_byte $device 61) irq=$(cat $device/irq)" \
    "line=$(config_byte $device 60) class=$(cat $device/class) driver=$driver"
done
# The router's PIRQ route registers: PIRQA-D at 0x60, PIRQE-H at 0x68.
router=/sys/bus/pci/devices/0000:00:1f.0/config
say "router $(od -An -tu1 -j 96 -N 4 $router) $(od -An -tu1 -j 104 -N 4 $router)"

say log-begin
dmesg | sed 's/^/CSMLINUX log /'
say log-end
# The host reads the monitor's state and ends the machine.
say monitor
read -t 30 reply </dev/ttyS1
poweroff -f
