#!/usr/bin/env bash
# The serial-driver backend on a real kernel: boots Debian's own kernel under QEMU with an emulated
# FTDI chip (bound to the kernel's ftdi_sio driver), plays the instrument on the chip's host end
# with the instrument model (zo_vm_host), and runs the rows (vm_guest_rows) in the machine.
#
#   tests/vm/run-vm-tests.sh [BUILD_DIR]     (default: build/native-release, built already)
#
# The kernel package is fetched with apt-get download once and kept unpacked in
# BUILD_DIR/vm-kit/kernel. Everything else a run makes or reads (the initramfs, the board data,
# the logs, the rows' results) lives in BUILD_DIR/vm-kit/run, which each run empties first: no
# run ever reads an earlier run's results. One boot runs every row; no row may skip.
#
# The accelerator is chosen by a boot that works, never by the presence of a device node: where
# KVM can be opened, the boot starts under KVM, and if that machine stays silent on its console
# for a few seconds, or does not finish, the same run boots again under TCG. The summary says
# which accelerator ran the rows and why.
#
# Where the machine cannot run QEMU (the packages cannot be installed, too little memory), it says
# so in one line starting "vm rows: not run:" and counts nothing. Its last line is
# "vm rows: N passed, N failed".
#
# Settings (environment), mostly for the kit's own tests (tests/vm/kit_test.sh):
#   ZO_VM_KVM_DEVICE     the KVM node to try (default /dev/kvm)
#   ZO_VM_PROBE_SECONDS  how long a KVM boot may print nothing before TCG takes over (default 15)
#   ZO_VM_BOOT_SECONDS   the limit for a whole boot, rows included (default 240)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

summary() { echo "vm rows: $1 passed, $2 failed"; }
not_here() { echo "vm rows: not run: $*"; summary 0 0; exit 0; }
broken() { echo "vm rows: $*"; summary 0 1; exit 1; }

build=$(cd "${1:-$root/build/native-release}" 2>/dev/null && pwd) || broken "no build folder ${1:-build/native-release}"
kit=$build/vm-kit
run=$kit/run
kvm_device=${ZO_VM_KVM_DEVICE:-/dev/kvm}
probe_limit=${ZO_VM_PROBE_SECONDS:-15}
boot_limit=${ZO_VM_BOOT_SECONDS:-240}

. "$root/scripts/lib/packages.sh"
ensure_packages qemu-system-x86 busybox-static cpio udev ||
  not_here "qemu-system-x86, busybox-static, cpio or udev cannot be installed"
command -v qemu-system-x86_64 >/dev/null || not_here "no qemu-system-x86_64"
available_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
[ "${available_mib:-0}" -ge 1200 ] || not_here "only ${available_mib:-0} MiB of memory available (1200 needed)"
for program in zoconfig-cli vm_guest_rows zo_vm_host; do
  [ -x "$build/bin/$program" ] || broken "$build/bin/$program is not built"
done

# ---- The kernel: Debian's own package, unpacked without installing it, once -------------------
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
kernel=$kit/kernel
if [ ! -e "$kernel/unpacked" ]; then
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
            awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$package" ] || broken "apt-cache names no kernel package for linux-image-amd64"
  rm -rf "$kernel" && mkdir -p "$kernel"
  echo "vm rows: fetching $package"
  (cd "$kernel" && apt-get download -q "$package" >/dev/null 2>&1) ||
    broken "apt-get download $package failed"
  deb=$(find "$kernel" -maxdepth 1 -name '*.deb' | head -1)
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$kernel" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*' ||
    broken "cannot unpack $deb"
  rm -f "$deb"
  echo "$package" >"$kernel/unpacked"
fi
vmlinuz=$(find "$kernel/boot" -name 'vmlinuz-*' 2>/dev/null | head -1)
[ -n "$vmlinuz" ] || broken "no vmlinuz in $kernel"

