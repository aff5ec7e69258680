#!/usr/bin/env python3
"""Interrupt delivery under Linux, proven on QEMU's q35 machine.

Boots one topology in one interrupt mode, either through OVMF and the
firmware check application (which loads the driver, plays the boot flow and
starts Linux) or through QEMU's own legacy BIOS as a reference. In the guest,
drivers from the initramfs use an AHCI disk, an e1000 and a UHCI controller
with a keyboard; the guest reports the IRQ Linux chose for every PCI function
with a pin and /proc/interrupts around each use. The host computes the line
the chipset really raises from q35's wiring rules alone (never from the
driver's tables) and confirms it through the QEMU monitor's interrupt counts.

usage: interrupt_delivery.py --topology NAME --mode apic|pic
                             (--application FIRMWARE-CHECK.efi | --legacy-bios)
Exits 0 when every device gets its true line and its interrupts,
1 when one does not or the run broke, 77 when QEMU, OVMF or a kernel with
the needed drivers is missing. A legacy-BIOS run prints its verdicts and
fails only when the run itself broke.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The machine's run, each program before it, and no file past FILE_BYTES:
# the suite's timeout (420 s) sits above their sum, so that the script always
# ends by itself and removes its scratch.
RUN_SECONDS = 240
STEP_SECONDS = 20
FILE_BYTES = 64 << 20
DISK_BYTES = 8 << 20
READ_BYTES = 4 << 20

# ---- topologies: QEMU devices beyond the q35 machine's own (AHCI 00:1f.2
# with the boot disk, SMBus 00:1f.3). Every "ahci" gets a small raw disk,
# every "uhci" a keyboard.


def root_port(index, function, multifunction=False):
    extra = ",multifunction=on" if multifunction else ""
    return [f"pcie-root-port,id=rp{index},bus=pcie.0,addr=1c.{function},chassis={index + 1},hotplug=off{extra}"]


TOPOLOGIES = {
    # An empty root port before the one that holds the cards: bus 1 holds
    # nothing, the cards sit on buses 2, 3 and 4 (behind a second bridge), so
    # that a bus read as its neighbour finds entries with other lines.
    "gap": root_port(0, 0, multifunction=True) + root_port(4, 4) + [
        "ahci:bus=rp4,addr=0.0,multifunction=on",
        "pci-bridge,id=br,bus=rp4,addr=0.1,chassis_nr=9,shpc=off",
        "e1000:bus=br,addr=0.0",
        "uhci:ich9-usb-uhci1,bus=br,addr=1.0",
        "pci-bridge,id=br2,bus=br,addr=2.0,chassis_nr=10,shpc=off",
        "e1000:bus=br2,addr=1.0",
    ],
    # A bridge behind a root port, a card in three of its slots: pins B, C, D
    # reach the root port through the rotation.
    "bridge": root_port(0, 0) + [
        "pcie-pci-bridge,id=br,bus=rp0,addr=0.0",
        "e1000:bus=br,addr=1.0",
        "ahci:bus=br,addr=2.0",
        "uhci:ich9-usb-uhci1,bus=br,addr=3.0",
    ],
    # The chipset's AHCI with the boot disk, a card behind every root port
    # (three functions with pins A-C behind one), an e1000 behind the PCI
    # bridge at 00:1e.0 and one on bus 0.
    "today": root_port(0, 0, multifunction=True) + sum((root_port(i, i) for i in range(1, 8)), []) + [
        "ahci:bus=rp0,addr=0.0",
        "e1000:bus=rp1,addr=0.0",
        "uhci:ich9-usb-uhci1,bus=rp2,addr=0.0",
        "e1000:bus=rp3,addr=0.0",
        "uhci:ich9-usb-uhci1,bus=rp4,addr=0.0,multifunction=on",
        "uhci:ich9-usb-uhci2,bus=rp4,addr=0.1",
        "uhci:ich9-usb-uhci3,bus=rp4,addr=0.2",
        "e1000:bus=rp5,addr=0.0",
        "ahci:bus=rp6,addr=0.0",
        "e1000:bus=rp7,addr=0.0",
        "i82801b11-bridge,id=dmi,bus=pcie.0,addr=1e.0",
        "e1000:bus=dmi,addr=1.0",
        "e1000:bus=pcie.0,addr=2.0",
    ],
}

# ---- q35's wiring, as QEMU resets its chipset
PIRQ_NAMES = "ABCDEFGH"
ROUTE_REGISTER_SLOTS = (25, 26, 27, 28, 29, 31)  # INTA-D to PIRQA-D
PCI_BRIDGE_SLOT = 30  # INTA-D to PIRQE-H, not rotated


def true_pirq(chain, pin):
    """The PIRQ line (0-7) the chipset raises for pin (1-4) of the last function of chain."""
    line = pin - 1
    for _, device, _ in reversed(chain[1:]):  # each bridge below bus 0 rotates by the child's device
        line = (line + device) % 4
    slot = chain[0][1]
    if slot in ROUTE_REGISTER_SLOTS:
        return line
    if slot == PCI_BRIDGE_SLOT:
        return 4 + line
    return 4 + (slot + line) % 4


# ---- the run
SCRATCH_PREFIX = "csm-delivery-"


def remove_stale_scratch():
    """Scratch of a run that was killed, and so could not remove it, goes at the next start."""
    for name in os.listdir(tempfile.gettempdir()):
        pid = name[len(SCRATCH_PREFIX):].partition("-")[0]
        if name.startswith(SCRATCH_PREFIX) and pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), name), ignore_errors=True)


def fail_setup(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def find_kernel():
    kernel = None
    for name in sorted(os.listdir("/boot"), key=lambda n: [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", n)]):
        if not name.startswith("vmlinuz-"):
            continue
        version = name[len("vmlinuz-"):]
        try:
            with open(f"/boot/config-{version}") as config:
                if "CONFIG_X86_MPPARSE=y\n" in config.read():
                    kernel = (f"/boot/{name}", version)
        except OSError:
            pass
    return kernel


def module_order(version, wanted):
    """The .ko files of the wanted modules and their dependencies, each after what it needs."""
    base = f"/lib/modules/{version}"
    deps = {}
    with open(f"{base}/modules.dep") as listing:
        for line in listing:
            path, _, needs = line.partition(":")
            deps[path] = needs.split()
    by_name = {re.sub(r"\.ko(\.[a-z]+)?$", "", os.path.basename(p)).replace("-", "_"): p for p in deps}
    order = []

    def visit(path):
        if path in order:
            return
        for need in reversed(deps.get(path, [])):
            visit(need)
        order.append(path)

    for name in wanted:
        path = by_name.get(name.replace("-", "_"))
        if path is None:
            return None
        visit(path)
    return [os.path.join(base, p) for p in order]


def decompressed(source, target):
    if source.endswith(".ko"):
        shutil.copyfile(source, target)
        return
    tool = {".xz": ["xz", "-dc"], ".zst": ["zstd", "-dc"], ".gz": ["gzip", "-dc"]}[os.path.splitext(source)[1]]
    with open(target, "wb") as out:
        subprocess.run(tool + [source], stdout=out, check=True, timeout=STEP_SECONDS)


def build_initramfs(work, version):
    root = os.path.join(work, "initramfs")
    for sub in ("bin", "proc", "sys", "dev", "modules"):
        os.makedirs(os.path.join(root, sub))
    shutil.copy(shutil.which("busybox"), os.path.join(root, "bin", "busybox"))
    shutil.copy(os.path.join(os.path.dirname(__file__), "delivery_init.sh"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    groups = {"STORAGE_MODULES": ["ahci", "sd_mod"], "NET_MODULES": ["e1000"],
              "USB_MODULES": ["uhci_hcd", "usbhid", "hid_generic"]}
    loaded = set()
    conf = []
    for group, wanted in groups.items():
        paths = module_order(version, wanted)
        if paths is None:
            print(f"SKIP: the kernel {version} lacks one of the modules {wanted}")
            sys.exit(SKIP)
        names = []
        for path in paths:
            name = re.sub(r"\.(xz|zst|gz)$", "", os.path.basename(path))
            if name in loaded:
                continue
            decompressed(path, os.path.join(root, "modules", name))
            loaded.add(name)
            names.append(name)
        conf.append(f"{group}='{' '.join(names)}'")
    with open(os.path.join(root, "delivery.conf"), "w") as out:
        out.write("\n".join(conf) + "\n")
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, text=True, check=True).stdout
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as out:
        subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=root, input=files.encode(), stdout=out,
                       stderr=subprocess.DEVNULL, check=True, timeout=STEP_SECONDS)
    return initrd


def qemu_devices(work, topology):
    """QEMU arguments of the topology."""
    args = []
    for index, spec in enumerate(TOPOLOGIES[topology]):
        kind, _, rest = spec.partition(":")
        if not rest:
            args += ["-device", spec]
        elif kind == "ahci":
            disk = os.path.join(work, f"disk{index}.img")
            with open(disk, "wb") as out:
                out.truncate(DISK_BYTES)
            args += ["-device", f"ich9-ahci,id=sata{index},{rest}",
                     "-drive", f"if=none,id=disk{index},format=raw,file={disk}",
                     "-device", f"ide-hd,drive=disk{index},bus=sata{index}.0"]
        elif kind == "e1000":
            args += ["-device", f"e1000,{rest}"]
        elif kind == "uhci":
            model, _, place = rest.partition(",")
            args += ["-device", f"{model},id=usb{index},{place}", "-device", f"usb-kbd,bus=usb{index}.0"]
    return args


def boot_disk(work, application, kernel, initrd):
    """The boot disk on the chipset's AHCI: an ESP with the application, or blank for the legacy BIOS."""
    image = os.path.join(work, "boot.img")
    if application is None:
        with open(image, "wb") as out:
            out.truncate(DISK_BYTES)
        return image
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    steps = [["mkfs.fat", "-C", image, "65536"], ["mmd", "-i", image, "::/EFI", "::/EFI/BOOT"],
             ["mcopy", "-i", image, application, "::/EFI/BOOT/BOOTX64.EFI"],
             ["mcopy", "-i", image, kernel, "::/vmlinuz"], ["mcopy", "-i", image, initrd, "::/initrd"]]
    for step in steps:
        if subprocess.run(step, env=env, capture_output=True, timeout=STEP_SECONDS).returncode != 0:
            fail_setup(f"{step[0]} failed")
    return image


