#!/usr/bin/env bash
# The serial-driver backend on a real kernel: boots Debian's own kernel under QEMU with an emulated
# FTDI chip (bound to the kernel's ftdi_sio driver), plays the instrument on the chip's host end
# with the instrument model (zo_vm_host), and runs the rows (vm_guest_rows) in the machine.
#
#   tests/vm/run-vm-tests.sh [BUILD_DIR]     (default: build/native-release, built already)
#
# The kernel package is fetched with apt-get download once and kept unpacked in
# BUILD_DIR/vm-kit/kernel; the initramfs is made from the build every run. One boot runs every row.
# Where the machine cannot run QEMU (the packages cannot be installed, too little memory), it says
# so in one line and counts nothing. Its last line is "vm rows: N passed, N failed, N pending".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native-release}" 2>/dev/null && pwd) ||
  { echo "vm rows: no build folder ${1:-build/native-release}"; echo "vm rows: 0 passed, 1 failed, 0 pending"; exit 1; }
kit=$build/vm-kit
boot_limit=240  # seconds for the whole boot, rows included

summary() { echo "vm rows: $1 passed, $2 failed, $3 pending"; }
not_here() { echo "vm rows: this machine cannot run the test machine: $*"; summary 0 0 0; exit 0; }
broken() { echo "vm rows: $*"; summary 0 1 0; exit 1; }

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
rootfs=$kit/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,lib/modules,lib/systemd} \
  "$rootfs"/usr/share/zoconfig/udev
cp /bin/busybox "$rootfs/bin/busybox"
for applet in $("$rootfs/bin/busybox" --list); do
  [ -e "$rootfs/bin/$applet" ] || ln -s busybox "$rootfs/bin/$applet"
done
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
(cd "$rootfs" && find . | cpio -o -H newc --quiet) >"$kit/initrd.cpio" ||
  broken "cannot make the initramfs"

# The instrument's board data: 160 bytes of a pattern (bytes 8 to 11 differ from what
# Tolvane.conf wants).
for i in $(seq 0 159); do printf '%b' "\\x$(printf %02x $(((i * 29 + 3) & 255)))"; done >"$kit/board.bin"

# ---- One boot ---------------------------------------------------------------------------------
rm -f "$kit/chip.sock" "$kit/host.sock" "$kit/console.log" "$kit/host.log"
accel=tcg
[ -w /dev/kvm ] && accel=kvm
start=$(date +%s)
qemu-system-x86_64 -accel "$accel" -m 768 -smp 1 -nodefaults -display none -no-reboot \
  -kernel "$vmlinuz" -initrd "$kit/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1 zoconfig.vm_rows=1" \
  -serial "file:$kit/console.log" \
  -serial "unix:$kit/host.sock,server=on,wait=off" \
  -chardev "socket,id=chip,path=$kit/chip.sock,server=on,wait=off" \
  -chardev "socket,id=chip2,path=$kit/chip2.sock,server=on,wait=off" \
  -device qemu-xhci,id=xhci -device usb-serial,chardev=chip,serial=KR7N2P64,bus=xhci.0,port=1 \
  -device usb-serial,chardev=chip2,serial=KR7N2P64,bus=xhci.0,port=3 \
  >"$kit/qemu.log" 2>&1 &
qemu=$!
"$build/bin/zo_vm_host" --chip "$kit/chip.sock" --control "$kit/host.sock" \
  --board "$kit/board.bin" --log "$kit/host.log" --chip "$kit/chip2.sock" --board "$kit/board2.bin" &
host=$!

ended=""
while kill -0 "$qemu" 2>/dev/null; do
  if grep -q '^vm: rows ended' "$kit/console.log" 2>/dev/null; then
    [ -n "$ended" ] || ended=$(date +%s)
    # The machine powers itself off; if it does not within ten seconds, it is stopped.
    [ $(($(date +%s) - ended)) -lt 10 ] || kill "$qemu"
  elif [ $(($(date +%s) - start)) -ge "$boot_limit" ]; then
    echo "vm rows: the machine did not finish within $boot_limit s; stopped"
    kill "$qemu"
  fi
  sleep 1
done
wait "$qemu" 2>/dev/null
kill "$host" 2>/dev/null
wait "$host" 2>/dev/null
seconds=$(($(date +%s) - start))

tr -d '\r' <"$kit/console.log" >"$kit/rows.log"
cat "$kit/rows.log"
grep -q '^vm: rows ended' "$kit/rows.log" || {
  echo "--- qemu:"; cat "$kit/qemu.log"; echo "--- host side:"; tail -40 "$kit/host.log"
  broken "the rows did not run to their end ($seconds s; logs in $kit)"
}
# Each row's own result line; a rows program that ended early (a row past its deadline, a crash)
# counts as one more failure.
passed=$(grep -cE '^\[       OK \] [A-Za-z]+\.[A-Za-z]+ \(' "$kit/rows.log")
failed=$(grep -cE '^\[  FAILED  \] [A-Za-z]+\.[A-Za-z]+ \(' "$kit/rows.log")
pending=$(grep -cE '^\[  SKIPPED \] [A-Za-z]+\.[A-Za-z]+ \(' "$kit/rows.log")
grep -qE '^\[==========\] [0-9]+ tests? from .* ran' "$kit/rows.log" ||
  { echo "vm rows: the rows program ended early"; failed=$((failed + 1)); }
# A skip is only ever a row that waits for a feature, and says so with "PENDING:".
grep -h '^PENDING:' "$kit/rows.log" | sed 's/^/vm rows: /'
[ "$pending" -eq "$(grep -c '^PENDING:' "$kit/rows.log")" ] ||
  { echo "vm rows: a row skipped without saying PENDING"; failed=$((failed + 1)); }
echo "vm rows: one boot, $seconds s (kernel $(cat "$kernel/unpacked"), accelerator $accel)"
summary "$passed" "$failed" "$pending"
[ "$failed" -eq 0 ]