# ---- The initramfs: busybox, the modules, the programs of this build and their libraries -------
# This run's folder, from nothing.
rm -rf "$run" "$kit/rootfs" "$kit"/*.log "$kit"/*.sock "$kit/initrd.cpio" "$kit/board.bin"
mkdir -p "$run" || broken "cannot make $run"
rootfs=$run/rootfs
mkdir -p "$rootfs"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,lib/modules,lib/systemd} \
  "$rootfs"/usr/share/zoconfig/udev
cp /bin/busybox "$rootfs/bin/busybox"
# A link per applet, made in one process (perl is essential on Debian).
"$rootfs/bin/busybox" --list | (cd "$rootfs/bin" && perl -nle 'symlink("busybox", $_) unless -e $_')
for module in "${modules[@]}"; do
  file=$(find "$kernel/lib/modules" -name "$module.ko*" | head -1)
  [ -n "$file" ] || broken "the kernel package has no module $module"
  case "$file" in
    *.ko.xz) xz -dc "$file" >"$rootfs/lib/modules/$module.ko" ;;
    *.ko.zst) zstd -qdc "$file" >"$rootfs/lib/modules/$module.ko" ;;
    *) cp "$file" "$rootfs/lib/modules/$module.ko" ;;
  esac
done
cp "$build/bin/zoconfig-cli" "$build/bin/vm_guest_rows" "$rootfs/bin/"
udevadm=$(command -v udevadm)
udevd=""
for candidate in /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd; do
  [ -e "$candidate" ] && udevd=$candidate && break
done
if [ -z "$udevadm" ] || [ -z "$udevd" ]; then
  broken "udev is installed but udevadm or systemd-udevd is missing"
fi
cp -L "$udevadm" "$rootfs/bin/udevadm"
cp -L "$udevd" "$rootfs/lib/systemd/systemd-udevd"
for program in "$rootfs/bin/zoconfig-cli" "$rootfs/bin/vm_guest_rows" "$rootfs/bin/udevadm" \
               "$rootfs/lib/systemd/systemd-udevd"; do
  for library in $(ldd "$program" | grep -oE '/[^ ]+'); do
    mkdir -p "$rootfs$(dirname "$library")"
    [ -e "$rootfs$library" ] || cp -L "$library" "$rootfs$library"
  done
done
cp "$root/packaging/linux/60-zoconfig.rules" "$rootfs/usr/share/zoconfig/udev/"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' \
  >"$rootfs/etc/passwd"
printf '%s\n' 'root:x:0:' 'dialout:x:20:' 'nogroup:x:65534:' >"$rootfs/etc/group"
cp "$root/tests/vm/init.sh" "$rootfs/init"
chmod 755 "$rootfs/init"
(cd "$rootfs" && find . | cpio -o -H newc --quiet) >"$run/initrd.cpio" ||
  broken "cannot make the initramfs"


# ---- One boot ---------------------------------------------------------------------------------
# boot <accelerator> <silence limit, 0 for none>: one machine from a fresh board and fresh logs.
# Returns 0 when the rows ran to their end, 2 when the console stayed empty past the silence limit
# (or QEMU ended without a line), 1 when the machine did not finish.
boot() {
  local accel=$1 silence=$2 qemu host started ended=""
  rm -f "$run/chip.sock" "$run/chip2.sock" "$run/board2.bin" "$run/host.sock" "$run/console.log" "$run/host.log" "$run/qemu.log"
  # The instrument's board data: 160 bytes of a pattern (bytes 8 to 11 differ from what
  # Tolvane.conf wants).
  perl -e 'print map { chr(($_ * 29 + 3) & 255) } 0 .. 159' >"$run/board.bin"
  : >"$run/console.log"
  started=$(date +%s)
  qemu-system-x86_64 -accel "$accel" -m 768 -smp 1 -nodefaults -display none -no-reboot \
    -kernel "$vmlinuz" -initrd "$run/initrd.cpio" \
    -append "console=ttyS0 quiet panic=-1 zoconfig.vm_rows=1" \
    -serial "file:$run/console.log" \
    -serial "unix:$run/host.sock,server=on,wait=off" \
    -chardev "socket,id=chip,path=$run/chip.sock,server=on,wait=off" \
    -chardev "socket,id=chip2,path=$run/chip2.sock,server=on,wait=off" \
    -device qemu-xhci,id=xhci -device usb-serial,chardev=chip,serial=KR7N2P64,bus=xhci.0,port=1 \
    -device usb-serial,chardev=chip2,serial=KR7N2P64,bus=xhci.0,port=3 \
    >"$run/qemu.log" 2>&1 &
  qemu=$!
  "$build/bin/zo_vm_host" --chip "$run/chip.sock" --control "$run/host.sock" \
    --board "$run/board.bin" --log "$run/host.log" --chip "$run/chip2.sock" --board "$run/board2.bin" &
  host=$!
  local result=1 elapsed
  while kill -0 "$qemu" 2>/dev/null; do
    elapsed=$(($(date +%s) - started))
    if grep -q '^vm: rows ended' "$run/console.log" 2>/dev/null; then
      [ -n "$ended" ] || ended=$(date +%s)
      # The machine powers itself off; if it does not within ten seconds, it is stopped.
      [ $(($(date +%s) - ended)) -lt 10 ] || kill "$qemu"
    elif [ "$silence" -gt 0 ] && [ ! -s "$run/console.log" ] && [ "$elapsed" -ge "$silence" ]; then
      echo "vm rows: under $accel the machine printed nothing in $silence s; stopped"
      kill "$qemu"
      result=2
    elif [ "$elapsed" -ge "$boot_limit" ]; then
      echo "vm rows: under $accel the machine did not finish within $boot_limit s; stopped"
      kill "$qemu"
    fi
    sleep 1
  done
  wait "$qemu" 2>/dev/null
  kill "$host" 2>/dev/null
  wait "$host" 2>/dev/null
  boot_seconds=$(($(date +%s) - started))
  if grep -q '^vm: rows ended' "$run/console.log" 2>/dev/null; then return 0; fi
  [ -s "$run/console.log" ] || result=2
  return "$result"
}

# ---- The accelerator: KVM where it proves itself, TCG otherwise --------------------------------
accel=tcg
if [ ! -e "$kvm_device" ]; then
  why="there is no $kvm_device"
elif [ ! -r "$kvm_device" ] || [ ! -w "$kvm_device" ]; then
  why="$kvm_device cannot be opened for reading and writing"
else
  boot kvm "$probe_limit"
  case $? in
    0) accel=kvm; why="the machine ran under KVM" ;;
    2) why="under KVM the machine printed nothing on its console within $probe_limit s" ;;
    *) why="under KVM the machine did not finish" ;;
  esac
  [ "$accel" = kvm ] || { echo "--- qemu under KVM:"; cat "$run/qemu.log"; }
fi
if [ "$accel" = tcg ]; then
  echo "vm rows: booting under TCG ($why)"
  boot tcg 0
fi
echo "vm rows: accelerator $accel ($why)"

rows=$run/rows.log
tr -d '\r' <"$run/console.log" >"$rows" || broken "no console log of this run's machine"
cat "$rows"
grep -q '^vm: rows ended' "$rows" || {
  echo "--- qemu:"; cat "$run/qemu.log"; echo "--- host side:"; tail -40 "$run/host.log" 2>/dev/null
  broken "the rows did not run to their end ($boot_seconds s; logs in $run)"
}
# Each row's own result line; a rows program that ended early (a row past its deadline, a crash)
# counts as one more failure, and so does a row that skipped: no row may.
passed=$(grep -cE '^\[       OK \] [A-Za-z]+\.[A-Za-z]+ \(' "$rows")
failed=$(grep -cE '^\[  FAILED  \] [A-Za-z]+\.[A-Za-z]+ \(' "$rows")
skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z]+\.[A-Za-z]+ \(' "$rows")
grep -qE '^\[==========\] [0-9]+ tests? from .* ran' "$rows" ||
  { echo "vm rows: the rows program ended early"; failed=$((failed + 1)); }
if [ "$skipped" -gt 0 ]; then
  echo "vm rows: $skipped rows skipped; a row must pass or fail"
  failed=$((failed + skipped))
fi
[ "$passed" -gt 0 ] || { echo "vm rows: no row passed"; failed=$((failed + 1)); }
echo "vm rows: one boot, $boot_seconds s (kernel $(cat "$kernel/unpacked"), accelerator $accel)"
summary "$passed" "$failed"
[ "$failed" -eq 0 ]