class Monitor:
    """QEMU's machine protocol over a Unix socket; human-monitor commands through it."""

    def __init__(self, path, deadline):
        while not os.path.exists(path):
            if time.time() > deadline:
                raise TimeoutError("no monitor socket")
            time.sleep(0.1)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buffer = b""
        self.receive()
        self.execute("qmp_capabilities")

    def receive(self):
        while True:
            line, sep, rest = self.buffer.partition(b"\n")
            if sep:
                self.buffer = rest
                message = json.loads(line)
                if "event" not in message:
                    return message
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("monitor closed")
            self.buffer += chunk

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        return self.receive().get("return")

    def human(self, command_line):
        return self.execute("human-monitor-command", **{"command-line": command_line}) or ""


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1").replace("\r", "")
    except OSError:
        return ""


def run_machine(work, args, debug_log, serial_log):
    """Runs QEMU until the guest has reported. Returns the monitor's answers
    (`info irq` at every point the guest synchronised on, `info irq` and
    `info pic` at the end) and QEMU's status."""
    qmp_path, sync_path = os.path.join(work, "qmp.sock"), os.path.join(work, "sync.sock")
    command = ["timeout", "-k", "5", str(RUN_SECONDS), "qemu-system-x86_64"] + args + [
        "-qmp", f"unix:{qmp_path},server=on,wait=off", "-serial", f"file:{serial_log}",
        "-serial", f"unix:{sync_path},server=on,wait=off"]
    with open(os.path.join(work, "qemu.log"), "wb") as log:
        qemu = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    answers, quit_sent = {"sync": {}}, False
    try:
        deadline = time.time() + RUN_SECONDS
        monitor = Monitor(qmp_path, deadline)
        sync = socket.socket(socket.AF_UNIX)
        sync.connect(sync_path)
        key_sent = debug_log is None
        while qemu.poll() is None and time.time() < deadline:
            if not key_sent and "CSMTEST memory-ready" in read_text(debug_log):
                monitor.human("sendkey ret")  # the application waits for the host before it starts Linux
                key_sent = True
            serial = read_text(serial_log)
            for tag in re.findall(r"^CSMLINUX sync (\S+)$", serial, re.M):
                if tag not in answers["sync"]:
                    answers["sync"][tag] = monitor.human("info irq")
                    sync.sendall(b"go\n")
            if "CSMLINUX monitor" in serial:
                answers |= {"irq": monitor.human("info irq"), "pic": monitor.human("info pic")}
                monitor.execute("quit")
                quit_sent = True
                break
            time.sleep(0.2)
    except (OSError, TimeoutError, ConnectionError, ValueError) as error:
        answers["error"] = str(error)
    finally:
        try:  # a machine that was not told to quit is ended at once
            status = qemu.wait(timeout=20 if quit_sent else 0.5)
        except subprocess.TimeoutExpired:
            os.killpg(qemu.pid, signal.SIGKILL)
            status = qemu.wait()
    return answers, status


# ---- what the guest and the monitor said


def guest_report(serial):
    report = {"pci": {}, "int": {}, "disks": [], "nics": [], "keyboards": [], "router": None, "log": []}
    for line in serial.splitlines():
        if not line.startswith("CSMLINUX "):
            continue
        kind, _, rest = line[len("CSMLINUX "):].partition(" ")
        if kind == "log":
            report["log"].append(rest)
        elif kind == "pci":
            name, _, fields = rest.partition(" ")
            report["pci"][name] = dict(f.split("=", 1) for f in fields.split())
        elif kind == "int":
            tag, _, row = rest.partition(" ")
            report["int"].setdefault(tag, []).append(row)
        elif kind in ("disk", "nic"):
            name, _, fields = rest.partition(" ")
            report[kind + "s"].append(dict(f.split("=", 1) for f in fields.split()) | {"name": name})
        elif kind == "keyboard":
            report["keyboards"].append(rest.partition("=")[2])
        elif kind == "router":
            report["router"] = [int(v) for v in rest.split()]
        elif kind in ("begin", "monitor"):
            report[kind] = True
    return report


def interrupt_counts(rows):
    """IRQ number -> count over all processors, of one /proc/interrupts snapshot."""
    cpus = len(rows[0].split()) if rows else 0
    counts = {}
    for row in rows[1:]:
        key, _, rest = row.partition(":")
        if not key.strip().isdigit():
            continue
        fields = rest.split()
        counts[int(key)] = sum(int(f) for f in fields[:cpus] if f.isdigit())
    return counts


def monitor_counts(info_irq, controller):
    """Input -> raise count of one interrupt controller in `info irq`."""
    counts, section = {}, None
    for line in info_irq.splitlines():
        heading = re.match(r"IRQ statistics for (\S+):", line)
        if heading:
            section = heading.group(1)
            continue
        entry = re.match(r"\s*(\d+):\s*(\d+)", line)
        if entry and section == controller:
            counts[int(entry.group(1))] = int(entry.group(2))
    return counts


def pci_chain(path):
    return [tuple(int(x, 16) for x in re.match(r"0000:(\w\w):(\w\w)\.(\w)", part).groups())
            for part in path.split("/") if re.fullmatch(r"0000:\w\w:\w\w\.\w", part)]


def function_of(path):
    names = re.findall(r"0000:\w\w:\w\w\.\w", path)
    return names[-1] if names else None


def stuck_inputs(info_pic, mode, router):
    """Inputs pending while masked: a device asserts them and nobody listens.
    In APIC mode the I/O APIC's; in PIC mode the 8259s', among the IRQs the
    router hands to PIRQ lines (the I/O APIC is all masked then)."""
    if mode == "apic":
        masked = {int(m.group(1)) for m in re.finditer(r"^\s*pin (\d+) .* masked ", info_pic, re.M)}
        pending = re.search(r"^\s*IRR\s+(.*)$", info_pic, re.M)
        raised = {int(p) for p in pending.group(1).split() if p.isdigit()} if pending else set()
        return sorted(raised & masked)
    stuck = set()
    for chip, base in (("pic0", 0), ("pic1", 8)):
        state = re.search(rf"^{chip}: irr=(\w+) imr=(\w+)", info_pic, re.M)
        if state:
            bits = int(state.group(1), 16) & int(state.group(2), 16)
            stuck |= {base + b for b in range(8) if bits >> b & 1}
    return sorted(stuck & {irq for irq in router if irq < 16})


# ---- the verdicts
CLASSES = {"0x010601": "disks", "0x020000": "nics", "0x0c0300": "keyboards"}  # one each per function


class Verdicts:
    def __init__(self, reference, mode):
        self.reference, self.mode = reference, mode
        self.failures = 0

    def judge(self, ok, what, partly=False):
        """partly: not what the judge asks for, yet it works on this machine (said of the reference only)."""
        if self.reference:
            print(f"REFERENCE {'right' if ok else 'works, though' if partly else 'WRONG'}: {what}")
        else:
            print(f"{'ok' if ok else 'FAIL'}: {what}")
            self.failures += 0 if ok else 1

    def broken(self, what):
        print(f"FAIL: {what}")
        self.failures += 1


def judge_devices(report, answers, verdicts):
    mode, router = verdicts.mode, report["router"] or [0x80] * 8
    used = {}
    for disk in report["disks"]:
        used.setdefault(function_of(disk["path"]), []).append(("read-" + disk["name"], f"reading {disk['name']}"))
    for nic in report["nics"]:
        used.setdefault(function_of(nic["path"]), []).append(("link-" + nic["name"], f"link of {nic['name']}"))
    for keyboard in report["keyboards"]:
        used.setdefault(function_of(keyboard), []).append(("usb", "keyboard enumeration"))
    if not report["pci"]:
        verdicts.broken("the guest reported no PCI function")
    for name, fields in sorted(report["pci"].items()):
        pin = int(fields["pin"])
        if pin == 0:
            continue
        pirq = true_pirq(pci_chain(fields["path"]), pin)
        irq, isa = int(fields["irq"]), router[pirq]
        routed = isa < 16
        if mode == "apic":
            expected, wiring = 16 + pirq, f"PIRQ{PIRQ_NAMES[pirq]}, I/O APIC input {16 + pirq}"
        else:
            expected = isa if routed else None
            wiring = f"PIRQ{PIRQ_NAMES[pirq]}, routed to " + (f"IRQ {isa}" if routed else f"no IRQ (0x{isa:02X})")
        what = f"{name} INT{'ABCD'[pin - 1]} ({fields['driver']}): Linux chose IRQ {irq}, the chipset raises {wiring}"
        # QEMU's chipset also drives the ISA input of a routed PIRQ, so in APIC
        # mode that input works too, shared with whatever ISA device has it.
        partly = mode == "apic" and routed and irq == isa
        if partly:
            what += f" (and IRQ {isa}, the ISA input the router also sends PIRQ{PIRQ_NAMES[pirq]} to)"
        verdicts.judge(irq == expected, what, partly)
        for tag, use in used.get(name, []):
            before = interrupt_counts(report["int"].get(f"{tag}-before", [])).get(irq, 0)
            after = interrupt_counts(report["int"].get(f"{tag}-after", [])).get(irq, 0)
            verdicts.judge(after > before, f"{name}: Linux counted IRQ {irq} {before} -> {after} around the {use}")
            chip = [monitor_counts(answers["sync"].get(f"{tag}-{when}", ""), "ioapic").get(16 + pirq, 0)
                    for when in ("before", "after")]
            verdicts.judge(chip[1] > chip[0], f"{name}: the monitor counted input {16 + pirq} {chip[0]} -> {chip[1]} "
                                              f"around the {use}")


def judge_run(report, answers, verdicts):
    if not report.get("begin"):
        verdicts.broken("the guest's init never ran")
        return
    if not report.get("monitor"):
        verdicts.broken("the guest did not finish its report")
    if "error" in answers:
        verdicts.broken(f"the monitor: {answers['error']}")
    for disk in report["disks"]:
        verdicts.judge(disk["bytes"] == str(READ_BYTES), f"{disk['name']} ({function_of(disk['path'])}) read "
                                                         f"{disk['bytes']} of {READ_BYTES} bytes")
    for nic in report["nics"]:
        verdicts.judge(nic["carrier"] == "1", f"{nic['name']} ({function_of(nic['path'])}) has its link up")
    for kind in CLASSES.values():
        wanted = sum(1 for f in report["pci"].values() if CLASSES.get(f["class"]) == kind)
        verdicts.judge(len(report[kind]) == wanted, f"{len(report[kind])} of {wanted} {kind} appeared")
    for pattern in ("nobody cared", "qc timeout", "Disabling IRQ"):
        lines = [line for line in report["log"] if pattern in line]
        verdicts.judge(not lines, f"no \"{pattern}\" in the kernel log" + "".join(f"\n    {l}" for l in lines[:5]))
    stuck = stuck_inputs(answers.get("pic", ""), verdicts.mode, report["router"] or [])
    controller = "I/O APIC" if verdicts.mode == "apic" else "8259"
    verdicts.judge(not stuck, f"no {controller} input left asserted with nobody listening" + (f": {stuck}" if stuck else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--topology", choices=sorted(TOPOLOGIES), required=True)
    parser.add_argument("--mode", choices=("apic", "pic"), required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--application")
    source.add_argument("--legacy-bios", action="store_true")
    parser.add_argument("--save", metavar="DIR", help="keep the console logs and monitor answers in DIR")
    options = parser.parse_args()
    code = os.environ.get("OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd")
    vars_template = os.environ.get("OVMF_VARS", "/usr/share/OVMF/OVMF_VARS_4M.fd")
    if shutil.which("qemu-system-x86_64") is None or (
            not options.legacy_bios and not (os.access(code, os.R_OK) and os.access(vars_template, os.R_OK))):
        print("SKIP: qemu-system-x86_64 or OVMF not installed")
        return SKIP
    for tool in ("busybox", "mkfs.fat", "mcopy", "mmd"):
        if shutil.which(tool) is None:
            fail_setup(f"{tool} not found (packages busybox-static, dosfstools, mtools)")
    found = find_kernel()
    if found is None:
        fail_setup("no kernel with CONFIG_X86_MPPARSE=y in /boot (package linux-image-amd64)")
    kernel, version = found

    # SIGTERM from ctest's timeout still removes the scratch directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_BYTES, FILE_BYTES))
    remove_stale_scratch()
    with tempfile.TemporaryDirectory(prefix=f"{SCRATCH_PREFIX}{os.getpid()}-") as work:
        devices = qemu_devices(work, options.topology)
        initrd = build_initramfs(work, version)
        boot = boot_disk(work, None if options.legacy_bios else options.application, kernel, initrd)
        command_line = "console=ttyS0 acpi=off pci=nomsi apic=verbose loglevel=7 panic=-1" + (
            " noapic" if options.mode == "pic" else "")
        serial_log = os.path.join(work, "serial.log")
        args = ["-machine", "q35,accel=tcg", "-smp", "2", "-m", "512", "-nodefaults", "-display", "none",
                "-no-reboot", "-net", "none", "-drive", f"if=none,id=boot,format=raw,file={boot}",
                "-device", "ide-hd,drive=boot,bus=ide.0"] + devices
        debug_log = None
        if options.legacy_bios:
            args += ["-kernel", kernel, "-initrd", initrd, "-append", command_line]
        else:
            shutil.copyfile(vars_template, os.path.join(work, "vars.fd"))
            debug_log = os.path.join(work, "debug.log")
            args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                     "-drive", f"if=pflash,format=raw,unit=1,file={os.path.join(work, 'vars.fd')}",
                     "-chardev", f"file,id=debug,path={debug_log}", "-device", "isa-debugcon,iobase=0x402,chardev=debug",
                     "-fw_cfg", f"name=opt/csm/cmdline,string={command_line} initrd=\\initrd"]
        firmware = "QEMU's legacy BIOS" if options.legacy_bios else "OVMF with the driver"
        print(f"{options.topology} topology, {options.mode.upper()} mode, {firmware}")
        started = time.time()
        answers, status = run_machine(work, args, debug_log, serial_log)
        print(f"QEMU ended with status {status} after {time.time() - started:.0f} s")
        verdicts = Verdicts(options.legacy_bios, options.mode)
        if status == 124:
            verdicts.broken(f"QEMU did not finish within {RUN_SECONDS} s")
        elif status != 0:
            verdicts.broken(f"QEMU ended with status {status}")
        serial = read_text(serial_log)
        report = guest_report(serial)
        if options.save:
            os.makedirs(options.save, exist_ok=True)
            for log in (serial_log, debug_log, os.path.join(work, "qemu.log")):
                if log is not None and os.path.exists(log):
                    shutil.copy(log, options.save)
            with open(os.path.join(options.save, "monitor.json"), "w") as out:
                json.dump(answers, out, indent=1)
        if debug_log is not None:
            flow = [line for line in read_text(debug_log).splitlines() if line.startswith("CSMTEST ")]
            if "CSMTEST end" not in flow:
                verdicts.broken("the firmware check application did not reach its last line")
            if "X64 Exception Type" in serial:
                verdicts.broken("the firmware reported an exception")
            # Linux routes through the router as TranslatePirq left it.
            routed = [int(m.group(2), 16) for m in re.finditer(r"^CSMTEST routed-pirq(\d)-register (\w+)$", "\n".join(flow), re.M)]
            verdicts.judge(routed == report["router"], f"the router Linux reads, {report['router']}, is the one "
                                                       f"TranslatePirq left, {routed}")
        judge_devices(report, answers, verdicts)
        judge_run(report, answers, verdicts)
        pending = [line.strip() for line in answers.get("pic", "").splitlines() if "IRR" in line or "irr=" in line]
        print("monitor, info pic: " + "; ".join(pending))
        if verdicts.failures:
            interesting = [l for l in report["log"] if re.search(r"IRQ|irq|MPTABLE|PIR|ata\d|e1000|uhci|usb", l)]
            print("---- kernel log (interrupt lines)")
            print("\n".join(interesting[:80]))
            if not report.get("monitor"):
                print("---- serial console (last lines)")
                print("\n".join(serial.splitlines()[-40:]))
                print("---- QEMU")
                print(read_text(os.path.join(work, "qemu.log"))[-2000:])
            print(f"{verdicts.failures} failure(s)")
            return 1
        print("reference run finished" if options.legacy_bios else "interrupt delivery checks passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
